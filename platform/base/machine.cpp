// The machine root: configuration, drives, Windows paths and the handle table.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include <plat/handles.h>
#include <plat/hostio.h>
#include <plat/replace.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "ini.h"

namespace fs = std::filesystem;

namespace plat {
namespace {

// The machine in force: its root and configuration, loaded together. A reload
// retires the whole state instead of changing it: another thread may still hold
// a reference to the configuration it read (tests change machines between cases).
struct MachineState {
  fs::path root;
  MachineConfig config;
};
std::mutex g_machine_mu;
std::unique_ptr<MachineState> g_machine;
std::vector<std::unique_ptr<MachineState>> g_retired;

DWORD ParseNumber(const std::string& s, DWORD def) {
  if (s.empty()) return def;
  char* end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  return (end && *end == 0) ? DWORD(v) : def;
}

std::string DriveTypeName(DriveType t) {
  switch (t) {
    case DriveType::Removable: return "removable";
    case DriveType::Fixed: return "fixed";
    case DriveType::Remote: return "remote";
    case DriveType::CdRom: return "cdrom";
    case DriveType::RamDisk: return "ramdisk";
    default: return "unknown";
  }
}

DriveType DriveTypeFrom(const std::string& s) {
  std::string l = plat::AsciiLower(s);
  if (l == "removable") return DriveType::Removable;
  if (l == "fixed") return DriveType::Fixed;
  if (l == "remote") return DriveType::Remote;
  if (l == "cdrom") return DriveType::CdRom;
  if (l == "ramdisk") return DriveType::RamDisk;
  return DriveType::Unknown;
}

fs::path DefaultRoot() {
  if (const char* x = getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "nimbra" / "machine";
  const char* home = getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (passwd* pw = getpwuid(getuid())) h = pw->pw_dir;
  }
  if (h.empty()) h = "/tmp";
  return fs::path(h) / ".local" / "share" / "nimbra" / "machine";
}

// What a Windows of this version reports by default (its last service pack):
// a machine.ini that names only major and minor describes that Windows.
struct VersionDefault {
  DWORD platform_id, major, minor, build;
  const char* csd;
  WORD sp_major;
};
constexpr VersionDefault kVersionDefaults[] = {
    {1, 4, 0, 950, "", 0},   {1, 4, 10, 2222, " A ", 0}, {1, 4, 90, 3000, "", 0},
    {2, 5, 0, 2195, "Service Pack 4", 4}, {2, 5, 1, 2600, "Service Pack 3", 3}, {2, 5, 2, 3790, "Service Pack 2", 2},
    {2, 6, 0, 6002, "Service Pack 2", 2}, {2, 6, 1, 7601, "Service Pack 1", 1}, {2, 6, 2, 9200, "", 0},
    {2, 6, 3, 9600, "", 0},  {2, 10, 0, 19045, "", 0},
};

const VersionDefault* VersionDefaultFor(const MachineConfig& c) {
  for (const auto& v : kVersionDefaults)
    if (v.platform_id == c.platform_id && v.major == c.major && v.minor == c.minor) return &v;
  return nullptr;
}

std::string UserAgentFor(const MachineConfig& c) {
  return "Mozilla/5.0 (Windows NT " + std::to_string(c.major) + "." + std::to_string(c.minor) +
         "; rv:52.0) Gecko/20100101 Firefox/52.0";
}

// The environment a Windows process of this machine sees, from its layout.
std::map<std::string, std::string> DefaultEnvironment(const MachineConfig& cfg) {
  const std::string sys = cfg.system_root.substr(0, 2);
  std::map<std::string, std::string> env = {
      {"SystemRoot", cfg.system_root},
      {"windir", cfg.system_root},
      {"SystemDrive", sys},
      {"ProgramFiles", sys + "\\Program Files"},
      {"CommonProgramFiles", sys + "\\Program Files\\Common Files"},
      {"USERPROFILE", cfg.profile},
      {"USERNAME", cfg.user},
      {"COMPUTERNAME", cfg.computer},
      {"PATH", cfg.system_root + "\\system32;" + cfg.system_root},
  };
  if (cfg.platform_id == 2) env["OS"] = "Windows_NT";
  if (cfg.major >= 6) {
    env["APPDATA"] = cfg.profile + "\\AppData\\Roaming";
    env["LOCALAPPDATA"] = cfg.profile + "\\AppData\\Local";
    env["TEMP"] = env["TMP"] = cfg.profile + "\\AppData\\Local\\Temp";
  } else {
    env["APPDATA"] = cfg.profile + "\\Application Data";
    env["TEMP"] = env["TMP"] = cfg.profile + "\\Local Settings\\Temp";
  }
  return env;
}

void FillDefaults(MachineConfig& c) {
  std::string sys = c.system_root.size() >= 2 ? c.system_root.substr(0, 2) : "C:";
  if (c.profile.empty())
    c.profile = c.major >= 6 ? sys + "\\Users\\" + c.user : sys + "\\Documents and Settings\\" + c.user;
}

MachineConfig LoadConfig(const fs::path& root) {
  MachineConfig c;
  c.drives.clear();
  c.environment.clear();
  auto text = ReadHostFile(root / "machine.ini");
  detail::IniDoc doc = detail::IniDoc::Parse(text ? *text : std::string());
  auto get = [&](const char* s, const char* k) -> std::string {
    const std::string* v = doc.Get(s, k);
    return v ? *v : std::string();
  };
  auto num = [&](const char* s, const char* k, DWORD def) { return ParseNumber(get(s, k), def); };
  c.major = num("version", "major", c.major);
  c.minor = num("version", "minor", c.minor);
  c.build = num("version", "build", c.build);
  c.platform_id = num("version", "platform", c.platform_id);
  // A version without its build and service pack is that Windows as it comes.
  if (const VersionDefault* d = VersionDefaultFor(c)) {
    if (!doc.Get("version", "build")) c.build = d->build;
    if (!doc.Get("version", "csd")) c.csd = d->csd;
    if (!doc.Get("version", "sp_major")) c.sp_major = d->sp_major;
  }
  if (doc.Get("version", "csd")) {
    c.csd = get("version", "csd");
    // Quoted, so that the blanks of a 9x service-pack text (" A ") survive.
    if (c.csd.size() >= 2 && c.csd.front() == '"' && c.csd.back() == '"') c.csd = c.csd.substr(1, c.csd.size() - 2);
  }
  c.sp_major = WORD(num("version", "sp_major", c.sp_major));
  c.sp_minor = WORD(num("version", "sp_minor", c.sp_minor));
  c.suite_mask = WORD(num("version", "suite_mask", c.suite_mask));
  c.product_type = BYTE(num("version", "product_type", c.product_type));
  c.integrity = num("process", "integrity", c.integrity);
  c.language = LANGID(num("system", "language", c.language));
  c.codepage = num("system", "codepage", c.codepage);
  if (doc.Get("system", "user")) c.user = get("system", "user");
  if (doc.Get("system", "computer")) c.computer = get("system", "computer");
  if (doc.Get("system", "system_root")) c.system_root = get("system", "system_root");
  c.profile = get("system", "profile");
  if (doc.Get("system", "mac")) c.mac = get("system", "mac");
  if (doc.Get("system", "disk_serial")) c.disk_serial = get("system", "disk_serial");
  if (doc.Get("uac", "elevation")) c.elevation = plat::AsciiLower(get("uac", "elevation"));
  c.virtualization = num("uac", "virtualization", 0) != 0;
  if (doc.Get("shell", "opener")) c.shell_opener = get("shell", "opener");
  c.smartcard_socket = get("smartcard", "socket");
  c.user_agent = doc.Get("html", "user_agent") ? get("html", "user_agent") : UserAgentFor(c);
  std::string hidden = get("exports", "hidden");
  std::stringstream hs(hidden);
  for (std::string item; std::getline(hs, item, ',');)
    if (!item.empty()) c.hidden_exports.push_back(item);
  std::stringstream failing(get("exports", "failing"));
  for (std::string item; std::getline(failing, item, ',');)
    if (!item.empty()) c.failing_exports.push_back(item);
  // The environment follows the machine's layout; machine.ini adds to it or
  // changes it, and an empty value removes a variable.
  std::map<std::string, std::string> named;
  if (const auto* env = doc.Find("environment"))
    for (const auto& e : env->entries) named[e.key] = e.value;
  c.hardware.clear();
  if (const auto* hw = doc.Find("hardware"))
    for (const auto& e : hw->entries) {
      // Quoted, so that blanks at either end of a serial text survive.
      bool quoted = e.value.size() >= 2 && e.value.front() == '"' && e.value.back() == '"';
      c.hardware[e.key] = quoted ? e.value.substr(1, e.value.size() - 2) : e.value;
    }
  if (const auto* ports = doc.Find("loopback"))
    for (const auto& e : ports->entries) {
      const DWORD from = ParseNumber(e.key, 0), to = ParseNumber(e.value, 0);
      if (from > 0 && from < 65536 && to > 0 && to < 65536) c.loopback_ports[int(from)] = int(to);
    }
  if (const auto* drives = doc.Find("drives")) {
    for (const auto& e : drives->entries) {
      if (e.key.size() != 1 || !isalpha((unsigned char)e.key[0])) continue;
      Drive d;
      d.letter = char(toupper((unsigned char)e.key[0]));
      d.host = root / "drives" / std::string(1, char(tolower((unsigned char)d.letter)));
      std::stringstream ds(e.value);
      for (std::string item; std::getline(ds, item, ',');) {
        if (item == "media") d.media = true;
        else if (item == "nomedia") d.media = false;
        else if (item.rfind("host:", 0) == 0) d.host = item.substr(5);
        else if (item.rfind("label:", 0) == 0) d.label = item.substr(6);
        else if (item.rfind("serial:", 0) == 0) d.serial = ParseNumber(item.substr(7), 0);
        else d.type = DriveTypeFrom(item);
      }
      if (!d.serial) d.serial = 0x1A2B0000u + DWORD(d.letter);
      c.drives.push_back(d);
    }
  }
  FillDefaults(c);
  for (auto& [k, v] : DefaultEnvironment(c)) c.environment[k] = v;
  for (const auto& [k, v] : named) {
    // Names compare without regard to case, as Windows's do.
    for (auto it = c.environment.begin(); it != c.environment.end();)
      it = CompareNoCase(it->first, k) == 0 ? c.environment.erase(it) : std::next(it);
    if (!v.empty()) c.environment[k] = v;
  }
  return c;
}

void CreateSkeleton(const fs::path& root, const MachineConfig& cfg) {
  std::error_code ec;
  MakePrivateFolders(root / "registry");
  for (const auto& d : cfg.drives) {
    if (d.host.empty()) continue;
    bool own = d.host.native().rfind((root / "drives").native(), 0) == 0;
    if (own) fs::create_directories(d.host, ec);
  }
}

// Another user who made the root, or may write into it, would decide what
// this process runs (the class registry names programs): stop at once.
void RefuseUntrusted(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return;
  if (auto why = UntrustedFolder(root)) {
    std::string msg = "nimbra: refusing the machine root " + root.string() + ": " + *why +
                      ". Use a folder of your own that only you may write (NIMBRA_SYSROOT).\n";
    (void)!::write(2, msg.data(), msg.size());
    _exit(78);
  }
}

}  // namespace

std::optional<std::string> UntrustedFolder(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid != geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return std::string("others may write it (mode ") + mode + ")";
  }
  return std::nullopt;
}

