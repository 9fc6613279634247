// Counting and listing defence-layout entries, on the hard disk and on
// removable drives.
#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <tarvok/bin.h>

#include "binding/binding.h"
#include "drives/drive.h"
#include "drives/fillers.h"
#include "mpki/mpki.h"
#include "mpki/walk.h"
#include "npki/core.h"
#include "npki/listing.h"
#include "stores/hard_item.h"

namespace certmng {

using namespace mpki;
using npki::Filter;

namespace mpki_list {

using npki::Unread;

// Counts and lists the entries below a layout root, for hard-disk lists and for drive lists, with
// or without a filter. A null Judge stands for the unfiltered forms; otherwise it carries the
// filter and usage down to the code that tests each entry. HardList and DriveList walk the folder
// twice, first to get a capacity and then to fill the list through npki::CountedList, with one
// Unread record shared by both walks. The _MPKI_ functions make a single walk over a root given by
// the caller, while the ZRQV_ functions work the root out themselves.
constexpr int kType = 4;
// This is a usage value, compared with Judge::usage. It shares the number 4 with kType, the store
// type written into the lists, but the two are independent.
constexpr int kKeyManagement = 4;

// The filter and the usage selector of the filtered forms.
struct Judge {
  Filter filter;
  int usage;
};

// The certificate that judges a hard-disk entry: the key-management one under
// usage 4 where both its files are there, else the signing one; empty when
// the chosen pair is incomplete.
std::string JudgingCert(const Judge* j, const std::string& dir, Unread<char>* unread) {
  // With usage 4, an entry holding both pairs is judged by kmCert.der, and one holding only the
  // signing pair falls through to signCert.der. With any other usage, an entry that has only the
  // key-management pair gives an empty path.
  if (j && j->usage == kKeyManagement && HasKmPair(dir, unread)) return FileOf(dir, "kmCert.der");
  return HasSignPair(dir, unread) ? FileOf(dir, "signCert.der") : std::string();
}

bool ReadAccepted(const Judge* j, const std::string& path, tarvok::OwnedBin* cert, Unread<char>* unread) {
  return npki::ReadAccepted(j ? &j->filter : nullptr, path, cert, unread);
}

// Without a judge only the presence of the signing pair is tested and no certificate is read. The
// result can therefore be higher than what Fill adds, which does no harm where it serves as a
// capacity.
int Count(const Judge* j, const char* root, Unread<char>* unread = nullptr) {
  if (!root) return 0;
  int n = 0;
  ForEachEntry(
      root,
      [&](const std::string& dir) {
        // The callback returns true to go on with the walk, whether or not the entry counted.
        if (!j) {
          n += HasSignPair(dir, unread);
          return true;
        }
        // The certificate is needed only for the judgement and is released at the end of each
        // entry.
        tarvok::OwnedBin cert;
        n += ReadAccepted(j, JudgingCert(j, dir, unread), &cert, unread);
        return true;
      },
      unread);
  return n;
}

// Appends to whatever the list already holds and returns the number added by this call, not the
// list's total.
int Fill(const Judge* j, HardCertDNList* list, const char* root, Unread<char>* unread = nullptr) {
  if (!list || !root) return 0;
  // Marks where this batch starts: with nCount 3 on entry and 5 after the walk, the result is 2
  // and the ordering is told to start at index 3.
  const int first = list->nCount;
  ForEachEntry(
      root,
      [&](const std::string& dir) {
        // Returning false ends the walk. If the folder gains an entry after a count of 2, the
        // third one is not added, as the list has no place for it.
        if (list->nCount >= list->nMaxCount) return false;  // the counted capacity is the limit
        tarvok::OwnedBin cert;
        if (ReadAccepted(j, JudgingCert(j, dir, unread), &cert, unread))
          AddCertItem(list, cert.get()->data, static_cast<int>(cert.get()->length), kType);
        return true;
      },
      unread);
  if (list->nCount - first >= 2) npki::OrderBatch(list, first);
  return list->nCount - first;
}

// The drive's filtered count asks the pair filler's own rule, so an entry the
// fill takes is never left out of the capacity.
int CountDrive(const Judge* j, const char* root, Unread<char>* unread = nullptr) {
  // The unfiltered drive fill also demands the signing pair, so the plain count matches its rule.
  if (!j) return Count(nullptr, root, unread);
  if (!root) return 0;
  int n = 0;
  ForEachEntry(
      root,
      [&](const std::string& dir) {
        // All four paths are passed without testing that the files exist, which leaves that to the
        // called rule. Its answer is summed as it stands, so the count is right only while that
        // answer is 0 or 1.
        n += KeyPairItemAcceptable(j->filter.mode, j->usage, j->filter.names, j->filter.issuerText,
                                   FileOf(dir, "signCert.der").c_str(), FileOf(dir, "signPri.key").c_str(),
                                   FileOf(dir, "kmCert.der").c_str(), FileOf(dir, "kmPri.key").c_str());
        return true;
      },
      unread);
  return n;
}

int FillDrive(const Judge* j, FileCertList* list, const char* root, Unread<char>* unread = nullptr) {
  if (!list || !root) return 0;
  const int first = list->nCount;
  ForEachEntry(
      root,
      [&](const std::string& dir) {
        // As in Fill, the capacity is tested before each entry, because the slot used next is
        // nCount itself.
        if (list->nCount >= list->nMaxCount) return false;
        // The slot is saved before the filler runs. Nothing here raises nCount, so the capacity
        // test and the return value rely on the filler doing so, and the store type must go to the
        // saved slot afterwards.
        const int slot = list->nCount;
        const std::string sc = FileOf(dir, "signCert.der"), sk = FileOf(dir, "signPri.key"),
                          kc = FileOf(dir, "kmCert.der"), kk = FileOf(dir, "kmPri.key"), ca = FileOf(dir, "CaPubs");
        // Stays -1 when an unfiltered entry lacks its signing pair, so that entry also reaches the
        // check for unreadable files below.
        int rc = -1;
        if (j)
          rc = _AddKeyPairItemToFileCertList(j->filter.mode, j->usage, j->filter.names, j->filter.issuerText, list,
                                             slot, sc.c_str(), sk.c_str(), kc.c_str(), kk.c_str(), ca.c_str(), nullptr,
                                             nullptr);
        else if (HasSignPair(dir, unread))
          rc = _AddItemToFileCertList(0, 0, nullptr, nullptr, list, slot, sc.c_str(), sk.c_str(), kc.c_str(),
                                      kk.c_str(), ca.c_str(), nullptr, nullptr);
        if (rc == 0) list->pHardCertType[slot] = kType;
        // An entry left out because a file of it cannot be read is there all the same.
        if (rc != 0) npki::NoteUnreadable<char>({sc, sk, kc, kk, ca}, unread);
        return true;
      },
      unread);
  OrderFileBatch(list, first);
  return list->nCount - first;
}

// Both passes walk the USER folder: the count holds no certificate past its
// judgement, the fill reads each again.
int HardList(const Judge* j, HardCertDNList** out, int* errCode, char* errMsg) {
  // Without a place for the result, the filtered form reports an invalid argument while the
  // unfiltered one returns -1 with no code set.
  if (!out) return j ? (qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg), -1) : -1;
  *out = nullptr;
  const std::string root = HardRoot();
  Unread<char> unread;
  // The same Unread record goes to the count and to the fill, so what either walk could not read
  // reaches CountedList.
  const int count = Count(j, root.c_str(), &unread);
  return npki::CountedList(
      count, [&](HardCertDNList* l) { Fill(j, l, root.c_str(), &unread); }, unread, out, errCode, errMsg);
}

int DriveList(const Judge* j, const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  std::string chosen;
  // The drive is resolved before out is tested, so a bad drive is reported even when out is null,
  // and *out is not touched on that path.
  if (int code = ResolveDriveToList(drive, &chosen)) {
    qvCertMng_SetErrCodeMsg(code, drive, errCode, errMsg);
    return -1;
  }
  if (!out) return j ? (qvCertMng_SetErrCodeMsg(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg), -1) : -1;
  *out = nullptr;
  const std::string root = DriveRoot(chosen);
  Unread<char> unread;
  const int count = CountDrive(j, root.c_str(), &unread);
  return npki::CountedList(
      count, [&](FileCertList* l) { FillDrive(j, l, root.c_str(), &unread); }, unread, out, errCode, errMsg);
}

}  // namespace mpki_list

