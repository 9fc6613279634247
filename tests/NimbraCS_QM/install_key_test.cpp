// A held certificate and its SEED-encrypted key (openssl pkcs8 -v2 seed-cbc)
// installed by QV_InstallCertKey on a throwaway machine with the dialogs
// library's double, the stored key opened again by openssl; and the decrypted
// key never left unwiped in freed memory by the install or the device copy.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <scoped_env.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "free_check.h"
#include "issued_store/store_step.h"
#include "machine_fixture.h"
#include "write_fault.h"
#include "qv_common/errors.h"
#include "test_pki.h"
#include "fake_calls.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::MachineSpec;
using nimbra::test::ScopedEnvs;

constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";
constexpr char kPass[] = "Seed-Pass12";

struct SeedPki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> gov;
  nimbra::test::IssuedCert user, stranger;
  std::vector<uint8_t> keySeed, keyInfo;  // the encrypted key; its plain PrivateKeyInfo
  std::vector<uint8_t> strangerSeed;      // another key under the same password
  std::string error;
};

// A government issuer's user and the key under SEED; made once, its folder
// removed when the program ends.
const SeedPki& Pki() {
  static const std::unique_ptr<SeedPki> pki = [] {
    auto p = std::make_unique<SeedPki>();
    p->gov = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "gov",
                                                    "/C=KR/O=Government of Korea/OU=GPKI/CN=CA131000001");
    if (!p->gov->ok()) {
      p->error = p->gov->error();
      return p;
    }
    p->user = p->gov->Issue("/C=KR/O=Government of Korea/OU=people/CN=kim");
    p->stranger = p->gov->Issue("/C=KR/O=Government of Korea/OU=people/CN=lee");
    const fs::path seed = p->tmp.path() / "key.p8", plain = p->tmp.path() / "key.der";
    const fs::path strangerSeed = p->tmp.path() / "stranger.p8";
    if (nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider",
                                  "default", "-in", p->user.key_pem.string(), "-outform", "DER", "-out", seed.string(),
                                  "-passout", std::string("pass:") + kPass}) != 0 ||
        nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", p->user.key_pem.string(),
                                  "-outform", "DER", "-out", plain.string()}) != 0 ||
        nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider",
                                  "default", "-in", p->stranger.key_pem.string(), "-outform", "DER", "-out",
                                  strangerSeed.string(), "-passout", std::string("pass:") + kPass}) != 0) {
      p->error = "openssl could not make the keys";
      return p;
    }
    p->keySeed = nimbra::test::ReadBytes(seed);
    p->strangerSeed = nimbra::test::ReadBytes(strangerSeed);
    p->keyInfo = nimbra::test::ReadBytes(plain);
    return p;
  }();
  return *pki;
}

std::string Base64(const std::vector<uint8_t>& der) {
  KTO_BIN in{uint32_t(der.size()), const_cast<uint8_t*>(der.data())};
  tarvok::OwnedBin out;
  EXPECT_EQ(0, KTO_BinToBase64(out.get(), &in));
  const auto v = out.view();
  return std::string(v.begin(), v.end());
}

class InstallKey : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_{MachineSpec{.os = MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  nimbra::test::TempDir dir_;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  ScopedEnvs env_;
  int replace_ = IDYES;

  void SetUp() override {
    ASSERT_EQ("", Pki().error);
    memset(s_.get(), 0, sizeof *s_);
    PerformDLLAttachJob();
    fs::path to = machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", to, fs::copy_options::overwrite_existing);
    Env("NIMBRA_FAKE_LOG", (dir_.path() / "fake.log").string());
    // The user types the key's password whenever it is asked.
    Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1");
    Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", kPass);
    // The device-copy offer is accepted; the question before an entry is
    // replaced gets replace_; every notice is closed.
    op_.OnAnyBox([this](plat::testop::Win& w) {
         if (w.MessageText() == qvcs::TextOf(10178)) w.Click(replace_);
         else w.Click(w.Caption() == qvcs::TextOf(1369) ? IDYES : IDOK);
       })
        .Optional("closes any notice; a case may show none");
  }
  void TearDown() override {
    env_.Restore();
  }
  void Env(const char* name, const std::string& value) { env_.Set(name, value); }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> out;
    for (const auto& b : op_.MessageBoxes()) out.push_back(b.text);
    return out;
  }
  std::string Subject() {
    auto info = std::make_unique<KTO_CERT_INFO>();
    EXPECT_EQ(0, KTO_ExtractCertInfo(0, nullptr, Pki().user.der.data(), int(Pki().user.der.size()), 1, info.get()));
    return info->subjectDN;
  }
  // The certificate and key stored on the hard disk in an issuer kind's
  // layout (1 national, 6 government) under a store type.
  bool Stored(int issuerKind, int storeType, std::vector<uint8_t>& cert, std::vector<uint8_t>& key) {
    CertKeyDerData* raw = nullptr;
    int code = 0;
    char text[1024] = {};
    if (ZRQV_GetCertKeyDerDataFromHardEx(&issuerKind, Subject().c_str(), nullptr, storeType, &raw, &code, text) != 0)
      return false;
    cert.assign(raw->pCert, raw->pCert + raw->nCertLen);
    key.assign(raw->pKey, raw->pKey + raw->nKeyLen);
    ZRQV_FreeCertKeyDerData(raw);
    return true;
  }
};

