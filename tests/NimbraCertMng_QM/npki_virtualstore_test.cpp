// The VirtualStore copies of national-layout entries: Windows 7 at medium
// integrity, the platform redirecting refused writes, the real elevated
// servers behind the bridge that a write starts.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/machine.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <uac/interfaces.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "npki/npki.h"
#include "npki_fixture.h"
#include "write_fault.h"
#include "installer.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

// Runs the exported put, read and delete calls on a simulated Windows 7 machine and checks both
// their answers and the files left on its disk. Start has to come before anything that touches the
// machine, because SetUp creates none; a test then places or writes an entry and reads, deletes or
// rewrites it. The helpers share one code and one text buffer, so a test looks at these right
// after the call that filled them. Several tests loop over the code-page and the UTF-16 form of a
// call, which do not behave alike everywhere.
constexpr char kProfile[] = "C:\\Users\\user";
// Redirection keeps the path below the drive: a write to C:\Program Files\NPKI\yessign that is
// redirected for this user lands in the yessign folder under this root.
constexpr char kVsNpki[] = "C:\\Users\\user\\AppData\\Local\\VirtualStore\\Program Files\\NPKI";

class NpkiVirtualStore : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so a broken key or
  // certificate is not reported as a store error.
  void SetUp() override { ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed"; }
  // Gives the test an empty machine and may be called again within one test. Whatever was placed
  // before goes with the old machine, so entries are placed after this call.
  void Start(bool virtualization, const std::string& elevation = "grant", DWORD integrity = plat::kIntegrityMedium,
             LANGID language = 1042) {
    // Destroys the old machine first; assigning alone would build the new one while the old one
    // still existed.
    machine.reset();
    machine = std::make_unique<ScratchMachine>(
        MachineSpec{.os = MachineSpec::Os::Win7, .integrity = integrity, .language = language, .elevation = elevation});
    // Virtualisation is not part of the spec, so it is set on the finished machine and takes Apply
    // to come into force.
    machine->config().virtualization = virtualization;
    machine->Apply();
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  // Stores the certificate with the shared test key and overwrite 1, so an existing entry raises
  // no question. Code and text are cleared first, which lets a test tell a report of this call
  // from an older one.
  int Put(const char* root, const Cert& c, bool wide) {
    code = 0;
    text[0] = 0;
    // The temporary UTF-16 name lives until the end of the full expression, so its pointer stays
    // valid throughout the call.
    return wide ? _NPKI_PutCertKeyW(root, c.dn.c_str(), plat::AnsiToUtf16(c.dn).c_str(), c.der.data(),
                                    int(c.der.size()), GetPki().key.data(), int(GetPki().key.size()), nullptr, 0,
                                    nullptr, 0, nullptr, 0, 1, &code, text)
                : _NPKI_PutCertKey(root, c.dn.c_str(), c.der.data(), int(c.der.size()), GetPki().key.data(),
                                   int(GetPki().key.size()), nullptr, 0, nullptr, 0, nullptr, 0, 1, &code, text);
  }
  // Takes the profile folder instead of a store root; the call itself works out where the copies
  // lie.
  int DeleteVs(const Cert& c, bool wide) {
    code = 0;
    text[0] = 0;
    return wide ? _NPKI_DeleteVirtualStoreCertKeyW(kProfile, c.dn.c_str(), plat::AnsiToUtf16(c.dn).c_str(), &code, text)
                : _NPKI_DeleteVirtualStoreCertKey(kProfile, c.dn.c_str(), &code, text);
  }
  // Reads through a root (null: the VirtualStore read); the store type, or -1.
  int ReadType(const char* root, const Cert& c, bool wide) {
    // Starts as null because the free below also runs after a failed read. Code and text are not
    // cleared here, unlike in the other helpers, so after a successful read they may still hold an
    // earlier report.
    CertKeyDerData* r = nullptr;
    std::u16string w = plat::AnsiToUtf16(c.dn);
    int rc = root ? (wide ? _NPKI_GetCertKeyDerDataW(root, c.dn.c_str(), w.c_str(), &r, &code, text)
                          : _NPKI_GetCertKeyDerData(root, c.dn.c_str(), &r, &code, text))
                  : (wide ? _NPKI_GetVirtualStoreCertKeyDerDataW(c.dn.c_str(), w.c_str(), &r, &code, text)
                          : _NPKI_GetVirtualStoreCertKeyDerData(c.dn.c_str(), &r, &code, text));
    int type = rc == 0 ? r->nHardCertType : -1;
    // The bytes are compared as well, since the type alone would not show that another entry was
    // read. The check is non-fatal so that the data is still freed.
    if (rc == 0) {
      EXPECT_EQ(std::vector<uint8_t>(r->pCert, r->pCert + r->nCertLen), c.der);
    }
    ZRQV_FreeCertKeyDerData(r);
    return type;
  }
  // Looks for the certificate file alone, in the folder named by the full DN. Tests that need the
  // whole folder gone check the folder itself.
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
    // The clean-up after the write finds no older copy (the VirtualStore copy
    // is the one written, and stays); its report stays too.
    EXPECT_EQ(code, 110);
    EXPECT_TRUE(VsCopy(k.kim));
    // The real tree must stay empty; otherwise the write was not redirected and the two reads
    // below would prove nothing.
    EXPECT_FALSE(fs::exists(machine->Host(std::string(kPfNpki) + "\\yessign")));
    // With virtualisation on, a read through the Program Files root is led to the redirected copy
    // too. The second pass replaces the entry of the first.
    EXPECT_EQ(ReadType("C:\\Program Files", k.kim, wide), 1);
    EXPECT_EQ(ReadType(nullptr, k.kim, wide), 1);
  }
}