fs::path MachineLockFile(std::string_view name) {
  fs::path dir = MachineRoot() / "ipc" / "locks";
  MakePrivateFolders(dir);
  return dir / (std::string(name) + ".lock");
}

bool MakePrivateFolders(const fs::path& p) {
  if (p.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(p, ec)) return true;
  if (p.has_parent_path() && p.parent_path() != p && !MakePrivateFolders(p.parent_path())) return false;
  return ::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST;
}

MachineConfig DefaultMachine() {
  MachineConfig c;
  c.drives = {};
  Drive cd;
  cd.letter = 'C';
  cd.type = DriveType::Fixed;
  cd.label = "SYSTEM";
  cd.serial = 0x1A2B0043;
  c.drives.push_back(cd);
  Drive z;
  z.letter = 'Z';
  z.type = DriveType::Fixed;
  z.host = "/";
  z.label = "HOST";
  z.serial = 0x1A2B005A;
  c.drives.push_back(z);
  FillDefaults(c);
  return c;
}

namespace {

// The host folder of a Windows path on one of the machine's own drive folders.
std::optional<fs::path> HostPathOn(const MachineConfig& cfg, const fs::path& root, const std::string& win) {
  auto wp = ParseWinPath(win);
  if (!wp) return std::nullopt;
  for (const auto& d : cfg.drives) {
    if (d.letter != wp->drive || d.host != root / "drives" / std::string(1, char(tolower((unsigned char)d.letter))))
      continue;
    fs::path p = d.host;
    for (const auto& part : wp->parts) p /= AnsiToUtf8(part);
    return p;
  }
  return std::nullopt;
}

// The folders every Windows machine has, on the machine's own drives: the
// system folder, program files, and the profile's temporary and application
// data folders where this Windows keeps them.
void MakeStandardFolders(const fs::path& root, const MachineConfig& loaded) {
  CreateSkeleton(root, loaded);
  std::error_code ec;
  auto mk = [&](const std::string& win) {
    if (auto p = HostPathOn(loaded, root, win)) fs::create_directories(*p, ec);
  };
  auto env = [&](const char* name) {
    auto it = loaded.environment.find(name);
    return it == loaded.environment.end() ? std::string() : it->second;
  };
  const std::string sys = loaded.system_root.substr(0, 2);
  // Path parsing needs no loaded machine for absolute drive paths.
  mk(loaded.system_root + "\\system32");
  mk(env("ProgramFiles").empty() ? sys + "\\Program Files" : env("ProgramFiles"));
  mk(env("TEMP"));
  mk(env("APPDATA"));
  if (loaded.major >= 6) mk(loaded.profile + "\\AppData\\LocalLow");
}

// machine.ini for this configuration. `lean` leaves out what follows from the
// version and the layout (build, service pack, profile, environment, the page
// window's user agent), so that a person who edits the version by hand gets
// that Windows whole.
void WriteMachineIni(const fs::path& root, const MachineConfig& in, bool lean) {
  MachineConfig cfg = in;
  FillDefaults(cfg);
  detail::IniDoc doc;
  auto set = [&](const char* s, const char* k, const std::string& v) { doc.Set(s, k, v); };
  auto hex = [](DWORD v) {
    char b[16];
    snprintf(b, sizeof b, "0x%04X", v);
    return std::string(b);
  };
  set("version", "major", std::to_string(cfg.major));
  set("version", "minor", std::to_string(cfg.minor));
  if (!lean) {
    set("version", "build", std::to_string(cfg.build));
    set("version", "platform", std::to_string(cfg.platform_id));
    set("version", "csd", "\"" + cfg.csd + "\"");
    set("version", "sp_major", std::to_string(cfg.sp_major));
    set("version", "sp_minor", std::to_string(cfg.sp_minor));
  }
  set("version", "suite_mask", std::to_string(cfg.suite_mask));
  set("version", "product_type", std::to_string(cfg.product_type));
  set("process", "integrity", hex(cfg.integrity));
  set("system", "language", std::to_string(cfg.language));
  set("system", "codepage", std::to_string(cfg.codepage));
  set("system", "user", cfg.user);
  set("system", "computer", cfg.computer);
  set("system", "system_root", cfg.system_root);
  if (!lean) set("system", "profile", cfg.profile);
  set("system", "mac", cfg.mac);
  set("system", "disk_serial", cfg.disk_serial);
  for (const auto& [k, v] : cfg.hardware) set("hardware", k.c_str(), "\"" + v + "\"");
  for (const auto& [from, to] : cfg.loopback_ports) set("loopback", std::to_string(from).c_str(), std::to_string(to));
  set("uac", "elevation", cfg.elevation);
  set("uac", "virtualization", cfg.virtualization ? "1" : "0");
  set("shell", "opener", cfg.shell_opener);
  if (!cfg.smartcard_socket.empty()) set("smartcard", "socket", cfg.smartcard_socket);
  if (!lean) set("html", "user_agent", cfg.user_agent);
  std::string hidden;
  for (const auto& h : cfg.hidden_exports) hidden += (hidden.empty() ? "" : ",") + h;
  set("exports", "hidden", hidden);
  std::string failing;
  for (const auto& f : cfg.failing_exports) failing += (failing.empty() ? "" : ",") + f;
  set("exports", "failing", failing);
  // The environment a Windows process would see: the layout's, with the
  // config's own values over it (an empty one removes the variable, and is
  // written so, since loading starts again from the layout's).
  if (!lean)
    for (const auto& [k, v] : DefaultEnvironment(cfg))
      if (!cfg.environment.count(k)) set("environment", k.c_str(), v);
  for (const auto& [k, v] : cfg.environment) set("environment", k.c_str(), v);
  for (const auto& d : cfg.drives) {
    std::string v = DriveTypeName(d.type) + (d.media ? ",media" : ",nomedia");
    fs::path own = root / "drives" / std::string(1, char(tolower((unsigned char)d.letter)));
    if (!d.host.empty() && d.host != own) v += ",host:" + d.host.string();
    if (!d.label.empty()) v += ",label:" + d.label;
    if (d.serial) v += ",serial:" + hex(d.serial);
    set("drives", std::string(1, d.letter).c_str(), v);
  }
  MakePrivateFolders(root);
  WriteFileAtomic(root / "machine.ini", doc.Serialize());
  MakeStandardFolders(root, LoadConfig(root));
}

// The root this process runs on, without making the per-user default.
fs::path RootInForce() {
  std::lock_guard<std::mutex> lock(g_machine_mu);
  if (g_machine) return g_machine->root;
  const char* env = getenv("NIMBRA_SYSROOT");
  return env && *env ? fs::path(env) : DefaultRoot();
}

}  // namespace