TEST_F(InstallKey, ASeedKeyOfAGovernmentIssuerIsFiledAsTypeThreeAndOpensAgain) {
  std::string cert = Base64(Pki().user.der), key = Base64(Pki().keySeed);
  Env("NIMBRA_FAKE_LOCATION", "0");
  ASSERT_EQ(0, QV_InstallCertKey(s_.get(), 0, cert.data(), key.data(), nullptr, nullptr)) << s_->szErrMsg;
  std::vector<uint8_t> storedCert, storedKey;
  EXPECT_FALSE(Stored(1, 1, storedCert, storedKey)) << "not the national layout";
  ASSERT_TRUE(Stored(6, 3, storedCert, storedKey));
  EXPECT_EQ(Pki().user.der, storedCert);

  // openssl opens the stored key with the page's password: the user's key.
  const fs::path stored = dir_.path() / "stored.p8";
  std::ofstream(stored, std::ios::binary)
      .write(reinterpret_cast<const char*>(storedKey.data()), std::streamsize(storedKey.size()));
  std::string opened, original;
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkey", "-inform", "DER", "-in", stored.string(), "-provider",
                                         "legacy", "-provider", "default", "-passin", std::string("pass:") + kPass,
                                         "-noout", "-text"},
                                        &opened));
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkey", "-in", Pki().user.key_pem.string(), "-noout", "-text"},
                                        &original));
  EXPECT_EQ(original, opened);
}

// A second install over the first: a write that fails leaves the first pair
// byte for byte and reports the store's code; an older entry that cannot be
// read is neither deleted nor written over.
TEST_F(InstallKey, AFailedInstallLeavesTheEarlierPairByteForByte) {
  std::string cert = Base64(Pki().user.der), key = Base64(Pki().keySeed), other = key;
  Env("NIMBRA_FAKE_LOCATION", "0");
  ASSERT_EQ(0, QV_InstallCertKey(s_.get(), 0, cert.data(), key.data(), nullptr, nullptr)) << s_->szErrMsg;
  std::vector<uint8_t> storedCert, storedKey;
  ASSERT_TRUE(Stored(6, 3, storedCert, storedKey));
  fs::path entry;
  fs::path keyFile;
  for (auto& e : fs::recursive_directory_iterator(machine_.root())) {
    if (!e.is_regular_file()) continue;
    const auto bytes = nimbra::test::ReadBytes(e.path());
    if (bytes == storedCert) entry = e.path().parent_path();
    if (bytes == storedKey) keyFile = e.path();
  }
  ASSERT_FALSE(entry.empty());
  ASSERT_EQ(entry, keyFile.parent_path());
  const fs::path store = entry.parent_path().parent_path();
  const auto first = nimbra::test::TreeBytes(store);
  {
    nimbra::test::ScopedWriteFault full({0, -1, true});
    EXPECT_EQ(-1, QV_InstallCertKey(s_.get(), 0, cert.data(), other.data(), nullptr, nullptr));
  }
  EXPECT_EQ(123, s_->nErrCode) << s_->szErrMsg;
  EXPECT_TRUE(nimbra::test::TreeBytes(store) == first) << "the first pair is not as it was";

  fs::remove(keyFile);
  fs::create_directories(keyFile);
  const auto unreadable = nimbra::test::TreeBytes(store);
  EXPECT_EQ(-1, QV_InstallCertKey(s_.get(), 0, cert.data(), other.data(), nullptr, nullptr));
  EXPECT_NE(0, s_->nErrCode);
  EXPECT_TRUE(nimbra::test::TreeBytes(store) == unreadable) << "an entry nobody could read was changed";
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{qvcs::TextOf(10178)}) << "the question before the entry is replaced";
}

