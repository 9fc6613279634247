// CSP key pairs of the CMP operations over the crypt service, and the CSP
// callbacks: signatures checked with openssl, openssl's encryption opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmp_keys/callbacks.h"
#include "cmp_keys/media_keys.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbra::cmp;
using nimbra::test::RunProgram;

// The emulated enhanced provider signs with SHA-2 as well.
const char* const kProv = MS_ENHANCED_PROV_A;

class CspKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path to = machine_.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", to, fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    for (CspKeys* k : {&a_, &b_}) {
      if (k->signProvider) CSP_ReleaseCSP(k->signProvider);
      if (k->kmProvider) CSP_ReleaseCSP(k->kmProvider);
    }
  }
  std::string Path(const std::string& n) { return (dir_.path() / n).string(); }
  void Write(const std::string& n, const uint8_t* p, size_t len) {
    std::ofstream(Path(n), std::ios::binary).write(reinterpret_cast<const char*>(p), std::streamsize(len));
  }
  std::string Read(const std::string& n) {
    return nimbra::test::ReadText(Path(n));
  }
  // The toolkit's public key (DER RSAPublicKey) as a PEM file for openssl.
  std::string Pem(const tarvok::OwnedBin& pub, const std::string& name) {
    Write(name + ".der", pub.view().data(), pub.view().size());
    EXPECT_EQ(0, RunProgram({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", Path(name + ".der"),
                             "-pubout", "-out", Path(name + ".pem")}));
    return Path(name + ".pem");
  }
  bool Verifies(const std::string& pem, const char* digest, const KTO_BIN& sig, const std::string& data) {
    Write("data", reinterpret_cast<const uint8_t*>(data.data()), data.size());
    Write("sig", sig.data, sig.length);
    return RunProgram({"openssl", "dgst", digest, "-verify", pem, "-signature", Path("sig"), Path("data")}) == 0;
  }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  nimbra::test::ScopedEnv choice_{"NIMBRA_FAKE_ZRGUI_SelectCSP_OUT", kProv};
  CspKeys a_, b_;
};

TEST_F(CspKeysTest, RequestMakesBothPairsTheSecondUnderRandomHexAndTheCallbacksUseThem) {
  CspKeyRequest req;
  req.providerFilter = "filter";
  ASSERT_EQ(0, MakeCspKeys(req, a_));
  EXPECT_EQ(kProv, a_.providerName);
  ASSERT_TRUE(a_.signContainer && a_.kmContainer);
  // The default container is taken by the signing key set.
  std::string km = a_.kmContainer;
  EXPECT_EQ(40u, km.size());
  EXPECT_EQ(std::string::npos, km.find_first_not_of("0123456789abcdef")) << km;
  EXPECT_EQ(20u, a_.random.view().size());
  EXPECT_EQ(Keys().signProvider, a_.signProvider);
  EXPECT_EQ(Keys().kmKey, a_.kmKey);

  std::string data = "certificate request to sign";
  KTO_BIN in{uint32_t(data.size()), reinterpret_cast<unsigned char*>(data.data())};
  struct {
    int code;
    const char* digest;
  } codes[] = {{1, "-sha1"}, {7, "-sha256"}, {8, "-sha384"}, {9, "-sha512"}};
  std::string signPem = Pem(a_.signPublic, "sign");
  for (auto c : codes) {
    KTO_BIN sig{};
    ASSERT_EQ(0, signCSP_callback(&sig, &in, c.code, 1)) << c.code;
    EXPECT_TRUE(Verifies(signPem, c.digest, sig, data)) << c.code;
    KTO_BIN_Reset(&sig);
  }

  // What openssl encrypts for the key-management key opens through the callback.
  std::string secret = "session key material";
  Write("msg", reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  ASSERT_EQ(0, RunProgram({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", Pem(a_.kmPublic, "km"), "-in",
                           Path("msg"), "-out", Path("ct")}));
  std::string ct = Read("ct");
  KTO_BIN cipher{uint32_t(ct.size()), reinterpret_cast<unsigned char*>(ct.data())}, plain{};
  ASSERT_EQ(0, decryptCSP_callback(&plain, &cipher));
  EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(plain.data), plain.length));
  KTO_BIN_Reset(&plain);
  ct[5] ^= 0x40;
  cipher.data = reinterpret_cast<unsigned char*>(ct.data());
  EXPECT_EQ(-1, decryptCSP_callback(&plain, &cipher));
}

