// Listing the private-CA store of a removable drive.
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <tarvok/bin.h>

#include "binding/binding.h"
#include "drives/drive.h"
#include "drives/fillers.h"
#include "npki/core.h"
#include "npki/listing.h"
#include "pri/pri.h"

namespace certmng {

using npki::Filter;

namespace pri_drive {

using npki::Unread;

constexpr int kType = 11;

// Calls visit(entry dir) for every folder of the drive's folder holding both
// signing files, older plain-name entries included; visit answers false to
// stop. What cannot be searched is noted in unread.
template <class Visit>
void ForEachEntry(const std::string& folder, Visit visit, Unread<char>* unread) {
  // Plain files, "." and ".." are passed over, and a folder lacking either signing file is skipped
  // without stopping the walk. The kmCert.der, kmPri.key and CaPubs files are not asked for here.
  npki::Fs<char>::Find fd;
  npki::FindHandle find(npki::SearchFolder<char>(folder, &fd, unread));
  if (!find.ok()) return;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    const std::string name = fd.cFileName;
    // Both names come back as directories. Let through, "." would make the store folder itself an
    // entry if signing files lay directly in it.
    if (name == "." || name == "..") continue;
    const std::string dir = folder + "\\" + name;
    if (!npki::FileThere<char>(dir, "signCert.der", unread) || !npki::FileThere<char>(dir, "signPri.key", unread))
      continue;
    if (!visit(dir)) return;
  } while (npki::Fs<char>::FindNext(find.get(), &fd));
}

// With no filter a folder counts by its two signing files alone and its certificate is not opened.
// With a filter the certificate is read and has to be accepted.
int Count(const Filter* f, const char* folder, Unread<char>* unread = nullptr) {
  if (!folder) return 0;
  int n = 0;
  ForEachEntry(
      folder,
      [&](const std::string& dir) {
        tarvok::OwnedBin cert;
        // True means "go on", not "accepted": a certificate that is refused or cannot be read is
        // left out of n and the walk continues.
        if (f && !npki::ReadAccepted(f, dir + "\\signCert.der", &cert, unread)) return true;
        ++n;
        return true;
      },
      unread);
  return n;
}

// Appends behind the items the list already holds and returns how many were added: a list that
// goes from 3 items to 5 gives 2.
int Fill(const Filter* f, FileCertList* list, const char* folder, Unread<char>* unread = nullptr) {
  if (!list || !folder) return 0;
  const int first = list->nCount;
  ForEachEntry(
      folder,
      [&](const std::string& dir) {
        if (list->nCount >= list->nMaxCount) return false;  // the counted capacity is the limit
        // The slot is noted before the add, because nCount is not raised here but by the add
        // itself. After a success the new item is at this old count.
        const int slot = list->nCount;
        const std::string sc = dir + "\\signCert.der", sk = dir + "\\signPri.key", kc = dir + "\\kmCert.der",
                          kk = dir + "\\kmPri.key", ca = dir + "\\CaPubs";
        int rc = _AddItemToFileCertList(f ? 1 : 0, f ? f->mode : 0, f ? f->names : nullptr, f ? f->issuerText : nullptr,
                                        list, slot, sc.c_str(), sk.c_str(), kc.c_str(), kk.c_str(), ca.c_str(), nullptr,
                                        nullptr);
        if (rc == 0) list->pHardCertType[slot] = kType;
        // An entry left out because a file of it cannot be read is there all the same.
        if (rc != 0) npki::NoteUnreadable<char>({sc, sk, kc, kk, ca}, unread);
        return true;
      },
      unread);
  // Only the items from first on are ordered, so those the caller had before keep their places.
  OrderFileBatch(list, first);
  return list->nCount - first;
}

// Walks the folder twice, once to size the list and once to fill it. A folder that appears between
// the walks can't overrun the list, since Fill stops at nMaxCount.
int List(const Filter* f, const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  std::string chosen;
  // A drive that does not resolve returns before out is looked at, so *out keeps whatever the
  // caller had in it.
  if (int code = ResolvePriDriveToList(drive, &chosen)) {
    qvCertMng_SetErrCodeMsg(code, drive, errCode, errMsg);
    return -1;
  }
  if (!out) return f ? (qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg), -1) : -1;
  *out = nullptr;
  const std::string folder = pri::DriveFolder(chosen);
  // One record collects what both walks could not read, and CountedList receives it together with
  // the count.
  Unread<char> unread;
  const int count = Count(f, folder.c_str(), &unread);
  return npki::CountedList(
      count, [&](FileCertList* l) { Fill(f, l, folder.c_str(), &unread); }, unread, out, errCode, errMsg);
}

}  // namespace pri_drive

// These four take the store folder's path, not a drive, and pass no unread record, so the caller
// gets a bare number.
int _PRI_GetCertCount_Drv(const char* folder) { return pri_drive::Count(nullptr, folder); }
int _PRI_GetValidCertCount_Drv(FileCertList* list, const char* folder) {
  return pri_drive::Fill(nullptr, list, folder);
}
int _PRI_GetAcceptableCertCount_Drv(int mode, CANameNode* names, const char* issuerText, const char* folder) {
  Filter f{mode, names, issuerText};
  return pri_drive::Count(&f, folder);
}
int _PRI_GetAcceptableValidCertCount_Drv(int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                                         const char* folder) {
  Filter f{mode, names, issuerText};
  return pri_drive::Fill(&f, list, folder);
}

int GetCertKeysFromFile_PRI_Drv(const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  return pri_drive::List(nullptr, drive, out, errCode, errMsg);
}
int GetAcceptableCertKeysFromFile_PRI_Drv(const char* drive, int mode, CANameNode* names,
                                          const char* issuerText, FileCertList** out, int* errCode,
                                          char* errMsg) {
  Filter f{mode, names, issuerText};
  return pri_drive::List(&f, drive, out, errCode, errMsg);
}

}  // namespace certmng
