/*
 * Opens encrypted mail content with a password or a recipient's private key. DecryptData first
 * recovers a content key from separate key info and then decrypts the content with it, while
 * DeEnvelopeData leaves a whole enveloped message to the toolkit; both hand the plain text to
 * PutResult, which makes the caller's buffer. DecryptBySymmetricKey sits on top: it prompts,
 * derives the password, calls one of the two and judges whether the output looks like mail. The
 * engine's multi-view mode, read from shared state, changes both the key derivation and the form
 * of the output.
 */
#include "qmjSmime/decrypt.h"

#include <OskelPKIX_QM.h>
#include <QMRLib.h>
#include <QMRUI.h>
#include <tarvok/bin.h>
#include <tarvok/digest.h>
#include <tarvok/hex.h>
#include <tarvok/mem.h>
#include <tarvok/pkcs5.h>
#include <tarvok/pkcs8.h>

#include <plat/bytes.h>
#include <plat/secure.h>
#include <plat/user.h>
#include <zrqv_viewer_log.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>

#include "qmjSmime/engine_state.h"
#include "qmjSmime/mime_entity.h"
#include "qmjUtil/mime_codec.h"
#include "qmjUtil/strings.h"
#include "qmjUtil/utility.h"

namespace qmj {
namespace {

constexpr int kCodeKeyByPrivateKey = 34280;
constexpr int kCodeKeyByPassword = 34310;
constexpr int kCodeContent = 34330;
constexpr int kTries = 3;
constexpr unsigned kTextNumberCaption = 302;
constexpr int kTextPasswordWrong = 505;
constexpr char kJsMultiHeader[] = "Content-Type : text/html\n \r\n\r\n";
constexpr size_t kJsMultiTail = 20;

std::span<const uint8_t> View(const KTO_BIN& b) {
  return b.data ? std::span<const uint8_t>(b.data, b.length) : std::span<const uint8_t>();
}
// Makes a toolkit record that borrows the span's bytes; it must not be handed to anything that
// frees or changes them.
KTO_BIN Bin(std::span<const uint8_t> s) { return KTO_BIN{uint32_t(s.size()), const_cast<uint8_t*>(s.data())}; }
bool Given(const KTO_BIN* b) { return b && b->data && b->length; }

// The result in a new malloc buffer with a zero byte after it.
int PutResult(std::span<const uint8_t> content, KTO_BIN* out) {
  std::string text;
  std::span<const uint8_t> result = content;
  if (Engine().multi_view_mode) {
    text = JsMultiForm(content);
    // The length counts one terminating zero after the text.
    result = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.c_str()), text.empty() ? 0 : text.size() + 1);
  }
  // The extra byte holds the final zero and is not counted in out->length. An earlier pointer in
  // out is overwritten without being freed, so callers release the old result first.
  auto* p = static_cast<uint8_t*>(std::malloc(result.size() + 1));
  if (!p) return SMIME_ERR_NO_MEMORY;
  if (!result.empty()) std::memcpy(p, result.data(), result.size());
  p[result.size()] = 0;
  out->data = p;
  out->length = uint32_t(result.size());
  plat::Wipe(text.data(), text.size());  // decrypted text is wiped as keys are
  return 0;
}

// The content key from a "P5" block: the toolkit's password-based decryption,
// or PBKDF1 with a 16-byte key. A block that cannot be read gives no key, so
// the content decryption fails after it.
void P5Key(std::span<const uint8_t> key_info, const KTO_BIN* password, bool pbkdf1, tarvok::OwnedBin& key) {
  P5Block p5;
  if (!SplitP5(key_info, p5)) return;
  KTO_BIN alg = Bin(p5.algorithm), enc = Bin(p5.encrypted_key);
  KTO_ENC_PRIVKEY_INFO info{};
  if (pbkdf1) {
    tarvok::OwnedBin whole;
    // At most the first 16 bytes of the decrypted block become the key; a shorter block is taken
    // whole.
    if (KTO_PKCS5_PBKDF1_DecryptData(&info, whole.get(), &alg, &enc, password) == 0)
      key.Set(whole.view().first(std::min<size_t>(whole.view().size(), 16)));
  } else {
    KTO_PKCS5_DecryptDataEx(&info, key.get(), &alg, &enc, password);
  }
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
}

