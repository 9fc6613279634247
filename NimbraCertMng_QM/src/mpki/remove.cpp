// Deleting one defence-layout entry: every file of its folder is overwritten,
// then deleted; the folder goes when it is writable.
#include <OskelPKIX_QM.h>

#include "binding/binding.h"
#include "drives/drive.h"
#include "helpers/failure.h"
#include "helpers/folder_name.h"
#include "mpki/mpki.h"
#include "mpki/walk.h"
#include "npki/core.h"
#include "npki/entry.h"
#include "npki/files.h"

namespace certmng {

using namespace mpki;
using namespace npki;

namespace mpki_remove {

// A file that cannot be deleted is 139 with its path: on a drive the first one
// ends the delete, on the disk the others go first. On a drive a folder that
// cannot be removed is no failure.
int Remove(const std::string& root, bool onDrive, const char* name, int* errCode, char* errMsg) {
  // A name that is not one folder never addresses an entry.
  if (!name || !IsFolderName(name)) return ReportFailure(CERTMNG_ERR_DELETE_FAILED, name, errCode, errMsg);
  const std::string dir = EntryDir(root, name);
  EntryLock lock;
  if (!lock.held()) return ReportFailure(CERTMNG_ERR_FILE_OPEN, root, errCode, errMsg);
  std::string undeletable;
  switch (ClearEntry<char>(dir, &undeletable, onDrive ? AtUndeletable::kStop : AtUndeletable::kGoOn)) {
    case Cleared::Absent:
    case Cleared::Unsearchable: return ReportFailure(CERTMNG_ERR_DELETE_FAILED, name, errCode, errMsg);
    case Cleared::DeleteFailed: return ReportFailure(CERTMNG_ERR_FILE_DELETE, undeletable.c_str(), errCode, errMsg);
    case Cleared::RemoveFailed: return onDrive ? 0 : ReportFailure(CERTMNG_ERR_FOLDER_REMOVE, dir.c_str(), errCode, errMsg);
    case Cleared::Removed:
    case Cleared::Kept:
      break;
  }
  return 0;
}

}  // namespace mpki_remove

int ZRQV_DeleteCertKeyFromHard_MPKI(const char* name, int* errCode, char* errMsg) {
  return mpki_remove::Remove(HardRoot(), false, name, errCode, errMsg);
}

int ZRQV_DeleteCertKeyFromFile_MPKI_Drv(const char* drive, const char* name, int* errCode, char* errMsg) {
  std::string chosen;
  if (int code = ResolveDrive(drive, kHoldsCertificates, &chosen)) return ReportFailure(code, drive, errCode, errMsg);
  return mpki_remove::Remove(DriveRoot(chosen), true, name, errCode, errMsg);
}

}  // namespace certmng