// Certificates are public: a page that holds the user's certificate with a
// key of its own stores nothing, whichever medium is chosen, and the user's
// key stays; the user's own pair over an entry is stored only on Yes.
TEST_F(InstallKey, APageKeyForTheUsersCertificateIsRefusedAndAReplacementAsksFirst) {
  std::string cert = Base64(Pki().user.der), key = Base64(Pki().keySeed), foreign = Base64(Pki().strangerSeed);
  Env("NIMBRA_FAKE_LOCATION", "0");
  ASSERT_EQ(0, QV_InstallCertKey(s_.get(), 0, cert.data(), key.data(), nullptr, nullptr)) << s_->szErrMsg;
  std::vector<uint8_t> storedCert, storedKey;
  ASSERT_TRUE(Stored(6, 3, storedCert, storedKey));
  // The drive the removable route finds is the machine's E:, never one outside its root.
  machine_.SetDrive('E', plat::DriveType::Removable);
  fs::create_directories(machine_.Host("E:\\GPKI"));
  const auto first = nimbra::test::TreeBytes(machine_.root());

  struct Case {
    const char* what;
    const char* location;
    std::string* key;
    int answer;
    int code;
  } cases[] = {
      {"another key to the hard disk", "0", &foreign, IDYES, -1300},
      {"another key to the removable drive", "1", &foreign, IDYES, -1300},
      {"the user's key, No to the replacement", "0", &key, IDNO, -1311},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env("NIMBRA_FAKE_LOCATION", c.location);
    replace_ = c.answer;
    EXPECT_EQ(-1, QV_InstallCertKey(s_.get(), 0, cert.data(), c.key->data(), nullptr, nullptr));
    EXPECT_EQ(c.code, s_->nErrCode) << s_->szErrMsg;
    EXPECT_TRUE(nimbra::test::TreeBytes(machine_.root()) == first) << "the machine changed";
  }
  std::vector<uint8_t> afterCert, afterKey;
  ASSERT_TRUE(Stored(6, 3, afterCert, afterKey));
  EXPECT_EQ(storedKey, afterKey);

  Env("NIMBRA_FAKE_LOCATION", "0");
  replace_ = IDYES;
  const size_t asked = op_.MessageBoxes().size();
  EXPECT_EQ(0, QV_InstallCertKey(s_.get(), 0, cert.data(), key.data(), nullptr, nullptr)) << s_->szErrMsg;
  ASSERT_LT(asked, op_.MessageBoxes().size());
  EXPECT_EQ(qvcs::TextOf(10178), op_.MessageBoxes()[asked].text);
}

// The key's private exponent is what must never reach free() in the clear:
// the card's re-encryption of the install and of the device copy decrypt it.
TEST_F(InstallKey, TheDecryptedKeyIsWipedBeforeItsMemoryIsFreed) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  // 32 bytes from the middle of the private exponent (a 2048-bit key's d
  // starts near offset 300 of its PrivateKeyInfo).
  static char secret[32];
  ASSERT_GT(Pki().keyInfo.size(), 432u);
  std::memcpy(secret, Pki().keyInfo.data() + 400, sizeof secret);
  std::string cert = Base64(Pki().user.der), key = Base64(Pki().keySeed);
  Env("NIMBRA_FAKE_LOCATION", "2");
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1");
  Env("NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", kPass);
  Env("NIMBRA_FAKE_ZRGUI_LocationEx2", "0");
  char text[1024] = {};
  int code = 0;
  size_t hits = 0, firstSize = 0;
  {
    nimbra::test::FreeChecker check(std::string_view(secret, sizeof secret));
    // No card answers: the install falls back to the hard disk, the device copy fails.
    EXPECT_EQ(0, QV_InstallCertKey(s_.get(), 0, cert.data(), key.data(), nullptr, nullptr)) << s_->szErrMsg;
    EXPECT_EQ(-1, RequestCertificateForDevice(0, 0, 3, 0x17, "", "", Subject().c_str(), Pki().user.der.data(),
                                              int(Pki().user.der.size()), Pki().keySeed.data(),
                                              int(Pki().keySeed.size()), nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                              0, kPass, text, &code));
    hits = check.hits();
    firstSize = check.first_hit_size();
  }
  std::vector<uint8_t> storedCert, storedKey;
  EXPECT_TRUE(Stored(6, 3, storedCert, storedKey)) << "the card's fallback";
  const std::string log = nimbra::test::CallLog(dir_.path() / "fake.log");
  EXPECT_NE(std::string::npos, log.find("ZRGUI_LocationEx2")) << log;
  EXPECT_EQ(0u, hits) << "first unwiped block: " << firstSize << " bytes";
  // The card that does not answer, the fall-back, and the device-copy offer.
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{qvcs::TextOf(20212), qvcs::TextOf(20192), qvcs::TextOf(10227)}));
}

}  // namespace
