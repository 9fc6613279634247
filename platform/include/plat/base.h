/* Base types, error codes, strings, code pages, time and INI files of the
 * Windows-shaped platform layer. Handles are 32-bit values from one handle
 * table, so records that hold only handles and arrays keep their Windows size. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <plat/export.h>

#define WINAPI
#define CALLBACK
#define APIENTRY

/* A four-byte integer, unlike C++ bool: any nonzero value counts as true, so test against FALSE
   rather than comparing with TRUE. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t INT;
/* Fixed at 32 bits because the native long is 64 bits wide on 64-bit Linux, which would change
   record sizes and wraparound. */
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef char CHAR;
/* Two bytes, while wchar_t takes four on Linux; literals therefore need the u prefix, not L. */
typedef char16_t WCHAR;
typedef unsigned char UCHAR;
typedef void VOID;
typedef int32_t HRESULT;
/* The message parameters follow the pointer width, so they can carry an address; a HANDLE cannot. */
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef size_t SIZE_T;
typedef DWORD LCID;
typedef WORD LANGID;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef BOOL* LPBOOL;
typedef LONG* PLONG;

/* Every kernel, window and GDI handle is a 32-bit value. */
typedef uint32_t HANDLE;
/* These names are all aliases of one integer type, so the compiler neither catches an HDC passed
   as an HWND nor tells overloads on them apart. */
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef HANDLE HWND;
typedef HANDLE HKEY;
typedef HANDLE HDC;
typedef HANDLE HGDIOBJ;
typedef HANDLE HBITMAP;
typedef HANDLE HBRUSH;
typedef HANDLE HPEN;
typedef HANDLE HFONT;
typedef HANDLE HRGN;
typedef HANDLE HICON;
typedef HANDLE HCURSOR;
typedef HANDLE HMENU;
typedef HANDLE HHOOK;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef HANDLE HRSRC;
typedef HANDLE HPALETTE;
typedef HKEY* PHKEY;
typedef HANDLE* PHANDLE;
typedef void (*FARPROC)(void); /* cast to the real type; gcc exempts this form from cast warnings */

#define TRUE 1
#define FALSE 0
#define MAXDWORD 0xffffffffu
#ifndef NULL
#define NULL 0
#endif
#define MAX_PATH 260
/* Nonzero, so a bare truth test on a handle does not catch it; compare explicitly. */
#define INVALID_HANDLE_VALUE ((HANDLE)0xFFFFFFFFu)
#define INFINITE 0xFFFFFFFFu

#define MAKEWORD(a, b) ((WORD)(((BYTE)((a) & 0xff)) | ((WORD)((BYTE)((b) & 0xff))) << 8))
/* The low word comes first: MAKELONG(0x5678, 0x1234) is 0x12345678. The result is signed, so a
   high word of 0x8000 or more makes it negative. */
#define MAKELONG(a, b) ((LONG)(((WORD)((a) & 0xffff)) | ((DWORD)((WORD)((b) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
/* Takes bits 16 to 31 even of a 64-bit argument. The result is unsigned: a packed coordinate of -5
   reads back as 65531 unless cast to SHORT. */
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
/* The primary language fills the low 10 bits and the sublanguage the bits above: MAKELANGID(0x12,
   1) is 0x0412, and PRIMARYLANGID gives back 0x12. */
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid) & 0x3ff)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* HRESULT codes shared by the file, shell and COM services. */
#define S_OK ((HRESULT)0)
/* Positive, so SUCCEEDED accepts it; a caller that must tell it from full success compares with
   S_OK. */
#define S_FALSE ((HRESULT)1)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
/* Puts the low 16 bits of the code under facility 7 and sets the failure bit: 5
   (ERROR_ACCESS_DENIED) becomes 0x80070005, which is E_ACCESSDENIED. Zero and values already
   negative as an HRESULT pass through, so converting twice changes nothing. The argument is
   evaluated more than once, so it must have no side effects. */
#define HRESULT_FROM_WIN32(x) ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x) & 0x0000FFFF) | (7 << 16) | 0x80000000)))

/* Error codes (GetLastError). */
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_NOT_LOCKED 158L
#define ERROR_DIRECTORY 267L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_MORE_DATA 234L
#define WAIT_TIMEOUT_ERROR 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_OLD_WIN_VERSION 1150L
#define ERROR_CANCELLED 1223L
#define ERROR_NOT_FOUND 1168L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_TIMEOUT 1460L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_KEY_DELETED 1018L

/* Code pages. */
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define CP_949 949
#define MB_PRECOMPOSED 0x1
#define MB_ERR_INVALID_CHARS 0x8

