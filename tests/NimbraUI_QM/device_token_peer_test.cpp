// The USB-token fetch and its viewing member over the list the certificate
// manager reads from the memory token's driver double (a token image made
// with openssl): the stored key without a password, the opened key with one.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "device_keys.h"
#include "token_fixture.h"

namespace {

using usbtest::Bytes;

constexpr char kPass[] = "Token-Pass1";

Bytes Of(const unsigned char* p, int32_t n) { return n > 0 && p ? Bytes(p, p + n) : Bytes(); }

// Owns one fetched record. The destructor also runs when a failed ASSERT leaves the test early, so
// the record is released on that path too.
struct Record {
  ~Record() { ZRQV_FreeCertKeyDerData(p); }
  CertKeyDerData* p = nullptr;
};

class DeviceToken : public usbtest::TokenMachine {};

TEST_F(DeviceToken, TheMemoryTokensRowOpensUnderThePasswordAndIsViewed) {
  const auto& cert = usbtest::UserCert(0);
  ASSERT_FALSE(cert.der.empty());
  // A 1,024-bit key: its encrypted form fits the token's key record (below 5,000).
  const std::filesystem::path plainKey = tmp.path() / "key.der";
  // The key is generated apart from the certificate, so the two are not a pair. The checks compare
  // each of them only with its own source bytes.
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", plainKey.string() + ".pem", "1024"}),
            0);
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "rsa", "-in", plainKey.string() + ".pem", "-traditional", "-outform",
                                      "DER", "-out", plainKey.string()}),
            0);
  const Bytes key = nimbra::test::ReadBytes(plainKey);
  const Bytes stored = nimui::test::EncryptedPkcs8(key, kPass, nullptr);
  ASSERT_FALSE(stored.empty());
  PlaceDriver();
  PlaceDoubles();
  // The image gets the certificate and the already encrypted key under PIN 1234, the PIN the
  // listing uses below. The key's own password is a separate secret that the token is not given.
  usbtest::MakeTokenWithOpenssl(*this, tmp.path(), "1234", cert.der, stored);
  auto list = std::make_unique<USBTokenCertList>();
  std::memset(list.get(), 0, sizeof *list);
  int code = 0;
  char text[1024] = "";
  char pin[129] = "1234";
  ASSERT_EQ(ZRQV_GetCertKeysFromUSBToken(list.get(), 0, pin, 6, &code, text), 0) << code << " " << text;
  ASSERT_EQ(list->nCount, 1);

  struct Case {
    const char* name;
    const char* password;
    int state;
    const Bytes* key;
  };
  // Both rows read the same token entry. With a null password the record holds the encrypted bytes
  // and state 9; with kPass it holds the RSAPrivateKey DER and state 10.
  const Case cases[] = {
      {"no password: the key as stored", nullptr, 9, &stored},
      {"password: the key opened", kPass, 10, &key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case starts from a null pointer and frees its own record
    // before the next fetch.
    Record r;
    ASSERT_GE(GetCertKeyDerData_USBToken("Hong Gildong", "yessignCA Class 1", nullptr, c.password, list.get(), &r.p,
                                         &code, text),
              0)
        << code << " " << text;
    EXPECT_EQ(r.p->nOrigin, c.state);
    EXPECT_EQ(Of(r.p->pCert, r.p->nCertLen), cert.der);
    EXPECT_EQ(Of(r.p->pKey, r.p->nKeyLen), *c.key);
    // The record repeats the password it was opened with, and holds an empty string when none was
    // given.
    EXPECT_STREQ(r.p->szPassword, c.password ? c.password : "");
  }
  KTO_BIN der{};
  ASSERT_GE(GetCertUStringData_USBToken("Hong Gildong", "yessignCA Class 1", nullptr, list.get(), &der, &code, text),
            0);
  EXPECT_EQ(Of(der.data, int32_t(der.length)), cert.der);
  std::free(der.data);
}

}  // namespace
