// The hardware-information collectors of the yessign profile: one of two
// outside libraries, run on a worker thread while the operation's thread
// keeps its window messages flowing. A collector that is late is left to end
// on its own: it writes only into its own collection and unloads the library
// it was given when it ends; nothing is killed.
#pragma once
#include <plat/base.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace nimbra::cmp {

constexpr uint32_t kCollectorIpinside = 0x1000;
constexpr uint32_t kCollectorNpLog = 0x2000;
constexpr size_t kHwInfoSize = 2048;
constexpr size_t kIpinsideRecordSize = 3392;
constexpr size_t kInvokerResultChars = 260;

// One collection: what its collector thread writes, and who unloads its library.
struct HwCollection {
  std::atomic<int32_t> gnStateGetHwInfo{-1};  // -1 running, 0 failed, 1 done
  uint32_t length = 0;
  char buffer[kHwInfoSize] = {};
  HMODULE module = 0;
  bool loadedHere = false;
  uint32_t options = 0;
  std::mutex lock;
  bool ended = false;      // the thread has finished (or never ran)
  bool abandoned = false;  // the operation stopped waiting; the thread unloads
};

// The collection in progress in this process, one at a time: its state, text
// and library, shared by the operation's thread and the collector's thread.
std::shared_ptr<HwCollection> CurrentCollection();

// Starts a collection for the option bits: the module handle, or 0 when no
// collector is chosen, the library cannot be loaded, or a late collector of
// an earlier operation is still running in its library.
HMODULE yessign_hwinfo_loadlibrary(uint32_t options);
// Copies the text of a finished collection: 0, or -1 when there is none.
int yessign_getHwInfo(char* out, uint32_t* length);
// Unloads a library this module loaded: 1 when nothing was to be done or the
// handle was forgotten, 0 when the unload failed.
int yessign_hwinfo_unloadlibrary(HMODULE module);

// The two collector procedures (thread parameter: the collection, held).
DWORD WINAPI getHwInfoIpinside_proc(LPVOID param);
DWORD WINAPI getHwInfoNpLogCollector_proc(LPVOID param);

// The texts given to the second collector: settings HwInfoCurrentUrl,
// HwInfoRelativeUrl and HwInfoSiteCode (REG_SZ under
// HKLM\SOFTWARE\Brenmoor\NimbraCMP), else the defaults.
struct NpLogSettings {
  std::u16string currentUrl, relativeUrl, siteCode;
};
NpLogSettings ReadNpLogSettings();

// How long an operation waits for its collector (REG_DWORD HwInfoWaitMs, else 10 s).
DWORD HwInfoWaitLimitMs();

// The operation's side: Start loads the collector and starts its thread;
// Finish waits, takes the text and ends the collection. Destroying an
// unfinished one finishes it.
class HwInfoRun {
 public:
  HwInfoRun() = default;
  ~HwInfoRun();
  HwInfoRun(const HwInfoRun&) = delete;
  HwInfoRun& operator=(const HwInfoRun&) = delete;
  // Loads the collector chosen by the option bits and starts its thread.
  void Start(HWND owner, uint32_t options);
  bool running() const { return hGetHwInfoTread != 0; }
  // Waits (bounded, dispatching messages) and returns the collected text
  // (empty when there is none).
  std::string Finish();

 private:
  std::shared_ptr<HwCollection> collection_;
  HANDLE hGetHwInfoTread = 0;
  bool finished_ = false;
};

}  // namespace nimbra::cmp
