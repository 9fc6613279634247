/*
 * Writes, deletes and re-passwords certificate store entries through libraries that open files by
 * path themselves, so the folders are examined before the library is called. Each operation lists
 * the stores it may reach as trees, a root with a depth, and AllTreesConfined walks them. Run then
 * makes the library call and turns its return value and text into a FrontResult.
 * IssuedStoresConfined does the walk alone and leaves the work to its caller. The password change
 * also holds the key database folder for the whole call.
 */
#include "front_methods.h"
#include "keydb_methods.h"
#if UAC_HAVE_UTIL
#include <NimbraUtil_QM.h>
#endif

#include <NimbraCertMng_QM.h>
#include <fcntl.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/machine.h>
#include <program_files.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <vector>

#include "confined.h"
#include "neighbours.h"
#include "private_store_methods.h"
#include "paths.h"

namespace uac {
namespace {

constexpr char kRefused[] = "The path lies outside the product folders and stores.";
// How deep each layout's names go below its root: NPKI <ca>\USER\<dn>\<file>,
// GPKI Certificate\<class>\<file>, MPKI USER\<dn>\<file>.
constexpr int kNpkiDepth = 4, kGpkiDepth = 3, kMpkiDepth = 3;

// INVALID_FILE_ATTRIBUTES stands for a name that cannot be looked up, which the callers treat as
// absent.
DWORD Attrs(const std::string& p) { return GetFileAttributesA(p.c_str()); }

// The name is no link, and a file has no other hard link.
bool SingleName(const std::string& winpath) {
  auto at = LocateParent(winpath);
  if (!at || at->name.empty()) return false;
  struct stat st;
  if (fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Folders pass whatever their link count, since subfolders commonly raise it; only for a regular
  // file does a count above 1 mean a second name.
  return !S_ISLNK(st.st_mode) && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1));
}

// The root and every existing name beneath it, down to depth levels, may be
// acted on.
bool ConfineTree(const std::string& root, int depth) {
  if (!ConfinePath(root)) return false;
  const DWORD a = Attrs(root);
  if (a == INVALID_FILE_ATTRIBUTES) return true;  // the operation makes it, as a folder
  if (!SingleName(root)) return false;
  // At depth 0 the name itself has been checked but is not listed. For NPKI the root runs at 4,
  // the CA folder at 3, USER at 2, the DN folder at 1 and its files at 0.
  if (!(a & FILE_ATTRIBUTE_DIRECTORY) || depth == 0) return true;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((root + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE || h == 0) return true;
  bool ok = true;
  do {
    const std::string name = fd.cFileName;
    if (name == "." || name == "..") continue;
    // A refusal only clears ok, which ends the loop; returning from here would leave the find
    // handle open.
    if (!ConfineTree(root + "\\" + name, depth - 1)) ok = false;
  } while (ok && FindNextFileA(h, &fd));
  FindClose(h);
  return ok;
}

struct Tree {
  std::string root;
  int depth;
};

bool AllTreesConfined(const std::vector<Tree>& trees) {
  for (const Tree& t : trees)
    if (!ConfineTree(t.root, t.depth)) return false;
  return true;
}

// The first two characters of the Windows folder give the drive: "C:\Windows" becomes "C:\GPKI".
// AddFrontRoots derives the same folder in the same way, so the two must change together.
std::string RootDriveGpki() {
  const std::string windows = plat::Machine().system_root;
  return (windows.size() >= 2 ? windows.substr(0, 2) : plat::SystemDrive()) + "\\GPKI";
}

// The value of the DN's first attribute of that name (letter case ignored).
std::string FirstValue(const std::string& dn, const char* name) {
  const size_t n = std::strlen(name);
  size_t at = 0;
  while (at < dn.size()) {
    size_t end = dn.find(',', at);
    if (end == std::string::npos) end = dn.size();
    size_t start = dn.find_first_not_of(' ', at);
    // The length test keeps dn[start + n] inside this attribute, and the '=' exactly there stops
    // "o" from matching "ou". In "cn=a, o=Bank" the second pass has start 6 and end 12, so the
    // value is the 4 characters from 8, "Bank".
    if (start < end && end - start > n && dn[start + n] == '=' && strncasecmp(dn.c_str() + start, name, n) == 0)
      return dn.substr(start + n + 1, end - start - n - 1);
    at = end + 1;
  }
  return {};
}

// "X:\" of a drive other than the system drive.
bool OtherDrive(const std::string& drive) {
  // Exactly three characters, because callers append a layout name directly: "D:\" gives
  // "D:\NPKI". Clearing bit 0x20 folds the letter to upper case, so "d" compares as "D". An
  // unknown system drive gives false.
  if (drive.size() != 3 || drive[1] != ':' || drive[2] != '\\') return false;
  const char d = char(drive[0] & ~0x20);
  const std::string sys = plat::SystemDrive();
  return d >= 'A' && d <= 'Z' && !sys.empty() && d != char(sys[0] & ~0x20);
}

// An empty block reaches the library as a null pointer with length 0.
const unsigned char* Data(std::span<const uint8_t> s) { return s.empty() ? nullptr : s.data(); }
int Len(std::span<const uint8_t> s) { return int(s.size()); }

FrontResult Refused() { return {-1, kRefused}; }

// Gives the library its own code and text slots. The code is dropped; only the return value and
// the text reach the caller.
template <class Op>
FrontResult Run(Op op) {
  FrontResult r;
  int code = 0;
  char text[1024] = "";
  r.result = op(&code, text);
  // Forces an end within the buffer, so making the string cannot read past it.
  text[sizeof text - 1] = 0;
  r.text = text;
  return r;
}

}  // namespace

FrontResult FrontPutHard(const std::string& dn, const FrontFiles& f, long storeType, const std::string& profile,
                         long overwrite) {
  return plat::Guarded(Refused(), [&] {
    std::vector<Tree> trees;
    if (storeType == 1)
      for (const auto& p : ProgramFilesFolders()) trees.push_back({p + "\\NPKI", kNpkiDepth});
    // The store type selects the layout: 1 and 4 lie under each Program Files folder, 5 in the
    // profile, 3 on the Windows drive.
    if (storeType == 5) trees.push_back({profile + "\\AppData\\LocalLow\\NPKI", kNpkiDepth});
    if (storeType == 3) trees.push_back({RootDriveGpki(), kGpkiDepth});
    if (storeType == 4)
      for (const auto& p : ProgramFilesFolders()) trees.push_back({p + "\\MPKI", kMpkiDepth});
    if (!AllTreesConfined(trees)) return Refused();
    char profileBuf[260] = "";
    // At most 259 characters fit, as the copy below includes the terminator.
    if (profile.size() >= sizeof profileBuf) return Refused();
    std::memcpy(profileBuf, profile.c_str(), profile.size() + 1);
    return Run([&](int* code, char* text) {
      return ZRQV_PutCertKeyToHard(dn.c_str(), nullptr, Data(f.part[0]), Len(f.part[0]), Data(f.part[1]),
                                   Len(f.part[1]), Data(f.part[2]), Len(f.part[2]), Data(f.part[3]), Len(f.part[3]),
                                   Data(f.part[4]), Len(f.part[4]), int(storeType), profileBuf, 0, int(overwrite), code,
                                   text);
    });
  });
}

FrontResult FrontDeleteHard(const std::string& dn, const std::u16string* wdn, const std::string& profile) {
  return plat::Guarded(Refused(), [&] {
    // A delete is given no store type, so the layouts are checked together and one bad name in any
    // of them refuses the call.
    std::vector<Tree> trees = {{RootDriveGpki(), kGpkiDepth}};
    for (const auto& p : ProgramFilesFolders()) {
      trees.push_back({p + "\\MPKI", kMpkiDepth});
      trees.push_back({p + "\\NPKI", kNpkiDepth});
      // substr(2) drops the drive: "C:\Program Files" becomes "\Program Files" below VirtualStore.
      if (!profile.empty())
        trees.push_back({profile + "\\AppData\\Local\\VirtualStore" + p.substr(2) + "\\NPKI", kNpkiDepth});
    }
    if (!AllTreesConfined(trees)) return Refused();
    // The national delete also clears a copy under the Windows folder; one
    // outside the stores must not be touched, so its presence refuses the call.
    const std::string ca = FirstValue(dn, "o");
    const std::string windowsCopy = plat::Machine().system_root + "\\" + ca + "\\USER\\" + dn;
    // Depth 1 takes in the DN's folder and the names directly inside it.
    if (!ca.empty() && Attrs(windowsCopy) != INVALID_FILE_ATTRIBUTES && !ConfineTree(windowsCopy, 1)) return Refused();
    return Run([&](int* code, char* text) {
      return ZRQV_DeleteCertKeyFromHardEx(dn.c_str(), wdn ? wdn->c_str() : nullptr, 0, profile.c_str(), code, text);
    });
  });
}

FrontResult FrontPutDrive(const std::string& drive, const std::string& dn, const FrontFiles& f, long storeType,
                          long overwrite) {
  return plat::Guarded(Refused(), [&] {
    // OtherDrive is tested first, so the roots are built only from a well-formed drive. All three
    // layouts are checked whatever storeType says.
    if (!OtherDrive(drive) ||
        !AllTreesConfined({{drive + "NPKI", kNpkiDepth}, {drive + "GPKI", kGpkiDepth}, {drive + "MPKI", kMpkiDepth}}))
      return Refused();
    return Run([&](int* code, char* text) {
      return ZRQV_PutCertKeyToFile_Drv(drive.c_str(), dn.c_str(), nullptr, Data(f.part[0]), Len(f.part[0]),
                                       Data(f.part[1]), Len(f.part[1]), Data(f.part[2]), Len(f.part[2]),
                                       Data(f.part[3]), Len(f.part[3]), Data(f.part[4]), Len(f.part[4]), int(storeType),
                                       int(overwrite), code, text);
    });
  });
}

FrontResult FrontDeleteDrive(const std::string& drive, const std::string& dn) {
  return plat::Guarded(Refused(), [&] {
    if (!OtherDrive(drive) ||
        !AllTreesConfined({{drive + "NPKI", kNpkiDepth}, {drive + "GPKI", kGpkiDepth}, {drive + "MPKI", kMpkiDepth}}))
      return Refused();
    return Run([&](int* code, char* text) {
      return ZRQV_DeleteCertKeyFromFile_Drv(drive.c_str(), dn.c_str(), nullptr, code, text);
    });
  });
}

HMODULE LoadProductLibrary(const char* file) {
  // The first folder whose copy loads wins. The altered search path makes Windows look for the
  // library's own dependencies beside it, which needs the full path given here.
  for (const auto& p : ProgramFilesFolders())
    if (HMODULE h = LoadLibraryExA((zrqv::ProductDir(p) + file).c_str(), 0,
                                   LOAD_WITH_ALTERED_SEARCH_PATH))
      return h;
  return 0;
}

bool IssuedStoresConfined(const std::string& profile) {
  return plat::Guarded(false, [&] {
    std::vector<Tree> trees;
    for (const auto& p : ProgramFilesFolders()) {
      trees.push_back({p + "\\NPKI", kNpkiDepth});
      trees.push_back({p + "\\MPKI", kMpkiDepth});
      // The length test guards substr(2), which throws on a string shorter than two characters.
      if (!profile.empty() && p.size() > 2)
        trees.push_back({profile + "\\AppData\\Local\\VirtualStore" + p.substr(2) + "\\NPKI", kNpkiDepth});
    }
    if (!profile.empty()) trees.push_back({profile + "\\AppData\\LocalLow\\NPKI", kNpkiDepth});
    trees.push_back({RootDriveGpki(), kGpkiDepth});
    for (const auto& folder : DriveStoreFolders()) {
      // The first three characters are the drive root: a folder "E:\x" gives "E:\" and so
      // "E:\NPKI".
      const std::string drive = folder.substr(0, 3);
      trees.push_back({drive + "NPKI", kNpkiDepth});
      trees.push_back({drive + "GPKI", kGpkiDepth});
      trees.push_back({drive + "MPKI", kMpkiDepth});
    }
    return AllTreesConfined(trees) && PrivateStoresConfined();
  });
}

#if UAC_HAVE_UTIL

FrontResult FrontChangePwdHard(const ChangePwdRequest& q) {
  return plat::Guarded(Refused(), [&] {
    // The key database's entries are the caller's, in its folder.
    keydb::CallersFolder in(q.keyDbDir);
    // The object holds the lock on the process-wide folder setting and its destructor restores the
    // default, so it must live until the library call returns. A folder text that is too long or
    // lacks its final separator fails here.
    if (!in.ok()) return Refused();
    std::vector<Tree> trees;
    std::vector<std::string> files;
    if (q.caType != 0) {
      for (const auto& p : ProgramFilesFolders()) {
        trees.push_back({p + "\\NPKI", kNpkiDepth});
        trees.push_back({p + "\\MPKI", kMpkiDepth});
      }
      trees.push_back({plat::Machine().profile + "\\AppData\\LocalLow\\NPKI", kNpkiDepth});
      trees.push_back({RootDriveGpki(), kGpkiDepth});
    } else {
      // Reads back the folder set just above, so the files checked are those of this call. Plain
      // appending works because that text is empty or ends with a separator.
      const char* d = ZRQV30_Get_Key_DB_Directory();
      const std::string dir = d ? d : "";
      for (const char* f : {"user.db", "key.db"}) {
        auto c = ConfinePath(dir + f);
        // A missing database file passes; an existing one must be a writable regular file with a
        // single name.
        if (!c || !ChangeableOrAbsent(*c)) return Refused();
      }
      for (const auto& p : ProgramFilesFolders()) trees.push_back({zrqv::CertStorageDir(p), 3});
    }
    if (!AllTreesConfined(trees)) return Refused();
    return Run([&](int* code, char* text) {
      return neighbours::ChangePwdHard(int(q.caType), q.subjectCn.c_str(), q.issuerCn.c_str(), q.dn.c_str(),
                                       q.wdn ? q.wdn->c_str() : nullptr, q.certType.c_str(), q.oldPassword,
                                       q.newPassword, code, text);
    });
  });
}
#endif

}  // namespace uac
