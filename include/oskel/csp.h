/* Windows CSP keys, signatures and the MY store. The library links no
 * CryptoAPI: each call loads advapi32 or crypt32 for itself, takes the
 * functions it needs by name and unloads them again; a missing library or
 * function gives the call's failure value. Signatures cross this interface in
 * big-endian (PKCS #1) order. Buffers handed out come from the toolkit
 * allocator (KTO_MemFree); signatures go into the caller's KTO_BIN. Provider
 * and key handles belong to the caller (CSP_ReleaseCSP, CSP_DestroyKey). */
#pragma once
#include <plat/crypt.h>

/* Progress of the file routes: (unused first argument, path, total, done, 128);
 * the last report carries the call's result in place of done. */
typedef int (*KTO_CSP_PROGRESS)(void* unused, const char* path, int64_t total, int64_t done, int flags);

/* ---- libraries ---- */
/* "advapi32" or "crypt32" (exactly) from the system directory; null otherwise. */
OSKEL_API HMODULE CSP_LoadLibrary(const char* name);
/* 0 for null or a freed module, else -1. */
OSKEL_API int CSP_UnloadLibrary(HMODULE module);
/* 1 with SystemRoot (or the Windows directory) on NT; else GetWindowsDirectoryA's answer. */
OSKEL_API int CSP_GetSystemWindowsDirectory(char* buffer, int size);
/* A UTF-16 copy (KTO_malloc) of code-page text, or null. */
OSKEL_API WCHAR* ZR_ToWideChar(const char* text);

/* ---- providers and key containers ---- */
/* mode 0 open, 1 verify context, 2 new key set, 3 delete key set (answers 1); else 0. */
OSKEL_API HCRYPTPROV CSP_AcquireCSP(const char* provider, const char* container, int mode);
OSKEL_API HCRYPTPROV CSP_SelCSP(const char* provider, const char* container, int mode);
OSKEL_API BOOL CSP_ReleaseCSP(HCRYPTPROV provider);
OSKEL_API int CSPCryptGetProvParam(HCRYPTPROV provider, int param, void** out, int* outLength, int flags);
OSKEL_API int CSP_GetCertListNum(HCRYPTPROV provider, int* count);
/* The first container whose name begins with prefix (1,024-byte buffer), or null. */
OSKEL_API char* CSP_FindKeyContainer(HCRYPTPROV provider, const char* prefix);
OSKEL_API int CSP_GetKeyContainerNameNHandles(void* unused1, const char* provider, void* unused2, void* unused3,
                                              void* unused4, int* out);

/* ---- keys ---- */
OSKEL_API HCRYPTKEY CSP_GetKeyFromCSP(HCRYPTPROV provider);
OSKEL_API HCRYPTKEY CSP_GetKeyFromCSP1(HCRYPTPROV provider);
OSKEL_API BOOL CSP_DestroyKey(HCRYPTKEY key);
/* keyUse 0 signature, 1 exchange: a new exportable 1,024-bit key and its container's name. */
OSKEL_API HCRYPTKEY CSP_GenerateRSAKeyPair(HCRYPTPROV provider, int keyUse, char** containerName);
OSKEL_API int CSP_ExportRSAKeyPair(HCRYPTPROV provider, HCRYPTKEY key, void** blobHeader, void** rsaPubKey,
                                   unsigned char** modulus);
OSKEL_API int CSP_GetCertificateByKey(HCRYPTPROV unused, HCRYPTKEY key, unsigned char** out, int* outLength);
OSKEL_API BOOL CSP_CryptSetKeyParam(HCRYPTKEY key, int param, const void* data, int flags);
OSKEL_API BOOL CSP_CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                                DWORD* dataLength, DWORD bufferLength);
OSKEL_API BOOL CSP_CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data, int dataLength,
                                unsigned char** out, int* outLength);

/* ---- random numbers ---- */
/* length at most 20; *out receives a 20-byte buffer. */
OSKEL_API BOOL CSP_CryptGenRandom(HCRYPTPROV provider, int length, unsigned char** out);
OSKEL_API int CSP_GetRandomNum(HCRYPTKEY key, unsigned char** out, int* outLength);

/* ---- signatures (digest ids of the crypto layer: 2 MD5, 3 SHA-1, 6/7/8 SHA-256/384/512) ---- */
OSKEL_API int CSP_InvertSignature(const unsigned char* bytes, int length, unsigned char** out, int* outLength);
OSKEL_API int CSP_HashNSign(HCRYPTPROV provider, int digestId, KTO_BIN* signature, const KTO_BIN* data);
OSKEL_API int CSP_FileHashNSign(HCRYPTPROV provider, int digestId, KTO_BIN* signature, const char* path,
                                KTO_CSP_PROGRESS progress);
OSKEL_API int CSP_HashNVerify(HCRYPTPROV provider, int digestId, const KTO_BIN* data, const KTO_BIN* signature,
                              HCRYPTKEY publicKey);
OSKEL_API int CSP_FileHashNVerify(HCRYPTPROV provider, int digestId, const char* path, const KTO_BIN* signature,
                                  HCRYPTKEY publicKey, KTO_CSP_PROGRESS progress);
/* The SSL 3.0 CertificateVerify signature of a 36-byte MD5+SHA-1 value; out holds the modulus length. */
OSKEL_API int CSP_SignCertificateVerify(HCRYPTPROV provider, HCRYPTKEY unused, const unsigned char* hashValue,
                                        unsigned char* out, int* outLength);

/* ---- the MY store and key containers ---- */
OSKEL_API HCERTSTORE CSP_OpenSystemStore(void);
OSKEL_API int CSP_CloseSystemStore(HCERTSTORE store);
/* Certificates that are not self-issued. */
OSKEL_API int CSP_GetCertListNumFromReg(HCERTSTORE store, int* count);
/* The index-th certificate that is not self-issued, with its container's name and open handles;
 * certificate must hold the DER. */
OSKEL_API int CSP_GetCertKeyByIndexFromReg(HCERTSTORE store, int index, unsigned char* certificate,
                                           int* certificateLength, char** containerName, int* containerNameLength,
                                           HCRYPTPROV* provider, HCRYPTKEY* key);
/* 0; -1 no store or the key refused the certificate; -2 bad certificate or link; -3 the store refused it.
 * On success the key handle is used up. */
OSKEL_API int CSP_AddCertificateToStore(HCRYPTPROV storeProvider, HCRYPTKEY key, const unsigned char* certificate,
                                        int certificateLength, const char* providerName, const char* containerName);
OSKEL_API int CSP_DeleteCertificateFormCSPNReg(const char* providerName, HCRYPTPROV provider, HCRYPTKEY key,
                                               const char* containerName, const unsigned char* certificate,
                                               int certificateLength);
OSKEL_API int CSP_DeleteAllKeyNCert(const char* providerName);

/* ---- signatures and key pairs with CSP keys (signature ids of the crypto layer) ---- */
OSKEL_API int KTO_GenerateKeyPair_CSP(void* unused, int bufferLength, int keyUse, KTO_BIN** publicKey,
                                      HCRYPTPROV provider, char** containerName, HCRYPTKEY* key);
OSKEL_API int KTO_GenSignature_CSP(KTO_BIN* signature, HCRYPTPROV provider, const KTO_BIN* data, int signAlgId);
OSKEL_API int KTO_VerifySign_CSP(HCRYPTPROV provider, int signAlgId, const KTO_BIN* data, const KTO_BIN* signature,
                                 HCRYPTKEY publicKey);