bool WriteMachine(const fs::path& root, const MachineConfig& cfg) {
  // The machine a process runs on is changed as its installer changes it: its
  // machine.ini (the elevation consent, the integrity of processes, the
  // drives) is the machine's own, refused below high integrity on NT 6.
  std::error_code ec;
  if (fs::equivalent(root, RootInForce(), ec) && IsProtectedPlace(root / "machine.ini")) {
    errno = EACCES;
    return false;
  }
  WriteMachineIni(root, cfg, false);
  return true;
}

namespace {
MachineState& LoadedMachine() {
  if (!g_machine) {
    const char* env = getenv("NIMBRA_SYSROOT");
    fs::path root = env && *env ? fs::path(env) : DefaultRoot();
    RefuseUntrusted(root);
    if (!fs::exists(root / "machine.ini")) {
      // First use: create the default machine in a scratch folder, then move it
      // in place, so that two processes starting together see a whole root.
      // machine.ini names drive folders relative to the root (only host-mapped
      // drives carry a host path), so the move keeps it valid.
      std::error_code ec;
      MakePrivateFolders(root.parent_path());
      fs::path tmp = root.parent_path() / (root.filename().string() + ".new." + std::to_string(getpid()));
      WriteMachineIni(tmp, DefaultMachine(), true);
      fs::rename(tmp, root, ec);
      if (ec) fs::remove_all(tmp, ec);
      RefuseUntrusted(root);
    }
    auto state = std::make_unique<MachineState>();
    state->root = root;
    state->config = LoadConfig(root);
    SetActiveCodePage(state->config.codepage);
    // A version edited by hand moves the profile: its folders are made then.
    const auto profile = HostPathOn(state->config, root, state->config.profile);
    if (profile && !fs::exists(*profile)) MakeStandardFolders(root, state->config);
    else CreateSkeleton(root, state->config);
    g_machine = std::move(state);
  }
  return *g_machine;
}
}  // namespace

