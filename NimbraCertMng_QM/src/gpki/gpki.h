// The government layout: loose file quartets <stem>_sig.cer, _sig.key,
// _env.cer, _env.key in GPKI\Certificate\Class1 and Class2 under the root
// drive or a removable drive. Every entry is of store type 3.
#pragma once
#include <NimbraCertMng_QM.h>

struct CANameNode;

namespace certmng {

// Counts the entries whose two signing files are both there, without reading the certificates. The
// result may exceed the rows a later fill adds. A null directory gives 0.
int _GPKI_GetCertCount(const char* classDir);
// Reads each certificate and counts those the filter accepts.
int _GPKI_GetAcceptableCertCount(int mode, CANameNode* names, const char* issuerText, const char* classDir);
// Fills the list despite its name: rows are added behind those already there, up to nMaxCount, and
// the number added is returned. A null list or directory gives 0.
int _GPKI_GetValidCertCount(HardCertDNList* list, const char* classDir);
int _GPKI_GetAcceptableValidCertCount(int mode, CANameNode* names, const char* issuerText, HardCertDNList* list,
                                      const char* classDir);
// The drive forms fill a FileCertList in the same way, from the file paths of each entry.
int _GPKI_GetValidCertCount_Drv(FileCertList* list, const char* classDir);
int _GPKI_GetAcceptableValidCertCount_Drv(int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                                          const char* classDir);

// Returns the rows of one class directory under the root drive as a new list in *out.
int ZRQV_GetCertDNListFromHard_GPKI(int certClass, HardCertDNList** out, int* errCode, char* errMsg);
int ZRQV_GetAcceptableCertDNListFromHard_GPKI(int certClass, int mode, CANameNode* names, const char* issuerText,
                                              HardCertDNList** out, int* errCode, char* errMsg);
// Unlike the list calls, the write, delete and read calls take no class.
int ZRQV_PutCertKeyToHard_GPKI(const char* dn, const unsigned char* cert, int certLen, const unsigned char* key,
                               int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                               int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int overwrite, int* errCode,
                               char* errMsg);
// This signature and those of the read and the drive delete must match the pointers in
// fronts::Layout, whose table holds these functions directly.
int ZRQV_DeleteCertKeyFromHard_GPKI(const char* dn, int* errCode, char* errMsg);
int ZRQV_GetCertKeyDerDataFromHard_GPKI(const char* dn, CertKeyDerData** out, int* errCode, char* errMsg);
// The drive is resolved before out is looked at, so a bad drive is the error reported when both
// are wrong.
int ZRQV_GetCertKeysFromFile_GPKI_Drv(int certClass, const char* drive, FileCertList** out, int* errCode,
                                      char* errMsg);
int ZRQV_GetAcceptableCertKeysFromFile_GPKI_Drv(int certClass, const char* drive, int mode, CANameNode* names,
                                                const char* issuerText, FileCertList** out, int* errCode,
                                                char* errMsg);
int ZRQV_PutCertKeyToFile_GPKI_Drv(const char* drive, const char* dn, const unsigned char* cert, int certLen,
                                   const unsigned char* key, int keyLen, const unsigned char* kmCert, int kmCertLen,
                                   const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                                   int caPubsLen, int overwrite, int* errCode, char* errMsg);
int ZRQV_DeleteCertKeyFromFile_GPKI_Drv(const char* drive, const char* dn, int* errCode, char* errMsg);

}  // namespace certmng
