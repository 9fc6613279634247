// System answers: version, tokens and integrity, processes, language, environment and names.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include <plat/machine.h>
#include <plat/system.h>
#include <plat/trace.h>
#include <plat/text.h>
#include <plat/handles.h>

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Answers Win32-style system calls from two sources: Machine() supplies version, language, names
// and loopback ports, while the host's /proc supplies the process list, image names and parents.
// Token and snapshot handles hold what was read when they were opened, and later calls read from
// that copy. Environment changes go to an overlay under g_env_mu, which EnvGet consults before the
// machine's own values. Fail sets the last error and yields the FALSE that BOOL calls return.
constexpr HANDLE kCurrentProcess = 0xFFFFFFFFu;

struct TokenObject : KernelObject {
  DWORD integrity = 0;
  const char* kind() const override { return "token"; }
};

// next is the position of the listing; it belongs to the handle, so Process32First on the same
// handle starts it over.
struct SnapshotObject : KernelObject {
  std::vector<PROCESSENTRY32> entries;
  size_t next = 0;
  const char* kind() const override { return "snapshot"; }
};

bool Fail(DWORD e) {
  SetLastError(e);
  return false;
}

// Windows 9x and NT before 4.0 SP6 know only the basic version record.
bool KnowsExtendedRecord(const MachineConfig& m) { return m.platform_id == 2 && (m.major >= 5 || (m.major == 4 && m.sp_major >= 6)); }

std::mutex g_env_mu;
std::map<std::string, std::optional<std::string>> g_env_overlay;  // folded name -> value (nullopt: deleted)

std::optional<std::string> EnvGet(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_env_mu);
  auto it = g_env_overlay.find(FoldCase(name));
  // A deleted name is found here as nullopt and returned as missing, so the machine's value does
  // not show through.
  if (it != g_env_overlay.end()) return it->second;
  return MachineEnv(name);
}

bool ReadStat(pid_t pid, DWORD* ppid, std::string* comm) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(in, s)) return false;
  // The name in parentheses may itself contain blanks and parentheses, so it runs from the first
  // '(' to the last ')'. "42 (a b) c) S 7" gives the name "a b) c", state S and parent 7.
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  if (comm) *comm = s.substr(open + 1, close - open - 1);
  char state;
  int pp = 0;
  if (sscanf(s.c_str() + close + 1, " %c %d", &state, &pp) != 2) return false;
  if (ppid) *ppid = DWORD(pp);
  return true;
}

std::string ImageName(pid_t pid, const std::string& comm) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // When the link to the executable cannot be read, the name from the stat line serves instead;
  // Linux cuts that one to 15 characters.
  std::string name = ec ? comm : exe.filename().string();
  // A name without a dot gets the Windows ending: "bash" becomes "bash.exe", while "x.exe" stays.
  if (name.find('.') == std::string::npos) name += ".exe";
  return name;
}

DWORD CopyEnv(const std::string& v, LPSTR out, DWORD size) {
  // "abc" needs a size of 4: with 4 it is copied and 3 returned, with 3 the buffer is left alone
  // and 4 returned.
  if (!out || size <= v.size()) return DWORD(v.size() + 1);
  memcpy(out, v.c_str(), v.size() + 1);
  return DWORD(v.size());
}

}  // namespace

