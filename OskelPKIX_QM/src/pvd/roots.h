// The certificate-store roots the path validation hands to the validator.
#pragma once
#include <optional>
#include <string>

namespace oskel::pvd {

// <profile>\AppData\LocalLow\Brenmoor\CertStorage, created when missing;
// nullopt when the profile is unknown or the path does not fit 1,024 bytes.
std::optional<std::string> LocalLowStore();

struct Roots {
  std::string store;  // one or more folders joined by "|"
  std::string npki;
};
// The store callbacks' own roots: the product's CertStorage and the NPKI
// folder under Program Files, and on NT 6 the LocalLow copies.
std::optional<Roots> DefaultRoots();

// 30 s, or less when the test seam NIMBRA_TEST_LDAP_TIMEOUT (seconds) says so.
int DirectoryTimeoutSeconds();

}  // namespace oskel::pvd
