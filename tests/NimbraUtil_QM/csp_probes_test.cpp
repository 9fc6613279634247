// The CryptoAPI probes: certificates in the user's MY store and the filter,
// and a machine that lacks a CryptoAPI function.
#include <NimbraUtil_QM.h>
#include <csp_pki.h>
#include <gtest/gtest.h>
#include <plat/crypt.h>

#include "machine_fixture.h"

namespace {

using nimbra::test::CspPki;
using nimbra::test::ScratchMachine;

class CspProbes : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from the function it stands in, so this helper has to be void. The store
  // and the context are released right after the add: the store keeps its own copy of the
  // certificate, which a later open of MY finds.
  void AddToMy(const std::string& der) {
    HCERTSTORE s = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), DWORD(der.size()));
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, nullptr));
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
  ScratchMachine machine;
  CspPki pki;
};

TEST_F(CspProbes, AvailableCertificatesFollowTheStoreAndTheFilter) {
  EXPECT_EQ(CheckAvailableCertFromCSP(0, nullptr, nullptr), -1) << "an empty store";
  AddToMy(pki.Cert("one", "/O=Test/CN=One"));
  EXPECT_EQ(CheckAvailableCertFromCSP(0, nullptr, nullptr), 0);
  EXPECT_EQ(CheckAvailableCertFromCSP(1, nullptr, "Test CA"), 0) << "its issuer is named";
  EXPECT_EQ(CheckAvailableCertFromCSP(1, nullptr, "Other CA"), -1) << "the filter refuses it";
  EXPECT_EQ(CheckAvailableCertFromCSP(0, nullptr, ""), -1) << "mode 0 without names accepts nothing";
}

TEST_F(CspProbes, TheClientSystemNeedsEveryFunction) {
  EXPECT_EQ(CheckClientSystemForCSP(), 0);
  // Each pass replaces the whole list, so just one function is missing at a time and each -1
  // belongs to the name printed.
  for (const char* missing : {"CryptVerifySignatureA", "CryptAcquireCertificatePrivateKey"}) {
    machine.config().hidden_exports = {missing};
    machine.Apply();
    EXPECT_EQ(CheckClientSystemForCSP(), -1) << missing;
  }
  // The store is filled before enumeration is hidden. An empty store gives -1 as well, so without
  // this certificate the last check would prove nothing about the missing function.
  AddToMy(pki.Cert("two", "/O=Test/CN=Two"));
  machine.config().hidden_exports = {"CertEnumCertificatesInStore"};
  machine.Apply();
  EXPECT_EQ(CheckAvailableCertFromCSP(0, nullptr, nullptr), -1);
}

}  // namespace