PLAT_API BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  const auto& m = Machine();
  DWORD size = info->dwOSVersionInfoSize;
  // The size tells which record the caller passed, so nothing but the two exact sizes is accepted.
  if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (size == sizeof(OSVERSIONINFOEXA) && !KnowsExtendedRecord(m)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  info->dwMajorVersion = m.major;
  info->dwMinorVersion = m.minor;
  // Off the NT platform the build number also carries the version in its upper bytes: 4.10 build
  // 1998 gives 0x040A07CE.
  info->dwBuildNumber = m.platform_id == 2 ? m.build : ((m.major << 24) | (m.minor << 16) | (m.build & 0xFFFF));
  info->dwPlatformId = m.platform_id;
  memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // One byte less than the field, so the zero from memset still ends a text that is cut.
  strncpy(info->szCSDVersion, m.csd.c_str(), sizeof info->szCSDVersion - 1);
  // The shorter record ends before these fields; writing them would run past the caller's memory.
  if (size == sizeof(OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
    ex->wServicePackMajor = m.sp_major;
    ex->wServicePackMinor = m.sp_minor;
    ex->wSuiteMask = m.suite_mask;
    ex->wProductType = m.product_type;
    ex->wReserved = 0;
  }
  return TRUE;
}

PLAT_API DWORD GetVersion(void) {
  const auto& m = Machine();
  DWORD v = (m.major & 0xFF) | ((m.minor & 0xFF) << 8);
  if (m.platform_id == 2) v |= (m.build & 0x7FFF) << 16;
  else v |= 0x80000000u;
  return v;
}

// Each type bit owns three bits of the mask. VER_MAJORVERSION, bit 1, with VER_GREATER_EQUAL, 3,
// stores 3 << 3 = 0x18. The old field is cleared first, so a second call for the same part
// replaces its condition.
PLAT_API ULONGLONG VerSetConditionMask(ULONGLONG mask, DWORD type_bit, BYTE cond) {
  if (!type_bit) return mask;
  for (int i = 0; i < 8; ++i)
    if (type_bit & (1u << i)) {
      mask &= ~(ULONGLONG(7) << (i * 3));
      mask |= ULONGLONG(cond & 7) << (i * 3);
    }
  return mask;
}

namespace {
// The reverse of VerSetConditionMask for a single type bit: from 0x18, VER_MAJORVERSION gives 3. A
// part that was never set gives 0.
BYTE CondOf(ULONGLONG mask, DWORD type_bit) {
  for (int i = 0; i < 8; ++i)
    if (type_bit == (1u << i)) return BYTE((mask >> (i * 3)) & 7);
  return 0;
}
bool Compare(ULONGLONG have, ULONGLONG want, BYTE cond) {
  switch (cond) {
    case VER_EQUAL: return have == want;
    case VER_GREATER: return have > want;
    case VER_GREATER_EQUAL: return have >= want;
    case VER_LESS: return have < want;
    case VER_LESS_EQUAL: return have <= want;
    // Includes condition 0, so a part that is asked for without a condition fails the check.
    default: return false;
  }
}
}  // namespace

PLAT_API BOOL VerifyVersionInfoA(LPOSVERSIONINFOEXA info, DWORD type, ULONGLONG mask) {
  if (!info || !type || !mask) return Fail(ERROR_INVALID_PARAMETER);
  const auto& m = Machine();
  // Major, minor and service pack compare as one number under the condition of
  // the most significant part given, as Windows does.
  DWORD ver_parts = type & (VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR);
  if (ver_parts) {
    ULONGLONG have = 0, want = 0;
    BYTE cond = 0;
    // Every part gets its own 16-bit field, so a higher part outweighs all below it: 6.1 satisfies
    // "at least 5.2" although minor 1 is below 2. Parts not asked for stay 0 on both sides.
    auto part = [&](DWORD bit, ULONGLONG h, ULONGLONG w, int shift) {
      if (!(type & bit)) return;
      have |= h << shift;
      want |= w << shift;
      if (!cond) cond = CondOf(mask, bit);
    };
    // The calls must go from major down to service pack minor, since the first part with a
    // condition sets it for the whole number.
    part(VER_MAJORVERSION, m.major, info->dwMajorVersion, 48);
    part(VER_MINORVERSION, m.minor, info->dwMinorVersion, 32);
    part(VER_SERVICEPACKMAJOR, m.sp_major, info->wServicePackMajor, 16);
    part(VER_SERVICEPACKMINOR, m.sp_minor, info->wServicePackMinor, 0);
    if (!Compare(have, want, cond)) return Fail(ERROR_OLD_WIN_VERSION);
  }
  // Platform, build and product type are compared on their own, each under its own condition, and
  // all that were asked for must hold.
  if ((type & VER_PLATFORMID) && !Compare(m.platform_id, info->dwPlatformId, CondOf(mask, VER_PLATFORMID))) return Fail(ERROR_OLD_WIN_VERSION);
  if ((type & VER_BUILDNUMBER) && !Compare(m.build, info->dwBuildNumber, CondOf(mask, VER_BUILDNUMBER))) return Fail(ERROR_OLD_WIN_VERSION);
  if ((type & VER_PRODUCT_TYPE) && !Compare(m.product_type, info->wProductType, CondOf(mask, VER_PRODUCT_TYPE))) return Fail(ERROR_OLD_WIN_VERSION);
  return TRUE;
}

// A fixed value rather than an allocated handle; OpenProcessToken accepts no other process.
PLAT_API HANDLE GetCurrentProcess(void) { return kCurrentProcess; }
PLAT_API DWORD GetCurrentProcessId(void) { return DWORD(getpid()); }
PLAT_API DWORD GetCurrentThreadId(void) { return DWORD(gettid()); }

PLAT_API BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  if (process != kCurrentProcess) return Fail(ERROR_ACCESS_DENIED);
  auto t = std::make_shared<TokenObject>();
  // Taken once at opening; both token queries below answer from this value.
  t->integrity = ProcessIntegrity();
  PLAT_TRACE("system", "process token, integrity level %#x", (unsigned)t->integrity);
  *token = AllocHandle(t);
  return TRUE;
}

