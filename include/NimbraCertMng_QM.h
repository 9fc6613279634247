/* NimbraCertMng_QM: the certificate manager. Certificate list records, the
 * certificate-and-key record and the flat device lists that travel between the
 * deliverables, late binding of the utility and dialogs libraries, and the
 * secure overwrite of store files. The number in brackets is the export's
 * ordinal. */
#pragma once
#include <CertRecords.h> /* CANameNode, CSPDNList */
#include <plat/base.h>

#define CERTMNG_API PLAT_API

struct KTO_BIN;
typedef struct KTO_BIN KTO_BIN;
struct KeyDBCertRecord; /* qvUACWrapper_QM.h */
struct KeyDBKeyRecord;

/* ---- column lists: allocated and freed here only ----
 * A column field points to nMaxCount item pointers, each to a fixed-size buffer
 * (widths in the comments); index i is the same certificate in every column.
 * Text is code-page (949) text or UTF-16, zero-terminated. */
typedef struct HardCertDNList {
  char** ppDNArr;          /* [1024] subject DN */
  char** ppIssuerDNArr;    /* [1024] issuer DN */
  WCHAR** ppDNArrW;        /* [1024] subject DN, UTF-16 */
  WCHAR** ppIssuerDNArrW;  /* [1024] issuer DN, UTF-16 */
  char** ppCNArr;          /* [1024] common name */
  char** ppExpireDateArr;  /* [1024] date of the not-after text */
  char** ppPolicyArr;      /* [1024] policy OID */
  int32_t nCount;
  int32_t nMaxCount;
  int32_t* pHardCertType;  /* [nMaxCount] */
  char** ppSerialArr;      /* [128] */
  char** ppReservedArr;    /* [128] */
} HardCertDNList;

typedef struct FileCertList {
  char** ppDNArr;               /* [1024] */
  char** ppIssuerDNArr;         /* [1024] */
  WCHAR** ppDNArrW;             /* [1024] */
  WCHAR** ppIssuerDNArrW;       /* [1024] */
  char** ppPolicyArr;           /* [1024] */
  char** ppExpireDateArr;       /* [128] */
  unsigned char** ppCertArr;    /* [4096] */
  int32_t* pCertLen;
  unsigned char** ppKeyArr;     /* [2048] */
  int32_t* pKeyLen;
  unsigned char** ppKmCertArr;  /* [4096] */
  int32_t* pKmCertLen;
  unsigned char** ppKmKeyArr;   /* [2048] */
  int32_t* pKmKeyLen;
  unsigned char** ppCaPubsArr;  /* [8192] */
  int32_t* pCaPubsLen;
  int32_t nCount;
  int32_t nMaxCount;
  int32_t* pHardCertType;
  char** ppSerialArr;           /* [128] */
} FileCertList;

typedef struct FileCertPEMList {
  char** ppNameArr;              /* [128] nick name before its last "-" */
  char** ppIssuerNameArr;        /* [128] after it */
  char** ppCertPEMArr;           /* [4096] */
  char** ppKeyPEMArr;            /* [2048] */
  char** ppExpireDateArr;        /* [128] */
  char** ppLabelArr;             /* [1024] */
  char** ppSerialArr;            /* [128] */
  char** ppNickNameArr;          /* [128] */
  unsigned char** ppIssuerDERArr;/* [1024] */
  unsigned char** ppKeyIdArr;    /* [41] */
  int16_t* pIssuerDERLen;
  int32_t nCount;
  int32_t nMaxCount;
} FileCertPEMList;

typedef struct HardCertNickNameList {
  char** ppSubject;        /* [128] */
  char** ppIssuer;         /* [128] */
  char** ppCNArr;          /* [1024] */
  char** ppExpireDateArr;  /* [1024] */
  char** ppLabelArr;       /* [1024] */
  char** ppSerial;         /* [128] */
  int32_t nCount;
  int32_t nMaxCount;
} HardCertNickNameList;

/* Init: 0 with a new empty list of that capacity in *out (a capacity of 0 or
 * less gives a header without columns), or -1 with *out null and nothing
 * allocated. Free: releases the list (null gives 0); ZRQV_FreeFileCertList
 * wipes the key columns first. */
CERTMNG_API int ZRQV_InitHardCertDNList(int capacity, HardCertDNList** out);            /* (37) */
CERTMNG_API int ZRQV_FreeHardCertDNList(HardCertDNList* list);                          /* (38) */
CERTMNG_API int ZRQV_InitFileCertList(int capacity, FileCertList** out);                /* (39) */
CERTMNG_API int ZRQV_FreeFileCertList(FileCertList* list);                              /* (40) */
CERTMNG_API int ZRQV_InitFileCertPEMList(int capacity, FileCertPEMList** out);          /* (57) */
CERTMNG_API int ZRQV_FreeFileCertPEMList(FileCertPEMList* list);                        /* (58) */
CERTMNG_API int ZRQV30_InitHardCertNickNameList(int capacity, HardCertNickNameList** out); /* (22) */
CERTMNG_API int ZRQV30_FreeHardCertNickNameList(HardCertNickNameList* list);            /* (23) */

/* Deletes and adds build a new record, free the old one and store the new
 * pointer in *list (other copies of the old pointer dangle). 0, or -1 with the
 * list untouched. Delete modes: 1 the first match only, 2 (DN list) matches of
 * the given store type only, others every match. */
CERTMNG_API int ZRQV_DeleteItemFromHardCertDNList(const char* subject, const char* issuer, int storeType,
                                                  HardCertDNList** list, int mode);    /* (56) */
CERTMNG_API int ZRQV_DeleteItemFromFileCertDNList(const char* subject, const char* issuer, FileCertList** list,
                                                  int mode);                           /* (86) */
CERTMNG_API int ZRQV_DeleteItemFromFilePemCertList(const char* name, const char* issuerName,
                                                   FileCertPEMList** list);            /* (88) */
CERTMNG_API int ZRQV_AddItemToHardCertDNList(const char* subject, const char* issuer, const WCHAR* subjectW,
                                             const WCHAR* issuerW, int unused, HardCertDNList** list); /* (55) */
/* 1 when the nick name (or its base form under the bank CA) is present; else
 * 0 with the added name written back into nickName (128 bytes). */
CERTMNG_API int ZRQV30_AddItemToHardCertNickNameList(int keepSuffix, char* nickName, const char* issuer,
                                                     HardCertNickNameList** list);     /* (28) */
CERTMNG_API int ZRQV30_DeleteItemFromHardCertNickNameList(const char* nickName, const char* issuer,
                                                          HardCertNickNameList** list); /* (29) */

