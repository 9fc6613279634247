// The key database's tests: one test PKI per program (a CA, two users with
// their RSA keys as PKCS#1 DER), a throwaway machine at high integrity with the
// database directory C:\kdb\, and file access by Windows path.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"

namespace keydb_test {

struct User {
  std::string pem;          // the certificate
  std::vector<uint8_t> der;
  std::string nick;         // "<cn> - <issuer cn>"
  std::vector<uint8_t> key; // PKCS#1 DER of its private key
  std::string keyPem;       // the key file openssl wrote
};
struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  User kim, lee, park;
  std::string error;
};
const Pki& GetPki();

std::string Hex(const std::vector<uint8_t>& b);
std::vector<uint8_t> FileBytes(const std::filesystem::path& p);
// Runs openssl with these arguments; its standard output, or an empty vector with ok false.
std::vector<uint8_t> Openssl(const std::vector<std::string>& args, bool& ok);

class KeyDb : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::vector<uint8_t> File(const std::string& name) const;
  void PutFile(const std::string& name, const std::vector<uint8_t>& bytes) const;
  bool There(const std::string& name) const;

  std::unique_ptr<nimbra::test::ScratchMachine> machine;
  int code = 0;
  char text[1024] = "";
};

}  // namespace keydb_test
