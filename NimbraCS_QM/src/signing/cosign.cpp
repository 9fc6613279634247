// Co-signing: the user's signature added to a SignedData that others signed.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/pkcs11.h>
#include <plat/guard.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>

#include <cstring>
#include <string>
#include <vector>

#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "signing/dialogs.h"
#include "signing/steps.h"

namespace qvcs::sign {
namespace {

// Adds one more signature to a SignedData received as hex text and returns the result as newly
// allocated text. SignDataAdd runs the steps in order: decode, verify and perhaps confirm the
// existing signatures, choose a certificate, sign, encode. The certificate comes from SilentAdd
// when the security context permits it, otherwise from the selection dialog. Both leave it in one
// Record, which owns it until signing is done. Failures store an error in the session where the
// step has one and end as kFail, and the export then clears its outputs.
struct AddCall {
  QVSession* s;
  const char* gate;
  const char* caList;
  const char* signedHex;
  int option;
  const char* title;
  int tries;
};

// The SignedData bytes of the page's hex text: the inner content of a
// ContentInfo, or the bytes as they are.
std::vector<unsigned char> SignedBytes(const char* hex) {
  unsigned char* bytes = nullptr;
  int length = 0;
  str2bin(hex ? hex : "", &bytes, &length);
  std::vector<unsigned char> out;
  if (bytes && length > 0) out.assign(bytes, bytes + length);
  // The toolkit allocated the bytes, so its own function frees them once they are copied into the
  // vector.
  if (bytes) KTO_MemFree(bytes);
  std::vector<unsigned char> inner = InnerContent(out.data(), out.size());
  return inner.empty() ? out : inner;
}

// Holds the head of the signer list by value and releases it in the destructor, so every return in
// Confirm is covered.
struct SignerChain {
  KTO_CMS_SIGNER_INFO first{};
  ~SignerChain() { KTO_CMS_SignerInfo_Free(&first); }
};

// Owns the decoded certificates. They must stay alive until the confirmation dialog has returned,
// as it gets the raw pointers.
struct DecodedCerts {
  std::vector<KTO_Certificate*> certs;
  ~DecodedCerts() {
    for (KTO_Certificate* c : certs) KTO_ASN_FreePDU(c, KTO_PDU_CERTIFICATE);
  }
};

// The existing signatures verified over the content they carry: the user's
// signature is only ever added to content every earlier signer signed,
// whether or not the page asks for the confirmation (a refusal without it is
// a failed signature, -1300). A detached SignedData carries no content here;
// the toolkit's co-signing checks its first signer before it signs. With the
// confirmation the signers and the content are shown; content the dialog
// cannot show whole (a NUL ends its text) is refused rather than shown cut.
// 0, or -1 with the session's error set.
int Confirm(const AddCall& c, std::vector<unsigned char>& signedData) {
  QVSession* s = c.s;
  const bool confirm = (c.option & 0x1) != 0;
  KTO_CMS_CTX ctx{};
  ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(s->hParentWnd));
  KTO_CMS_DATA message{};
  message.kind = KTO_CMS_KIND_MEMORY;
  message.data = KTO_BIN{static_cast<uint32_t>(signedData.size()), signedData.data()};
  KTO_CMS_SIGNED_DATA decoded{};
  SignerChain signers;
  const int rc = KTO_VerifySignData(0, &ctx, &decoded, &signers.first, nullptr, nullptr, &message, 1);
  // Both this flag and the content are taken out before the reset below, after which decoded must
  // not be read.
  const bool embedded = decoded.contentPresent != 0;
  std::string content;
  if (rc == 0 && embedded && decoded.content.data)
    content.assign(reinterpret_cast<const char*>(decoded.content.data), decoded.content.length);
  KTO_CMS_SignedData_Reset(&decoded);
  if (rc != 0) {
    // With the confirmation asked for, any verification failure ends the call, detached content
    // included. Without it, a failure on embedded content reports the toolkit's own reason.
    if (confirm) {
      Fail(s, kErrConfirm);
      return kFail;
    }
    if (!embedded) return kOk;
    const char* reason = KTO_GetErrReason(rc, 1);
    FailSign(s, rc, reason ? reason : "");
    return kFail;
  }
  if (!confirm) return kOk;
  if (content.find('\0') != std::string::npos) {
    Fail(s, kErrConfirm);
    return kFail;
  }
  DecodedCerts certs;
  for (KTO_CMS_SIGNER_INFO* n = &signers.first; n; n = n->next) {
    KTO_Certificate* cert = nullptr;
    if (n->certificate.data && KTO_GetCertificateCtxBin(&cert, &n->certificate) == 0 && cert)
      certs.certs.push_back(cert);
  }
  // A return of 0 counts as the user's refusal and becomes kErrConfirm.
  if (SignAddInfo(s->hParentWnd, c.title, static_cast<int>(certs.certs.size()), certs.certs.data(), content.c_str(),
                  DefaultCsp()) == 0) {
    Fail(s, kErrConfirm);
    return kFail;
  }
  return kOk;
}

// Step 6: the session's certificate through the readers without a process id.
// 1 chosen, 0 the dialog decides, -1 the call ends.
int SilentAdd(const AddCall& c, Secrets& secrets, Record& rec) {
  QVSession* s = c.s;
  CertKeyDerData* out = nullptr;
  char text[1024] = {};
  int code = 0, rc = -1;
  switch (s->nLocation) {
    case kLocHard:
    case kLocRemovable:
      // Leaving the switch early keeps rc at -1, so a missing password leads to the dialog and not
      // to an error.
      if (secrets.password.empty()) break;
      rc = GetCertKeyFromCache(c.gate, &out, s->szSubject, s->szIssuer, secrets.password.c_str(), c.caList,
                               s->nLocation, s->szPin, nullptr, 0, &code, text);
      break;
    case kLocBankToken1:
    case kLocBankToken2:
      if (!s->szPin[0] || secrets.password.empty()) break;
      rc = GetCertKeyFromCache(c.gate, &out, s->szSubject, s->szIssuer, secrets.password.c_str(), c.caList,
                               s->nLocation, s->szPin, nullptr, 0, &code, text);
      // The PIN serves one attempt, successful or not; the next silent use needs it to be set
      // again.
      plat::Wipe(s->szPin, sizeof s->szPin);
      // Unlike the other media, a failed bank token ends the whole call with the medium's error
      // instead of opening the dialog. The record takes over out first, so that whatever was
      // returned is still released.
      if (rc != 0) {
        rec.reset(out);
        secrets.Wipe();
        SetMediumErrorCodeMsg(s, s->nLocation, rc, code, text);
        return -1;
      }
      break;
    case kLocICCard:
      if (secrets.password.empty() || secrets.icCardPin.empty()) break;
      rc = GetICCardCertKeyFromCache(c.gate, &out, 0, secrets.password.c_str(), secrets.icCardPin.data(), c.caList,
                                     c.tries, &s->nErrCode, s->szErrMsg);
      break;
    case kLocPKCS11:
      if (secrets.pkcs11.empty()) break;
      rc = GetPKCS11CertKeyFromCache(&ThePkcs11Context(), c.gate, s->szSubject, s->szIssuer, c.caList,
                                     secrets.pkcs11.c_str(), &out);
      // Finding the certificate is not enough: without a login the key cannot be used, so a failed
      // login counts as a failed lookup.
      if (rc == 0 && !LogInCachedToken(out, false)) rc = -1;
      break;
    default: break;
  }
  rec.reset(out);
  if (rc == 0 && rec) return 1;
  rec.reset();
  // The dialog that follows must start without the secrets that just failed, and the token library
  // is closed so that the dialog can open it anew.
  secrets.Wipe();
  if (s->nLocation == kLocPKCS11) ClosePkcs11();
  return 0;
}

int AddSignature(const AddCall& c, CertKeyDerData& r, std::vector<unsigned char>& signedData,
                 std::vector<unsigned char>& out) {
  QVSession* s = c.s;
  const int location = s->nLocation;
  // Plain views into the record, which therefore has to outlive the signing call.
  KTO_BIN cert{static_cast<uint32_t>(r.nCertLen), r.pCert};
  KTO_BIN key{static_cast<uint32_t>(r.nKeyLen), r.pKey};
  KTO_CMS_CTX ctx{};
  // Digest and signature algorithm follow the user's certificate; if they cannot be read from it,
  // both ids become 3, the same value digest starts with below.
  if (KTO_Cert_HashSignAlg(&ctx.digestId, &ctx.signAlgId, &cert) != 0) ctx.digestId = ctx.signAlgId = 3;
  ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(s->hParentWnd));
  KTO_CMS_DATA message{};
  message.kind = KTO_CMS_KIND_MEMORY;
  message.data = KTO_BIN{static_cast<uint32_t>(signedData.size()), signedData.data()};
  KTO_CMS_DATA output{};
  output.kind = KTO_CMS_KIND_MEMORY;
  int digest = 3;
  KTO_BIN* privateKey = nullptr;
  const bool token = location == kLocPKCS11 || location == kLocCloud;
  // Three sources for the key: a CSP provider handle, a PKCS#11 context, or key bytes in memory.
  // Only the last sets privateKey; for the other two it stays null and the context names the key.
  if (location == kLocCSP) {
    ctx.keyKind = KTO_CMS_KEY_CSP;
    ctx.keyContext = reinterpret_cast<void*>(static_cast<uintptr_t>(r.hSignProv));
    digest = ctx.digestId;
  } else if (token) {
    KTO_PKCS11_CTX& p11 = ThePkcs11Context();
    // Both handles are looked up by the certificate's key id and stored in the shared context,
    // which is then what the toolkit signs with.
    if (KTO_PKCS11_GetPrivKeyHandle(&p11, r.pSignKeyId, r.nSignKeyIdLen, 0, &p11.hPrivKey) != 0 ||
        KTO_PKCS11_GetPubKeyHandle(&p11, r.pSignKeyId, r.nSignKeyIdLen, 0, &p11.hPubKey) != 0) {
      char text[1024] = {};
      KTO_PKCS11_GetErrorMsg(static_cast<uint32_t>(p11.nLastError), text, ZRQV_GetLanguage());
      FailSign(s, p11.nLastError, text);
      return kFail;
    }
    ctx.keyKind = KTO_CMS_KEY_PKCS11;
    ctx.keyContext = &p11;
  } else {
    privateKey = &key;
  }
  if (token) PromptBegin();
  int rc = KTO_SignDataAdd(&output, &ctx, nullptr, nullptr, privateKey, &cert, nullptr, nullptr, nullptr, nullptr,
                           &message, 0, digest, SignOptionWord(c.option, false));
  if (token) PromptEnd();
  // The result is copied before the reset releases it, and the reset runs on failure too.
  if (rc == 0) out.assign(output.data.data, output.data.data + output.data.length);
  KTO_BIN_Reset(&output.data);
  if (rc != 0) {
    const char* reason = KTO_GetErrReason(rc, 1);
    FailSign(s, rc, reason ? reason : "");
    return kFail;
  }
  return kOk;
}