// The content key from key info under the password's SHA-1 digest.
int DigestKey(std::span<const uint8_t> key_info, const KTO_BIN* password, int cipher, tarvok::OwnedBin& key) {
  tarvok::OwnedBin digest;
  int rc = KTO_CSP_Hash(digest.get(), password, 3);
  if (rc != 0) {
    QMJ_TRACE("Fail : KTO_Hash");
    return rc;
  }
  // Cipher 0 takes 8 bytes of the digest and the others 16; cipher 1 would take 24 from a digest
  // that long, but SHA-1 gives 20 bytes, so it takes 16 too.
  size_t len = cipher == 0 ? 8 : cipher == 1 ? (digest.get()->length >= 24 ? 24 : 16) : 16;
  if (digest.get()->length < len) return kCodeKeyByPassword;
  KTO_BIN kek{uint32_t(len), digest.get()->data};
  KTO_BIN in = Bin(key_info);
  KTO_CIPHER_PARAM param{};
  // Every failure here is reported as 34310, whatever code the toolkit gave.
  if (KTO_Decryption(key.get(), &in, &kek, &param, nullptr, cipher, 2) != 0) return kCodeKeyByPassword;
  return 0;
}

int ContentKey(const KTO_BIN& key_info, const KTO_BIN* password, int cipher, bool p5_pbkdf1,
               tarvok::OwnedBin& key) {
  std::span<const uint8_t> info = View(key_info);
  // The "P5" path returns 0 even when no key came out, so a wrong password there shows up as 34330
  // from the content step, whereas the digest path can already fail with 34310.
  if (IsP5(info)) {
    P5Key(info, password, p5_pbkdf1, key);
    return 0;
  }
  return DigestKey(info, password, cipher, key);
}

int DecryptContent(const KTO_BIN& encrypted, const tarvok::OwnedBin& key, int cipher, tarvok::OwnedBin& plain) {
  KTO_CIPHER_PARAM param{};
  KTO_BIN in = encrypted;
  if (!key.get()->data || KTO_Decryption(plain.get(), &in, key.get(), &param, nullptr, cipher, 2) != 0)
    return kCodeContent;
  return 0;
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// A wrong password gets past the cipher's padding check about once in 256
// tries, and its output is noise that still "parses" with a body. What a
// sender seals is a MIME entity: header lines (a field name and its colon, or
// a folded continuation) of printable text ending in an empty line. Noise
// matches that by chance far too rarely to matter.
bool OpensWithAHeader(std::string_view text) {
  bool any_field = false;
  size_t cur = 0;
  while (cur < text.size()) {
    const size_t lf = text.find('\n', cur);
    // A line must end in a line feed, so text that stops before the empty line is refused.
    // "Subject: hi\r\n\r\nbody" passes: one field is seen, then the empty line returns true. An
    // empty first line returns false, as no field came before it.
    if (lf == std::string_view::npos) return false;
    std::string_view line = text.substr(cur, lf - cur);
    cur = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return any_field;
    // Bytes of 0x80 and above are let through here, so raw text in a national charset may stand in
    // a field's value; the check on the name below refuses them.
    for (unsigned char c : line)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!any_field) return false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // Blanks before the colon are dropped because the multi-view pseudo header is written
    // "Content-Type : text/html"; with the blank kept, the check on the name would refuse it.
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) return false;
    for (unsigned char c : name)
      if (c <= 0x20 || c >= 0x7f) return false;
    any_field = true;
  }
  return false;
}

// A signed mail sealed under a password opens to its SignedData: one DER
// SEQUENCE whose length is exactly the output (or an indefinite one ended by
// its two zero bytes). Noise matches that about once in 65,536.
bool IsOneWholeSequence(std::span<const uint8_t> der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  if (der[1] == 0x80) return der.size() >= 4 && der[der.size() - 1] == 0 && der[der.size() - 2] == 0;
  size_t length = der[1], header = 2;
  // With the high bit set, the low seven bits say how many length bytes follow. For 30 82 01 00, n
  // is 2, length becomes 256 and header 4, so only an output of exactly 260 bytes passes. More
  // than four length bytes are refused, which keeps the shifts within 32 bits.
  if (length & 0x80) {
    const size_t n = length & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | der[2 + i];
    header += n;
  }
  return header + length == der.size();
}

}  // namespace

