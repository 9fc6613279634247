// The key database's tests: one test PKI per program (a CA, two users with
// their RSA keys as PKCS#1 DER), a throwaway machine at high integrity with the
// database directory C:\kdb\, and file access by Windows path.
#pragma once
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <tarvok/certinfo.h>

#include <cstdint>
#include <cstdlib>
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
// A buffer over the vector's bytes (not owned).
inline KTO_BIN Bin(const std::vector<uint8_t>& v) { return {uint32_t(v.size()), const_cast<uint8_t*>(v.data())}; }
// The user's subject DN text as the toolkit renders it.
inline std::string SubjectDn(const User& u) {
  KTO_CERT_INFO info{};
  EXPECT_EQ(KTO_ExtractCertInfo(0, nullptr, u.der.data(), int(u.der.size()), 1, &info), 0);
  return info.subjectDN;
}
// The record count a record file starts with, or -1 when it is shorter.
inline int32_t Count(const std::vector<uint8_t>& f) {
  return f.size() < 4 ? -1 : int32_t(f[0] | f[1] << 8 | f[2] << 16 | uint32_t(f[3]) << 24);
}
// A text of the language library in the current language.
inline std::string LoadText(int id) {
  char t[1024] = "";
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, t, sizeof t);
  return t;
}
// The text of an allocated result (null: empty), freed here.
inline std::string Owned(char* p) {
  std::string s = p ? p : "";
  std::free(p);
  return s;
}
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
