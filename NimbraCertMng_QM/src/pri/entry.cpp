// Writing, deleting and reading one private-CA entry.
#include <OskelPKIX_QM.h>

#include <memory>

#include <plat/text.h>

#include "binding/binding.h"
#include "drives/fillers.h"
#include "helpers/failure.h"
#include "npki/core.h"
#include "npki/entry.h"
#include "npki/files.h"
#include "pri/pri.h"

namespace certmng {

using namespace npki;

namespace {

// The order is shared with data and length in the write below and with the index given to
// PartHolds, so all of them have to change together.
const char* const kFiles[4] = {"signCert.der", "signPri.key", "kmCert.der", "kmPri.key"};

}  // namespace

// The two unnamed parameters are the CA certificates, which the disk store does not keep. The
// drive's write does store them, as CaPubs.
int PutCertKeyToHard_PRI(const char* dn, const unsigned char* cert, int certLen, const unsigned char* key,
                         int keyLen, const unsigned char* kmCert, int kmCertLen, const unsigned char* kmKey,
                         int kmKeyLen, const unsigned char*, int, int overwrite, int* errCode, char* errMsg) {
  const unsigned char* data[4] = {cert, key, kmCert, kmKey};
  const int length[4] = {certLen, keyLen, kmCertLen, kmKeyLen};
  // One whole pair, signing or km, is enough. Each part that is given is written, whichever pair
  // made the call valid.
  if (!dn || !((Given(cert, certLen) && Given(key, keyLen)) || (Given(kmCert, kmCertLen) && Given(kmKey, kmKeyLen))))
    return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
  const std::string root = pri::StorageRoot();
  if (root.empty() || !MakeDirIfMissing<char>(root)) return ReportFailure(CERTMNG_ERR_FOLDER_CREATE, root.c_str(), errCode, errMsg);
  std::string name;
  // The folder is named by the digest of the trimmed and cut text, while delete and read below
  // hash dn just as they get it. For a subject "cn=Lee,c=KR-01" the "c" value has five characters,
  // so "cn=Lee,c=KR" is hashed, and that is the text to pass to them later.
  if (pri::EntryName(pri::WriteName(dn), &name, errCode, errMsg) != 0) return -1;
  const std::string dir = root + "\\user\\" + name;
  // Taken before the look for an existing entry and held until the return, so the check, the
  // question and the write fall under one lock.
  EntryLock lock;
  if (!lock.held()) return ReportFailure(CERTMNG_ERR_FILE_OPEN, root, errCode, errMsg);
  // The question comes only when both signing files exist; an entry with just one of them is
  // written over without asking.
  if (!overwrite && Exists<char>(dir + "\\signCert.der") && Exists<char>(dir + "\\signPri.key") &&
      SystemBox(kSameCertText, kReplaceCaption, kYesNoSystemModal, false) != kYes)
    return ReportFailure(CERTMNG_ERR_OVERWRITE_REFUSED, nullptr, errCode, errMsg);
  // The parent comes first because the entry folder lies inside it. Both wait until after the
  // question, so a refusal leaves no new entry folder behind.
  for (const std::string& d : {root + "\\user", dir})
    if (!MakeDirIfMissing<char>(d)) return ReportFailure(CERTMNG_ERR_FOLDER_CREATE, d.c_str(), errCode, errMsg);
  EntryFiles<char> files;
  // The parts are gathered first and handed over in one Write, which names the file it failed on.
  for (int i = 0; i < 4; ++i)
    if (Given(data[i], length[i])) files.Add(dir + "\\" + kFiles[i], data[i], length[i], PartHolds(i));
  std::string failed;
  if (int code = files.Write(&failed)) return ReportFailure(code, failed.c_str(), errCode, errMsg);
  return 0;
}

int DeleteCertKeyFromHard_PRI(const char* dn, int* errCode, char* errMsg) {
  if (!dn) return ReportFailure(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
  std::string name;
  // EntryName has already reported its own error, so only -1 is returned here.
  if (pri::EntryName(dn, &name, errCode, errMsg) != 0) return -1;
  const std::string dir = pri::StorageRoot() + "\\user\\" + name;
  EntryLock lock;
  if (!lock.held()) return ReportFailure(CERTMNG_ERR_FILE_OPEN, dir, errCode, errMsg);
  std::string stays;
  // Goes on past a file that cannot be deleted, where the drive's delete stops at the first one.
  switch (ClearEntry<char>(dir, &stays, AtUndeletable::kGoOn)) {
    case Cleared::Absent:
    case Cleared::Unsearchable: return ReportFailure(CERTMNG_ERR_DELETE_FAILED, dn, errCode, errMsg);
    // A file of the entry that stays (its key, perhaps) is no delete done.
    case Cleared::DeleteFailed: return ReportFailure(CERTMNG_ERR_FILE_DELETE, stays, errCode, errMsg);
    // A folder that stays behind is an error here, though the drive's delete passes over it.
    case Cleared::RemoveFailed: return ReportFailure(CERTMNG_ERR_FOLDER_REMOVE, dir.c_str(), errCode, errMsg);
    default:
      return 0;
  }
}

int GetCertKeyDerDataFromHard_PRI(const char* dn, CertKeyDerData** out, int* errCode, char* errMsg) {
  // Without a place for the result the call fails with no error code set; the failures after this
  // one are reported.
  if (!out) return -1;
  *out = nullptr;
  if (!dn) return ReportFailure(CERTMNG_ERR_DELETE_FAILED, nullptr, errCode, errMsg);
  std::string name;
  if (pri::EntryName(dn, &name, errCode, errMsg) != 0) return -1;
  const std::string dir = pri::StorageRoot() + "\\user\\" + name;
  if (!Exists<char>(dir + "\\signCert.der") || !Exists<char>(dir + "\\signPri.key"))
    return ReportFailure(CERTMNG_ERR_DELETE_FAILED, dn, errCode, errMsg);
  CertKeyDerData* raw = nullptr;
  if (ZRQV_InitCertKeyDerData(&raw) != 0 || !raw) return ReportFailure(CERTMNG_ERR_NO_MEMORY, nullptr, errCode, errMsg);
  // From here d owns the record, so each error return below frees it. Only release() at the end
  // hands it to the caller.
  OwnedCertKeyDerData d(raw);
  std::string subject, issuer;
  // Files larger than their fields fail the read, as unreadable ones do.
  if (!ReadInto<char>(dir + "\\signCert.der", d->pCert, 4096, &d->nCertLen, true) ||
      !ReadInto<char>(dir + "\\signPri.key", d->pKey, 2048, &d->nKeyLen, true) ||
      !ReadInto<char>(dir + "\\kmCert.der", d->pKmCert, 4096, &d->nKmCertLen, true) ||
      !ReadInto<char>(dir + "\\kmPri.key", d->pKmKey, 2048, &d->nKmKeyLen, true) ||
      !CertNames(d->pCert, d->nCertLen, &subject, &issuer))
    return ReportFailure(CERTMNG_ERR_CERT_DECODE, nullptr, errCode, errMsg);  // the record goes wiped
  // Both names come from the certificate just read, not from dn, which served only to find the
  // folder.
  plat::FillField({d->szIssuerDN, 1024}, issuer);
  plat::FillField({d->szSubjectDN, 1024}, subject);
  // The same store type that the listings give these entries.
  d->nHardCertType = 11;
  d->nOrigin = 9;
  *out = d.release();
  return 0;
}

}  // namespace certmng
