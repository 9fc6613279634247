// The private-CA store: <root>\user\<lower-case hex SHA-1 of the subject>\ with
// signCert.der, signPri.key, kmCert.der, kmPri.key. Entries are of store type 11.
#pragma once
#include <NimbraCertMng_QM.h>

#include <string>

struct CANameNode;

namespace certmng {

int _PRI_GetCertCount(const char* root);
int _PRI_GetValidCertCount(HardCertDNList* list, const char* root);
int _PRI_GetAcceptableCertCount(int mode, CANameNode* names, const char* issuerText, const char* root);
int _PRI_GetAcceptableValidCertCount(int mode, CANameNode* names, const char* issuerText, HardCertDNList* list,
                                     const char* root);

int GetCertDNListFromHard_PRI(HardCertDNList** out, int* errCode, char* errMsg);
int GetAcceptableCertDNListFromHard_PRI(int mode, CANameNode* names, const char* issuerText,
                                        HardCertDNList** out, int* errCode, char* errMsg);
int PutCertKeyToHard_PRI(const char* dn, const unsigned char* cert, int certLen, const unsigned char* key,
                         int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                         int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int overwrite, int* errCode,
                         char* errMsg);
int DeleteCertKeyFromHard_PRI(const char* dn, int* errCode, char* errMsg);
int GetCertKeyDerDataFromHard_PRI(const char* dn, CertKeyDerData** out, int* errCode, char* errMsg);

// The same store on a removable drive: <drive>tarvokca\<hex>.
int _PRI_GetCertCount_Drv(const char* folder);
int _PRI_GetValidCertCount_Drv(FileCertList* list, const char* folder);
int _PRI_GetAcceptableCertCount_Drv(int mode, CANameNode* names, const char* issuerText, const char* folder);
int _PRI_GetAcceptableValidCertCount_Drv(int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                                         const char* folder);
int _PRI_DeleteCertKeyDir_Drv(const char* drive, const char* dirName, int* errCode, char* errMsg);

int GetCertKeysFromFile_PRI_Drv(const char* drive, FileCertList** out, int* errCode, char* errMsg);
int GetAcceptableCertKeysFromFile_PRI_Drv(const char* drive, int mode, CANameNode* names,
                                          const char* issuerText, FileCertList** out, int* errCode,
                                          char* errMsg);
int PutCertKeyToFile_PRI_Drv(const char* drive, const char* dn, const unsigned char* cert, int certLen,
                             const unsigned char* key, int keyLen, const unsigned char* kmCert, int kmCertLen,
                             const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                             int caPubsLen, int overwrite, int* errCode, char* errMsg);
int DeleteCertKeyFromFile_PRI_Drv(const char* drive, const char* dn, int* errCode, char* errMsg);

namespace pri {

// The store root ("<program files>\Brenmoor\CertStorage").
std::string StorageRoot();
// The entry folder name of a subject text: 0 with the lower-case hex SHA-1 of
// its bytes, else the toolkit's code, reported with the toolkit's text.
int EntryName(const std::string& subject, std::string* name, int* errCode, char* errMsg);
// The write's name: trimmed, then cut before the last "-" when the "c" value
// has three or more characters.
std::string WriteName(const char* subject);
// The drive write's name: cut as the disk's, not trimmed.
std::string DriveWriteName(const char* subject);
// "<drive>tarvokca".
std::string DriveFolder(const std::string& drive);

}  // namespace pri
}  // namespace certmng