TEST_F(CspKeysTest, SelectorTwoSignsWithTheOldKeyProvider) {
  CspKeyRequest req;
  req.singleKey = true;
  ASSERT_EQ(0, MakeCspKeys(req, a_));
  EXPECT_EQ(nullptr, a_.kmContainer);
  EXPECT_EQ(0u, a_.kmKey);
  ASSERT_EQ(0, MakeCspKeys(req, b_));
  Keys().oldProvider = a_.signProvider;
  std::string data = "key update protected with the old key";
  KTO_BIN in{uint32_t(data.size()), reinterpret_cast<unsigned char*>(data.data())}, sig{};
  ASSERT_EQ(0, signCSP_callback(&sig, &in, 7, 2));
  EXPECT_TRUE(Verifies(Pem(a_.signPublic, "old"), "-sha256", sig, data));
  EXPECT_FALSE(Verifies(Pem(b_.signPublic, "new"), "-sha256", sig, data));
  KTO_BIN_Reset(&sig);
}

TEST_F(CspKeysTest, BadCallbackInputAndNoProviderChoiceAreRefused) {
  std::string data = "x";
  KTO_BIN in{1, reinterpret_cast<unsigned char*>(data.data())};
  KTO_BIN out{};
  ASSERT_EQ(0, KTO_BIN_Set(&out, "old", 3));
  // Signature codes outside the toolkit's six are refused, the output emptied first.
  for (int code : {0, 2, 3, 4, 10})
    EXPECT_EQ(kErrBadInput, signCSP_callback(code == 0 ? nullptr : &out, &in, code, 1)) << code;
  EXPECT_EQ(0u, out.length);
  EXPECT_EQ(kErrBadInput, signCSP_callback(&out, nullptr, 1, 1));
  EXPECT_EQ(kErrBadInput, decryptCSP_callback(nullptr, &in));
  nimbra::test::ScopedEnv none("NIMBRA_FAKE_ZRGUI_SelectCSP_OUT", "");
  EXPECT_EQ(kErrNoProvider, MakeCspKeys(CspKeyRequest{}, a_));
}

// A machine without the CryptoAPI, and a provider whose generation, export or
// random source fails: each ends with its code, no provider left held.
TEST_F(CspKeysTest, ProviderFailuresEndWithTheirCodesAndReleaseTheProviders) {
  struct {
    const char* name;
    std::vector<std::string> hidden, failing;
    bool singleKey;
    int code;
  } cases[] = {
      {"no CryptoAPI", {"CryptGenKey"}, {}, false, kErrNoCryptoApi},
      {"generation", {}, {"CryptGenKey"}, false, kErrGenerate},
      {"export", {}, {"CryptExportKey"}, false, kErrExport},
      {"random", {}, {"CryptGenRandom"}, true, kErrRandom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.config().hidden_exports = c.hidden;
    machine_.config().failing_exports = c.failing;
    machine_.Apply();
    CspKeys keys;
    CspKeyRequest req;
    req.singleKey = c.singleKey;
    EXPECT_EQ(c.code, MakeCspKeys(req, keys));
    EXPECT_EQ(0u, keys.signProvider);
    EXPECT_EQ(0u, keys.kmProvider);
    EXPECT_EQ(0u, Keys().signProvider);
    EXPECT_EQ(0u, keys.random.view().size());
  }
}

TEST_F(CspKeysTest, KeyUpdateTakesTheCallersProviderWithoutAChoiceAndARandomContainerBesideTheOldKeys) {
  nimbra::test::ScopedEnv none("NIMBRA_FAKE_ZRGUI_SelectCSP_OUT", "");  // a dialog would choose nothing
  CspKeyRequest req;
  req.updateProvider = kProv;
  req.singleKey = true;
  req.oldSignProvider = 0x1234;
  ASSERT_EQ(0, MakeCspKeys(req, a_));
  EXPECT_EQ(kProv, a_.providerName);
  EXPECT_EQ(HCRYPTPROV(0x1234), Keys().oldProvider);
  // The default container still holds the old keys: the new set takes a random name.
  ASSERT_EQ(0, MakeCspKeys(req, b_));
  ASSERT_TRUE(b_.signContainer);
  EXPECT_EQ(40u, std::string(b_.signContainer).size());
}

TEST(ReverseBytesTest, ReversesIntoAZeroedToolkitBuffer) {
  const unsigned char src[] = {1, 2, 3};
  unsigned char* out = nullptr;
  int n = 0;
  ASSERT_EQ(0, ReverseBytes(src, 3, &out, &n));
  EXPECT_EQ(3, n);
  EXPECT_EQ(0, memcmp(out, "\x03\x02\x01", 3));
  KTO_free(out);
  EXPECT_EQ(-1, ReverseBytes(src, 0, &out, &n));
  EXPECT_EQ(-1, ReverseBytes(nullptr, 3, &out, &n));
}

}  // namespace
