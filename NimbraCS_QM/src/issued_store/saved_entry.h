// The entry an issued certificate replaces, read before the store writes the
// new one, written back when a store that had to delete it first fails to
// take the new one; a failed read stops the replace, so a store is never
// cleared of an entry nobody could read. Keys are held in wiping buffers.
#pragma once
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/secure.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvcs::store {

class SavedEntry {
 public:
  // Empty when the medium holds no such entry.
  static SavedEntry FromHard(const std::string& name, int storeType);
  static SavedEntry FromPrivateHard(const std::string& subject);
  static SavedEntry FromDrive(const std::string& drive, const std::string& name, bool privateCa);

  bool present() const { return present_; }
  // The medium holds the entry but it could not be read (the reader's code is
  // kept): nothing of it may be deleted.
  bool readFailed() const { return readFailed_; }
  // Whether the entry holds parts a new one without them would leave behind.
  bool hasKmCert() const { return !kmCert_.empty(); }
  bool hasKmKey() const { return !kmKey_.empty(); }
  bool hasCaPubs() const { return !caPubs_.empty(); }
  const std::vector<unsigned char>& cert() const { return cert_; }
  // Each writes the entry back: true when it is back (or none was read), and
  // err keeps the failure that made it needed; false with the put-back's own
  // code and text in err (the entry is then lost, which the caller must hear).
  bool PutBackHard(int storeType, char* profileDir, bool bridged, zrqv::ErrorOut err) const;
  bool PutBackPrivateHard(bool bridged, zrqv::ErrorOut err) const;
  bool PutBackDrive(const std::string& drive, int storeType, bool bridged, zrqv::ErrorOut err) const;
  // The reader's failure into the caller's fields.
  void ReportReadFailure(zrqv::ErrorOut err) const;

 private:
  // Copies a read record; the record is freed with it.
  void Take(OwnedCertKeyDerData record, const std::string& dn);

  // After a failed read: the reader's code and text (110 is "no such entry").
  void Failed(int code, const char* text);

  bool present_ = false;
  bool readFailed_ = false;
  int readCode_ = 0;
  std::string readText_;
  bool privateCa_ = false;
  std::string dn_;
  std::vector<unsigned char> cert_, kmCert_, caPubs_;
  plat::SecureBytes key_, kmKey_;
};

// Replaces a store's entry with a new one, the old entry read first (old).
// The store's put writes every file of the entry whole, so it goes over the old
// entry and a failure leaves that as it was; an old entry that lay elsewhere
// (reread under its name after the put still shows its own certificate) is
// deleted only once the new one is in. Only an old entry holding parts the new
// one lacks (a key-management pair, CA certificates), which a put over it would
// leave beside the new pair, is deleted first, and written back when the put
// fails. 0, or -1 with the failure in err (the reader's, the put's, or a failed
// put-back's).
struct EntryReplace {
  bool newHasKmCert = false, newHasKmKey = false, newHasCaPubs = false;
  std::vector<unsigned char> newCert;
  std::function<int()> put;               // 0, or non-zero with err filled
  std::function<void()> remove;           // the old entry's deletion; its outcome is not the caller's
  std::function<SavedEntry()> reread;     // the entry under the old one's name
  std::function<bool(zrqv::ErrorOut)> putBack;  // the old entry written back; a failure fills err
};
int ReplaceEntry(const SavedEntry& old, const EntryReplace& how, zrqv::ErrorOut err);

}  // namespace qvcs::store
