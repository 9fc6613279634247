// Method 18 through the real elevated broker for a Windows 7 process at medium
// integrity: the password of a national entry under Program Files changes in
// the broker, and a link planted in a store the route may rewrite refuses it.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/com.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs8.h>
#include <uac/interfaces.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "machine_fixture.h"
#include "installer.h"
#include "test_pki.h"
#include "key_cache/key_cache.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
constexpr const char* kOld = "old-pass-1";
constexpr const char* kNew = "new-pass-2";

bool Opens(const Bytes& key, const char* password) {
  tarvok::OwnedBin in(key);
  KTO_BIN pw{static_cast<uint32_t>(std::strlen(password)), reinterpret_cast<uint8_t*>(const_cast<char*>(password))};
  KTO_ENC_PRIVKEY_INFO info{};
  int rc = KTO_PKCS8_DecodeEncPrivKeyInfo(&info, in.get(), &pw);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return rc == 0;
}

class BrokerChangePwd : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = std::make_unique<nimbra::test::TestCa>(dir.path() / "ca", "/C=KR/O=TestOrg/CN=Broker CA");
    ASSERT_TRUE(ca->ok()) << ca->error();
    user = ca->Issue("/C=KR/O=TestOrg/OU=people/CN=broker user");
    std::string base = user.key_pem.string();
    nimbra::test::ChildOptions o;
    o.args = {"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider", "default", "-in",
              base, "-passout", std::string("pass:") + kOld, "-outform", "DER", "-out", base + ".p8"};
    ASSERT_EQ(nimbra::test::ChildProcess(o).Wait(), 0);
    std::ifstream f(base + ".p8", std::ios::binary);
    key.assign(std::istreambuf_iterator<char>(f), {});
    ASSERT_TRUE(util::kcache::CertDNs(user.der.data(), int(user.der.size()), subject, issuer));
    machine = std::make_unique<nimbra::test::ScratchMachine>();
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    machine->PutFile("C:\\Windows\\System32\\kernel.dll", "system");
    // The certificate manager reaches the utility library late, from the product folder.
    fs::path util = machine->Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUtil_QM.so");
    fs::create_directories(util.parent_path());
    fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraUtil_QM.so", util);
    ASSERT_EQ(qvUACInitialize(), 0);
  }
  void TearDown() override {
    while (GetpIUAC()) qvUACUnInitialize();
  }
  Bytes Stored() {
    CertKeyDerData* rec = nullptr;
    int type = 1;
    ZRQV_GetCertKeyDerDataFromHardEx(&type, subject.c_str(), nullptr, 1, &rec, &code, text);
    Bytes k = rec ? Bytes(rec->pKey, rec->pKey + rec->nKeyLen) : Bytes();
    ZRQV_FreeCertKeyDerData(rec);
    return k;
  }
  int Change(const char* oldPw, const char* newPw) {
    text[0] = 0;
    return ZRQV_ChangePwd_Hard4Vista(1, "broker user", "Broker CA", subject.c_str(), nullptr, "1", oldPw, newPw,
                                     &code, text);
  }

  nimbra::test::TempDir dir;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert user;
  Bytes key;
  std::string subject, issuer;
  std::unique_ptr<nimbra::test::ScratchMachine> machine;
  int code = 0;
  char text[1024] = "";
};

TEST_F(BrokerChangePwd, ChangesWhereTheCallerMayNotWrite) {
  ASSERT_EQ(ZRQV_PutCertKeyToHard4Vista(subject.c_str(), nullptr, user.der.data(), int(user.der.size()), key.data(),
                                        int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, "C:\\Users\\user", "",
                                        1, &code, text),
            0)
      << text;
  EXPECT_EQ(Change("wrong", kNew), -1);
  EXPECT_TRUE(Opens(Stored(), kOld));
  ASSERT_EQ(Change(kOld, kNew), 0) << text;
  Bytes now = Stored();
  EXPECT_TRUE(Opens(now, kNew));
  EXPECT_FALSE(Opens(now, kOld));
}

TEST_F(BrokerChangePwd, ALinkInAStoreRefusesTheCall) {
  ASSERT_EQ(ZRQV_PutCertKeyToHard4Vista(subject.c_str(), nullptr, user.der.data(), int(user.der.size()), key.data(),
                                        int(key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, "C:\\Users\\user", "",
                                        1, &code, text),
            0)
      << text;
  fs::path victim = machine->Host("C:\\Windows\\System32\\kernel.dll");
  fs::path link = machine->Host("C:\\Program Files\\NPKI\\TestOrg\\USER\\x\\signPri.key");
  fs::create_directories(link.parent_path());
  fs::create_symlink(victim, link);
  EXPECT_EQ(Change(kOld, kNew), -1);
  EXPECT_EQ(std::string(text), "The path lies outside the product folders and stores.");
  EXPECT_TRUE(Opens(Stored(), kOld));  // nothing changed
  std::ifstream v(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v), {}), "system");
}

}  // namespace
