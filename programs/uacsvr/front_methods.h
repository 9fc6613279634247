// The broker's store front-end methods (1, 3, 24, 25): the certificate
// manager's hard-disk and drive writes and deletes, run only after every
// folder and file they may reach is confined: each existing name beneath the
// layouts' roots passes ConfinePath (no link) and no file there has another
// hard link. A refused path answers -1 with a text, as a failed operation.
#pragma once
#include <plat/base.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace uac {

struct FrontResult {
  long result = -1;
  std::string text;
};

// The five byte blocks of a write: signing certificate and key, key-management
// certificate and key, CA certificates.
struct FrontFiles {
  std::span<const uint8_t> part[5];
};

FrontResult FrontPutHard(const std::string& dn, const FrontFiles& files, long storeType, const std::string& profile,
                         long overwrite);
FrontResult FrontDeleteHard(const std::string& dn, const std::u16string* wdn, const std::string& profile);
FrontResult FrontPutDrive(const std::string& drive, const std::string& dn, const FrontFiles& files, long storeType,
                          long overwrite);
FrontResult FrontDeleteDrive(const std::string& drive, const std::string& dn);
// The password change of a hard-disk entry, run by the utility library once
// every store its route may rewrite is confined: the directory layouts for a
// CA type other than 0, else the key database's files and the private-CA store.
struct ChangePwdRequest {
  long caType = 0;
  std::string subjectCn, issuerCn, dn, certType;
  const std::u16string* wdn = nullptr;
  const char* oldPassword = nullptr;
  const char* newPassword = nullptr;
  std::string keyDbDir;  // the caller's key-database folder (empty: the default)
};
FrontResult FrontChangePwdHard(const ChangePwdRequest& request);

// The roots these methods add to the broker's: the root drive's GPKI, the
// defence layout under Program Files, the profile's VirtualStore copy of the
// national store, and NPKI, GPKI, MPKI on the drives a drive store may be on.
void AddFrontRoots(std::vector<std::string>* roots);

// Every store an issued certificate may be filed in or deleted from (the
// national, government and defence layouts on the hard disk, the profile's
// copies, the same layouts on the drives, the private-CA store) holds no
// link and no file with another hard link, to the depth its names go.
bool IssuedStoresConfined(const std::string& profile);
// The product's libraries as a page's control loads them: from the ActiveX
// folder under Program Files (0 when none is there).
HMODULE LoadProductLibrary(const char* file);

}  // namespace uac
