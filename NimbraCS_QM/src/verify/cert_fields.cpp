/*
 * Hands the page one field of the signer's certificate in a SignedData text. A call either has the
 * signature verified first, with the verifier returning the field along the way, or decodes the
 * text and takes the certificate straight from it. Both routes end in GetInfoFromCert, which picks
 * the field by number and copies it out, so the certificate itself can be freed afterwards.
 */
#include "verify/cert_fields.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "signing/steps.h"
#include "verify/decode.h"

namespace qvcs::verify {
namespace {

constexpr int kFieldSubject = 1, kFieldIssuer = 2, kFieldSerial = 3, kFieldPolicy = 4, kFieldPem = 5, kFieldDer = 6;

// The signer's certificate of a SignedData text, then its field.
int GetCertInfoSignedData(QVSession* s, const char* signedText, int auxOption, char** out, int* outLen) {
  const std::vector<unsigned char> bytes =
      DecodeByFirstChar(signedText, signedText ? static_cast<int>(std::strlen(signedText)) : 0);
  unsigned char* cert = nullptr;
  int certLen = 0;
  int rc = ZRQV_GetCertInfoSignedData(bytes.data(), static_cast<int>(bytes.size()), &cert, &certLen, nullptr,
                                      nullptr);
  // A failed call may still have set cert, so it is freed on this path too.
  if (rc != 0) {
    if (cert) KTO_free(cert);
    return rc;
  }
  // The DER field is a view into cert, so cert is freed only after the field has been handed out.
  rc = GetInfoFromCert(s, auxOption, cert, certLen, out, outLen);
  KTO_free(cert);
  return rc;
}

}  // namespace

int GetInfoFromCert(QVSession* s, int auxOption, const unsigned char* cert, int certLen, char** out, int* outLen) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (!cert || certLen <= 0 || KTO_ExtractCertInfo(0, nullptr, cert, certLen, 1, info.get()) != 0) return sign::kFail;
  // Declared outside the switch because field may point into it: pem, info and cert must all
  // outlive the HandOut call below.
  tarvok::OwnedBin pem;
  std::string_view field;
  switch (auxOption) {
    case kFieldSubject: field = plat::FieldText(info->subjectDN); break;
    case kFieldIssuer: field = plat::FieldText(info->issuerDN); break;
    case kFieldSerial: field = plat::FieldText(info->serial); break;
    case kFieldPolicy: field = plat::FieldText(info->policyOID); break;
    case kFieldPem: {
      KTO_BIN der{static_cast<uint32_t>(certLen), const_cast<unsigned char*>(cert)};
      if (KTO_BinToPem(&der, "CERTIFICATE", pem.get()) != 0 || pem.empty()) return sign::kFail;
      field = std::string_view(reinterpret_cast<const char*>(pem.get()->data), pem.get()->length);
      break;
    }
    case kFieldDer: field = std::string_view(reinterpret_cast<const char*>(cert), static_cast<size_t>(certLen)); break;
    default: sign::Fail(s, kErrUnknownKind); return sign::kFail;
  }
  // Zero bytes inside the DER are handed out whole: the length, not a NUL, ends it.
  return sign::HandOut(field, out, outLen) == 0 ? sign::kOk : sign::kFail;
}

}  // namespace qvcs::verify

using namespace qvcs;

QVCS_API int QV_GetCertInfoEx(QVSession* session, const char* signedText, const char* content, int options,
                              int auxOption, int verifyOption, char** out, int* outLen) {
  if (options & 0x10) return sign::kFail;
  if (!session || !out || !outLen) return sign::kFail;
  return plat::Guarded(sign::kFail, [&] {
    // Bit 0x1 verifies first, and content and verifyOption count only here. The page's out takes
    // the field, while the signed content lands in verified and is freed.
    if (options & 0x1) {
      char* verified = nullptr;
      int verifiedLen = 0;
      int rc = QV_VerifySignedDataEx(session, signedText, content, verifyOption, auxOption, nullptr, &verified,
                                     &verifiedLen, out, outLen);
      if (verified) QV_Free(verified);
      return rc;
    }
    return verify::GetCertInfoSignedData(session, signedText, auxOption, out, outLen);
  });
}

// For example, options 0x01000001 sets bit 0x1 and shifts to 0x100, or 256, so the verifier reads
// the text by its first character; a negative word stays negative, below 256, and means hex there.
QVCS_API int QV_GetCertInfo(QVSession* session, const char* signedText, int options, int auxOption, char** out,
                            int* outLen) {
  // An arithmetic shift: the verification option keeps the sign of the word.
  return QV_GetCertInfoEx(session, signedText, nullptr, options, auxOption, options >> 16, out, outLen);
}
