// The other vendor's private-CA store, read only: <program files>\PPKI\Initech
// \<CA>\USER\<entry>\ with a PEM certificate and a PEM key encrypted under the
// user's password (DEK-Info). Entries are of store type 12.
#pragma once
#include <NimbraCertMng_QM.h>

struct CANameNode;
struct KTO_BIN;

namespace certmng {

int _InitechPRI_GetAcceptableCertCount(int mode, CANameNode* names, const char* issuerText, const char* caPath);
int _InitechPRI_GetAcceptableValidCertCount(int mode, CANameNode* names, const char* issuerText,
                                            HardCertDNList* list, const char* caPath);
// 0 with the plain key in out (an RSA private key), else -1.
int _InitechPRI_DecryptPrivateKey(const KTO_BIN* keyText, KTO_BIN* out, const char* password);

int GetAcceptableCertDNListFromHard_InitechPRI(int mode, CANameNode* names, const char* issuerText,
                                               HardCertDNList** out, int* errCode, char* errMsg);
int GetCertKeyDerDataFromHard_InitechPRI(const char* entry, CertKeyDerData** out, const char* password,
                                         int* errCode, char* errMsg);

}  // namespace certmng