void FreeResult(KTO_BIN* out) {
  if (!out) return;
  // The wipe needs the old length, so it comes before the free and before the fields are cleared.
  plat::Wipe(out->data, out->length);
  std::free(out->data);
  out->data = nullptr;
  out->length = 0;
}

bool IsP5(std::span<const uint8_t> key_info) {
  return key_info.size() >= 2 && key_info[0] == 'P' && key_info[1] == '5';
}

bool SplitP5(std::span<const uint8_t> key_info, P5Block& out) {
  plat::ByteReader in(key_info.data(), key_info.size());
  plat::ByteView magic, alg, key;
  uint8_t alg_len = 0, key_len = 0;
  // Each field is read only if the block still holds it, and out is set only once both were read.
  // In 50 35 02 AA BB 01 CC the algorithm is AA BB and the key CC. The spans point into key_info,
  // which must outlive them, and bytes after the second field are ignored.
  if (!in.Bytes(2, magic) || magic[0] != 'P' || magic[1] != '5') return false;
  if (!in.U8(alg_len) || alg_len > 127 || !in.Bytes(alg_len, alg)) return false;
  if (!in.U8(key_len) || key_len > 127 || !in.Bytes(key_len, key)) return false;
  out.algorithm = alg;
  out.encrypted_key = key;
  return true;
}

int PasswordDigestId(int code) {
  // Bit 0x40 chooses only the text form, so it is masked off first: 99 is 0x40 + 35 and gives
  // digest 6, just as 35 does. A code not listed falls back to 3, SHA-1.
  switch (code & ~0x40) {
    case 30: return 1;
    case 31: return 2;
    case 33: return 4;
    case 34: return 5;
    case 35: return 6;
    case 36: return 7;
    case 37: return 8;
    case 38: return 9;
    default: return 3;
  }
}

int DerivePassword(const plat::SecureString& typed, int code, plat::SecureString& out) {
  if (code == 0) {
    out = typed;
    return 0;
  }
  KTO_BIN in{uint32_t(typed.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(typed.data()))};
  tarvok::OwnedBin digest;
  int rc = KTO_CSP_Hash(digest.get(), &in, PasswordDigestId(code));
  if (rc != 0) return rc;
  if (code & 0x40) {
    char* hex = nullptr;
    if ((rc = KTO_BinToHex(&hex, digest.get()->data, digest.get()->length)) != 0) return rc;
    out.assign(hex);
    // The hex text came from the toolkit and is as good as the password, so it is wiped before it
    // goes back through KTO_free.
    plat::WipeText(hex);
    KTO_free(hex);
    return 0;
  }
  plat::SecureBytes text(MimeBase64EncodedCapacity(digest.get()->length));
  uint32_t n = 0;
  MimeBase64Encode(digest.get()->data, digest.get()->length, text.data(), text.size(), &n, false);
  out.assign(reinterpret_cast<const char*>(text.data()), n);
  return 0;
}

// For 100 bytes of content the result is the 30-character header and the first 80 bytes, 110 in
// all. Exactly 20 bytes give the header alone.
std::string JsMultiForm(std::span<const uint8_t> content) {
  // A content shorter than its 20-byte tail has nothing to show.
  if (content.size() < kJsMultiTail) return {};
  std::string text;
  text.reserve(sizeof kJsMultiHeader + content.size());  // one buffer, never a freed copy
  text.append(kJsMultiHeader);
  text.append(reinterpret_cast<const char*>(content.data()), content.size() - kJsMultiTail);
  return text;
}

