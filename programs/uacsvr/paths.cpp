#include <plat/fs.h>
#include <plat/text.h>
#include <plat/winpath.h>
#include <program_files.h>

#include "paths.h"


#include "confined.h"
#include "front_methods.h"

namespace uac {
namespace {

std::vector<std::string> Components(std::string_view p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '\\' || c == '/') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Windows drops trailing dots and blanks from names, so ". ." and "..." name
// the same as "." and "..".
bool OnlyDotsAndBlanks(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c != '.' && c != ' ') return false;
  return true;
}

bool BadChar(unsigned char c) {
  return c < 0x20 || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
}

bool Within(const plat::WinPath& p, const plat::WinPath& root) {
  if (p.drive != root.drive || p.parts.size() < root.parts.size()) return false;
  for (size_t i = 0; i < root.parts.size(); ++i)
    if (plat::CompareNoCase(p.parts[i], root.parts[i]) != 0) return false;
  return true;
}

}  // namespace

std::vector<std::string> ProgramFilesFolders() {
  std::vector<std::string> pf = {plat::SystemDrive() + "\\Program Files"};
  if (auto env = plat::MachineEnv("ProgramFiles"); env && !env->empty()) pf.push_back(*env);
  return pf;
}

std::vector<std::string> DriveStoreFolders() {
  std::vector<std::string> folders;
  const std::string sys = plat::SystemDrive();
  DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (DWORD(1) << i))) continue;
    const std::string root = std::string(1, char('A' + i)) + ":\\";
    const UINT type = GetDriveTypeA(root.c_str());
    if (type < DRIVE_REMOVABLE || type > DRIVE_CDROM) continue;
    if (!sys.empty() && plat::CompareNoCase(root.substr(0, 1), sys.substr(0, 1)) == 0) continue;
    folders.push_back(root + "tarvokca");
  }
  return folders;
}

std::vector<std::string> ProductDataFolders(std::string_view programFiles) {
  const std::string product = zrqv::ProductDir(programFiles);
  return {zrqv::CertStorageDir(programFiles), product + "Download", product + "conf"};
}

std::vector<std::string> AllowedRoots() {
  std::vector<std::string> roots;
  std::string sys = plat::SystemDrive();
  for (const auto& p : ProgramFilesFolders()) {
    // The product's data folders only: the folders above them hold the
    // libraries elevated processes load (the web product's ActiveX folder,
    // the viewer's, the token and cloud modules'), which no caller may write
    // through the broker.
    for (auto& f : ProductDataFolders(p)) roots.push_back(std::move(f));
    roots.push_back(p + "\\NPKI");  // the national certificate store
  }
  roots.push_back(plat::Machine().system_root + "\\yessign");  // the old key-database folder
  roots.push_back(sys + "\\TarvokSSL");                        // the key database
  roots.push_back("C:\\TarvokSSL");
  // Key-pair files on every other drive (the drive choice offers any drive but the system drive).
  for (const auto& d : plat::Machine().drives) {
    std::string root = std::string(1, d.letter) + ":";
    if (plat::CompareNoCase(root, sys) != 0) roots.push_back(root + "\\zrca");
  }
  std::string profile = plat::ProfilePath();
  if (!profile.empty()) {
    roots.push_back(profile + "\\AppData\\LocalLow\\NPKI");
    roots.push_back(zrqv::MakerDir(profile + "\\AppData\\LocalLow"));
  }
  // The private-CA store of removable drives, where a drive write may go.
  for (const auto& f : DriveStoreFolders()) roots.push_back(f);
  AddFrontRoots(&roots);
  return roots;
}

namespace {

// A path as Windows would take it, when its text is one the broker acts on.
std::optional<plat::WinPath> CheckedPath(std::string_view path) {
  if (path.size() < 4 || path.size() > 1023) return std::nullopt;
  char d = path[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || path[1] != ':' || (path[2] != '\\' && path[2] != '/'))
    return std::nullopt;
  auto comps = Components(path.substr(3));
  for (size_t i = 0; i < comps.size(); ++i) {
    const auto& c = comps[i];
    if (c.empty()) {
      if (i + 1 == comps.size()) continue;  // a trailing separator
      return std::nullopt;
    }
    if (OnlyDotsAndBlanks(c)) return std::nullopt;
    for (unsigned char ch : c)
      if (BadChar(ch)) return std::nullopt;
  }
  auto wp = plat::ParseWinPath(path);
  if (!wp || wp->drive == 0) return std::nullopt;
  return wp;
}

}  // namespace

std::optional<std::string> ConfinePath(std::string_view path) {
  auto wp = CheckedPath(path);
  if (!wp) return std::nullopt;
  for (const auto& r : AllowedRoots()) {
    auto rp = plat::ParseWinPath(r);
    if (rp && rp->drive && Within(*wp, *rp)) {
      // Where it leads, not only what it says.
      if (!NoLinkOnTheWay(wp->str())) return std::nullopt;
      return wp->str();
    }
  }
  return std::nullopt;
}

std::optional<std::string> CallersOwnPath(std::string_view path) {
  auto wp = CheckedPath(path);
  if (!wp || wp->parts.empty() || !NoLinkOnTheWay(wp->str())) return std::nullopt;
  // Judged for the caller, below high integrity, not for this process.
  if (plat::IsProtectedPathBelowHigh(*wp)) return std::nullopt;
  // Where it leads: the folder opened, not the text.
  auto at = LocateParent(wp->str());
  if (at) {
    auto place = plat::PathOfFd(at->dir.get());
    if (!place || plat::IsProtectedPlaceBelowHigh(at->name.empty() ? *place : *place / at->name))
      return std::nullopt;
  }
  return wp->str();
}

std::optional<std::string> ConfineFolderToMake(std::string_view path) {
  if (auto inside = ConfinePath(path)) return inside;
  auto wp = CheckedPath(path);
  if (!wp) return std::nullopt;
  // The maker's folders on the way to a data folder (the setup program's to
  // make, which a first write may find missing): a folder, never a file.
  for (const auto& p : ProgramFilesFolders()) {
    auto maker = plat::ParseWinPath(zrqv::MakerDir(p));
    if (!maker || !maker->drive || !Within(*wp, *maker)) continue;
    for (const auto& data : ProductDataFolders(p)) {
      auto dp = plat::ParseWinPath(data);
      if (dp && dp->drive && wp->parts.size() < dp->parts.size() && Within(*dp, *wp))
        return NoLinkOnTheWay(wp->str()) ? std::optional<std::string>(wp->str()) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace uac
