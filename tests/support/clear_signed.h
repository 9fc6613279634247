// A clear-signed mail (multipart/signed) as mail programs send one: a MIME
// entity as it stands, signed with `openssl smime` by a certificate a test CA
// issued, its lines ending CR LF as a mail arrives.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "machine_fixture.h"
#include "test_pki.h"

namespace nimbra::test {

// The mail; empty (openssl's words in *log) when openssl failed. `work` holds
// its files.
inline std::string ClearSigned(const IssuedCert& signer, const std::string& entity, const std::filesystem::path& work,
                               std::string* log) {
  const auto in = work / "clear_signed.in", out = work / "clear_signed.eml";
  std::ofstream(in, std::ios::binary) << entity;
  if (RunProgram({"openssl", "smime", "-sign", "-in", in.string(), "-out", out.string(), "-signer",
                  signer.cert_pem.string(), "-inkey", signer.key_pem.string()},
                 log) != 0)
    return {};
  std::ifstream f(out, std::ios::binary);
  std::string mail, raw(std::istreambuf_iterator<char>(f), {});
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) mail += '\r';
    mail += raw[i];
  }
  return mail;
}

}  // namespace nimbra::test