int DecryptData(const KTO_BIN& encrypted, const KTO_BIN& key_info, const KTO_BIN* password, KTO_BIN* out, int cipher,
                const KTO_BIN* cert, const KTO_BIN* private_key) {
  if (!out) return -1;
  tarvok::OwnedBin key;
  // A password and a recipient's key exclude each other: with a password, cert and private_key
  // must both be null; without one, both must be filled. The certificate is only checked for
  // presence, as the private key alone opens the key info.
  if (password) {
    if (!Given(password) || cert || private_key) return -1;
    int rc = ContentKey(key_info, password, cipher, Engine().multi_view_mode != 0, key);
    if (rc != 0) return rc;
  } else {
    if (!Given(cert) || !Given(private_key)) return -1;
    KTO_BIN in = key_info;
    if (KTO_Private_Decrypt(key.get(), &in, private_key, nullptr) != 0) return kCodeKeyByPrivateKey;
  }
  tarvok::OwnedBin plain;
  int rc = DecryptContent(encrypted, key, cipher, plain);
  if (rc != 0) return rc;
  return PutResult(plain.view(), out);
}

int DeEnvelopeData(const KTO_BIN* enveloped, KTO_BIN* out, const KTO_BIN* password, const KTO_BIN* cert,
                   const KTO_BIN* private_key, int32_t* content_cipher, int32_t* key_cipher, std::string* holder) {
  if (!enveloped || !out) return -1;
  tarvok::OwnedBin digest;
  if (password) {
    int rc = KTO_CSP_Hash(digest.get(), password, 3);
    if (rc != 0) return rc;
  }
  KTO_CMS_DATA message{};
  message.kind = KTO_CMS_KIND_MEMORY;
  message.contentType = 1;
  message.data = *enveloped;
  KTO_CMS_DATA result{};
  KTO_CMS_CTX ctx{};
  int content_type = 0, sym = -1, alg = -1;
  int rc = KTO_DeEnvelopeData(&result, &ctx, const_cast<KTO_BIN*>(cert), const_cast<KTO_BIN*>(private_key),
                              password ? digest.get() : nullptr, &content_type, &sym, &alg, 0, &message,
                              Engine().multi_view_mode ? 1 : 0);
  // Both ciphers are handed back even when opening failed, and they stay -1 if the toolkit did not
  // set them.
  if (content_cipher) *content_cipher = sym;
  if (key_cipher) *key_cipher = alg;
  QMJ_TRACE(" after KTO_DeEnvelopeData");
  tarvok::OwnedBin content;
  *content.get() = result.data;  // released (wiped) with the object
  if (rc != 0) {
    const char* reason = KTO_GetErrReason(rc, 0);
    ZRQV_VLOG(ZRQV_LOG_WARN, "[CSMIME] %s(%d) %s[%d]", __FILE_NAME__, __LINE__, reason ? reason : "", rc);
    return rc;
  }
  // Swapping with an empty string gives the storage back, which clear() need not do. The enveloped
  // bytes lie in that storage, so nothing may read them from here on.
  if (holder) std::string().swap(*holder);
  return PutResult(content.view(), out);
}

int DecryptAndCompare(const KTO_BIN& encrypted, const KTO_BIN& key_info, const KTO_BIN* password, int cipher,
                      const KTO_BIN* expected) {
  if (!Given(password) || !expected) return -1;
  tarvok::OwnedBin key;
  // PBKDF1 is used for a "P5" block here whatever the multi-view mode is, unlike in DecryptData.
  int rc = ContentKey(key_info, password, cipher, true, key);
  if (rc != 0) return rc;
  tarvok::OwnedBin plain;
  if ((rc = DecryptContent(encrypted, key, cipher, plain)) != 0) return rc;
  // Only the first expected->length bytes are compared, so the plain text may be longer: for a
  // 32-byte digest, 31 bytes fail and 48 bytes pass if they begin with it.
  if (plain.get()->length < expected->length) return -1;
  if (expected->length && std::memcmp(plain.get()->data, expected->data, expected->length) != 0) return -1;
  return 0;
}

