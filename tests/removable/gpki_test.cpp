// The government layout on the hard disk and on removable drives: entry
// recognition, class by policy, the stem, deletes across both classes, reads,
// and the drive's insert-medium question.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/machine.h>
#include <plat/test_operator.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "gpki/gpki.h"
#include "gpki/walk.h"
#include "list_owners.h"
#include "npki_fixture.h"
#include "write_fault.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::IssueOptions;
using nimbra::test::ScratchMachine;
using nimbra::test::TestCa;

// The certificates the tests store, with the CA that issued them. error holds the first failure,
// and SetUp looks at it before each test.
struct Gov {
  nimbra::test::TempDir tmp;
  std::unique_ptr<TestCa> ca;
  Cert c1, c2, ouOnly, c1Later;  // Class1 policy, Class2 policy, no cn, Class1 with a later expiry
  Cert c1Namesake;               // another subject of c1's cn, Class1
  std::string error;
};

// Takes the subject in openssl's slash form and keeps dn, the text the library is expected to give
// for it: the same parts in reverse order with lower-case types, so /C=KR/O=X/CN=y becomes
// cn=y,o=X,c=KR. Only the first error is kept, since later ones may merely follow from it.
Cert Issue(Gov& g, const std::string& subject, const std::string& dn, const IssueOptions& o) {
  auto issued = g.ca->Issue(subject, o);
  if (issued.der.empty() && g.error.empty()) g.error = subject + ": " + g.ca->error();
  return {issued.der, dn};
}

// Built on first use, shared by the tests of this process and never destroyed. Callers get it
// const, because a change would reach the tests that run later.
const Gov& GetGov() {
  static Gov* g = [] {
    auto* k = new Gov;
    k->ca = std::make_unique<TestCa>(k->tmp.path() / "gov", "/C=KR/O=Government of Korea/OU=GPKI/CN=CA131000001");
    if (!k->ca->ok()) {
      k->error = k->ca->error();
      return k;
    }
    // Policy arc 2.1, here with a further 5 behind it, must lead to Class1 and arc 2.2 to Class2.
    // The end dates are 2029 for c1, 2030 for c2 and 2031 for c1Later, which fixes the order the
    // listings are checked for.
    k->c1 = Issue(*k, "/C=KR/O=Government of Korea/OU=Ministry/CN=gildong",
                  "cn=gildong,ou=Ministry,o=Government of Korea,c=KR",
                  {.enddate = "290101000000Z", .policies = {"1.2.410.100001.2.1.5"}});
    k->c2 = Issue(*k, "/C=KR/O=Government of Korea/OU=Ministry/CN=chulsoo",
                  "cn=chulsoo,ou=Ministry,o=Government of Korea,c=KR",
                  {.enddate = "300101000000Z", .policies = {"1.2.410.100001.2.2"}});
    k->ouOnly = Issue(*k, "/C=KR/O=Government of Korea/OU=Office", "ou=Office,o=Government of Korea,c=KR",
                      {.policies = {"1.2.410.100001.2.1"}});
    k->c1Namesake = Issue(*k, "/C=KR/O=Government of Korea/OU=Office/CN=gildong",
                          "cn=gildong,ou=Office,o=Government of Korea,c=KR", {.policies = {"1.2.410.100001.2.1"}});
    k->c1Later = Issue(*k, "/C=KR/O=Government of Korea/OU=Ministry/CN=younghee",
                       "cn=younghee,ou=Ministry,o=Government of Korea,c=KR",
                       {.enddate = "310101000000Z", .policies = {"1.2.410.100001.2.1"}});
    return k;
  }();
  return *g;
}

constexpr char kC1[] = "C:\\GPKI\\Certificate\\Class1\\";
constexpr char kC2[] = "C:\\GPKI\\Certificate\\Class2\\";
constexpr char kE1[] = "E:\\GPKI\\Certificate\\Class1\\";

