// PKCS #12 decoding against files the openssl CLI exports, and the refusals
// that make a file from outside safe to open.
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/pkcs12.h>
#include <tarvok/pkcs5.h>

#include <machine_fixture.h>
#include <pfx_fixture.h>
#include <test_pki.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace nt = nimbra::test;

// One CA and one issued pair serve the whole suite; each test exports the files it needs from that
// pair into the shared directory under its own names.
class Pkcs12Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new nt::TempDir;
    ca_ = new nt::TestCa(tmp_->path() / "ca", "/C=KR/O=Nowhere/CN=Nowhere CA");
    ASSERT_TRUE(ca_->ok()) << ca_->error();
    pair_ = new nt::IssuedCert(ca_->Issue("/C=KR/O=Nowhere/CN=holder"));
    ASSERT_FALSE(pair_->der.empty()) << ca_->error();
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete ca_;
    delete tmp_;
  }
  // Every file gets the password "pfx-pass 1", which the tests must repeat when decoding. A failed
  // export is recorded here but does not stop the test, so callers assert that the returned bytes
  // are not empty.
  static std::vector<uint8_t> Export(const std::string& name, const std::vector<std::string>& extra) {
    auto path = tmp_->path() / name;
    std::string err = nt::ExportPfx(path, *pair_, "pfx-pass 1", extra);
    EXPECT_EQ(err, "");
    return nt::ReadBytes(path);
  }
  // Lends the file and the password to the decoder. The password length comes from strlen, so the
  // terminating zero is not part of it: "pfx-pass 1" is passed as 10 bytes. After a success the
  // caller resets the chain.
  static int Decode(const std::vector<uint8_t>& file, const char* password, KTO_PKCS12_BAG& chain) {
    KTO_BIN in{static_cast<uint32_t>(file.size()), const_cast<uint8_t*>(file.data())};
    KTO_BIN pw{static_cast<uint32_t>(std::strlen(password)),
               reinterpret_cast<unsigned char*>(const_cast<char*>(password))};
    return KTO_PKCS12_DecodePFXEx(&chain, &in, &pw, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  static inline nt::TempDir* tmp_ = nullptr;
  static inline nt::TestCa* ca_ = nullptr;
  static inline nt::IssuedCert* pair_ = nullptr;
};

TEST_F(Pkcs12Test, OpensEachProtectionAndRefusesAWrongPassword) {
  // The rows differ in how the contents are encrypted. SEED lives in openssl's legacy provider,
  // and naming any provider stops the default one from loading by itself, so both are named. With
  // -certpbe NONE the certificate is stored in clear while the key stays encrypted.
  const struct {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"pbes2-aes", {}},
      {"seed", {"-keypbe", "SEED-CBC", "-certpbe", "SEED-CBC", "-provider", "legacy", "-provider", "default"}},
      {"legacy", {"-legacy"}},
      {"no-cert-encryption", {"-certpbe", "NONE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Export(std::string(c.name) + ".pfx", c.extra);
    ASSERT_FALSE(file.empty());
    KTO_PKCS12_BAG chain{};
    ASSERT_EQ(Decode(file, "pfx-pass 1", chain), 0);
    EXPECT_EQ(chain.next, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(chain.certificate.data, chain.certificate.data + chain.certificate.length),
              pair_->der);
    // The key comes out as a plain PrivateKeyInfo of the certificate's RSA key.
    EXPECT_EQ(KTO_PKCS8_IsEncPrivKeyInfo(&chain.privateKey), 0);
    KTO_ENC_PRIVKEY_INFO key{};
    ASSERT_EQ(KTO_PKCS8_DecodePrivKeyInfo(&key, &chain.privateKey), 0);
    EXPECT_EQ(key.keyKind, KTO_KEY_RSA);
    // For a 2048-bit key, modulus and private exponent take 256 bytes each; a length above 600
    // means that the primes and the other numbers came along too.
    EXPECT_GT(key.privateKey->length, 600u);
    KTO_PKCS8_ResetEncPrivKeyInfo(&key);
    KTO_PKCS12_ResetParam(&chain);
    // The reset must clear the pointers as well, so that a bag that has been reset does not keep
    // an address that is no longer its own.
    EXPECT_EQ(chain.privateKey.data, nullptr);

    // A separate zeroed bag, so the null check below proves that a wrong password hands out no
    // key.
    KTO_PKCS12_BAG wrong{};
    EXPECT_EQ(Decode(file, "pfx-pass 2", wrong), KTO_PKCS12_ERR_PASSWORD);
    EXPECT_EQ(wrong.privateKey.data, nullptr);
  }
}

TEST_F(Pkcs12Test, RefusesOutsideInputItCannotOpenSafely) {
  auto good = Export("good.pfx", {});
  ASSERT_FALSE(good.empty());
  // An iteration count one over the bound, refused before a key is derived.
  auto costly = Export("costly.pfx", {"-iter", "1000001"});
  ASSERT_FALSE(costly.empty());
  // The outer SEQUENCE still announces its full length, and the last 10 bytes of it are gone.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 10);
  // 40 nested indefinite-length SEQUENCEs.
  std::vector<uint8_t> deep;
  // 30 80 opens a SEQUENCE of indefinite length and 00 00 closes one. The 160 bytes are balanced,
  // so the input is not simply cut short.
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0x30, 0x80});
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0x00, 0x00});
  // The rows hold references, not copies; the vectors above must outlive the table.
  const struct {
    const char* name;
    const std::vector<uint8_t>& file;
    int code;
  } cases[] = {
      {"iterations", costly, KTO_PKCS12_ERR_ITERATIONS},
      {"truncated", truncated, KTO_PKCS12_ERR_DECODE},
      {"deep", deep, KTO_PKCS12_ERR_DECODE},
  };
  for (const auto& c : cases) {
    KTO_PKCS12_BAG chain{};
    EXPECT_EQ(Decode(c.file, "pfx-pass 1", chain), c.code) << c.name;
  }
  KTO_BIN in{static_cast<uint32_t>(good.size()), good.data()};
  // The password is wrong for this file, yet both calls below must answer with the argument error:
  // the arguments are checked before the password matters.
  KTO_BIN pw{1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
  KTO_PKCS12_BAG chain{};
  // The value 0 is of no importance; what is refused is a pointer other than null in this
  // position.
  int reserved = 0;
  EXPECT_EQ(KTO_PKCS12_DecodePFXEx(&chain, &in, &pw, &reserved, nullptr, nullptr, nullptr, nullptr),
            KTO_PKCS12_ERR_ARGUMENT);
  EXPECT_EQ(KTO_PKCS12_DecodePFXEx(nullptr, &in, &pw, nullptr, nullptr, nullptr, nullptr, nullptr),
            KTO_PKCS12_ERR_ARGUMENT);
}

