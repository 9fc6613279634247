// The national layout on removable drives: listing through the drive fillers,
// writing after the insert-medium question, and the delete that stops at the
// first file it cannot remove.
#include "npki/drive_store.h"
#include "helpers/failure.h"

#include <functional>
#include <type_traits>

#include "binding/binding.h"
#include "drives/drive.h"
#include "drives/fillers.h"
#include "helpers/folder_name.h"
#include "npki/entry.h"
#include "npki/files.h"
#include "npki/listing.h"

namespace certmng {

using namespace npki;

namespace {

constexpr int kStoreType = 1;
constexpr int kDriveHoldsCertText = 10181;

// No backslash goes between the two, so drive must end in one, as "E:\" does for "E:\NPKI".
template <class C>
Str<C> DriveNpki(const std::string& drive) {
  return FromCodePage<C>(drive) + Lit<C>("NPKI");
}

// Appends the entries of one CA directory after those already in the list. Nothing here raises
// nCount: the filler has to do that for an entry it takes, and the returned number depends on it.
template <class C>
int FillDir(const Filter* f, FileCertList* list, const Str<C>& caDir, Unread<C>* unread = nullptr) {
  if (!list) return 0;
  // Marks where this batch begins, so that the ordering and the returned count start at the
  // entries added by this call.
  const int first = list->nCount;
  ForEachEntryName<C>(caDir, [&](const Str<C>& name) {
    if (list->nCount >= list->nMaxCount) return false;  // the counted capacity is the limit
    // Read before the filler runs, because nCount may have moved on by the time the store type is
    // set.
    const int slot = list->nCount;
    Str<C> dir = caDir + Lit<C>("\\USER\\") + name + Lit<C>("\\");
    Str<C> p[5];
    // The index follows the order used by Pack: signing certificate and key, km certificate and
    // key, then the CA certificates.
    for (int i = 0; i < 5; ++i) p[i] = dir + Lit<C>(kNationalFileNames[i]);
    int rc;
    // The two fillers differ in their arguments as well as their text: the UTF-16 one also takes
    // the entry's folder name. A null filter is passed on as a first argument of 0.
    if constexpr (std::is_same_v<C, char>)
      rc = _AddItemToFileCertList(f ? 1 : 0, f ? f->mode : 0, f ? f->names : nullptr, f ? f->issuerText : nullptr, list,
                                  slot, p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str(), nullptr,
                                  nullptr);
    else
      rc = _AddItemToFileCertListW(f ? 1 : 0, f ? f->mode : 0, f ? f->names : nullptr, f ? f->issuerText : nullptr,
                                   list, slot, name.c_str(), p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(),
                                   p[4].c_str(), nullptr, nullptr);
    // Set only for a slot the filler accepted. After a refusal the slot is still free, and the
    // next entry may use it.
    if (rc == 0) list->pHardCertType[slot] = kStoreType;
    // An entry left out because its certificate or key cannot be read is
    // there all the same.
    if (rc != 0) NoteUnreadable<C>({p[0], p[1], p[2], p[3], p[4]}, unread);
    return true;
  }, unread);
  OrderFileBatch(list, first);
  return list->nCount - first;
}

// Calls visit(CA directory path) for every folder of the drive's NPKI folder
// that can name a CA directory; an NPKI folder that is there but cannot be
// searched is noted in unread, when given.
template <class C>
void ForEachCaDir(const Str<C>& npki, const std::function<void(const Str<C>&)>& visit, Unread<C>* unread = nullptr) {
  typename Fs<C>::Find fd;
  FindHandle find(SearchFolder<C>(npki, &fd, unread));
  if (!find.ok()) return;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    Str<C> name(fd.cFileName);
    // Both passes of DriveList come through here, so a folder skipped for its name is left out of
    // the count and of the filling alike.
    if (name.size() > kMaxCaName || !IsFolderName(View<C>(name))) continue;
    visit(npki + Lit<C>("\\") + name);
  } while (Fs<C>::FindNext(find.get(), &fd));
}

// Walks the drive twice: the first pass counts the entries to size the list, the second fills it.
// If entries appear between the passes, the capacity test in FillDir keeps the filling within the
// list. If some vanish, nCount simply ends below the capacity.
template <class C>
int DriveList(const Filter* f, const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  constexpr bool wide = std::is_same_v<C, char16_t>;
  // The UTF-16 forms test the out pointer before the drive, the filtered one after it.
  if (!out && wide) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, "", errCode, errMsg);
  std::string root;
  if (int code = ResolveDriveToList(drive, &root)) return ReportFailure(code, drive ? drive : "", errCode, errMsg);
  // Only the char form gets here with a null out. With a filter it reports an invalid argument;
  // without one it answers -1 and leaves errCode and errMsg untouched.
  if (!out) return f ? ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, "", errCode, errMsg) : -1;
  *out = nullptr;
  const Str<C> npki = DriveNpki<C>(root);
  int total = 0;
  ForEachCaDir<C>(npki, [&](const Str<C>& caDir) { total += CountEntries<C>(f, caDir); });
  FileCertList* list = nullptr;
  if (ZRQV_InitFileCertList(total, &list) != 0 || !list)
    return ReportFailure(CERTMNG_ERR_NO_MEMORY, "", errCode, errMsg);
  // FillDir appends at nCount, so it has to be zero before the first CA directory is filled.
  list->nCount = 0;
  Unread<C> unread;
  // Unread is handed in twice: to the walk for an NPKI folder that cannot be searched, and to
  // FillDir for what lies below it. The counting pass notes nothing.
  ForEachCaDir<C>(npki, [&](const Str<C>& caDir) { FillDir<C>(f, list, caDir, &unread); }, &unread);
  *out = list;
  // Something unreadable does not fail the listing: the caller still gets 0 and the list of what
  // could be read.
  ReportUnread(unread, errCode, errMsg);
  return 0;
}

