// Envelopes for the server or other recipients, and their opening, through
// the utility library's in-memory envelope operations; the detached and the
// key-reuse forms on their own.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <oskel/cms.h>
#include <oskel/envelope.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/envelope_pdu.h>
#include <tarvok/mem.h>
#include <tarvok/rsa.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "envelope/segments.h"
#include "lifecycle/process_state.h"
#include "signing/steps.h"
#include "verify/decode.h"

namespace qvcs::envelope {
namespace {

// The codes this file stores for the page: -1703 when the cached server certificate cannot be
// loaded, -1603 when one of the given certificates is no PEM, -1601 when the utility returns -2,
// and -1602 for the other failures, mostly with a reason text.
constexpr int kErrNoServerCert = -1703, kErrNotPem = -1603, kErrCancelled = -1601, kErrEnvelope = -1602;
// Bits of one option word that may be combined. 0x900, for example, is 0x100 with 0x800: the
// cached server certificate as first recipient, a detached result, and the first key kept for
// later reuse. With 0x1000 the recipients are not read, so 0x100 has no effect there.
constexpr int kOptCache = 0x100, kOptBase64 = 0x400, kOptDetached = 0x800, kOptReuse = 0x1000,
              kOptAltCipher = 0x2000;
constexpr int kSeed = 8;
constexpr size_t kSerialTextSize = 65;  // a serial of up to 32 bytes in hex, and its separator
constexpr char kEnvelopeSeparator[] = "\r\n";
constexpr char kServerCertFile[] = "_nimbracc_.dat";

// The process-wide envelope key blob (one call at a time, as the whole API).
tarvok::OwnedBin& KeyBlob() {
  // Lives from first use to the end of the process and belongs to no session. QV_SetEnvelopKey and
  // a 0x900 envelope replace it; ReuseKey only reads it, so one kept key serves several reuse
  // calls.
  static tarvok::OwnedBin blob;
  return blob;
}

// Owns the recipient list while Recipients appends to it, so a return halfway through, after a bad
// certificate for instance, still frees the entries already added.
struct ListFree {
  KTO_BIN_LIST* list = nullptr;
  ~ListFree() { KTO_BIN_LIST_Free(list); }
};

// Closes the token context on every way out of the call. The close's own code and text are
// dropped, so they cannot replace the outcome already decided.
struct Pkcs11Scope {
  KTO_PKCS11_CTX ctx{};
  ~Pkcs11Scope() {
    int code = 0;
    char text[1024] = {};
    ZRQV_ClosePKCS11(&ctx, &code, text);
  }
};

// What the record points at, kept alive for the call.
struct RecordFill {
  // info holds bare pointers into the strings, security and pkcs11 beside it. Copying or moving a
  // filled record, or assigning one of its strings again, would leave info pointing at the old
  // place.
  FileSessionInfo info{};
  std::string gate, banner, caList, prompt, serial, filePath;
  FileSecOption security{};
  Pkcs11Scope pkcs11;
};

// The record's fields take writable pointers. An empty string still yields a terminated "", so an
// argument that was null reaches the utility as an empty text.
char* Text(std::string& s) { return s.data(); }

// Fills what both directions share; the caller adds the serial list, its option word and, for
// opening, the password. Every string is assigned before its pointer is taken, because an
// assignment may move the text. The subject, issuer and vkeyOption point into the session itself,
// so it must outlive the record. The password tries come from the caller, the PIN tries from the
// session.
void FillRecord(QVSession* s, RecordFill& r, const char* gate, const char* caList, const char* prompt, int tries) {
  r.gate = gate ? gate : "";
  r.banner = sign::BannerPath(gate);
  r.caList = caList ? caList : "";
  r.prompt = prompt ? prompt : "";
  r.filePath = plat::FieldText(s->OFNpath);
  // The utility reads its media mask and option word from this record.
  r.security.storageMask = s->nSecOptionStorage;
  r.security.opOption = s->nSecOption;
  FileSessionInfo& f = r.info;
  f.hwndOwner = s->hParentWnd;
  f.langID = ZRQV_GetLanguage();
  f.xaddr = Text(r.gate);
  f.bannerPath = Text(r.banner);
  f.caList = Text(r.caList);
  f.subjectDN = s->szSubject;
  f.issuerDN = s->szIssuer;
  f.userMessage = Text(r.prompt);
  f.pwdRetryLimit = tries;
  f.pinRetryLimit = s->nLimitPinNum;
  f.storePath = Text(r.filePath);
  f.certLocation = s->nLocation;
  f.vkeyOption = s->szVKeyOption;
  f.pkcs11Ctx = &r.pkcs11.ctx;
  f.secOption = &r.security;
}

// The failures of the utility's operations, as the page's codes.
void FailOperation(QVSession* s, int rc, int code, const char* text) {
  // Only the return value picks the code: -2 gives -1601 and -8 gives kErrNoMedium, both without a
  // reason. Another value, say -5, gives -1602 with the utility's code and text attached.
  if (rc == -2) sign::Fail(s, kErrCancelled);
  else if (rc == -8) sign::Fail(s, sign::kErrNoMedium);
  else sign::FailReason(s, kErrEnvelope, code, kEnvelopeSeparator, plat::FieldText(text, 1024));
}

// The user's certificate for the key-reuse and detached forms.
int ChooseKey(QVSession* s, const char* gate, const char* caList, const char* serialFilter, int tries, int lastOption,
              sign::Record& rec, KTO_PKCS11_CTX& pkcs11) {
  // CommonArgs sets the usual selection arguments and the lines after it override them for these
  // two forms: no banner, no preset password or PIN, no text to sign. The token context belongs to
  // the caller, so it stays open while the caller works with the chosen key.
  sign::HandDialogOptions(*s);
  sign::SelectBuffers buffers;
  sign::Secrets none;
  sign::SelectArgs a = sign::CommonArgs(s, gate, caList, tries, none, buffers, nullptr);
  buffers.banner.clear();
  a.bannerPath = "";
  a.defaultCsp = 0;
  a.serialFilter = serialFilter;
  a.dialogKind = s->nStoreType;
  a.password = nullptr;
  a.icCardPin = nullptr;
  a.pkcs11 = &pkcs11;
  a.plain = nullptr;
  a.plainFlag = 0;
  a.optionA = 1;
  a.optionB = lastOption;
  const int result = sign::SelectCertSignEx(a);
  // Taken over whatever the result, so a record left by a failed selection is released too.
  // Callers therefore test both the result and the record.
  rec.reset(buffers.chosen);
  return result;
}

// The key-reuse form: the plain text under the content key of the kept blob.
int ReuseKey(QVSession* s, const char* gate, const char* caList, const char* plain, int option,
             const char* serialFilter, int tries, std::string& text) {
  // The begin and end notices enclose the selection alone. No return may be put between them, or
  // the end notice would be skipped.
  sign::PromptBegin();
  sign::Record rec;
  Pkcs11Scope pkcs11;
  const int chosen = ChooseKey(s, gate, caList, serialFilter, tries, (option & kOptDetached) ? 2 : 1, rec, pkcs11.ctx);
  sign::PromptEnd();
  tarvok::OwnedBin contentKey;
  KTO_CMS_ENC_CONTENT encrypted{};
  struct Reset {
    KTO_CMS_ENC_CONTENT* e;
    ~Reset() { KTO_CMS_EncContent_Reset(e); }
  } reset{&encrypted};
  // Stays -1 when no certificate was chosen or no key blob is kept, so these cases leave through
  // the same error branch as a failed decryption or encryption.
  int rc = -1;
  if (chosen == 0 && rec && !KeyBlob().empty()) {
    KTO_BIN key{static_cast<uint32_t>(rec->nKeyLen), rec->pKey};
    // The key only borrows the record's bytes. The first try passes no padding parameters; if it
    // fails, the OAEP try below decides rc.
    rc = KTO_Private_Decrypt(contentKey.get(), KeyBlob().get(), &key, nullptr);
    // The envelopes made here wrap their keys with OAEP: a blob taken from one opens that way.
    KTO_RSA_OAEP_PARAM oaep{};
    if (rc != 0) rc = KTO_Private_Decrypt(contentKey.get(), KeyBlob().get(), &key, &oaep);
    if (rc == 0) {
      // Borrows the caller's text without copying it, so it must not be freed here. The length
      // stops at the first zero byte, and a null text is encrypted as zero bytes.
      KTO_ContentInfo content{};
      const size_t plainLen = plain ? std::strlen(plain) : 0;
      content.content = KTO_BIN{static_cast<uint32_t>(plainLen),
                                reinterpret_cast<unsigned char*>(const_cast<char*>(plain))};
      KTO_CMS_DATA options{};
      options.kind = (option & kOptAltCipher) ? 1026 : 2;
      rc = KTO_CMS_EncContent_Encrypt(&encrypted, &content, contentKey.get(), kSeed, &options);
    }
  }
  // The private key is dropped as soon as the work is done, on success and on failure alike. It
  // cannot go earlier, since the key used above points into this record.
  rec.reset();
  if (rc != 0) {
    const char* reason = KTO_GetErrReason(rc, 1);
    sign::FailReason(s, kErrEnvelope, rc, kEnvelopeSeparator, reason ? reason : "");
    return sign::kFail;
  }
  // A reference into encrypted, which is reset when the function returns; the bytes are copied out
  // here before that happens.
  const KTO_BIN& c = encrypted.encryptedContent;
  text = EncodePieces({Bytes(c.data, c.data + c.length)}, (option & kOptBase64) != 0);
  if (text.empty()) {
    sign::Fail(s, kErrEnvelope);
    return sign::kFail;
  }
  return sign::kOk;
}

// Step 5: the cached server certificate first (0x100), then the given PEM ones.
int Recipients(QVSession* s, const char* gate, const char* pems, int option, ListFree& list) {
  tarvok::BinListAppender recipients(&list.list);
  if (option & kOptCache) {
    unsigned char* data = nullptr;
    unsigned length = 0;
    // The buffer may be set even when the load fails, hence the free in the error branch. A load
    // that succeeds with no bytes counts as a missing certificate.
    const int rc = loadCacheData(gate, kServerCertFile, &data, &length);
    if (rc != 0 || !data || length == 0) {
      if (data) KTO_MemFree(data);
      sign::Fail(s, kErrNoServerCert);
      return sign::kFail;
    }
    // cert borrows the loaded buffer, so the buffer is freed only after the add.
    KTO_BIN cert{length, data};
    recipients.Add(&cert);
    KTO_MemFree(data);
  }
  const std::string_view all = pems ? pems : "";
  // Splits at ";" and skips empty items: "A;;B;" starts at 0, 2, 3 and ends at 5, which adds A and
  // B. One item that is no PEM fails the whole call. An empty list is not refused here.
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find(';', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view one = all.substr(start, end - start);
    start = end + 1;
    if (one.empty()) continue;
    KTO_BIN pem{static_cast<uint32_t>(one.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(one.data()))};
    tarvok::OwnedBin der;
    if (KTO_PemToBin(&pem, der.get()) != 0 || der.empty()) {
      sign::Fail(s, kErrNotPem);
      return sign::kFail;
    }
    recipients.Add(der.get());
  }
  return sign::kOk;
}

// The page's arguments in one bundle, all borrowed for the length of the call. location is
// unsigned so that a single upper bound also rejects negative values.
struct EnvelopCall {
  QVSession* s;
  const char* gate;
  const char* caList;
  const char* plain;
  int option;
  const char* keyText;
  const char* pems;
  const char* serialFilter;
  unsigned location;
  const char* question;
  int tries;
};

// Two routes produce the text: 0x1000 encrypts under the kept key, otherwise the utility builds a
// new envelope for the recipients. Both meet at HandOut, which gives the page its copy.
int EnvelopData(const EnvelopCall& c, char** result, int* resultLen) {
  QVSession* s = c.s;
  if (!sign::LookupSession(s, c.gate) && s->bCertLocSet == 1)
    s->nLocation = SetDefaultCertLocation(s->nLocation, s->nCertLoc, s->nAvailableStorage);
  std::string text;
  if (c.option & kOptReuse) {
    if (ReuseKey(s, c.gate, c.caList, c.plain, c.option, c.serialFilter, c.tries, text) != 0) return sign::kFail;
  } else {
    // Settles the certificate location before FillRecord copies it into the record; a later change
    // would not reach the utility. With 0x100 the session's location is left as the lookup above
    // set it.
    if (!(c.option & kOptCache)) {
      if (s->bCertLocSet == 1)
        s->nLocation = SetDefaultCertLocation(s->nLocation, s->nCertLoc, s->nAvailableStorage);
      // An explicit location counts only together with a serial filter and from 0 to 9. A page's
      // -1 arrives as 4294967295 and is ignored.
      if (c.serialFilter && *c.serialFilter && c.location <= 9) s->nLocation = static_cast<int>(c.location);
    }
    RecordFill r;
    FillRecord(s, r, c.gate, c.caList, c.question, c.tries);
    r.serial = c.serialFilter ? c.serialFilter : "";
    r.info.serialList = Text(r.serial);
    r.info.envOption = c.option;
    ListFree list;
    if (Recipients(s, c.gate, c.pems, c.option, list) != 0) return sign::kFail;
    // An empty key text is passed on as no key at all, not as a key of zero length. keyBin borrows
    // from key, so key must live until the utility returns.
    plat::SecureString key(c.keyText ? c.keyText : "");
    KTO_BIN keyBin{static_cast<uint32_t>(key.size()), reinterpret_cast<unsigned char*>(key.data())};
    void* output = nullptr;
    int outputLen = 0, code = 0;
    char message[1024] = {};
    const char* plain = c.plain ? c.plain : "";
    const int rc = Do_EnvelopData(&r.info, plain, static_cast<int>(std::strlen(plain)), list.list,
                                  key.empty() ? nullptr : &keyBin, &output, &outputLen, &code, message);
    // The output is copied and freed before rc is looked at, so the error return below has nothing
    // left to release.
    Bytes envelope;
    if (output) {
      envelope.assign(static_cast<unsigned char*>(output), static_cast<unsigned char*>(output) + outputLen);
      KTO_MemFree(output);
    }
    if (rc != 0) {
      FailOperation(s, rc, code, message);
      return sign::kFail;
    }
    std::vector<Bytes> pieces;
    if (c.option & kOptDetached) {
      Bytes firstKey;
      // A failure here goes back to the page with the code DetachedPieces gave, not as kFail.
      if (int drc = DetachedPieces(envelope, pieces, &firstKey); drc != 0) return drc;
      // Keeps the wrapped key so that a later 0x1000 call can encrypt further texts under the same
      // content key. Without 0x100 the blob kept before stays.
      if (c.option & kOptCache) KeyBlob().Set(firstKey);
    } else {
      pieces.push_back(std::move(envelope));
    }
    text = EncodePieces(pieces, (c.option & kOptBase64) != 0);
    if (text.empty()) {
      sign::Fail(s, kErrEnvelope);
      return sign::kFail;
    }
  }
  if (sign::HandOut(text, result, resultLen) != 0) {
    sign::Fail(s, sign::kErrNoMemory);
    return sign::kFail;
  }
  return sign::kOk;
}

// A de-envelope result: length + 1 zeroed bytes, so a text comes out terminated.
int HandOutBytes(const void* data, int length, void** out, int* outLen) {
  // A length of zero or less becomes an empty result. The opened content may hold zero bytes, so
  // the caller must go by outLen, not by the terminator.
  return sign::HandOut(std::string_view(static_cast<const char*>(data), length > 0 ? size_t(length) : 0),
                       reinterpret_cast<char**>(out), outLen);
}

int DeEnvelopData(QVSession* s, const char* gate, const char* caList, const char* hex, int option,
                  const char* password, const char* prompt, int tries, void** result, int* resultLen) {
  sign::LookupSession(s, gate);
  RecordFill r;
  FillRecord(s, r, gate, caList, prompt, tries);
  // Room for the serial text of every recipient an envelope may list; the
  // utility writes no more than it is told.
  std::vector<char> names(kSerialTextSize * KTO_ENVELOPE_MAX_RECIPIENTS);
  // In this direction the serial list is a buffer the utility writes into, whereas EnvelopData
  // passes its filter through the same field. outCapacity is the bound the utility is told.
  r.info.serialList = names.data();
  r.info.outCapacity = names.size();
  r.info.deEnvOption = option;
  plat::SecureString secret(password ? password : "");
  r.info.password = secret.data();
  void* output = nullptr;
  int outputLen = 0, code = 0;
  char message[1024] = {};
  const int rc = Do_DeEnvelopData(&r.info, hex ? hex : "", hex ? static_cast<int>(std::strlen(hex)) : 0, &output,
                                  &outputLen, &code, message);
  if (rc != 0) {
    if (output) KTO_MemFree(output);
    // Only a cancel has its own code here; other results, -8 included, are reported as -1602 with
    // the reason.
    if (rc == -2) sign::Fail(s, kErrCancelled);
    else sign::FailReason(s, kErrEnvelope, code, kEnvelopeSeparator, plat::FieldText(message));
    return sign::kFail;
  }
  // The page's copy is made first, then the utility's plain text is wiped and freed before the
  // outcome is tested, so it does not remain when the copy fails.
  const int handed = HandOutBytes(output, outputLen, result, resultLen);
  plat::Wipe(output, static_cast<size_t>(outputLen));
  KTO_MemFree(output);
  if (handed != 0) {
    sign::Fail(s, sign::kErrNoMemory);
    return sign::kFail;
  }
  return sign::kOk;
}

// No session lookup, no prompt notices and no stored error: the page learns only -1.
int DeEnvelopDataDetached(QVSession* s, const char* gate, const char* caList, const char* keyB64,
                          const char* contentB64, int cipherOption, int tries, void** result, int* resultLen) {
  // Both owners last to the end of the function, because privateKey below borrows the record's
  // bytes during the decryption.
  sign::Record rec;
  Pkcs11Scope pkcs11;
  if (ChooseKey(s, gate, caList, nullptr, tries, 1, rec, pkcs11.ctx) != 0 || !rec) return sign::kFail;
  const Bytes key = verify::DecodeBase64(keyB64, keyB64 ? static_cast<int>(std::strlen(keyB64)) : 0);
  const Bytes content = verify::DecodeBase64(contentB64, contentB64 ? static_cast<int>(std::strlen(contentB64)) : 0);
  // Undecodable or missing input is noticed only now, after the user has already chosen a
  // certificate.
  if (key.empty() || content.empty()) return sign::kFail;
  KTO_BIN keyBin{static_cast<uint32_t>(key.size()), const_cast<unsigned char*>(key.data())};
  KTO_BIN contentBin{static_cast<uint32_t>(content.size()), const_cast<unsigned char*>(content.data())};
  KTO_BIN privateKey{static_cast<uint32_t>(rec->nKeyLen), rec->pKey};
  tarvok::OwnedBin plain;
  if (KTO_DeEnvelopeDataDetached(plain.get(), &contentBin, &keyBin, &privateKey, static_cast<unsigned>(cipherOption)) !=
      0)
    return sign::kFail;
  return HandOutBytes(plain.get()->data, static_cast<int>(plain.get()->length), result, resultLen) == 0 ? sign::kOk
                                                                                                        : sign::kFail;
}

}  // namespace
}  // namespace qvcs::envelope

