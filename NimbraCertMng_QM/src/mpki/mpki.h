// The defence layout: one folder per entry, MPKI\USER\<subject DN text>, with
// signCert.der, signPri.key, kmCert.der, kmPri.key and CaPubs, under the
// program-files folder or a removable drive's root. Every entry is of store
// type 4.
#pragma once
#include <NimbraCertMng_QM.h>

struct CANameNode;

namespace certmng {

// Counters and fillers, each given the layout root ("...\MPKI"). usage 4 judges
// a hard-disk entry by its key-management pair where it has both files.
int _MPKI_GetCertCount(const char* root);
int _MPKI_GetAcceptableCertCount(int mode, int usage, CANameNode* names, const char* issuerText, const char* root);
int _MPKI_GetValidCertCount(HardCertDNList* list, const char* root);
int _MPKI_GetAcceptableValidCertCount(int mode, int usage, CANameNode* names, const char* issuerText,
                                      HardCertDNList* list, const char* root);
int _MPKI_GetValidCertCount_Drv(FileCertList* list, const char* root);
int _MPKI_GetAcceptableValidCertCount_Drv(int mode, int usage, CANameNode* names, const char* issuerText,
                                          FileCertList* list, const char* root);

int ZRQV_GetCertDNListFromHard_MPKI(HardCertDNList** out, int* errCode, char* errMsg);
int ZRQV_GetAcceptableCertDNListFromHard_MPKI(int mode, int usage, CANameNode* names, const char* issuerText,
                                              HardCertDNList** out, int* errCode, char* errMsg);
int ZRQV_PutCertKeyToHard_MPKI(const char* dn, const unsigned char* cert, int certLen, const unsigned char* key,
                               int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                               int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int overwrite, int* errCode,
                               char* errMsg);
int ZRQV_DeleteCertKeyFromHard_MPKI(const char* name, int* errCode, char* errMsg);
int ZRQV_GetCertKeyDerDataFromHard_MPKI(const char* name, CertKeyDerData** out, int* errCode, char* errMsg);
int ZRQV_GetCertKeysFromFile_MPKI_Drv(const char* drive, FileCertList** out, int* errCode, char* errMsg);
int ZRQV_GetAcceptableCertKeysFromFile_MPKI_Drv(const char* drive, int mode, int usage, CANameNode* names,
                                                const char* issuerText, FileCertList** out, int* errCode,
                                                char* errMsg);
int ZRQV_PutCertKeyToFile_MPKI_Drv(const char* drive, const char* dn, const unsigned char* cert, int certLen,
                                   const unsigned char* key, int keyLen, const unsigned char* kmCert, int kmCertLen,
                                   const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                                   int caPubsLen, int overwrite, int* errCode, char* errMsg);
int ZRQV_DeleteCertKeyFromFile_MPKI_Drv(const char* drive, const char* name, int* errCode, char* errMsg);

}  // namespace certmng
