// The export of a stored certificate to a PKCS #12 file, read back with the
// openssl CLI and our own reader.
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs12_encode.h>

#include <machine_fixture.h>
#include <test_pki.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cert_export.h"

namespace {

namespace nt = nimbra::test;
using Bytes = std::vector<uint8_t>;

// The two passwords differ on purpose: the first opens the stored key and the second protects the
// exported file, so mixing them up makes a test fail.
constexpr char kKeyPassword[] = "key-pass 1!";
constexpr char kNewPassword[] = "new-pass 2@";

// The CA, both certificates and both encrypted keys are made once and shared by the suite. The
// tests treat them as read-only, and a test that needs another key puts its own into the record.
class CertExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new nt::TempDir;
    ca_ = new nt::TestCa(tmp_->path() / "ca", "/C=KR/O=Nowhere/CN=Nowhere CA");
    ASSERT_TRUE(ca_->ok()) << ca_->error();
    sign_ = new nt::IssuedCert(ca_->Issue("/C=KR/O=Nowhere/CN=holder"));
    // Same subject as the signing certificate but with a key usage for encryption, so the two
    // pairs are told apart by their keys and not by name.
    km_ = new nt::IssuedCert(ca_->Issue("/C=KR/O=Nowhere/CN=holder", {.keyUsage = "keyEncipherment"}));
    ASSERT_FALSE(sign_->der.empty() || km_->der.empty()) << ca_->error();
    signKey_ = new Bytes(EncryptedKey(*sign_, "sign"));
    kmKey_ = new Bytes(EncryptedKey(*km_, "km"));
  }
  static void TearDownTestSuite() {
    // The reverse of the order of creation. Deleting a null pointer does nothing, so this also
    // works when the setup stopped half way.
    delete kmKey_;
    delete signKey_;
    delete km_;
    delete sign_;
    delete ca_;
    delete tmp_;
  }
  // The key as the stores keep it: an EncryptedPrivateKeyInfo under the key password.
  static Bytes EncryptedKey(const nt::IssuedCert& pair, const std::string& name) {
    const std::string out = (tmp_->path() / (name + ".key")).string();
    EXPECT_EQ(nt::RunProgram({"openssl", "pkcs8", "-topk8", "-in", pair.key_pem.string(), "-v2", "aes-256-cbc",
                              "-outform", "DER", "-out", out, "-passout", std::string("pass:") + kKeyPassword}),
              0);
    return nt::ReadBytes(out);
  }
  // The record only borrows its buffers from the suite's certificates and keys. Without the KM
  // pair its fields stay zero, which is how a record tells that none is held.
  static CertKeyDerData Record(bool withKm) {
    CertKeyDerData d{};
    d.pCert = const_cast<uint8_t*>(sign_->der.data());
    d.nCertLen = static_cast<int32_t>(sign_->der.size());
    d.pKey = signKey_->data();
    d.nKeyLen = static_cast<int32_t>(signKey_->size());
    if (withKm) {
      d.pKmCert = const_cast<uint8_t*>(km_->der.data());
      d.nKmCertLen = static_cast<int32_t>(km_->der.size());
      d.pKmKey = kmKey_->data();
      d.nKmKeyLen = static_cast<int32_t>(kmKey_->size());
    }
    return d;
  }
  static std::string Pub(const std::vector<std::string>& args) {
    std::string out;
    EXPECT_EQ(nt::RunProgram(args, &out), 0) << args[1];
    return out;
  }
  static inline nt::TempDir* tmp_ = nullptr;
  static inline nt::TestCa* ca_ = nullptr;
  static inline nt::IssuedCert *sign_ = nullptr, *km_ = nullptr;
  static inline Bytes *signKey_ = nullptr, *kmKey_ = nullptr;
};

