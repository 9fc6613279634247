/* System answers: version, tokens and integrity, processes, language, environment, names. */
#pragma once
#include <plat/base.h>

/* Declares the Win32-style records and calls that tell a program about the system it runs on, from
   version and process token to process list, language and environment. Version and process records
   begin with their own size, which the caller sets before the call. Tokens and snapshots are
   opened first, and their handle then goes to the calls that read them. */
typedef struct _OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA;

/* Begins with the same fields as OSVERSIONINFOA, so GetVersionExA can take either record through
   one pointer type and tell them apart by the size field. */
typedef struct _OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

#ifdef __cplusplus
/* Five DWORDs and 128 characters: 20 + 128 = 148. The longer record adds three WORDs and two
   BYTEs, 8 more. */
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA");
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "OSVERSIONINFOEXA");
#endif

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
/* Each part is one bit, and its position picks a 3-bit field in the condition mask:
   VER_MAJORVERSION is bit 1, so its condition sits in mask bits 3 to 5. */
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ALL_ACCESS 0xF01FF

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenElevation = 20,
  TokenElevationType = 18,
  TokenIntegrityLevel = 25,
} TOKEN_INFORMATION_CLASS;

/* A SID as bytes: revision, count, 6-byte authority, count sub-authorities. */
typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY;
/* SubAuthority is the start of an array with SubAuthorityCount entries; sizeof(SID) has room for
   one. */
typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
} SID, *PSID;
typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES;
/* GetTokenInformation places the SID right behind this record, so Sid points into the caller's own
   buffer and is good only as long as that buffer. */
typedef struct _TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
} TOKEN_MANDATORY_LABEL, *PTOKEN_MANDATORY_LABEL;
typedef struct _TOKEN_ELEVATION {
  DWORD TokenIsElevated;
} TOKEN_ELEVATION;

/* The levels rise with the number, so they can be compared with >=. */
#define SECURITY_MANDATORY_UNTRUSTED_RID 0x0000
#define SECURITY_MANDATORY_LOW_RID 0x1000
#define SECURITY_MANDATORY_MEDIUM_RID 0x2000
#define SECURITY_MANDATORY_MEDIUM_PLUS_RID 0x2100
#define SECURITY_MANDATORY_HIGH_RID 0x3000
#define SECURITY_MANDATORY_SYSTEM_RID 0x4000

#define TH32CS_SNAPPROCESS 0x00000002
typedef struct tagPROCESSENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  CHAR szExeFile[MAX_PATH];
} PROCESSENTRY32, *LPPROCESSENTRY32;

/* Primary languages, the low 10 bits of a LANGID. Korean with the default sublanguage is (1 << 10)
   | 0x12 = 0x0412. */
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define LANG_KOREAN 0x12
#define LANG_JAPANESE 0x11
#define LANG_CHINESE 0x04
#define SUBLANG_DEFAULT 0x01

PLAT_API BOOL GetVersionExA(LPOSVERSIONINFOA info);
PLAT_API DWORD GetVersion(void);
/* The condition mask starts at 0 and gets one VerSetConditionMask call per part to be compared. */
PLAT_API BOOL VerifyVersionInfoA(LPOSVERSIONINFOEXA info, DWORD type_mask, ULONGLONG condition_mask);
PLAT_API ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD type_bit, BYTE condition);

PLAT_API HANDLE GetCurrentProcess(void);
PLAT_API DWORD GetCurrentProcessId(void);
PLAT_API DWORD GetCurrentThreadId(void);
PLAT_API BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
/* A first call with a null info fails but reports the size needed. */
PLAT_API BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size, LPDWORD needed);
PLAT_API BYTE* GetSidSubAuthorityCount(PSID sid);
PLAT_API DWORD* GetSidSubAuthority(PSID sid, DWORD index);
PLAT_API HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
PLAT_API BOOL Process32First(HANDLE snap, LPPROCESSENTRY32 entry);
PLAT_API BOOL Process32Next(HANDLE snap, LPPROCESSENTRY32 entry);
PLAT_API DWORD PlatParentProcessId(DWORD pid);
/* The image name of a process as the process list shows it ("x.exe"): the
 * length copied into out (cut to size - 1, terminated), 0 when there is no
 * such process. */
PLAT_API DWORD PlatProcessImageName(DWORD pid, LPSTR out, DWORD size);
/* The host port that serves this machine's 127.0.0.1 port: the machine's
 * [loopback] entry for it, else the port itself. */
PLAT_API int PlatLoopbackPort(int port);

PLAT_API LANGID GetSystemDefaultLangID(void);
PLAT_API LANGID GetUserDefaultLangID(void);
PLAT_API LCID GetSystemDefaultLCID(void);
PLAT_API LCID GetUserDefaultLCID(void);
/* Gives the length without the terminator when the value fits, or the size with it when it does
   not; a result of size or more means nothing was copied. */
PLAT_API DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR out, DWORD size);
PLAT_API BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
PLAT_API DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR out, DWORD size);
PLAT_API BOOL GetComputerNameA(LPSTR out, LPDWORD size);
PLAT_API BOOL GetUserNameA(LPSTR out, LPDWORD size);
