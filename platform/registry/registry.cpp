// The registry, file-backed: one host folder per key below <root>/registry/<hive>,
// its values in one file per key, replaced whole on every change.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <plat/beneath.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <plat/replace.h>
#include <plat/trace.h>
#include <plat/text.h>
#include <plat/handles.h>
#include <plat/hostio.h>

#include "values.h"

namespace fs = std::filesystem;
using namespace plat;
using plat::registry::ParseValues;
using plat::registry::SerializeValues;
using plat::registry::Value;
using plat::registry::Values;

namespace {

constexpr char kValuesFile[] = ".values";
std::recursive_mutex g_reg_mu;  // one writer per process; the file swap keeps readers whole

struct KeyObject : KernelObject {
  fs::path dir;
  const char* kind() const override { return "key"; }
};

std::string Escape(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    if (c == '/' || c == '%' || (c == '.' && out.empty())) {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", (unsigned char)c);
      out += b;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += char(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The folder of an open key (a predefined one is its hive's).
std::optional<fs::path> KeyFolder(HKEY key) {
  fs::path reg = MachineRoot() / "registry";
  switch (key) {
    case HKEY_LOCAL_MACHINE: return reg / "HKLM";
    case HKEY_CURRENT_USER: return reg / "HKCU";
    case HKEY_USERS: return reg / "HKU";
    case HKEY_CURRENT_CONFIG: return reg / "HKCC";
    case HKEY_CLASSES_ROOT: return reg / "HKLM" / "SOFTWARE" / "Classes";
    default: break;
  }
  auto k = HandleAs<KeyObject>(key);
  if (!k) return std::nullopt;
  return k->dir;
}

// Finds (or names) the folder of a subkey: exact match first, then without regard to case.
fs::path SubkeyDir(fs::path base, const char* sub, bool* exists) {
  *exists = true;
  std::error_code ec;
  if (!fs::is_directory(base, ec)) *exists = false;
  if (!sub) return base;
  std::string s = sub;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string::npos) j = s.size();
    std::string comp = s.substr(i, j - i);
    i = j + 1;
    if (comp.empty()) {
      if (j >= s.size()) break;
      continue;
    }
    std::string name = Escape(AnsiToUtf8(comp));
    if (*exists) {
      if (fs::is_directory(base / name, ec)) {
        base /= name;
        continue;
      }
      std::string folded = plat::AsciiLower(name);
      bool found = false;
      for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory() && plat::AsciiLower(it->path().filename().string()) == folded) {
          base = it->path();
          found = true;
          break;
        }
      }
      if (found) continue;
      *exists = false;
    }
    base /= name;
    if (j >= s.size()) break;
  }
  return base;
}

// A key's values; none when it has no values file. nullopt with *error the
// Windows code when the file is there but cannot be read.
std::optional<Values> LoadValues(const fs::path& dir, LONG* error = nullptr) {
  int e = 0;
  auto data = ReadHostFileChecked(dir / kValuesFile, &e);
  if (data) return ParseValues(AsBytes(*data));
  if (e == ENOENT) return Values{};
  if (error) *error = LONG(ErrnoToWin(e, IoStep::kRead));
  return std::nullopt;
}

// On NT 6 a process below high integrity may not change the machine's keys
// (HKLM and the classes below it, HKU, HKCC). A key is judged by the folder a
// change reaches, not by the hive its handle was opened from: a key folder of
// the user's hive that is a link into the machine's is the machine's.
bool WriteRefused(const fs::path& place) { return IsProtectedPlace(place); }

// Creates the missing folders of a new key below the deepest one there,
// judged where that folder really is and made through its descriptor, so no
// link swapped in meanwhile carries the new key elsewhere.
LONG CreateKeyFolders(const fs::path& dir) {
  std::vector<std::string> missing;
  fs::path there = dir;
  std::error_code ec;
  while (!fs::is_directory(there, ec)) {
    if (!there.has_relative_path() || there.filename().empty()) return ERROR_ACCESS_DENIED;
    missing.push_back(there.filename().string());
    there = there.parent_path();
  }
  HostFd folder(::open(there.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return ERROR_ACCESS_DENIED;
  if (!missing.empty() && IsProtectedAt(folder.get(), missing.back())) return ERROR_ACCESS_DENIED;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (::mkdirat(folder.get(), name->c_str(), 0755) != 0 && errno != EEXIST) return ERROR_ACCESS_DENIED;
    HostFd next(::openat(folder.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return ERROR_ACCESS_DENIED;
    folder = std::move(next);
  }
  return ERROR_SUCCESS;
}

// Writes a key's values through the folder judged for them, so the folder
// judged is the folder written whatever its name leads to meanwhile.
LONG SaveValues(const fs::path& dir, const Values& vals) {
  HostFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno == ENOENT || errno == ENOTDIR ? ERROR_KEY_DELETED : LONG(ErrnoToWin(errno, IoStep::kWrite));
  if (IsProtectedAt(folder.get(), kValuesFile)) return ERROR_ACCESS_DENIED;
  const std::string text = SerializeValues(vals);
  WholeFile f;
  f.dir = folder.get();
  f.name = kValuesFile;
  f.new_mode = 0644;
  if (!text.empty()) f.pieces.emplace_back(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const ReplaceFailure r = ReplaceWholeAt(std::span<const WholeFile>(&f, 1));
  return r.error ? LONG(ErrnoToWin(r.error, IoStep::kWrite)) : ERROR_SUCCESS;
}

// Changes one key's values as one step for every process of the machine root
// (the browser process, the broker and the session manager share it): a
// values file that cannot be read is not an empty one, and the change fails.
template <class F>
LONG EditValues(const fs::path& dir, F&& change) {
  HostFileLock lock(MachineLockFile("registry"));
  if (!lock.held()) return ERROR_LOCK_VIOLATION;
  LONG error = ERROR_SUCCESS;
  auto vals = LoadValues(dir, &error);
  if (!vals) return error;
  if (LONG r = change(vals->values)) return r;
  return SaveValues(dir, *vals);
}

Value* FindValue(std::vector<Value>& vals, const char* name) {
  std::string n = name ? name : "";
  for (auto& v : vals)
    if (CompareNoCase(v.name, n) == 0) return &v;
  return nullptr;
}

LONG OpenImpl(HKEY key, LPCSTR sub, bool create, PHKEY out, LPDWORD disposition) {
  PLAT_TRACE("registry", "%s key %#x \"%s\"", create ? "create" : "open", (unsigned)key, sub ? sub : "");
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = 0;
  auto folder = KeyFolder(key);
  if (!folder) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> lock(g_reg_mu);
  bool exists = false;
  fs::path dir = SubkeyDir(*folder, sub, &exists);
  if (!exists) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    if (LONG r = CreateKeyFolders(dir)) return r;
  }
  if (disposition) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  auto obj = std::make_shared<KeyObject>();
  obj->dir = dir;
  *out = AllocHandle(obj);
  return ERROR_SUCCESS;
}

LONG QueryImpl(HKEY key, const std::string* name, LPDWORD type, LPBYTE data, LPDWORD size, bool wide) {
  auto folder = KeyFolder(key);
  if (!folder) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> lock(g_reg_mu);
  auto loaded = LoadValues(*folder);
  if (!loaded) return ERROR_FILE_NOT_FOUND;
  Value* v = FindValue(loaded->values, name ? name->c_str() : nullptr);
  if (!v) return ERROR_FILE_NOT_FOUND;
  std::string bytes = v->data;
  if (wide && (v->type == REG_SZ || v->type == REG_EXPAND_SZ || v->type == REG_MULTI_SZ)) {
    std::u16string w = AnsiToUtf16(bytes);
    bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  }
  if (type) *type = v->type;
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (!data) {
    *size = DWORD(bytes.size());
    return ERROR_SUCCESS;
  }
  if (*size < bytes.size()) {
    *size = DWORD(bytes.size());
    return ERROR_MORE_DATA;
  }
  memcpy(data, bytes.data(), bytes.size());
  *size = DWORD(bytes.size());
  return ERROR_SUCCESS;
}

LONG SetImpl(HKEY key, const std::string& name, DWORD type, std::string bytes) {
  auto folder = KeyFolder(key);
  if (!folder) return ERROR_INVALID_HANDLE;
  if (WriteRefused(*folder / kValuesFile)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::recursive_mutex> lock(g_reg_mu);
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return ERROR_KEY_DELETED;
  return EditValues(*folder, [&](std::vector<Value>& vals) -> LONG {
    if (Value* v = FindValue(vals, name.c_str())) {
      v->type = type;
      v->data = std::move(bytes);
    } else {
      vals.push_back({name, type, std::move(bytes)});
    }
    return ERROR_SUCCESS;
  });
}

std::vector<std::string> SubkeyNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) names.push_back(Utf8ToAnsi(Unescape(it->path().filename().string())));
  std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return CompareNoCase(a, b) < 0; });
  return names;
}

}  // namespace

