#include "private_store_methods.h"

#include <NimbraCertMng_QM.h>
#include <fcntl.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <program_files.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "confined.h"
#include "paths.h"

namespace uac {
namespace {

// Store folder, "user", entry, file: deep enough for every file the
// operations write or delete.
constexpr int kHardDepth = 3;
// Store folder, entry, file.
constexpr int kDriveDepth = 2;

// A file the store may overwrite or delete: a regular file with one link.
bool SingleLinkFile(const std::string& path) {
  auto at = LocateParent(path);
  if (!at || at->name.empty()) return false;
  struct stat st;
  if (fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The folder and everything below it, depth levels down, pass the broker's
// rules. A folder that is not there yet passes when its path does.
bool TreeConfined(const std::string& folder, int depth) {
  if (!ConfinePath(folder)) return false;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE || h == 0) return true;
  bool ok = true;
  do {
    if (!std::strcmp(fd.cFileName, ".") || !std::strcmp(fd.cFileName, "..")) continue;
    const std::string path = folder + "\\" + fd.cFileName;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      ok = depth > 1 ? TreeConfined(path, depth - 1) : bool(ConfinePath(path));
    else
      ok = ConfinePath(path) && SingleLinkFile(path);
  } while (ok && FindNextFileA(h, &fd));
  FindClose(h);
  return ok;
}

bool HardStoreConfined() {
  for (const auto& pf : ProgramFilesFolders())
    if (!TreeConfined(zrqv::CertStorageDir(pf), kHardDepth)) return false;
  return true;
}

// A named drive's store, or, when the store will choose, every store it may choose.
bool DriveStoreConfined(const std::string& drive) {
  if (!drive.empty()) return TreeConfined(drive + "tarvokca", kDriveDepth);
  for (const auto& f : DriveStoreFolders())
    if (!TreeConfined(f, kDriveDepth)) return false;
  return true;
}

const unsigned char* P(std::span<const uint8_t> s) { return s.empty() ? nullptr : s.data(); }
int N(std::span<const uint8_t> s) { return static_cast<int>(s.size()); }

// Runs op(code, text) after the check; the text comes back whatever the result.
template <class Op>
long Run(bool confined, std::string* text, Op&& op) {
  return plat::Guarded(-1L, [&] {
    if (!confined) {
      *text = kRefusedPath;
      return -1L;
    }
    int code = 0;
    char buf[1024] = "";
    long r = op(&code, buf);
    buf[sizeof buf - 1] = 0;
    *text = buf;
    return r;
  });
}

const char* C(const std::string* s) { return s ? s->c_str() : nullptr; }

bool FitsInt(const PriFiles& f) {
  for (auto s : {f.signCert, f.signKey, f.kmCert, f.kmKey, f.caPubs})
    if (s.size() > size_t(INT32_MAX)) return false;
  return true;
}

}  // namespace

bool PrivateStoresConfined() { return HardStoreConfined() && DriveStoreConfined(""); }

long PriPutHard(const std::string* subject, const PriFiles& f, long overwrite, std::string* text) {
  return Run(FitsInt(f) && HardStoreConfined(), text, [&](int* code, char* buf) {
    return long(ZRQV_PutCertKeyToHard_PRI(C(subject), P(f.signCert), N(f.signCert), P(f.signKey), N(f.signKey),
                                          P(f.kmCert), N(f.kmCert), P(f.kmKey), N(f.kmKey), P(f.caPubs), N(f.caPubs),
                                          int(overwrite), code, buf));
  });
}

long PriDeleteHard(const std::string* subject, std::string* text) {
  return Run(HardStoreConfined(), text,
             [&](int* code, char* buf) { return long(ZRQV_DeleteCertKeyFromHard_PRI(C(subject), code, buf)); });
}

long PriPutDrive(const std::string& drive, const std::string* subject, const PriFiles& f, long overwrite,
                 std::string* text) {
  return Run(FitsInt(f) && DriveStoreConfined(drive), text, [&](int* code, char* buf) {
    return long(ZRQV_PutCertKeyToFile_PRI_Drv(drive.c_str(), C(subject), P(f.signCert), N(f.signCert), P(f.signKey),
                                              N(f.signKey), P(f.kmCert), N(f.kmCert), P(f.kmKey), N(f.kmKey),
                                              P(f.caPubs), N(f.caPubs), int(overwrite), code, buf));
  });
}

long PriDeleteDrive(const std::string& drive, const std::string* subject, std::string* text) {
  return Run(DriveStoreConfined(drive), text, [&](int* code, char* buf) {
    return long(ZRQV_DeleteCertKeyFromFile_PRI_Drv(drive.c_str(), C(subject), code, buf));
  });
}

}  // namespace uac
