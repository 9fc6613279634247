// Modules: "X.dll" is "libX.so" in the folder the caller names or on the search
// path; system DLL names answer from the platform's own services.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include <plat/fs.h>
#include <plat/module.h>
#include <plat/module_beside.h>
#include <plat/trace.h>
#include <plat/text.h>
#include <plat/winpath.h>

namespace fs = std::filesystem;
using namespace plat;

namespace {

struct Module {
  HMODULE handle = 0;
  void* dl = nullptr;                 // dlopen handle (nullptr for pseudo modules)
  std::vector<void*> services;        // system DLL: the platform libraries behind it
  fs::path host;
  std::string base;                   // "X.dll", as the module is known
  int refs = 0;
  bool pinned = false;                // found in the process, never unloaded by us
  bool system = false;
};

// The module table and its lock are never destroyed: a library loaded by hand
// and never unloaded runs its end after this library's static destructors,
// and may still free a module then.
std::recursive_mutex& ModuleLock() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}
std::vector<std::unique_ptr<Module>>& ModuleTable() {
  static auto* mods = new std::vector<std::unique_ptr<Module>>;
  return *mods;
}
HMODULE g_next = 0x10000;
thread_local std::vector<fs::path> t_altered_dirs;

const std::map<std::string, std::vector<std::string>>& SystemDlls() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"kernel32", {"plat_base", "plat_fs", "plat_module", "plat_system", "plat_sync", "plat_ipc"}},
      {"advapi32", {"plat_registry", "plat_system", "plat_crypt"}},
      {"shell32", {"plat_fs", "plat_shell"}},
      {"shfolder", {"plat_fs"}},
      {"version", {"plat_module"}},
      {"user32", {"plat_user"}},
      {"gdi32", {"plat_gdi"}},
      {"comctl32", {"plat_comctl", "plat_user"}},
      {"riched32", {"plat_comctl"}},
      {"comdlg32", {"plat_shell"}},
      {"ieframe", {"plat_html"}},  // the browser window of install pages
      {"ole32", {"plat_com"}},
      {"oleaut32", {"plat_com"}},
      {"crypt32", {"plat_crypt"}},
      {"ntdll", {"plat_base"}},
      {"winscard", {"plat_winscard"}},
      {"ws2_32", {"plat_net"}},
      {"wsock32", {"plat_net"}},
  };
  return m;
}

// "X.dll", "x", "C:\dir\X.DLL" -> "x" (the stem, lower case)
std::string StemOf(std::string_view name) {
  size_t slash = name.find_last_of("\\/");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string s(name);
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) s.resize(dot);
  return plat::AsciiLower(s);
}

std::string HostStem(const fs::path& host) {
  std::string f = host.filename().string();
  if (f.rfind("lib", 0) == 0) f = f.substr(3);
  size_t so = f.find(".so");
  if (so != std::string::npos) f.resize(so);
  return plat::AsciiLower(f);
}

fs::path SelfDir() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&SelfDir), &info) && info.dli_fname) return fs::path(info.dli_fname).parent_path();
  return {};
}

// Looks for lib<stem>.so in a host folder, exact spelling first, then without case.
std::optional<fs::path> FindIn(const fs::path& dir, const std::string& stem_as_given) {
  std::error_code ec;
  fs::path exact = dir / ("lib" + stem_as_given + ".so");
  if (fs::is_regular_file(exact, ec)) return exact;
  std::string want = "lib" + plat::AsciiLower(stem_as_given) + ".so";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (plat::AsciiLower(it->path().filename().string()) == want && it->is_regular_file()) return it->path();
  return std::nullopt;
}

std::string GivenStem(std::string_view name) {
  size_t slash = name.find_last_of("\\/");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string s(name);
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) s.resize(dot);
  return AnsiToUtf8(s);
}

