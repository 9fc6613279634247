// The preliminary step of CA type 202: the two CA certificates come from the
// certificate store or their directory (slapd), a fetched one is stored only
// when it chains to a root the store holds, and operation 9 runs before the
// request.
#include <NimbraCMP_QM.h>

#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "trust_fixture.h"

#include <tarvok/certinfo.h>
#include <tarvok/errors.h>

namespace {

using namespace trusttest;

const nimbra::test::CmpPki& CmpPkiOnce() {
  static nimbra::test::TempDir dir;
  static nimbra::test::CmpPki pki(dir.path());
  return pki;
}

std::string DnText(const std::vector<uint8_t>& der) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()) != 0) return "";
  return info->subjectDN;
}

class CmpType202 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CmpPkiOnce().ok()) << CmpPkiOnce().error;
    ZRQV_SetLanguage(1033);
    MakeStorage(machine_);
    // The CMP CA's root is the store's root (kind 1): the second CA certificate.
    ASSERT_EQ(0, PutToStorage(1, CmpPkiOnce().ca->cert().der));
  }
  // Runs a request of type 202; the CA records what it got.
  int Request(nimbra::test::CmpTestCa& ca, std::string first, std::string second) {
    char host[] = "127.0.0.1";
    KTO_BIN cert{}, key{};
    int rc = ZRQV_CERT_RequestEx(0, 202, 0, host, ca.port(), ref_.data(), secret_.data(), text_.data(),
                                 second.data(), first.data(), 0, &cert, &key, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, &code_, msg_);
    KTO_BIN_Reset(&cert);
    KTO_BIN_Reset(&key);
    return rc;
  }
  // The first request the CA got was operation 9 (a genm body, [21]).
  static bool StartedWithGenm(nimbra::test::CmpTestCa& ca) {
    auto requests = ca.Requests();
    if (requests.empty()) return false;
    const auto& m = requests[0];
    // SEQUENCE { header SEQUENCE, body ... }: both lengths in long form here.
    size_t at = 2 + (m[1] & 0x80 ? (m[1] & 0x7f) : 0);
    size_t hlen = m[at + 1], head = 2;
    if (hlen & 0x80) {
      size_t k = hlen & 0x7f;
      hlen = 0;
      for (size_t i = 0; i < k; ++i) hlen = (hlen << 8) | m[at + 2 + i];
      head += k;
    }
    return m.at(at + head + hlen) == 0xB5;
  }

  nimbra::test::ScratchMachine machine_{HighMachine()};
  std::string ref_ = "mock", secret_ = "1234-5678", text_ = "0000";
  int code_ = 0;
  char msg_[1024] = {};
};

TEST_F(CmpType202, CertificatesInTheStoreNeedNoDirectory) {
  ASSERT_EQ(0, PutToStorage(3, CmpPkiOnce().server.der));
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  Request(ca, DnText(CmpPkiOnce().server.der), DnText(CmpPkiOnce().ca->cert().der));
  EXPECT_TRUE(StartedWithGenm(ca)) << code_ << " " << msg_;
}

TEST_F(CmpType202, AMissingCertificateWithoutDirectoryEndsWithTheLdapText) {
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  EXPECT_EQ(-1, Request(ca, "cn=Nobody,c=KR", DnText(CmpPkiOnce().ca->cert().der)));
  EXPECT_NE(0, code_);
  EXPECT_NE(std::string(KTO_LDAP_GetErrorReason(code_, 1)), "");
  EXPECT_STREQ(KTO_LDAP_GetErrorReason(code_, 1), msg_);
  EXPECT_TRUE(ca.Requests().empty());
}

TEST_F(CmpType202, AFetchedCertificateIsStoredOnlyWhenItChainsToAStoreRoot) {
  Directory ldap;
  ASSERT_TRUE(ldap.Start());
  ASSERT_TRUE(ldap.AddOrganization("Test"));
  nimbra::test::TempDir otherDir;
  TestCa other(otherDir.path(), "/C=KR/O=Test/CN=Stranger CA");
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(ldap.AddEntry("cn=Mock CMP Server,o=Test,c=KR", "Mock CMP Server",
                            {{"userCertificate;binary", CmpPkiOnce().server.der}}));
  ASSERT_TRUE(ldap.AddEntry("cn=Stranger CA,o=Test,c=KR", "Stranger CA",
                            {{"userCertificate;binary", other.cert().der}}));
  nimbra::test::CmpTestCa ca(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca.ok());
  std::string serverDn = DnText(CmpPkiOnce().server.der), strangerDn = DnText(other.cert().der);
  std::string rootDn = DnText(CmpPkiOnce().ca->cert().der);

  // Chains to the store's root: fetched, used and stored.
  Request(ca, ldap.Server() + "/" + serverDn, rootDn);
  EXPECT_TRUE(StartedWithGenm(ca)) << code_ << " " << msg_;
  char* root = ZRQV_Get_CertStorage_Root();
  tarvok::OwnedBin found;
  EXPECT_EQ(0, KTO_GetCertificateFromStorage(root, 3, serverDn.c_str(), found.get()));

  // A self-signed stranger: used for the operation, never stored.
  nimbra::test::CmpTestCa ca2(CmpPkiOnce().ca->cert().cert_pem, CmpPkiOnce().ca->cert().key_pem, ref_, secret_);
  ASSERT_TRUE(ca2.ok());
  Request(ca2, ldap.Server() + "/" + strangerDn, rootDn);
  EXPECT_TRUE(StartedWithGenm(ca2)) << code_ << " " << msg_;
  tarvok::OwnedBin none;
  EXPECT_NE(0, KTO_GetCertificateFromStorage(root, 3, strangerDn.c_str(), none.get()));
  ZRQV_Free(root);
}

}  // namespace
