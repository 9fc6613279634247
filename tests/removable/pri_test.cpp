// The private-CA store: folders named by the SHA-1 of the code-page subject,
// the write's trim and cut, overwrite, secure delete, read and listings.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <plat/test_operator.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "list_owners.h"
#include "npki_fixture.h"
#include "pri/pri.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::ScratchMachine;

constexpr char kUser[] = "C:\\Program Files\\Brenmoor\\CertStorage\\user\\";

// Google Test builds a new fixture for each test, so every test starts with its own machine and
// the entries of one cannot show up in another. The calls share code and text; only Put resets
// code, so a code checked after another call means something only when that call failed.
class Pri : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes Google Test skip the test body, so no test runs on half-made
    // certificates.
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed";
    // The environment belongs to the whole process and outlives the fixture, so the variable is
    // cleared both before and after each test.
    unsetenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert");
    machine = std::make_unique<ScratchMachine>(
        nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh});
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  void TearDown() override { unsetenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert"); }
  // The one certificate and key serve as both the signing and the key-management pair; km = false
  // passes null and 0 for the second. The subject is separate from the certificate, so a test can
  // store one certificate under another's name.
  int Put(const Cert& c, const std::string& dn, int overwrite = 1, bool km = true) {
    code = 0;
    const auto& k = GetPki().key;
    return ZRQV_PutCertKeyToHard_PRI(dn.c_str(), U(c.der), N(c.der), U(k), N(k), km ? U(c.der) : nullptr,
                                     km ? N(c.der) : 0, km ? U(k) : nullptr, km ? N(k) : 0, nullptr, 0, overwrite,
                                     &code, text);
  }
  // Hashes dn exactly as given: the caller must pass the subject already trimmed and cut.
  std::string Dir(const std::string& dn) const { return std::string(kUser) + Sha1(dn); }
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }
  std::vector<std::string> Dns(bool filtered = false) {
    HardCertDNList* l = nullptr;
    int rc = filtered ? ZRQV_GetAcceptableCertDNListFromHard_PRI(0, nullptr, "", &l, &code, text)
                      : ZRQV_GetCertDNListFromHard_PRI(&l, &code, text);
    EXPECT_EQ(rc, 0);
    // Frees the list on return; the subjects are copied into strings before that.
    std::unique_ptr<HardCertDNList, HardFree> owned(l);
    std::vector<std::string> dns;
    for (int i = 0; l && i < l->nCount; ++i) {
      dns.push_back(l->ppDNArr[i]);
      EXPECT_EQ(l->pHardCertType[i], 11);
    }
    return dns;
  }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = {};
};

TEST_F(Pri, TheFolderIsTheSha1OfTheCodePageSubjectAndTheEntryReadsBack) {
  const Pki& k = GetPki();
  ASSERT_EQ(Put(k.korean, k.korean.dn), 0) << text;
  EXPECT_TRUE(There(Dir(k.korean.dn) + "\\signCert.der"));
  CertKeyDerData* raw = nullptr;
  ASSERT_EQ(ZRQV_GetCertKeyDerDataFromHard_PRI(k.korean.dn.c_str(), &raw, &code, text), 0) << text;
  OwnedCertKeyDerData d(raw);
  // Compared by length, since DER may hold zero bytes that would end a C string early.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d->pCert), d->nCertLen), Str(k.korean.der));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d->pKey), d->nKeyLen), Str(k.key));
  EXPECT_EQ(d->nKmKeyLen, N(k.key));
  EXPECT_EQ(std::string(d->szSubjectDN), k.korean.dn);
  EXPECT_EQ(d->nHardCertType, 11);
  EXPECT_EQ(d->nOrigin, 9);
}

TEST_F(Pri, TheWriteTrimsTheSubjectAndCutsItsTrimmedCopyBeforeTheLastDash) {
  const Pki& k = GetPki();
  const std::string dn = "cn=kim,o=x,c=KOR";
  // Trimming leaves "cn=kim,o=x,c=KOR-suffix", and the cut before the last dash leaves dn, whose
  // digest names the folder.
  ASSERT_EQ(Put(k.kim, "  \t" + dn + "-suffix \r\n"), 0) << text;
  EXPECT_TRUE(There(Dir(dn) + "\\signCert.der")) << "named by the cut of the trimmed copy";
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_PRI(dn.c_str(), &code, text), 0) << text;
  EXPECT_FALSE(There(Dir(dn)));
}

