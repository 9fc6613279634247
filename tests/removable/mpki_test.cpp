// The defence layout on the hard disk and on removable drives: the usage
// selector of the filtered listings, both write orders, deletes, reads and the
// folder-name rule for entry names.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <plat/test_operator.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_calls.h"
#include "list_owners.h"
#include "mpki/mpki.h"
#include "npki_fixture.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::ScratchMachine;
using Names = std::vector<std::string>;

// Both roots end in a backslash, so tests append an entry name directly.
constexpr char kHardUser[] = "C:\\Program Files\\MPKI\\USER\\";
constexpr char kDriveUser[] = "E:\\MPKI\\USER\\";
// The operator picks its scripted answer by this text, so it has to match the message box of the
// store word for word.
constexpr char kSameCertQuestion[] = "The same certificate is stored. Replace it?";

// What one entry folder holds: a signing and a key-management certificate
// (null: that pair is absent).
struct Entry {
  const Cert* sign = nullptr;
  const Cert* km = nullptr;
};

// Each test gets a fresh scratch machine with a hard disk and a removable drive E. The helpers
// turn listings into plain name vectors, and code and text receive what the last call reported.
class Mpki : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed";
    // The fake library is steered through these variables. They are cleared here as well as in
    // TearDown, so a value inherited from the shell cannot change the first test.
    for (const char* v : {"NIMBRA_FAKE_ZRQV_IsAcceptableCert", "NIMBRA_FAKE_ZRQV_Get_RemovableDrive",
                          "NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT", "NIMBRA_FAKE_LOG"})
      unsetenv(v);
    // The layout's writes go where the process itself may write.
    machine = std::make_unique<ScratchMachine>(
        nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh});
    machine->SetDrive('E', plat::DriveType::Removable);
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  void TearDown() override {
    for (const char* v : {"NIMBRA_FAKE_ZRQV_IsAcceptableCert", "NIMBRA_FAKE_ZRQV_Get_RemovableDrive",
                          "NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT", "NIMBRA_FAKE_LOG"})
      unsetenv(v);
  }
  // Writes the files straight to the host folder, past the store's own write path. A null
  // certificate skips its key too. Files already in the folder are left alone, so a second Place
  // over an entry does not reset files it does not write, such as CaPubs. Both pairs use the same
  // key bytes.
  void Place(const std::string& user, const std::string& name, Entry e) {
    const std::string dir = user + name + "\\";
    fs::create_directories(machine->Host(dir + "x").parent_path());
    const std::string key = Str(GetPki().key);
    if (e.sign) machine->PutFile(dir + "signCert.der", Str(e.sign->der));
    if (e.sign) machine->PutFile(dir + "signPri.key", key);
    if (e.km) machine->PutFile(dir + "kmCert.der", Str(e.km->der));
    if (e.km) machine->PutFile(dir + "kmPri.key", key);
  }
  // Also true for a folder, which the delete tests rely on.
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }
  std::string Read(const std::string& winpath) const {
    return nimbra::test::ReadText(machine->Host(winpath));
  }

  // usage < 0: the plain listing.
  Names HardDns(int usage = -1) {
    HardCertDNList* l = nullptr;
    int rc = usage < 0 ? ZRQV_GetCertDNListFromHard_MPKI(&l, &code, text)
                       : ZRQV_GetAcceptableCertDNListFromHard_MPKI(0, usage, nullptr, "", &l, &code, text);
    // Taken over before rc is checked, so the list is released on the failure path too.
    std::unique_ptr<HardCertDNList, HardFree> owned(l);
    // A failed call comes back as a single pseudo name such as "rc -1". It therefore cannot be
    // mistaken for an empty listing, and a test can expect it directly.
    if (rc != 0) return {"rc " + std::to_string(rc)};
    Names dns;
    for (int i = 0; i < l->nCount; ++i) {
      dns.push_back(l->ppDNArr[i]);
      EXPECT_EQ(l->pHardCertType[i], 4);
    }
    return dns;
  }
  // Each listed entry as its subject and which fields it carries ("s" signing
  // pair, "k" key-management pair).
  Names DriveDns(const char* drive, int usage = -1) {
    FileCertList* l = nullptr;
    int rc = usage < 0 ? ZRQV_GetCertKeysFromFile_MPKI_Drv(drive, &l, &code, text)
                       : ZRQV_GetAcceptableCertKeysFromFile_MPKI_Drv(drive, 0, usage, nullptr, "", &l, &code, text);
    std::unique_ptr<FileCertList, FileFree> owned(l);
    if (rc != 0) return {"rc " + std::to_string(rc)};
    Names dns;
    for (int i = 0; i < l->nCount; ++i) {
      // A letter appears only if both the certificate and the key have a length, so half a pair
      // shows as nothing.
      std::string parts = std::string(l->pCertLen[i] && l->pKeyLen[i] ? "s" : "") +
                          (l->pKmCertLen[i] && l->pKmKeyLen[i] ? "k" : "");
      dns.push_back(std::string(l->ppDNArr[i]) + " " + parts);
      EXPECT_EQ(l->pHardCertType[i], 4);
    }
    return dns;
  }
  // Stores the same certificate and key as signing pair and as key-management pair, so a
  // successful put writes four files, plus CaPubs when caPubs is not empty. code is reset first so
  // that an old error cannot satisfy a later check.
  int PutHard(const std::string& dn, const Cert& c, int overwrite = 1, const std::string& caPubs = "") {
    code = 0;
    const auto& k = GetPki().key;
    return ZRQV_PutCertKeyToHard_MPKI(dn.c_str(), U(c.der), N(c.der), U(k), N(k), U(c.der), N(c.der), U(k), N(k),
                                      U(caPubs), static_cast<int>(caPubs.size()), overwrite, &code, text);
  }
  // Unlike PutHard this gives no key-management pair, so entries it writes are listed with "s"
  // alone.
  int PutDrive(const char* drive, const std::string& dn, const Cert& c, int overwrite = 1,
               const std::string& caPubs = "") {
    code = 0;
    const auto& k = GetPki().key;
    return ZRQV_PutCertKeyToFile_MPKI_Drv(drive, dn.c_str(), U(c.der), N(c.der), U(k), N(k), nullptr, 0, nullptr, 0,
                                          U(caPubs), static_cast<int>(caPubs.size()), overwrite, &code, text);
  }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = {};
};