fs::path MachineRoot() {
  std::lock_guard<std::mutex> lock(g_machine_mu);
  return LoadedMachine().root;
}

const MachineConfig& Machine() {
  std::lock_guard<std::mutex> lock(g_machine_mu);
  return LoadedMachine().config;
}

void ReloadMachine() {
  std::lock_guard<std::mutex> lock(g_machine_mu);
  if (g_machine) g_retired.push_back(std::move(g_machine));
}

DWORD ProcessIntegrity() {
  if (const char* v = getenv("NIMBRA_INTEGRITY"); v && *v) return ParseNumber(v, Machine().integrity);
  return Machine().integrity;
}

bool IsNT6OrLater() { return Machine().platform_id == 2 && Machine().major >= 6; }

std::string SystemDrive() {
  const auto& r = Machine().system_root;
  return r.size() >= 2 ? r.substr(0, 2) : "C:";
}

std::string ProfilePath() { return Machine().profile; }

std::optional<std::string> MachineEnv(std::string_view name) {
  for (const auto& [k, v] : Machine().environment)
    if (CompareNoCase(k, name) == 0) return v;
  return std::nullopt;
}

// ---- paths ----

std::string WinPath::str() const {
  std::string s;
  if (drive) {
    s += drive;
    s += ':';
  }
  s += '\\';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += '\\';
    s += parts[i];
  }
  return s;
}

