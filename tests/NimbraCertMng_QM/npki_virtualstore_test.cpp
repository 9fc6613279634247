// The VirtualStore copies of national-layout entries: Windows 7 at medium
// integrity, the platform redirecting refused writes, the real elevated
// servers behind the bridge that a write starts.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/machine.h>
#include <plat/text.h>
#include <uac/interfaces.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "npki/npki.h"
#include "npki_fixture.h"
#include "installer.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

constexpr char kProfile[] = "C:\\Users\\user";
constexpr char kVsNpki[] = "C:\\Users\\user\\AppData\\Local\\VirtualStore\\Program Files\\NPKI";

class NpkiVirtualStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed"; }
  void Start(bool virtualization, const std::string& elevation = "grant", DWORD integrity = plat::kIntegrityMedium) {
    machine = std::make_unique<ScratchMachine>(
        MachineSpec{.os = MachineSpec::Os::Win7, .integrity = integrity, .elevation = elevation});
    machine->config().virtualization = virtualization;
    machine->Apply();
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  int Put(const char* root, const Cert& c, bool wide) {
    code = 0;
    text[0] = 0;
    return wide ? _NPKI_PutCertKeyW(root, c.dn.c_str(), plat::AnsiToUtf16(c.dn).c_str(), c.der.data(),
                                    int(c.der.size()), GetPki().key.data(), int(GetPki().key.size()), nullptr, 0,
                                    nullptr, 0, nullptr, 0, 1, &code, text)
                : _NPKI_PutCertKey(root, c.dn.c_str(), c.der.data(), int(c.der.size()), GetPki().key.data(),
                                   int(GetPki().key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, &code, text);
  }
  int DeleteVs(const Cert& c, bool wide) {
    code = 0;
    text[0] = 0;
    return wide ? _NPKI_DeleteVirtualStoreCertKeyW(kProfile, c.dn.c_str(), plat::AnsiToUtf16(c.dn).c_str(), &code, text)
                : _NPKI_DeleteVirtualStoreCertKey(kProfile, c.dn.c_str(), &code, text);
  }
  // Reads through a root (null: the VirtualStore read); the store type, or -1.
  int ReadType(const char* root, const Cert& c, bool wide) {
    CertKeyDerData* r = nullptr;
    std::u16string w = plat::AnsiToUtf16(c.dn);
    int rc = root ? (wide ? _NPKI_GetCertKeyDerDataW(root, c.dn.c_str(), w.c_str(), &r, &code, text)
                          : _NPKI_GetCertKeyDerData(root, c.dn.c_str(), &r, &code, text))
                  : (wide ? _NPKI_GetVirtualStoreCertKeyDerDataW(c.dn.c_str(), w.c_str(), &r, &code, text)
                          : _NPKI_GetVirtualStoreCertKeyDerData(c.dn.c_str(), &r, &code, text));
    int type = rc == 0 ? r->nHardCertType : -1;
    if (rc == 0) {
      EXPECT_EQ(std::vector<uint8_t>(r->pCert, r->pCert + r->nCertLen), c.der);
    }
    ZRQV_FreeCertKeyDerData(r);
    return type;
  }
  bool VsCopy(const Cert& c) const {
    return fs::exists(machine->Host(std::string(kVsNpki) + "\\yessign\\USER\\" + c.dn + "\\signCert.der"));
  }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = "";
};

TEST_F(NpkiVirtualStore, ARefusedWriteLandsInTheVirtualStoreWhereBothReadsFindIt) {
  const Pki& k = GetPki();
  Start(true);
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "UTF-16 form" : "code-page form");
    ASSERT_EQ(Put("C:\\Program Files", k.kim, wide), 0) << text;
    // The first clean-up finds no copy and its report stays; the second clears the first write's copy.
    EXPECT_EQ(code, wide ? 0 : 110);
    EXPECT_TRUE(VsCopy(k.kim));
    EXPECT_FALSE(fs::exists(machine->Host(std::string(kPfNpki) + "\\yessign")));
    EXPECT_EQ(ReadType("C:\\Program Files", k.kim, wide), 1);
    EXPECT_EQ(ReadType(nullptr, k.kim, wide), 1);
  }
}