// Place writes entry files directly, so listings, reads and deletes are tested without a put,
// while PutHard and PutDrive go through the library. HardDns and DriveDns reduce a listing to its
// subject names in order. code and text hold what the last library call reported.
class Gpki : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "");
    ASSERT_EQ(GetGov().error, "") << "the fixture, not the store, failed";
    // The fake library answers from the environment, and a value left by an earlier test would
    // change what this one sees.
    for (const char* v : {"NIMBRA_FAKE_ZRQV_IsAcceptableCert", "NIMBRA_FAKE_ZRQV_Get_RemovableDrive",
                          "NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT"})
      unsetenv(v);
    machine = std::make_unique<ScratchMachine>();
    machine->SetDrive('E', plat::DriveType::Removable);
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  // The four files of an entry under a class directory (Windows path ending in "\").
  void Place(const std::string& dir, const std::string& stem, const Cert& c, bool env = true) {
    // dir ends in a backslash, so x stands for a file inside it and parent_path gives the folder
    // itself on the host.
    fs::create_directories(machine->Host(dir + "x").parent_path());
    machine->PutFile(dir + stem + "_sig.cer", Str(c.der));
    machine->PutFile(dir + stem + "_sig.key", Str(GetPki().key));
    if (env) {
      machine->PutFile(dir + stem + "_env.cer", Str(c.der));
      machine->PutFile(dir + stem + "_env.key", Str(GetPki().key));
    }
  }
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }
  std::vector<std::string> HardDns(int certClass) {
    HardCertDNList* l = nullptr;
    EXPECT_EQ(ZRQV_GetCertDNListFromHard_GPKI(certClass, &l, &code, text), 0);
    std::unique_ptr<HardCertDNList, HardFree> owned(l);
    std::vector<std::string> dns;
    for (int i = 0; l && i < l->nCount; ++i) {
      dns.push_back(l->ppDNArr[i]);
      EXPECT_EQ(l->pHardCertType[i], 3);
    }
    return dns;
  }
  std::vector<std::string> DriveDns(int certClass, const char* drive) {
    FileCertList* l = nullptr;
    int rc = ZRQV_GetCertKeysFromFile_GPKI_Drv(certClass, drive, &l, &code, text);
    // Ownership is taken before the result is looked at, so a list handed out by a failing call
    // would be freed as well.
    std::unique_ptr<FileCertList, FileFree> owned(l);
    std::vector<std::string> dns;
    // A failure becomes a text such as rc -1, so a test can tell it from a successful listing
    // without entries.
    if (rc != 0) return {"rc " + std::to_string(rc)};
    for (int i = 0; i < l->nCount; ++i) {
      dns.push_back(l->ppDNArr[i]);
      EXPECT_EQ(l->pHardCertType[i], 3);
      EXPECT_EQ(l->pCaPubsLen[i], 0);
    }
    return dns;
  }
  // Stores both pairs, with the same certificate and key in each. dn is passed apart from the
  // certificate, so a test can give a name that the certificate does not carry.
  int PutHard(const Cert& c, const std::string& dn, int overwrite = 1) {
    code = 0;
    const auto& key = GetPki().key;
    return ZRQV_PutCertKeyToHard_GPKI(dn.c_str(), U(c.der), N(c.der), U(key), N(key), U(c.der), N(c.der), U(key),
                                      N(key), nullptr, 0, overwrite, &code, text);
  }
  // Stores the signing pair alone, so the entry has no _env files.
  int PutDrive(const char* drive, const Cert& c, int overwrite = 1) {
    code = 0;
    const auto& key = GetPki().key;
    return ZRQV_PutCertKeyToFile_GPKI_Drv(drive, c.dn.c_str(), U(c.der), N(c.der), U(key), N(key), nullptr, 0,
                                          nullptr, 0, nullptr, 0, overwrite, &code, text);
  }

  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = {};
};