/* ---- the certificate-and-key record (allocated and freed here) ---- */
typedef struct CertKeyDerData {
  int32_t nOrigin;
  char szSubjectDN[1024];
  char szIssuerDN[1024];
  WCHAR wszSubjectDN[1024];
  WCHAR wszIssuerDN[1024];
  char szPassword[128];
  unsigned char* pCert;          /* 4,096 bytes */
  int32_t nCertLen;
  unsigned char* pKey;           /* 2,048 */
  int32_t nKeyLen;
  unsigned char* pKmCert;        /* 4,096 */
  int32_t nKmCertLen;
  unsigned char* pKmKey;         /* 2,048 */
  int32_t nKmKeyLen;
  unsigned char* pSignContainer; /* 1,024 */
  int32_t nSignContainerLen;
  unsigned char* pKmContainer;   /* 1,024 */
  int32_t nKmContainerLen;
  char szPolicy[1024];
  HANDLE hSignKey;
  HANDLE hSignProv;
  HANDLE hKmKey;
  HANDLE hKmProv;
  unsigned char* pCaPubs;        /* 8,192 */
  int32_t nCaPubsLen;
  char szReserved[2][128];
  int32_t nReserved[5];
  unsigned char bReserved;
  int32_t nHardCertType;         /* Init presets 1 */
  unsigned char reserved2[20];
  unsigned char* pRandom;        /* 40 */
  int32_t nRandomLen;
  unsigned char* pSignKeyId;     /* 1,024 */
  int32_t nSignKeyIdLen;
  unsigned char* pKmKeyId;       /* 1,024 */
  int32_t nKmKeyIdLen;
  KTO_BIN* pRelayResult1;        /* empty records after Init */
  KTO_BIN* pRelayRandom;
  KTO_BIN* pRelaySig;
} CertKeyDerData;

/* 0 with a zeroed record and every buffer in *out, or -1 (nothing left). */
CERTMNG_API int ZRQV_InitCertKeyDerData(CertKeyDerData** out); /* (41) */
/* Wipes keys, buffers and the whole record, then frees it; null gives 0. */
CERTMNG_API int ZRQV_FreeCertKeyDerData(CertKeyDerData* data); /* (42) */
#ifdef __cplusplus
#include <memory>

/* The owner of a record: ZRQV_FreeCertKeyDerData when it goes. */
struct CertKeyDerDataFree {
  void operator()(CertKeyDerData* d) const { ZRQV_FreeCertKeyDerData(d); }
};
using OwnedCertKeyDerData = std::unique_ptr<CertKeyDerData, CertKeyDerDataFree>;

/* Lends an owner's slot to a call that fills a CertKeyDerData**; the owner
 * takes what the call left there at the end of the full expression, so test
 * the owner in a later statement. */
class CertKeyDerDataOut {
 public:
  explicit CertKeyDerDataOut(OwnedCertKeyDerData& owner) : owner_(owner), raw_(owner.release()) {}
  ~CertKeyDerDataOut() { owner_.reset(raw_); }
  CertKeyDerDataOut(const CertKeyDerDataOut&) = delete;
  CertKeyDerDataOut& operator=(const CertKeyDerDataOut&) = delete;
  operator CertKeyDerData**() { return &raw_; }

 private:
  OwnedCertKeyDerData& owner_;
  CertKeyDerData* raw_;
};
#endif

/* ---- flat device lists: one contiguous block each, no pointers inside (the
 * CSP list, which the bridge fills too, is in CertRecords.h) ---- */
#pragma pack(push, 1)
typedef struct SmartCardCertList {
  char szSubjectDN[12][1024];
  char szIssuerDN[12][1024];
  unsigned char certDER[12][4096];
  int32_t nCertLen[12];
  unsigned char keyDER[12][2048];
  int32_t nKeyLen[12];
  unsigned char kmCertDER[12][4096];
  int32_t nKmCertLen[12];
  unsigned char kmKeyDER[12][2048];
  int32_t nKmKeyLen[12];
  unsigned char extraDER[12][2048];
  int32_t nExtraLen[12];
  int32_t nCertForm[12];
  char szCertPassword[12][128];
  int32_t nCount;
  int32_t bCardConnected;
  char szCardPIN[10];
  char szExpireDate[12][128];
  char szPolicy[12][1024];
  char szSerial[12][128];
} SmartCardCertList;

typedef struct USBTokenCertList {
  char szSubjectDN[4][1024];
  char szIssuerDN[4][1024];
  unsigned char certDER[4][4096];
  int32_t nCertLen[4];
  unsigned char keyDER[4][2048];
  int32_t nKeyLen[4];
  unsigned char kmCertDER[4][4096];
  int32_t nKmCertLen[4];
  unsigned char kmKeyDER[4][2048];
  int32_t nKmKeyLen[4];
  char szReserved[4][128];
  int32_t nCount;
  char szTokenPIN[4][24];
  char szExpireDate[4][128];
  char szPolicy[4][1024];
  char szSerial[4][128];
  int32_t nReserved[4];
} USBTokenCertList;

typedef struct PKCS11CertList {
  char szSubjectDN[12][1024];
  char szIssuerDN[12][1024];
  unsigned char certDER[12][4096];
  int32_t nCertLen[12];
  unsigned char keyId[12][256];
  int32_t nKeyIdLen[12];
  unsigned char kmCertDER[12][4096];
  int32_t nKmCertLen[12];
  unsigned char kmKeyId[12][256];
  int32_t nKmKeyIdLen[12];
  unsigned char certId[12][41];
  int32_t nCertIdLen[12];
  int32_t nReserved[12];
  char szReserved[12][128];
  int32_t nCount;
  char szExpireDate[12][128];
  char szPolicy[12][1024];
  char szSerial[12][128];
} PKCS11CertList;

typedef struct MobilePhoneCertList {
  char szSubjectDN[4][1024];
  char szIssuerDN[4][1024];
  unsigned char certDER[4][4096];
  int32_t nCertLen[4];
  unsigned char keyDER[4][2048];
  int32_t nKeyLen[4];
  unsigned char kmCertDER[4][4096];
  int32_t nKmCertLen[4];
  unsigned char kmKeyDER[4][2048];
  int32_t nKmKeyLen[4];
  unsigned char reserved[8736];
  int32_t nCount;
  char szExpireDate[4][128];
  char szPolicy[4][1024];
  char szSerial[4][128];
} MobilePhoneCertList;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SmartCardCertList) == 213810, "SmartCardCertList");
static_assert(sizeof(USBTokenCertList) == 63156, "USBTokenCertList");
static_assert(sizeof(PKCS11CertList) == 146704, "PKCS11CertList");
static_assert(sizeof(MobilePhoneCertList) == 71268, "MobilePhoneCertList");
#endif

/* 0 with a zeroed list in *out, or -1. */
CERTMNG_API int ZRQV_InitCSPDNList(CSPDNList** out); /* (157) */
/* Zeroes a list that holds items, then frees it; null gives 0. */
CERTMNG_API int ZRQV_FreeCSPDNList(CSPDNList* list); /* (90) */
/* Wipes every item's texts, certificates, keys, password and the card PIN; the
 * record stays the caller's. 0. */
CERTMNG_API int ZRQV_FreeSmartCardCertList(SmartCardCertList* list); /* (165) */
/* A new list (free() it) without the items whose subject and issuer contain
 * the given parts, in *out; the old list stays the caller's. 0 or -1. */
CERTMNG_API int ZRQV_DeleteItemFromICCARDCertDNList(const char* subject, const char* issuer,
                                                    const SmartCardCertList* list,
                                                    SmartCardCertList** out); /* (87) */
/* Remove every item whose subject and issuer match (case ignored), in place. 0 or -1. */
CERTMNG_API int ZRQV_DeleteItemFromUSBToken(const char* subject, const char* issuer, USBTokenCertList* list); /* (105) */
CERTMNG_API int ZRQV_DeleteItemFromPKCS11(const char* subject, const char* issuer, PKCS11CertList* list);     /* (119) */
CERTMNG_API int ZRQV_DeleteItemFromCSPList(const char* subject, const char* issuer, CSPDNList* list);         /* (154) */
/* Remove the one item at index, in place, when it holds exactly the certificate
 * cert (certLen bytes); the later items move up. A certificate and its renewal
 * share their names: these remove the entry a dialog's row stands for and no
 * other. 0, or -1 (no list, or the index names another certificate or none). */
