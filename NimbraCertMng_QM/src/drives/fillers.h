// Loading one removable-drive entry (certificate, key, key-management pair,
// CA certificates) from its files into one slot of a FileCertList.
#pragma once
#include <NimbraCertMng_QM.h>

#include <string>

struct CANameNode;

namespace certmng {

// Each answers 0 when slot `index` was filled and the list's count raised,
// -1 otherwise (the slot stays free). Optional paths may be null.
int _AddItemToFileCertList(int check, int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                           int index, const char* certPath, const char* keyPath, const char* kmCertPath,
                           const char* kmKeyPath, const char* caPubsPath, int* errCode, char* errMsg);
int _AddItemToFileCertListW(int check, int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                            int index, const WCHAR* subject, const WCHAR* certPath, const WCHAR* keyPath,
                            const WCHAR* kmCertPath, const WCHAR* kmKeyPath, const WCHAR* caPubsPath, int* errCode,
                            char* errMsg);
// usage 4 lets an entry stand on its key-management pair alone.
int _AddKeyPairItemToFileCertList(int mode, int usage, CANameNode* names, const char* issuerText, FileCertList* list,
                                  int index, const char* certPath, const char* keyPath, const char* kmCertPath,
                                  const char* kmKeyPath, const char* caPubsPath, int* errCode, char* errMsg);

// Whether _AddKeyPairItemToFileCertList takes an entry from these files, so a
// count pass counts by the rule the fill applies.
bool KeyPairItemAcceptable(int mode, int usage, CANameNode* names, const char* issuerText, const char* certPath,
                           const char* keyPath, const char* kmCertPath, const char* kmKeyPath);

// The certificate's subject and issuer as the toolkit renders them; false when
// it does not decode.
bool CertNames(const unsigned char* der, int len, std::string* subject, std::string* issuer);

}  // namespace certmng

namespace certmng {
// Orders the items from first to the count by expiry, as the hard-disk lists.
void OrderFileBatch(FileCertList* list, int first);
}  // namespace certmng
