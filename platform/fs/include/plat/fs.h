/* Files, directories, drives, find-first/next, special folders and temp paths,
 * by Windows path over the machine root. */
#pragma once
#include <plat/base.h>

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x1
#define FILE_SHARE_WRITE 0x2
#define FILE_SHARE_DELETE 0x4
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x1
#define FILE_ATTRIBUTE_HIDDEN 0x2
#define FILE_ATTRIBUTE_SYSTEM 0x4
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_ARCHIVE 0x20
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define MOVEFILE_REPLACE_EXISTING 0x1
#define MOVEFILE_COPY_ALLOWED 0x2
#define MOVEFILE_WRITE_THROUGH 0x8

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

/* SHGetFolderPath ids */
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_INTERNET_CACHE 0x0020
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROFILE 0x0028
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0

typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

/* Files */
PLAT_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags, HANDLE tmpl);
PLAT_API HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags, HANDLE tmpl);
PLAT_API BOOL ReadFile(HANDLE f, LPVOID buf, DWORD n, LPDWORD read, LPVOID overlapped);
PLAT_API BOOL WriteFile(HANDLE f, LPCVOID buf, DWORD n, LPDWORD written, LPVOID overlapped);
PLAT_API DWORD SetFilePointer(HANDLE f, LONG dist, PLONG high, DWORD method);
PLAT_API BOOL SetEndOfFile(HANDLE f);
PLAT_API BOOL FlushFileBuffers(HANDLE f);
PLAT_API DWORD GetFileSize(HANDLE f, LPDWORD high);
PLAT_API BOOL GetFileTime(HANDLE f, LPFILETIME created, LPFILETIME accessed, LPFILETIME written);
/* Byte-range locks. Only Offset and OffsetHigh (where a region starts) are read. */
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
#define LOCKFILE_FAIL_IMMEDIATELY 0x1
#define LOCKFILE_EXCLUSIVE_LOCK 0x2
/* Locks a region of an open file for this handle until it is unlocked or the
 * handle closed, kept out of every other handle's lock of it (in this process
 * or another): shared, or exclusive with LOCKFILE_EXCLUSIVE_LOCK. Waits for the
 * region unless LOCKFILE_FAIL_IMMEDIATELY, which answers ERROR_LOCK_VIOLATION.
 * Unlike Windows the lock binds only callers that lock (reads and writes are
 * not refused), an exclusive lock needs a handle opened for writing
 * (ERROR_ACCESS_DENIED), and a region overlapping one this handle holds is
 * refused with ERROR_LOCK_VIOLATION. A region of no bytes locks nothing. */
PLAT_API BOOL LockFileEx(HANDLE f, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED at);
/* Unlocks a region exactly as this handle locked it; ERROR_NOT_LOCKED for any other. */
PLAT_API BOOL UnlockFileEx(HANDLE f, DWORD reserved, DWORD bytes_low, DWORD bytes_high, LPOVERLAPPED at);
PLAT_API BOOL DeleteFileA(LPCSTR name);
PLAT_API BOOL DeleteFileW(LPCWSTR name);
PLAT_API BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists);
PLAT_API BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists);
PLAT_API BOOL MoveFileA(LPCSTR from, LPCSTR to);
PLAT_API BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
/* One file of an entry written whole: its path, its new content and flags. */
typedef struct _PLAT_WHOLE_FILE {
  LPCSTR name;
  LPCVOID data;
  DWORD size;
  DWORD flags;
} PLAT_WHOLE_FILE;
/* The file holds a key or another secret: made new, it is the user's alone
 * (0600) whatever the umask. Without it a new file has what open(2) gives
 * under the umask; a file that exists keeps its mode either way. */
#define PLAT_WHOLE_FILE_SECRET 0x1
/* Replaces files as one entry: every new content is written beside its target
 * and flushed, then each is renamed in; after a failure every file is as it was
 * and no temporary is left. FALSE with the last error (ERROR_DISK_FULL or
 * ERROR_WRITE_FAULT when content could not be written) and *failed the file at fault. */
PLAT_API BOOL PlatWriteFilesWholeA(const PLAT_WHOLE_FILE* files, DWORD count, LPDWORD failed);
/* The same for one file: the old file or the new one, never a cut one. */
PLAT_API BOOL PlatWriteFileWholeA(LPCSTR name, LPCVOID data, DWORD size);
/* Puts a file already written beside a target (in its folder) in the target's
 * place as PlatWriteFileWholeA puts new content: flushed first, given the old
 * file's mode, renamed in, the folder flushed; the target is the old file or
 * the new one after any failure. The written file is gone either way. */
PLAT_API BOOL PlatReplaceFileA(LPCSTR target, LPCSTR written);
/* Whether two paths name one file however they are spelt (case, repeated or
 * trailing separators, "." and "..", links): one volume and file index when the
 * file exists, else one folder and one name without regard to case. */
