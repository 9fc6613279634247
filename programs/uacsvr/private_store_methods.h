// The broker's private-CA store methods (2, 4, 23, 27): the certificate
// manager's own write and delete of the store on the hard disk and on
// removable drives, run only when every folder and file of the store they may
// touch passes ConfinePath and holds no link (symbolic, or a file's second
// hard link). A refused store answers -1 with the refusal text.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace uac {

// The files of one entry, as the caller sent them (empty: not given).
struct PriFiles {
  std::span<const uint8_t> signCert, signKey, kmCert, kmKey, caPubs;
};

// Each answers the operation's result; text receives its error text.
long PriPutHard(const std::string* subject, const PriFiles& files, long overwrite, std::string* text);
long PriDeleteHard(const std::string* subject, std::string* text);
// drive: a drive root, or empty to let the store choose one.
long PriPutDrive(const std::string& drive, const std::string* subject, const PriFiles& files, long overwrite,
                 std::string* text);
long PriDeleteDrive(const std::string& drive, const std::string* subject, std::string* text);
// The store on the hard disk and on every drive it may choose passes those rules.
bool PrivateStoresConfined();

}  // namespace uac
