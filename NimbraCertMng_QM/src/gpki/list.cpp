// Counting and listing government-layout entries, on the hard disk and on
// removable drives.
#include <OskelPKIX_QM.h>
#include <Tarvok.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "binding/binding.h"
#include "drives/drive.h"
#include "drives/fillers.h"
#include "gpki/gpki.h"
#include "gpki/walk.h"
#include "npki/core.h"
#include "npki/listing.h"
#include "stores/hard_item.h"

namespace certmng {

using namespace gpki;
using npki::Exists;
using npki::Filter;
using npki::ReadAccepted;

namespace gpki_list {

using npki::Unread;

constexpr int kType = 3;

// Both signing files are there; a class directory whose files cannot be looked
// at is noted in unread.
bool HasSigPair(const std::string& dir, const std::string& stem, Unread<char>* unread = nullptr) {
  // The key is looked for only when the certificate is there.
  return npki::FileThere<char>(dir, stem + "_sig.cer", unread) && npki::FileThere<char>(dir, stem + "_sig.key", unread);
}

int Count(const Filter* f, const char* classDir, Unread<char>* unread = nullptr) {
  if (!classDir) return 0;
  const std::string dir = classDir;
  int n = 0;
  ForEachStem(
      dir,
      [&](const std::string& stem) {
        if (!HasSigPair(dir, stem, unread)) return true;
        tarvok::OwnedBin cert;
        // Without a filter the pair of files is enough and the certificate is not opened; with one
        // it has to be read and accepted.
        if (!f || ReadAccepted(f, FileOf(dir, stem, "_sig.cer"), &cert, unread)) ++n;
        return true;
      },
      unread);
  return n;
}

// Appends the accepted certificates of one class directory and returns how many rows that added.
// It works within the capacity the list was made with and never enlarges it.
int Fill(const Filter* f, HardCertDNList* list, const char* classDir, Unread<char>* unread = nullptr) {
  if (!list || !classDir) return 0;
  const std::string dir = classDir;
  // The list may already hold rows from an earlier call; they are neither sorted again nor counted
  // in the result.
  const int first = list->nCount;
  ForEachStem(
      dir,
      [&](const std::string& stem) {
        // Stops the walk, unlike the true returned below, which only passes over one entry. A file
        // pair that appeared after the count therefore cannot overrun the arrays.
        if (list->nCount >= list->nMaxCount) return false;  // the counted capacity is the limit
        if (!HasSigPair(dir, stem, unread)) return true;
        tarvok::OwnedBin cert;
        // The certificate is read here even without a filter, because the row is built from its
        // bytes. One that was counted but cannot be read adds no row.
        if (ReadAccepted(f, FileOf(dir, stem, "_sig.cer"), &cert, unread))
          AddCertItem(list, cert.get()->data, static_cast<int>(cert.get()->length), kType);
        return true;
      },
      unread);
  // Sorts only the rows added here; fewer than two have no order to settle.
  if (list->nCount - first >= 2) npki::OrderBatch(list, first);
  return list->nCount - first;
}

// The drive counterpart of Fill: it hands file paths to the shared row filler, which also applies
// the filter, instead of reading the certificate here.
int FillDrive(const Filter* f, FileCertList* list, const char* classDir, Unread<char>* unread = nullptr) {
  if (!list || !classDir) return 0;
  const std::string dir = classDir;
  const int first = list->nCount;
  ForEachStem(
      dir,
      [&](const std::string& stem) {
        if (list->nCount >= list->nMaxCount) return false;
        if (!HasSigPair(dir, stem, unread)) return true;
        // The index is fixed before the call, so the type below goes to the row just filled even
        // if the call moves nCount on.
        const int slot = list->nCount;
        const std::string sig = FileOf(dir, stem, "_sig.cer"), key = FileOf(dir, stem, "_sig.key");
        // The filter is passed as separate values, with 1 or 0 in front to say whether there is
        // one. The _env paths are passed without checking that the files exist, since only the
        // signing pair is required.
        int rc = _AddItemToFileCertList(f ? 1 : 0, f ? f->mode : 0, f ? f->names : nullptr, f ? f->issuerText : nullptr,
                                        list, slot, sig.c_str(), key.c_str(), FileOf(dir, stem, "_env.cer").c_str(),
                                        FileOf(dir, stem, "_env.key").c_str(), "", nullptr, nullptr);
        if (rc == 0) list->pHardCertType[slot] = kType;
        // The filler gives one code for the whole row, so both signing files are handed over to
        // find out whether one could not be read.
        if (rc != 0) npki::NoteUnreadable<char>({sig, key}, unread);
        return true;
      },
      unread);
  OrderFileBatch(list, first);
  return list->nCount - first;
}

// Both passes walk the class directory: the count holds no certificate past
// its judgement, the fill reads each again.
int HardList(const Filter* f, int certClass, HardCertDNList** out, int* errCode, char* errMsg) {
  // A missing out fails either way, but only the filtered form reports an error code; the plain
  // one just returns -1.
  if (!out) return f ? (qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg), -1) : -1;
  *out = nullptr;
  const std::string dir = ClassDir(RootDrive(), certClass);
  // Both passes share this record, so a file that could not be looked at in the count or in the
  // fill is known when CountedList settles the result.
  Unread<char> unread;
  const int count = Count(f, dir.c_str(), &unread);
  // The count comes first because it sets the size of the list that the callback then fills.
  return npki::CountedList(
      count, [&](HardCertDNList* l) { Fill(f, l, dir.c_str(), &unread); }, unread, out, errCode, errMsg);
}

int DriveList(const Filter* f, int certClass, const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  std::string root;
  // A non-zero code is the error to report, together with the drive as given. In that case *out is
  // not touched.
  if (int code = ResolveDriveToList(drive, &root)) {
    qvCertMng_SetErrCodeMsg(code, drive, errCode, errMsg);
    return -1;
  }
  if (!out) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
    return -1;
  }
  *out = nullptr;
  // From here on it works like the hard-disk listing, with the resolved drive in place of the root
  // drive.
  const std::string dir = ClassDir(root, certClass);
  Unread<char> unread;
  const int count = Count(f, dir.c_str(), &unread);
  return npki::CountedList(
      count, [&](FileCertList* l) { FillDrive(f, l, dir.c_str(), &unread); }, unread, out, errCode, errMsg);
}

}  // namespace gpki_list

