/* OskelPKIX_QM, certificate and CRL store: certificates, certificate-and-key
 * pairs and CRLs in a folder tree below a caller's base folder:
 * <base>\<type folder>\<SHA-1 hex of the DN text>\cert.der and its kin.
 * Results: 0, a store code 27110-27240, -1 (elevated route unavailable), or
 * the toolkit's code from reading, writing or encoding. Outputs: KTO_BIN
 * filled by the toolkit reader (KTO_BIN_Reset); lists are arrays of texts of
 * the toolkit allocator (KTO_MemFree each text, then the array). Caller texts
 * that become path parts (names, folders, serials) may not hold separators,
 * "..", drive prefixes or be empty (27240); paths longer than 259 characters
 * are refused (27110). */
#pragma once
#include <tarvok/asn1.h>
#include <tarvok/common.h>

#ifndef OSKEL_API
#define OSKEL_API PLAT_API
#endif

/* KTO_STORAGE_TYPE: 1 root, 2 ca, 3 server, 4 user, 5 other, 6 crl,
 * 13-15 the key-management pair of 3-5. */
typedef int32_t KTO_STORAGE_TYPE;

#define KTO_STORE_ERR_MEMORY 27110
#define KTO_STORE_ERR_NO_ENTRY 27125
#define KTO_STORE_ERR_DN 27160
#define KTO_STORE_ERR_DIRECTORY 27170
#define KTO_STORE_ERR_TYPE 27180
#define KTO_STORE_ERR_HASH 27190
#define KTO_STORE_ERR_DELETE 27220
#define KTO_STORE_ERR_DELETE_DIRECTORY 27230
#define KTO_STORE_ERR_ARGUMENT 27240

OSKEL_API int KTO_GetCertificateFromStorage(const char* base, int type, const char* dn, KTO_BIN* out);
OSKEL_API int KTO_GetCertificateFromStorageEx(const char* base, int type, const char* dn, const char* serial,
                                              KTO_BIN* out);
OSKEL_API int KTO_GetCertificateFromStorageEx2(const char* base, int type, const char* dn, const char* serial,
                                               const char* keyId, KTO_BIN* out);
OSKEL_API int KTO_GetCertificateFromStorage_forRootCA(const char* base, const char* directory, const char* hexSerial,
                                                      const char* name, KTO_BIN* out);
OSKEL_API int KTO_GetCertificateFromStorage_forRootCA2(const char* base, const char* directory,
                                                       const char* hexSerial, const char* keyId, KTO_BIN* out);
OSKEL_API int KTO_GetCertificateFromStorage_forRootCA3(const char* base, const char* directory,
                                                       const char* subjectDn, KTO_BIN* out);
OSKEL_API int KTO_PutCertificateToStorage(const char* base, int type, const KTO_Certificate* cert);
OSKEL_API int KTO_PutCertificateToStorageEx(const char* base, int type, const KTO_Certificate* cert);
OSKEL_API int KTO_DeleteCertificateFromStorage(const char* base, int type, const char* dn);
OSKEL_API int KTO_DeleteCertificateFromStorageEx(const char* base, int type, const char* dn, const char* serial);
OSKEL_API int KTO_DeleteCertificateFromStorage_forRootCA(const char* base, const char* directory,
                                                         const char* hexSerial, const char* name);
OSKEL_API int KTO_DeleteCertificateFromStorage_forGPKIRootCA(const char* base, const char* directory,
                                                             const char* dnHashDirectory, const char* serial);
OSKEL_API int KTO_GetCertificateListFromStorage(const char* base, int type, char*** subjects, char*** issuers,
                                                int* count);
OSKEL_API int KTO_GetCertificateListFromStorage_NPKI(const char* base, int type, char*** subjects, char*** issuers,
                                                     char*** policies, char*** expiries, int* count);
OSKEL_API int KTO_GetCertificateListFromStorage_NPKI_Ex(const char* base, int type, char*** subjects,
                                                        char*** issuers, char*** policies, char*** expiries,
                                                        char*** serials, int* count);
OSKEL_API int KTO_GetCertificateListFromStorage_NPKI_forRootCA(const char* directory, char*** subjects,
                                                               char*** issuers, char*** policies, char*** expiries,
                                                               char*** serials, char*** keyIds, int* count);
OSKEL_API int KTO_GetCrlFromStorage(const char* base, const char* dn, KTO_BIN* out);
OSKEL_API int KTO_PutCrlToStorage(const char* base, const char* dn, const KTO_CertificateList* crl);
OSKEL_API int KTO_GetCertKeyFromStorage(const char* base, int type, const char* dn, KTO_BIN* cert, KTO_BIN* key);
/* Writes the certificate and key through temporary files renamed into place:
 * a failed write leaves the pair that was there before (or none). */
OSKEL_API int KTO_PutCertKeyToStorage(const char* base, int type, const KTO_Certificate* cert, const KTO_BIN* key);

#ifdef __cplusplus
#include <OskelPKIX_QM.h>

#include <initializer_list>

namespace oskel {

// The column arrays of a store listing (KTO_GetCertificateListFromStorage_NPKI_Ex),
// released together.
struct StoreListing {
  char** subjects = nullptr;
  char** issuers = nullptr;
  char** policies = nullptr;
  char** expiries = nullptr;
  char** serials = nullptr;
  int count = 0;
  StoreListing() = default;
  StoreListing(const StoreListing&) = delete;
  StoreListing& operator=(const StoreListing&) = delete;
  ~StoreListing() {
    for (char** column : {subjects, issuers, policies, expiries, serials}) {
      if (!column) continue;
      for (int i = 0; i < count; ++i) KTO_MemFree(column[i]);
      KTO_MemFree(column);
    }
  }
};

}  // namespace oskel
#endif