namespace {
std::mutex g_cwd_mu;
std::string g_cwd;

void PushParts(WinPath& wp, std::string_view rest) {
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size()) {
      unsigned char c = rest[j];
      if (c == '\\' || c == '/') break;
      // A double-byte character's trail byte may be 0x5C; it never separates.
      if (ActiveCodePage() == 949 && c >= 0x81 && c <= 0xFE && j + 1 < rest.size()) {
        j += 2;
        continue;
      }
      ++j;
    }
    std::string_view comp = rest.substr(i, j - i);
    if (comp == "..") {
      if (!wp.parts.empty()) wp.parts.pop_back();
    } else if (!comp.empty() && comp != ".") {
      wp.parts.emplace_back(comp);
    }
    if (j >= rest.size()) break;
    i = j + 1;
  }
}
}  // namespace

std::string CurrentDirectory() {
  {
    std::lock_guard<std::mutex> lock(g_cwd_mu);
    if (!g_cwd.empty()) return g_cwd;
  }
  // The process starts where the host process started, seen through the drives.
  std::error_code ec;
  auto here = fs::current_path(ec);
  std::optional<std::string> w;
  if (!ec) w = WinPathOf(here);
  std::string start = w ? *w : SystemDrive() + "\\";
  std::lock_guard<std::mutex> lock(g_cwd_mu);
  if (g_cwd.empty()) g_cwd = start;
  return g_cwd;
}

bool SetCurrentDirectoryPath(std::string_view p) {
  auto wp = ParseWinPath(p);
  if (!wp || !wp->drive) return false;
  auto host = HostPath(wp->str());
  std::error_code ec;
  if (!host || !fs::is_directory(*host, ec)) return false;
  std::lock_guard<std::mutex> lock(g_cwd_mu);
  g_cwd = wp->str();
  return true;
}

