// PKCS #12 files made with `openssl pkcs12 -export` (argument vector) from a
// certificate and key of a TestCa.
#pragma once
#include <test_pki.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbra::test {

// Writes `out` from the pair under the password; `extra` are further pkcs12
// options (-legacy, -keypbe SEED-CBC -certpbe SEED-CBC -provider legacy ...).
// Empty string on success, else what failed.
std::string ExportPfx(const std::filesystem::path& out, const IssuedCert& pair, const std::string& password,
                      const std::vector<std::string>& extra = {});

// A file as anyone can make it: the key of `owner` in a key bag whose
// localKeyId is that of the certificate bag of `labelled`, with the
// certificates `certs`, under the password (the openssl CLI labels only a
// matching pair). Empty on failure.
std::vector<uint8_t> MislabelledPfx(const IssuedCert& owner, const IssuedCert& labelled,
                                    const std::vector<const IssuedCert*>& certs, const char* password);

}  // namespace nimbra::test
