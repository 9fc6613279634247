/*
 * Runs a collector library on its own thread and hands its hardware text to the caller within a
 * time limit. HwInfoRun::Start loads the library into a fresh HwCollection and starts the matching
 * thread procedure; that stores text and state, and Finish waits, copies the text and releases the
 * library. The collection is shared by run and thread, so a thread that outlasts the wait still
 * has valid memory. Its ended and abandoned marks, changed under its lock, settle which side
 * unloads the library.
 */
#include "cert_yessign_hwinfo/hwinfo.h"

#include <plat/late_call.h>
#include <plat/bytes.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/registry.h>
#include <plat/sync.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "zrqv_log.h"

namespace nimbra::cmp {
namespace {

using PGetInterezenHwData = int (*)(void* record);
using PROC_INVOKER1 = int (*)(char16_t* result, const char16_t* command, const char16_t* argument);

constexpr char kIpinsideName[] = "I3GManager.dll";
constexpr char kNpLogName[] = "nplogcollectorw.dll";
constexpr DWORD kThreadStack = 8192;
constexpr DWORD kDefaultWaitMs = 10000;

// The record of the first collector: offsets of its fields.
constexpr size_t kIpMagicAt = 20, kIpTimeoutAt = 1048, kIpLengthAt = 1056, kIpTextAt = 1060, kIpFlagsAt = 3108;
constexpr uint32_t kIpMagic = 0x100F0001, kIpTimeoutMs = 3000, kIpFlags = 0x00010001;

// Guards g_current and g_lastStarted. Where a collection's own lock is needed as well, this one is
// taken first; the opposite order could deadlock.
std::mutex g_lock;
std::shared_ptr<HwCollection> g_current = std::make_shared<HwCollection>();
// The last collection whose thread was started: a new one waits for it to end.
std::weak_ptr<HwCollection> g_lastStarted;

const char* kSettingsKey = "SOFTWARE\\Brenmoor\\NimbraCMP";

bool ReadSetting(const char* name, DWORD wantType, std::vector<uint8_t>& out) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // The first query asks for type and size alone, so a value of the wrong type or over 4,096 bytes
  // is turned down before memory is set aside for it.
  bool ok = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == wantType &&
            size <= 4096;
  if (ok) {
    out.assign(size, 0);
    ok = RegQueryValueExA(key, name, nullptr, &type, out.data(), &size) == ERROR_SUCCESS;
    // The second query reports the bytes it really delivered, which may be fewer than the first
    // one announced.
    out.resize(size);
  }
  RegCloseKey(key);
  return ok;
}

std::u16string TextSetting(const char* name, std::u16string_view fallback) {
  std::vector<uint8_t> v;
  if (!ReadSetting(name, REG_SZ, v)) return std::u16string(fallback);
  std::string ansi(v.begin(), v.end());
  while (!ansi.empty() && ansi.back() == '\0') ansi.pop_back();
  // A missing value, one of another type, an empty one and one that does not convert all end in
  // the fallback.
  if (ansi.empty()) return std::u16string(fallback);
  std::u16string wide = plat::AnsiToUtf16(ansi);
  return wide.empty() ? std::u16string(fallback) : wide;
}

// Marks the collection's thread ended; unloads its library when the operation
// has stopped waiting for it.
void EndCollection(const std::shared_ptr<HwCollection>& c) {
  std::lock_guard<std::mutex> guard(c->lock);
  c->ended = true;
  // The thread has returned from the library by now and runs this module's code, so the library
  // can go. If the operation is still waiting, abandoned is false and Finish does the unloading.
  if (c->abandoned && c->loadedHere && c->module) {
    FreeLibrary(c->module);
    c->module = 0;
    c->loadedHere = false;
  }
}

// The collectors are installed beside the web security API, in its folder;
// empty when the path does not fit.
std::string CollectorPath(const char* file) {
  char pf[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableA("ProgramFiles", pf, sizeof pf);
  std::string base = (n > 0 && n < sizeof pf) ? std::string(pf, n) : std::string("C:\\Program Files");
  std::string path = zrqv::ProductDir(base) + file;
  // The limit matches the MAX_PATH buffer that IsModuleFile compares against; a longer path could
  // not be recognised there.
  return path.size() < MAX_PATH ? path : std::string();
}

bool IsModuleFile(HMODULE m, const std::string& path) {
  char file[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(m, file, sizeof file);
  // A name that fills the buffer may have been cut, so it counts as no match. Case is ignored, as
  // Windows file names differ in case without naming different files.
  return n > 0 && n < sizeof file && strcasecmp(file, path.c_str()) == 0;
}

void Fill(HwCollection& c, const char* text, size_t length) {
  std::memcpy(c.buffer, text, length);
  // The caller keeps length within kHwInfoSize. A text of exactly that size leaves no room for a
  // zero, so readers must go by c.length and not by a terminator.
  if (length < kHwInfoSize) c.buffer[length] = '\0';
  c.length = static_cast<uint32_t>(length);
}

}  // namespace

std::shared_ptr<HwCollection> CurrentCollection() {
  std::lock_guard<std::mutex> guard(g_lock);
  // The copy of the pointer keeps the collection alive for the caller even if a new operation
  // replaces g_current right after.
  return g_current;
}

NpLogSettings ReadNpLogSettings() {
  return {TextSetting("HwInfoCurrentUrl", u"http://www.example.com/"),
          TextSetting("HwInfoRelativeUrl", u"http://bank.example.kr/quics?asfilecode=12031"),
          TextSetting("HwInfoSiteCode", u"ys00")};
}

DWORD HwInfoWaitLimitMs() {
  std::vector<uint8_t> v;
  if (!ReadSetting("HwInfoWaitMs", REG_DWORD, v) || v.size() != 4) return kDefaultWaitMs;
  uint32_t ms = 0;
  plat::ByteReader(v).U32LE(ms);
  // Zero falls back to 10,000 ms as well, since a limit of zero would end the wait in Finish
  // before its first pass.
  return ms ? ms : kDefaultWaitMs;
}

HMODULE yessign_hwinfo_loadlibrary(uint32_t options) {
  auto c = std::make_shared<HwCollection>();
  c->options = options;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // The new collection becomes current before anything can fail, so after a return of 0
    // yessign_getHwInfo does not find the text of an earlier operation.
    g_current = c;
    // A late collector of an earlier operation may still run inside the
    // library; sharing it could unload it under one of the two threads.
    if (auto last = g_lastStarted.lock()) {
      std::lock_guard<std::mutex> g(last->lock);
      if (!last->ended) {
        ZRQV_LOG(ZRQV_WARN, "[yessign_hwinfo_loadlibrary] an earlier collector is still running");
        return 0;
      }
    }
  }
  // With both bits set the first collector wins. Start picks the thread procedure by the same
  // test, and the two must agree, or a procedure would look for its export in the other library.
  const char* name = (options & kCollectorIpinside) ? kIpinsideName : (options & kCollectorNpLog) ? kNpLogName : nullptr;
  if (!name) return 0;
  const std::string path = CollectorPath(name);
  if (path.empty()) return 0;
  // Only the product's own copy is used: a library of that name loaded from
  // elsewhere, or planted on the search path, is not.
  HMODULE m = GetModuleHandleA(name);
  if (m && !IsModuleFile(m, path)) m = 0;
  if (!m) {
    m = LoadLibraryExA(path.c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m) c->loadedHere = true;
  }
  c->module = m;
  return m;
}

int yessign_getHwInfo(char* out, uint32_t* length) {
  auto c = CurrentCollection();
  // The threads store state 1 after the text is complete, so testing the state first keeps a
  // half-written buffer from being copied. The caller's out must hold kHwInfoSize bytes.
  if (!out || !length || c->gnStateGetHwInfo.load() != 1 || c->length == 0 || c->buffer[0] == '\0') return -1;
  size_t n = std::min<size_t>(c->length, kHwInfoSize);
  std::memcpy(out, c->buffer, n);
  if (n < kHwInfoSize) out[n] = '\0';
  *length = static_cast<uint32_t>(n);
  return 0;
}

int yessign_hwinfo_unloadlibrary(HMODULE module) {
  auto c = CurrentCollection();
  std::lock_guard<std::mutex> guard(c->lock);
  // Just a module that this collection loaded is freed. Having nothing to free counts as success,
  // so 0 comes back when FreeLibrary itself fails, and module is cleared on every path.
  if (module && c->loadedHere && c->module == module) {
    if (!FreeLibrary(module)) {
      c->module = 0;
      return 0;
    }
    c->loadedHere = false;
    c->module = 0;
    return 1;
  }
  c->module = 0;
  return 1;
}

DWORD WINAPI getHwInfoIpinside_proc(LPVOID param) {
  // The thread owns the heap-allocated pointer: it moves the reference out and deletes the holder.
  // Its own reference then keeps the collection alive after the run has gone.
  std::shared_ptr<HwCollection> c(std::move(*static_cast<std::shared_ptr<HwCollection>*>(param)));
  delete static_cast<std::shared_ptr<HwCollection>*>(param);
  std::vector<uint8_t> record(kIpinsideRecordSize, 0);
  c->length = 0;
  std::memset(c->buffer, 0, sizeof c->buffer);
  int32_t state = 0;
  auto fn = plat::ExportOf<std::remove_pointer_t<PGetInterezenHwData>>(c->module, "GetInterezenHwData");
  if (fn) {
    // memcpy places the four bytes without needing the record to be aligned for a 32-bit access.
    auto put = [&](size_t at, uint32_t v) { std::memcpy(record.data() + at, &v, 4); };
    put(kIpMagicAt, kIpMagic);
    put(kIpTimeoutAt, kIpTimeoutMs);
    put(kIpFlagsAt, kIpFlags);
    if (fn(record.data()) == 1) {
      uint32_t length = 0;
      plat::ByteReader(plat::ByteView(record).subspan(kIpLengthAt, 4)).U32LE(length);
      // A text over the buffer is refused, not cut: a cut description would
      // be sent as if it were whole.
      size_t room = std::min(kHwInfoSize, kIpinsideRecordSize - kIpTextAt);
      if (length > 0 && length <= room && record[kIpTextAt] != 0) {
        Fill(*c, reinterpret_cast<const char*>(record.data() + kIpTextAt), length);
        state = 1;
      }
    }
  }
  // State 0 tells the waiting side that there is no text, just as 1 announces one. Finish may wake
  // between this store and EndCollection; it then marks the collection abandoned, and
  // EndCollection unloads the library.
  c->gnStateGetHwInfo.store(state);
  EndCollection(c);
  return 0;
}

DWORD WINAPI getHwInfoNpLogCollector_proc(LPVOID param) {
  std::shared_ptr<HwCollection> c(std::move(*static_cast<std::shared_ptr<HwCollection>*>(param)));
  delete static_cast<std::shared_ptr<HwCollection>*>(param);
  NpLogSettings s = ReadNpLogSettings();
  std::u16string result(kInvokerResultChars, u'\0');
  c->length = 0;
  std::memset(c->buffer, 0, sizeof c->buffer);
  int32_t state = 0;
  auto fn = plat::ExportOf<std::remove_pointer_t<PROC_INVOKER1>>(c->module, "Invoker1");
  if (fn) {
    // The calls share one result buffer and their return values are not looked at. The settings go
    // in before initKFTCLog, and the text is taken from what the buffer holds after that last
    // call.
    fn(result.data(), u"setCurUrl", s.currentUrl.c_str());
    fn(result.data(), u"setRltvUrlRealIP", s.relativeUrl.c_str());
    fn(result.data(), u"setTimeOut", u"3000");
    fn(result.data(), u"setBorun", u"0");
    fn(result.data(), u"initKFTCLog", s.siteCode.c_str());
    // The scan is bounded by the buffer size, so a result without a closing zero is still read
    // within its limits.
    size_t n = 0;
    while (n < kInvokerResultChars && result[n]) ++n;
    if (n > 0) {
      // At most 260 bytes of UTF-8, cut at a character boundary.
      std::string text = plat::Utf16ToUtf8(std::u16string_view(result.data(), n));
      {
        // If a three-byte character fills bytes 258 to 260, the cut starts at 260, finds
        // continuation bytes there and at 259, and stops at 258, before the character. A text that
        // fits is not moved.
        size_t cut = std::min<size_t>(text.size(), kInvokerResultChars);
        while (cut > 0 && cut < text.size() && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
        if (cut > 0) {
          Fill(*c, text.data(), cut);
          state = 1;
        }
      }
    }
  }
  c->gnStateGetHwInfo.store(state);
  EndCollection(c);
  return 0;
}

HwInfoRun::~HwInfoRun() {
  // A run dropped without Finish still waits here, so its thread handle and library are released;
  // the text is discarded.
  if (collection_ && !finished_) Finish();
}

void HwInfoRun::Start(HWND owner, uint32_t options) {
  (void)owner;
  HMODULE m = yessign_hwinfo_loadlibrary(options);
  collection_ = CurrentCollection();
  if (!m) {
    std::lock_guard<std::mutex> guard(collection_->lock);
    // No thread will call EndCollection for this collection, so it is marked ended here.
    collection_->ended = true;
    return;
  }
  LPTHREAD_START_ROUTINE proc =
      (options & kCollectorIpinside) ? getHwInfoIpinside_proc : getHwInfoNpLogCollector_proc;
  // A separate holder is needed because the thread may outlive this object. Once CreateThread
  // succeeds it belongs to the thread; on failure it is deleted here.
  auto* param = new std::shared_ptr<HwCollection>(collection_);
  hGetHwInfoTread = CreateThread(nullptr, kThreadStack, proc, param, 0, nullptr);
  if (!hGetHwInfoTread) {
    delete param;
    ZRQV_LOG(ZRQV_WARN, "[yessign_hwinfo] the collector thread could not start");
    std::lock_guard<std::mutex> guard(collection_->lock);
    collection_->ended = true;
    return;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  // Set only after a thread has started. The pointer is weak, so it does not prolong the
  // collection's life; a running thread's own reference keeps it reachable for the next load's
  // check.
  g_lastStarted = collection_;
}

std::string HwInfoRun::Finish() {
  finished_ = true;
  std::string text;
  if (!collection_) return text;
  HMODULE module = collection_->module;
  if (hGetHwInfoTread) {
    DWORD exitCode = STILL_ACTIVE;
    DWORD limit = HwInfoWaitLimitMs();
    DWORD start = GetTickCount();
    while (true) {
      // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
      // 32 ms.
      DWORD spent = GetTickCount() - start;
      if (spent >= limit) break;
      // The wait also ends when a window message arrives. The messages are dispatched below so the
      // calling thread's windows keep working, and the next pass waits just for the time left.
      MsgWaitForMultipleObjects(1, &hGetHwInfoTread, FALSE, limit - spent, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
      if (collection_->gnStateGetHwInfo.load() != -1) break;
      // The exit code was read at the end of the previous pass, and the state has been looked at
      // again since, so a result stored just before the thread ended is not missed.
      if (exitCode != STILL_ACTIVE) break;
      GetExitCodeThread(hGetHwInfoTread, &exitCode);
    }
    char buf[kHwInfoSize];
    uint32_t length = 0;
    if (yessign_getHwInfo(buf, &length) == 0) text.assign(buf, length);
    bool late;
    {
      std::lock_guard<std::mutex> guard(collection_->lock);
      // EndCollection sets ended under this same lock. Either it came first and the library is
      // released below, or abandoned is set in time for the thread to release it; both cannot
      // happen.
      late = !collection_->ended;
      if (late) collection_->abandoned = true;
    }
    if (late) ZRQV_LOG(ZRQV_WARN, "[yessign_hwinfo] the collector did not finish in %u ms", unsigned(limit));
    CloseHandle(hGetHwInfoTread);
    hGetHwInfoTread = 0;
    // The thread may still be inside the library, so it stays loaded and EndCollection frees it
    // later. A text that was already complete is returned all the same.
    if (late) return text;
  }
  // Reached when the thread has ended or could not be started, so a loaded library is released in
  // both cases.
  if (module) yessign_hwinfo_unloadlibrary(module);
  return text;
}

}  // namespace nimbra::cmp
