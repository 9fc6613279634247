// Block decryption: the server session's keys are looked up at the session
// manager and the reply opened with the decoder the page's mode names.
#include "block_dec/block_dec.h"

#include <NimbraSSL_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <tarvok/mem.h>

#include <cstring>
#include <string>
#include <string_view>

#include "qv_common/errors.h"
#include "tvn_requests/requests.h"

namespace qvcs {
namespace {

// Opens data encrypted under a server session's keys, either a whole reply or the marked pieces
// inside a form's text. The session manager is asked for the session first, and the decoders then
// work with the specDec of the session record. Replies go through BlockDec, where the session's
// mode picks the decoder; marked pieces go through DecryptData, which uses plain Base64 whatever
// the mode. Buffers holding keystroke text are wiped before they are freed.
constexpr std::string_view kBegin = "<!---BEGIN_SKS_ENC--->";
constexpr std::string_view kEnd = "<!---END_SKS_ENC--->";

int LookUpServer(QVSession* s, const char* gateAddress, bool withPid) {
  std::string request = "SEARCH_ENC\nSESSIONINFO=" + ServerName(*s, gateAddress, withPid) + "\n";
  return getSessionInfo(s, request.c_str(), gateAddress);
}

// The decoder of the page's mode over specDec: 0 or the decoder's failure.
int Decode(QVSession* s, const char* cipher, int cipherLen, const char* extra, char** out, int* outLen) {
  const QVCipherSpec* spec = &s->specDec;
  auto* bytes = reinterpret_cast<unsigned char**>(out);
  // The bits are tested in order and the first match wins. Bit 0x01 counts only with a non-empty
  // extra: mode 3 takes this decoder with an extra, and the next one without.
  if ((s->nDecMode & 0x01) && extra && *extra) return ZRQV_Decrypt_Base64_REP(spec, bytes, outLen, cipher, cipherLen);
  if (s->nDecMode & 0x02) return ZRQV_Decrypt_Base64_Rev_XOR(spec, bytes, outLen, cipher, cipherLen);
  if (s->nDecMode & 0x04)
    return ZRQV_Decrypt_NoMacNoEncoding(spec, bytes, outLen, reinterpret_cast<const unsigned char*>(cipher), cipherLen);
  return ZRQV_Decrypt_Base64(spec, bytes, outLen, cipher, cipherLen);
}

int BlockDec(QVSession* s, const char* gateAddress, const char* cipher, int cipherLen, const char* extra, char** out,
             int* outLen, bool fileForm) {
  ClearOutput(out, outLen);
  if (!s || !out || !outLen) return -1;
  // The file form keeps the keys of its first lookup for the chunks after it.
  const bool lookUp = !fileForm || !s->specDec.key || s->specDec.key[0] == 0;
  // The file form passes true for withPid whatever bNoPIDMode says. Its second chunk finds a key
  // in specDec and skips the lookup altogether.
  if (lookUp && LookUpServer(s, gateAddress, fileForm || !s->bNoPIDMode) != 0) return -1;
  if (Decode(s, cipher, cipherLen, extra, out, outLen) != 0) {
    // A failing decoder may have left a buffer behind; it is freed before ClearOutput drops the
    // only pointer to it.
    if (*out) KTO_free(*out);
    ClearOutput(out, outLen);
    SetErrorCodeMsg(s, 0, kErrDecode, nullptr);
    return -1;
  }
  return 0;
}

// A toolkit text that wipes what it held when it is freed.
struct SecretText {
  char* p = nullptr;
  // The number of bytes to wipe; it must be set once p is filled, since the destructor goes by it.
  size_t size = 0;
  ~SecretText() { Reset(); }
  void Reset() {
    if (p) plat::Wipe(p, size);
    KTO_free(p);
    p = nullptr;
  }
};

}  // namespace

int DecryptData(QVSession* s, const char* gateAddress, const char* cipher, int cipherLen, char** out, int* outLen) {
  if (LookUpServer(s, gateAddress, !s->bNoPIDMode) != 0) return -1;
  unsigned char* plain = nullptr;
  int plainLen = 0;
  // A zero result is not enough: the buffer and its length are checked too before the length is
  // used as a size.
  if (ZRQV_Decrypt_Base64(&s->specDec, &plain, &plainLen, cipher, cipherLen) != 0 || !plain || plainLen < 0) {
    KTO_free(plain);
    return -1;
  }
  // Owns the decoder's buffer from here on, so each return below wipes and frees it; the caller
  // gets a separate copy.
  SecretText decoded{reinterpret_cast<char*>(plain), static_cast<size_t>(plainLen)};
  // The extra byte stays zero and ends the text: 5 plain bytes take 6, and an empty result is
  // still a valid empty string.
  char* copy = static_cast<char*>(KTO_calloc(1, static_cast<size_t>(plainLen) + 1));
  if (!copy) return -1;
  memcpy(copy, plain, static_cast<size_t>(plainLen));
  *out = copy;
  *outLen = plainLen;
  return 0;
}

int DecodeMarkedPieces(char** text, const PieceDecryptor& decrypt) {
  if (!text || !*text) return 0;
  for (;;) {
    // Built anew on each pass, because the previous pass replaced and freed the text it looked
    // into.
    std::string_view whole(*text);
    size_t begin = whole.find(kBegin);
    if (begin == std::string_view::npos) return 0;
    size_t end = whole.find(kEnd, begin + kBegin.size());
    // A piece without its end cannot be decrypted: nothing is passed on half-read.
    if (end == std::string_view::npos) return -1;
    // The begin marker has 22 characters and the end marker 20. With 2 characters before the piece
    // and 4 of cipher text, begin is 2 and end is 28, the cipher length is 28 - 2 - 22 = 4, and
    // the suffix starts at 48.
    std::string cipher(whole.substr(begin + kBegin.size(), end - begin - kBegin.size()));
    SecretText plain;
    int plainLen = 0;
    const int rc = decrypt(cipher, &plain.p, &plainLen);
    if (rc != 0 || !plain.p || plainLen < 0) return -1;
    plain.size = static_cast<size_t>(plainLen);
    std::string_view suffix = whole.substr(end + kEnd.size());
    // With 2 bytes in front, 3 decrypted and 4 behind, total is 9, and 10 are allocated for the
    // closing zero.
    const size_t total = begin + plain.size + suffix.size();
    char* next = static_cast<char*>(KTO_calloc(1, total + 1));
    if (!next) return -2;
    memcpy(next, whole.data(), begin);
    memcpy(next + begin, plain.p, plain.size);
    // The suffix is a view into the old text, so it has to be copied before that text is wiped and
    // freed.
    memcpy(next + begin + plain.size, suffix.data(), suffix.size());
    // The text being replaced may hold pieces decrypted before.
    plat::Wipe(*text, whole.size());
    KTO_free(*text);
    *text = next;
  }
}

int DecodeSecKeyStrokeData(QVSession* s, const char* gateAddress, char** text) {
  // DecryptData reads the session without a check, so a null one must stop here; the text is left
  // untouched.
  if (!s) return 0;
  return DecodeMarkedPieces(text, [&](const std::string& cipher, char** plain, int* plainLen) {
    return DecryptData(s, gateAddress, cipher.c_str(), static_cast<int>(cipher.size()), plain, plainLen);
  });
}

}  // namespace qvcs

using namespace qvcs;

QVCS_API int QV_BlockDecEx(QVSession* session, const char* gateAddress, const char* cipher, int cipherLen,
                           const char* extra, char** out, int* outLen) {
  return plat::Guarded(-1, [&] { return BlockDec(session, gateAddress, cipher, cipherLen, extra, out, outLen, false); });
}

QVCS_API int QV_BlockDec(QVSession* session, const char* gateAddress, const char* cipherText, const char* extra,
                         char** out, int* outLen) {
  return plat::Guarded(-1, [&] {
    // The length ends at the first zero byte, so cipher data that may contain zeros needs the form
    // with an explicit length. A null text counts as length 0.
    int length = cipherText ? static_cast<int>(strlen(cipherText)) : 0;
    return BlockDec(session, gateAddress, cipherText, length, extra, out, outLen, false);
  });
}

// All chunks of a file must come with the same session record, since the keys found for the first
// one stay there.
QVCS_API int QV_BlockDecFile(QVSession* session, const char* gateAddress, const char* cipher, int cipherLen,
                             const char* extra, char** out, int* outLen) {
  return plat::Guarded(-1, [&] { return BlockDec(session, gateAddress, cipher, cipherLen, extra, out, outLen, true); });
}
