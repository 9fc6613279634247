// The private-CA store on removable drives: digest-named folders, the older
// plain-name entry moved by a write only once the new entry is whole, the write
// order, deletes and the drive choice of the store's own scan.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <plat/test_operator.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_calls.h"
#include "list_owners.h"
#include "npki_fixture.h"
#include "pri/pri.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::ScratchMachine;
using Names = std::vector<std::string>;

// Runs the private-CA store's calls on a simulated removable drive E and checks the folders they
// leave behind. A write names its folder by the SHA-1 of the subject it is given, while Place lays
// out folders under a plain name to stand for older entries; listings show both kinds. Message
// boxes are answered by scripted handlers, and the fake utility library takes its answers for the
// drive and the filter from environment variables. Put resets code but Dns does not, so a test
// that expects 0 has to clear it first.
constexpr char kFolder[] = "E:\\tarvokca\\";
constexpr char kInsertPrompt[] = "Insert the storage medium into drive E:\\.";
constexpr char kDriveSameCertQuestion[] = "Drive E:\\ holds the same certificate. Replace it?";
// Cleared before and after each test, because the environment outlives the fixture. A test that
// sets another variable should add it here, or its answer reaches the tests that follow.
const char* const kEnv[] = {"NIMBRA_FAKE_ZRQV_IsAcceptableCert", "NIMBRA_FAKE_ZRQV_Get_RemovableDrive_PRI_OUT",
                            "NIMBRA_FAKE_LOG"};

class PriDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed";
    for (const char* v : kEnv) unsetenv(v);
    machine = std::make_unique<ScratchMachine>();
    machine->SetDrive('E', plat::DriveType::Removable);
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  void TearDown() override {
    for (const char* v : kEnv) unsetenv(v);
  }
  // Subject and certificate are separate, so a test can store lee's certificate under kim's
  // subject and see from the content which write won. An empty caPubs is passed with length 0, not
  // as a null pointer.
  int Put(const char* drive, const std::string& dn, const Cert& c, int overwrite = 1, const std::string& caPubs = "") {
    code = 0;
    const auto& k = GetPki().key;
    return ZRQV_PutCertKeyToFile_PRI_Drv(drive, dn.c_str(), U(c.der), N(c.der), U(k), N(k), nullptr, 0, nullptr, 0,
                                         reinterpret_cast<const unsigned char*>(caPubs.data()),
                                         static_cast<int>(caPubs.size()), overwrite, &code, text);
  }
  // An entry folder under the drive's store (name: a Windows path below it).
  void Place(const std::string& name, const Cert& c) {
    // The name is used as it stands, without a digest, so a subject gives an older entry and a
    // backslash in it gives nested folders.
    machine->PutFile(kFolder + name + "\\signCert.der", Str(c.der));
    machine->PutFile(kFolder + name + "\\signPri.key", Str(GetPki().key));
  }
  std::string Read(const std::string& winpath) const {
    return nimbra::test::ReadText(machine->Host(winpath));
  }
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }
  Names Dns(const char* drive, bool filtered = false) {
    FileCertList* l = nullptr;
    int rc = filtered ? ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv(drive, 0, nullptr, "", &l, &code, text)
                      : ZRQV_GetCertKeysFromFile_PRI_Drv(drive, &l, &code, text);
    // Owned before rc is looked at, so the early return frees the list as well. A failure becomes
    // the single name "rc -1", which tests compare like a listing.
    std::unique_ptr<FileCertList, FileFree> owned(l);
    if (rc != 0) return {"rc " + std::to_string(rc)};
    Names dns;
    for (int i = 0; i < l->nCount; ++i) {
      dns.push_back(l->ppDNArr[i]);
      EXPECT_EQ(l->pHardCertType[i], 11);
    }
    return dns;
  }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = {};
};

