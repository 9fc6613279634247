// Language, listings and name checks shared by the dialogs.
#include <algorithm>
#include <filesystem>

#include <plat/machine.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "shell_internal.h"

namespace fs = std::filesystem;

namespace plat::shell {

// The low ten bits of a Windows language id are the primary language: 0x0412 & 0x3FF is 0x12,
// Korean, whatever the sublanguage.
bool Korean() { return (Machine().language & 0x3FF) == 0x12; }

std::string Say(const char* english, const char* korean) { return Utf8ToAnsi(Korean() ? korean : english); }

void SetItemText(HWND dlg, int id, const char* english, const char* korean) {
  SetDlgItemTextA(dlg, id, Say(english, korean).c_str());
}

// Returns the parsed path's own spelling, not the caller's text; a path without a drive gives
// nullopt even if a folder could be found for it.
std::optional<std::string> ExistingFolder(std::string_view winpath) {
  auto p = ParseWinPath(winpath);
  if (!p || !p->drive) return std::nullopt;
  auto host = HostPath(p->str());
  std::error_code ec;
  if (!host || !fs::is_directory(*host, ec)) return std::nullopt;
  return p->str();
}

bool ExistingFile(std::string_view winpath) {
  auto host = HostPath(winpath);
  std::error_code ec;
  return host && fs::is_regular_file(*host, ec);
}

// A colon anywhere or a leading slash makes the name stand on its own; otherwise it is joined to
// the folder. A bare drive root has no parts and gives nullopt, so callers must handle roots
// themselves.
std::optional<std::string> Resolve(const std::string& folder, std::string_view name) {
  bool absolute = name.find(':') != std::string_view::npos || (!name.empty() && (name[0] == '\\' || name[0] == '/'));
  std::string full = absolute ? std::string(name) : folder + "\\" + std::string(name);
  auto p = ParseWinPath(full);
  if (!p || !p->drive || p->parts.empty()) return std::nullopt;
  return p->str();
}

namespace {
std::vector<std::string> List(const std::string& folder, bool dirs) {
  std::vector<std::string> out;
  auto host = HostPath(folder);
  if (!host) return out;
  std::error_code ec;
  for (fs::directory_iterator it(*host, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) != dirs) continue;
    std::string name = Utf8ToAnsi(it->path().filename().string());
    // Host names may hold a backslash or colon, which a Windows path would read as separators, so
    // such entries are left out.
    if (PlainName(name)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) < 0; });
  return out;
}

// Matches greedily and backtracks only to the last star, letting it swallow one more character
// each time. With "*.cer" and "a.b.cer" the first dot matches, "c" fails on "b", and the search
// resumes until the last dot fits. Case is ignored for ASCII letters only.
bool Wild(std::string_view pat, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || up(pat[p]) == up(name[n]))) {
      ++p, ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++, mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1, n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}
}  // namespace

std::vector<std::string> Subfolders(const std::string& folder) { return List(folder, true); }
std::vector<std::string> Files(const std::string& folder) { return List(folder, false); }

bool MatchesPattern(std::string_view patterns, std::string_view name) {
  if (patterns.empty()) return true;
  while (!patterns.empty()) {
    size_t semi = patterns.find(';');
    std::string_view one = patterns.substr(0, semi);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    // "*.*" is taken as everything, as on Windows; Wild alone would demand a dot and miss a name
    // like "README".
    if (one == "*.*" || Wild(one, name)) return true;
    if (semi == std::string_view::npos) break;
    patterns.remove_prefix(semi + 1);
  }
  return false;
}

bool PlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}

}  // namespace plat::shell