CERTMNG_API int ZRQV_DeleteItemAtFromPKCS11(int index, const unsigned char* cert, int certLen, PKCS11CertList* list);
CERTMNG_API int ZRQV_DeleteItemAtFromCSPList(int index, const unsigned char* cert, int certLen, CSPDNList* list);
/* Destroys and releases every item's key and provider handles, then frees the list as
 * ZRQV_FreeCSPDNList does. 0. */
CERTMNG_API int ZRQV_FreeCSPListAll(CSPDNList* list); /* (153) */

/* ---- Windows CSP certificates: a new list in *out (the caller frees it with
 * ZRQV_FreeCSPListAll, or hands the handles on and uses ZRQV_FreeCSPDNList) ---- */
struct CANameNode;
/* The provider's certificates that the acceptable-CA filter passes, with open
 * handles. 0, or -1 (150 no provider, 151 nothing found); a container that does
 * not open is passed over and leaves no code behind. */
CERTMNG_API int ZRQV_GetAcceptableCertPriKeyHandlesFromCSP(const char* provider, int mode, struct CANameNode* issuers,
                                                           const char* issuerText, CSPDNList** out, int* errCode,
                                                           char* errMsg);
/* Every certificate of the provider named in provider (256 bytes); an empty name
 * lets the user choose one, whose name is written back. 0 or -1. */
CERTMNG_API int ZRQV_GetCertPriKeyHandlesFromCSP(HWND owner, CSPDNList** out, char* provider, int* errCode,
                                                 char* errMsg);
/* Deletes every key container of the provider and their certificates in MY. 0 or -1. */
CERTMNG_API int ZRQV_DelAllCertPriKeyFromCSP(const char* provider);

/* ---- secure overwrite: three rounds of 0x55 and 0xAA, then pseudo-random
 * bytes; the file keeps its name and length. 0, or -1 at the first failed pass. */
CERTMNG_API int qvCertMng_Cert_FileWriteEx(const char* path);   /* (164) */
CERTMNG_API int qvCertMng_Cert_FileWriteExW(const WCHAR* path); /* (163) */

/* ---- PKCS#11 token front-end ----
 * Every export but the provider and availability calls takes the caller's
 * context first and ends with errCode and errMsg (1,024 bytes), each may be
 * null: PKI core failures report the context's nLastError and its sentence,
 * the manager's own codes are 127, 122, 5001 and 5015. 0 or -1. */

/* The PKI core's session context (oskel/pkcs11.h); key handles are
 * unsigned long values (unsigned long). */
typedef struct KTO_PKCS11_CTX KTO_PKCS11_CTX;

/* Chooses the provider (szName empty: the default provider, else the user's
 * choice; "x|Name": the provider of that display name; else the module path
 * set), checks that the token driver is approved (or that the user accepts
 * it) and opens the token. */
CERTMNG_API int ZRQV_OpenPKCS11(KTO_PKCS11_CTX* ctx, HWND owner, int* errCode, char* errMsg); /* (107) */
/* Closes the token and zeroes the whole context. */
CERTMNG_API int ZRQV_ClosePKCS11(KTO_PKCS11_CTX* ctx, int* errCode, char* errMsg); /* (108) */
/* Fills list (12 items at most): signing certificates, each with the
 * key-management certificate of its subject. */
CERTMNG_API int ZRQV_GetCertKeysFromPKCS11(KTO_PKCS11_CTX* ctx, PKCS11CertList* list, int* errCode,
                                           char* errMsg); /* (109) */
CERTMNG_API int ZRQV_GetAcceptableCertKeysFromPKCS11(KTO_PKCS11_CTX* ctx, int mode, CANameNode* issuers,
                                                     const char* caText, PKCS11CertList* list, int* errCode,
                                                     char* errMsg); /* (110) */
CERTMNG_API int ZRQV_PutCertKeyToPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* signId, int signIdLength,
                                        const unsigned char* signCert, int signCertLength,
                                        const unsigned char* signKey, int signKeyLength, const unsigned char* kmId,
                                        int kmIdLength, const unsigned char* kmCert, int kmCertLength,
                                        const unsigned char* kmKey, int kmKeyLength, const char* password, int flags,
                                        unsigned char** outSignId, int* outSignIdLength, unsigned char** outKmId,
                                        int* outKmIdLength, int* errCode, char* errMsg); /* (111) */
CERTMNG_API int ZRQV_DeleteCertKeyFromPKCS11(KTO_PKCS11_CTX* ctx, int unused, const unsigned char* signId,
                                             int signIdLength, const unsigned char* kmId, int kmIdLength,
                                             int* errCode, char* errMsg); /* (112) */
/* *out: a toolkit buffer (KTO_MemFree), null when the token holds none. */
CERTMNG_API int ZRQV_GetRandomFromPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength,
                                         unsigned char** out, int* outLength, int* errCode,
                                         char* errMsg); /* (113) */
/* key 0: the private key of the identifier. KCDSA ids take the public key
 * of the identifier for Z. *signature: a toolkit buffer (KTO_MemFree). */
CERTMNG_API int ZRQV_SignDataFromPKCS11(KTO_PKCS11_CTX* ctx, unsigned long key, const unsigned char* id,
                                        int idLength, int unused, KTO_BIN* domainParams, int signAlg,
                                        const unsigned char* data, int dataLength, unsigned char** signature,
                                        int* signatureLength, int* errCode, char* errMsg); /* (114) */
CERTMNG_API int ZRQV_PutRandomToPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength,
                                       const unsigned char* random, int randomLength, int* errCode,
                                       char* errMsg); /* (115) */
/* keyKind 5: KCDSA. Outputs as KTO_PKCS11_ExportPubKey (KTO_PKCS11_Free). */
CERTMNG_API int ZRQV_ExportPubKeyFromPKCS11(KTO_PKCS11_CTX* ctx, int keyKind, unsigned long key,
                                            unsigned char** modulus, int* modulusLength, unsigned char** exponent,
                                            int* exponentLength, int* bits, unsigned char** value,
                                            int* valueLength, int* errCode, char* errMsg); /* (116) */
CERTMNG_API int ZRQV_DecryptWithPrivateKeyFromPKCS11(KTO_PKCS11_CTX* ctx, unsigned long key,
                                                     const unsigned char* id, int idLength, int unused,
                                                     const unsigned char* in, int inLength, unsigned char** out,
                                                     int* outLength, int* errCode, char* errMsg); /* (117) */
CERTMNG_API int ZRQV_DeleteKeyFromPKCS11(KTO_PKCS11_CTX* ctx, unsigned long key, const unsigned char* id,
                                         int idLength, const char* subjectDN, int* errCode,
                                         char* errMsg); /* (118) */
/* 0 when a provider is configured, else -1. */
CERTMNG_API int ZRQV_IsPKCS11Available(void); /* (120) */
CERTMNG_API int ZRQV_GetPrivKeyHandleFromPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength,
                                                int unused, unsigned long* handle, int* errCode,
                                                char* errMsg); /* (121) */
