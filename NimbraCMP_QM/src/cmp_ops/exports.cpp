// The exports: each packs its arguments and runs one operation; nothing
// escapes as an exception.
#include <NimbraCMP_QM.h>

#include "cmp_ops/frame.h"
#include "cmp_ops/operations.h"

using namespace nimbra::cmp;

namespace {

// Runs one operation at the library's boundary and returns its result unchanged. Whatever is
// thrown ends here as kErrRequest and -1, because an exception must not cross into a caller that
// may be built with another compiler or language. The argument record is built inside f, so a
// throw while building it is caught too.
template <class F>
int Guarded(int* errCode, char* errMsg, F&& f) {
  try {
    return f();
  } catch (...) {
    // The thrown object is not examined: a failed allocation is reported with the same text as a
    // bad argument.
    ErrorReport(errCode, errMsg).Text(kErrRequest, kTextBadArgument);
    return -1;
  }
}

// Wraps a caller's length and pointer as a view. Nothing is copied, so the buffer stays the
// caller's and must live until the operation returns. A null pointer and a length of zero or less
// all become {0, nullptr}, which leaves the operations a single form of "absent" to test. Without
// the length check, -1 would turn into 4294967295 in the unsigned field.
KTO_BIN Bin(int length, unsigned char* data) {
  return length > 0 && data ? KTO_BIN{static_cast<uint32_t>(length), data} : KTO_BIN{0, nullptr};
}

}  // namespace

// One parameter list for both extended request exports, so their signatures cannot drift apart.
// The names are used again by NIMBRACMP_REQUEST_RECORD; the unnamed pointer after validity is
// accepted and ignored. Order and types are part of the exported interface, and a change breaks
// callers already built against it.
#define NIMBRACMP_REQUEST_ARGS                                                                                       \
  HWND owner, int caType, int medium, char *caHost, int caPort, char *referenceNumber, char *authorisationCode,      \
      char *requestText, char *caCert2Location, char *caCert1Location, int options, KTO_BIN *signCert,              \
      KTO_BIN *signKey, KTO_BIN *signCompanion, KTO_BIN *kmCert, KTO_BIN *kmKey, KTO_BIN *kmCompanion,              \
      KTO_BIN *random, KTO_BIN *caCertList, char *providerFilter, char *providerName, HCRYPTPROV *signProvider,     \
      HCRYPTKEY *signKeyHandle, char **signContainer, HCRYPTPROV *kmProvider, HCRYPTKEY *kmKeyHandle,               \
      char **kmContainer, char **subjectDn, char **validity, void *, KTO_PKCS11_CTX *token, KTO_BIN *signKeyId,     \
      unsigned long *signPublicHandle, unsigned long *signPrivateHandle, KTO_BIN *kmKeyId,                         \
      unsigned long *kmPublicHandle, unsigned long *kmPrivateHandle, int *errCode, char *errMsg
// The values are matched by position, not by name. Swapping two neighbours of one type, such as
// signCert and signKey, would still compile and send each result to the wrong place, so a change
// here must follow the order of RequestArgs. The ignored pointer has no entry.
#define NIMBRACMP_REQUEST_RECORD                                                                                     \
  RequestArgs {                                                                                                      \
    owner, caType, medium, caHost, caPort, referenceNumber, authorisationCode, requestText, caCert2Location,         \
        caCert1Location, options, signCert, signKey, signCompanion, kmCert, kmKey, kmCompanion, random, caCertList, \
        providerFilter, providerName, signProvider, signKeyHandle, signContainer, kmProvider, kmKeyHandle,          \
        kmContainer, subjectDn, validity, token, signKeyId, signPublicHandle, signPrivateHandle, kmKeyId,           \
        kmPublicHandle, kmPrivateHandle, errCode, errMsg                                                            \
  }

NIMBRACMP_API int ZRQV_CERT_RequestEx(NIMBRACMP_REQUEST_ARGS) {
  // The lambda captures by reference, which holds because Guarded runs it before this function
  // returns.
  return Guarded(errCode, errMsg, [&] { return RunRequest(NIMBRACMP_REQUEST_RECORD, false); });
}

NIMBRACMP_API int ZRQV_CERT_ReRequestEx(NIMBRACMP_REQUEST_ARGS) {
  // The flag is the only difference from ZRQV_CERT_RequestEx; arguments and error handling are the
  // same.
  return Guarded(errCode, errMsg, [&] { return RunRequest(NIMBRACMP_REQUEST_RECORD, true); });
}

