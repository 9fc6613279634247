/* Between processes of one machine root: mailslots and the window-message bus.
 *
 * Mailslots "\\.\mailslot\NAME" are datagram sockets in <root>/ipc/mailslot/.
 * The bus lives in <root>/ipc/windows/: a process publishes a top-level window
 * (class, title) there and receives the messages other processes send to it
 * (WM_COPYDATA with its data); any process can find a published window by class
 * and title and send to it with a time-out. The in-process window system uses
 * the same calls for windows of other processes. <root>/ipc is private to the
 * user (0700). */
#pragma once
#include <plat/base.h>

#ifndef WM_COPYDATA
#define WM_COPYDATA 0x004A
#endif
#ifndef PLAT_COPYDATASTRUCT_DEFINED
#define PLAT_COPYDATASTRUCT_DEFINED
typedef struct tagCOPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  LPVOID lpData;
} COPYDATASTRUCT, *PCOPYDATASTRUCT;
#endif
#ifndef SMTO_NORMAL
#define SMTO_NORMAL 0x0000
#define SMTO_BLOCK 0x0001
#define SMTO_ABORTIFHUNG 0x0002
#endif
#define MAILSLOT_WAIT_FOREVER ((DWORD)-1)
#define MAILSLOT_NO_MESSAGE ((DWORD)-1)
#ifndef ERROR_SEM_TIMEOUT
#define ERROR_SEM_TIMEOUT 121L
#endif
#ifndef ERROR_PIPE_BUSY
#define ERROR_PIPE_BUSY 231L
#endif

/* ---- Mailslots ---- */
PLAT_API HANDLE CreateMailslotA(LPCSTR name, DWORD max_message, DWORD read_timeout, LPSECURITY_ATTRIBUTES sa);
PLAT_API BOOL GetMailslotInfo(HANDLE slot, LPDWORD max_message, LPDWORD next_size, LPDWORD count, LPDWORD read_timeout);
PLAT_API BOOL SetMailslotInfo(HANDLE slot, DWORD read_timeout);
/* True for "\\.\mailslot\..." (either separator, any case). */
PLAT_API BOOL PlatIpcIsMailslotName(LPCSTR name);
/* The writing end, as CreateFileA(name, GENERIC_WRITE, ..., OPEN_EXISTING) gives it:
 * INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when no process serves the name. */
PLAT_API HANDLE PlatIpcOpenMailslot(LPCSTR name);
/* ReadFile and WriteFile on ipc handles (one message per call). FALSE with
 * ERROR_INVALID_HANDLE for a handle that is not one of ours. */
PLAT_API BOOL PlatIpcRead(HANDLE h, LPVOID buf, DWORD size, LPDWORD read);
PLAT_API BOOL PlatIpcWrite(HANDLE h, LPCVOID buf, DWORD size, LPDWORD written);

/* ---- The window-message bus ---- */
/* Called for each message sent to a published window, on the bus's thread of
 * that window. For WM_COPYDATA lparam points to a COPYDATASTRUCT whose data is
 * valid during the call. */
typedef LRESULT (*PLAT_IPC_WNDPROC)(void* ctx, UINT msg, WPARAM wparam, LPARAM lparam);
/* Publishes a top-level window; the handle (CloseHandle) withdraws it. */
PLAT_API HANDLE PlatIpcPublishWindow(LPCSTR cls, LPCSTR title, PLAT_IPC_WNDPROC proc, void* ctx);
/* A published window of any process by class and title (null matches any,
 * names compare without regard to case); a handle to close, or 0. */
PLAT_API HANDLE PlatIpcFindWindowA(LPCSTR cls, LPCSTR title);
/* Sends and waits at most timeout_ms for the answer. 0 with ERROR_TIMEOUT or
 * ERROR_INVALID_WINDOW_HANDLE (window gone); non-zero with *result otherwise. */
PLAT_API LRESULT PlatIpcSendMessageTimeoutA(HANDLE window, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags,
                                            UINT timeout_ms, DWORD_PTR* result);

#ifdef __cplusplus
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat::ipc {

struct WindowMessage {
  UINT msg = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;  // for WM_COPYDATA: the sender's value (meaningless here)
  bool copydata = false;
  ULONG_PTR kind = 0;  // COPYDATASTRUCT.dwData
  std::vector<uint8_t> data;
  DWORD sender_pid = 0;
};
using WindowHandler = std::function<LRESULT(const WindowMessage&)>;

/* A window on the bus until the object goes away. */
class PLAT_CXX PublishedWindow {
 public:
  static std::unique_ptr<PublishedWindow> Publish(std::string_view cls, std::string_view title, WindowHandler handler);
  virtual ~PublishedWindow() = default;
};

/* One request of the bus as it arrives (number, wParam, lParam, and for
 * WM_COPYDATA the kind and the bytes, little-endian); nullopt when malformed. */
PLAT_CXX std::optional<WindowMessage> ParseBusMessage(std::span<const uint8_t> body);

struct RemoteWindow {
  std::string id;
  std::string cls, title;
  DWORD pid = 0;
};
/* Live published windows of this machine root (stale entries are removed). */
PLAT_CXX std::vector<RemoteWindow> ListWindows();
PLAT_CXX std::optional<RemoteWindow> FindWindow(const char* cls, const char* title);
/* false with GetLastError on failure; *result gets the handler's answer. */
PLAT_CXX bool SendMessageTo(const RemoteWindow& w, UINT msg, WPARAM wparam, LPARAM lparam, const COPYDATASTRUCT* cds,
                            DWORD timeout_ms, LRESULT* result);

}  // namespace plat::ipc
#endif