std::vector<fs::path> SearchDirs() {
  std::vector<fs::path> dirs;
  for (auto it = t_altered_dirs.rbegin(); it != t_altered_dirs.rend(); ++it) dirs.push_back(*it);
  char buf[MAX_PATH];
  auto add_win = [&](const std::string& w) {
    if (auto h = HostPath(w)) dirs.push_back(*h);
  };
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(exe.parent_path());
  if (GetSystemDirectoryA(buf, sizeof buf) < sizeof buf) add_win(buf);
  if (GetWindowsDirectoryA(buf, sizeof buf) < sizeof buf) add_win(buf);
  add_win(CurrentDirectory());
  if (auto path = MachineEnv("PATH")) {
    std::string p = *path;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find(';', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) add_win(p.substr(i, j - i));
      i = j + 1;
    }
  }
  if (const char* extra = getenv("NIMBRA_MODULE_PATH")) {
    std::string e = extra;
    size_t i = 0;
    while (i <= e.size()) {
      size_t j = e.find(':', i);
      if (j == std::string::npos) j = e.size();
      if (j > i) dirs.emplace_back(e.substr(i, j - i));
      i = j + 1;
    }
  }
  dirs.push_back(SelfDir());  // the build's library folder, where every module lands
  return dirs;
}

Module* FindByHost(const fs::path& host) {
  for (auto& m : ModuleTable())
    if (!m->system && m->host == host) return m.get();
  return nullptr;
}

Module* FindByHandle(HMODULE h) {
  for (auto& m : ModuleTable())
    if (m->handle == h) return m.get();
  return nullptr;
}

Module* FindByStem(const std::string& stem) {
  for (auto& m : ModuleTable())
    if (StemOf(m->base) == stem) return m.get();
  return nullptr;
}

Module* Add(std::unique_ptr<Module> m) {
  m->handle = g_next;
  g_next += 0x10000;
  ModuleTable().push_back(std::move(m));
  return ModuleTable().back().get();
}

Module* SystemModule(const std::string& stem) {
  auto it = SystemDlls().find(stem);
  if (it == SystemDlls().end()) return nullptr;
  // Only the platform's own entry: a module of the name loaded from elsewhere
  // by full path is never the system library.
  for (auto& m : ModuleTable())
    if (m->system && StemOf(m->base) == stem) return m.get();
  auto m = std::make_unique<Module>();
  fs::path dir = SelfDir();
  for (const auto& lib : it->second) {
    std::string so = "lib" + lib + ".so";
    void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) h = dlopen((dir / so).c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (h) m->services.push_back(h);
  }
  if (m->services.empty()) return nullptr;
  m->system = true;
  m->pinned = true;
  m->base = stem + ".dll";
  m->host = dir / ("lib" + it->second.front() + ".so");
  return Add(std::move(m));
}

struct PhdrSearch {
  std::string stem;
  fs::path found;
};

int PhdrCallback(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<PhdrSearch*>(data);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  fs::path p(info->dlpi_name);
  if (HostStem(p) == s->stem && p.filename().string().rfind("lib", 0) == 0) {
    s->found = p;
    return 1;
  }
  return 0;
}

Module* RegisterLoaded(const fs::path& host, const std::string& base) {
  void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!dl) return nullptr;
  dlclose(dl);  // keep no extra reference: the module stays as long as the process keeps it
  auto m = std::make_unique<Module>();
  m->dl = dl;
  m->host = host;
  m->base = base;
  m->pinned = true;
  return Add(std::move(m));
}

bool InSystemFolder(const WinPath& dir) {
  char buf[MAX_PATH];
  auto same = [&](UINT n) {
    if (n == 0 || n >= sizeof buf) return false;
    auto wp = ParseWinPath(std::string_view(buf, n));
    return wp && CompareNoCase(wp->str(), dir.str()) == 0;
  };
  return same(GetSystemDirectoryA(buf, sizeof buf)) || same(GetWindowsDirectoryA(buf, sizeof buf));
}

HMODULE LoadHostFile(fs::path host_file, const std::string& name, DWORD flags);

