// Deleting government-layout entries: every match in both classes is
// overwritten, then deleted.
#include <OskelPKIX_QM.h>

#include "binding/binding.h"
#include "drives/drive.h"
#include "gpki/find.h"
#include "gpki/gpki.h"
#include "gpki/walk.h"
#include "npki/core.h"
#include "npki/files.h"

namespace certmng {

using namespace gpki;

namespace gpki_remove {

// A file that cannot be deleted is 139 with its path: on a drive the first one
// (a missing "_env" file too) ends the delete; on the disk every match goes
// first, and only a file still there counts.
int Remove(const std::string& root, bool onDrive, const char* dn, int* errCode, char* errMsg) {
  if (!dn) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_DELETE_FAILED, nullptr, errCode, errMsg);
    return -1;
  }
  npki::EntryLock lock;
  if (!lock.held()) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_FILE_OPEN, root.c_str(), errCode, errMsg);
    return -1;
  }
  bool any = false;
  std::string failed;
  ForEachMatch(root, dn, [&](const std::string& dir, const std::string& stem) {
    any = true;
    for (const char* s : kEntryFileSuffixes) npki::Fs<char>::Overwrite(FileOf(dir, stem, s));
    for (const char* s : kEntryFileSuffixes) {
      const std::string path = FileOf(dir, stem, s);
      if (npki::Fs<char>::Delete(path)) continue;
      if (onDrive) {
        failed = path;
        return false;
      }
      if (failed.empty() && npki::Exists<char>(path)) failed = path;
    }
    return true;
  });
  if (!failed.empty()) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_FILE_DELETE, failed.c_str(), errCode, errMsg);
    return -1;
  }
  if (!any) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_DELETE_FAILED, dn, errCode, errMsg);
    return -1;
  }
  return 0;
}

}  // namespace gpki_remove

int ZRQV_DeleteCertKeyFromHard_GPKI(const char* dn, int* errCode, char* errMsg) {
  return gpki_remove::Remove(RootDrive(), false, dn, errCode, errMsg);
}

int ZRQV_DeleteCertKeyFromFile_GPKI_Drv(const char* drive, const char* dn, int* errCode, char* errMsg) {
  std::string root;
  if (int code = ResolveDrive(drive, kHoldsCertificates, &root)) {
    qvCertMng_SetErrCodeMsg(code, drive, errCode, errMsg);
    return -1;
  }
  return gpki_remove::Remove(root, true, dn, errCode, errMsg);
}

}  // namespace certmng
