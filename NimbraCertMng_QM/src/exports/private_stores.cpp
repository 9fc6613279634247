// The exports of the private-CA store and the other vendor's store: each runs
// its operation behind the export guard.
#include <NimbraCertMng_QM.h>
#include <plat/guard.h>

#include "initech/initech.h"
#include "pri/pri.h"

// Forwards list, read, write and delete requests to the certmng function that does the work,
// passing every argument on unchanged. Nothing is checked, converted or remembered here, so
// argument checks, the contents of the out parameters and the error outputs are the called
// function's business. Each call sits in a lambda handed to plat::Guarded together with -1, the
// value this module answers on failure.
CERTMNG_API int ZRQV_GetCertDNListFromHard_PRI(HardCertDNList** out, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] { return certmng::GetCertDNListFromHard_PRI(out, errCode, errMsg); });
}

CERTMNG_API int ZRQV_GetAcceptableCertDNListFromHard_PRI(int mode, CANameNode* names, const char* issuerText,
                                                         HardCertDNList** out, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] {
    return certmng::GetAcceptableCertDNListFromHard_PRI(mode, names, issuerText, out, errCode, errMsg);
  });
}

// Five buffers travel as pointer and length pairs of the same types, so two swapped pairs would
// still compile. The order here, in the forwarding call and in the drive variant below has to stay
// the same: certificate, key, key-management certificate, key-management key, CA certificates.
CERTMNG_API int ZRQV_PutCertKeyToHard_PRI(const char* subject, const unsigned char* cert, int certLen,
                                          const unsigned char* key, int keyLen, const unsigned char* kmCert,
                                          int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                          const unsigned char* caPubs, int caPubsLen, int overwrite, int* errCode,
                                          char* errMsg) {
  return plat::Guarded(-1, [&] {
    return certmng::PutCertKeyToHard_PRI(subject, cert, certLen, key, keyLen, kmCert, kmCertLen, kmKey, kmKeyLen,
                                         caPubs, caPubsLen, overwrite, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_DeleteCertKeyFromHard_PRI(const char* subject, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] { return certmng::DeleteCertKeyFromHard_PRI(subject, errCode, errMsg); });
}

CERTMNG_API int ZRQV_GetCertKeyDerDataFromHard_PRI(const char* subject, CertKeyDerData** out, int* errCode,
                                                   char* errMsg) {
  return plat::Guarded(-1, [&] { return certmng::GetCertKeyDerDataFromHard_PRI(subject, out, errCode, errMsg); });
}

// The drive text is handed on as it came, a null included; choosing or rejecting a drive happens
// further in.
CERTMNG_API int ZRQV_GetCertKeysFromFile_PRI_Drv(const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] { return certmng::GetCertKeysFromFile_PRI_Drv(drive, out, errCode, errMsg); });
}

CERTMNG_API int ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv(const char* drive, int mode, CANameNode* names,
                                                           const char* issuerText, FileCertList** out, int* errCode,
                                                           char* errMsg) {
  return plat::Guarded(-1, [&] {
    return certmng::GetAcceptableCertKeysFromFile_PRI_Drv(drive, mode, names, issuerText, out, errCode, errMsg);
  });
}

// The hard-disk write with a drive in front. Drive and subject are both plain strings, so the
// compiler would not notice them exchanged.
CERTMNG_API int ZRQV_PutCertKeyToFile_PRI_Drv(const char* drive, const char* subject, const unsigned char* cert,
                                              int certLen, const unsigned char* key, int keyLen,
                                              const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                                              int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int overwrite,
                                              int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] {
    return certmng::PutCertKeyToFile_PRI_Drv(drive, subject, cert, certLen, key, keyLen, kmCert, kmCertLen, kmKey,
                                             kmKeyLen, caPubs, caPubsLen, overwrite, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_DeleteCertKeyFromFile_PRI_Drv(const char* drive, const char* subject, int* errCode,
                                                   char* errMsg) {
  return plat::Guarded(-1, [&] { return certmng::DeleteCertKeyFromFile_PRI_Drv(drive, subject, errCode, errMsg); });
}

// Takes the same parameters as the private-CA filter list above and fills the same list type; the
// stores differ only in the function called.
CERTMNG_API int ZRQV_GetAcceptableCertDNListFromHard_InitechPRI(int mode, CANameNode* names, const char* issuerText,
                                                                HardCertDNList** out, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] {
    return certmng::GetAcceptableCertDNListFromHard_InitechPRI(mode, names, issuerText, out, errCode, errMsg);
  });
}

// Unlike the private-CA read, this one takes a password, and it stands after out, before the error
// outputs. The first argument is called entry here, not subject, and is passed on without being
// interpreted.
CERTMNG_API int ZRQV_GetCertKeyDerDataFromHard_InitechPRI(const char* entry, CertKeyDerData** out,
                                                          const char* password, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] {
    return certmng::GetCertKeyDerDataFromHard_InitechPRI(entry, out, password, errCode, errMsg);
  });
}
