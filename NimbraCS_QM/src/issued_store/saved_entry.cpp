/*
 * Reads the entry a new certificate is about to replace into a SavedEntry, and can write it back
 * to the same kind of store. The From functions tell three results apart: an entry, no entry, and
 * a failed read. ReplaceEntry acts on that difference, since only a failed read stops it before
 * anything is written. It reaches the store through the callbacks in EntryReplace, so one sequence
 * serves hard disk and drive alike. The old entry must be read before ReplaceEntry runs, because
 * its first steps may delete it.
 */
#include "issued_store/saved_entry.h"

#include <NimbraCertMng_QM.h>
#include <qvUACWrapper_QM.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "zrqv_log.h"

namespace qvcs::store {
namespace {

// Ties the list's release to scope; unique_ptr does not call it for a null list.
struct ListFree {
  void operator()(FileCertList* l) const { ZRQV_FreeFileCertList(l); }
};
using List = std::unique_ptr<FileCertList, ListFree>;

// The target type is a parameter so that keys go straight into wiping buffers and certificates
// into plain vectors. A null pointer or a length of zero or less gives an empty value, which the
// has functions read as an absent part.
template <class V>
V Copy(const unsigned char* p, int n) {
  return p && n > 0 ? V(p, p + n) : V();
}

// An absent part is passed to the store calls as null with size 0, whatever data() would return
// for an empty container.
const unsigned char* Data(const std::vector<unsigned char>& v) { return v.empty() ? nullptr : v.data(); }
const unsigned char* Data(const plat::SecureBytes& v) { return v.empty() ? nullptr : v.data(); }
int Size(const auto& v) { return static_cast<int>(v.size()); }

// A put-back's outcome: true when it wrote; else its code and text go to err.
bool PutBackDone(int rc, const zrqv::ErrorKept& kept, zrqv::ErrorOut err) {
  if (rc == 0) return true;
  // err is written only on failure, so after a put-back that worked it still holds the error of
  // the store that failed before it.
  if (err.code) *err.code = kept.code;
  if (err.text && err.size > 0) std::snprintf(err.text, static_cast<size_t>(err.size), "%s", kept.text);
  return false;
}

}  // namespace

void SavedEntry::Failed(int code, const char* text) {
  // 110: the medium holds no such entry, which is no failure here.
  if (code == CERTMNG_ERR_DELETE_FAILED) return;
  readFailed_ = true;
  readCode_ = code;
  readText_ = text;
}

void SavedEntry::ReportReadFailure(zrqv::ErrorOut err) const {
  if (err.code) *err.code = readCode_;
  if (err.text && err.size > 0) std::snprintf(err.text, static_cast<size_t>(err.size), "%s", readText_.c_str());
}

void SavedEntry::Take(OwnedCertKeyDerData r, const std::string& dn) {
  // A record without a certificate counts as no entry, even if it carries other parts.
  if (!r || r->nCertLen <= 0) return;
  present_ = true;
  dn_ = dn;
  cert_ = Copy<std::vector<unsigned char>>(r->pCert, r->nCertLen);
  key_ = Copy<plat::SecureBytes>(r->pKey, r->nKeyLen);
  kmCert_ = Copy<std::vector<unsigned char>>(r->pKmCert, r->nKmCertLen);
  kmKey_ = Copy<plat::SecureBytes>(r->pKmKey, r->nKmKeyLen);
  caPubs_ = Copy<std::vector<unsigned char>>(r->pCaPubs, r->nCaPubsLen);
}

SavedEntry SavedEntry::FromHard(const std::string& name, int storeType) {
  SavedEntry e;
  CertKeyDerData* raw = nullptr;
  int code = 0;
  char text[1024] = {};
  // A record handed over despite the failure is freed by hand here, as it has no owner until the
  // success path wraps it.
  if (ZRQV_GetCertKeyDerDataFromHardEx(nullptr, name.c_str(), nullptr, storeType, &raw, &code, text) != 0) {
    if (raw) ZRQV_FreeCertKeyDerData(raw);
    e.Failed(code, text);
    return e;
  }
  // The name kept for the put-back is the subject in the record, not the name the lookup used.
  e.Take(OwnedCertKeyDerData(raw), raw ? std::string(raw->szSubjectDN) : std::string());
  return e;
}

SavedEntry SavedEntry::FromPrivateHard(const std::string& subject) {
  SavedEntry e;
  CertKeyDerData* raw = nullptr;
  int code = 0;
  char text[1024] = {};
  if (ZRQV_GetCertKeyDerDataFromHard_PRI(subject.c_str(), &raw, &code, text) != 0) {
    if (raw) ZRQV_FreeCertKeyDerData(raw);
    e.Failed(code, text);
    return e;
  }
  e.Take(OwnedCertKeyDerData(raw), subject);
  // Set only with an entry present; PutBackDrive reads this flag to choose between its two sets of
  // calls.
  e.privateCa_ = e.present_;
  return e;
}

SavedEntry SavedEntry::FromDrive(const std::string& drive, const std::string& name, bool privateCa) {
  SavedEntry e;
  FileCertList* raw = nullptr;
  int code = 0;
  char text[1024] = {};
  const int rc = privateCa ? ZRQV_GetCertKeysFromFile_PRI_Drv(drive.c_str(), &raw, &code, text)
                           : ZRQV_GetCertKeysFromFile_Drv(drive.c_str(), &raw, &code, text);
  // Owned before the checks, so a list that came along with an error is freed on the early return
  // as well.
  List list(raw);
  // A listing that failed is not a drive without the entry, nor is one that
  // answered with what it could read and left a code beside it (a layout that
  // failed, a folder or an entry's file it could not read): either stops the
  // replace.
  if (rc != 0 || !list || code != 0) {
    // A failure without a code of its own gets a file error naming the drive, so the caller never
    // sees a failed read with code 0.
    if (code == 0) ZRQV_SetErrCodeMsg(CERTMNG_ERR_FILE_IO, drive.c_str(), &code, text);
    e.Failed(code, text);
    return e;
  }
  for (int i = 0; i < list->nCount; ++i) {
    // The match is exact, and the first one ends the loop. A list without the name leaves the
    // entry absent, not failed.
    if (!list->ppDNArr || !list->ppDNArr[i] || name != list->ppDNArr[i]) continue;
    e.present_ = true;
    e.privateCa_ = privateCa;
    e.dn_ = list->ppDNArr[i];
    e.cert_ = Copy<std::vector<unsigned char>>(list->ppCertArr[i], list->pCertLen[i]);
    e.key_ = Copy<plat::SecureBytes>(list->ppKeyArr[i], list->pKeyLen[i]);
    // The key-management and CA arrays may be missing from the list altogether; the part then
    // stays empty.
    if (list->ppKmCertArr) e.kmCert_ = Copy<std::vector<unsigned char>>(list->ppKmCertArr[i], list->pKmCertLen[i]);
    if (list->ppKmKeyArr) e.kmKey_ = Copy<plat::SecureBytes>(list->ppKmKeyArr[i], list->pKmKeyLen[i]);
    if (list->ppCaPubsArr) e.caPubs_ = Copy<std::vector<unsigned char>>(list->ppCaPubsArr[i], list->pCaPubsLen[i]);
    break;
  }
  return e;
}

bool SavedEntry::PutBackHard(int storeType, char* profileDir, bool bridged, zrqv::ErrorOut err) const {
  // Nothing was there before, so there is nothing to restore and this counts as done.
  if (!present_) return true;
  zrqv::ErrorKept kept;
  const int rc =
      bridged ? ZRQV_PutCertKeyToHard4Vista(dn_.c_str(), nullptr, Data(cert_), Size(cert_), Data(key_), Size(key_),
                                            Data(kmCert_), Size(kmCert_), Data(kmKey_), Size(kmKey_), Data(caPubs_),
                                            Size(caPubs_), storeType, profileDir, nullptr, 1, &kept.code, kept.text)
              : ZRQV_PutCertKeyToHard(dn_.c_str(), nullptr, Data(cert_), Size(cert_), Data(key_), Size(key_),
                                      Data(kmCert_), Size(kmCert_), Data(kmKey_), Size(kmKey_), Data(caPubs_),
                                      Size(caPubs_), storeType, profileDir, 0, 1, &kept.code, kept.text);
  return PutBackDone(rc, kept, err);
}

bool SavedEntry::PutBackPrivateHard(bool bridged, zrqv::ErrorOut err) const {
  if (!present_) return true;
  zrqv::ErrorKept kept;
  // Both functions share one signature, so only the pointer differs and the argument list is
  // written once.
  auto* put = bridged ? &ZRQV_PutCertKeyToHard_PRI4Vista : &ZRQV_PutCertKeyToHard_PRI;
  const int rc = put(dn_.c_str(), Data(cert_), Size(cert_), Data(key_), Size(key_), Data(kmCert_), Size(kmCert_),
                     Data(kmKey_), Size(kmKey_), Data(caPubs_), Size(caPubs_), 1, &kept.code, kept.text);
  return PutBackDone(rc, kept, err);
}

bool SavedEntry::PutBackDrive(const std::string& drive, int storeType, bool bridged, zrqv::ErrorOut err) const {
  if (!present_) return true;
  zrqv::ErrorKept kept;
  const char* d = drive.c_str();
  int rc;
  // The private calls take no store type, so storeType matters only in the other branch.
  if (privateCa_) {
    auto* put = bridged ? &ZRQV_PutCertKeyToFile_PRI_Drv4Vista : &ZRQV_PutCertKeyToFile_PRI_Drv;
    rc = put(d, dn_.c_str(), Data(cert_), Size(cert_), Data(key_), Size(key_), Data(kmCert_), Size(kmCert_),
             Data(kmKey_), Size(kmKey_), Data(caPubs_), Size(caPubs_), 1, &kept.code, kept.text);
  } else {
    auto* put = bridged ? &ZRQV_PutCertKeyToFile_Drv4Vista : &ZRQV_PutCertKeyToFile_Drv;
    rc = put(d, dn_.c_str(), nullptr, Data(cert_), Size(cert_), Data(key_), Size(key_), Data(kmCert_), Size(kmCert_),
             Data(kmKey_), Size(kmKey_), Data(caPubs_), Size(caPubs_), storeType, 1, &kept.code, kept.text);
  }
  return PutBackDone(rc, kept, err);
}

int ReplaceEntry(const SavedEntry& old, const EntryReplace& how, zrqv::ErrorOut err) {
  // Must come before any callback: present() is false after a failed read too, and going on would
  // treat the unread entry as none.
  if (old.readFailed()) {
    old.ReportReadFailure(err);
    return -1;
  }
  // True when at least one part would be left over. An old entry with CA certificates replaced by
  // one without them gives true; if the new one has them as well, the put overwrites them and
  // nothing needs deleting first.
  const bool leavesParts =
      old.present() && ((old.hasKmCert() && !how.newHasKmCert) || (old.hasKmKey() && !how.newHasKmKey) ||
                        (old.hasCaPubs() && !how.newHasCaPubs));
  if (leavesParts) {
    how.remove();
    // From the deletion above until this put succeeds, the old entry exists only in memory, in
    // old.
    if (how.put() == 0) return 0;
    // The older entry is gone when it cannot be written back either: that
    // failure, not the put's, is what the caller reports.
    if (!how.putBack(err))
      ZRQV_LOG(ZRQV_WARN, "[ReplaceEntry] the older entry could not be written back after the failed store");
    // The store has failed even if the older entry is back; err then still holds the put's error.
    return -1;
  }
  if (how.put() != 0) return -1;
  if (old.present()) {
    const SavedEntry now = how.reread();
    // A different certificate under the old name means the put went elsewhere, so the old entry is
    // still there and is removed. If the put went over it, the bytes are equal and removing would
    // delete the new entry. A reread that fails reports nothing present, so nothing is deleted.
    if (now.present() && now.cert() != how.newCert) how.remove();
  }
  return 0;
}

}  // namespace qvcs::store
