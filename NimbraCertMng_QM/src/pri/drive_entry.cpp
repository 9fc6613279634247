// Writing and deleting one private-CA entry of a removable drive; a write
// moves an older entry, named by the plain subject text, to its digest name.
#include <OskelPKIX_QM.h>

#include <string>

#include "binding/binding.h"
#include "drives/drive.h"
#include "helpers/failure.h"
#include "helpers/folder_name.h"
#include "mpki/walk.h"
#include "npki/core.h"
#include "npki/entry.h"
#include "npki/files.h"
#include "pri/pri.h"

namespace certmng {

using namespace npki;

namespace {

// Names the drive and the older entry that OK deletes.
constexpr int kOlderText = 10233;
constexpr int kOlderCaption = 1369;
constexpr int kDriveSameCertText = 20355;

// Wipes and deletes the files of <drive>tarvokca\<dirName>; the first file
// that cannot be deleted stops it (139). detail: what names the entry in 110.
int ClearDir(const std::string& drive, const std::string& dirName, const char* detail, int* errCode, char* errMsg) {
  EntryLock lock;
  if (!lock.held()) return ReportFailure(CERTMNG_ERR_FILE_OPEN, drive, errCode, errMsg);
  std::string undeletable;
  switch (ClearEntry<char>(pri::DriveFolder(drive) + "\\" + dirName, &undeletable, AtUndeletable::kStop)) {
    case Cleared::Absent:
    case Cleared::Unsearchable: return ReportFailure(CERTMNG_ERR_DELETE_FAILED, detail, errCode, errMsg);
    case Cleared::DeleteFailed: return ReportFailure(CERTMNG_ERR_FILE_DELETE, undeletable.c_str(), errCode, errMsg);
    case Cleared::Removed:
    case Cleared::Kept:
    case Cleared::RemoveFailed:  // the folder's removal is not reported
      break;
  }
  return 0;
}

}  // namespace

int _PRI_DeleteCertKeyDir_Drv(const char* drive, const char* dirName, int* errCode, char* errMsg) {
  std::string chosen;
  if (int code = ResolvePriDrive(drive, kHoldsCertificates, &chosen))
    return ReportFailure(code, drive, errCode, errMsg);
  // Only one folder of the drive's store may be named.
  if (!dirName || !IsFolderName(dirName)) return ReportFailure(CERTMNG_ERR_DELETE_FAILED, dirName, errCode, errMsg);
  return ClearDir(chosen, dirName, dirName, errCode, errMsg);
}

int DeleteCertKeyFromFile_PRI_Drv(const char* drive, const char* dn, int* errCode, char* errMsg) {
  std::string chosen;
  if (int code = ResolvePriDrive(drive, kHoldsCertificates, &chosen))
    return ReportFailure(code, drive, errCode, errMsg);
  if (!dn) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
  std::string hex;
  if (pri::EntryName(dn, &hex, errCode, errMsg) != 0) return -1;
  return ClearDir(chosen, hex, dn, errCode, errMsg);
}

int PutCertKeyToFile_PRI_Drv(const char* drive, const char* dn, const unsigned char* cert, int certLen,
                             const unsigned char* key, int keyLen, const unsigned char* kmCert, int kmCertLen,
                             const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs,
                             int caPubsLen, int overwrite, int* errCode, char* errMsg) {
  std::string chosen;
  if (int code = ResolvePriDrive(drive, kAnyRemovable, &chosen)) return ReportFailure(code, drive, errCode, errMsg);
  if (WaitForMedium(chosen) != 0) return ReportFailure(CERTMNG_ERR_ALREADY_STORED, chosen.c_str(), errCode, errMsg);
  if (!dn || !((Given(cert, certLen) && Given(key, keyLen)) || (Given(kmCert, kmCertLen) && Given(kmKey, kmKeyLen))))
    return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
  const std::string name = pri::DriveWriteName(dn);
  std::string hex;
  if (pri::EntryName(name, &hex, errCode, errMsg) != 0) return -1;
  const std::string folder = pri::DriveFolder(chosen);
  const std::string dir = folder + "\\" + hex;
  EntryLock lock;
  if (!lock.held()) return ReportFailure(CERTMNG_ERR_FILE_OPEN, chosen, errCode, errMsg);
  for (const std::string& d : {folder, dir})
    if (!MakeDirIfMissing<char>(d)) return ReportFailure(CERTMNG_ERR_FOLDER_CREATE, d.c_str(), errCode, errMsg);

  // The older entry is moved only when its name is one folder of the store
  // other than the new one.
  const bool older =
      IsFolderName(name) && _stricmp(name.c_str(), hex.c_str()) != 0 && mpki::HasSignPair(folder + "\\" + name);
  if (older && !overwrite &&
      SystemBox(kOlderText, kOlderCaption, kOkCancelSystemModal, false, chosen.c_str(), name.c_str()) != kOk)
    return ReportFailure(CERTMNG_ERR_ALREADY_STORED, chosen.c_str(), errCode, errMsg);
  if (!overwrite && mpki::HasSignPair(dir) &&
      SystemBox(kDriveSameCertText, kReplaceCaption, kYesNoSystemModal, false, chosen.c_str()) != kYes)
    return ReportFailure(CERTMNG_ERR_ALREADY_STORED, chosen.c_str(), errCode, errMsg);

  const struct {
    const char* file;
    const unsigned char* data;
    int length;
    Holds holds;
  } files[] = {{"CaPubs", caPubs, caPubsLen, Holds::kPublic},
               {"signCert.der", cert, certLen, Holds::kPublic},
               {"signPri.key", key, keyLen, Holds::kKey},
               {"kmCert.der", kmCert, kmCertLen, Holds::kPublic},
               {"kmPri.key", kmKey, kmKeyLen, Holds::kKey}};
  EntryFiles<char> entry;
  for (const auto& f : files)
    if (Given(f.data, f.length)) entry.Add(dir + "\\" + f.file, f.data, f.length, f.holds);
  std::string failed;
  if (int code = entry.Write(&failed)) return ReportFailure(code, failed.c_str(), errCode, errMsg);
  // Only now that the digest entry is whole does the older one go.
  if (older) _PRI_DeleteCertKeyDir_Drv(chosen.c_str(), name.c_str(), nullptr, nullptr);
  return 0;
}

}  // namespace certmng