using namespace qvcs;

QVCS_API int QV_EnvelopData(QVSession* session, const char* gateAddress, const char* caList, const char* plain,
                            int nOption, const char* keyText, const char* serverCerts, const char* serialFilter,
                            int location, const char* question, int passwordTries, char** result, int* resultLen) {
  // The outputs are cleared before the arguments are checked, so a refused call leaves null and 0
  // rather than the caller's old values. The other two entry points that return a result do the
  // same.
  if (result) *result = nullptr;
  if (resultLen) *resultLen = 0;
  if (!session || !result || !resultLen) return sign::kFail;
  return plat::Guarded(sign::kFail, [&] {
    envelope::EnvelopCall c{session,    gateAddress,  caList,   plain,    nOption,      keyText,
                            serverCerts, serialFilter, static_cast<unsigned>(location), question, passwordTries};
    return envelope::EnvelopData(c, result, resultLen);
  });
}

QVCS_API int QV_DeEnvelopData(QVSession* session, const char* gateAddress, const char* caList, const char* hex,
                              int nOption, const char* password, const char* prompt, int passwordTries, void** result,
                              int* resultLen) {
  if (result) *result = nullptr;
  if (resultLen) *resultLen = 0;
  if (!session || !result || !resultLen) return sign::kFail;
  return plat::Guarded(sign::kFail, [&] {
    return envelope::DeEnvelopData(session, gateAddress, caList, hex, nOption, password, prompt, passwordTries,
                                   result, resultLen);
  });
}