CERTMNG_API int ZRQV_GetPubKeyHandleFromPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength,
                                               int unused, unsigned long* handle, int* errCode,
                                               char* errMsg); /* (177) */
/* *out: the PKI core's buffer (KTO_PKCS11_Free). */
CERTMNG_API int ZRQV_GenRandomFromPKCS11(KTO_PKCS11_CTX* ctx, unsigned char** out, int count, int* errCode,
                                         char* errMsg); /* (122) */
/* The display name of the provider ZRQV_OpenPKCS11 takes without asking
 * (255 characters at most; null or empty clears it). 0. */
CERTMNG_API int SetP11DefaultProvider(const char* name); /* (123) */
/* Copies it into buffer (size characters at most, terminated). 0, or -1 for no buffer. */
CERTMNG_API int GetP11DefaultProvider(char* buffer, int size); /* (124) */
CERTMNG_API int ZRQV_GenKeyPairFromPKCS11(KTO_PKCS11_CTX* ctx, int keyKind, int usage, int bits,
                                          const unsigned char* params, int paramsLength, unsigned long* pubKey,
                                          unsigned long* privKey, unsigned char** id, int* idLength,
                                          int* errCode, char* errMsg); /* (135) */
/* Asks for the PIN (security-token PIN dialog) when the token needs one. */
CERTMNG_API int ZRQV_LoginPKCS11(KTO_PKCS11_CTX* ctx, HWND owner, int* errCode, char* errMsg); /* (162) */
/* Logs out; the PIN is wiped and bVerified cleared whatever the token answers. */
CERTMNG_API int ZRQV_LogoutPKCS11(KTO_PKCS11_CTX* ctx, int* errCode, char* errMsg); /* (166) */

/* ---- cloud signing and the PKCS#11 log-in file ---- */

typedef struct KTO_PKCS11_PROVIDER_INFO KTO_PKCS11_PROVIDER_INFO;

/* Stores the cloud-signing configuration "init[&install]" (under 2,048
 * characters); with pid, the initialisation text gets "|pid" after its first
 * field (a text without "|" is refused). Anything refused leaves both empty. */
CERTMNG_API void SetSkarvelConfData(const char* config, const char* pid); /* (183) */
/* Copies the initialisation text into record->szInitData and the install
 * text into install (2,048 bytes), each when given. 0, or -1 when one asked
 * for is empty. */
CERTMNG_API int GetSkarvelConfData(KTO_PKCS11_PROVIDER_INFO* record, char* install); /* (184) */
/* 1 when the cloud-signing module is installed and not older than the
 * install text's third field, else 0. */
CERTMNG_API int ZRQV_IsSkarvelAvailable(void); /* (140) */
/* The record that opens the cloud-signing module. 0 or -1. */
CERTMNG_API int ZRQV_GetSkarvelProviderInfo(KTO_PKCS11_PROVIDER_INFO* record); /* (141) */
/* Remembers record under the session key in p11LogIn.inf (a null session
 * deletes the file, a null record writes empty Info and Name). 0, or -1 when
 * the file cannot be written or the key or a value holds "[", "]" or a line
 * break. */
CERTMNG_API int ZRQV_SetLogInPKCS11Provider(const char* session, const KTO_PKCS11_PROVIDER_INFO* record); /* (142) */
CERTMNG_API int ZRQV_GetLogInPKCS11Provider(const char* session, KTO_PKCS11_PROVIDER_INFO* record); /* (143) */
/* As above; "host:port:n" keys with usePid 1 read the section of this browser
 * process (":" and its id appended; -1 when that passes 260 characters). */
CERTMNG_API int ZRQV_GetLogInPKCS11ProviderPID(const char* session, KTO_PKCS11_PROVIDER_INFO* record,
                                               int usePid); /* (167) */

/* ---- the certificate manager's error codes ---- */
typedef enum CertMngErrorCode {
  CERTMNG_ERR_ICCARD_CONNECT = 101,       /* the IC card (or a usable reader) cannot be connected */
  CERTMNG_ERR_ICCARD_COUNT = 102,         /* the card's certificates cannot be counted, or no applet for the kind */
  CERTMNG_ERR_ICCARD_NO_CERT = 103,       /* the card holds no certificate */
  CERTMNG_ERR_ICCARD_READ = 104,          /* a certificate and key cannot be read from the card */
  CERTMNG_ERR_ICCARD_NO_CERT_NAME = 105,  /* the vendor driver cannot name a certificate */
  CERTMNG_ERR_PIN_CANCELLED = 106,
  CERTMNG_ERR_WRONG_PIN = 107,            /* detail: the tries left, or none */
  CERTMNG_ERR_ICCARD_DELETE = 108,        /* a certificate cannot be deleted from the card */
  CERTMNG_ERR_ICCARD_WRITE = 109,         /* the signing pair cannot be written to the card */
  CERTMNG_ERR_DELETE_FAILED = 110,        /* detail: the subject or entry name */
  CERTMNG_ERR_OVERWRITE_REFUSED = 111,
  CERTMNG_ERR_ALREADY_STORED = 115,       /* detail */
  CERTMNG_ERR_CERT_DECODE = 116,
  CERTMNG_ERR_FOLDER_CREATE = 117,        /* detail: the path */
  CERTMNG_ERR_FOLDER_REMOVE = 118,        /* detail: the path */
  CERTMNG_ERR_FILE_OPEN = 119,            /* detail: the path */
  CERTMNG_ERR_FILE_IO = 120,              /* detail: the path read or written */
  CERTMNG_ERR_FILE_EMPTY = 121,           /* detail: the path */
  CERTMNG_ERR_NO_MEMORY = 122,
  CERTMNG_ERR_FILE_WRITE = 123,           /* detail: the path */
  CERTMNG_ERR_INVALID_ARGUMENT = 127,
  CERTMNG_ERR_WRONG_PASSWORD = 128,
  CERTMNG_ERR_ICCARD_PEM = 129,           /* a PEM certificate offered to the standard card */
  CERTMNG_ERR_NO_DRIVE = 131,
  CERTMNG_ERR_DN_WITHOUT_O = 132,
  CERTMNG_ERR_ICCARD_KM_WRITE = 133,      /* the key-management pair cannot be written to the card */
  CERTMNG_ERR_ICCARD_NOT_ACCEPTABLE = 134, /* no acceptable certificate on the standard card */
  CERTMNG_ERR_ICCARD_FULL = 135,          /* the vendor card is full */
  CERTMNG_ERR_ICCARD_PUT_BACK = 145,      /* a failed write could not put the card's earlier pair back */
  CERTMNG_ERR_NO_USB_TOKEN = 136,
  CERTMNG_ERR_TOKEN_DRIVER = 138,
  CERTMNG_ERR_FILE_DELETE = 139,          /* detail: the path */
  CERTMNG_ERR_CSP_OPEN = 150,             /* no provider named or chosen, or it cannot be opened */
  CERTMNG_ERR_CSP_NOTHING_FOUND = 151,    /* the CSP listing found no certificate */
  CERTMNG_ERR_CSP_CONTAINER = 152,        /* a key container or its key pair cannot be opened */
  CERTMNG_ERR_KEYDB_FILE_OPEN = 302,      /* detail: the path */
  CERTMNG_ERR_KEYDB_FILE_IO = 303,        /* detail: the path read or written */
  CERTMNG_ERR_KEYDB_FILE_EMPTY = 304,     /* detail: the path (also: its count cannot be read) */
  CERTMNG_ERR_KEYDB_INVALID = 305,
  CERTMNG_ERR_KEYDB_NO_SUCH_CERT = 306,   /* detail: the nick name */
  CERTMNG_ERR_KEYDB_CERT_DECODE = 307,
  CERTMNG_ERR_KEYDB_WRITE = 308,          /* detail: the path */
  CERTMNG_ERR_KEYDB_NO_ENTRY = 309,
  CERTMNG_ERR_PHONE_LIBRARY = 501,
  CERTMNG_ERR_PHONE_READ = 502,
  CERTMNG_ERR_PHONE_WRITE = 503,
  CERTMNG_ERR_TOKEN_NOT_CHOSEN = 5001,    /* no PKCS#11 provider was chosen */
  CERTMNG_ERR_TOKEN_NOT_APPROVED = 5015   /* the user refused a token driver that is not approved */
} CertMngErrorCode;