std::optional<WinPath> ParseWinPath(std::string_view p) {
  if (p.empty()) return std::nullopt;
  if (p.substr(0, 4) == "\\\\?\\" || p.substr(0, 4) == "//?/") p.remove_prefix(4);
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) return std::nullopt;  // UNC
  WinPath wp;
  if (p.size() >= 2 && p[1] == ':' && isalpha((unsigned char)p[0])) {
    wp.drive = char(toupper((unsigned char)p[0]));
    std::string_view rest = p.substr(2);
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) {
      // Drive-relative: the current directory when it is on that drive.
      std::string cwd = CurrentDirectory();
      if (!cwd.empty() && toupper((unsigned char)cwd[0]) == wp.drive) {
        auto base = ParseWinPath(cwd);
        if (base) wp.parts = base->parts;
      }
    }
    PushParts(wp, rest);
    return wp;
  }
  std::string cwd = CurrentDirectory();
  auto base = ParseWinPath(cwd);
  if (!base) return std::nullopt;
  wp.drive = base->drive;
  if (p[0] != '\\' && p[0] != '/') wp.parts = base->parts;
  PushParts(wp, p);
  return wp;
}

const Drive* FindDrive(char letter) {
  letter = char(toupper((unsigned char)letter));
  for (const auto& d : Machine().drives)
    if (d.letter == letter) return &d;
  return nullptr;
}

std::optional<fs::path> HostPath(std::string_view winpath) {
  auto wp = ParseWinPath(winpath);
  if (!wp || !wp->drive) return std::nullopt;
  const Drive* d = FindDrive(wp->drive);
  if (!d) return std::nullopt;
  fs::path p = d->host;
  bool exists = true;
  for (const auto& part : wp->parts) {
    std::string name = AnsiToUtf8(part);
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return std::nullopt;
    if (exists) {
      std::error_code ec;
      fs::path exact = p / name;
      if (fs::symlink_status(exact, ec).type() != fs::file_type::not_found && !ec) {
        p = exact;
        continue;
      }
      std::string folded = plat::AsciiLower(name);
      bool found = false;
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        if (plat::AsciiLower(it->path().filename().string()) == folded) {
          p = it->path();
          found = true;
          break;
        }
      }
      if (found) continue;
      exists = false;
    }
    p /= name;
  }
  return p;
}

std::optional<std::string> WinPathOf(const fs::path& host) {
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(fs::absolute(host, ec), ec);
  const Drive* best = nullptr;
  size_t best_len = 0;
  for (const auto& d : Machine().drives) {
    fs::path root = fs::weakly_canonical(d.host, ec);
    std::string r = root.string();
    std::string a = abs.string();
    if (r.size() > 1 && r.back() == '/') r.pop_back();
    bool under = a == r || (a.size() > r.size() && a.compare(0, r.size(), r) == 0 && (a[r.size()] == '/' || r == "/"));
    if (under && (r.size() > best_len || !best)) {
      best = &d;
      best_len = r.size();
    }
  }
  if (!best) return std::nullopt;
  fs::path root = fs::weakly_canonical(best->host, ec);
  fs::path rel = abs.lexically_relative(root);
  WinPath wp;
  wp.drive = best->letter;
  for (const auto& comp : rel) {
    std::string c = comp.string();
    if (c.empty() || c == ".") continue;
    wp.parts.push_back(Utf8ToAnsi(c));
  }
  return wp.str();
}

namespace {
bool UnderWin(const WinPath& p, std::string_view root) {
  auto r = ParseWinPath(root);
  if (!r || r->drive != p.drive || r->parts.size() > p.parts.size()) return false;
  for (size_t i = 0; i < r->parts.size(); ++i)
    if (CompareNoCase(r->parts[i], p.parts[i]) != 0) return false;
  return true;
}

// The protected trees by their Windows names.
std::vector<std::string> ProtectedTrees() {
  return {MachineEnv("ProgramFiles").value_or(SystemDrive() + "\\Program Files"), SystemDrive() + "\\Program Files",
          Machine().system_root};
}

bool UnderProtectedTree(const WinPath& p) {
  for (const auto& tree : ProtectedTrees())
    if (UnderWin(p, tree)) return true;
  return false;
}

bool Within(const fs::path& place, const fs::path& folder) {
  const std::string& p = place.native();
  std::string f = folder.native();
  if (f.size() > 1 && f.back() == '/') f.pop_back();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (p[f.size()] == '/' || f == "/"));
}

// A host folder by its name and by where it really is.
std::vector<fs::path> Spellings(const fs::path& folder) {
  std::error_code ec;
  const fs::path named = fs::absolute(folder, ec).lexically_normal();
  const fs::path real = fs::weakly_canonical(named, ec);
  if (ec || real == named) return {named};
  return {named, real};
}