TEST_F(NpkiVirtualStore, TheVirtualStoreReadFindsTheCopyTheProgramFilesReadCannot) {
  const Pki& k = GetPki();
  Start(false);
  PlaceEntry(*machine, kVsNpki, "yessign", k.lee.dn, k.lee);
  for (bool wide : {false, true}) {
    // With virtualisation off this read sees just the real tree, where nothing was placed,
    // although the user has a copy.
    EXPECT_EQ(ReadType("C:\\Program Files", k.lee, wide), -1);
    EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
    EXPECT_EQ(ReadType(nullptr, k.lee, wide), 1);
  }
}

TEST_F(NpkiVirtualStore, AWriteClearsTheCopyExceptTheUtf16FormUnderTheProfile) {
  const Pki& k = GetPki();
  Start(false);
  PlaceEntry(*machine, kVsNpki, "yessign", k.kim.dn, k.kim);
  // The UTF-16 form goes first because it leaves the copy in place; in the other order the copy
  // would be gone before this form was tried.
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
    // Placed anew in each pass, as the put of the previous pass has removed it.
    PlaceEntry(*machine, kVsNpki, "yessign", folder, k.kim);
    // The leading blank, the tab and "-0012" are dropped before the folder is named. A clean-up
    // that used the DN as given would look for a folder that does not exist and leave the placed
    // copy behind.
    Cert spelt{k.kim.der, " " + folder + "-0012\t"};  // trimmed and cut to the same folder
    ASSERT_EQ(Put("C:\\Data", spelt, wide), 0) << text;
    EXPECT_FALSE(fs::exists(machine->Host(std::string(kVsNpki) + "\\yessign\\USER\\" + folder)));
  }
}

TEST_F(NpkiVirtualStore, WithoutTheBridgeAWriteDoesNothing) {
  const Pki& k = GetPki();
  Start(false, "refuse");
  // The root lies in the user's own profile, yet the put still fails when elevation is refused.
  // Code stays 0, so the return value is the one sign of failure.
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
    // The folder as a whole must be gone, so a file left beside the certificate fails the test.
    EXPECT_FALSE(fs::exists(machine->Host(std::string(kVsNpki) + "\\yessign\\USER\\" + k.kim.dn)));
    // With the copy already deleted, a repeat is an error whose text names the DN.
    EXPECT_EQ(DeleteVs(k.kim, wide), -1);
    EXPECT_EQ(std::string(text), "text 110 " + k.kim.dn);
  }
}

TEST_F(NpkiVirtualStore, TheWindowsFolderCopyGoesToo) {
  const Pki& k = GetPki();
  Start(false, "grant", plat::kIntegrityHigh);
  // This copy lies directly under the Windows folder, with no NPKI level in between.
  std::string copy = "C:\\Windows\\yessign\\USER\\" + k.kim.dn;
  machine->PutFile(copy + "\\signCert.der", Str(k.kim.der));
  // One removed copy is enough for the answer 0, while code still tells of the place that had
  // none; the two have to be read separately.
  EXPECT_EQ(DeleteVs(k.kim, false), 0) << text;
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED) << "no VirtualStore copy";
  EXPECT_FALSE(fs::exists(machine->Host(copy)));
}