PLAT_API BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size, LPDWORD needed) {
  auto t = HandleAs<TokenObject>(token);
  if (!t) return Fail(ERROR_INVALID_HANDLE);
  // Integrity levels and elevation exist from NT 6 on.
  if ((cls == TokenIntegrityLevel || cls == TokenElevation) && !IsNT6OrLater()) return Fail(ERROR_INVALID_PARAMETER);
  if (cls == TokenIntegrityLevel) {
    DWORD need = DWORD(sizeof(TOKEN_MANDATORY_LABEL) + sizeof(SID));
    // Set before the size check, so a call that fails for lack of room still tells the caller how
    // much to allocate.
    if (needed) *needed = need;
    if (!info || size < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(info);
    // The SID goes directly behind the label in the caller's buffer, which is why the size needed
    // is the sum of both.
    auto* sid = reinterpret_cast<SID*>(static_cast<BYTE*>(info) + sizeof(TOKEN_MANDATORY_LABEL));
    sid->Revision = 1;
    sid->SubAuthorityCount = 1;
    memset(sid->IdentifierAuthority.Value, 0, 6);
    sid->IdentifierAuthority.Value[5] = 16;  // the mandatory label authority
    sid->SubAuthority[0] = t->integrity;
    label->Label.Sid = sid;
    label->Label.Attributes = 0x20;  // SE_GROUP_INTEGRITY
    return TRUE;
  }
  if (cls == TokenElevation) {
    if (needed) *needed = sizeof(TOKEN_ELEVATION);
    if (!info || size < sizeof(TOKEN_ELEVATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // Elevation is not stored separately but follows from the integrity level: high or above
    // counts as elevated.
    static_cast<TOKEN_ELEVATION*>(info)->TokenIsElevated = t->integrity >= kIntegrityHigh;
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

PLAT_API BYTE* GetSidSubAuthorityCount(PSID sid) { return sid ? &sid->SubAuthorityCount : nullptr; }
PLAT_API DWORD* GetSidSubAuthority(PSID sid, DWORD index) { return sid ? &sid->SubAuthority[index] : nullptr; }

PLAT_API HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // Failure is INVALID_HANDLE_VALUE here, not 0 as in the calls that create threads or events.
    return INVALID_HANDLE_VALUE;
  }
  auto snap = std::make_shared<SnapshotObject>();
  DIR* d = opendir("/proc");
  if (!d) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Only entries whose whole name is a positive number are processes; others, such as "self",
    // are passed over.
    if (!end || *end || pid <= 0) continue;
    DWORD ppid = 0;
    std::string comm;
    // A process can end between the directory read and this one; it is then left out of the list.
    if (!ReadStat(pid_t(pid), &ppid, &comm)) continue;
    PROCESSENTRY32 pe{};
    pe.dwSize = sizeof pe;
    pe.th32ProcessID = DWORD(pid);
    pe.th32ParentProcessID = ppid;
    pe.cntThreads = 1;
    // The record was zeroed, so a name cut at MAX_PATH - 1 characters is still terminated.
    strncpy(pe.szExeFile, ImageName(pid_t(pid), comm).c_str(), MAX_PATH - 1);
    snap->entries.push_back(pe);
  }
  closedir(d);
  return AllocHandle(snap);
}

PLAT_API BOOL Process32First(HANDLE h, LPPROCESSENTRY32 entry) {
  auto s = HandleAs<SnapshotObject>(h);
  if (!s || !entry) return Fail(ERROR_INVALID_HANDLE);
  s->next = 0;
  // Delivers the first entry and also makes the dwSize check for both calls.
  return Process32Next(h, entry);
}

PLAT_API BOOL Process32Next(HANDLE h, LPPROCESSENTRY32 entry) {
  auto s = HandleAs<SnapshotObject>(h);
  if (!s || !entry) return Fail(ERROR_INVALID_HANDLE);
  if (entry->dwSize < sizeof(PROCESSENTRY32)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // The normal end of a listing, also reached at once when the snapshot is empty.
  if (s->next >= s->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *entry = s->entries[s->next++];
  return TRUE;
}

PLAT_API DWORD PlatProcessImageName(DWORD pid, LPSTR out, DWORD size) {
  std::string comm;
  if (!out || size == 0 || !ReadStat(pid_t(pid), nullptr, &comm)) return 0;
  std::string name = ImageName(pid_t(pid), comm);
  // Keeps one byte for the terminator: "bash.exe" with size 5 gives "bash" and returns 4.
  size_t n = std::min<size_t>(name.size(), size - 1);
  memcpy(out, name.data(), n);
  out[n] = 0;
  return DWORD(n);
}

PLAT_API int PlatLoopbackPort(int port) {
  const auto& ports = Machine().loopback_ports;
  auto it = ports.find(port);
  return it == ports.end() ? port : it->second;
}

PLAT_API DWORD PlatParentProcessId(DWORD pid) {
  DWORD ppid = 0;
  // 0 stands both for an unknown process and for one without a parent.
  return ReadStat(pid_t(pid), &ppid, nullptr) ? ppid : 0;
}

PLAT_API LANGID GetSystemDefaultLangID(void) { return Machine().language; }
PLAT_API LANGID GetUserDefaultLangID(void) { return Machine().language; }
// A locale id with a zero sort order is the language id itself, so the same number serves both.
PLAT_API LCID GetSystemDefaultLCID(void) { return Machine().language; }
PLAT_API LCID GetUserDefaultLCID(void) { return Machine().language; }

PLAT_API DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR out, DWORD size) {
  // Fail gives a bool; the comma turns the result into the 0 that this call returns on failure.
  if (!name) return Fail(ERROR_INVALID_PARAMETER), 0;
  auto v = EnvGet(name);
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return CopyEnv(*v, out, size);
}

PLAT_API BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  // '=' separates name from value in an environment entry, so it cannot be part of a name.
  if (!name || !*name || strchr(name, '=')) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(g_env_mu);
  g_env_overlay[FoldCase(name)] = value ? std::optional<std::string>(value) : std::nullopt;
  return TRUE;
}

PLAT_API DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR out, DWORD size) {
  if (!src) return 0;
  std::string s = src, r;
  for (size_t i = 0; i < s.size();) {
    size_t close;
    // An unknown name keeps its text: only the opening '%' is copied, and the next '%' may open
    // another name. With NO unset and X set to "v", "%NO%X%" becomes "%NOv". Inserted values are
    // not expanded again.
    if (s[i] == '%' && (close = s.find('%', i + 1)) != std::string::npos) {
      auto v = EnvGet(s.substr(i + 1, close - i - 1));
      if (v) {
        r += *v;
        i = close + 1;
        continue;
      }
    }
    r += s[i++];
  }
  // Windows counts the terminator in both cases.
  if (out && size > r.size()) memcpy(out, r.c_str(), r.size() + 1);
  return DWORD(r.size() + 1);
}

PLAT_API BOOL GetComputerNameA(LPSTR out, LPDWORD size) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  const std::string& n = Machine().computer;
  // *size counts the terminator on the way in, so "PC" needs 3. On success it comes back as 2, the
  // length alone.
  if (!out || *size <= n.size()) {
    *size = DWORD(n.size() + 1);
    return Fail(111 /* ERROR_BUFFER_OVERFLOW */);
  }
  memcpy(out, n.c_str(), n.size() + 1);
  *size = DWORD(n.size());
  return TRUE;
}

PLAT_API BOOL GetUserNameA(LPSTR out, LPDWORD size) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  const std::string& n = Machine().user;
  // The same entry check as in GetComputerNameA, but with ERROR_INSUFFICIENT_BUFFER as the error,
  // and on success *size comes back with the terminator counted.
  if (!out || *size <= n.size()) {
    *size = DWORD(n.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  memcpy(out, n.c_str(), n.size() + 1);
  *size = DWORD(n.size() + 1);
  return TRUE;
}