// The unnamed int after cipherOption is accepted and ignored; it keeps its place in the argument
// list.
QVCS_API int QV_DeEnvelopDataDetached(QVSession* session, const char* gateAddress, const char* caList,
                                      const char* recipientInfo, const char* encryptedContent, int cipherOption, int,
                                      int passwordTries, void** result, int* resultLen) {
  if (result) *result = nullptr;
  if (resultLen) *resultLen = 0;
  if (!session || !result || !resultLen) return sign::kFail;
  return plat::Guarded(sign::kFail, [&] {
    return envelope::DeEnvelopDataDetached(session, gateAddress, caList, recipientInfo, encryptedContent,
                                           cipherOption, passwordTries, result, resultLen);
  });
}

// Takes no session, as the blob is shared by the process. The text is decoded before the blob is
// touched, so empty or undecodable input returns kFail and keeps the previous key.
QVCS_API int QV_SetEnvelopKey(const char* base64) {
  return plat::Guarded(sign::kFail, [&] {
    const envelope::Bytes blob = verify::DecodeBase64(base64, base64 ? static_cast<int>(std::strlen(base64)) : 0);
    if (blob.empty()) return sign::kFail;
    return envelope::KeyBlob().Set(blob) == 0 ? sign::kOk : sign::kFail;
  });
}
