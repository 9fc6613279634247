/* The CryptoAPI subset the CSP wrappers call, under the names of advapi32
 * (providers, key containers, keys, hashes, signatures, random bytes) and
 * crypt32 (the user's system stores, certificate contexts, the link from a
 * certificate to its private key). Provider type PROV_RSA_FULL only. Provider,
 * key, hash and store handles come from the platform's handle table and are
 * checked by kind. Signatures and RSA cipher texts are little-endian, as
 * CryptoAPI writes them. */
#pragma once
#include <plat/base.h>

typedef uint32_t HCRYPTPROV;
typedef uint32_t HCRYPTKEY;
typedef uint32_t HCRYPTHASH;
typedef void* HCERTSTORE; /* a table handle carried in a pointer */
typedef uint32_t ALG_ID;

#define PROV_RSA_FULL 1
#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"

/* CryptAcquireContext flags */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

/* Key specs and algorithms */
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2
#define CALG_MD5 0x8003
#define CALG_SHA1 0x8004
#define CALG_SSL3_SHAMD5 0x8008
#define CALG_SHA_256 0x800C
#define CALG_SHA_384 0x800D
#define CALG_SHA_512 0x800E
#define CALG_RSA_SIGN 0x2400
#define CALG_RSA_KEYX 0xA400

/* Key flags: the bit length sits in the upper 16 bits. */
#define CRYPT_EXPORTABLE 0x00000001u
#define RSA1024BIT_KEY 0x04000000u

/* Provider parameters */
#define PP_ENUMCONTAINERS 2
#define PP_NAME 4
#define PP_CONTAINER 6
#define PP_PROVTYPE 16
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2

/* Key parameters */
#define KP_ALGID 7
#define KP_KEYLEN 9
#define KP_PERMISSIONS 6
#define KP_CERTIFICATE 26
/* The identity-check random number a provider may keep with a key (at most 20 bytes);
 * CryptSetKeyParam takes it as a CRYPT_DATA_BLOB. */
#define KP_VID_RANDOM 0x44987651

/* Hash parameters */
#define HP_ALGID 1
#define HP_HASHVAL 2
#define HP_HASHSIZE 4

/* Signing flags */
#define CRYPT_NOHASHOID 0x00000001u

/* Key blobs */
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define CUR_BLOB_VERSION 2

#pragma pack(push, 1)
typedef struct _PUBLICKEYSTRUC {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;
typedef struct _RSAPUBKEY {
  DWORD magic; /* "RSA1" public, "RSA2" private */
  DWORD bitlen;
  DWORD pubexp;
} RSAPUBKEY;
#pragma pack(pop)
#define RSA1_MAGIC 0x31415352u
#define RSA2_MAGIC 0x32415352u

/* Errors (GetLastError) */
#define NTE_BAD_DATA ((DWORD)0x80090005)
#define NTE_BAD_SIGNATURE ((DWORD)0x80090006)
#define NTE_BAD_HASH_STATE ((DWORD)0x80090007)
#define NTE_BAD_ALGID ((DWORD)0x80090008)
#define NTE_BAD_FLAGS ((DWORD)0x80090009)
#define NTE_BAD_TYPE ((DWORD)0x8009000A)
#define NTE_BAD_KEY ((DWORD)0x80090003)
#define NTE_BAD_LEN ((DWORD)0x80090004)
#define NTE_BAD_UID ((DWORD)0x80090001)
#define NTE_BAD_HASH ((DWORD)0x80090002)
#define NTE_BAD_KEY_STATE ((DWORD)0x8009000B)
#define NTE_NO_KEY ((DWORD)0x8009000D)
#define NTE_NO_MEMORY ((DWORD)0x8009000E)
#define NTE_EXISTS ((DWORD)0x8009000F)
#define NTE_PERM ((DWORD)0x80090010)
#define NTE_NOT_FOUND ((DWORD)0x80090011)
#define NTE_BAD_PROV_TYPE ((DWORD)0x80090014)
#define NTE_BAD_KEYSET ((DWORD)0x80090016)
#define NTE_PROV_TYPE_NOT_DEF ((DWORD)0x80090017)
#define NTE_KEYSET_NOT_DEF ((DWORD)0x80090019)
#define NTE_KEYSET_ENTRY_BAD ((DWORD)0x8009001A)
#define NTE_PROV_TYPE_NO_MATCH ((DWORD)0x8009001B)
#define NTE_BAD_KEYSET_PARAM ((DWORD)0x8009001F)
#define NTE_FAIL ((DWORD)0x80090020)
#define CRYPT_E_NOT_FOUND ((DWORD)0x80092004)
#define CRYPT_E_EXISTS ((DWORD)0x80092005)
#define CRYPT_E_NO_KEY_PROPERTY ((DWORD)0x8009200B)
#define CRYPT_E_ASN1_BADTAG ((DWORD)0x8009310B)

/* ---- advapi32 ---- */
PLAT_API BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR name, DWORD* nameLength);
PLAT_API BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags);
PLAT_API BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
PLAT_API BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags);
PLAT_API BOOL CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer);

