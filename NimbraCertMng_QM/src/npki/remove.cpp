// Deleting one entry (with a secure overwrite of each file) and clearing its
// VirtualStore copies.
#include <algorithm>

#include "binding/binding.h"
#include "helpers/failure.h"
#include "npki/entry.h"
#include "npki/files.h"
#include "npki/npki.h"

namespace certmng {

using namespace npki;

namespace {

// Builds the entry's folder path, lets ClearEntry do the work under the lock and turns its outcome
// into an error report or 0.
template <class C>
int Delete(const char* root, const EntryName<C>& e, int* errCode, char* errMsg) {
  // root has to be tested before the conversion below uses it.
  if (e.ca.empty() || !root) return ReportFailure(CERTMNG_ERR_DELETE_FAILED, "", errCode, errMsg);
  Str<C> npki = FromCodePage<C>(root) + Lit<C>("\\NPKI");
  // The name is checked against the length of the path in front of it, before any file is touched.
  if (!SafeEntry(e, npki.size())) return ReportFailure(CERTMNG_ERR_DELETE_FAILED, e.detail, errCode, errMsg);
  Str<C> dir = npki + Lit<C>("\\") + e.ca + Lit<C>("\\USER\\") + e.dn;
  // Held until the function returns, so it covers the whole clearing.
  EntryLock lock;
  if (!lock.held()) return ReportFailure(CERTMNG_ERR_FILE_OPEN, AsCodePage<C>(npki), errCode, errMsg);
  // Receives the path of a file that could not be deleted, which the DeleteFailed report then
  // names.
  Str<C> stays;
  switch (ClearEntry<C>(dir, &stays, AtUndeletable::kGoOn)) {
    // Deleting an entry that is not there is a failure, not a silent success.
    case Cleared::Absent:
    case Cleared::Unsearchable: return ReportFailure(CERTMNG_ERR_DELETE_FAILED, e.detail, errCode, errMsg);
    // A file of the entry that stays (its key, perhaps) is no delete done.
    case Cleared::DeleteFailed: return ReportFailure(CERTMNG_ERR_FILE_DELETE, AsCodePage<C>(View<C>(stays)), errCode, errMsg);
    case Cleared::RemoveFailed:
      // The code-page form names the folder; the UTF-16 form names nothing.
      return ReportFailure(CERTMNG_ERR_FOLDER_REMOVE, std::is_same_v<C, char> ? AsCodePage<C>(dir) : std::string(), errCode, errMsg);
    // Removed ends here, and so does Kept, where the files are dealt with but the folder stays.
    default:
      return 0;
  }
}

// The copy Windows file virtualisation made under the profile, then the copy
// under the Windows folder. 0 when a copy was removed (or stays unwritable)
// and nothing failed. A VirtualStore copy that is the folder *keep (a write's
// new entry) is left alone.
template <class C>
int DeleteVirtualStore(const char* profile, const EntryName<C>& e, int* errCode, char* errMsg,
                       const Str<C>* keep = nullptr) {
  if (e.ca.empty()) {
    ReportFailure(CERTMNG_ERR_DELETE_FAILED, "", errCode, errMsg);
    return ReportFailure(CERTMNG_ERR_DELETE_FAILED, "", errCode, errMsg);
  }
  std::string windows = WindowsDir();
  // The empty string stands in for a null profile only so that the path can be built; the next
  // line refuses that case before anything is deleted.
  Str<C> vs = FromCodePage<C>(VirtualStoreNpki(profile ? profile : ""));
  // One check serves both copies by measuring against the longer prefix: with lengths 60 and 10,
  // the name must fit behind 60.
  if (!profile || windows.empty() || !SafeEntry(e, std::max(vs.size(), windows.size())))
    return ReportFailure(CERTMNG_ERR_DELETE_FAILED, e.detail, errCode, errMsg);
  // Both copies share this tail. It brings its own leading backslash and starts at the CA
  // directory.
  Str<C> tail = Lit<C>("\\") + e.ca + Lit<C>("\\USER\\") + e.dn;
  // The write calls this through ClearCopiesBeside while still holding its own EntryLock, so the
  // lock must let the same thread take it a second time.
  EntryLock lock;
  if (!lock.held()) return ReportFailure(CERTMNG_ERR_FILE_OPEN, AsCodePage<C>(vs), errCode, errMsg);
  bool firstRemoved = false;
  Str<C> first = vs + tail, firstStays;
  // When Windows has redirected the write into the VirtualStore, this copy is the entry just
  // written, and clearing it would destroy the user's new key. ClearEntry is then not called at
  // all. The delete entry points pass no keep, so for them this is false.
  const bool written = keep && SameFolder<C>(first, *keep);
  switch (written ? Cleared::Kept : ClearEntry<C>(first, &firstStays, AtUndeletable::kGoOn)) {
    case Cleared::Absent:
    // Reported, but not the end: the copy under the Windows folder is still cleared. If that one
    // is removed the answer is 0 although errCode was handed this report, so callers must go by
    // the return value.
    case Cleared::Unsearchable: ReportFailure(CERTMNG_ERR_DELETE_FAILED, e.detail, errCode, errMsg); break;
    case Cleared::RemoveFailed:
      ReportFailure(CERTMNG_ERR_FOLDER_REMOVE, std::is_same_v<C, char> ? AsCodePage<C>(first) : std::string(), errCode, errMsg);
      break;
    case Cleared::Removed:
      // Remembered because it decides whether a missing second copy counts as a failure.
      firstRemoved = true;
      break;
    case Cleared::Kept:
    case Cleared::DeleteFailed:  // answered after the second copy
      break;
  }
  Str<C> second = FromCodePage<C>(windows) + tail, secondStays;
  int rc = 0;
  switch (ClearEntry<C>(second, &secondStays, AtUndeletable::kGoOn)) {
    case Cleared::Absent:
      // One copy is enough. If the first was removed, a missing second gives 0; if both are
      // absent, nothing was deleted and that is a failure.
      rc = firstRemoved ? 0 : ReportFailure(CERTMNG_ERR_DELETE_FAILED, e.detail, errCode, errMsg);
      break;
    case Cleared::Unsearchable: rc = ReportFailure(CERTMNG_ERR_DELETE_FAILED, e.detail, errCode, errMsg); break;
    case Cleared::RemoveFailed:
      rc = ReportFailure(CERTMNG_ERR_FOLDER_REMOVE, std::is_same_v<C, char> ? AsCodePage<C>(second) : std::string(), errCode, errMsg);
      break;
    case Cleared::DeleteFailed:
      rc = ReportFailure(CERTMNG_ERR_FILE_DELETE, AsCodePage<C>(View<C>(secondStays)), errCode, errMsg);
      break;
    // Removed and Kept leave rc at 0.
    default: break;
  }
  // A file of a copy that stays (its key, perhaps) is the answer, whatever the other copy did.
  if (!firstStays.empty()) return ReportFailure(CERTMNG_ERR_FILE_DELETE, AsCodePage<C>(View<C>(firstStays)), errCode, errMsg);
  return rc;
}

}  // namespace

namespace npki {

// Called by the write once the new files are in place. Passing the written folder as keep is what
// protects it from being cleared as an old copy.
template <class C>
int ClearCopiesBeside(const char* profile, const EntryName<C>& e, const Str<C>& written, int* errCode, char* errMsg) {
  return DeleteVirtualStore<C>(profile, e, errCode, errMsg, &written);
}
// The template's body is in this source file while put.cpp calls it, so both character types are
// instantiated here; without these two lines the program would not link.
template int ClearCopiesBeside<char>(const char*, const EntryName<char>&, const std::string&, int*, char*);
template int ClearCopiesBeside<char16_t>(const char*, const EntryName<char16_t>&, const std::u16string&, int*, char*);

}  // namespace npki

int _NPKI_DeleteCertKey(const char* root, const char* dn, int* errCode, char* errMsg) {
  // dn serves both as the folder name and as the text for error details. A null root is left to
  // Delete, which reports it.
  return Delete<char>(root, NameOf<char>(dn, dn), errCode, errMsg);
}
int _NPKI_DeleteCertKeyW(const char* root, const char* dn, const WCHAR* wdn, int* errCode, char* errMsg) {
  // The folder is found by wdn; dn only supplies the detail text.
  return Delete<char16_t>(root, NameOf<char16_t>(wdn, dn), errCode, errMsg);
}
int _NPKI_DeleteCertKeyFromProgramFiles(const char* dn, int* errCode, char* errMsg) {
  return _NPKI_DeleteCertKey(ProgramFilesRoot().c_str(), dn, errCode, errMsg);
}
int _NPKI_DeleteCertKeyFromProgramFilesW(const char* dn, const WCHAR* wdn, int* errCode, char* errMsg) {
  return _NPKI_DeleteCertKeyW(ProgramFilesRoot().c_str(), dn, wdn, errCode, errMsg);
}
int _NPKI_DeleteCertKeyFromRoot(const char* root, const char* dn, int* errCode, char* errMsg) {
  return _NPKI_DeleteCertKey(root, dn, errCode, errMsg);
}
int _NPKI_DeleteCertKeyFromRootW(const char* root, const char* dn, const WCHAR* wdn, int* errCode, char* errMsg) {
  return _NPKI_DeleteCertKeyW(root, dn, wdn, errCode, errMsg);
}
int _NPKI_DeleteVirtualStoreCertKey(const char* profile, const char* dn, int* errCode, char* errMsg) {
  // No keep folder is given, so the VirtualStore copy is cleared even if it is the only one. A
  // null profile is refused inside.
  return DeleteVirtualStore<char>(profile, NameOf<char>(dn, dn), errCode, errMsg);
}
int _NPKI_DeleteVirtualStoreCertKeyW(const char* profile, const char* dn, const WCHAR* wdn, int* errCode,
                                     char* errMsg) {
  return DeleteVirtualStore<char16_t>(profile, NameOf<char16_t>(wdn, dn), errCode, errMsg);
}

}  // namespace certmng