// The short form, without options, companions, provider filter or token. It only forwards, so the
// exception guard is the one in ZRQV_CERT_RequestEx. A caller with a token context needs the
// extended form.
NIMBRACMP_API int ZRQV_CERT_Request(HWND owner, int caType, int medium, char* caHost, int caPort,
                                    char* referenceNumber, char* authorisationCode, char* requestText,
                                    char* caCert2Location, char* caCert1Location, KTO_BIN* signCert,
                                    KTO_BIN* signKey, KTO_BIN* kmCert, KTO_BIN* kmKey, KTO_BIN* random,
                                    KTO_BIN* caCertList, char* providerName, HCRYPTPROV* signProvider,
                                    HCRYPTKEY* signKeyHandle, char** signContainer, HCRYPTPROV* kmProvider,
                                    HCRYPTKEY* kmKeyHandle, char** kmContainer, char** subjectDn, char** validity,
                                    int* errCode, char* errMsg) {
  // The 0 is options. The single nulls stand for signCompanion, kmCompanion and providerFilter;
  // the eight after validity are the ignored pointer, the token, and the identifier and two
  // handles of each key. A miscounted null may still compile, since it fits whichever pointer
  // comes next.
  return ZRQV_CERT_RequestEx(owner, caType, medium, caHost, caPort, referenceNumber, authorisationCode, requestText,
                             caCert2Location, caCert1Location, 0, signCert, signKey, nullptr, kmCert, kmKey, nullptr,
                             random, caCertList, nullptr, providerName, signProvider, signKeyHandle, signContainer,
                             kmProvider, kmKeyHandle, kmContainer, subjectDn, validity, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, errCode, errMsg);
}

NIMBRACMP_API int ZRQV_CERT_ReRequest(HWND owner, int caType, int medium, char* caHost, int caPort,
                                      char* referenceNumber, char* authorisationCode, char* requestText,
                                      char* caCert2Location, char* caCert1Location, KTO_BIN* signCert,
                                      KTO_BIN* signKey, KTO_BIN* kmCert, KTO_BIN* kmKey, KTO_BIN* random,
                                      KTO_BIN* caCertList, char* providerName, HCRYPTPROV* signProvider,
                                      HCRYPTKEY* signKeyHandle, char** signContainer, HCRYPTPROV* kmProvider,
                                      HCRYPTKEY* kmKeyHandle, char** kmContainer, char** subjectDn,
                                      char** validity, int* errCode, char* errMsg) {
  // The same fillers in the same places as in ZRQV_CERT_Request; a new parameter in the shared
  // list has to be added to both calls.
  return ZRQV_CERT_ReRequestEx(owner, caType, medium, caHost, caPort, referenceNumber, authorisationCode,
                               requestText, caCert2Location, caCert1Location, 0, signCert, signKey, nullptr, kmCert,
                               kmKey, nullptr, random, caCertList, nullptr, providerName, signProvider,
                               signKeyHandle, signContainer, kmProvider, kmKeyHandle, kmContainer, subjectDn,
                               validity, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               errCode, errMsg);
}

// The old credentials can arrive as byte buffers, CSP handles or token key identifiers. All are
// passed on together and none is checked here; choosing among them is left to RunRenew.
NIMBRACMP_API int ZRQV_CERT_RenewEx(
    HWND owner, int caType, int medium, char* caHost, int caPort, int options, int oldSignCertLength,
    unsigned char* oldSignCert, int oldSignKeyLength, unsigned char* oldSignKey, int oldKmCertLength,
    unsigned char* oldKmCert, HCRYPTPROV oldSignProvider, HCRYPTKEY oldSignKeyHandle, char* oldSignContainer,
    HCRYPTPROV oldKmProvider, HCRYPTKEY oldKmKeyHandle, char* oldKmContainer, KTO_BIN* signCert, KTO_BIN* signKey,
    KTO_BIN* signCompanion, KTO_BIN* kmCert, KTO_BIN* kmKey, KTO_BIN* kmCompanion, KTO_BIN* random,
    KTO_BIN* caCertList, char* providerName, HCRYPTPROV* signProvider, HCRYPTKEY* signKeyHandle,
    char** signContainer, HCRYPTPROV* kmProvider, HCRYPTKEY* kmKeyHandle, char** kmContainer, char** subjectDn,
    char** validity, KTO_PKCS11_CTX* token, KTO_BIN* oldSignKeyId, KTO_BIN* oldKmKeyId, KTO_BIN* signKeyId,
    unsigned long* signPublicHandle, unsigned long* signPrivateHandle, KTO_BIN* kmKeyId,
    unsigned long* kmPublicHandle, unsigned long* kmPrivateHandle, int* errCode, char* errMsg) {
  return Guarded(errCode, errMsg, [&] {
    // Matched by position like the request record. The parameters come as length, then pointer,
    // and each Bin call folds one such couple into a single entry, so a length must stay with its
    // own buffer.
    return RunRenew(RenewArgs{owner, caType, medium, caHost, caPort, options, Bin(oldSignCertLength, oldSignCert),
                              Bin(oldSignKeyLength, oldSignKey), Bin(oldKmCertLength, oldKmCert), oldSignProvider,
                              oldSignKeyHandle, oldSignContainer, oldKmProvider, oldKmKeyHandle, oldKmContainer,
                              signCert, signKey, signCompanion, kmCert, kmKey, kmCompanion, random, caCertList,
                              providerName, signProvider, signKeyHandle, signContainer, kmProvider, kmKeyHandle,
                              kmContainer, subjectDn, validity, token, oldSignKeyId, oldKmKeyId, signKeyId,
                              signPublicHandle, signPrivateHandle, kmKeyId, kmPublicHandle, kmPrivateHandle, errCode,
                              errMsg});
  });
}

