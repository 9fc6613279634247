// What the token checks trust: the national root CA certificate on disk and
// the token list's server, both settings of the utility library.
#pragma once
#include <string>

#include <tarvok/bin.h>

namespace util::trust {

// A REG_SZ value under HKLM\SOFTWARE\Brenmoor\NimbraUtil, or fallback when absent.
std::string UtilSetting(const char* name, const char* fallback);
// "<system drive Program Files>\NPKI\KISA\" + TokenListRootCert.
std::string NationalRootPath();
// Reads the national root certificate (at most 1 MiB); false when it cannot.
bool ReadNationalRoot(tarvok::OwnedBin& out);
// Reads a whole file (at most 1 MiB) by its Windows path.
bool ReadSmallFile(const std::string& path, tarvok::OwnedBin& out);

}  // namespace util::trust