// On the drive the CA certificates go first, then the two pairs.
constexpr int kWriteOrder[5] = {4, 0, 1, 2, 3};

// Stores one entry. The drive, the medium and the arguments are settled before the lock is taken,
// and every name is tested before it becomes part of a path. Folders come next, then the question
// about replacing, and the files last, so an answer other than yes leaves the stored files as they
// were.
template <class C>
int Put(const char* drive, const C* dn, const NationalParts& f, int overwrite, int* errCode, char* errMsg) {
  std::string root;
  if (int code = ResolveDrive(drive, kAnyRemovable, &root))
    return ReportFailure(code, drive ? drive : "", errCode, errMsg);
  if (WaitForMedium(root) != 0) return ReportFailure(CERTMNG_ERR_ALREADY_STORED, root, errCode, errMsg);
  // A certificate counts only together with its key. One complete pair of either kind is enough: a
  // signing certificate without its key is refused unless the km pair is complete.
  const bool sign = Given(f.data[0], f.length[0]) && Given(f.data[1], f.length[1]);
  const bool km = Given(f.data[2], f.length[2]) && Given(f.data[3], f.length[3]);
  if (!dn || (!sign && !km)) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, "", errCode, errMsg);
  // Held until the function returns, so making the folders, asking the question and writing the
  // files all happen under the same lock.
  EntryLock lock;
  if (!lock.held()) return ReportFailure(CERTMNG_ERR_FILE_OPEN, root, errCode, errMsg);
  // The drive keeps the DN as given (not trimmed), cut at the country.
  EntryName<C> e = NameOf<C>(CutAtCountry<C>(Str<C>(dn)).c_str(), nullptr);
  const Str<C> npki = DriveNpki<C>(root);
  if (!IsFolderName(View<C>(e.dn))) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, e.detail, errCode, errMsg);
  if (!MakeDirIfMissing(npki)) return ReportFailure(CERTMNG_ERR_FOLDER_CREATE, AsCodePage<C>(npki), errCode, errMsg);
  if (e.ca.empty())
    return ReportFailure(CERTMNG_ERR_DN_WITHOUT_O, std::is_same_v<C, char> ? e.detail : AsCodePage<C>(npki), errCode, errMsg);
  if (!SafeEntry(e, npki.size())) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, e.detail, errCode, errMsg);
  const Str<C> caDir = npki + Lit<C>("\\") + e.ca, userDir = caDir + Lit<C>("\\USER"),
               entry = userDir + Lit<C>("\\") + e.dn;
  // Parents come first because creating a directory makes only its last level: the CA folder, then
  // USER, then the entry.
  for (const Str<C>* dir : {&caDir, &userDir, &entry})
    if (!MakeDirIfMissing(*dir)) return ReportFailure(CERTMNG_ERR_FOLDER_CREATE, AsCodePage<C>(*dir), errCode, errMsg);
  // Asked only when overwrite is 0 and both signing files exist. Any other overwrite value
  // replaces without a question.
  if (overwrite == 0 && Exists<C>(entry + Lit<C>("\\signCert.der")) && Exists<C>(entry + Lit<C>("\\signPri.key"))) {
    const std::string ca = AsCodePage<C>(View<C>(e.ca));
    if (SystemBox(kDriveHoldsCertText, kReplaceCaption, kYesNoSystemModal, std::is_same_v<C, char16_t>, root.c_str(),
                  ca.c_str()) != kYes)
      return ReportFailure(CERTMNG_ERR_ALREADY_STORED, root, errCode, errMsg);
  }
  EntryFiles<C> files;
  // i selects the data, its length and the file name together, so kWriteOrder changes the sequence
  // but not which bytes go to which file. With a signing pair and CA certificates given, the parts
  // are added as 4, 0, 1.
  for (int i : kWriteOrder)
    if (Given(f.data[i], f.length[i]))
      files.Add(entry + Lit<C>("\\") + Lit<C>(kNationalFileNames[i]), f.data[i], f.length[i], PartHolds(i));
  Str<C> failed;
  // The parts were only gathered so far; this one call writes them as a set and names the file
  // that failed.
  if (int code = files.Write(&failed)) return ReportFailure(code, AsCodePage<C>(failed), errCode, errMsg);
  return 0;
}