TEST(GpkiNames, AStemIsTheNameBeforeTheFirstLowerCaseSigCerThatEndsIt) {
  // The match is case-sensitive, and the first _sig.cer must also be the end of the name: in
  // a_sig.cer_sig.cer the first one stands in the middle, so the stem is empty. A stem of 300
  // characters is cut to 255.
  struct Row {
    const char* name;
    const char* stem;
  } rows[] = {
      {"gildong_sig.cer", "gildong"},  {"_sig.cer", ""},          {"gildong_SIG.CER", ""},
      {"gildong_sig.cer.bak", ""},     {"a_sig.cer_sig.cer", ""}, {"gildong_env.cer", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(gpki::StemOf(r.name), r.stem) << r.name;
  EXPECT_EQ(gpki::StemOf(std::string(300, 's') + "_sig.cer"), std::string(255, 's'));
}

TEST_F(Gpki, ListingsTakeEntriesWithBothSigningFilesOrderedByExpiry) {
  const Gov& g = GetGov();
  Place(kC1, "gildong", g.c1);
  Place(kC1, "younghee", g.c1Later);
  // This one is no entry once its key file is removed below. The directory dir_sig.cer and the
  // upper-case UP_SIG.CER must be passed over too.
  Place(kC1, "nokey", g.c2);
  fs::remove(machine->Host(std::string(kC1) + "nokey_sig.key"));
  fs::create_directories(machine->Host(std::string(kC1) + "dir_sig.cer"));
  machine->PutFile(std::string(kC1) + "UP_SIG.CER", Str(g.c2.der));
  // An empty certificate lists nothing, yet its pair counts in the capacity.
  machine->PutFile(std::string(kC1) + "blank_sig.cer", "");
  machine->PutFile(std::string(kC1) + "blank_sig.key", Str(GetPki().key));
  // The later expiry comes first: younghee with 2031 before gildong with 2029.
  EXPECT_EQ(HardDns(1), (std::vector<std::string>{g.c1Later.dn, g.c1.dn}));
  EXPECT_TRUE(HardDns(2).empty()) << "a missing class directory lists nothing";
  EXPECT_EQ(gpki::RootDrive(), "C:\\");
  EXPECT_EQ(_GPKI_GetCertCount("C:\\GPKI\\Certificate\\Class1"), 3);
  // Three complete pairs are on the disk: gildong, younghee and blank. The plain listing therefore
  // has capacity 3 and the filtered one 2, but both hold 2 entries, as blank has no certificate in
  // it. A caller must loop to nCount and not to nMaxCount.
  for (auto [filtered, capacity] : {std::pair{false, 3}, std::pair{true, 2}}) {
    HardCertDNList* l = nullptr;
    ASSERT_EQ(filtered ? ZRQV_GetAcceptableCertDNListFromHard_GPKI(1, 0, nullptr, "", &l, &code, text)
                       : ZRQV_GetCertDNListFromHard_GPKI(1, &l, &code, text),
              0);
    std::unique_ptr<HardCertDNList, HardFree> owned(l);
    EXPECT_EQ(l->nCount, 2) << filtered;
    EXPECT_EQ(l->nMaxCount, capacity) << filtered;
  }

  Place(kE1, "gildong", g.c1, false);
  Place(kE1, "younghee", g.c1Later);
  EXPECT_EQ(DriveDns(1, "E:\\"), (std::vector<std::string>{g.c1Later.dn, g.c1.dn}));
  // A class directory that does not exist is a success without entries; a failure would show as rc
  // -1.
  EXPECT_EQ(DriveDns(2, "E:\\"), std::vector<std::string>{});
}

TEST_F(Gpki, TheFilteredListingsLeaveRejectedCertificatesOutAndRefuseANullOut) {
  Place(kC1, "gildong", GetGov().c1);
  Place(kE1, "gildong", GetGov().c1);
  setenv("NIMBRA_FAKE_ZRQV_IsAcceptableCert", "0", 1);
  HardCertDNList* h = nullptr;
  // Rejecting every certificate is no error: the result is 0, and the empty list still has to be
  // freed.
  ASSERT_EQ(ZRQV_GetAcceptableCertDNListFromHard_GPKI(1, 0, nullptr, "", &h, &code, text), 0);
  std::unique_ptr<HardCertDNList, HardFree> hl(h);
  EXPECT_EQ(h->nCount, 0);
  FileCertList* f = nullptr;
  ASSERT_EQ(ZRQV_GetAcceptableCertKeysFromFile_GPKI_Drv(1, "E:\\", 0, nullptr, "", &f, &code, text), 0);
  std::unique_ptr<FileCertList, FileFree> fl(f);
  EXPECT_EQ(f->nCount, 0);
  EXPECT_EQ(ZRQV_GetAcceptableCertDNListFromHard_GPKI(1, 0, nullptr, "", nullptr, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(Gpki, APutChoosesTheClassByPolicyAndTheStemByCnThenOu) {
  const Gov& g = GetGov();
  struct Row {
    const Cert* cert;
    std::string file;
  } rows[] = {
      {&g.c1, std::string(kC1) + "gildong_sig.cer"},
      {&g.c2, std::string(kC2) + "chulsoo_sig.cer"},
      {&g.ouOnly, std::string(kC1) + "Office_sig.cer"},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(PutHard(*r.cert, r.cert->dn), 0) << text;
    EXPECT_TRUE(There(r.file)) << r.file;
    // _sig.cer is 8 characters long; without it the path ends in the stem that the other three
    // files share.
    std::string stem = r.file.substr(0, r.file.size() - 8);
    EXPECT_TRUE(There(stem + "_sig.key") && There(stem + "_env.cer") && There(stem + "_env.key")) << stem;
  }
  // This replaces the gildong entry from the loop without a question, as the subject is the same
  // and overwrite is 1. Spaces around the name and the text after c=KR do not count.
  EXPECT_EQ(PutHard(g.c1, "  cn=gildong,ou=Ministry,o=Government of Korea,c=KR-suffix  "), 0) << "trimmed, cut";
}

TEST_F(Gpki, APutRefusesNamesThatCannotBeAStem) {
  const Gov& g = GetGov();
  // The first name has neither cn nor ou to take a stem from. The others have a cn of two dots, or
  // one with a backslash or a colon, which a Windows file name cannot hold.
  for (const char* dn : {"o=Government of Korea,c=KR", "cn=..,o=x,c=KR", "cn=a\\b,o=x,c=KR", "cn=a:b,o=x,c=KR"}) {
    EXPECT_EQ(PutHard(g.c1, dn), -1) << dn;
    EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT) << dn;
  }
  EXPECT_FALSE(There("C:\\GPKI\\Certificate\\b_sig.cer"));
  EXPECT_EQ(ZRQV_PutCertKeyToHard_GPKI("cn=x", U(g.c1.der), N(g.c1.der), nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                       0, 1, &code, text),
            -1)
      << "no complete pair";
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
}

TEST_F(Gpki, TheOverwriteQuestionKeepsTheEntryOnNo) {
  const Gov& g = GetGov();
  ASSERT_EQ(PutHard(g.c1, g.c1.dn), 0);
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  // Two questions are expected, one from the disk and one from the drive, each from a put with
  // overwrite 0. The first put to each place finds no entry and asks nothing.
  op.OnMessageBox("The same certificate is stored. Replace it?", [](plat::testop::Win& w) { w.Click(IDNO); }, 2);
  EXPECT_EQ(PutHard(g.c1, g.c1.dn, 0), -1);
  EXPECT_EQ(code, CERTMNG_ERR_OVERWRITE_REFUSED);
  ASSERT_EQ(PutDrive("E:\\", g.c1), 0);
  // The same No gives another code here: ALREADY_STORED from a drive, OVERWRITE_REFUSED from the
  // hard disk.
  EXPECT_EQ(PutDrive("E:\\", g.c1, 0), -1);
  EXPECT_EQ(code, CERTMNG_ERR_ALREADY_STORED);
  ASSERT_EQ(op.MessageBoxes().size(), 2u);
  EXPECT_EQ(op.MessageBoxes()[0].caption, "Error");
  EXPECT_EQ(op.MessageBoxes()[0].type, UINT(MB_YESNO | MB_SYSTEMMODAL));
}

// Files are named by the first cn alone: another person of the same cn is
// never written over an entry without a question that says so, whatever the
// overwrite word. No keeps the entry byte for byte; Yes replaces it whole,
// none of its files left beside the new ones.
TEST_F(Gpki, AnEntryOfAnotherSubjectUnderTheSameStemIsReplacedOnlyWhenAgreed) {
  const Gov& g = GetGov();
  const auto& key = GetPki().key;
  // Its cn is gildong as well, so both subjects lead to gildong_sig.cer; only the ou differs,
  // Office against Ministry.
  const Cert& other = g.c1Namesake;
  ASSERT_EQ(PutHard(g.c1, g.c1.dn), 0) << text;  // both pairs
  ASSERT_EQ(PutDrive("E:\\", g.c1), 0) << text;
  // Both class folders are recorded before the questions, to show after four refusals that no file
  // was changed, added or removed.
  const auto hard = nimbra::test::TreeBytes(machine->Host(std::string(kC1) + "x").parent_path());
  const auto drive = nimbra::test::TreeBytes(machine->Host(std::string(kE1) + "x").parent_path());
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  const char* question = "A certificate is already stored there. Overwrite it?";
  // Four answers: overwrite 1 and 0, each on the disk and on the drive. Overwrite 1 spares the
  // question only when the subject is the same.
  op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDNO); }, 4);
  for (int overwrite : {1, 0}) {
    SCOPED_TRACE(overwrite);
    EXPECT_EQ(PutHard(other, other.dn, overwrite), -1);
    EXPECT_EQ(code, CERTMNG_ERR_OVERWRITE_REFUSED);
    EXPECT_EQ(PutDrive("E:\\", other, overwrite), -1);
    EXPECT_EQ(code, CERTMNG_ERR_ALREADY_STORED);
  }
  EXPECT_EQ(op.MessageBoxes().size(), 4u);
  EXPECT_TRUE(nimbra::test::TreeBytes(machine->Host(std::string(kC1) + "x").parent_path()) == hard);
  EXPECT_TRUE(nimbra::test::TreeBytes(machine->Host(std::string(kE1) + "x").parent_path()) == drive);

  op.OnMessageBox(question, [](plat::testop::Win& w) { w.Click(IDYES); });
  // The new entry has no key-management pair, while the old one had. Comparing the whole folder
  // shows that gildong_env.cer and gildong_env.key went with the old entry; left behind, they
  // would join one person's key-management pair to another's signing pair.
  ASSERT_EQ(ZRQV_PutCertKeyToHard_GPKI(other.dn.c_str(), U(other.der), N(other.der), U(key), N(key), nullptr, 0,
                                       nullptr, 0, nullptr, 0, 1, &code, text),
            0)
      << text;
  EXPECT_TRUE(nimbra::test::TreeBytes(machine->Host(std::string(kC1) + "x").parent_path()) ==
              (std::map<std::string, std::string>{{"gildong_sig.cer", Str(other.der)}, {"gildong_sig.key", Str(key)}}))
      << "not the second person's signing pair alone";
  EXPECT_EQ(HardDns(1), std::vector<std::string>{other.dn});
}

TEST_F(Gpki, ADrivePutWaitsForTheMediumUntilOkFindsItOrCancel) {
  const Gov& g = GetGov();
  machine->SetDrive('E', plat::DriveType::Removable, false);
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  const char* prompt = "Insert the storage medium into drive E:\\.";
  op.OnMessageBox(prompt, [](plat::testop::Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(PutDrive("E:\\", g.c1), -1);
  // Cancelling gives the same code as a declined overwrite on a drive, although nothing is stored
  // there.
  EXPECT_EQ(code, CERTMNG_ERR_ALREADY_STORED);
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].caption, "Confirm");
  EXPECT_EQ(op.MessageBoxes()[0].type, UINT(MB_OKCANCEL | MB_SYSTEMMODAL));
  // The medium is inserted while the question is open and before OK is clicked, so the check that
  // follows OK finds it.
  op.OnMessageBox(prompt, [&](plat::testop::Win& w) {
    machine->SetDrive('E', plat::DriveType::Removable, true);
    w.Click(IDOK);
  });
  EXPECT_EQ(PutDrive("E:\\", g.c1), 0) << text;
  EXPECT_TRUE(There(std::string(kE1) + "gildong_sig.cer"));
}

TEST_F(Gpki, DriveTextsAreCheckedAndAMissingDriveIsReported) {
  const Gov& g = GetGov();
  EXPECT_EQ(PutDrive("E:\\123456789012", g.c1), -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT);
  // When the caller names no drive, the utility library is asked for one. The fake's answer 0 ends
  // in NO_DRIVE; with answer 1 the text in the OUT variable is used as the drive.
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive", "0", 1);
  EXPECT_EQ(PutDrive(nullptr, g.c1), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  EXPECT_EQ(DriveDns(1, ""), std::vector<std::string>{"rc -1"});
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive", "1", 1);
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT", "E:\\", 1);
  EXPECT_EQ(PutDrive(nullptr, g.c1), 0) << text;
  EXPECT_EQ(DriveDns(1, nullptr), std::vector<std::string>{g.c1.dn});
}

TEST_F(Gpki, ADeleteRemovesEveryMatchInBothClasses) {
  const Gov& g = GetGov();
  // The file names differ from the cn, and two lies in Class2 with a Class1 certificate: the
  // delete goes by the certificate's subject, compared without regard to case, and not by file
  // name or policy.
  Place(kC1, "one", g.c1);
  Place(kC2, "two", g.c1);
  Place(kC2, "other", g.c2);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_GPKI("CN=GILDONG,ou=Ministry,o=Government of Korea,c=KR", &code, text), 0);
  for (const char* f : {"one_sig.cer", "one_sig.key", "one_env.cer", "one_env.key"})
    EXPECT_FALSE(There(std::string(kC1) + f)) << f;
  EXPECT_FALSE(There(std::string(kC2) + "two_sig.cer"));
  EXPECT_TRUE(There(std::string(kC2) + "other_sig.cer"));
  // No entry matches any more, which is reported as an error and not passed over as done.
  EXPECT_EQ(ZRQV_DeleteCertKeyFromHard_GPKI(g.c1.dn.c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
}

TEST_F(Gpki, ADriveDeleteReportsTheFirstFileItCannotDelete) {
  const Gov& g = GetGov();
  // The entry has no _env files, so the delete fails at gildong_env.cer. The two signing files are
  // gone by then and are not restored, so a failed result can still mean that the entry no longer
  // exists.
  Place(kE1, "gildong", g.c1, false);
  EXPECT_EQ(ZRQV_DeleteCertKeyFromFile_GPKI_Drv("E:\\", g.c1.dn.c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_DELETE);
  EXPECT_NE(std::string(text).find("gildong_env.cer"), std::string::npos) << text;
  EXPECT_FALSE(There(std::string(kE1) + "gildong_sig.cer"));
  EXPECT_FALSE(There(std::string(kE1) + "gildong_sig.key"));
}

TEST_F(Gpki, AReadTakesTheFirstMatchWithItsFilesAndIssuer) {
  const Gov& g = GetGov();
  Place(kC2, "gildong", g.c1, false);
  // A marker that is not null: after the failed read below, null can only be there because the
  // call wrote it.
  CertKeyDerData* raw = reinterpret_cast<CertKeyDerData*>(8);
  ASSERT_EQ(ZRQV_GetCertKeyDerDataFromHard_GPKI(g.c1.dn.c_str(), &raw, &code, text), 0) << text;
  OwnedCertKeyDerData d(raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d->pCert), d->nCertLen), Str(g.c1.der));
  EXPECT_EQ(d->nKeyLen, N(GetPki().key));
  EXPECT_EQ(d->nKmCertLen, 0);
  EXPECT_EQ(d->nCaPubsLen, 0);
  EXPECT_EQ(d->nHardCertType, 3);
  EXPECT_EQ(d->nOrigin, 9);
  EXPECT_EQ(std::string(d->szSubjectDN), g.c1.dn);
  EXPECT_NE(std::string(d->szIssuerDN).find("CA131000001"), std::string::npos);
  // A key of 2049 bytes makes the whole read fail, and no partial data is handed out. The first
  // result belongs to d, so raw can be set to the marker again without losing it.
  machine->PutFile(std::string(kC2) + "gildong_sig.key", std::string(2049, 'k'));
  raw = reinterpret_cast<CertKeyDerData*>(8);
  EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHard_GPKI(g.c1.dn.c_str(), &raw, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_CERT_DECODE);
  EXPECT_EQ(raw, nullptr);
  // No stored entry has this subject; the read reports that with the same code as a delete that
  // finds nothing.
  EXPECT_EQ(ZRQV_GetCertKeyDerDataFromHard_GPKI(g.c2.dn.c_str(), &raw, &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_DELETE_FAILED);
}

}  // namespace