/* ---- key database: record files and password protection ----
 * The record files report through the last two arguments (code slot, 1,024-byte
 * text, both may be null). Texts answered as char* are the caller's (free);
 * KTO_BIN records too (KTO_BIN_Free). */
CERTMNG_API int ZRQV30_Set_Key_DB_Directory(const char* directory);
CERTMNG_API const char* ZRQV30_Get_Key_DB_Directory(void);
CERTMNG_API int ZRQV30_Read_Cert_Index(int dbType, char*** names, int* count, int bank, int* code, char* text);
CERTMNG_API char* ZRQV30_Read_Cert(int dbType, const char* nick, int bank, int* code, char* text);
CERTMNG_API int ZRQV30_Delete_Cert(int dbType, const char* nick, int bank, int* code, char* text);
CERTMNG_API int ZRQV30_Write_Cert(int dbType, const char* nick, const char* pemCert, int overwrite,
                                  const char* password, int bank, int* code, char* text);
/* idOrNick: a 16-byte key id when byId is non-zero, else a nick name. */
CERTMNG_API char* ZRQV30_Read_Key(const char* idOrNick, int byId, int bank, int* code, char* text);
CERTMNG_API int ZRQV30_Delete_Key(const char* nick, int bank, int* code, char* text);
CERTMNG_API int ZRQV30_Write_Key(const unsigned char* keyId, const char* pemKey, const char* nick, int bank, int* code,
                                 char* text);
CERTMNG_API int ZRQV30_Link_Key_Cert(const unsigned char* keyId, const char* nick, int bank, int* code, char* text);
CERTMNG_API int ZRQV30_Read_Cert_Block(int dbType, const char* nick, struct KeyDBCertRecord* record, int bank, int* code,
                                       char* text);
CERTMNG_API int ZRQV30_Read_Key_Block(const char* idOrNick, int byId, struct KeyDBKeyRecord* record, int bank, int* code,
                                      char* text);
CERTMNG_API int ZRQV30_Write_Cert_Block(int dbType, const struct KeyDBCertRecord* record, int bank, int* code, char* text);
CERTMNG_API int ZRQV30_Write_Key_Block(const struct KeyDBKeyRecord* record, int bank, int* code, char* text);
/* One entry changed as one: the key record takes the place of the record with
 * its key id (or the first empty one, or goes last) and the certificate record
 * (NULL: none) that of the record with its nick name in the user file of the
 * bank, both files committed together under their locks; either file is the
 * old one or the new one after any failure. Both records carry the entry's
 * nick name. ZRQV30_PAIR_DROP_OTHER_KEYS: every other key record carrying that
 * nick name goes in the same change; without a certificate record only while
 * the user file holds no certificate of that nick name (its entry's key is
 * not the key record's to drop). 0, or -1 with the code of
 * ZRQV30_Write_Key. */
#define ZRQV30_PAIR_DROP_OTHER_KEYS 1
/* The change is made only over what it read: the key record's reserved bytes
 * carry, in their first 16, the MD5 of the PEM text of the key record with its
 * key id that the caller read. Under the locks the stored record must still
 * have that text, else -1 with code 128 (another change came first: the
 * password the caller checked no longer opens it) and neither file changes.
 * The reserved bytes are stored as zero. */
#define ZRQV30_PAIR_OVER_KEY_READ 2
CERTMNG_API int ZRQV30_Write_Pair_Block(const struct KeyDBCertRecord* cert, const struct KeyDBKeyRecord* key,
                                        int flags, int bank, int* code, char* text);
CERTMNG_API int ZRQV30_Get_PubKey(const char* certPem, KTO_BIN** spki);
CERTMNG_API int ZRQV30_Set_Private_Key(const KTO_BIN* key, const char* password, char** pem);
CERTMNG_API int ZRQV30_Write_Private_Key(const KTO_BIN* key, const char* password, const unsigned char* keyId,
                                         int bank);
CERTMNG_API int ZRQV30_Get_Private_Key(const char* pem, const char* password, KTO_BIN** key);
/* In place: the buffer holds the longer encrypted text (20 characters more). */
CERTMNG_API int ZRQV30_Encrypt_Cert(char* buffer, const char* password);
CERTMNG_API int ZRQV30_Decrypt_Cert(char* buffer, const char* password);
CERTMNG_API int ZRQV30_Check_Private_PWD(const char* certPem, const char* password, int bank);
/* key: a PKCS#8 EncryptedPrivateKeyInfo opened with the password, or with no password
 * the already protected bytes. */
/* Listings of certificates with a key record of their nick name (0; no list for a missing or empty file). */
CERTMNG_API int ZRQV30_Read_NickNames(int dbType, int bank, struct HardCertNickNameList** list, int* code, char* text);
CERTMNG_API int ZRQV30_Read_AcceptableNickNames(int dbType, int mode, struct CANameNode* names, const char* caText,
                                                struct HardCertNickNameList** list, int bank, int* code, char* text);
/* Deletes the certificate whose subject DN text equals dn, then its key record. */
CERTMNG_API int ZRQV30_DeleteCertKeyFromHard(int dbType, const char* dn, int* code, char* text);
CERTMNG_API int ZRQV30_PutCertKeyToHard(const KTO_BIN* cert, const KTO_BIN* key, const char* password, int overwrite,
                                        int* code, char* text);

/* ---- key database: key-pair files "<drive>zrca\<subject DN>\certkey.rzb" ----
 * A null or empty drive root (at most 9 characters) lets the user pick a drive.
 * 0, or -1 with the code in the last two arguments where one applies (110, 111,
 * 117, 119, 120 for a failed write with the old file left as it was, 122, 127,
 * 131, 139). */
CERTMNG_API int ZRQV30_GetCertKeyFromFile(const char* root, FileCertPEMList** list, int* code, char* text);
CERTMNG_API int ZRQV30_GetAcceptableCertKeyFromFile(int mode, struct CANameNode* names, const char* caText,
                                                    const char* root, FileCertPEMList** list, int* code, char* text);
CERTMNG_API int ZRQV30_PutCertKeyToFile(const char* root, const char* folder, const struct KeyDBCertRecord* cert,
                                        const struct KeyDBKeyRecord* key, int overwrite, int* code, char* text);
/* key as for ZRQV30_PutCertKeyToHard; the folder is the certificate's subject DN. */
CERTMNG_API int ZRQV30_PutCertKeyToFile2(const char* root, const KTO_BIN* cert, const KTO_BIN* key,
                                         const char* password, int overwrite, int* code, char* text);