// Joins the sorted names into one string, which makes a comparison independent of listing order
// while duplicates still count.
std::string Sorted(Names v) {
  std::sort(v.begin(), v.end());
  std::string all;
  for (const std::string& s : v) all += s + ";";
  return all;
}

TEST_F(Mpki, TheUsageSelectorChoosesTheJudgingPairOnDiskAndOnDrives) {
  const Pki& k = GetPki();
  EXPECT_EQ(HardDns(), Names{}) << "a missing USER folder lists nothing";
  // Both stores get the same four folders: two pairs, key-management only, signing only, and a
  // signing certificate whose key is removed again. A loose certificate directly under USER
  // belongs to no entry and must not be listed.
  for (const char* user : {kHardUser, kDriveUser}) {
    Place(user, "both", {&k.kim, &k.lee});
    Place(user, "kmonly", {nullptr, &k.park});
    Place(user, "signonly", {&k.hong256, nullptr});
    Place(user, "nokey", {&k.hong1, nullptr});
    fs::remove(machine->Host(std::string(user) + "nokey\\signPri.key"));
    machine->PutFile(std::string(user) + "loose.der", Str(k.kim.der));
  }
  const std::string kim = k.kim.dn, lee = k.lee.dn, park = k.park.dn, hong = k.hong256.dn;
  // Usage 2 gives the same result as the plain listing: kmonly is absent because it has no signing
  // pair. With usage 4 it appears, and the entry "both" is named lee on the disk but kim on the
  // drive.
  struct Row {
    int usage;  // -1: the plain listing
    Names hard, drive;
  } rows[] = {
      {-1, {hong, kim}, {hong + " s", kim + " sk"}},
      {2, {hong, kim}, {hong + " s", kim + " sk"}},
      // Usage 4: the disk judges by the key-management certificate where both
      // its files are there; a drive tries the signing pair first.
      {4, {hong, lee, park}, {hong + " s", kim + " sk", park + " k"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("usage " + std::to_string(r.usage));
    // Compared without order, since these rows are about which entries appear; the order has its
    // own check after the loop.
    EXPECT_EQ(Sorted(HardDns(r.usage)), Sorted(r.hard));
    EXPECT_EQ(Sorted(DriveDns("E:\\", r.usage)), Sorted(r.drive));
  }
  EXPECT_EQ(HardDns(), (Names{hong, kim})) << "latest expiry first";
  // An entry whose signing certificate is empty lists nothing, yet the plain
  // listing's capacity counts its pair; a filtered one counts what it accepts.
  machine->PutFile(std::string(kHardUser) + "blank\\signCert.der", "");
  machine->PutFile(std::string(kHardUser) + "blank\\signPri.key", Str(k.key));
  // The plain listing reserves 3 places, for both, signonly and blank; nokey lacks its key and
  // kmonly a signing pair. The filtered one reserves 2. Both fill only 2, so nMaxCount may exceed
  // nCount and must not be used as the number of entries.
  for (auto [usage, capacity] : {std::pair{-1, 3}, std::pair{2, 2}}) {
    HardCertDNList* l = nullptr;
    ASSERT_EQ(usage < 0 ? ZRQV_GetCertDNListFromHard_MPKI(&l, &code, text)
                        : ZRQV_GetAcceptableCertDNListFromHard_MPKI(0, usage, nullptr, "", &l, &code, text),
              0);
    std::unique_ptr<HardCertDNList, HardFree> owned(l);
    EXPECT_EQ(l->nCount, 2) << usage;
    EXPECT_EQ(l->nMaxCount, capacity) << usage;
  }
  // With the filter refusing each certificate, the lists are empty but the calls still succeed; a
  // failure would show as "rc -1".
  setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0", 1);
  EXPECT_EQ(HardDns(4), Names{});
  EXPECT_EQ(DriveDns("E:\\", 4), Names{});
  // A null place for the result is an argument error, on the disk and on a drive.
  EXPECT_EQ(ZRQV_GetAcceptableCertDNListFromHard_MPKI(0, 2, nullptr, "", nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ZRQV_GetAcceptableCertKeysFromFile_MPKI_Drv("E:\\", 0, 2, nullptr, "", nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(Mpki, TheFilteredDriveListingCountsByTheRuleItFillsWithAndStopsAtCapacity) {
  const Pki& k = GetPki();
  // The disk's rule would judge this entry by its unreadable key-management
  // certificate and leave no room for it; the pair filler takes its signing pair.
  Place(kDriveUser, "a", {&k.kim, nullptr});
  // An empty certificate beside a real key: both key-management files exist, yet the pair cannot
  // be read.
  machine->PutFile(std::string(kDriveUser) + "a\\kmCert.der", "");
  machine->PutFile(std::string(kDriveUser) + "a\\kmPri.key", Str(k.key));
  // Only "s" is shown because the empty key-management certificate has no length.
  EXPECT_EQ(DriveDns("E:\\", 4), Names{k.kim.dn + " s"});

  Place(kDriveUser, "b", {&k.lee, nullptr});
  FileCertList* l = nullptr;
  // Room for one entry while the folder now holds two, a and b, so the fillers have to stop by
  // themselves.
  ASSERT_EQ(ZRQV_InitFileCertList(1, &l), 0);
  std::unique_ptr<FileCertList, FileFree> owned(l);
  // Starts the filling from the first slot, whatever the init call left in the count.
  l->nCount = 0;
  EXPECT_EQ(_MPKI_GetValidCertCount_Drv(l, "E:\\MPKI"), 1);
  // The list is already full from the call before, so this one adds nothing and returns 0. The
  // count staying at 1 shows that the second entry was not written past the end.
  EXPECT_EQ(_MPKI_GetAcceptableValidCertCount_Drv(0, 4, nullptr, "", l, "E:\\MPKI"), 0);
  EXPECT_EQ(l->nCount, 1);
}

TEST_F(Mpki, AHardDiskPutWritesTheGivenFilesUnderTheTrimmedCutName) {
  const Pki& k = GetPki();
  const std::string dir = std::string(kHardUser) + k.kim.dn + "\\";
  // The leading blanks, the " -0012345" tail and the trailing blank and tab must all vanish,
  // because dir is built from the bare name.
  ASSERT_EQ(PutHard("  " + k.kim.dn + " -0012345 \t", k.kim, 1, "ca"), 0) << text;
  for (const char* f : {"signCert.der", "signPri.key", "kmCert.der", "kmPri.key"})
    EXPECT_TRUE(There(dir + f)) << f;
  EXPECT_EQ(Read(dir + "CaPubs"), "ca");

  // Only the files given are rewritten.
  ASSERT_EQ(ZRQV_PutCertKeyToHard_MPKI(k.kim.dn.c_str(), U(k.lee.der), N(k.lee.der), U(k.key), N(k.key), nullptr, 0,
                                       nullptr, 0, nullptr, 0, 1, &code, text),
            0);
  // Only the signing certificate changed. The null key-management and CaPubs arguments left the
  // stored files alone instead of deleting them.
  EXPECT_EQ(Read(dir + "signCert.der"), Str(k.lee.der));
  EXPECT_EQ(Read(dir + "kmCert.der"), Str(k.kim.der));
  EXPECT_EQ(Read(dir + "CaPubs"), "ca");

  // Answers message boxes by script. An unexpected box or a missing one is meant to surface
  // through the gtest failure hook.
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnMessageBox(kSameCertQuestion, [](plat::testop::Win& w) { w.Click(IDNO); });
  // With overwrite 0 the store asks first, even though the stored signing certificate is lee's at
  // this point and the new one is kim's. Answering No must leave lee's in place.
  EXPECT_EQ(PutHard(k.kim.dn, k.kim, 0), -1);
  EXPECT_EQ(code, CERTMNG_ERR_OVERWRITE_REFUSED);
  EXPECT_EQ(Read(dir + "signCert.der"), Str(k.lee.der));
  op.OnMessageBox(kSameCertQuestion, [](plat::testop::Win& w) { w.Click(IDYES); });
  EXPECT_EQ(PutHard(k.kim.dn, k.kim, 0), 0);
  EXPECT_EQ(Read(dir + "signCert.der"), Str(k.kim.der));
  // One question for each of the two puts with overwrite 0, the refused and the accepted one.
  ASSERT_EQ(op.MessageBoxes().size(), 2u);
  EXPECT_EQ(op.MessageBoxes()[0].type, UINT(MB_YESNO | MB_SYSTEMMODAL));
}

TEST_F(Mpki, PutsRefuseNamesThatAreNotOneFolderAndIncompletePairs) {
  const Pki& k = GetPki();
  // An empty name, a parent folder, a climbing path, and names with a slash, a colon or a
  // wildcard. None of them is a single folder name, so each is refused as an argument before the
  // file system is touched.
  for (const char* dn : {"", "..", "cn=a\\..\\..\\x", "cn=a/b", "cn=a:b", "cn=a*"}) {
    SCOPED_TRACE(dn);
    EXPECT_EQ(PutHard(dn, k.kim), -1);
    EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(PutDrive("E:\\", dn, k.kim), -1);
    EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  }
  EXPECT_FALSE(There("C:\\Program Files\\MPKI")) << "nothing is created for a refused name";
  EXPECT_FALSE(There("E:\\MPKI"));
  // Both pairs are incomplete: the signing certificate has a null key, and the key-management key
  // has a pointer but length 0. A length of 0 therefore counts as absent even when the pointer is
  // set.
  EXPECT_EQ(ZRQV_PutCertKeyToHard_MPKI(k.kim.dn.c_str(), U(k.kim.der), N(k.kim.der), nullptr, 0, U(k.kim.der),
                                       N(k.kim.der), U(k.key), 0, nullptr, 0, 1, &code, text),
            -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  // A null name is refused with the same code although the signing pair is complete.
  EXPECT_EQ(ZRQV_PutCertKeyToHard_MPKI(nullptr, U(k.kim.der), N(k.kim.der), U(k.key), N(k.key), nullptr, 0, nullptr,
                                       0, nullptr, 0, 1, &code, text),
            -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

// A file of the entry that cannot be placed stops the write before any file
// of it lands, on the disk and on a drive alike.
TEST_F(Mpki, AFileThatCannotBePlacedLeavesNoFileOfTheEntry) {
  const Pki& k = GetPki();
  // A folder where signCert.der goes stops the write at that file.
  for (const char* user : {kHardUser, kDriveUser})
    fs::create_directories(machine->Host(std::string(user) + k.kim.dn + "\\signCert.der\\x").parent_path());
  // The folder named signCert.der makes that file impossible to create, even with overwriting
  // allowed.
  EXPECT_EQ(PutHard(k.kim.dn, k.kim, 1, "ca"), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_OPEN);
  // CaPubs could have been written without trouble, so its absence shows that the put stopped
  // before it.
  EXPECT_FALSE(There(std::string(kHardUser) + k.kim.dn + "\\CaPubs"));
  EXPECT_EQ(PutDrive("E:\\", k.kim.dn, k.kim, 1, "ca"), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_OPEN);
  // On the drive the message is also checked for the name of the blocking file.
  EXPECT_NE(std::string(text).find("signCert.der"), std::string::npos) << text;
  EXPECT_FALSE(There(std::string(kDriveUser) + k.kim.dn + "\\CaPubs"));
}

TEST_F(Mpki, ADrivePutWaitsForTheMediumKeepsItsNameUntrimmedAndAsksBeforeOverwriting) {
  const Pki& k = GetPki();
  // The last argument takes the medium out: the drive letter exists but there is nothing in it.
  machine->SetDrive('E', plat::DriveType::Removable, false);
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  const char* prompt = "Insert the storage medium into drive E:\\.";
  op.OnMessageBox(prompt, [](plat::testop::Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(PutDrive("E:\\", k.kim.dn, k.kim), -1);
  // Cancelling the prompt gives the same code as refusing an overwrite further down. Only the
  // text, which names the drive, tells the two apart.
  EXPECT_EQ(code, CERTMNG_ERR_ALREADY_STORED);
  EXPECT_NE(std::string(text).find("E:\\"), std::string::npos) << text;
  // The medium is put in before OK is clicked, so the drive is ready when the put continues. In
  // the other order it could still find the drive empty.
  op.OnMessageBox(prompt, [&](plat::testop::Win& w) {
    machine->SetDrive('E', plat::DriveType::Removable, true);
    w.Click(IDOK);
  });
  ASSERT_EQ(PutDrive("E:\\", " " + k.kim.dn + " -0012345", k.kim), 0) << text;
  // The leading blank is part of the folder name here, while the " -0012345" tail is cut. The hard
  // disk put removes both.
  EXPECT_TRUE(There(std::string(kDriveUser) + " " + k.kim.dn + "\\signPri.key"));
  // A drive listing shows the subject from the certificate, so the blank in the folder name does
  // not appear.
  EXPECT_EQ(DriveDns("E:\\"), Names{k.kim.dn + " s"});

  op.OnMessageBox(kSameCertQuestion, [](plat::testop::Win& w) { w.Click(IDNO); });
  // The name needs the same leading blank to hit the stored entry. Refusing keeps kim's
  // certificate although lee's was offered.
  EXPECT_EQ(PutDrive("E:\\", " " + k.kim.dn, k.lee, 0), -1);
  EXPECT_EQ(code, CERTMNG_ERR_ALREADY_STORED);
  EXPECT_EQ(Read(std::string(kDriveUser) + " " + k.kim.dn + "\\signCert.der"), Str(k.kim.der));
}

TEST_F(Mpki, NullDrivesAreChosenByKindAndNoneIsReported) {
  const Pki& k = GetPki();
  nimbra::test::TempDir tmp;
  const std::string log = (tmp.path() / "calls").string();
  // The fake library writes its calls to this file, which lets the test see the kind of drive that
  // was requested.
  setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
  // The drive the fake hands back when the store asks it for one.
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT", "E:\\", 1);
  ASSERT_EQ(PutDrive(nullptr, k.kim.dn, k.kim), 0) << text;
  // An empty drive text is treated like a null one: the store asks for a drive. The delete below
  // uses null, and the failing delete later uses the empty text.
  EXPECT_EQ(DriveDns(""), Names{k.kim.dn + " s"});
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_MPKI_Drv(nullptr, k.kim.dn.c_str(), &code, text), 0) << text;
  Names kinds;
  // The kind is the last word of a logged call, so the text after the final blank is kept. The
  // put, the listing and the delete add one line each, in that order.
  for (const std::string& line : nimbra::test::CallLines(log, "ZRQV_Get_RemovableDrive "))
    kinds.push_back(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(kinds, (Names{"1", "2", "2"})) << "any drive to write, certificate drives to list and delete";

  // From here the fake reports that it found no drive. The put, the listing and the delete must
  // each pass that on as their own error.
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive", "0", 1);
  EXPECT_EQ(PutDrive(nullptr, k.kim.dn, k.kim), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  EXPECT_EQ(DriveDns(nullptr), Names{"rc -1"});
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_MPKI_Drv("", k.kim.dn.c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  // Fifteen characters that begin with a valid drive are still refused as an argument, and not
  // shortened to E:\.
  EXPECT_EQ(PutDrive("E:\\123456789012", k.kim.dn, k.kim), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(Mpki, DeletesWipeTheFilesAndReportWhatStays) {
  const Pki& k = GetPki();
  for (const char* user : {kHardUser, kDriveUser}) {
    Place(user, "gone", {&k.kim, &k.kim});
    Place(user, "withsub", {&k.kim, nullptr});
    // Creates the folder sub, empty, inside the entry. parent_path drops the dummy "x".
    fs::create_directories(machine->Host(std::string(user) + "withsub\\sub\\x").parent_path());
  }
  // Both pairs are stored, so removing the folder requires that the signing and the key-management
  // files are deleted first.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_MPKI("gone", &code, text), 0) << text;
  EXPECT_FALSE(There(std::string(kHardUser) + "gone"));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_MPKI_Drv("E:\\", "gone", &code, text), 0) << text;
  EXPECT_FALSE(There(std::string(kDriveUser) + "gone"));

  // A subfolder keeps the entry folder: a failure on the disk, none on a drive.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_MPKI("withsub", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FOLDER_REMOVE);
  // The error concerns only the folder: the certificate is already gone when the call returns -1,
  // so a failed delete does not mean an untouched entry.
  EXPECT_FALSE(There(std::string(kHardUser) + "withsub\\signCert.der"));
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_MPKI_Drv("E:\\", "withsub", &code, text), 0) << text;
  EXPECT_FALSE(There(std::string(kDriveUser) + "withsub\\signCert.der"));

  // "gone" was deleted above and the others are not single folder names. "withsub\sub" does exist,
  // so its refusal comes from the form of the name and not from a missing folder.
  for (const char* name : {"gone", "..", "a\\b", "withsub\\sub"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_MPKI(name, &code, text), -1);
    EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
    EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_MPKI_Drv("E:\\", name, &code, text), -1);
    EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  }
  // The folder is still there, so the refused path was not acted upon.
  EXPECT_TRUE(There(std::string(kHardUser) + "withsub\\sub"));
}

TEST_F(Mpki, ADriveDeleteStopsAtAFileItCannotDelete) {
  const Pki& k = GetPki();
  Place(kDriveUser, "ro", {&k.kim, nullptr});
  const fs::path locked = machine->Host(std::string(kDriveUser) + "ro\\signPri.key");
  // Leaves the owner read access only, which makes the key the file that blocks the delete.
  fs::permissions(locked, fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_MPKI_Drv("E:\\", "ro", &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_DELETE);
  // The message has to name the file that stayed, since the code alone does not say which one it
  // was.
  EXPECT_NE(std::string(text).find("signPri.key"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(locked));
  // Gives the access back so that the cleanup of the scratch folder is not hindered.
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(Mpki, AReadTakesEitherPairAndRefusesBrokenFiles) {
  const Pki& k = GetPki();
  Place(kHardUser, "kmonly", {nullptr, &k.park});
  // An empty CaPubs is accepted and read as length 0, whereas an empty signCert.der is refused
  // further down.
  machine->PutFile(std::string(kHardUser) + "kmonly\\CaPubs", "");
  CertKeyDerData* raw = nullptr;
  ASSERT_EQ(ZRQV_GetCertKeyDerDataFromHard_MPKI("kmonly", &raw, &code, text), 0) << text;
  {
    // Owns the data within this block only, so it is released before raw is used again in the
    // loop.
    OwnedCertKeyDerData d(raw);
    EXPECT_EQ(d->nCertLen, 0);
    EXPECT_EQ(d->nCaPubsLen, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d->pKmCert), d->nKmCertLen), Str(k.park.der));
    EXPECT_EQ(d->nKmKeyLen, N(k.key));
    EXPECT_EQ(std::string(d->szSubjectDN), "kmonly") << "the name it was asked for";
    // The subject field repeats the requested name, while the issuer has to come from the
    // certificate, here the key-management one because there is no other.
    EXPECT_NE(std::string(d->szIssuerDN).find("yessign"), std::string::npos) << d->szIssuerDN;
    EXPECT_EQ(d->nHardCertType, 4);
    EXPECT_EQ(d->nOrigin, 9);
  }
  // Each row replaces or adds one file in an otherwise readable entry. The two long ones are a
  // single byte past 2,048 and 8,192. The four cases share one error code, so a caller cannot tell
  // a bad size from bad content.
  struct Row {
    const char* file;
    std::string bytes;
  } broken[] = {
      {"signCert.der", ""},
      {"signPri.key", std::string(2049, 'k')},
      {"CaPubs", std::string(8193, 'c')},
      {"signCert.der", "not a certificate"},
  };
  for (const Row& r : broken) {
    SCOPED_TRACE(std::string(r.file) + " of " + std::to_string(r.bytes.size()) + " bytes");
    Place(kHardUser, "e", {&k.kim, nullptr});
    machine->PutFile(std::string(kHardUser) + "e\\" + r.file, r.bytes);
    // A marker that is not dereferenced, set again for each row, so the null check below proves
    // that the failing call cleared it.
    raw = reinterpret_cast<CertKeyDerData*>(8);
    EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHard_MPKI("e", &raw, &code, text), -1);
    EXPECT_EQ(code, CERTMNG_ERR_CERT_DECODE);
    EXPECT_EQ(raw, nullptr);
    // Place does not rewrite CaPubs, so without this the oversized file of the third row would
    // remain and make the fourth fail for the wrong reason.
    fs::remove_all(machine->Host(std::string(kHardUser) + "e"));
  }
  Place(kHardUser, "halves", {&k.kim, &k.kim});
  // Leaves a signing certificate without its key and a key-management key without its certificate.
  // Two halves of different pairs do not make a readable entry.
  fs::remove(machine->Host(std::string(kHardUser) + "halves\\signPri.key"));
  fs::remove(machine->Host(std::string(kHardUser) + "halves\\kmCert.der"));
  // The last name would resolve to the good entry kmonly if the path were followed, so its failure
  // shows that the name itself is refused. These cases report a different code from the broken
  // files above.
  for (const char* name : {"halves", "missing", "..", "kmonly\\..\\kmonly"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHard_MPKI(name, &raw, &code, text), -1);
    EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
  }
}

}  // namespace
