/*
 * Decides whether a page may write or delete a path, by turning the path into one checked full
 * form and comparing lower-cased keys. Plain makes that form and returns an empty string for a
 * path it refuses, which the callers take as a no. Chose and Wrote feed two separate sets:
 * MayWrite looks in the first and otherwise asks whether the path lies below a root, while
 * MayDelete looks only in the second.
 */
#include "page_paths.h"

#include <plat/fs.h>
#include <plat/system.h>
#include <plat/text.h>
#include <program_files.h>

namespace qmrctrl {
namespace {

bool IsLink(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Strictly below the root: the separator check keeps "c:\temp2\a" out of "c:\temp", and the root
// itself does not count.
bool Inside(const std::string& key, const std::string& root_key) {
  return key.size() > root_key.size() + 1 && key.compare(0, root_key.size(), root_key) == 0 &&
         key[root_key.size()] == '\\';
}

}  // namespace

std::vector<std::string> PagePathRule::Roots() {
  char profile[1024] = {};
  DWORD n = GetEnvironmentVariableA("UserProfile", profile, sizeof profile);
  // A result as large as the buffer is the size needed, so the profile path did not fit.
  if (n == 0 || n >= sizeof profile) return {};
  if (Plain(profile).empty()) return {};
  const std::string base = zrqv::ViewerDir(Plain(profile) + "\\AppData\\LocalLow") + "\\";
  return {base + "Download", base + "Temp"};
}

std::string PagePathRule::Plain(const char* path) {
  if (!path || !*path) return {};
  char full[MAX_PATH + 1] = {};
  DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
  if (n == 0 || n >= MAX_PATH) return {};  // longer paths are refused, never cut
  std::string out(full);
  while (out.size() > 3 && out.back() == '\\') out.pop_back();
  // No link anywhere on the way: each existing prefix is a plain folder.
  for (size_t at = out.find('\\', 3); at != std::string::npos; at = out.find('\\', at + 1))
    if (IsLink(out.substr(0, at))) return {};
  if (IsLink(out)) return {};
  // Opened only to count hard links; a target that does not exist yet cannot be opened and passes.
  HANDLE f = CreateFileA(out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, 0);
  if (f != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(f, &info) && info.nNumberOfLinks <= 1;
    CloseHandle(f);
    if (!ok) return {};
  }
  return out;
}

std::string PagePathRule::Key(const std::string& full) {
  std::string k = full;
  for (char& c : k) c = c == '/' ? '\\' : c;
  return plat::AsciiLower(k);
}

void PagePathRule::Chose(const std::string& path) {
  if (auto p = Plain(path.c_str()); !p.empty()) chosen_.insert(Key(p));
}
void PagePathRule::Wrote(const std::string& path) {
  if (auto p = Plain(path.c_str()); !p.empty()) written_.insert(Key(p));
}
// Does without Plain, since the record has to go whatever now lies at the path.
void PagePathRule::Deleted(const std::string& path) {
  char full[MAX_PATH + 1] = {};
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n && n < MAX_PATH) written_.erase(Key(full));
}

bool PagePathRule::MayWrite(const char* path) const {
  const std::string p = Plain(path);
  if (p.empty()) return false;
  const std::string key = Key(p);
  if (chosen_.count(key)) return true;
  for (const std::string& root : Roots()) {
    // The root itself must lead where its name says.
    const std::string r = Plain(root.c_str());
    if (!r.empty() && Inside(key, Key(r))) return true;
  }
  return false;
}

bool PagePathRule::MayDelete(const char* path) const {
  const std::string p = Plain(path);
  return !p.empty() && written_.count(Key(p)) != 0;
}

}  // namespace qmrctrl