int DecryptBySymmetricKey(const PasswordPrompt& ask, const KTO_BIN* encrypted, const KTO_BIN* key_info,
                          int32_t* content_cipher, const int32_t* hash_alg, int32_t* key_cipher, KTO_BIN* out) {
  std::string caption;
  if (ask.number_caption && content_cipher && key_cipher && *content_cipher != -1 && *content_cipher == *key_cipher)
    caption = LoadEngineString(kTextNumberCaption);
  int tries = 0;
  // A round counts as a try only after the dialog returned 1. Cancelling leaves at once, and a
  // busy dialog leads to a short pause and a new round.
  for (;;) {
    // A window that went while the engine worked asks nobody.
    if (ask.mail && ask.mail->Cancelled()) return SMIME_ERR_PWD_CANCELLED;
    plat::SecureString typed(1024, '\0'), id(1024, '\0');
    const bool with_id = Engine().id_password_mode != 0;
    int answer = with_id ? ZRGUI_QMJ_GetSingleIDPWD(ask.owner, nullptr, ask.prompt, id.data(), typed.data(),
                                                    ask.banner, ask.style, ask.dialog_thread)
                         : ZRGUI_QMJ_GetSinglePWD(ask.owner, caption.empty() ? nullptr : caption.c_str(), ask.prompt,
                                                  typed.data(), ask.banner, ask.style, ask.dialog_thread);
    if (answer == 0) return SMIME_ERR_PWD_CANCELLED;
    if (answer != 1) {
      Pause();  // another prompt of the viewer dialogs is open: ask again, uncounted
      continue;
    }
    ++tries;
    // The dialogs fill fixed 1024-byte buffers, so both texts are cut at their first zero;
    // otherwise the padding would be hashed along with the password.
    typed.resize(std::strlen(typed.c_str()));
    id.resize(std::strlen(id.c_str()));
    plat::SecureString password;
    int rc = DerivePassword(typed, hash_alg ? *hash_alg : 0, password);
    if (rc == 0) {
      if (with_id) {
        plat::SecureString joined;
        joined.reserve(id.size() + 4 + password.size());
        // The separator is four characters, backslash, n, backslash, n, and not two line feeds,
        // which is why 4 is added to the reserved size. Only the password part has been through
        // DerivePassword; the id goes in as typed.
        joined.append(id).append("\\n\\n").append(password);
        password = joined;
      }
      KTO_BIN pw{uint32_t(password.size()), reinterpret_cast<uint8_t*>(password.data())};
      if ((content_cipher && *content_cipher == -1) || !key_info || !key_info->data) {
        rc = DeEnvelopeData(encrypted, out, &pw, nullptr, nullptr, content_cipher, key_cipher);
        // DeEnvelopeData has just stored the cipher it found here. Setting -1 again keeps the next
        // try on this same branch instead of sending it to DecryptData.
        if (content_cipher) *content_cipher = -1;
      } else {
        rc = DecryptData(*encrypted, *key_info, &pw, out, *content_cipher, nullptr, nullptr);
      }
      // With no_check any output that decrypted is accepted as it is; a failed decryption still
      // counts as a try and prompts again.
      if (ask.no_check && rc == 0) return 0;
    }
    QMJ_TRACE("qmjSMIME_DecryptData ret %d", rc);
    // Decrypting without an error does not prove the password right, so the output must also open
    // with a header or be one whole SEQUENCE. The header test stops at the first zero byte, and
    // the parse below relies on the zero PutResult puts after the content.
    if (rc == 0 && out->length &&
        (OpensWithAHeader(std::string_view(reinterpret_cast<const char*>(out->data),
                                           strnlen(reinterpret_cast<const char*>(out->data), out->length))) ||
         IsOneWholeSequence(std::span<const uint8_t>(out->data, out->length)))) {
      CMimeEntity entity;
      entity.ParseTree(reinterpret_cast<const char*>(out->data));
      // A refused header was still opened by this password: the layer's own
      // parse reports it.
      if (!entity.body.empty() || entity.header_refused) return 0;
    }
    // An output that was turned down is wiped and freed here, since the next try would overwrite
    // the pointer.
    if (rc == 0) FreeResult(out);
    // The third miss returns before the message box, so the box appears after the first two only.
    // The code of the last failure is not passed on; the caller gets SMIME_ERR_PWD_WRONG for any
    // cause.
    if (tries >= kTries) return SMIME_ERR_PWD_WRONG;
    ZRGUI_QMJ_MessageBox(ask.owner ? GetParent(ask.owner) : 0, kTextPasswordWrong, MB_OK | MB_SYSTEMMODAL);
  }
}

}  // namespace qmj