// Derives the entry's folder from the DN and clears it under the lock. The checks run from the
// drive to the DN to the path, so a bad drive is reported even when the DN is bad too.
template <class C>
int Delete(const char* drive, const C* dn, int* errCode, char* errMsg) {
  std::string root;
  if (int code = ResolveDrive(drive, kHoldsCertificates, &root))
    return ReportFailure(code, drive ? drive : "", errCode, errMsg);
  EntryName<C> e = NameOf<C>(dn, nullptr);
  if (!dn) return ReportFailure(CERTMNG_ERR_DELETE_FAILED, "", errCode, errMsg);
  // Tested before SafeEntry so that a DN without a CA name gets its own code instead of the
  // general delete failure.
  if (e.ca.empty()) return ReportFailure(CERTMNG_ERR_DN_WITHOUT_O, e.detail, errCode, errMsg);
  const Str<C> npki = DriveNpki<C>(root);
  // A DN that cannot name one folder names no entry.
  if (!SafeEntry(e, npki.size())) return ReportFailure(CERTMNG_ERR_DELETE_FAILED, e.detail, errCode, errMsg);
  const Str<C> dir = npki + Lit<C>("\\") + e.ca + Lit<C>("\\USER\\") + e.dn;
  EntryLock lock;
  if (!lock.held()) return ReportFailure(CERTMNG_ERR_FILE_OPEN, root, errCode, errMsg);
  Str<C> stays;
  // With kStop the files after the first undeletable one are not tried, and stays receives the
  // path of that one for the message.
  switch (ClearEntry<C>(dir, &stays, AtUndeletable::kStop)) {
    case Cleared::Absent:
    case Cleared::Unsearchable: return ReportFailure(CERTMNG_ERR_DELETE_FAILED, e.detail, errCode, errMsg);
    case Cleared::DeleteFailed: return ReportFailure(CERTMNG_ERR_FILE_DELETE, AsCodePage<C>(View<C>(stays)), errCode, errMsg);
    // Removed, Kept and RemoveFailed all end here.
    default: return 0;  // a folder that stays is not a failure on a drive
  }
}