/* Overwrites every file of the folder before deleting it, then the folder. */
CERTMNG_API int ZRQV30_DeleteCertKeyFromFile(const char* root, const char* folder, int* code, char* text);
/* Fills the open-file record (size 76, initial folder "A:", 4,096 and 512 for
 * the caller's name buffers); shows no dialog. */
struct tagOFNA;
CERTMNG_API void SetOpenFileNameStruct(HWND owner, const char* filter, const char* defExt, struct tagOFNA* ofn);

/* ---- key database: certificate request and installation ----
 * The request's private key waits in the key file under its key id; out takes
 * the PEM "PUBLIC KEY INFO" (4,096 bytes). The installation answers 0 or -1; a
 * failed IC card attempt (store choice 2) is shown and replaced by the key
 * database (choice 0). */
CERTMNG_API int ZRQV30_CreateCertReq(int bits, const char* password, char* out, int bank);
CERTMNG_API int ZRQV30_Install_Certificate(int type, int choice, const char* pem, const char* nick,
                                           const char* password, int bank);

/* ---- USB tokens ----
 * Exports that report take the caller's out int code and 1,024-byte out text
 * last; 0 success, -1 failure, -2 a PIN dialog cancelled (as each says). */

/* The memory token: 1 when its driver loads and a token is ready, else 0. */
CERTMNG_API int ZRQV_IsKBUSBAvailable(void); /* (132) */
/* Old and new PIN (both given: no dialog), else the change dialog up to
 * tries times. */
CERTMNG_API int ZRQV_ChangePinNumber_KBUSB(HWND parent, const char* oldPin, const char* newPin, int tries, int* code,
                                           char* text); /* (173) */
/* Empties the token and sets its PIN; an empty pin asks for one in the dialog
 * and gives it back in pin (24 bytes). */
CERTMNG_API int ZRQV_Initialize_KBUSB(int unused, char* pin, int* code, char* text); /* (175) */

/* The bank token: 1 when one of its PKCS#11 modules lists a slot, else 0;
 * nothing stays loaded. */
CERTMNG_API int ZRQV_IsKIUPUSBAvailable(void);
/* 1 when the bank token's wrapper loads and a token answers, else 0. */
CERTMNG_API int ZRQV_IsKIUPUSBAvailable_Mager(void);

/* USB-token front-ends. location: 6 the memory token only, 7 the bank token
 * only, other values the memory token first, then the bank token. Code 136
 * when no token of the kinds asked answers. */
struct CANameNode;
/* Options bit 0x40 with an empty pin: the PIN of the bank token's log-in is
 * given back in pin (129 bytes). */
CERTMNG_API int ZRQV_GetCertKeysFromUSBToken(USBTokenCertList* list, int options, char* pin, int location, int* code,
                                             char* text); /* (101) */
CERTMNG_API int ZRQV_GetAcceptableCertKeysFromUSBToken(int filterMode, struct CANameNode* caList, const char* caText,
                                                       USBTokenCertList* list, int options, char* pin, int location,
                                                       int* code, char* text); /* (102) */
CERTMNG_API int ZRQV_PutCertKeyToUSBToken(const unsigned char* cert, int certLen, const unsigned char* key, int keyLen,
                                          const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                                          int kmKeyLen, int overwrite, const char* pin, int location, int* code,
                                          char* text); /* (103) */
CERTMNG_API int ZRQV_DeleteCertKeyFromUSBToken(const char* subjectDN, const char* pin, int location, int* code,
                                               char* text); /* (104) */
/* size: the serial buffer's. */
CERTMNG_API int ZRQV_ReadSerialFromUSBToken(char* serial, int size, int location, int* code, char* text); /* (106) */
CERTMNG_API int ZRQV_ResetUSBTokenZIVI(const char* newPin, int unused, int* code, char* text); /* (160) */
/* An empty newPin asks for one and gives it back (24 bytes). */
CERTMNG_API int ZRQV_ResetUSBTokenKB(int first, char* newPin, int unused, int* code, char* text); /* (176) */
/* The serial of the token behind that PKCS#11 module (KTO_PKCS11_Free). */
CERTMNG_API int ZRQV_ReadSerialFromRainbow2032(const char* modulePath, unsigned char** serial, int* length, int unused1,
                                               int unused2); /* (161) */
/* 16 serial bytes in a new 17-byte buffer (KTO_MemFree). */
CERTMNG_API int ZRQV_ReadSerialFromTarvokHSM(unsigned char** serial, int* length); /* (174) */

/* ---- mobile-phone session tables: kind 9 phone transfer, kind 10 mobile relay ----
 * text: address&dataA&dataB&dataC&message; flags 0x10 kind 9, 0x20 kind 10,
 * 1 the default row ("127.0.0.0"). */
CERTMNG_API int SetMPhoneDataEx(const char* text, int flags);                               /* (159) */
CERTMNG_API int SetMPhoneData(int unused);                                                  /* (136) */
CERTMNG_API int GetMPhoneDataIndex(const char* key, int kind);                             /* (137) */
/* A null or empty key clears all five rows of the kind. */
CERTMNG_API int ClearMPhoneData(const char* key, int kind);                                 /* (138) */
/* The row's message inside the table. */
CERTMNG_API char* GetMPhoneMsg(const char* key, int kind);                                  /* (139) */
/* field 1 dataA, 2 dataB, 3 dataC, 4 message; at most size bytes, terminated. */
CERTMNG_API int GetMPhoneData(const char* key, int field, char* out, int size, int kind);  /* (144) */

/* ---- phone libraries: kind 9 phone transfer, kind 10 mobile relay ----
 * Reports take the caller's out int code and 1,024-byte out text last. */
CERTMNG_API int ZRQV_InitMobilePhone(int kind, int* code, char* text);                     /* (126) */
CERTMNG_API int ZRQV_UninitMobilePhone(int kind);                                           /* (127) */
CERTMNG_API int ZRQV_IsMobilePhoneAvailable(int kind);                                      /* (125) */
/* 1 when the session's dataC ("a|b|c[|minimum version]") and the installed library allow it. */
CERTMNG_API int ZRQV_IsMobilePhoneAvailableEx(const char* key, int kind);                  /* (155) */
/* Into the list's next element; needs ZRQV_InitMobilePhone(9). */
CERTMNG_API int ZRQV_GetCertKeysFromMobilePhone(MobilePhoneCertList* list, int* code, char* text); /* (128) */
/* 0 added or not acceptable, -2 the transfer did not complete, -1 failure. */
CERTMNG_API int ZRQV_GetAcceptableCertKeysFromMobilePhone(int filterMode, struct CANameNode* caList,
                                                          const char* caText, MobilePhoneCertList* list, int* code,
                                                          char* text); /* (129) */
CERTMNG_API int ZRQV_PutCertKeyToMobilePhone(const unsigned char* cert, int certLen, const unsigned char* key,
                                             int keyLen, const unsigned char* kmCert, int kmCertLen,
                                             const unsigned char* kmKey, int kmKeyLen, int* code,
                                             char* text); /* (130) */

/* ---- mobile-relay signatures ----
 * state: the selection dialog's (SelectUserCertState.h); its record receives
 * the relay's results. 0, -1 failure, -2 the relay refused (its code and message). */