// A place as it lies: its folder where it really is, its last name as it is
// (a link there is the link).
fs::path AsItLies(const fs::path& host) {
  std::error_code ec;
  const fs::path abs = fs::absolute(host, ec).lexically_normal();
  if (!abs.has_filename() || !abs.has_parent_path() || abs.parent_path() == abs) return abs;
  return fs::weakly_canonical(abs.parent_path(), ec) / abs.filename();
}

// The machine root outside the drive folders stands for the machine's own
// places on Windows: machine.ini its configuration, com/classes the class
// registry, registry/ the hives, ipc/ the object namespace, spool/ the
// printers' settings, sys/ and run/ its hardware. None is the user's to
// change below high integrity, as HKLM and the Windows folder are not, or a
// class entry with "runas=high" would start the caller's program elevated.
// What Windows keeps in the user's profile, which a medium process writes
// there too, stays the user's: HKCU (NTUSER.DAT), the key containers
// (Crypto\RSA), the system stores (SystemCertificates) and the
// data-protection key (Protect).
constexpr std::string_view kUsersOwn[] = {"registry/HKCU", "crypt/keys", "crypt/stores", "crypt/protect.key"};

// True for a place of the machine root that is the machine's own: outside the
// drive folders (those of drives/, a drive mapped elsewhere in the root is
// not one) and not the user's.
bool MachinesOwnPlace(const fs::path& host) {
  const fs::path place = AsItLies(host);
  for (const fs::path& root : Spellings(MachineRoot())) {
    if (!Within(place, root)) continue;
    const fs::path drives = root / "drives";
    for (const auto& d : Machine().drives)
      for (const fs::path& folder : Spellings(d.host))
        if (folder != drives && Within(folder, drives) && Within(place, folder)) return false;
    const fs::path rel = place.lexically_relative(root);
    for (std::string_view own : kUsersOwn)
      if (Within(rel, fs::path(own))) return false;
    return true;
  }
  return false;
}
}  // namespace

fs::path ReachedHost(fs::path p) {
  std::error_code ec;
  for (int hops = 0; hops < 40; ++hops) {
    fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    if (ec) return p;
    p = parent / p.filename();
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : parent / target;
  }
  return p.lexically_normal();
}

// Protection follows where a name leads: a link in a writable folder, or
// another drive onto the same host folder (Z: is the host's /), reaches the
// protected trees as surely as their own names do.
bool IsProtectedPathBelowHigh(const WinPath& p) {
  if (!IsNT6OrLater()) return false;
  if (UnderProtectedTree(p)) return true;
  auto host = HostPath(p.str());
  return host && IsProtectedPlaceBelowHigh(ReachedHost(*host));
}

bool IsProtectedPlaceBelowHigh(const fs::path& host) {
  if (!IsNT6OrLater()) return false;
  if (MachinesOwnPlace(host)) return true;
  auto reached = WinPathOf(host);
  if (!reached) return false;
  auto wp = ParseWinPath(*reached);
  return wp && UnderProtectedTree(*wp);
}

bool IsProtectedPath(const WinPath& p) {
  return ProcessIntegrity() < kIntegrityHigh && IsProtectedPathBelowHigh(p);
}

bool IsProtectedPlace(const fs::path& host) {
  return ProcessIntegrity() < kIntegrityHigh && IsProtectedPlaceBelowHigh(host);
}

bool HoldsProtectedPlace(const fs::path& host) {
  if (!IsNT6OrLater() || ProcessIntegrity() >= kIntegrityHigh) return false;
  if (IsProtectedPlace(host)) return true;
  // A folder that holds the root or a protected tree: moved away, what it
  // holds could be changed under its new name and moved back.
  const fs::path place = AsItLies(host);
  std::vector<fs::path> held = Spellings(MachineRoot());
  for (const auto& tree : ProtectedTrees())
    if (auto h = HostPath(tree))
      for (fs::path& s : Spellings(*h)) held.push_back(std::move(s));
  for (const fs::path& h : held)
    if (Within(h, place)) return true;
  return false;
}

std::optional<std::string> VirtualStorePath(const WinPath& p) {
  if (!Machine().virtualization || !IsProtectedPath(p)) return std::nullopt;
  // The machine's own files are refused outright, as the hives are on
  // Windows: no copy of them in the profile would be read by anyone.
  if (auto host = HostPath(p.str()); host && MachinesOwnPlace(ReachedHost(*host))) return std::nullopt;
  std::string out = ProfilePath() + "\\AppData\\Local\\VirtualStore";
  for (const auto& part : p.parts) out += "\\" + part;
  return out;
}