PLAT_API LONG RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD, REGSAM, PHKEY out) { return OpenImpl(key, sub, false, out, nullptr); }
PLAT_API LONG RegOpenKeyA(HKEY key, LPCSTR sub, PHKEY out) { return OpenImpl(key, sub, false, out, nullptr); }
PLAT_API LONG RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY out, LPDWORD disp) {
  return OpenImpl(key, sub, true, out, disp);
}
PLAT_API LONG RegCreateKeyA(HKEY key, LPCSTR sub, PHKEY out) { return OpenImpl(key, sub, true, out, nullptr); }

PLAT_API LONG RegCloseKey(HKEY key) {
  if (key >= 0x80000000u && key <= 0x80000006u) return ERROR_SUCCESS;
  if (!HandleAs<KeyObject>(key)) return ERROR_INVALID_HANDLE;
  ReleaseHandle(key);
  return ERROR_SUCCESS;
}

PLAT_API LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  std::string n = name ? name : "";
  return QueryImpl(key, &n, type, data, size, false);
}

PLAT_API LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  std::string n = name ? Utf16ToAnsi(name) : "";
  return QueryImpl(key, &n, type, data, size, true);
}

PLAT_API LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  return SetImpl(key, name ? name : "", type, std::move(bytes));
}

PLAT_API LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
    bytes = Utf16ToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
  return SetImpl(key, name ? Utf16ToAnsi(name) : "", type, std::move(bytes));
}