// The module this process loaded (and still counts) from the file of that
// stem in the host folder dir, whose file is no longer there.
Module* LoadedFromGoneFile(const fs::path& dir, const std::string& stem_as_given) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(dir, ec);
  if (ec) return nullptr;
  const std::string stem = plat::AsciiLower(stem_as_given);
  for (auto& m : ModuleTable())
    if (!m->system && !m->pinned && m->refs > 0 && m->host.parent_path() == folder && HostStem(m->host) == stem &&
        !fs::exists(m->host, ec))
      return m.get();
  return nullptr;
}

HMODULE LoadImpl(const std::string& name, DWORD flags) {
  PLAT_TRACE("module", "LoadLibrary \"%s\" flags %#x", name.c_str(), flags);
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::recursive_mutex> lock(ModuleLock());
  bool has_path = name.find_first_of("\\/") != std::string::npos || (name.size() > 1 && name[1] == ':');
  std::string stem = StemOf(name);
  if (!has_path) {
    if (Module* sys = SystemModule(stem)) {
      ++sys->refs;
      return sys->handle;
    }
  }
  std::optional<fs::path> host;
  if (has_path) {
    auto wp = ParseWinPath(name);
    if (!wp || wp->parts.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    WinPath dir = *wp;
    dir.parts.pop_back();
    // A system DLL named by its place in the system or Windows folder is the
    // same module as by its bare name.
    if (InSystemFolder(dir))
      if (Module* sys = SystemModule(stem)) {
        ++sys->refs;
        return sys->handle;
      }
    auto hdir = HostPath(dir.str());
    if (hdir) host = FindIn(*hdir, GivenStem(name));
    // A module loaded from that very file answers though the file be gone:
    // Windows finds a path in its list of loaded modules before the disk.
    if (hdir && !host)
      if (Module* m = LoadedFromGoneFile(*hdir, GivenStem(name))) {
        ++m->refs;
        return m->handle;
      }
  } else {
    // A module already loaded by that name answers first, as on Windows.
    for (auto& m : ModuleTable())
      if (!m->system && StemOf(m->base) == stem && m->refs > 0) {
        ++m->refs;
        return m->handle;
      }
    for (const auto& dir : SearchDirs())
      if ((host = FindIn(dir, GivenStem(name)))) break;
  }
  if (!host) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return LoadHostFile(*host, name, flags);
}

// Loads the module in this host file (found by a full path, never a search).
HMODULE LoadHostFile(fs::path host_file, const std::string& name, DWORD flags) {
  std::optional<fs::path> host = std::move(host_file);
  std::error_code ec;
  fs::path canon = fs::canonical(*host, ec);
  if (!ec) host = canon;
  if (Module* m = FindByHost(*host)) {
    if (!m->dl || m->pinned) {
      void* dl = dlopen(host->c_str(), RTLD_NOW);
      if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
      }
      if (m->pinned) dlclose(dl);  // the process holds it already
      else m->dl = dl;
    }
    ++m->refs;
    return m->handle;
  }
  // With the altered search path, modules that this one loads by name are
  // looked for in its own folder first.
  if (flags & LOAD_WITH_ALTERED_SEARCH_PATH) t_altered_dirs.push_back(host->parent_path());
  void* dl = dlopen(host->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (flags & LOAD_WITH_ALTERED_SEARCH_PATH) t_altered_dirs.pop_back();
  if (!dl) {
    SetLastError(ERROR_MOD_NOT_FOUND);  // also a file that is not a module
    return 0;
  }
  // Its own initialisers may have asked for it already (its handle from an
  // address, a late call of its own) and registered it as held by the process.
  // Only this load holds it: that entry is this module, counted, never pinned
  // (pinned, a later load of the file would drop it again at once).
  if (Module* m = FindByHost(*host)) {
    m->dl = dl;
    m->pinned = false;
    m->base = GivenStem(name) + ".dll";
    ++m->refs;
    return m->handle;
  }
  auto m = std::make_unique<Module>();
  m->dl = dl;
  m->host = *host;
  m->base = GivenStem(name) + ".dll";
  m->refs = 1;
  return Add(std::move(m))->handle;
}

// Reads the version block from the file's dynamic symbols without loading it.
// Only the headers, the dynamic symbol and string tables and the block itself
// are read: the programs asked about can be tens of megabytes, and callers ask
// for one field at a time.
std::optional<PlatModuleVersion> ReadVersionBlock(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const uint64_t fileSize = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  // [off, off + len) of the file, or nothing when it does not lie inside it.
  auto at = [&](uint64_t off, uint64_t len) -> std::optional<std::string> {
    if (off > fileSize || len > fileSize - off) return std::nullopt;
    std::string b(static_cast<size_t>(len), '\0');
    in.clear();
    if (!in.seekg(static_cast<std::streamoff>(off)) || !in.read(b.data(), static_cast<std::streamsize>(len)))
      return std::nullopt;
    return b;
  };
  auto head = at(0, sizeof(Elf64_Ehdr));
  if (!head || memcmp(head->data(), ELFMAG, SELFMAG) != 0 || (*head)[EI_CLASS] != ELFCLASS64) return std::nullopt;
  Elf64_Ehdr eh;
  memcpy(&eh, head->data(), sizeof eh);
  if (eh.e_shentsize < sizeof(Elf64_Shdr)) return std::nullopt;
  auto sections = at(eh.e_shoff, uint64_t(eh.e_shnum) * eh.e_shentsize);
  if (!sections) return std::nullopt;
  auto sect = [&](size_t i) -> std::optional<Elf64_Shdr> {
    if (i >= eh.e_shnum) return std::nullopt;
    Elf64_Shdr sh;
    memcpy(&sh, sections->data() + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    auto sh = sect(i);
    if (!sh || sh->sh_type != SHT_DYNSYM) continue;
    auto strs = sect(sh->sh_link);
    if (!strs) return std::nullopt;
    auto syms = at(sh->sh_offset, sh->sh_size);
    auto names = at(strs->sh_offset, strs->sh_size);
    if (!syms || !names) return std::nullopt;
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= syms->size(); off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      memcpy(&sym, syms->data() + off, sizeof sym);
      if (sym.st_name >= names->size()) continue;
      const char* nm = names->data() + sym.st_name;
      size_t maxlen = names->size() - sym.st_name;
      if (strnlen(nm, maxlen) == maxlen || strcmp(nm, "plat_module_version") != 0 || sym.st_shndx == SHN_UNDEF) continue;
      if (eh.e_phentsize < sizeof(Elf64_Phdr)) return std::nullopt;
      auto phs = at(eh.e_phoff, uint64_t(eh.e_phnum) * eh.e_phentsize);
      if (!phs) return std::nullopt;
      // Map the symbol's address to a file offset through the loadable segments.
      for (size_t p = 0; p < eh.e_phnum; ++p) {
        Elf64_Phdr ph;
        memcpy(&ph, phs->data() + p * eh.e_phentsize, sizeof ph);
        // A block of a module built before the later fields leaves them empty.
        PlatModuleVersion v{};
        const size_t have = sym.st_size && sym.st_size < sizeof v ? size_t(sym.st_size) : sizeof v;
        if (ph.p_type != PT_LOAD || sym.st_value < ph.p_vaddr || sym.st_value + have > ph.p_vaddr + ph.p_filesz) continue;
        auto block = at(ph.p_offset + (sym.st_value - ph.p_vaddr), have);
        if (!block) return std::nullopt;
        memcpy(&v, block->data(), have);
        if (v.magic != PLAT_VERSION_MAGIC) return std::nullopt;
        v.company[sizeof v.company - 1] = v.description[sizeof v.description - 1] = v.product[sizeof v.product - 1] = 0;
        v.internal_name[sizeof v.internal_name - 1] = v.original_filename[sizeof v.original_filename - 1] = 0;
        v.mime_type[sizeof v.mime_type - 1] = v.file_extents[sizeof v.file_extents - 1] = 0;
        v.file_open_name[sizeof v.file_open_name - 1] = 0;
        return v;
      }
    }
  }
  return std::nullopt;
}

// The process's own program, which GetModuleFileName names "<dir>\\X.exe" for
// the host file "<dir>/X": its version block is read from there too.
std::optional<fs::path> OwnExecutableIn(const fs::path& dir, const std::string& stem) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || plat::AsciiLower(exe.filename().string()) != plat::AsciiLower(stem)) return std::nullopt;
  if (!fs::equivalent(exe.parent_path(), dir, ec) || ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> ModuleFile(LPCSTR file) {
  if (!file) return std::nullopt;
  std::string name = file;
  bool has_path = name.find_first_of("\\/") != std::string::npos;
  if (!has_path) {
    for (const auto& dir : SearchDirs())
      if (auto h = FindIn(dir, GivenStem(name))) return h;
    return std::nullopt;
  }
  auto wp = ParseWinPath(name);
  if (!wp || wp->parts.empty()) return std::nullopt;
  WinPath dir = *wp;
  dir.parts.pop_back();
  auto hdir = HostPath(dir.str());
  if (!hdir) return std::nullopt;
  if (auto lib = FindIn(*hdir, GivenStem(name))) return lib;
  return OwnExecutableIn(*hdir, GivenStem(name));
}

// The block handed to callers: a fixed header the Win32 queries read.
struct VersionData {
  DWORD magic;
  VS_FIXEDFILEINFO fixed;
  DWORD translation;
  PlatModuleVersion v;
  char file_version[32];
};

}  // namespace