TEST_F(NpkiVirtualStore, TheVirtualStoreReadFindsTheCopyTheProgramFilesReadCannot) {
  const Pki& k = GetPki();
  Start(false);
  PlaceEntry(*machine, kVsNpki, "yessign", k.lee.dn, k.lee);
  for (bool wide : {false, true}) {
    EXPECT_EQ(ReadType("C:\\Program Files", k.lee, wide), -1);
    EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
    EXPECT_EQ(ReadType(nullptr, k.lee, wide), 1);
  }
}

TEST_F(NpkiVirtualStore, AWriteClearsTheCopyFirstExceptTheUtf16FormUnderTheProfile) {
  const Pki& k = GetPki();
  Start(false);
  PlaceEntry(*machine, kVsNpki, "yessign", k.kim.dn, k.kim);
  ASSERT_EQ(Put(kLocalLow, k.kim, true), 0) << text;
  EXPECT_TRUE(VsCopy(k.kim)) << "a root in the profile is never virtualised";
  ASSERT_EQ(Put(kLocalLow, k.kim, false), 0) << text;
  EXPECT_FALSE(VsCopy(k.kim));
  EXPECT_EQ(code, 0) << "the copy went, nothing to report";
}

TEST_F(NpkiVirtualStore, TheCleanUpClearsTheFolderTheWriteNames) {
  const Pki& k = GetPki();
  Start(false);
  const std::string folder = "cn=kim,ou=XYZ,o=yessign,c=KR";
  machine->Host("C:\\Data\\x");  // makes the root folder
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "UTF-16 form" : "code-page form");
    PlaceEntry(*machine, kVsNpki, "yessign", folder, k.kim);
    Cert spelt{k.kim.der, " " + folder + "-0012\t"};  // trimmed and cut to the same folder
    ASSERT_EQ(Put("C:\\Data", spelt, wide), 0) << text;
    EXPECT_FALSE(fs::exists(machine->Host(std::string(kVsNpki) + "\\yessign\\USER\\" + folder)));
  }
}

TEST_F(NpkiVirtualStore, WithoutTheBridgeAWriteDoesNothing) {
  const Pki& k = GetPki();
  Start(false, "refuse");
  EXPECT_EQ(Put(kLocalLow, k.kim, false), -1);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(machine->Host(kLlNpki)));
}

TEST_F(NpkiVirtualStore, DeletingOnlyTheVirtualStoreCopyAnswersZeroInBothForms) {
  const Pki& k = GetPki();
  Start(false);
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "UTF-16 form" : "code-page form");
    PlaceEntry(*machine, kVsNpki, "yessign", k.kim.dn, k.kim, {.caPubs = true});
    EXPECT_EQ(DeleteVs(k.kim, wide), 0) << text;
    EXPECT_FALSE(fs::exists(machine->Host(std::string(kVsNpki) + "\\yessign\\USER\\" + k.kim.dn)));
    EXPECT_EQ(DeleteVs(k.kim, wide), -1);
    EXPECT_EQ(std::string(text), "text 110 " + k.kim.dn);
  }
}

TEST_F(NpkiVirtualStore, TheWindowsFolderCopyGoesToo) {
  const Pki& k = GetPki();
  Start(false, "grant", plat::kIntegrityHigh);
  std::string copy = "C:\\Windows\\yessign\\USER\\" + k.kim.dn;
  machine->PutFile(copy + "\\signCert.der", Str(k.kim.der));
  EXPECT_EQ(DeleteVs(k.kim, false), 0) << text;
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED) << "no VirtualStore copy";
  EXPECT_FALSE(fs::exists(machine->Host(copy)));
}

}  // namespace