TEST_F(Pkcs12Test, AKeyIsPairedWithTheCertificateOfItsPublicKeyNeverByItsLabel) {
  const nt::IssuedCert other = ca_->Issue("/C=KR/O=Nowhere/CN=other");
  ASSERT_FALSE(other.der.empty()) << ca_->error();
  // The holder's key labelled as the other certificate: with the holder's
  // certificate present it pairs with that one; without, with none.
  auto both = nt::MislabelledPfx(*pair_, other, {&other, pair_}, "pfx-pass 1");
  auto alone = nt::MislabelledPfx(*pair_, other, {&other}, "pfx-pass 1");
  ASSERT_FALSE(both.empty());
  ASSERT_FALSE(alone.empty());
  KTO_PKCS12_BAG chain{};
  ASSERT_EQ(Decode(both, "pfx-pass 1", chain), 0);
  // The other certificate has no key in the file and must not show up as a second bag.
  EXPECT_EQ(chain.next, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(chain.certificate.data, chain.certificate.data + chain.certificate.length),
            pair_->der);
  KTO_PKCS12_ResetParam(&chain);
  KTO_PKCS12_BAG none{};
  EXPECT_EQ(Decode(alone, "pfx-pass 1", none), KTO_PKCS12_ERR_NO_PAIR);
  EXPECT_EQ(none.certificate.data, nullptr);
  KTO_PKCS12_ResetParam(&none);
}

TEST(Pkcs8PlainTest, TellsEncryptedFromPlainAndRefusesOtherBytes) {
  // An EncryptedPrivateKeyInfo as this toolkit writes it.
  std::vector<uint8_t> rsa = {0x30, 0x03, 0x02, 0x01, 0x00};
  KTO_BIN keyBin{static_cast<uint32_t>(rsa.size()), rsa.data()};
  KTO_ENC_PRIVKEY_INFO info{};
  info.pbeAlg = KTO_PBE_PBES2;
  info.keyKind = KTO_KEY_RSA;
  info.privateKey = &keyBin;
  tarvok::OwnedBin enc;
  KTO_BIN pw{4, reinterpret_cast<unsigned char*>(const_cast<char*>("pass"))};
  ASSERT_EQ(KTO_PKCS8_EncodeEncPrivKeyInfo(enc.get(), &info, &pw), 0);
  EXPECT_EQ(KTO_PKCS8_IsEncPrivKeyInfo(enc.get()), 1);
  KTO_ENC_PRIVKEY_INFO out{};
  // The decoder for plain keys must refuse the encrypted form instead of taking its bytes for a
  // key.
  EXPECT_EQ(KTO_PKCS8_DecodePrivKeyInfo(&out, enc.get()), KTO_PKCS8_ERR_KEY);
  // An OCTET STRING of one byte. Junk and null both answer 0, so 0 means "not an encrypted key"
  // and does not promise a plain one.
  std::vector<uint8_t> junk = {0x04, 0x01, 0x00};
  KTO_BIN junkBin{static_cast<uint32_t>(junk.size()), junk.data()};
  EXPECT_EQ(KTO_PKCS8_IsEncPrivKeyInfo(&junkBin), 0);
  EXPECT_EQ(KTO_PKCS8_IsEncPrivKeyInfo(nullptr), 0);
}

}  // namespace
