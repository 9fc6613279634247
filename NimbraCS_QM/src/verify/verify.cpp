// Verification of the page's CMS signatures and PKCS #1 signatures.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/cms.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lifecycle/process_state.h"
#include "signing/steps.h"
#include "verify/cert_fields.h"
#include "verify/decode.h"

namespace qvcs::verify {
namespace {

constexpr int kErrArguments = -800, kErrVerify = -1600;
constexpr char kVerifySeparator[] = " \n";

// What one verification takes in. The pointers are borrowed from the exported call and stay the
// caller's; content is null when none is passed separately, and wantCert decides whether the
// signer's certificate is asked for.
struct VerifyIn {
  const char* text;
  int textLen;
  const unsigned char* content;
  int contentLen;
  int option;
  const char* ignored;
  bool wantCert;
};
// What the verifier gives back. There is no destructor: content passes to the caller through its
// out pointer, while cert stays inside and VerifyEx frees it.
struct VerifyOut {
  unsigned char* content = nullptr;
  int contentLen = 0;
  unsigned char* cert = nullptr;
  int certLen = 0;
  int64_t signingTime = 0;
};

// The utility's verifier over the decoded text: 0, or -1 with -1600 stored.
int RunVerifier(QVSession* s, const VerifyIn& in, VerifyOut& out) {
  // The option word serves twice: it picks the decoding here (below 256 hex) and goes on whole to
  // the utility.
  const std::vector<unsigned char> bytes = DecodeByOption(in.option, in.text, in.textLen);
  int code = 0;
  char text[1024] = {};
  int rc = ZRQV_VerifySignedDataEx(bytes.data(), static_cast<int>(bytes.size()), in.content, in.contentLen, in.option,
                                   in.ignored ? in.ignored : "", &out.content, &out.contentLen,
                                   in.wantCert ? &out.cert : nullptr, in.wantCert ? &out.certLen : nullptr,
                                   &out.signingTime, &code, text);
  if (rc != 0) {
    sign::FailReason(s, kErrVerify, code, kVerifySeparator, plat::FieldText(text));
    return sign::kFail;
  }
  return sign::kOk;
}

// The signing time as local time, 14 digits into szSignTime (not terminated).
void KeepSigningTime(QVSession* s, int64_t when) {
  const time_t t = static_cast<time_t>(when);
  struct tm local {};
  if (!localtime_r(&t, &local)) return;
  char digits[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024 and 03.
  std::snprintf(digits, sizeof digits, "%4d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::memcpy(s->szSignTime, digits, sizeof s->szSignTime);
}

// On success the utility's content buffer itself is handed over, without a copy, so nothing here
// may free it.
int VerifyDetached(QVSession* s, const VerifyIn& in, char** out, int* outLen) {
  VerifyOut result;
  if (RunVerifier(s, in, result) != 0) return sign::kFail;
  // 0 is the value VerifyOut starts with and means no signing time; szSignTime is then left alone.
  if (result.signingTime != 0) KeepSigningTime(s, result.signingTime);
  *out = reinterpret_cast<char*>(result.content);
  *outLen = result.contentLen;
  return sign::kOk;
}

// Unlike VerifyDetached it doesn't keep the signing time, but it can add a certificate field. An
// auxOption of 7 stores -851 through GetInfoFromCert, yet the call returns 0 with the content.
int VerifyEx(QVSession* s, const VerifyIn& in, int auxOption, char** out, int* outLen, char** field, int* fieldLen) {
  VerifyOut result;
  if (RunVerifier(s, in, result) != 0) return sign::kFail;
  *out = reinterpret_cast<char*>(result.content);
  *outLen = result.contentLen;
  if (result.cert) {
    // The field is an extra: the verification stands whatever becomes of it.
    GetInfoFromCert(s, auxOption, result.cert, result.certLen, field, fieldLen);
    KTO_free(result.cert);
  }
  return sign::kOk;
}

// Step 2 of the PKCS #1 check: the user's choice in the sign dialog.
int ChooseCertificate(QVSession* s, const unsigned char* plain, int plainLen, sign::Record& rec) {
  sign::PromptBegin();
  sign::SelectBuffers buffers;
  sign::Secrets none;
  char filePath[1024] = {};
  const char* gate = "127.0.0.1";
  sign::SelectArgs a = sign::CommonArgs(s, gate, nullptr, 3, none, buffers, filePath);
  sign::HandDialogOptions(*s);
  sign::ClearPkcs11();
  // These replace values from CommonArgs: the check needs only a certificate, so no password or
  // PIN buffer is handed over.
  a.pinTries = 3;
  a.password = nullptr;
  a.icCardPin = nullptr;
  a.dialogKind = 16;
  // The copy gives the dialog a terminated text, which plain with its separate length needn't be;
  // it must live until SelectCertSignEx returns.
  const std::string plainText(reinterpret_cast<const char*>(plain), plain && plainLen > 0 ? size_t(plainLen) : 0);
  a.plain = plainText.c_str();
  a.plainFlag = 0;
  a.optionA = 1;
  a.optionB = 0;
  const int result = sign::SelectCertSignEx(a);
  rec.reset(buffers.chosen);
  return result;
}

// Checks a bare signature in three steps: decode it, find a certificate (the page's PEM, else the
// user's choice), then verify plain with the digest the certificate names.
int VerifyPkcs1(QVSession* s, const char* signature, int signatureLen, const unsigned char* plain, int plainLen,
                const char* certPem, int certPemLen, int option) {
  // From 256 on this is Base64 alone, not the first-character test: a bare signature has no fixed
  // DER start to tell hex from Base64.
  const std::vector<unsigned char> sig =
      option < 256 ? DecodeHex(signature, signatureLen) : DecodeBase64(signature, signatureLen);
  tarvok::OwnedBin cert;
  certPemLen = TextLength(certPem, certPemLen);
  if (certPem && certPemLen > 0) {
    KTO_BIN pem{static_cast<uint32_t>(certPemLen), reinterpret_cast<unsigned char*>(const_cast<char*>(certPem))};
    // A PEM that doesn't convert leaves cert empty and leads to the dialog, as if none had been
    // given.
    if (KTO_PemToBin(&pem, cert.get()) != 0) cert.Reset();
  }
  sign::Record rec;
  struct Ending {
    bool shown = false;
    ~Ending() {
      if (shown) sign::PromptEnd();
    }
  } ending;
  if (cert.empty()) {
    // Set before the call, since ChooseCertificate opens the prompt first thing and Ending must
    // close it on each way out, a throw included.
    ending.shown = true;
    const int result = ChooseCertificate(s, plain, plainLen, rec);
    // A result that isn't negative still fails without a record; codes other than -8, -6 and -1
    // end in -1 with nothing stored here.
    if (result < 0 || !rec) {
      rec.reset();
      switch (result) {
        case -8: sign::Fail(s, sign::kErrNoMedium); break;
        case -6: sign::Fail(s, sign::kErrPin); break;
        case -1: sign::Fail(s, sign::kErrCancelled); break;
        default: break;
      }
      return sign::kFail;
    }
    // cert must get its bytes before rec is released; the verification below reads only cert.
    if (cert.Set({rec->pCert, static_cast<size_t>(rec->nCertLen)}) != 0) return sign::kFail;
    rec.reset();
  }
  int digest = 0, signAlg = 0;
  if (KTO_Cert_HashSignAlg(&digest, &signAlg, cert.get()) != 0) digest = 3;
  KTO_BIN sigBin{static_cast<uint32_t>(sig.size()), const_cast<unsigned char*>(sig.data())};
  KTO_BIN plainBin{static_cast<uint32_t>(plainLen > 0 ? plainLen : 0), const_cast<unsigned char*>(plain)};
  const int rc = KTO_VerifyData_PKCS1(&sigBin, cert.get(), &plainBin, digest);
  if (rc != 0) {
    const char* reason = KTO_GetErrReason(rc, 1);
    sign::FailReason(s, kErrVerify, rc, kVerifySeparator, reason ? reason : "");
    return sign::kFail;
  }
  return sign::kOk;
}

}  // namespace
}  // namespace qvcs::verify

using namespace qvcs;

QVCS_API int QV_VerifyDetachedSignedData(QVSession* session, const char* signedText, int signedLen,
                                         const unsigned char* content, int contentLen, int option,
                                         const char* ignored, char** out, int* outLen) {
  if (out) *out = nullptr;
  if (outLen) *outLen = 0;
  if (!session || !out || !outLen) return sign::kFail;
  return plat::Guarded(sign::kFail, [&] {
    verify::VerifyIn in{signedText, signedLen, content, contentLen, option, ignored, false};
    return verify::VerifyDetached(session, in, out, outLen);
  });
}

QVCS_API int QV_VerifySignedData(QVSession* session, const char* signedText, int signedLen, int option,
                                 const char* ignored, char** out, int* outLen) {
  return QV_VerifyDetachedSignedData(session, signedText, signedLen, nullptr, 0, option, ignored, out, outLen);
}

QVCS_API int QV_VerifySignedDataEx(QVSession* session, const char* signedText, const char* content, int option,
                                   int auxOption, const char* ignored, char** out, int* outLen, char** field,
                                   int* fieldLen) {
  if (!session) return sign::kFail;
  // field and fieldLen are needed only when auxOption is 1 or more. A null session has already
  // returned without a code, as there is nowhere to store one; these cases store -800.
  if (!signedText || !out || !outLen || (auxOption >= 1 && (!field || !fieldLen))) {
    sign::Fail(session, verify::kErrArguments);
    return sign::kFail;
  }
  *out = nullptr;
  *outLen = 0;
  return plat::Guarded(sign::kFail, [&] {
    // Content is text here and ends at its first NUL; bytes with zeros inside go through
    // QV_VerifyDetachedSignedData, which takes a length.
    const int contentLen = content ? static_cast<int>(std::strlen(content)) : 0;
    verify::VerifyIn in{signedText, static_cast<int>(std::strlen(signedText)),
                        reinterpret_cast<const unsigned char*>(content), contentLen, option, ignored, auxOption >= 1};
    return verify::VerifyEx(session, in, auxOption, out, outLen, field, fieldLen);
  });
}

QVCS_API int QV_VerifyPKCS1SignedData(QVSession* session, const char* signature, int signatureLen,
                                      const unsigned char* plain, int plainLen, const char* certPem, int certPemLen,
                                      int option, int) {
  if (!session) return sign::kFail;
  return plat::Guarded(sign::kFail, [&] {
    return verify::VerifyPkcs1(session, signature, signatureLen, plain, plainLen, certPem, certPemLen, option);
  });
}
