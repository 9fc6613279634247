// The phone fetch and its viewing member over the list the certificate
// manager reads through the phone-transfer library's double: the key the
// phone gives, opened under the password, and the row's certificate.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "child_process.h"
#include "device_keys.h"
#include "phone_fixture.h"
#include "test_pki.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The key is encrypted under this password and the fetch is given the same one, so the
// wrong-password call further down differs from the good one in this argument alone.
constexpr char kPass[] = "Phone-Pass1";

// A null pointer or a length of zero or less gives an empty vector, so an unset field fails a
// comparison instead of reading a bad range.
Bytes Of(const unsigned char* p, int32_t n) { return n > 0 && p ? Bytes(p, p + n) : Bytes(); }

using DevicePhone = phonetest::PhoneMachine;

TEST_F(DevicePhone, ThePhonesRowOpensUnderThePasswordAndIsViewed) {
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto cert = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong");
  ASSERT_FALSE(cert.der.empty()) << ca.error();
  const std::filesystem::path plain = tmp.path() / "key.der", stored = tmp.path() / "stored.der";
  // The traditional form is the bare RSAPrivateKey DER. EncryptedPkcs8 wraps these bytes, and the
  // opened key must equal them.
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "rsa", "-in", cert.key_pem.string(), "-traditional", "-outform",
                                      "DER", "-out", plain.string()}),
            0);
  const Bytes key = nimbra::test::ReadBytes(plain);
  const Bytes encrypted = nimui::test::EncryptedPkcs8(key, kPass, nullptr);
  ASSERT_FALSE(encrypted.empty());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Holds is given its path.
  std::ofstream(stored, std::ios::binary).write(reinterpret_cast<const char*>(encrypted.data()),
                                                 std::streamsize(encrypted.size()));
  const std::filesystem::path der = tmp.path() / "cert.der";
  std::ofstream(der, std::ios::binary).write(reinterpret_cast<const char*>(cert.der.data()),
                                             std::streamsize(cert.der.size()));
  Holds(der, stored);
  Install("libfake_ubikey.so");
  ASSERT_EQ(SetMPhoneDataEx("x&defA&defB", 0x11), 0);
  ASSERT_EQ(ZRQV_InitMobilePhone(9, &code, text), 0);
  auto list = std::make_unique<MobilePhoneCertList>();
  std::memset(list.get(), 0, sizeof *list);
  ASSERT_EQ(ZRQV_GetCertKeysFromMobilePhone(list.get(), &code, text), 0) << code << " " << text;
  ASSERT_EQ(list->nCount, 1);

  CertKeyDerData* r = nullptr;
  // Zero or more counts as success here, while a wrong password gives exactly -2.
  ASSERT_GE(GetCertKeyDerData_MobilePhone("hong", "yessignCA Class 1", nullptr, kPass, list.get(), &r, &code, text), 0)
      << code << " " << text;
  EXPECT_EQ(Of(r->pCert, r->nCertLen), cert.der);
  EXPECT_EQ(Of(r->pKey, r->nKeyLen), key);
  EXPECT_EQ(r->nOrigin, 10);
  ZRQV_FreeCertKeyDerData(r);
  // The freed pointer is cleared first. The null check after the failing call then shows that no
  // record was handed out.
  r = nullptr;
  EXPECT_EQ(GetCertKeyDerData_MobilePhone("hong", "yessignCA Class 1", nullptr, "wrong", list.get(), &r, &code, text),
            -2);
  EXPECT_EQ(code, ZRQV_ERR_WRONG_PASSWORD);
  EXPECT_EQ(r, nullptr);

  KTO_BIN view{};
  ASSERT_GE(GetCertUStringData_MobilePhone("hong", "yessignCA Class 1", nullptr, list.get(), &view, &code, text), 0);
  EXPECT_EQ(Of(view.data, int32_t(view.length)), cert.der);
  // The viewed certificate is a buffer the caller owns, released with the standard free and not
  // with the record's function.
  std::free(view.data);
}

}  // namespace
