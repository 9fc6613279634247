/* Processes: CreateProcessA starts a machine-root program (its host file)
 * with an argument vector and the machine root pinned, never through a
 * shell; OpenProcess, GetModuleBaseNameA and TerminateProcess reach a
 * running process by id through a pidfd, so a handle never lands on a
 * process that took a reused id after it was opened. */
#pragma once
#include <plat/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STARTF_USESHOWWINDOW 0x00000001
#define CREATE_NO_WINDOW 0x08000000
#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_READ 0x0010
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS 0x001FFFFF

typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

/* application: the program's Windows path (a machine-root program with the
 * ".exe" ending); commandLine: blank-separated or quoted pieces, the first
 * naming the program (it is not passed on), the others its arguments; null
 * or empty gives none. Windows of the started program are not shown anyway:
 * STARTF_USESHOWWINDOW and the show state are accepted and mean nothing here.
 * Handles are not inherited. Errors: ERROR_FILE_NOT_FOUND (no such program),
 * ERROR_ACCESS_DENIED (not runnable), ERROR_INVALID_PARAMETER. The caller
 * closes both handles of info (hThread is a placeholder). */
PLAT_API BOOL CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                             LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags, LPVOID environment,
                             LPCSTR currentDirectory, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION info);
/* A handle to a running process of this user, or 0 (ERROR_INVALID_PARAMETER
 * for an id that names no process, ERROR_ACCESS_DENIED for another user's). */
PLAT_API HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);
/* The image file name of the process ("Torvane.exe"; a host program without
 * an ending gets ".exe", as the process list shows it); module must be 0. The
 * length copied (cut to size - 1, terminated), 0 on failure. */
PLAT_API DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size);
/* Ends the process (SIGKILL); FALSE when it has already ended or the handle
 * is not a process. */
PLAT_API BOOL TerminateProcess(HANDLE process, UINT exitCode);
/* The process id behind a handle, 0 when it is not a process. */
PLAT_API DWORD GetProcessId(HANDLE process);

#ifdef __cplusplus
}
#endif