TEST_F(PriDrive, AnEntryIsNamedByTheSha1OfTheCodePageSubjectAndListedBackInExpiryOrder) {
  const Pki& k = GetPki();
  ASSERT_EQ(Put("E:\\", k.korean.dn, k.korean, 1, "ca"), 0) << text;
  const std::string dir = kFolder + Sha1(k.korean.dn);
  EXPECT_EQ(Read(dir + "\\signCert.der"), Str(k.korean.der));
  EXPECT_EQ(Read(dir + "\\CaPubs"), "ca");
  // The dash in "cn=kim-1" must survive: the cut concerns the country value, and KR has none.
  ASSERT_EQ(Put("E:\\", "cn=kim-1,o=x,c=KR", k.kim), 0) << text;
  EXPECT_TRUE(There(kFolder + Sha1("cn=kim-1,o=x,c=KR"))) << "a two-letter country: no cut";
  ASSERT_EQ(Put("E:\\", "  cn=lee,o=x,c=KOR -0012345", k.lee), 0);
  EXPECT_TRUE(There(kFolder + Sha1("  cn=lee,o=x,c=KOR "))) << "cut before the dash, nothing trimmed";

  // Lee and kim were stored under other subjects than their own, yet the listing shows the
  // certificates' own. The names come from the certificate, not from the folder or from the DN
  // given to the write.
  EXPECT_EQ(Dns("E:\\"), (Names{k.korean.dn, k.lee.dn, k.kim.dn}));
  EXPECT_EQ(Dns("E:\\", true).size(), 3u);
  // With this answer the filter rejects all three entries. The result is an empty list with return
  // code 0, not an error.
  setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0", 1);
  EXPECT_EQ(Dns("E:\\", true), Names{});
  EXPECT_EQ(ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv("E:\\", 0, nullptr, "", nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  // The filtered call just before left its code here. Without the reset, the check that the plain
  // call reports no code for a null out pointer would fail.
  code = 0;
  EXPECT_EQ(ZRQV_GetCertKeysFromFile_PRI_Drv("E:\\", nullptr, &code, text), -1);
  EXPECT_EQ(code, 0);
}

// Each row stores lee's certificate under kim's subject while an older entry of kim lies under the
// plain name. The older folder may go only in the rows where the write succeeds: with overwrite 1,
// or after OK.
TEST_F(PriDrive, AWriteMovesTheOlderPlainNameEntryOnlyOnceTheNewOneIsWhole) {
  const Pki& k = GetPki();
  const std::string older = kFolder + k.kim.dn, digest = kFolder + Sha1(k.kim.dn);
  struct Row {
    const char* what;
    int overwrite;
    int answer;  // to the older-entry box; 0: no box expected
    bool writeFails;
    bool olderGone;
    int rc;
  } rows[] = {
      {"overwrite 1 asks nothing", 1, 0, false, true, 0},
      {"OK moves it", 0, IDOK, false, true, 0},
      {"Cancel keeps it", 0, IDCANCEL, false, false, -1},
      {"a failed write keeps it", 1, 0, true, false, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Rows share one machine, so the store is emptied first; a digest folder left by an earlier
    // row would change what the next write finds.
    fs::remove_all(machine->Host("E:\\tarvokca"));
    Place(k.kim.dn, k.kim);
    // Makes a directory where the key file belongs, so the file cannot be placed. The extra "x" is
    // only there for parent_path to strip, which leaves the host path of signPri.key.
    if (r.writeFails) fs::create_directories(machine->Host(digest + "\\signPri.key\\x").parent_path());
    // A new operator per row starts its box list at zero, so the count below is 1 or 0 for this
    // row alone.
    plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
    // The box that deletes says what: the drive, the entry by its name, and
    // that its certificate and private key go.
    const std::string question = "Drive E:\\ holds an older entry of this certificate, \"" + k.kim.dn +
                                 "\". OK deletes that entry's certificate and private key once the new entry "
                                 "is written.";
    if (r.answer) op.OnMessageBox(question, [&](plat::testop::Win& w) { w.Click(r.answer); });
    EXPECT_EQ(Put("E:\\", k.kim.dn, k.lee, r.overwrite), r.rc) << text;
    ASSERT_EQ(op.MessageBoxes().size(), r.answer ? 1u : 0u);
    if (r.answer) {
      EXPECT_EQ(op.MessageBoxes()[0].type, UINT(MB_OKCANCEL | MB_SYSTEMMODAL));
    }
    EXPECT_EQ(There(older), !r.olderGone);
    EXPECT_EQ(There(digest + "\\signCert.der"), r.rc == 0);  // a failed write lands no file of the entry
    if (r.rc == 0) {
      // One name, and it is lee's: the new entry is listed and the older one no longer is.
      EXPECT_EQ(Dns("E:\\"), Names{k.lee.dn});
    }
  }
  // Holds the code of the last row, the write that could not place its key file.
  EXPECT_EQ(code, CERTMNG_ERR_FILE_OPEN);
}

TEST_F(PriDrive, AWriteLeavesFoldersAloneThatTheSubjectCannotName) {
  const Pki& k = GetPki();
  // "cn=a\b" would name a folder inside another one.
  Place("cn=a\\b", k.kim);
  // Even with overwrite 1 the nested folder stays as it was, because it is not an entry folder
  // directly in the store. The new entry goes to the digest of the whole subject, backslash
  // included.
  ASSERT_EQ(Put("E:\\", "cn=a\\b", k.lee), 0) << text;
  EXPECT_EQ(Read(std::string(kFolder) + "cn=a\\b\\signCert.der"), Str(k.kim.der));
  EXPECT_TRUE(There(kFolder + Sha1("cn=a\\b") + "\\signCert.der"));
  EXPECT_EQ(_PRI_DeleteCertKeyDir_Drv("E:\\", "cn=a\\b", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  // The store folder joined with ".." is the root of the drive, so this name must be turned down
  // before anything is deleted.
  EXPECT_EQ(_PRI_DeleteCertKeyDir_Drv("E:\\", "..", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  EXPECT_TRUE(There(std::string(kFolder) + "cn=a\\b\\signPri.key"));
}

TEST_F(PriDrive, NoToTheOverwriteQuestionWritesNothingNorDoesAFileThatCannotBePlaced) {
  const Pki& k = GetPki();
  const std::string digest = kFolder + Sha1(k.kim.dn);
  ASSERT_EQ(Put("E:\\", k.kim.dn, k.kim), 0);
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox(kDriveSameCertQuestion, [](plat::testop::Win& w) { w.Click(IDNO); });
  // Brings a different certificate and a CaPubs file the stored entry does not have, so a partial
  // write would show in either of the two checks below.
  EXPECT_EQ(Put("E:\\", k.kim.dn, k.lee, 0, "ca"), -1);
  EXPECT_EQ(code, CERTMNG_ERR_ALREADY_STORED);
  EXPECT_FALSE(There(digest + "\\CaPubs"));
  EXPECT_EQ(Read(digest + "\\signCert.der"), Str(k.kim.der));
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].caption, "Error");
  EXPECT_EQ(op.MessageBoxes()[0].type, UINT(MB_YESNO | MB_SYSTEMMODAL));

  // Puts a directory in place of signCert.der, so that file cannot be written although overwriting
  // is allowed. CaPubs must then stay away too: an entry is written whole or not at all.
  fs::remove(machine->Host(digest + "\\signCert.der"));
  fs::create_directories(machine->Host(digest + "\\signCert.der\\x").parent_path());
  EXPECT_EQ(Put("E:\\", k.kim.dn, k.lee, 1, "ca"), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_OPEN);
  EXPECT_FALSE(There(digest + "\\CaPubs"));
}

TEST_F(PriDrive, APutWaitsForTheMediumUntilOkFindsItOrCancel) {
  const Pki& k = GetPki();
  machine->SetDrive('E', plat::DriveType::Removable, false);
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  // Cancel ends the write with the same code that No to the overwrite question gives.
  op.OnMessageBox(kInsertPrompt, [](plat::testop::Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(Put("E:\\", k.kim.dn, k.kim), -1);
  EXPECT_EQ(code, CERTMNG_ERR_ALREADY_STORED);
  // The medium has to be in the drive before the click, or the OK would find it missing and the
  // prompt would come again.
  op.OnMessageBox(kInsertPrompt, [&](plat::testop::Win& w) {
    machine->SetDrive('E', plat::DriveType::Removable, true);
    w.Click(IDOK);
  });
  EXPECT_EQ(Put("E:\\", k.kim.dn, k.kim), 0) << text;
  // The operator spans both writes: one box for the cancelled one and one for the one that went
  // through.
  EXPECT_EQ(op.MessageBoxes().size(), 2u);
  EXPECT_EQ(Dns("E:\\"), Names{k.kim.dn});
}

TEST_F(PriDrive, ADeleteAddressesDigestFoldersAndStopsAtAFileItCannotDelete) {
  const Pki& k = GetPki();
  Place(k.lee.dn, k.lee);  // an older entry: listed, but not deleted by subject
  ASSERT_EQ(Put("E:\\", k.kim.dn, k.kim), 0);
  EXPECT_EQ(Dns("E:\\").size(), 2u);
  // The delete looks for the digest of the subject, and lee's entry lies under the plain name, so
  // nothing is found even though the listing shows it.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_PRI_Drv("E:\\", k.lee.dn.c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  EXPECT_NE(std::string(text).find(k.lee.dn), std::string::npos) << text;

  const std::string digest = kFolder + Sha1(k.kim.dn);
  const fs::path locked = machine->Host(digest + "\\signPri.key");
  // Read permission alone makes this the file the delete stops at; the text must name it. The
  // permissions are given back below so that the same call can be repeated.
  fs::permissions(locked, fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_PRI_Drv("E:\\", k.kim.dn.c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_DELETE);
  EXPECT_NE(std::string(text).find("signPri.key"), std::string::npos) << text;
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
  // A delete that stopped partway can be run again: whatever the first attempt removed does not
  // make this one fail.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_PRI_Drv("E:\\", k.kim.dn.c_str(), &code, text), 0) << text;
  EXPECT_FALSE(There(digest));
  // This call takes the name of the folder instead of the subject behind a digest, so it reaches
  // the older entry the call above could not.
  EXPECT_EQ(_PRI_DeleteCertKeyDir_Drv("E:\\", k.lee.dn.c_str(), &code, text), 0) << text;
  EXPECT_EQ(Dns("E:\\"), Names{});
}

TEST_F(PriDrive, NullDrivesComeFromTheStoresOwnScanByKind) {
  const Pki& k = GetPki();
  nimbra::test::TempDir tmp;
  const std::string log = (tmp.path() / "calls").string();
  setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
  EXPECT_EQ(Put(nullptr, k.kim.dn, k.kim), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  EXPECT_EQ(Dns(""), Names{"rc -1"});
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_PRI_OUT", "E:\\", 1);
  ASSERT_EQ(Put(nullptr, k.kim.dn, k.kim), 0) << text;
  EXPECT_EQ(Dns(nullptr), Names{k.kim.dn});
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_PRI_Drv("", k.kim.dn.c_str(), &code, text), 0) << text;
  Names kinds;
  for (const std::string& line : nimbra::test::CallLines(log, "ZRQV_Get_RemovableDrive_PRI "))
    kinds.push_back(line.substr(line.rfind(' ') + 1));
  // In call order: the write and the listing that found no drive, then the write, the listing and
  // the delete that were given E:\. Writes ask for kind 1, listings and deletes for kind 2.
  EXPECT_EQ(kinds, (Names{"1", "2", "1", "2", "2"}));
  // A drive string of 15 characters, not a root like E:\, is an invalid argument and not a missing
  // drive.
  EXPECT_EQ(Put("E:\\123456789012", k.kim.dn, k.kim), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

}  // namespace
