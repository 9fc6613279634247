/* The certificate management protocol client: a first request and a
 * re-request with a reference number and an authorisation code, a key update
 * of a valid certificate, a revocation and a key recovery. Every export
 * returns 0 or -1; on -1 it writes a code into *errCode and a text of at most
 * 1,024 bytes into errMsg. KTO_BIN outputs are copies the caller releases
 * with KTO_BIN_Reset; texts marked allocated are freed with KTO_free. One
 * operation runs at a time in a process: a call while one runs (also from a
 * window procedure the collector wait dispatches to) is refused with
 * NIMBRACMP_ERR_BUSY. */
#pragma once
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <oskel/pkcs11.h>
#include <plat/base.h>
#include <plat/crypt.h>

#define NIMBRACMP_API PLAT_API

/* Codes of the CMP client beyond its error table: another operation is
 * running (text 20130); a token medium without a token context (text 20029);
 * memory ran out while the answer was copied out (text 20016). */
#define NIMBRACMP_ERR_BUSY 217
#define NIMBRACMP_ERR_NO_TOKEN_CONTEXT 218
#define NIMBRACMP_ERR_MEMORY 219

/* One node of a key-recovery list; nodes and buffers come from KTO_calloc and
 * are released with FreeCertKeyPair. */
typedef struct CertKeyPair {
  KTO_BIN* cert;
  KTO_BIN* key;
  struct CertKeyPair* next;
} CertKeyPair;

NIMBRACMP_API int ZRQV_CERT_RequestEx(
    HWND owner, int caType, int medium, char* caHost, int caPort, char* referenceNumber, char* authorisationCode,
    char* requestText, char* caCert2Location, char* caCert1Location, int options, KTO_BIN* signCert,
    KTO_BIN* signKey, KTO_BIN* signCompanion, KTO_BIN* kmCert, KTO_BIN* kmKey, KTO_BIN* kmCompanion,
    KTO_BIN* random, KTO_BIN* caCertList, char* providerFilter, char* providerName, HCRYPTPROV* signProvider,
    HCRYPTKEY* signKeyHandle, char** signContainer, HCRYPTPROV* kmProvider, HCRYPTKEY* kmKeyHandle,
    char** kmContainer, char** subjectDn, char** validity, void* unused, KTO_PKCS11_CTX* token,
    KTO_BIN* signKeyId, unsigned long* signPublicHandle, unsigned long* signPrivateHandle, KTO_BIN* kmKeyId,
    unsigned long* kmPublicHandle, unsigned long* kmPrivateHandle, int* errCode, char* errMsg);

NIMBRACMP_API int ZRQV_CERT_ReRequestEx(
    HWND owner, int caType, int medium, char* caHost, int caPort, char* referenceNumber, char* authorisationCode,
    char* requestText, char* caCert2Location, char* caCert1Location, int options, KTO_BIN* signCert,
    KTO_BIN* signKey, KTO_BIN* signCompanion, KTO_BIN* kmCert, KTO_BIN* kmKey, KTO_BIN* kmCompanion,
    KTO_BIN* random, KTO_BIN* caCertList, char* providerFilter, char* providerName, HCRYPTPROV* signProvider,
    HCRYPTKEY* signKeyHandle, char** signContainer, HCRYPTPROV* kmProvider, HCRYPTKEY* kmKeyHandle,
    char** kmContainer, char** subjectDn, char** validity, void* unused, KTO_PKCS11_CTX* token,
    KTO_BIN* signKeyId, unsigned long* signPublicHandle, unsigned long* signPrivateHandle, KTO_BIN* kmKeyId,
    unsigned long* kmPublicHandle, unsigned long* kmPrivateHandle, int* errCode, char* errMsg);

