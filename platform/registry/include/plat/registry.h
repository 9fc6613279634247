/* The registry, file-backed in the machine root. */
#pragma once
#include <plat/base.h>

/* The predefined keys are fixed numbers, not allocated handles: each maps straight to a folder
   below the registry root, and closing one succeeds without releasing anything. HKEY_CLASSES_ROOT
   maps to HKLM/SOFTWARE/Classes, so a write through it changes the HKLM tree. */
#define HKEY_CLASSES_ROOT ((HKEY)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)0x80000002u)
#define HKEY_USERS ((HKEY)0x80000003u)
#define HKEY_CURRENT_CONFIG ((HKEY)0x80000005u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2
/* Open and create ignore these rights; a change is judged when made, by the folder it reaches. */
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
typedef DWORD REGSAM;

PLAT_API LONG RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY out);
PLAT_API LONG RegOpenKeyA(HKEY key, LPCSTR sub, PHKEY out);
PLAT_API LONG RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD disposition);
PLAT_API LONG RegCreateKeyA(HKEY key, LPCSTR sub, PHKEY out);
PLAT_API LONG RegCloseKey(HKEY key);
/* With null data only the size is returned; a 6-byte value and *size 4 give ERROR_MORE_DATA and
   set *size to 6. */
PLAT_API LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
/* String types are stored as ANSI and widened here, so sizes count UTF-16 bytes: "abc" takes 6. */
PLAT_API LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
PLAT_API LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
PLAT_API LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
PLAT_API LONG RegDeleteValueA(HKEY key, LPCSTR name);
PLAT_API LONG RegDeleteKeyA(HKEY key, LPCSTR sub);
/* Each call lists and sorts the subkeys afresh, so deleting one shifts later indexes. *name_size
   must count the terminator going in but excludes it coming out: "Run" needs 4 and returns 3. */
PLAT_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved, LPSTR cls, LPDWORD cls_size, LPFILETIME written);
PLAT_API LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size);
PLAT_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size);
PLAT_API LONG RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD cls_size, LPDWORD reserved, LPDWORD subkeys, LPDWORD max_subkey_len, LPDWORD max_cls_len, LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD sd_size, LPFILETIME written);