// ---- handles ----

namespace {
std::shared_mutex g_handles_mu;
std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> g_handles;
HANDLE g_next_handle = 0x100;
}  // namespace

HANDLE AllocHandle(std::shared_ptr<KernelObject> obj) {
  std::unique_lock lock(g_handles_mu);
  for (;;) {
    HANDLE h = g_next_handle;
    g_next_handle += 4;
    if (g_next_handle >= 0x7FFFFFF0u) g_next_handle = 0x100;
    if (h == 0 || h == INVALID_HANDLE_VALUE || g_handles.count(h)) continue;
    g_handles.emplace(h, std::move(obj));
    return h;
  }
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  std::shared_lock lock(g_handles_mu);
  auto it = g_handles.find(h);
  return it == g_handles.end() ? nullptr : it->second;
}

bool ReleaseHandle(HANDLE h) {
  std::shared_ptr<KernelObject> keep;  // destroyed outside the lock
  std::unique_lock lock(g_handles_mu);
  auto it = g_handles.find(h);
  if (it == g_handles.end()) return false;
  keep = std::move(it->second);
  g_handles.erase(it);
  lock.unlock();
  return true;
}

size_t OpenHandleCount() {
  std::shared_lock lock(g_handles_mu);
  return g_handles.size();
}

// ---- local sockets ----

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool SendAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool RecvAll(int fd, void* buf, size_t n, int timeout_ms, bool* timed_out) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    if (timeout_ms >= 0 && !WaitReadable(fd, timeout_ms)) {
      if (timed_out) *timed_out = true;
      return false;
    }
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// ---- host files ----

bool WriteFileAtomic(const fs::path& p, std::string_view data) {
  std::error_code ec;
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  fs::create_directories(parent, ec);
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  WholeFile f;
  f.dir = dir;
  f.name = p.filename().string();
  f.new_mode = 0644;  // the machine's own files: never writable by others (the class registry trusts no other)
  if (!data.empty()) f.pieces.emplace_back(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const ReplaceFailure r = ReplaceWholeAt(std::span<const WholeFile>(&f, 1));
  ::close(dir);
  if (r.error) errno = r.error;
  return r.error == 0;
}

namespace {

// The whole file into out, or errno: ENOENT when there is none, EISDIR for a
// folder in its place, EFBIG past limit, and a read that fails midway is that
// read's error, never the end of the file. The block buffer is wiped for a
// secret's reader.
template <class Out>
int ReadWholeHostFile(int dir, const char* path, int flags, size_t limit, bool wipe, Out& out) {
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return errno;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (uint64_t(st.st_size) > limit) return EFBIG;
    out.reserve(size_t(st.st_size));  // one allocation: a secret leaves no copy behind in a grown buffer
  }
  char buf[65536];
  int e = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      break;
    }
    if (n == 0) break;
    if (size_t(n) > limit - out.size()) {
      e = EFBIG;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  if (wipe) Wipe(buf, sizeof buf);
  return e;
}

}  // namespace

std::optional<std::string> ReadHostFileChecked(const fs::path& p, int* error) {
  std::string bytes;
  const int e = ReadWholeHostFile(AT_FDCWD, p.c_str(), 0, bytes.max_size(), false, bytes);
  if (error) *error = e;
  if (e) return std::nullopt;
  return bytes;
}

std::optional<std::string> ReadHostFileCheckedAt(int dir, const std::string& name, int* error) {
  std::string bytes;
  const int e = ReadWholeHostFile(dir, name.c_str(), O_NOFOLLOW, bytes.max_size(), false, bytes);
  if (error) *error = e;
  if (e) return std::nullopt;
  return bytes;
}

std::optional<SecureBytes> ReadHostSecretChecked(const fs::path& p, size_t limit, int* error) {
  SecureBytes bytes;
  const int e = ReadWholeHostFile(AT_FDCWD, p.c_str(), 0, limit, true, bytes);
  if (error) *error = e;
  if (e) return std::nullopt;
  return bytes;
}

DWORD ErrnoToWin(int e, IoStep step) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    default: break;
  }
  // Any other failure of the medium is a fault of the step that met it.
  switch (step) {
    case IoStep::kRead: return ERROR_READ_FAULT;
    case IoStep::kWrite: return ERROR_WRITE_FAULT;
    case IoStep::kOther: break;
  }
  return ERROR_INVALID_FUNCTION;
}

std::optional<std::string> ReadHostFile(const fs::path& p) { return ReadHostFileChecked(p, nullptr); }

HostFileLock::HostFileLock(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  int r;
  do r = ::flock(fd, LOCK_EX);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return;
  }
  fd_ = fd;
}

HostFileLock::~HostFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace plat