PLAT_API BOOL PlatSameFileA(LPCSTR a, LPCSTR b);
/* Takes the machine's lock of that name (letters, digits, "-" and "_", at most
 * 64) for every process of the machine, waiting while another handle holds
 * it, as a named mutex that spans processes; CloseHandle (or the end of the
 * process) lets it go. Not re-entrant: a second take in one process waits too.
 * Null with the last error when it cannot be taken. */
PLAT_API HANDLE PlatLockMachine(LPCSTR name);
PLAT_API DWORD GetFileAttributesA(LPCSTR name);
PLAT_API DWORD GetFileAttributesW(LPCWSTR name);
PLAT_API BOOL SetFileAttributesA(LPCSTR name, DWORD attrs);
/* Only the owner may reach the file or folder (group and others lose every
 * right: 0700 folders, files keep only the owner's bits), as a DACL granting
 * the owner alone does on Windows. For caches of secrets. */
PLAT_API BOOL PlatSetOwnerOnly(LPCSTR name);
PLAT_API BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa);
PLAT_API BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
PLAT_API BOOL RemoveDirectoryA(LPCSTR name);
PLAT_API BOOL RemoveDirectoryW(LPCWSTR name);
PLAT_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
PLAT_API HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
PLAT_API BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
PLAT_API BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
PLAT_API BOOL FindClose(HANDLE find);
/* What identifies an open file: volume serial and file index together name one
 * file however its path is spelt. */
typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
PLAT_API BOOL GetFileInformationByHandle(HANDLE f, LPBY_HANDLE_FILE_INFORMATION info);
PLAT_API DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR out, LPSTR* filepart);
PLAT_API DWORD GetCurrentDirectoryA(DWORD size, LPSTR out);
PLAT_API BOOL SetCurrentDirectoryA(LPCSTR path);
PLAT_API UINT GetTempFileNameA(LPCSTR dir, LPCSTR prefix, UINT unique, LPSTR out);

/* Drives */
PLAT_API DWORD GetLogicalDrives(void);
PLAT_API DWORD GetLogicalDriveStringsA(DWORD size, LPSTR out);
PLAT_API UINT GetDriveTypeA(LPCSTR root);
PLAT_API BOOL GetVolumeInformationA(LPCSTR root, LPSTR label, DWORD label_size, LPDWORD serial, LPDWORD max_component, LPDWORD fs_flags, LPSTR fs_name, DWORD fs_name_size);
PLAT_API BOOL GetDiskFreeSpaceExA(LPCSTR dir, ULONGLONG* free_to_caller, ULONGLONG* total, ULONGLONG* total_free);
PLAT_API UINT SetErrorMode(UINT mode);

/* Special folders */
PLAT_API UINT GetSystemDirectoryA(LPSTR out, UINT size);
PLAT_API UINT GetWindowsDirectoryA(LPSTR out, UINT size);
PLAT_API DWORD GetTempPathA(DWORD size, LPSTR out);
PLAT_API HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, LPSTR path);
PLAT_API HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
PLAT_API BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int folder, BOOL create);

#ifdef __cplusplus
#include <plat/secure.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
namespace plat {
/* The whole content of a file into out (cleared first): true, or false with
 * the last error set: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when there
 * is none, another code when it is there and cannot be read to its end. A read
 * that fails midway fails the whole: what it had read is never taken for the
 * file. The block it reads through is wiped, so a wiping out holds a secret.
 * A file of more than limit bytes fails with ERROR_FILE_TOO_LARGE once limit + 1
 * bytes are read, so the file's size never decides what is held. */
template <class Out>
bool ReadFileWholeInto(std::string_view winpath, Out& out, size_t limit = SIZE_MAX) {
  out.clear();
  const std::string name(winpath);
  HANDLE f = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  char block[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    // One byte past the limit tells a file that holds more.
    const size_t want = limit == SIZE_MAX ? sizeof block : std::min(sizeof block, limit + 1 - out.size());
    if (!ReadFile(f, block, DWORD(want), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out.insert(out.end(), block, block + got);
    if (out.size() > limit) {
      out.clear();
      SetLastError(ERROR_FILE_TOO_LARGE);
      ok = false;
      break;
    }
  }
  Wipe(block, sizeof block);
  const DWORD error = GetLastError();
  CloseHandle(f);
  SetLastError(error);
  return ok;
}
/* The same as a text, or nullopt. */
inline std::optional<std::string> ReadFileWhole(std::string_view winpath) {
  std::string out;
  if (!ReadFileWholeInto(winpath, out)) return std::nullopt;
  return out;
}
/* True when the path, resolved as opening it resolves it (".", "..", repeated
 * separators, letter case, links followed), lies in folder (resolved alike) or
 * is folder; false when either cannot be resolved. */
PLAT_CXX bool PathLeadsInto(std::string_view winpath, std::string_view folder);
}  // namespace plat
#endif
