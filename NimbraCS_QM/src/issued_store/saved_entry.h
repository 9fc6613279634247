// The entry an issued certificate replaces, read before the store deletes it
// and written back when the new write fails, so a failed store never leaves
// the user with neither certificate. Keys are held in wiping buffers.
#pragma once
#include <NimbraCertMng_QM.h>
#include <plat/secure.h>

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
  // Each writes the entry back (nothing when none was read); the outcome is
  // not reported, the caller's error fields keep the write's failure.
  void PutBackHard(int storeType, char* profileDir, bool bridged) const;
  void PutBackPrivateHard(bool bridged) const;
  void PutBackDrive(const std::string& drive, int storeType, bool bridged) const;

 private:
  // Copies a read record; the record is freed with it.
  void Take(OwnedCertKeyDerData record, const std::string& dn);

  bool present_ = false;
  bool privateCa_ = false;
  std::string dn_;
  std::vector<unsigned char> cert_, kmCert_, caPubs_;
  plat::SecureBytes key_, kmKey_;
};

}  // namespace qvcs::store
