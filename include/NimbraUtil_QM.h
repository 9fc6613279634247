/* NimbraUtil_QM: the security utility services. The acceptable-certificate
 * filter, error texts, and string, code-page and DN helpers. Memory this
 * library hands out is released with ZRQV_Free. */
#pragma once
#include <NimbraCertMng_QM.h>
#include <plat/base.h>
#include <tarvok/certinfo.h>
#include <tarvok/common.h>

#define UTIL_API PLAT_API

/* ---- the acceptable-CA filter ---- */
typedef enum CAFilterMode {
  CA_FILTER_NAME_LIST = 0,   /* the DER name list decides; the issuer text only narrows */
  CA_FILTER_ISSUER_TEXT = 1  /* the issuer text alone decides */
} CAFilterMode;

#ifndef NIMBRA_CANAMENODE_DEFINED
#define NIMBRA_CANAMENODE_DEFINED
/* One acceptable issuer: the DER of its Name. Caller-owned, never modified. */
typedef struct CANameNode {
  KTO_BIN* name;
  struct CANameNode* next;
} CANameNode;
#endif

/* 1 when the certificate is acceptable, 0 when not (and for every failure).
 * issuerText: entries "NAME[:policy[|yyyy-mm-dd]]..." separated by ",". */
UTIL_API int ZRQV_IsAcceptableCert(int mode, CANameNode* list, const char* issuerText, const unsigned char* certDer,
                                   int certLen);
/* 0 when the user's MY store holds a certificate the filter accepts (any
 * certificate when list and issuerText are both null), else -1. */
UTIL_API int CheckAvailableCertFromCSP(int mode, CANameNode* list, const char* issuerText);
/* 0 when the CryptoAPI functions the CSP routes use are all present, else -1. */
UTIL_API int CheckClientSystemForCSP(void);

/* ---- error texts ---- */
/* Stores code in *outCode (when given) and, for a known code, its text in the
 * current language into outText (1,024 bytes), detail in place of its %s
 * (null reads as empty). Unknown codes leave outText as it was. Returns code. */
UTIL_API int ZRQV_SetErrCodeMsg(int code, const char* detail, int* outCode, char* outText);
/* rv + 5000 into *outCode; the PKCS#11 name of rv (or its text) into outText. */
UTIL_API int PKCS11_SetErrCodeMsg(unsigned long rv, const char* unused, int* outCode, char* outText);
/* 0 valid, 1 warning, 2 error; the message of a path-validation code into out
 * (1,024 bytes); for time-related results the Korean time into timeOut (may be null). */
UTIL_API int SetVerifyCertErrMsg(int code, char* out, char* timeOut);

/* ---- string, code-page and DN helpers ---- */
UTIL_API void trim(char* text);          /* trailing blanks, tabs, CR, LF */
UTIL_API void trimW(WCHAR* text);
UTIL_API void trim_leading(char* text);  /* leading blanks, tabs, CR, LF */
UTIL_API void trim_leadingW(WCHAR* text);
UTIL_API void reverse(char* text);
/* New code-page 949 (UTF-16) copies, or null; ZRQV_Free releases them. */
UTIL_API char* xWideCharToMultiByte(const WCHAR* text);
UTIL_API WCHAR* xMultiByteToWideChar(const char* text);
/* New copy of the value of the n-th (from 1) attribute named attr (case
 * ignored, exact length), or null. */
UTIL_API char* ZRQV_GetRDNField(const char* dn, const char* attr, int n);
UTIL_API WCHAR* ZRQV_GetRDNFieldW(const WCHAR* dn, const WCHAR* attr, int n);
UTIL_API void ZRQV_Free(void* memory);
/* 0 with the certificate information of a PEM certificate, or -1. */
UTIL_API int ZRQV_ExtractCertInfo(const char* certText, KTO_CERT_INFO* out);
/* New copy of the trimmed part before (0) or after (1) the last "-", or null. */
UTIL_API char* ZRQV30_Get_Item_From_Nickname(const char* nickName, int item);
/* Index of the first item with this subject and issuer (case ignored), or -1. */
UTIL_API int GetMatchedListIndex_FILE(FileCertList* list, const char* subject, const char* issuer);
UTIL_API int GetMatchedListIndex_ICCARD(SmartCardCertList* list, const char* subject, const char* issuer);
UTIL_API int GetMatchedListIndex_USBTOKEN(USBTokenCertList* list, const char* subject, const char* issuer);
UTIL_API int GetMatchedListIndex_MobilePhone(MobilePhoneCertList* list, const char* subject, const char* issuer);
/* The program-files folder: ProgramFiles, else "<system drive>\Program Files". out: 260 bytes. */
UTIL_API void GetProgramFilesDir(char* out);
/* 1 on a Windows NT platform, else 0. */
UTIL_API int IsUnicodeSupported(void);