// The root-based forms pass no Unread record, so files that cannot be read are not reported to
// their callers.
int _MPKI_GetCertCount(const char* root) { return mpki_list::Count(nullptr, root); }
int _MPKI_GetAcceptableCertCount(int mode, int usage, CANameNode* names, const char* issuerText, const char* root) {
  mpki_list::Judge j{{mode, names, issuerText}, usage};
  return mpki_list::Count(&j, root);
}
// Returns how many entries this call appended, which differs from nCount when the list was not
// empty.
int _MPKI_GetValidCertCount(HardCertDNList* list, const char* root) { return mpki_list::Fill(nullptr, list, root); }
int _MPKI_GetAcceptableValidCertCount(int mode, int usage, CANameNode* names, const char* issuerText,
                                      HardCertDNList* list, const char* root) {
  mpki_list::Judge j{{mode, names, issuerText}, usage};
  return mpki_list::Fill(&j, list, root);
}
int _MPKI_GetValidCertCount_Drv(FileCertList* list, const char* root) {
  return mpki_list::FillDrive(nullptr, list, root);
}
int _MPKI_GetAcceptableValidCertCount_Drv(int mode, int usage, CANameNode* names, const char* issuerText,
                                          FileCertList* list, const char* root) {
  // On the drive forms usage goes straight to the pair functions; JudgingCert plays no part there.
  mpki_list::Judge j{{mode, names, issuerText}, usage};
  return mpki_list::FillDrive(&j, list, root);
}

int ZRQV_GetCertDNListFromHard_MPKI(HardCertDNList** out, int* errCode, char* errMsg) {
  return mpki_list::HardList(nullptr, out, errCode, errMsg);
}
int ZRQV_GetAcceptableCertDNListFromHard_MPKI(int mode, int usage, CANameNode* names, const char* issuerText,
                                              HardCertDNList** out, int* errCode, char* errMsg) {
  mpki_list::Judge j{{mode, names, issuerText}, usage};
  return mpki_list::HardList(&j, out, errCode, errMsg);
}
int ZRQV_GetCertKeysFromFile_MPKI_Drv(const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  return mpki_list::DriveList(nullptr, drive, out, errCode, errMsg);
}
int ZRQV_GetAcceptableCertKeysFromFile_MPKI_Drv(const char* drive, int mode, int usage, CANameNode* names,
                                                const char* issuerText, FileCertList** out, int* errCode,
                                                char* errMsg) {
  mpki_list::Judge j{{mode, names, issuerText}, usage};
  return mpki_list::DriveList(&j, drive, out, errCode, errMsg);
}

}  // namespace certmng
