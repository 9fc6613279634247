// The national-layout store on the hard disk: listings under the Program Files
// and LocalLow roots, and writing, deleting and reading one entry (with the
// VirtualStore copies). Internal: the hard-disk front-ends export them. Each
// operation has a code-page form and a UTF-16 twin (name ending in W).
//
// Layout: <root>\NPKI\<CA directory>\USER\<subject DN>\ with "signCert.der",
// "signPri.key", "kmCert.der", "kmPri.key", "CaPubs". Error reports go through
// qvCertMng_SetErrCodeMsg into errCode/errMsg (1,024 bytes).
#pragma once
#include <NimbraCertMng_QM.h>

struct CANameNode;

namespace certmng {

// ---- listings ----
// Entries of one CA directory (its full path) that pass the entry test; the
// acceptable count also needs a readable certificate the filter accepts.
int _NPKI_GetCertCount(const char* caDir);
int _NPKI_GetCertCountW(const WCHAR* caDir);
int _NPKI_GetAcceptableCertCount(int mode, CANameNode* names, const char* issuerText, const char* caDir);
int _NPKI_GetAcceptableCertCountW(int mode, CANameNode* names, const char* issuerText, const WCHAR* caDir);
// Adds the CA directory's entries to the list (never past its capacity), the
// batch ordered by expiry, latest first; answers how many were added.
int _NPKI_GetValidCertCount(HardCertDNList* list, const char* caDir);
int _NPKI_GetValidCertCountW(HardCertDNList* list, const WCHAR* caDir);
int _NPKI_GetAcceptableValidCertCount(int mode, CANameNode* names, const char* issuerText, HardCertDNList* list,
                                      const char* caDir);
int _NPKI_GetAcceptableValidCertCountW(int mode, CANameNode* names, const char* issuerText, HardCertDNList* list,
                                       const WCHAR* caDir);
// 1 when the path lies in the LocalLow store (NT 6 and later), else 0.
int _NPKI_IsLocalLowDir(const char* path);
int _NPKI_IsLocalLowDirW(const WCHAR* path);
// 1 when the entry name is the subject text (first 260 characters, case
// ignored).
int _NPKI_IsSubjectDir(const char* name, const char* subject);
int _NPKI_IsSubjectDirW(const WCHAR* name, const char* subject);
// Both roots into a new list (the caller frees it). 0, or -1.
int ZRQV_GetCertDNListFromHard_Common(HardCertDNList** out, int* errCode, char* errMsg);
int ZRQV_GetCertDNListFromHard_CommonW(HardCertDNList** out, int* errCode, char* errMsg);
int ZRQV_GetAcceptableCertDNListFromHard_Common(int mode, CANameNode* names, const char* issuerText,
                                                HardCertDNList** out, int* errCode, char* errMsg);
int ZRQV_GetAcceptableCertDNListFromHard_CommonW(int mode, CANameNode* names, const char* issuerText,
                                                 HardCertDNList** out, int* errCode, char* errMsg);

// ---- one entry ----
// Writes the entry under root (without "\NPKI"). overwrite 0 asks before
// replacing an entry. The UTF-16 forms name the entry by wdn; dn serves the
// detail texts.
int _NPKI_PutCertKey(const char* root, const char* dn, const unsigned char* signCert, int signCertLen,
                     const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
                     const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen,
                     int overwrite, int* errCode, char* errMsg);
int _NPKI_PutCertKeyW(const char* root, const char* dn, const WCHAR* wdn, const unsigned char* signCert,
                      int signCertLen, const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                      int kmCertLen, const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                      int caPubsLen, int overwrite, int* errCode, char* errMsg);
int _NPKI_PutCertKeyToProgramFiles(const char* dn, const unsigned char* signCert, int signCertLen,
                                   const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                   int kmCertLen, const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                                   int caPubsLen, int overwrite, int* errCode, char* errMsg);
int _NPKI_PutCertKeyToProgramFilesW(const char* dn, const WCHAR* wdn, const unsigned char* signCert, int signCertLen,
                                    const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                    int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                    const unsigned char* caPubs, int caPubsLen, int overwrite, int* errCode,
                                    char* errMsg);
int _NPKI_PutCertKeyToRoot(const char* root, const char* dn, const unsigned char* signCert, int signCertLen,
                           const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
                           const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen,
                           int overwrite, int* errCode, char* errMsg);
int _NPKI_PutCertKeyToRootW(const char* root, const char* dn, const WCHAR* wdn, const unsigned char* signCert,
                            int signCertLen, const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                            int kmCertLen, const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                            int caPubsLen, int overwrite, int* errCode, char* errMsg);

// Wipes and deletes the entry's files, then removes its folder when writable.
int _NPKI_DeleteCertKey(const char* root, const char* dn, int* errCode, char* errMsg);
int _NPKI_DeleteCertKeyW(const char* root, const char* dn, const WCHAR* wdn, int* errCode, char* errMsg);
int _NPKI_DeleteCertKeyFromProgramFiles(const char* dn, int* errCode, char* errMsg);
int _NPKI_DeleteCertKeyFromProgramFilesW(const char* dn, const WCHAR* wdn, int* errCode, char* errMsg);
int _NPKI_DeleteCertKeyFromRoot(const char* root, const char* dn, int* errCode, char* errMsg);
int _NPKI_DeleteCertKeyFromRootW(const char* root, const char* dn, const WCHAR* wdn, int* errCode, char* errMsg);
// Clears the VirtualStore copy under the profile and the copy under the
// Windows folder; 0 when either was removed and nothing failed.
int _NPKI_DeleteVirtualStoreCertKey(const char* profile, const char* dn, int* errCode, char* errMsg);
int _NPKI_DeleteVirtualStoreCertKeyW(const char* profile, const char* dn, const WCHAR* wdn, int* errCode, char* errMsg);

// Reads the entry into a new record (*out; ZRQV_FreeCertKeyDerData frees it).
int _NPKI_GetCertKeyDerData(const char* root, const char* dn, CertKeyDerData** out, int* errCode, char* errMsg);
int _NPKI_GetCertKeyDerDataW(const char* root, const char* dn, const WCHAR* wdn, CertKeyDerData** out, int* errCode,
                             char* errMsg);
int _NPKI_GetCertKeyDerDataFromProgramFiles(const char* dn, CertKeyDerData** out, int* errCode, char* errMsg);
int _NPKI_GetCertKeyDerDataFromProgramFilesW(const char* dn, const WCHAR* wdn, CertKeyDerData** out, int* errCode,
                                             char* errMsg);
int _NPKI_GetCertKeyDerDataFromRoot(const char* root, const char* dn, CertKeyDerData** out, int* errCode, char* errMsg);
int _NPKI_GetCertKeyDerDataFromRootW(const char* root, const char* dn, const WCHAR* wdn, CertKeyDerData** out,
                                     int* errCode, char* errMsg);
int _NPKI_GetVirtualStoreCertKeyDerData(const char* dn, CertKeyDerData** out, int* errCode, char* errMsg);
int _NPKI_GetVirtualStoreCertKeyDerDataW(const char* dn, const WCHAR* wdn, CertKeyDerData** out, int* errCode,
                                         char* errMsg);

}  // namespace certmng