// The order of the initialisers is a contract: Put takes 0 and 1 as the signing pair, 2 and 3 as
// the km pair, and uses the same index for kNationalFileNames. Swapping two would store bytes
// under the wrong name.
NationalParts Pack(const unsigned char* signCert, int signCertLen, const unsigned char* signKey, int signKeyLen,
                   const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey, int kmKeyLen,
                   const unsigned char* caPubs, int caPubsLen) {
  return NationalParts{{signCert, signKey, kmCert, kmKey, caPubs},
                       {signCertLen, signKeyLen, kmCertLen, kmKeyLen, caPubsLen}};
}

}  // namespace

int _NPKI_GetCertKeysFromDrvDir(FileCertList* list, const char* caDir) {
  // The null test must come before the call, since building the string parameter from a null
  // pointer is undefined.
  return caDir ? FillDir<char>(nullptr, list, caDir) : 0;
}
int _NPKI_GetAcceptableCertKeysFromDrvDir(int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                                          const char* caDir) {
  // The filter lives on this stack frame, which is enough because the list is complete when the
  // call returns. Passing its address, rather than null, is what turns filtering on.
  Filter f{mode, names, issuerText};
  return caDir ? FillDir<char>(&f, list, caDir) : 0;
}
int _NPKI_GetCertKeysFromDrvDirW(FileCertList* list, const WCHAR* caDir) {
  return caDir ? FillDir<char16_t>(nullptr, list, caDir) : 0;
}
int _NPKI_GetAcceptableCertKeysFromDrvDirW(int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                                           const WCHAR* caDir) {
  Filter f{mode, names, issuerText};
  return caDir ? FillDir<char16_t>(&f, list, caDir) : 0;
}

// The null filter lists every entry the filler accepts.
int _NPKI_GetCertKeysFromDrv(const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  return DriveList<char>(nullptr, drive, out, errCode, errMsg);
}
int _NPKI_GetAcceptableCertKeysFromDrv(const char* drive, int mode, CANameNode* names, const char* issuerText,
                                       FileCertList** out, int* errCode, char* errMsg) {
  Filter f{mode, names, issuerText};
  return DriveList<char>(&f, drive, out, errCode, errMsg);
}
// The drive stays code-page text even here; only the folder names below it are walked and passed
// on as UTF-16.
int _NPKI_GetCertKeysFromDrvW(const char* drive, FileCertList** out, int* errCode, char* errMsg) {
  return DriveList<char16_t>(nullptr, drive, out, errCode, errMsg);
}
int _NPKI_GetAcceptableCertKeysFromDrvW(const char* drive, int mode, CANameNode* names, const char* issuerText,
                                        FileCertList** out, int* errCode, char* errMsg) {
  Filter f{mode, names, issuerText};
  return DriveList<char16_t>(&f, drive, out, errCode, errMsg);
}

int _NPKI_PutCertKeyToDrv(const char* drive, const char* dn, const unsigned char* signCert, int signCertLen,
                          const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
                          const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen,
                          int overwrite, int* errCode, char* errMsg) {
  return Put<char>(
      drive, dn,
      Pack(signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen, kmKey, kmKeyLen, caPubs, caPubsLen),
      overwrite, errCode, errMsg);
}
// Folders and files are named from the UTF-16 DN directly, while paths in error messages are
// converted back to the code page.
int _NPKI_PutCertKeyToDrvW(const char* drive, const WCHAR* dn, const unsigned char* signCert, int signCertLen,
                           const unsigned char* signKey, int signKeyLen, const unsigned char* kmCert, int kmCertLen,
                           const unsigned char* kmKey, int kmKeyLen, const unsigned char* caPubs, int caPubsLen,
                           int overwrite, int* errCode, char* errMsg) {
  return Put<char16_t>(
      drive, dn,
      Pack(signCert, signCertLen, signKey, signKeyLen, kmCert, kmCertLen, kmKey, kmKeyLen, caPubs, caPubsLen),
      overwrite, errCode, errMsg);
}

// As with writing, the two forms share one template and differ only in the text type of the DN and
// the paths.
int _NPKI_DeleteCertKeyFromDrv(const char* drive, const char* dn, int* errCode, char* errMsg) {
  return Delete<char>(drive, dn, errCode, errMsg);
}
int _NPKI_DeleteCertKeyFromDrvW(const char* drive, const WCHAR* dn, int* errCode, char* errMsg) {
  return Delete<char16_t>(drive, dn, errCode, errMsg);
}

}  // namespace certmng