// The counting and filling calls from here on pass no unread record, so their callers get a number
// and no word of files that could not be read.
int _GPKI_GetCertCount(const char* classDir) { return gpki_list::Count(nullptr, classDir); }
int _GPKI_GetAcceptableCertCount(int mode, CANameNode* names, const char* issuerText, const char* classDir) {
  // The filter lives on the stack and only borrows the names and the text; that is enough, as the
  // walk ends before the call returns.
  Filter f{mode, names, issuerText};
  return gpki_list::Count(&f, classDir);
}
int _GPKI_GetValidCertCount(HardCertDNList* list, const char* classDir) {
  return gpki_list::Fill(nullptr, list, classDir);
}
int _GPKI_GetAcceptableValidCertCount(int mode, CANameNode* names, const char* issuerText, HardCertDNList* list,
                                      const char* classDir) {
  Filter f{mode, names, issuerText};
  return gpki_list::Fill(&f, list, classDir);
}
int _GPKI_GetValidCertCount_Drv(FileCertList* list, const char* classDir) {
  return gpki_list::FillDrive(nullptr, list, classDir);
}
int _GPKI_GetAcceptableValidCertCount_Drv(int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                                          const char* classDir) {
  Filter f{mode, names, issuerText};
  return gpki_list::FillDrive(&f, list, classDir);
}

// A null filter selects the plain listing.
int ZRQV_GetCertDNListFromHard_GPKI(int certClass, HardCertDNList** out, int* errCode, char* errMsg) {
  return gpki_list::HardList(nullptr, certClass, out, errCode, errMsg);
}
int ZRQV_GetAcceptableCertDNListFromHard_GPKI(int certClass, int mode, CANameNode* names, const char* issuerText,
                                              HardCertDNList** out, int* errCode, char* errMsg) {
  // A filter is passed even when names and issuerText are both null, so this takes the filtered
  // path and its error reporting.
  Filter f{mode, names, issuerText};
  return gpki_list::HardList(&f, certClass, out, errCode, errMsg);
}
int ZRQV_GetCertKeysFromFile_GPKI_Drv(int certClass, const char* drive, FileCertList** out, int* errCode,
                                      char* errMsg) {
  return gpki_list::DriveList(nullptr, certClass, drive, out, errCode, errMsg);
}
int ZRQV_GetAcceptableCertKeysFromFile_GPKI_Drv(int certClass, const char* drive, int mode, CANameNode* names,
                                                const char* issuerText, FileCertList** out, int* errCode,
                                                char* errMsg) {
  Filter f{mode, names, issuerText};
  return gpki_list::DriveList(&f, certClass, drive, out, errCode, errMsg);
}

}  // namespace certmng
