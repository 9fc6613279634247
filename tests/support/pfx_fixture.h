// PKCS #12 files made with `openssl pkcs12 -export` (argument vector) from a
// certificate and key of a TestCa.
#pragma once
#include <test_pki.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nimbra::test {

// Writes `out` from the pair under the password; `extra` are further pkcs12
// options (-legacy, -keypbe SEED-CBC -certpbe SEED-CBC -provider legacy ...).
// Empty string on success, else what failed.
std::string ExportPfx(const std::filesystem::path& out, const IssuedCert& pair, const std::string& password,
                      const std::vector<std::string>& extra = {});

}  // namespace nimbra::test