/* Join the halves as ((ULONGLONG)high << 32) | low. The struct is only 4-byte aligned, so casting
   its address to a ULONGLONG pointer may misalign the access. */
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

/* The weekday sits between month and day, so a positional initialiser must supply it before wDay. */
typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

/* Holds a real pointer, so its size follows the build: 12 bytes with 32-bit pointers, 24 with
   64-bit ones once padding is added. */
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* Errors */
PLAT_API DWORD GetLastError(void);
PLAT_API void SetLastError(DWORD code);

/* Handles: one table for every kernel object; CloseHandle releases any of them. */
PLAT_API BOOL CloseHandle(HANDLE h);
PLAT_API BOOL DuplicateHandleRef(HANDLE h); /* one more reference, same handle */

/* Code pages: CP_ACP is the machine's ANSI code page (949). */
PLAT_API int MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR src, int srclen, LPWSTR dst, int dstlen);
/* Source length counts 16-bit units but destination length counts bytes: one Hangul syllable is
   one unit, two bytes in code page 949 and three in UTF-8. */
PLAT_API int WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR src, int srclen, LPSTR dst, int dstlen, LPCSTR defchar, LPBOOL useddef);
PLAT_API UINT GetACP(void);
/* What a code page looks like; FALSE (ERROR_INVALID_PARAMETER) for a code page
 * the machine cannot convert. */
#define MAX_LEADBYTES 12
#define MAX_DEFAULTCHAR 2
/* The twelve lead bytes leave room for five ranges and the closing pair. The arrays end at byte
   18, and alignment pads the record to 20. */
typedef struct _cpinfo {
  UINT MaxCharSize;
  BYTE DefaultChar[MAX_DEFAULTCHAR];
  BYTE LeadByte[MAX_LEADBYTES]; /* pairs of lead-byte ranges, ended by 0, 0 */
} CPINFO, *LPCPINFO;
PLAT_API BOOL GetCPInfo(UINT cp, LPCPINFO info);
/* Judges a byte without its context. In code page 949 a trail byte may also fall in the lead
   range, as in B0 A1, so scan from a known character boundary. */
PLAT_API BOOL IsDBCSLeadByte(BYTE b);
PLAT_API LPSTR CharNextA(LPCSTR p);
/* Needs the start of the text because a byte alone does not show whether it is a trail byte. */
PLAT_API LPSTR CharPrevA(LPCSTR start, LPCSTR p);

/* Strings */
PLAT_API int lstrlenA(LPCSTR s);
PLAT_API int lstrlenW(LPCWSTR s);
PLAT_API LPSTR lstrcpyA(LPSTR dst, LPCSTR src);
PLAT_API LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int n);
PLAT_API LPSTR lstrcatA(LPSTR dst, LPCSTR src);
PLAT_API int lstrcmpA(LPCSTR a, LPCSTR b);
PLAT_API int lstrcmpiA(LPCSTR a, LPCSTR b);
PLAT_API int lstrcmpW(LPCWSTR a, LPCWSTR b);
PLAT_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);
PLAT_API LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
PLAT_API LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
PLAT_API int _stricmp(const char* a, const char* b);
PLAT_API int _strnicmp(const char* a, const char* b, size_t n);
PLAT_API int _wcsicmp(const WCHAR* a, const WCHAR* b);
/* The C library's wcslen expects four-byte wchar_t on Linux and cannot measure WCHAR text. */
PLAT_API size_t wcslen16(const WCHAR* s);

/* a*b/c with a 64-bit product, rounded half away from zero; -1 when c is 0 or the result overflows. */
PLAT_API int MulDiv(int a, int b, int c);

/* Time */
PLAT_API void GetLocalTime(LPSYSTEMTIME st);
PLAT_API void GetSystemTime(LPSYSTEMTIME st);
PLAT_API void GetSystemTimeAsFileTime(LPFILETIME ft);
PLAT_API BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
PLAT_API BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
PLAT_API BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local);
/* The 32-bit millisecond count wraps after about 49.7 days. Measure spans by unsigned subtraction,
   which survives one wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms. */
PLAT_API DWORD GetTickCount(void);
PLAT_API ULONGLONG GetTickCount64(void);
PLAT_API void Sleep(DWORD ms);

/* INI files (private profile), by Windows path. */
PLAT_API DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR out, DWORD size, LPCSTR file);
/* The default is signed but the result is not: -1 comes back as 0xFFFFFFFF, so cast to INT before
   testing for negatives. */
PLAT_API UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT def, LPCSTR file);
PLAT_API BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);
PLAT_API DWORD GetPrivateProfileSectionNamesA(LPSTR out, DWORD size, LPCSTR file);
/* Zero, so it cannot be tested with a bit mask; LPTR therefore equals LMEM_ZEROINIT. */
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
