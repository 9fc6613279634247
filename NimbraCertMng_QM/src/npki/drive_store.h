// The national layout on a removable drive: <drive>NPKI\<CA>\USER\<subject DN>
// with the hard disk's five file names. Lists carry each entry's files (store
// type 1). A null or empty drive asks the utility library's drive choice.
// Internal: the removable-drive front-ends call them.
#pragma once
#include <NimbraCertMng_QM.h>

struct CANameNode;

namespace certmng {

// Adds the entries of one CA directory (its full path) to the list, never past
// its capacity, the batch ordered by expiry; answers how many were added.
int _NPKI_GetCertKeysFromDrvDir(FileCertList* list, const char* caDir);
int _NPKI_GetAcceptableCertKeysFromDrvDir(int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                                          const char* caDir);
int _NPKI_GetCertKeysFromDrvDirW(FileCertList* list, const WCHAR* caDir);
int _NPKI_GetAcceptableCertKeysFromDrvDirW(int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                                           const WCHAR* caDir);

// Every CA directory of the drive into a new list. 0, or -1.
int _NPKI_GetCertKeysFromDrv(const char* drive, FileCertList** out, int* errCode, char* errMsg);
int _NPKI_GetAcceptableCertKeysFromDrv(const char* drive, int mode, CANameNode* names, const char* issuerText,
                                       FileCertList** out, int* errCode, char* errMsg);
int _NPKI_GetCertKeysFromDrvW(const char* drive, FileCertList** out, int* errCode, char* errMsg);
int _NPKI_GetAcceptableCertKeysFromDrvW(const char* drive, int mode, CANameNode* names, const char* issuerText,
                                        FileCertList** out, int* errCode, char* errMsg);

// Writes an entry (waiting for the medium first). The UTF-16 form takes the DN
// as UTF-16 text. 0, or -1.
int _NPKI_PutCertKeyToDrv(const char* drive, const char* dn, const unsigned char* signCert, int signCertLen,
                          const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
                          const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen,
                          int overwrite, int* errCode, char* errMsg);
int _NPKI_PutCertKeyToDrvW(const char* drive, const WCHAR* dn, const unsigned char* signCert, int signCertLen,
                           const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
                           const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen,
                           int overwrite, int* errCode, char* errMsg);

// Wipes and deletes the entry's files, stopping at the first that stays (139),
// then removes its folder when writable. 0, or -1.
int _NPKI_DeleteCertKeyFromDrv(const char* drive, const char* dn, int* errCode, char* errMsg);
int _NPKI_DeleteCertKeyFromDrvW(const char* drive, const WCHAR* dn, int* errCode, char* errMsg);

}  // namespace certmng