TEST_F(Pri, TheCutKeepsTheBlanksBeforeTheDashSinceTheDigestNamesTheEntry) {
  const Pki& k = GetPki();
  const std::string dn = "cn=kim,o=x,c=KOR -0012345";
  ASSERT_EQ(Put(k.kim, dn), 0) << text;
  // The cut leaves "c=KOR " with its blank. Trimming again after the cut would give another digest
  // and so another folder.
  EXPECT_TRUE(There(Dir("cn=kim,o=x,c=KOR ") + "\\signCert.der"));
  EXPECT_FALSE(There(Dir("cn=kim,o=x,c=KOR")));
}

TEST_F(Pri, AKeyManagementOnlyEntryIsWrittenButNotListedOrRead) {
  const Pki& k = GetPki();
  const auto& key = k.key;
  ASSERT_EQ(ZRQV_PutCertKeyToHard_PRI(k.kim.dn.c_str(), nullptr, 0, nullptr, 0, U(k.kim.der), N(k.kim.der), U(key),
                                      N(key), nullptr, 0, 0, &code, text),
            0);
  EXPECT_TRUE(There(Dir(k.kim.dn) + "\\kmPri.key"));
  EXPECT_TRUE(Dns().empty());
  CertKeyDerData* raw = nullptr;
  EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHard_PRI(k.kim.dn.c_str(), &raw, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  // A certificate without its key is refused as an argument error, although the folder for this
  // subject already exists.
  EXPECT_EQ(ZRQV_PutCertKeyToHard_PRI(k.kim.dn.c_str(), U(k.kim.der), N(k.kim.der), nullptr, 0, nullptr, 0, nullptr,
                                      0, nullptr, 0, 0, &code, text),
            -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(Pri, ListingsOrderByExpiryAndTheFilterDecides) {
  const Pki& k = GetPki();
  EXPECT_TRUE(Dns().empty()) << "a missing store lists nothing";
  ASSERT_EQ(Put(k.kim, k.kim.dn), 0);
  ASSERT_EQ(Put(k.hong256, k.hong256.dn), 0);
  ASSERT_EQ(Put(k.lee, k.lee.dn), 0);
  // The expected order differs from the order of the writes (kim, hong256, lee), so a listing in
  // write order would fail here.
  EXPECT_EQ(Dns(), (std::vector<std::string>{k.hong256.dn, k.lee.dn, k.kim.dn}));
  EXPECT_EQ(Dns(true).size(), 3u);
  setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0", 1);
  EXPECT_TRUE(Dns(true).empty());
  EXPECT_EQ(ZRQV_GetAcceptableCertDNListFromHard_PRI(0, nullptr, "", nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(Pri, NoToTheOverwriteQuestionKeepsTheEntry) {
  const Pki& k = GetPki();
  ASSERT_EQ(Put(k.kim, k.kim.dn), 0);
  // The operator must be in place before the Put that raises the question.
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox("The same certificate is stored. Replace it?", [](plat::testop::Win& w) { w.Click(IDNO); });
  // Stores lee's certificate under kim's subject, so that the read below can tell which of the two
  // was kept.
  EXPECT_EQ(Put(k.lee, k.kim.dn, 0), -1);
  EXPECT_EQ(code, CERTMNG_ERR_OVERWRITE_REFUSED);
  EXPECT_EQ(op.MessageBoxes().size(), 1u);
  CertKeyDerData* raw = nullptr;
  ASSERT_EQ(ZRQV_GetCertKeyDerDataFromHard_PRI(k.kim.dn.c_str(), &raw, &code, text), 0);
  OwnedCertKeyDerData d(raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d->pCert), d->nCertLen), Str(k.kim.der));
}

TEST_F(Pri, DeletesAndReadsOfMissingOrBrokenEntriesFail) {
  const Pki& k = GetPki();
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_PRI(k.kim.dn.c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  ASSERT_EQ(Put(k.kim, k.kim.dn), 0);
  // parent_path drops the x, so only the folder sub is made.
  fs::create_directories(machine->Host(Dir(k.kim.dn) + "\\sub\\x").parent_path());
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_PRI(k.kim.dn.c_str(), &code, text), -1) << "a subfolder stays";
  EXPECT_EQ(code, CERTMNG_ERR_FOLDER_REMOVE);
  // The failed delete is not undone: the key is gone although the folder remains, and the next Put
  // writes into that folder again.
  EXPECT_FALSE(There(Dir(k.kim.dn) + "\\signPri.key"));
  ASSERT_EQ(Put(k.kim, k.kim.dn), 0);
  machine->PutFile(Dir(k.kim.dn) + "\\signPri.key", std::string(2049, 'k'));
  // A non-null start value, never dereferenced, proves that the failing call itself sets the
  // pointer to null.
  CertKeyDerData* raw = reinterpret_cast<CertKeyDerData*>(8);
  EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHard_PRI(k.kim.dn.c_str(), &raw, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_CERT_DECODE);
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
