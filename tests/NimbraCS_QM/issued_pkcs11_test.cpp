// The store step on a SoftHSM2 token (medium 8): the keys were made on the
// token, the step adds both certificates beside them and the random value,
// and pkcs11-tool sees them.
#include "softhsm_support.h"

#include "issued_store/store_step.h"

#include <map>

namespace {

using namespace qvcs::store;

class IssuedToPkcs11 : public Pkcs11SoftHsm {
 protected:
  // The token as the protocol client leaves it: both key pairs, no certificate.
  void DropCertificates() {
    for (const char* id : {"01", "02"}) ASSERT_EQ(0, Peer(Tool({"--delete-object", "--type", "cert", "--id", id})));
  }
  // Every certificate on the token by its identifier (hex), read by pkcs11-tool.
  std::map<std::string, std::string> CertificatesById() {
    std::string listing;
    EXPECT_EQ(0, Peer(Tool({"--list-objects", "--type", "cert"}), &listing));
    std::map<std::string, std::string> out;
    for (const std::string& line : p11test::Lines(listing)) {
      const size_t at = line.find("ID:");
      if (at == std::string::npos) continue;
      std::string id = line.substr(at + 3);
      id.erase(0, id.find_first_not_of(' '));
      const std::string file = (work_.path() / "read.der").string();
      if (Peer(Tool({"--read-object", "--type", "cert", "--id", id, "--output-file", file})) == 0)
        out[id] = ReadFile(file);
    }
    return out;
  }
  static std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }
  TempDir work_;
};

TEST_F(IssuedToPkcs11, BothCertificatesLandBesideTheirKeysWithTheRandomValue) {
  DropCertificates();
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  const std::string signCert = ReadFile(g_pki->Path("s.der")), kmCert = ReadFile(g_pki->Path("k.der"));
  const unsigned char signId[] = {0x01}, kmId[] = {0x02};
  const std::string random(20, '\x33');
  IssuedItems in;
  in.subject = "cn=Signer,o=Test,c=KR";
  in.signCert = {U(signCert), int(signCert.size())};
  in.kmCert = {U(kmCert), int(kmCert.size())};
  in.random = {U(random), int(random.size())};
  in.pkcs11 = &ctx;
  in.signKeyId = {signId, 1};
  in.kmKeyId = {kmId, 1};
  int code = 0;
  char text[4096] = {};
  const StoreOutcome out = StoreIssued(kRequestInProcess, 0, {&code, text, sizeof text}, in, kPKCS11);
  ASSERT_EQ(0, out.result) << code << " " << text;
  EXPECT_EQ(kPKCS11, out.medium);
  KTO_PKCS11_Finalize(&ctx);

  // pkcs11-tool sees the two new certificates beside the two the token held
  // without keys; the random value sits under the identifier the signing
  // certificate was written with.
  const auto certs = CertificatesById();
  ASSERT_EQ(4u, certs.size());
  std::string signObject;
  int kmFound = 0;
  for (const auto& [id, der] : certs) {
    if (der == signCert) signObject = id;
    if (der == kmCert) ++kmFound;
  }
  ASSERT_FALSE(signObject.empty()) << "the signing certificate is on the token";
  EXPECT_EQ(1, kmFound) << "the key-management certificate is on the token";
  KTO_PKCS11_CTX& again = OpenAndLogin();
  const std::string id = Unhex(signObject);
  unsigned char* stored = nullptr;
  int storedLength = 0;
  ASSERT_EQ(0, KTO_PKCS11_GetRandom(&again, U(id), int(id.size()), &stored, &storedLength)) << again.nLastError;
  EXPECT_EQ(random, S(stored, storedLength));
  KTO_MemFree(stored);
}

// A certificate for a key the token does not hold: -1800 with the module's
// code and text in the store's form.
TEST_F(IssuedToPkcs11, AWriteTheTokenRefusesEndsTheFlowWithMinus1800) {
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  const std::string cert = ReadFile(g_pki->Path("o.der"));
  const unsigned char missingId[] = {0x7f};
  IssuedItems in;
  in.signCert = {U(cert), int(cert.size())};
  in.pkcs11 = &ctx;
  in.signKeyId = {missingId, 1};
  int code = 0;
  char text[4096] = {};
  EXPECT_EQ(-1, StoreIssued(kRequestInProcess, 0, {&code, text, sizeof text}, in, kPKCS11).result);
  EXPECT_EQ(-1800, code);
  EXPECT_EQ(0, std::string(text).rfind("[Error] [", 0)) << text;
}

}  // namespace