int SignDataAdd(const AddCall& c, char** result, int* resultLen) {
  QVSession* s = c.s;
  std::vector<unsigned char> signedData = SignedBytes(c.signedHex);
  // Runs before any secret is opened or certificate chosen, so a refused document ends the call
  // without touching either.
  if (Confirm(c, signedData) != 0) return kFail;
  LookupSession(s, c.gate);
  char filePath[1024];
  FillFilePath(*s, filePath);
  const int mode = (c.option & 0x2) ? 1 : 0;
  Secrets secrets;
  if (mode == 1 && (s->nSecContext & 0x40)) OpenSecrets(s, secrets);
  // The page's media list moves the location only in mode 0; in mode 1 the session keeps the
  // location it has.
  if (s->bCertLocSet == 1 && mode != 1)
    s->nLocation = SetDefaultCertLocation(s->nLocation, s->nCertLoc, s->nAvailableStorage);
  Record rec;
  int silent = 0, selection = 0;
  // Needs option bit 0x2 and both context bits. A context of 0x40 opens the secrets but still
  // shows the dialog, while 0x70 tries the session's certificate first.
  if (mode == 1 && (s->nSecContext & 0x40) && (s->nSecContext & 0x20)) {
    silent = SilentAdd(c, secrets, rec);
    if (silent < 0) return kFail;
  }
  if (silent == 0) {
    PromptBegin();
    SelectBuffers buffers;
    SelectArgs a = CommonArgs(s, c.gate, c.caList, c.tries, secrets, buffers, filePath);
    HandDialogOptions(*s);
    ClearPkcs11();
    a.selectionMode = mode;
    a.plain = c.signedHex;
    a.plainFlag = (c.option & 0x8000) ? 1 : 0;
    a.optionB = (c.option & 0x800) ? 2 : 1;
    selection = SelectCertSignEx(a);
    // Taken over whatever the dialog returned, so a record delivered along with a failure is
    // released as well.
    rec.reset(buffers.chosen);
    PromptEnd();
  }
  // Reached by the silent and the dialog route alike: the secrets are not needed for signing and
  // do not outlast the choice.
  secrets.Wipe();
  RewriteConfig();
  // A dialog result of 0 without a record is a failure too. It falls to the default case, which
  // stores no error of its own.
  if (selection != 0 || !rec) {
    rec.reset();
    ClosePkcs11();
    switch (selection) {
      case -1: Fail(s, kErrCancelled); break;
      case -2: FailPasswordTries(s, c.tries); break;
      case -3: Fail(s, kErrCardRead); break;
      case -6: Fail(s, kErrPin); break;
      case -7: FailDialog(s); break;
      case -8: Fail(s, kErrNoMedium); break;
      default: break;
    }
    return kFail;
  }
  if ((c.option & 0x100000) && ::SetCertLocation(c.gate, s->nLocation) < 0) {
    // Only remembered for the next call.
  }
  std::vector<unsigned char> out;
  {
    // The inner block ends the hold right after signing, before the record it refers to is reset.
    MediumHold hold(rec, s->nLocation);
    if (AddSignature(c, *rec, signedData, out) != 0) return kFail;
  }
  rec.reset();
  std::string text = EncodeBytes(out.data(), out.size(), (c.option & 0x100) != 0);
  // An empty encoding and a failed hand-out share one error.
  if (text.empty() || HandOut(text, result, resultLen) != 0) {
    Fail(s, kErrNoMemory);
    return kFail;
  }
  return kOk;
}

}  // namespace
}  // namespace qvcs::sign

using namespace qvcs::sign;

QVCS_API int QV_SignDataAdd(QVSession* session, const char* gateAddress, const char* caList, const char* signedHex,
                            int nOption, const char* title, int passwordTries, char** result, int* resultLen) {
  // Cleared before the argument check, so even a call refused for a null session leaves no stale
  // pointer or length behind.
  if (result) *result = nullptr;
  if (resultLen) *resultLen = 0;
  if (!session || !result || !resultLen) return kFail;
  return plat::Guarded(kFail, [&] {
    AddCall c{session, gateAddress, caList, signedHex, nOption, title, passwordTries};
    int rc = SignDataAdd(c, result, resultLen);
    if (rc != 0) {
      // A buffer already handed out is freed here, because a caller that sees a failure gets a
      // null pointer and could not release it.
      if (*result) QV_Free(*result);
      *result = nullptr;
      *resultLen = 0;
    }
    return rc;
  });
}