TEST_F(CertExportTest, WritesOneOrTwoPairsOpensslOpens) {
  nt::ScratchMachine machine;
  const struct {
    const char* name;
    bool withKm;
    int parts;
    // How many certificates the file must hold; 0 means the export has to be refused and no file
    // written.
    int bags;
  } cases[] = {
      {"sign only", false, nimui::kExportSign, 1},
      {"KM asked, none held", false, nimui::kExportSign | nimui::kExportKm, 0},  // the KM key is missing: refused
      {"sign and KM", true, nimui::kExportSign | nimui::kExportKm, 2},
      {"KM held, not asked", true, nimui::kExportSign, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string win = std::string("C:\\out\\") + c.name + ".pfx";
    const auto host = machine.Host(win);
    CertKeyDerData d = Record(c.withKm);
    const int rc = nimui::ExportPFX(&d, kKeyPassword, win.c_str(), kNewPassword, c.parts);
    // A request for a KM pair that is not held must fail as a whole, not write the signing pair
    // alone.
    if (c.bags == 0) {
      EXPECT_NE(rc, 0);
      EXPECT_FALSE(std::filesystem::exists(host));
      continue;
    }
    ASSERT_EQ(rc, 0);
    const std::string pass = std::string("pass:") + kNewPassword;
    EXPECT_EQ(nt::RunProgram({"openssl", "pkcs12", "-info", "-noout", "-in", host.string(), "-passin", pass}), 0);
    const std::string keys = (tmp_->path() / "keys.pem").string();
    ASSERT_EQ(nt::RunProgram({"openssl", "pkcs12", "-in", host.string(), "-passin", pass, "-nocerts", "-nodes",
                              "-out", keys}),
              0);
    // openssl pkey reads the first key of the PEM file, so with two pairs this also checks that
    // the signing key comes first.
    EXPECT_EQ(Pub({"openssl", "pkey", "-in", keys, "-pubout"}),
              Pub({"openssl", "x509", "-in", sign_->cert_pem.string(), "-noout", "-pubkey"}));
    std::string certs;
    ASSERT_EQ(nt::RunProgram({"openssl", "pkcs12", "-in", host.string(), "-passin", pass, "-nokeys"}, &certs), 0);
    size_t count = 0;
    // Each search starts one past the last hit, so every BEGIN line is counted once; the END lines
    // do not match.
    for (size_t at = certs.find("BEGIN CERTIFICATE"); at != std::string::npos; at = certs.find("BEGIN CERTIFICATE", at + 1))
      ++count;
    EXPECT_EQ(count, static_cast<size_t>(c.bags));
  }
}

TEST_F(CertExportTest, WrongKeyPasswordWritesNothing) {
  nt::ScratchMachine machine;
  CertKeyDerData d = Record(true);
  const std::string win = "C:\\out\\wrong.pfx";
  // Host gives the file's real path, which is used below to see that nothing was written.
  const auto host = machine.Host(win);  // the folder exists: only the key can fail
  EXPECT_EQ(nimui::ExportPFX(&d, "not the key password", win.c_str(), kNewPassword, nimui::kExportSign),
            KTO_PKCS8_ERR_PASSWORD);
  EXPECT_FALSE(std::filesystem::exists(host));
}

// A key with the identity-check random keeps it inside the file, so it still
// passes the check after an import.
TEST_F(CertExportTest, KeepsTheKeysRandomNum) {
  nt::ScratchMachine machine;
  // Views on existing memory, not copies: the key stays the suite's, and the lengths with - 1
  // leave out the string's closing zero.
  KTO_BIN encrypted{static_cast<uint32_t>(signKey_->size()), signKey_->data()};
  KTO_BIN keyPw{static_cast<uint32_t>(sizeof kKeyPassword - 1),
                reinterpret_cast<uint8_t*>(const_cast<char*>(kKeyPassword))};
  KTO_ENC_PRIVKEY_INFO info{};
  ASSERT_EQ(KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &encrypted, &keyPw), 0);
  const Bytes random(20, 0x3c);
  // The suite's key is decrypted, given a random of 20 bytes and encrypted again under the same
  // password, so the export sees an ordinary stored key that carries one.
  info.vidRandom = KTO_BIN_New();
  ASSERT_EQ(KTO_BIN_Set(info.vidRandom, random.data(), static_cast<uint32_t>(random.size())), 0);
  tarvok::OwnedBin withRandom;
  ASSERT_EQ(KTO_PKCS8_EncodeEncPrivKeyInfo(withRandom.get(), &info, &keyPw), 0);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);

  CertKeyDerData d = Record(false);
  // The record points into withRandom, which must therefore live until the export has returned.
  d.pKey = withRandom.get()->data;
  d.nKeyLen = static_cast<int32_t>(withRandom.get()->length);
  const std::string win = "C:\\out\\random.pfx";
  const auto host = machine.Host(win);
  ASSERT_EQ(nimui::ExportPFX(&d, kKeyPassword, win.c_str(), kNewPassword, nimui::kExportSign), 0);

  tarvok::OwnedBin file(nt::ReadBytes(host));
  KTO_BIN newPw{static_cast<uint32_t>(sizeof kNewPassword - 1),
                reinterpret_cast<uint8_t*>(const_cast<char*>(kNewPassword))};
  KTO_PKCS12_BAG chain{};
  ASSERT_EQ(KTO_PKCS12_DecodePFXEx(&chain, file.get(), &newPw, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  KTO_ENC_PRIVKEY_INFO back{};
  // The key inside the opened file is decoded without a password, as DecodePFXEx has already
  // decrypted it with the new one.
  ASSERT_EQ(KTO_PKCS8_DecodePrivKeyInfo(&back, &chain.privateKey), 0);
  // A fatal check, because the next line reads through this pointer.
  ASSERT_NE(back.vidRandom, nullptr);
  EXPECT_EQ(Bytes(back.vidRandom->data, back.vidRandom->data + back.vidRandom->length), random);
  KTO_PKCS8_ResetEncPrivKeyInfo(&back);
  KTO_PKCS12_ResetParam(&chain);
}

}  // namespace
