// The PKCS#11 fetch and its viewing member over the list the certificate
// manager reads from a SoftHSM2 token: the signing certificate's and the
// key-management pair's object ids, never key bytes, and the DER of the row.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "softhsm_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FileBytes(const std::string& path) {
  std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}
Bytes Of(const unsigned char* p, int32_t n) { return n > 0 && p ? Bytes(p, p + n) : Bytes(); }

class DevicePkcs11 : public Pkcs11SoftHsm {
 protected:
  void SetUp() override {
    Pkcs11SoftHsm::SetUp();
    if (HasFatalFailure()) return;
    list_ = std::make_unique<PKCS11CertList>();
    std::memset(list_.get(), 0, sizeof *list_);
    ASSERT_EQ(ZRQV_GetCertKeysFromPKCS11(&OpenAndLogin(), list_.get(), &code_, text_), 0) << code_ << " " << text_;
  }
  std::unique_ptr<PKCS11CertList> list_;
  int code_ = 0;
  char text_[1024] = "";
};

TEST_F(DevicePkcs11, TheTokensRowGivesObjectIdsAndItsCertificates) {
  const Bytes signer = FileBytes(g_pki->Path("s.der")), km = FileBytes(g_pki->Path("k.der"));
  CertKeyDerData* r = nullptr;
  ASSERT_GE(GetCertKeyDerData_PKCS11("Signer", "TestCA", nullptr, "1234", list_.get(), &r, &code_, text_), 0)
      << code_ << " " << text_;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Of(r->pCert, r->nCertLen), signer);
  EXPECT_EQ(Of(r->pSignKeyId, r->nSignKeyIdLen), Bytes{0x01});
  EXPECT_EQ(Of(r->pKmCert, r->nKmCertLen), km);
  EXPECT_EQ(Of(r->pKmKeyId, r->nKmKeyIdLen), Bytes{0x02});
  EXPECT_EQ(r->nKeyLen, 0) << "the key stays on the token";
  EXPECT_EQ(r->nKmKeyLen, 0);
  EXPECT_EQ(r->nOrigin, 0);
  EXPECT_STREQ(r->szPassword, "") << "the PIN is not kept in the record";
  ZRQV_FreeCertKeyDerData(r);

  KTO_BIN der{};
  ASSERT_GE(GetCertUStringData_PKCS11("Signer", "TestCA", nullptr, list_.get(), &der, &code_, text_), 0);
  EXPECT_EQ(Of(der.data, int32_t(der.length)), signer);
  std::free(der.data);  // the standard heap

  // The other CA's certificate is on the token too, but not under this issuer.
  r = nullptr;
  EXPECT_EQ(GetCertKeyDerData_PKCS11("Outsider", "TestCA", nullptr, nullptr, list_.get(), &r, &code_, text_), -1);
  EXPECT_EQ(code_, ZRQV_ERR_NO_SUCH_CERT);
  EXPECT_EQ(r, nullptr);
}

}  // namespace