PLAT_API LONG RegDeleteValueA(HKEY key, LPCSTR name) {
  auto folder = KeyFolder(key);
  if (!folder) return ERROR_INVALID_HANDLE;
  if (WriteRefused(*folder / kValuesFile)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::recursive_mutex> lock(g_reg_mu);
  return EditValues(*folder, [&](std::vector<Value>& vals) -> LONG {
    Value* v = FindValue(vals, name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    vals.erase(vals.begin() + (v - vals.data()));
    return ERROR_SUCCESS;
  });
}

PLAT_API LONG RegDeleteKeyA(HKEY key, LPCSTR sub) {
  auto folder = KeyFolder(key);
  if (!folder) return ERROR_INVALID_HANDLE;
  if (!sub || !*sub) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(g_reg_mu);
  bool exists = false;
  fs::path dir = SubkeyDir(*folder, sub, &exists);
  if (!exists) return ERROR_FILE_NOT_FOUND;
  HostFileLock machine_lock(MachineLockFile("registry"));
  if (!machine_lock.held()) return ERROR_LOCK_VIOLATION;
  // The key is judged and removed through descriptors of the folders judged:
  // a name walked again could lead elsewhere by then (a folder of the user's
  // hive exchanged for a link into the machine's).
  const std::string name = dir.filename().string();
  HostFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return ERROR_FILE_NOT_FOUND;
  HostFd own(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!own) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (IsProtectedAt(parent.get(), name) || IsProtectedAt(own.get(), "")) return ERROR_ACCESS_DENIED;
  // As Windows: subkeys first. What the key holds besides is its values.
  std::vector<std::string> files;
  {
    HostFd listing(::dup(own.get()));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!d) return ERROR_ACCESS_DENIED;
    listing.release();
    ::rewinddir(d);
    struct stat st;
    bool subkeys = false;
    while (dirent* e = ::readdir(d)) {
      const std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      if (::fstatat(own.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) subkeys = true;
      else files.push_back(entry);
    }
    ::closedir(d);
    if (subkeys) return ERROR_ACCESS_DENIED;
  }
  for (const auto& f : files)
    if (::unlinkat(own.get(), f.c_str(), 0) != 0 && errno != ENOENT) return ERROR_ACCESS_DENIED;
  // Removed by its name in the folder judged; a link or another folder put
  // there meanwhile is no empty folder of this key and is not removed.
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

PLAT_API LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD, LPSTR cls, LPDWORD cls_size, LPFILETIME written) {
  auto folder = KeyFolder(key);
  if (!folder) return ERROR_INVALID_HANDLE;
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(g_reg_mu);
  auto names = SubkeyNames(*folder);
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& n = names[index];
  if (*name_size <= n.size()) return ERROR_MORE_DATA;
  memcpy(name, n.c_str(), n.size() + 1);
  *name_size = DWORD(n.size());
  if (cls && cls_size && *cls_size) {
    cls[0] = 0;
    *cls_size = 0;
  }
  if (written) *written = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

PLAT_API LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size) {
  DWORD n = name_size;
  return RegEnumKeyExA(key, index, name, &n, nullptr, nullptr, nullptr, nullptr);
}

PLAT_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD data_size) {
  auto folder = KeyFolder(key);
  if (!folder) return ERROR_INVALID_HANDLE;
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(g_reg_mu);
  const std::vector<Value> vals = LoadValues(*folder).value_or(Values{}).values;
  if (index >= vals.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = vals[index];
  if (*name_size <= v.name.size()) return ERROR_MORE_DATA;
  memcpy(name, v.name.c_str(), v.name.size() + 1);
  *name_size = DWORD(v.name.size());
  if (type) *type = v.type;
  if (data_size) {
    if (data && *data_size < v.data.size()) {
      *data_size = DWORD(v.data.size());
      return ERROR_MORE_DATA;
    }
    if (data) memcpy(data, v.data.data(), v.data.size());
    *data_size = DWORD(v.data.size());
  }
  return ERROR_SUCCESS;
}

PLAT_API LONG RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD cls_size, LPDWORD, LPDWORD subkeys, LPDWORD max_subkey_len, LPDWORD max_cls_len,
                          LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD sd_size, LPFILETIME written) {
  auto folder = KeyFolder(key);
  if (!folder) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::recursive_mutex> lock(g_reg_mu);
  auto names = SubkeyNames(*folder);
  const std::vector<Value> vals = LoadValues(*folder).value_or(Values{}).values;
  if (cls && cls_size && *cls_size) cls[0] = 0;
  if (cls_size) *cls_size = 0;
  if (subkeys) *subkeys = DWORD(names.size());
  if (max_subkey_len) {
    size_t m = 0;
    for (auto& n : names) m = std::max(m, n.size());
    *max_subkey_len = DWORD(m);
  }
  if (max_cls_len) *max_cls_len = 0;
  if (values) *values = DWORD(vals.size());
  size_t mn = 0, md = 0;
  for (auto& v : vals) {
    mn = std::max(mn, v.name.size());
    md = std::max(md, v.data.size());
  }
  if (max_value_name_len) *max_value_name_len = DWORD(mn);
  if (max_value_len) *max_value_len = DWORD(md);
  if (sd_size) *sd_size = 0;
  if (written) *written = FILETIME{0, 0};
  return ERROR_SUCCESS;
}