NIMBRACMP_API int ZRQV_CERT_Renew(HWND owner, int caType, int medium, char* caHost, int caPort,
                                  int oldSignCertLength, unsigned char* oldSignCert, int oldSignKeyLength,
                                  unsigned char* oldSignKey, int oldKmCertLength, unsigned char* oldKmCert,
                                  HCRYPTPROV oldSignProvider, HCRYPTKEY oldSignKeyHandle, char* oldSignContainer,
                                  HCRYPTPROV oldKmProvider, HCRYPTKEY oldKmKeyHandle, char* oldKmContainer,
                                  KTO_BIN* signCert, KTO_BIN* signKey, KTO_BIN* kmCert, KTO_BIN* kmKey,
                                  KTO_BIN* random, KTO_BIN* caCertList, char* providerName,
                                  HCRYPTPROV* signProvider, HCRYPTKEY* signKeyHandle, char** signContainer,
                                  HCRYPTPROV* kmProvider, HCRYPTKEY* kmKeyHandle, char** kmContainer,
                                  char** subjectDn, char** validity, int* errCode, char* errMsg) {
  // The 0 is options and the two single nulls are the companions. Nine nulls follow validity, not
  // eight as in the request: there is no ignored pointer, but the two old key identifiers come
  // after the token.
  return ZRQV_CERT_RenewEx(owner, caType, medium, caHost, caPort, 0, oldSignCertLength, oldSignCert,
                           oldSignKeyLength, oldSignKey, oldKmCertLength, oldKmCert, oldSignProvider,
                           oldSignKeyHandle, oldSignContainer, oldKmProvider, oldKmKeyHandle, oldKmContainer,
                           signCert, signKey, nullptr, kmCert, kmKey, nullptr, random, caCertList, providerName,
                           signProvider, signKeyHandle, signContainer, kmProvider, kmKeyHandle, kmContainer,
                           subjectDn, validity, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, errCode, errMsg);
}

// The unnamed parameters, the window and three pointers, are accepted only to keep the call's
// shape and go nowhere. Only the signing key has a token identifier here; the key-management side
// brings just its certificate.
NIMBRACMP_API int ZRQV_CERT_Revoke(HWND, int caType, int medium, char* caHost, int caPort, int reason,
                                   HCRYPTPROV signProvider, int certLength, unsigned char* cert, int keyLength,
                                   unsigned char* key, int kmCertLength, unsigned char* kmCert, void*, void*,
                                   KTO_PKCS11_CTX* token, KTO_BIN* signKeyId, void*, int* errCode, char* errMsg) {
  return Guarded(errCode, errMsg, [&] {
    return RunRevoke(RevokeArgs{caType, medium, caHost, caPort, reason, signProvider, Bin(certLength, cert),
                                Bin(keyLength, key), Bin(kmCertLength, kmCert), token, signKeyId, errCode, errMsg});
  });
}

NIMBRACMP_API int ZRQV_CERT_Recover(HWND, int caType, char* caHost, int caPort, char* referenceNumber,
                                    char* authorisationCode, CertKeyPair** list, KTO_BIN* caCertList, int* errCode,
                                    char* errMsg) {
  // The window is not passed on, and the record has no medium, provider or token: recovery works
  // from the reference number and authorisation code and delivers through list.
  return Guarded(errCode, errMsg, [&] {
    return RunRecover(
        RecoverArgs{caType, caHost, caPort, referenceNumber, authorisationCode, list, caCertList, errCode, errMsg});
  });
}

// Lets callers release pair nodes inside this library instead of with their own allocator, which
// may work on a different heap.
NIMBRACMP_API void FreeCertKeyPair(CertKeyPair* node) { FreePairs(node); }