// Windows 7 at medium integrity with the entry only in the VirtualStore,
// where the user's reads find it: a re-put that is refused or fails midway
// keeps that copy byte for byte, and one with overwrite 0 asks about it
// first; through the hard-disk export and the code-page form alike.
TEST_F(NpkiVirtualStore, ARePutKeepsTheUsersCopyUntilTheNewEntryIsWhole) {
  const Pki& k = GetPki();
  const std::vector<uint8_t>& key = k.key;
  // Both routes write into kim's folder but take the certificate bytes as an argument. Passing
  // lee's certificate makes a replaced copy differ from the kept one.
  const struct {
    const char* route;
    std::function<int(const Cert&, int)> put;  // writes k.kim's entry with the certificate's bytes
  } routes[] = {
      {"ZRQV_PutCertKeyToHard, type 1",
       [&](const Cert& c, int overwrite) {
         char profile[260] = "C:\\Users\\user";
         code = 0;
         return ZRQV_PutCertKeyToHard(k.kim.dn.c_str(), nullptr, U(c.der), N(c.der), U(key), N(key), nullptr, 0,
                                      nullptr, 0, nullptr, 0, 1, profile, 0, overwrite, &code, text);
       }},
      {"the code-page form",
       [&](const Cert& c, int overwrite) {
         code = 0;
         return _NPKI_PutCertKey("C:\\Program Files", k.kim.dn.c_str(), U(c.der), N(c.der), U(key), N(key), nullptr,
                                 0, nullptr, 0, nullptr, 0, overwrite, &code, text);
       }},
  };
  const std::string copy = std::string(kVsNpki) + "\\yessign\\USER\\" + k.kim.dn;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.route);
    // Each stage begins on a new machine with the same entry, and the returned snapshot of the
    // folder is what the later comparison uses. Language 1033 gives the question the English
    // wording matched below.
    auto place = [&](bool virtualization) {
      Start(virtualization, "grant", plat::kIntegrityMedium, 1033);
      PlaceEntry(*machine, kVsNpki, "yessign", k.kim.dn, k.kim, {.kmCert = true, .kmKey = true});
      return nimbra::test::TreeBytes(machine->Host(copy));
    };
    // Refused: without virtualisation the Program Files tree takes no folder.
    auto before = place(false);
    EXPECT_EQ(r.put(k.lee, 1), -1);
    EXPECT_EQ(code, CERTMNG_ERR_FOLDER_CREATE);
    EXPECT_TRUE(nimbra::test::TreeBytes(machine->Host(copy)) == before) << "the user's copy changed";
    EXPECT_EQ(ReadType(nullptr, k.kim, false), 1) << "the user's copy reads";

    // Failing midway where the write lands in the VirtualStore.
    before = place(true);
    {
      // The fault ends with this block, so it hits the put and not the comparison that follows.
      nimbra::test::ScopedWriteFault fault({0, 100, false});
      EXPECT_EQ(r.put(k.lee, 1), -1);
    }
    EXPECT_EQ(code, CERTMNG_ERR_FILE_WRITE);
    EXPECT_TRUE(nimbra::test::TreeBytes(machine->Host(copy)) == before) << "the user's copy changed";

    // Overwrite 0 asks about the copy; No keeps it, Yes (where the write can
    // land) replaces it.
    const char* question = "The same certificate is stored. Replace it?";
    for (bool virtualization : {false, true}) {
      SCOPED_TRACE(virtualization ? "virtualised" : "not virtualised");
      before = place(virtualization);
      machine->Host("C:\\Program Files\\NPKI\\x");  // an administrator made the store's folder
      plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
      op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDNO); });
      EXPECT_EQ(r.put(k.lee, 0), -1);
      EXPECT_EQ(code, CERTMNG_ERR_OVERWRITE_REFUSED);
      // Counts every box since the operator was made: the put asked once, and did not ask again
      // after No.
      EXPECT_EQ(op.MessageBoxes().size(), 1u);
      EXPECT_TRUE(nimbra::test::TreeBytes(machine->Host(copy)) == before) << "the user's copy changed";
      if (!virtualization) continue;
      // Answers the same question with Yes from here on. The operator is still the same one, so
      // the count below rises to 2.
      op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDYES); });
      EXPECT_EQ(r.put(k.lee, 0), 0) << text;
      EXPECT_EQ(op.MessageBoxes().size(), 2u);
      EXPECT_TRUE(nimbra::test::TreeBytes(machine->Host(copy))["signCert.der"] == Str(k.lee.der)) << "not replaced";
    }
  }
}

}  // namespace