PLAT_API BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key);
PLAT_API BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);
PLAT_API BOOL CryptDestroyKey(HCRYPTKEY key);
PLAT_API BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY expKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* dataLength);
PLAT_API BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD dataLength, HCRYPTKEY pubKey, DWORD flags, HCRYPTKEY* key);
PLAT_API BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags);
PLAT_API BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
PLAT_API BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLength, DWORD bufferLength);
PLAT_API BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, DWORD* dataLength);

PLAT_API BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
PLAT_API BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
PLAT_API BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags);
PLAT_API BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
PLAT_API BOOL CryptDestroyHash(HCRYPTHASH hash);
PLAT_API BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR description, DWORD flags, BYTE* signature, DWORD* signatureLength);
PLAT_API BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD signatureLength, HCRYPTKEY pubKey, LPCSTR description, DWORD flags);

/* ---- crypt32 ---- */
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_DATA_BLOB, CERT_NAME_BLOB, CRYPT_INTEGER_BLOB;

/* What this layer fills of a certificate's information: its serial number
 * (little-endian, as CryptoAPI keeps it) and its issuer and subject Names (DER). */
typedef struct _CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CERT_NAME_BLOB Issuer;
  CERT_NAME_BLOB Subject;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM;
typedef struct _CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO;

#define CERT_KEY_PROV_INFO_PROP_ID 2
#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_REPLACE_EXISTING 3
#define CERT_STORE_ADD_ALWAYS 4
#define CERT_CLOSE_STORE_FORCE_FLAG 1
#define CERT_CLOSE_STORE_CHECK_FLAG 2
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4

PLAT_API HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV prov, LPCSTR name);
PLAT_API BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
/* The context after prev (freed), or null at the end. */
PLAT_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev);
PLAT_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* der, DWORD length);
PLAT_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT ctx);
PLAT_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT ctx);
PLAT_API BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT ctx, DWORD prop, DWORD flags, const void* data);
PLAT_API BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT ctx, DWORD disposition, PCCERT_CONTEXT* added);
/* Removes the certificate from its store; the context is freed whatever the outcome. */
PLAT_API BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT ctx);
PLAT_API BOOL CertCompareCertificate(DWORD encoding, PCERT_INFO a, PCERT_INFO b);
PLAT_API BOOL CertCompareCertificateName(DWORD encoding, CERT_NAME_BLOB* a, CERT_NAME_BLOB* b);
PLAT_API DWORD CertGetNameStringA(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, void* typePara, LPSTR out, DWORD outLength);
PLAT_API BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT ctx, DWORD flags, void* reserved, HCRYPTPROV* prov,
                                                DWORD* keySpec, BOOL* callerFree);

/* Per-user data protection: AES-256-GCM under the user's key (a 32-byte file
 * of mode 0600 in the machine root, made on first use); optional entropy is
 * bound as associated data. The description and prompt are not kept. out's
 * bytes are released with CryptMemFree (a platform handle cannot carry the
 * pointer LocalFree takes on Windows). */
typedef CRYPT_DATA_BLOB DATA_BLOB;
#define CRYPTPROTECT_UI_FORBIDDEN 0x1
PLAT_API BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, void* reserved, void* prompt,
                               DWORD flags, DATA_BLOB* out);
/* FALSE (ERROR_INVALID_DATA) for bytes another user, key or entropy sealed, or changed ones. */
PLAT_API BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, void* reserved, void* prompt,
                                 DWORD flags, DATA_BLOB* out);
/* Wipes and frees what CryptProtectData and CryptUnprotectData handed out (null accepted). */
PLAT_API void CryptMemFree(void* p);
