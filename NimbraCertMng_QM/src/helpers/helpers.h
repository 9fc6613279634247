// Small internal helpers of the certificate manager: text, DN values, code
// pages, nick names, folders, the platform test and versions. None is
// exported. Results marked "allocated" come from malloc; qvCertMng_Free or
// free() releases them.
#pragma once
#include <plat/base.h>

struct KTO_CERT_INFO;

namespace certmng {

void qvCertMng_Free(void* p);
void qvCertMng_RTrim(char* s);
void qvCertMng_RTrimW(WCHAR* s);
void qvCertMng_Reverse(char* s);
void qvCertMng_ReverseW(WCHAR* s);
void qvCertMng_LTrim(char* s);
void qvCertMng_LTrimW(WCHAR* s);

// The system drive ("C:") and "\Program Files", whatever ProgramFiles says. out: 260 bytes.
void qvCertMng_GetSysDriveProgramFiles(char* out);
// 0, or -1 when the PEM does not decode or the certificate cannot be parsed.
int qvCertMng_GetCertInfoFromPEM(const char* pem, KTO_CERT_INFO* out);

// Allocated: the value of the n-th (from 1) attribute of that name, case ignored; or null.
char* qvCertMng_GetDNValue(const char* dn, const char* name, int n);
WCHAR* qvCertMng_GetDNValueW(const WCHAR* dn, const WCHAR* name, int n);
// Allocated conversions between UTF-16 and the code page (949 when installed).
char* qvCertMng_ToMultiByte(const WCHAR* text);
WCHAR* qvCertMng_ToWideChar(const char* text);
// Allocated: the trimmed part before (0) or after (1) the last "-", or null.
char* qvCertMng_SplitNickName(int part, const char* nick);
// 0 with the root drive ("C:\") in out (4 bytes at least), or -1 with "C:\".
int qvCertMng_GetRootDrive(char* out);
// Allocated: the program-files path and "\Brenmoor\CertStorage".
char* qvCertMng_GetCertStorageDir();
// 1 on a Windows NT platform, else 0.
int IsUnicodeSupported();
// 0 with "a.b.c.d" of the file's version in out (size bytes cleared first), or -1.
int GetLibVerInfo(const char* path, char* out, int size);
// 1 when the text has four parts (split at ".", tab, newline), else 0 with out unchanged.
int ParseVersionString(int out[4], char* text);
// 1 with a − b of the first unequal part (0 when equal) in *diff, else 0.
int CompareVersionString(const char* a, const char* b, int* diff);

}  // namespace certmng
