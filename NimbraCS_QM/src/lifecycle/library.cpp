// The library's load and unload in a process: configuration, logs, key
// folders, and telling the session manager that this browser process ends.
#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/text.h>
#include <plat/winsock.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "lifecycle/process_state.h"
#include "qv_common/torvane_config.h"
#include "qv_common/vklog.h"
#include "tvn_link/link.h"
#include "tvn_requests/requests.h"
#include "zrqv_log.h"

namespace qvcs {
namespace {

constexpr char kMailslot[] = "\\\\.\\mailslot\\MAILSLOT_TARVOKWEB";

char g_keyDbDir[4096];
KTO_PKCS11_CTX g_pkcs11;
std::atomic<bool> g_socketsStarted{false};
std::once_flag g_exitHook;

// A folder is ready when it exists and may be written: a missing one is
// made (hidden), a read-only one is made writable.
bool Ready(const std::string& dir) {
  DWORD a = GetFileAttributesA(dir.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    if (!CreateDirectoryA(dir.c_str(), nullptr)) return false;
    SetFileAttributesA(dir.c_str(), FILE_ATTRIBUTE_HIDDEN);
    return true;
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
  return true;
}

void ChooseKeyDirectories() {
  g_keyDbDir[0] = 0;
  std::string chosen;
  if (Ready("C:\\TarvokSSL")) {
    chosen = "C:\\TarvokSSL\\Key";
  } else {
    char system[MAX_PATH] = {};
    GetSystemDirectoryA(system, sizeof system);
    std::string drive(system, strcspn(system, "\\"));
    if (!drive.empty() && Ready(drive + "\\TarvokSSL")) chosen = drive + "\\TarvokSSL" + "\\key";
  }
  if (!chosen.empty() && Ready(chosen)) plat::FillField(std::span<char>(g_keyDbDir), chosen + "\\");
  char windows[MAX_PATH] = {};
  xGetSystemWindowsDirectory(windows, sizeof windows);
  if (windows[0]) Ready(std::string(windows) + "\\yessign");
}

// The browser process as the session manager knows it; in the shell itself
// the session manager must not check that process.
std::string ProcessDieText() {
  std::string id = std::to_string(ZRQV_GetCurrentProcessId());
  char module[MAX_PATH] = {};
  GetModuleFileNameA(0, module, sizeof module);
  std::string_view path(module);
  size_t slash = path.find_last_of("\\/");
  if (plat::CompareNoCase(path.substr(slash == std::string_view::npos ? 0 : slash + 1), "explorer.exe") == 0)
    id += ":NO_PROCCHECK";
  return "PROCESSDIE\nPID=" + id + "\n";
}

void SendProcessDie() {
  const std::string text = ProcessDieText();
  HANDLE slot = CreateFileA(kMailslot, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (slot != INVALID_HANDLE_VALUE) {
    DWORD put = 0;
    WriteFile(slot, text.c_str(), static_cast<DWORD>(text.size() + 1), &put, nullptr);
    CloseHandle(slot);
    return;
  }
  WSADATA wsa;
  WSAStartup(0x0101, &wsa);
  tvn::SocketConnect(tvn::USE_PROCESSDIE, "127.0.0.1", TvnPort(), text.c_str(), {});
  WSACleanup();
}

// The process-end message goes out while the platform is still whole: from
// an exit handler that the first session sets up once it has used the
// platform (so the platform's objects outlive the handler), not from the
// library's finaliser, which runs after them. The work runs on a thread of
// its own: this thread's thread-local objects are already gone at exit.
void OnProcessExit() {
  plat::GuardedVoid([] { std::thread([] { PerformDLLDetachJob(); }).join(); });
}

__attribute__((constructor)) void NimbraCSAttach() { PerformDLLAttachJob(); }

}  // namespace

const char* KeyDbDirectory() { return g_keyDbDir; }
KTO_PKCS11_CTX& ThePkcs11Context() { return g_pkcs11; }
void MarkSocketsStarted() { g_socketsStarted = true; }
void WatchProcessEnd() {
  std::call_once(g_exitHook, [] { atexit(OnProcessExit); });
}
bool SocketsStarted() { return g_socketsStarted.load(); }

}  // namespace qvcs

using namespace qvcs;

QVCS_API int PerformDLLAttachJob(void) {
  return plat::Guarded(0, [] {
    InitCommonControls();
    memset(TheTorvaneConfig().cfgPath, 0, sizeof TheTorvaneConfig().cfgPath);
    LoadTorvaneConfig(TheTorvaneConfig());
    zrqv_log_setup("NimbraCS");
    TheVKLog().Open("NimbraCS", 0);
    TheVKLog().Write("DLL Attach");
    ChooseKeyDirectories();
    return 0;
  });
}

QVCS_API int PerformDLLDetachJob(void) {
  return plat::Guarded(0, [] {
    TheVKLog().Write("DLL Detach");
    // Without a session nothing of this process is known to the session manager.
    if (!g_socketsStarted.exchange(false)) return 0;
    SendProcessDie();
    return 0;
  });
}