struct SelectUserCertState;
CERTMNG_API int MPhoneMobiSign_USAGE_SIGN(int arg, struct SelectUserCertState* state, int unused, int* code,
                                          char* text); /* (171) */
CERTMNG_API int MPhoneMobiSign_USAGE_LOGIN(int arg, struct SelectUserCertState* state, int unused, int* code,
                                           char* text); /* (172) */
/* With the log-in use's module: the signature in a new buffer (KTO_MemFree). */
CERTMNG_API int ZRQV_GetSignatureMobiSign(HMODULE relay, const unsigned char* data, int length,
                                          unsigned char** signature, int* signatureLength, int* code,
                                          char* text); /* (169) */
CERTMNG_API int ZRQV_GetLibSignatureMobiSign(HMODULE* out, const char* file); /* (170) */
CERTMNG_API int ZRQV_CloseSignatureMobiSign(HMODULE relay);                     /* (168) */
/* ---- vendor IC card driver, found under HKLM "Software\Brenmoor\SmartCards\"
 * and called by function name at every call. Each ZR_ call answers -1 without
 * a driver (h null), its own code when the driver lacks the function (connect
 * -10, writes -11, delete by index -12, by DN -13, count -14, DN -15, reads by
 * index -16, by DN -17, error text -18), else the driver's result. Buffers the
 * driver returns go back with ZRC_Free. ---- */
/* Fills the 256-byte path with the Default driver, else with the first driver
 * that reaches a card (made Default). 1, or 0 without the SmartCards key. */
CERTMNG_API int GetSmartCardDllFromRegistry(char* path);
/* The driver's handle, or null with a message in message (33 bytes or more). */
CERTMNG_API HMODULE ZRSCLoadLibrary(char* message);
/* 0 when h is null or freed, -1 when freeing failed. */
CERTMNG_API int ZRSCUnloadLibrary(HMODULE h);
CERTMNG_API int ZR_ConnectCard(HMODULE h);
CERTMNG_API int ZR_PutCertKey(HMODULE h, const char* dn, const unsigned char* cert, int certLen,
                              const unsigned char* key, int keyLen);
/* The signing pair with its random value, then the key-management pair when
 * both of it are given; a failed key-management write removes the signing pair
 * again. A missing driver function (-11, -13) means nothing was written. */
CERTMNG_API int ZR_PutCertKey2(HMODULE h, const char* dn, const unsigned char* cert, int certLen,
                               const unsigned char* key, int keyLen, const unsigned char* random, int randomLen,
                               const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                               int kmKeyLen);
CERTMNG_API int ZR_KISAPutCertKey(HMODULE h, const char* dn, const unsigned char* a, int aLen,
                                  const unsigned char* b, int bLen, const unsigned char* c, int cLen,
                                  const unsigned char* d, int dLen);
CERTMNG_API int ZR_KISAPutCertKeyKm(HMODULE h, const char* dn, const unsigned char* a, int aLen,
                                    const unsigned char* b, int bLen, const unsigned char* c, int cLen,
                                    const unsigned char* d, int dLen);
CERTMNG_API int ZR_DeleteCertKeyByIndex(HMODULE h, int index);
CERTMNG_API int ZR_DeleteCertKeyByDN(HMODULE h, const char* dn);
CERTMNG_API int ZR_GetCertListNumber(HMODULE h, int* count);
CERTMNG_API int ZR_GetCertDN(HMODULE h, int index, char** dn);
CERTMNG_API int ZR_GetCertKeyByIndex(HMODULE h, int index, unsigned char** cert, int* certLen, unsigned char** key,
                                     int* keyLen);
/* Signing pair with random value and key-management pair; -16 unless the
 * driver has both reads and ZRSC_Free. The key-management outputs stay as
 * preset when that read fails; the result is the signing read's. */
CERTMNG_API int ZR_GetCertKeyByIndex2(HMODULE h, int index, unsigned char** cert, int* certLen, unsigned char** key,
                                      int* keyLen, unsigned char** random, int* randomLen, unsigned char** kmCert,
                                      int* kmCertLen, unsigned char** kmKey, int* kmKeyLen);
CERTMNG_API int ZR_KISAGetCertKeyByIndexKm(HMODULE h, int index, unsigned char** a, int* aLen, unsigned char** b,
                                           int* bLen, unsigned char** c, int* cLen, unsigned char** d, int* dLen);
CERTMNG_API int ZR_GetCertKeyByDN(HMODULE h, const char* dn, unsigned char** cert, int* certLen, unsigned char** key,
                                  int* keyLen);
CERTMNG_API int ZR_KISAGetCertKeyByDN(HMODULE h, const char* dn, unsigned char** a, int* aLen, unsigned char** b,
                                      int* bLen, unsigned char** c, int* cLen, unsigned char** d, int* dLen);
CERTMNG_API int ZR_KISAGetCertKeyByDNKm(HMODULE h, const char* dn, unsigned char** a, int* aLen, unsigned char** b,
                                        int* bLen, unsigned char** c, int* cLen, unsigned char** d, int* dLen);
CERTMNG_API int ZR_GetErrorMsg(HMODULE h, int code, char** text);
/* Gives a driver buffer back; nothing happens without h or ZRSC_Free. */
CERTMNG_API void ZRC_Free(HMODULE h, void* buffer);

/* ---- private-CA store (store type 11) on the hard disk, <program files>\Brenmoor
 * \CertStorage\user\<hex SHA-1 of the subject>, and on removable drives,
 * <drive>tarvokca\<hex>; the other vendor's store (type 12, read only).
 * Inputs first, then the new list or record (the caller frees it with its
 * ZRQV_Free... call), then the error code and 1,024-byte error text (either may
 * be null). 0 or -1. A null or empty drive lets the utility library choose one. */
struct CANameNode;
CERTMNG_API int ZRQV_GetCertDNListFromHard_PRI(HardCertDNList** out, int* errCode, char* errMsg);
CERTMNG_API int ZRQV_GetAcceptableCertDNListFromHard_PRI(int mode, struct CANameNode* names, const char* issuerText,
                                                         HardCertDNList** out, int* errCode, char* errMsg);
/* caPubs is not stored on the hard disk. */
CERTMNG_API int ZRQV_PutCertKeyToHard_PRI(const char* subject, const unsigned char* cert, int certLen,
                                          const unsigned char* key, int keyLen, const unsigned char* kmCert,
                                          int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                          const unsigned char* caPubs, int caPubsLen, int overwrite, int* errCode,
                                          char* errMsg);
CERTMNG_API int ZRQV_DeleteCertKeyFromHard_PRI(const char* subject, int* errCode, char* errMsg);
CERTMNG_API int ZRQV_GetCertKeyDerDataFromHard_PRI(const char* subject, CertKeyDerData** out, int* errCode,
                                                   char* errMsg);
CERTMNG_API int ZRQV_GetCertKeysFromFile_PRI_Drv(const char* drive, FileCertList** out, int* errCode, char* errMsg);
CERTMNG_API int ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv(const char* drive, int mode, struct CANameNode* names,
                                                           const char* issuerText, FileCertList** out, int* errCode,
                                                           char* errMsg);
CERTMNG_API int ZRQV_PutCertKeyToFile_PRI_Drv(const char* drive, const char* subject, const unsigned char* cert,
                                              int certLen, const unsigned char* key, int keyLen,
                                              const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                                              int kmKeyLen, const unsigned char* caPubs, int caPubsLen, int overwrite,
                                              int* errCode, char* errMsg);