/* The short forms: no options, companions, provider filter or token. */
NIMBRACMP_API int ZRQV_CERT_Request(HWND owner, int caType, int medium, char* caHost, int caPort,
                                    char* referenceNumber, char* authorisationCode, char* requestText,
                                    char* caCert2Location, char* caCert1Location, KTO_BIN* signCert,
                                    KTO_BIN* signKey, KTO_BIN* kmCert, KTO_BIN* kmKey, KTO_BIN* random,
                                    KTO_BIN* caCertList, char* providerName, HCRYPTPROV* signProvider,
                                    HCRYPTKEY* signKeyHandle, char** signContainer, HCRYPTPROV* kmProvider,
                                    HCRYPTKEY* kmKeyHandle, char** kmContainer, char** subjectDn, char** validity,
                                    int* errCode, char* errMsg);
NIMBRACMP_API int ZRQV_CERT_ReRequest(HWND owner, int caType, int medium, char* caHost, int caPort,
                                      char* referenceNumber, char* authorisationCode, char* requestText,
                                      char* caCert2Location, char* caCert1Location, KTO_BIN* signCert,
                                      KTO_BIN* signKey, KTO_BIN* kmCert, KTO_BIN* kmKey, KTO_BIN* random,
                                      KTO_BIN* caCertList, char* providerName, HCRYPTPROV* signProvider,
                                      HCRYPTKEY* signKeyHandle, char** signContainer, HCRYPTPROV* kmProvider,
                                      HCRYPTKEY* kmKeyHandle, char** kmContainer, char** subjectDn,
                                      char** validity, int* errCode, char* errMsg);

/* Key update (operation 3). Old certificates and keys come as length and bytes. */
/* With this bit in options the old certificates and keys on a CSP or token are
 * left in place: the caller removes them once the new ones are stored, so a
 * renewal that fails after the exchange still leaves a working pair. */
#define ZRQV_RENEW_CALLER_REMOVES_OLD 0x10000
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
    unsigned long* kmPublicHandle, unsigned long* kmPrivateHandle, int* errCode, char* errMsg);
NIMBRACMP_API int ZRQV_CERT_Renew(HWND owner, int caType, int medium, char* caHost, int caPort,
                                  int oldSignCertLength, unsigned char* oldSignCert, int oldSignKeyLength,
                                  unsigned char* oldSignKey, int oldKmCertLength, unsigned char* oldKmCert,
                                  HCRYPTPROV oldSignProvider, HCRYPTKEY oldSignKeyHandle, char* oldSignContainer,
                                  HCRYPTPROV oldKmProvider, HCRYPTKEY oldKmKeyHandle, char* oldKmContainer,
                                  KTO_BIN* signCert, KTO_BIN* signKey, KTO_BIN* kmCert, KTO_BIN* kmKey,
                                  KTO_BIN* random, KTO_BIN* caCertList, char* providerName,
                                  HCRYPTPROV* signProvider, HCRYPTKEY* signKeyHandle, char** signContainer,
                                  HCRYPTPROV* kmProvider, HCRYPTKEY* kmKeyHandle, char** kmContainer,
                                  char** subjectDn, char** validity, int* errCode, char* errMsg);

/* Revocation (operation 5), signed with the key of the certificate. */
NIMBRACMP_API int ZRQV_CERT_Revoke(HWND owner, int caType, int medium, char* caHost, int caPort, int reason,
                                   HCRYPTPROV signProvider, int certLength, unsigned char* cert, int keyLength,
                                   unsigned char* key, int kmCertLength, unsigned char* kmCert, void* unused14,
                                   void* unused15, KTO_PKCS11_CTX* token, KTO_BIN* signKeyId, void* unused18,
                                   int* errCode, char* errMsg);

/* Key recovery (operation 7): *list is the caller's first node, or null to
 * have it allocated here. */
NIMBRACMP_API int ZRQV_CERT_Recover(HWND owner, int caType, char* caHost, int caPort, char* referenceNumber,
                                    char* authorisationCode, CertKeyPair** list, KTO_BIN* caCertList, int* errCode,
                                    char* errMsg);
/* Wipes and frees a recovery list (null does nothing). */
NIMBRACMP_API void FreeCertKeyPair(CertKeyPair* node);