PLAT_API HMODULE LoadLibraryExA(LPCSTR name, HANDLE, DWORD flags) { return name ? LoadImpl(name, flags) : (SetLastError(ERROR_INVALID_PARAMETER), 0); }
PLAT_API DWORD SearchPathA(LPCSTR path, LPCSTR file, LPCSTR, DWORD size, LPSTR out, LPSTR* filepart) {
  if (filepart) *filepart = nullptr;
  if (!file || !*file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<fs::path> host;
  if (path) {
    if (auto dir = HostPath(path)) host = FindIn(*dir, GivenStem(file));
  } else {
    for (const auto& dir : SearchDirs())
      if ((host = FindIn(dir, GivenStem(file)))) break;
  }
  if (!host) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The Windows name of the file found, as GetModuleFileNameA gives it.
  std::string found = host->string();
  if (auto w = WinPathOf(*host)) found = w->substr(0, w->rfind('\\') + 1) + GivenStem(file) + ".dll";
  if (!out || found.size() >= size) return DWORD(found.size() + 1);
  std::memcpy(out, found.c_str(), found.size() + 1);
  return DWORD(found.size());
}

PLAT_API HMODULE LoadLibraryA(LPCSTR name) { return LoadLibraryExA(name, 0, 0); }

namespace {
// The host file of `file` in the folder of the very file the anchor was loaded
// from, whatever name the machine in force gives that folder (or none). The
// caller holds the module lock.
std::optional<fs::path> FileBeside(HMODULE anchor, std::string_view given) {
  if (given.empty() || given.find_first_of("\\/:") != std::string_view::npos || given == "." || given == "..") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  auto anchor_file = ModuleHostPath(anchor);
  Module* m = anchor ? FindByHandle(anchor) : nullptr;
  auto host = anchor_file && !(m && m->system) ? FindIn(anchor_file->parent_path(), GivenStem(given)) : std::nullopt;
  if (!host) SetLastError(ERROR_MOD_NOT_FOUND);
  return host;
}
}  // namespace

PLAT_API HMODULE PlatLoadLibraryBeside(HMODULE anchor, LPCSTR file, DWORD flags) {
  std::lock_guard<std::recursive_mutex> lock(ModuleLock());
  auto host = FileBeside(anchor, file ? file : "");
  return host ? LoadHostFile(*host, file, flags) : 0;
}

PLAT_API HMODULE PlatModuleBeside(HMODULE anchor, LPCSTR file) {
  std::lock_guard<std::recursive_mutex> lock(ModuleLock());
  auto host = FileBeside(anchor, file ? file : "");
  if (!host) return 0;
  std::error_code ec;
  fs::path canon = fs::canonical(*host, ec);
  if (ec) canon = *host;
  if (Module* m = FindByHost(canon)) return m->handle;
  // Linked, or loaded by the host's loader: registered only when held.
  if (Module* m = RegisterLoaded(canon, GivenStem(file) + ".dll")) return m->handle;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return 0;
}
PLAT_API HMODULE LoadLibraryW(LPCWSTR name) { return name ? LoadImpl(Utf16ToAnsi(name), 0) : 0; }

PLAT_API BOOL FreeLibrary(HMODULE h) {
  std::lock_guard<std::recursive_mutex> lock(ModuleLock());
  Module* m = FindByHandle(h);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (m->refs > 0) --m->refs;
  if (m->refs == 0 && !m->pinned && !m->system) {
    if (m->dl) dlclose(m->dl);
    ModuleTable().erase(std::find_if(ModuleTable().begin(), ModuleTable().end(), [&](auto& p) { return p.get() == m; }));
  }
  return TRUE;
}

PLAT_API HMODULE GetModuleHandleA(LPCSTR name) {
  std::lock_guard<std::recursive_mutex> lock(ModuleLock());
  if (!name) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    for (auto& m : ModuleTable())
      if (m->base == "<exe>") return m->handle;
    auto m = std::make_unique<Module>();
    m->host = exe;
    m->base = "<exe>";
    m->pinned = true;
    m->dl = dlopen(nullptr, RTLD_NOW);
    return Add(std::move(m))->handle;
  }
  std::string stem = StemOf(name);
  std::string_view given(name);
  if (given.find_first_of("\\/") != std::string_view::npos || (given.size() > 1 && given[1] == ':')) {
    // A full path names one file: only the module loaded from that very file
    // answers, never one of the same name loaded from elsewhere.
    auto wp = ParseWinPath(given);
    if (wp && !wp->parts.empty()) {
      WinPath dir = *wp;
      dir.parts.pop_back();
      if (InSystemFolder(dir))
        if (Module* sys = SystemModule(stem)) return sys->handle;
      auto hdir = HostPath(dir.str());
      if (auto host = hdir ? FindIn(*hdir, GivenStem(name)) : std::nullopt) {
        std::error_code ec;
        fs::path canon = fs::canonical(*host, ec);
        if (ec) canon = *host;
        if (Module* m = FindByHost(canon)) return m->handle;
        // Linked, or loaded by the host's loader: registered only when held.
        if (Module* m = RegisterLoaded(canon, GivenStem(name) + ".dll")) return m->handle;
      }
      // As a load by that path: the module loaded from the file answers
      // though the file be gone.
      if (hdir)
        if (Module* m = LoadedFromGoneFile(*hdir, GivenStem(name))) return m->handle;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // A system name is the platform's module, as Windows' own are loaded before
  // anything else: a library of that name loaded from elsewhere never answers.
  if (Module* sys = SystemModule(stem)) return sys->handle;
  if (Module* m = FindByStem(stem)) {
    if (m->refs > 0 || m->pinned) return m->handle;
  }
  // A library the process holds already (linked, or loaded by the host's loader).
  PhdrSearch s{stem, {}};
  dl_iterate_phdr(PhdrCallback, &s);
  if (!s.found.empty()) {
    std::error_code ec;
    fs::path canon = fs::canonical(s.found, ec);
    if (ec) canon = s.found;
    if (Module* m = FindByHost(canon)) return m->handle;
    if (Module* m = RegisterLoaded(canon, GivenStem(name) + ".dll")) return m->handle;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return 0;
}

// Windows finds only a module's own exports; dlsym on a handle also searches
// the libraries the module depends on (a PKCS#11 entry point of a dependency
// would pass for the module's own).
static bool DefinedIn(void* dl, void* sym) {
  struct link_map* mine = nullptr;
  struct link_map* where = nullptr;
  Dl_info info;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &mine) != 0 || !mine) return true;
  if (!dladdr1(sym, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) || !where) return true;
  return where == mine;
}

PLAT_API FARPROC GetProcAddress(HMODULE h, LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(ModuleLock());
  Module* m = FindByHandle(h);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((uintptr_t)name < 0x10000) {  // by ordinal: our modules export by name only
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* sym = nullptr;
  if (m->system) {
    for (const auto& hidden : Machine().hidden_exports)
      if (hidden == name) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
      }
    for (void* svc : m->services)
      if ((sym = dlsym(svc, name))) break;
  } else if (m->pinned && m->base != "<exe>") {
    void* dl = dlopen(m->host.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (dl) {
      sym = dlsym(dl, name);
      dlclose(dl);
    }
  } else if (m->dl) {
    sym = dlsym(m->dl, name);
    if (sym && !DefinedIn(m->dl, sym)) sym = nullptr;
  }
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

namespace plat {
std::optional<fs::path> ModuleHostPath(HMODULE h) {
  std::lock_guard<std::recursive_mutex> lock(ModuleLock());
  if (h == 0) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
  }
  Module* m = FindByHandle(h);
  if (!m) return std::nullopt;
  return m->host;
}

HMODULE ModuleHandleOfHostFile(const fs::path& host) {
  std::lock_guard<std::recursive_mutex> lock(ModuleLock());
  std::error_code ec;
  fs::path canon = fs::canonical(host, ec);
  if (ec) canon = host;
  if (Module* m = FindByHost(canon)) return m->handle;
  std::string stem = HostStem(canon);
  std::string base = canon.filename().string();
  if (base.rfind("lib", 0) == 0) base = base.substr(3);
  size_t so = base.find(".so");
  if (so != std::string::npos) base.resize(so);
  Module* m = RegisterLoaded(canon, base + ".dll");
  return m ? m->handle : 0;
}
}  // namespace plat

PLAT_API HMODULE PlatModuleFromAddress(const void* addr) {
  Dl_info info;
  if (!dladdr(addr, &info) || !info.dli_fname) return 0;
  return ModuleHandleOfHostFile(info.dli_fname);
}

PLAT_API DWORD GetModuleFileNameA(HMODULE h, LPSTR out, DWORD size) {
  auto host = ModuleHostPath(h);
  if (!host || !out || size == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::string win;
  auto w = WinPathOf(*host);
  std::string fname = host->filename().string();
  std::string stem = fname;
  if (h != 0 && stem.rfind("lib", 0) == 0) {
    stem = stem.substr(3);
    size_t so = stem.find(".so");
    if (so != std::string::npos) stem.resize(so);
    fname = stem + ".dll";
  } else if (h == 0) {
    fname = stem + ".exe";
  }
  if (w) {
    size_t slash = w->rfind('\\');
    win = w->substr(0, slash + 1) + Utf8ToAnsi(fname);
  } else {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // As Windows: cut to size, terminated; the length written is returned.
  DWORD n = DWORD(std::min<size_t>(win.size(), size - 1));
  memcpy(out, win.data(), n);
  out[n] = 0;
  SetLastError(win.size() >= size ? ERROR_INSUFFICIENT_BUFFER : 0);
  return win.size() >= size ? size : n;
}

PLAT_API DWORD GetModuleFileNameW(HMODULE h, LPWSTR out, DWORD size) {
  char a[1024];
  DWORD n = GetModuleFileNameA(h, a, sizeof a);
  if (!n || !out || !size) return 0;
  std::u16string w = AnsiToUtf16(std::string_view(a, n));
  DWORD m = DWORD(std::min<size_t>(w.size(), size - 1));
  memcpy(out, w.data(), m * 2);
  out[m] = 0;
  return w.size() >= size ? size : m;
}

PLAT_API DWORD GetFileVersionInfoSizeA(LPCSTR file, LPDWORD handle) {
  if (handle) *handle = 0;
  auto host = ModuleFile(file);
  if (!host) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (!ReadVersionBlock(*host)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return sizeof(VersionData);
}

PLAT_API BOOL GetFileVersionInfoA(LPCSTR file, DWORD, DWORD size, LPVOID data) {
  auto host = ModuleFile(file);
  if (!host || !data) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  auto v = ReadVersionBlock(*host);
  if (!v) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  if (size < sizeof(VersionData)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  VersionData vd{};
  vd.magic = PLAT_VERSION_MAGIC;
  vd.fixed.dwSignature = 0xFEEF04BD;
  vd.fixed.dwStrucVersion = 0x00010000;
  vd.fixed.dwFileVersionMS = vd.fixed.dwProductVersionMS = (DWORD(v->v[0]) << 16) | v->v[1];
  vd.fixed.dwFileVersionLS = vd.fixed.dwProductVersionLS = (DWORD(v->v[2]) << 16) | v->v[3];
  vd.fixed.dwFileOS = 0x40004;
  vd.fixed.dwFileType = 2;  // a DLL
  vd.translation = (DWORD(v->codepage) << 16) | v->language;
  vd.v = *v;
  snprintf(vd.file_version, sizeof vd.file_version, "%u.%u.%u.%u", v->v[0], v->v[1], v->v[2], v->v[3]);
  memcpy(data, &vd, sizeof vd);
  return TRUE;
}

PLAT_API BOOL VerQueryValueA(LPCVOID block, LPCSTR sub, LPVOID* out, UINT* len) {
  if (!block || !sub || !out) return FALSE;
  auto* vd = static_cast<VersionData*>(const_cast<void*>(block));
  if (vd->magic != PLAT_VERSION_MAGIC) return FALSE;
  std::string s = sub;
  auto give = [&](void* p, UINT n) {
    *out = p;
    if (len) *len = n;
    return TRUE;
  };
  if (s == "\\" || s.empty()) return give(&vd->fixed, sizeof vd->fixed);
  if (CompareNoCase(s, "\\VarFileInfo\\Translation") == 0) return give(&vd->translation, 4);
  const std::string prefix = "\\StringFileInfo\\";
  if (s.size() > prefix.size() + 9 && CompareNoCase(s.substr(0, prefix.size()), prefix) == 0) {
    char want[16];
    snprintf(want, sizeof want, "%04x%04x", vd->v.language, vd->v.codepage);
    if (CompareNoCase(s.substr(prefix.size(), 8), want) != 0) return FALSE;
    std::string field = s.substr(prefix.size() + 9);
    char* val = nullptr;
    if (CompareNoCase(field, "CompanyName") == 0) val = vd->v.company;
    else if (CompareNoCase(field, "FileDescription") == 0) val = vd->v.description;
    else if (CompareNoCase(field, "ProductName") == 0) val = vd->v.product;
    else if (CompareNoCase(field, "InternalName") == 0 && vd->v.internal_name[0]) val = vd->v.internal_name;
    else if (CompareNoCase(field, "OriginalFilename") == 0 && vd->v.original_filename[0]) val = vd->v.original_filename;
    else if (CompareNoCase(field, "MIMEType") == 0 && vd->v.mime_type[0]) val = vd->v.mime_type;
    else if (CompareNoCase(field, "FileExtents") == 0 && vd->v.file_extents[0]) val = vd->v.file_extents;
    else if (CompareNoCase(field, "FileOpenName") == 0 && vd->v.file_open_name[0]) val = vd->v.file_open_name;
    else if (CompareNoCase(field, "FileVersion") == 0 || CompareNoCase(field, "ProductVersion") == 0) val = vd->file_version;
    if (!val) return FALSE;
    return give(val, UINT(strlen(val) + 1));
  }
  return FALSE;
}