CERTMNG_API int ZRQV_DeleteCertKeyFromFile_PRI_Drv(const char* drive, const char* subject, int* errCode,
                                                   char* errMsg);
CERTMNG_API int ZRQV_GetAcceptableCertDNListFromHard_InitechPRI(int mode, struct CANameNode* names,
                                                                const char* issuerText, HardCertDNList** out,
                                                                int* errCode, char* errMsg);
/* entry: the list's subject text; the signing key comes back decrypted with the password. */
CERTMNG_API int ZRQV_GetCertKeyDerDataFromHard_InitechPRI(const char* entry, CertKeyDerData** out,
                                                          const char* password, int* errCode, char* errMsg);

/* ---- IC card certificates: a vendor driver first (listing and the general
 * writes), else the standard IC card. All return 0 or -1 with the failure in
 * errCode and errMsg (1,024 bytes). ---- */
CERTMNG_API int ZRQV_GetCertKeysFromICCard(SmartCardCertList* list, int* errCode, char* errMsg);
CERTMNG_API int ZRQV_GetCertKeysFromICCard4Court(SmartCardCertList* list, int* errCode, char* errMsg);
/* reusePin 1: a filled pin buffer is verified and may take the certificate
 * from the session cache of server; an empty one receives the PIN entered. */
CERTMNG_API int ZRQV_GetAcceptableCertKeysFromICCard(int filterMode, struct CANameNode* issuers, const char* issuerText,
                                                     SmartCardCertList* list, int reusePin, const char* password,
                                                     char* pin, const char* pinPrompt, const char* pinBanner,
                                                     const char* server, int* errCode, char* errMsg);
CERTMNG_API int ZRQV_GetAcceptableCertKeysFromICCard4Court(int filterMode, struct CANameNode* issuers,
                                                           const char* issuerText, SmartCardCertList* list,
                                                           int reusePin, const char* password, char* pin,
                                                           const char* pinPrompt, const char* pinBanner,
                                                           const char* server, int* errCode, char* errMsg);
/* overwrite 1 replaces a certificate already stored without asking. */
CERTMNG_API int ZRQV_PutCertKeyToICCard(char* pin, const char* dn, const unsigned char* cert, int certLen,
                                        const unsigned char* key, int keyLen, const unsigned char* kmCert,
                                        int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                        const unsigned char* random, int randomLen, int overwrite, int* errCode,
                                        char* errMsg);
CERTMNG_API int ZRQV_PutCertKeyToICCard4Court(char* pin, const char* dn, const unsigned char* cert, int certLen,
                                              const unsigned char* key, int keyLen, const unsigned char* kmCert,
                                              int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                              const unsigned char* random, int randomLen, int overwrite,
                                              int* errCode, char* errMsg);
CERTMNG_API int ZRQV_DeleteCertKeyFromICCard(char* pin, const char* subject, const char* issuer, int* errCode,
                                             char* errMsg);

/* ---- store front-ends: every layout of the hard disk and of a drive ----
 * Lists merge the national, government (Class1, Class2) and defence layouts in
 * that order; a layout that fails is left out and its report stays in the
 * error outputs. Acceptable lists (mode 0 with names, or mode 1 with an issuer
 * text) are then ordered by the named issuers, and entries of other issuers
 * leave the list. Writes go to the layout of the store type; deletes try the
 * layouts in turn. 0, or -1 (or the layout's own result where it decides). */
CERTMNG_API int ZRQV_GetCertDNListFromHard(HardCertDNList** out, int* code, char* text);
CERTMNG_API int ZRQV_GetAcceptableCertDNListFromHard(int mode, int usage, CANameNode* names, const char* issuerText,
                                                     HardCertDNList** out, int* code, char* text);
/* Type 5 appends "\AppData\LocalLow" to profileDir in place (260 bytes). */
CERTMNG_API int ZRQV_PutCertKeyToHard(const char* dn, const WCHAR* wdn, const unsigned char* signCert, int signCertLen,
                                      const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                      int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                      const unsigned char* caPubs, int caPubsLen, int storeType, char* profileDir,
                                      int unused, int overwrite, int* code, char* text);
CERTMNG_API int ZRQV_DeleteCertKeyFromHardEx(const char* dn, const WCHAR* wdn, int storeType, const char* profileDir,
                                             int* code, char* text);
CERTMNG_API int ZRQV_DeleteCertKeyFromHard(const char* dn, const WCHAR* wdn, int* code, char* text);
/* issuerCAType: 1 national, 6 government, 7 defence; null or other: every
 * layout in turn while each answers 110. */
CERTMNG_API int ZRQV_GetCertKeyDerDataFromHardEx(const int* issuerCAType, const char* dn, const WCHAR* wdn,
                                                 int storeType, CertKeyDerData** out, int* code, char* text);
CERTMNG_API int ZRQV_GetCertKeyDerDataFromHard(const int* issuerCAType, const char* dn, const WCHAR* wdn,
                                               CertKeyDerData** out, int* code, char* text);
/* Drops the national entry Windows keeps twice (Program Files and LocalLow). */
CERTMNG_API int ZRQV_CheckIdenticalHardCertDNFromList_NPKI(HardCertDNList** list);
/* Kept for its callers: accepts every certificate (0). */
CERTMNG_API int ZRQV_CheckCertKeyLenForHARD(int mode, const unsigned char* cert, int length);

CERTMNG_API int ZRQV_GetCertKeysFromFile_Drv(const char* drive, FileCertList** out, int* code, char* text);
CERTMNG_API int ZRQV_GetAcceptableCertKeysFromFile_Drv(const char* drive, int mode, int usage, CANameNode* names,
                                                       const char* issuerText, FileCertList** out, int* code,
                                                       char* text);
CERTMNG_API int ZRQV_PutCertKeyToFile_Drv(const char* drive, const char* dn, const WCHAR* wdn,
                                          const unsigned char* signCert, int signCertLen,
                                          const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                          int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                          const unsigned char* caPubs, int caPubsLen, int storeType, int overwrite,
                                          int* code, char* text);
/* The result of the last layout tried: a success or 139 ends the chain. */
CERTMNG_API int ZRQV_DeleteCertKeyFromFile_Drv(const char* drive, const char* dn, const WCHAR* wdn, int* code,
                                               char* text);
/* The older forms, always on drive "A:\". */
CERTMNG_API int ZRQV_GetCertKeysFromFile(FileCertList** out, int* code, char* text);
CERTMNG_API int ZRQV_GetAcceptableCertKeysFromFile(int mode, int usage, CANameNode* names, const char* issuerText,
                                                   FileCertList** out, int* code, char* text);
CERTMNG_API int ZRQV_PutCertKeyToFile(const char* dn, const WCHAR* wdn, const unsigned char* signCert, int signCertLen,
                                      const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert,
                                      int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                                      const unsigned char* caPubs, int caPubsLen, int overwrite, int* code,
                                      char* text);
CERTMNG_API int ZRQV_DeleteCertKeyFromFile(const char* dn, const WCHAR* wdn, int* code, char* text);
/* 0 when the standard IC card carries a valid identification record. */
CERTMNG_API int ZRQV_CheckSCardIdentifyInfo(void);
