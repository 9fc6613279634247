// The certificate fetch for viewing over the device lists: only the stored
// certificate is read; no key is opened, no handle touched, no device asked.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/guard.h>

#include <cstdlib>
#include <cstring>

#include "device_entry.h"
#include "record_buffers.h"

namespace nimui {
namespace {

// Shared body of the six exports below: picks a row, works out the CA type from its issuer and
// certificate, and hands out a malloc'd copy of the certificate that the caller must free. Success
// returns the CA type, which may be 0 or more, so callers test for a negative result and not for
// non-zero.
template <class List, class CertOf>
int View(const char* subjectName, const char* issuerName, const char* subjectDN, const List* l, int capacity,
         bool ouFallback, CertOf certOf, KTO_BIN* out, int* errorCode, char* errorText) {
  // The row count is capped at the list's fixed array size: a count of 15 with capacity 12 gives
  // 12. A null list gives 0 rows.
  const int n = l ? (l->nCount < capacity ? l->nCount : capacity) : 0;
  // The row's entry, else the only one that fits the names.
  if (const int i = PickEntry(kRowFromList, n, [&](int k) {
        return DeviceEntryMatches(l->szSubjectDN[k], l->szIssuerDN[k], subjectName, issuerName, subjectDN, ouFallback);
      });
      i >= 0) {
    auto [cert, length] = certOf(i);
    const int caType = ZRQV_GetIssuerCAType(l->szIssuerDN[i], cert, length, 0);
    // These refusals return -1 without writing errorCode; only the failed lookup below sets it.
    if (caType < 0 || length <= 0 || length > kRecordCertBuffer || !out) return -1;
    auto* copy = static_cast<unsigned char*>(std::malloc(size_t(length)));
    if (!copy) return -1;
    std::memcpy(copy, cert, size_t(length));
    // Written only once the copy exists, so every failure leaves out as the caller passed it.
    out->length = uint32_t(length);
    out->data = copy;
    return caType;
  }
  ZRQV_SetErrCodeMsg(ZRQV_ERR_NO_SUCH_CERT, subjectName ? subjectName : "", errorCode, errorText);
  return -1;
}

// Borrows the list's bytes and owns nothing. View unpacks it by position, so data must stay ahead
// of length.
struct Cert {
  const unsigned char* data;
  int32_t length;
};

}  // namespace
}  // namespace nimui

// A macro because certs and lengths are field names that differ between list types. It uses the
// parameter names of the calling function, so each export must keep subjectName, issuerName,
// subjectDN, out, errorCode and errorText.
#define NIMUI_VIEW(list, capacity, fallback, certs, lengths)                                                    \
  plat::Guarded(-1, [&] {                                                                                       \
    return nimui::View(subjectName, issuerName, subjectDN, list, capacity, fallback,                            \
                       [&](int i) { return nimui::Cert{list->certs[i], list->lengths[i]}; }, out, errorCode, \
                       errorText);                                                                              \
  })

UI_API int GetCertUStringData_ICCARD(const char* subjectName, const char* issuerName, const char* subjectDN,
                                     SmartCardCertList* list, KTO_BIN* out, int* errorCode, char* errorText) {
  return NIMUI_VIEW(list, 12, true, certDER, nCertLen);
}
// This list holds its certificates under signing names, so signCertDER and nSignCertLen are read
// here.
UI_API int GetCertUStringData_CSP(const char* subjectName, const char* issuerName, const char* subjectDN,
                                  CSPDNList* list, KTO_BIN* out, int* errorCode, char* errorText) {
  return NIMUI_VIEW(list, 12, false, signCertDER, nSignCertLen);
}
UI_API int GetCertUStringData_VSC(const char* subjectName, const char* issuerName, const char* subjectDN,
                                  VSCCertList* list, KTO_BIN* out, int* errorCode, char* errorText) {
  return NIMUI_VIEW(list, 12, false, certDER, nCertLen);
}
// Holds 4 rows, not 12; the capacity must match the arrays in the list type.
UI_API int GetCertUStringData_USBToken(const char* subjectName, const char* issuerName, const char* subjectDN,
                                       USBTokenCertList* list, KTO_BIN* out, int* errorCode, char* errorText) {
  return NIMUI_VIEW(list, 4, true, certDER, nCertLen);
}
UI_API int GetCertUStringData_PKCS11(const char* subjectName, const char* issuerName, const char* subjectDN,
                                     PKCS11CertList* list, KTO_BIN* out, int* errorCode, char* errorText) {
  return NIMUI_VIEW(list, 12, true, certDER, nCertLen);
}
UI_API int GetCertUStringData_MobilePhone(const char* subjectName, const char* issuerName, const char* subjectDN,
                                          MobilePhoneCertList* list, KTO_BIN* out, int* errorCode, char* errorText) {
  return NIMUI_VIEW(list, 4, true, certDER, nCertLen);
}
