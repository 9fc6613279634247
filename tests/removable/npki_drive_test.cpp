// The national layout on removable drives: listings through the fillers in
// both text forms, the write with its insert and overwrite questions, the
// delete that stops at a file it cannot remove, and the drive choice.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/machine.h>
#include <plat/test_operator.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_calls.h"
#include "list_owners.h"
#include "npki/core.h"
#include "npki/drive_store.h"
#include "npki_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace certmng;
using namespace npki_test;
using nimbra::test::ScratchMachine;

// Runs the calls of the NPKI store against a scratch machine with simulated drives, in the narrow
// and the UTF-16 form. The fixture puts a fake utility library in place, which answers the drive
// choice from environment variables and logs how it was called. Tests lay out entries with
// PlaceEntry or store them with Put, then look at the result through Dns, There or the files
// themselves. The members code and text are shared by these helpers and overwritten from call to
// call, so a check on them belongs directly after the call it is about.
constexpr char kENpki[] = "E:\\NPKI";

using List = std::unique_ptr<FileCertList, FileFree>;

class NpkiDrive : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so a broken key fixture is not
  // reported as a store error. The environment outlives a test and TearDown drops just the log
  // variable, so answers set by an earlier test are cleared here.
  void SetUp() override {
    ASSERT_EQ(GetPki().error, "") << "the fixture, not the store, failed";
    for (const char* v : {"NIMBRA_FAKE_ZRQV_IsAcceptableCert", "NIMBRA_FAKE_ZRQV_Get_RemovableDrive",
                          "NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT"})
      unsetenv(v);
    machine = std::make_unique<ScratchMachine>();
    // The last argument tells whether a medium is present: D is an empty CD-ROM drive, while E and
    // F are ready.
    machine->SetDrive('D', plat::DriveType::CdRom, false);
    machine->SetDrive('E', plat::DriveType::Removable);
    machine->SetDrive('F', plat::DriveType::Fixed);
    log = tmp.path() / "calls.log";
    // The log lies in this test's own temporary directory, so DriveKinds does not pick up calls of
    // other tests.
    setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
    UseFakeUtility();
  }
  void TearDown() override { unsetenv("NIMBRA_FAKE_LOG"); }
  void UseFakeUtility() {
    PlaceLibrary(*machine, nimbra::test::BuildLibDir() / ".." / "fakes" / "libfake_NimbraUtil_QM.so",
                 "libNimbraUtil_QM.so");
  }
  // The kinds of drive the calls asked the utility library for.
  std::string DriveKinds() const {
    // Takes what follows the last blank of a logged call, so calls with kinds 2 and then 1 give "2
    // 1 ", with a blank after the last one too. The blank at the end of the searched name keeps
    // ZRQV_Get_RemovableDrive_PRI from matching.
    std::string kinds;
    for (const std::string& line : nimbra::test::CallLines(log, "ZRQV_Get_RemovableDrive "))
      kinds += line.substr(line.rfind(' ') + 1) + " ";
    return kinds;
  }
  bool There(const std::string& winpath) const { return fs::exists(machine->Host(winpath)); }
  std::string Entry(const Cert& c, const char* ca = "yessign") const {
    return std::string(kENpki) + "\\" + ca + "\\USER\\" + c.dn;
  }
  // Subjects of a drive listing, each checked for its files and store type.
  std::vector<std::string> Dns(bool wide, const char* drive = "E:\\", int mode = -1, const char* issuer = nullptr) {
    // A negative mode picks the plain listing; from 0 up, mode and issuer go to the filtered one.
    // A failure comes back as a single string such as "rc -1 code 131", so tests compare errors
    // and listings with the same equality check.
    FileCertList* raw = nullptr;
    code = 0;
    int rc = mode < 0 ? (wide ? _NPKI_GetCertKeysFromDrvW(drive, &raw, &code, text)
                              : _NPKI_GetCertKeysFromDrv(drive, &raw, &code, text))
                      : (wide ? _NPKI_GetAcceptableCertKeysFromDrvW(drive, mode, nullptr, issuer, &raw, &code, text)
                              : _NPKI_GetAcceptableCertKeysFromDrv(drive, mode, nullptr, issuer, &raw, &code, text));
    // Ownership is taken before rc is looked at, so the early return frees whatever the call
    // handed out.
    List l(raw);
    if (rc != 0) return {"rc " + std::to_string(rc) + " code " + std::to_string(code)};
    std::vector<std::string> dns;
    EXPECT_EQ(l->nCount, l->nMaxCount) << "capacity from the counting pass";
    for (int i = 0; i < l->nCount; ++i) {
      dns.push_back(l->ppDNArr[i]);
      // Entries of this store carry type 1; the private-CA store's listings are expected to carry
      // 11.
      EXPECT_EQ(l->pHardCertType[i], 1);
      EXPECT_EQ(l->pKeyLen[i], N(GetPki().key)) << "the key travels with the entry";
    }
    return dns;
  }
  // The DN is passed apart from the certificate, so a test can store a certificate under a subject
  // that is not its own. The second certificate and key pair is left out as null with length 0,
  // and the yessign CA certificate goes in as CaPubs.
  int Put(const char* drive, const Cert& c, const std::string& dn, int overwrite = 1, bool wide = false) {
    code = 0;
    const auto& key = GetPki().key;
    const auto& ca = GetPki().yessign->cert().der;
    if (!wide)
      return _NPKI_PutCertKeyToDrv(drive, dn.c_str(), U(c.der), N(c.der), U(key), N(key), nullptr, 0, nullptr, 0, U(ca),
                                   N(ca), overwrite, &code, text);
    std::u16string w = npki::ToWide(dn);
    return _NPKI_PutCertKeyToDrvW(drive, w.c_str(), U(c.der), N(c.der), U(key), N(key), nullptr, 0, nullptr, 0, U(ca),
                                  N(ca), overwrite, &code, text);
  }

  // Declared ahead of the machine, so it is destroyed after it: members go in reverse order.
  nimbra::test::TempDir tmp;
  fs::path log;
  std::unique_ptr<ScratchMachine> machine;
  int code = 0;
  char text[1024] = "";
};

TEST_F(NpkiDrive, ListsEachCaDirectoryInTurnLatestExpiryFirstInBothForms) {
  const Pki& k = GetPki();
  for (const Cert* c : {&k.kim, &k.lee}) PlaceEntry(*machine, kENpki, "yessign", c->dn, *c);
  PlaceEntry(*machine, kENpki, "signkorea", k.other.dn, k.other);
  // A folder without its signing key must not be listed, so four folders give three subjects.
  PlaceEntry(*machine, kENpki, "yessign", k.park.dn, k.park, {.signKey = false});  // not an entry
  for (bool wide : {false, true}) {
    std::vector<std::string> dns = Dns(wide);
    ASSERT_EQ(dns.size(), 3u) << wide;
    // Search order decides which CA directory comes first; inside one, expiry does.
    size_t other = dns[0] == k.other.dn ? 0 : 2;
    // If this subject is not at index 0 it must be at 2. A listing that put it between the two
    // yessign entries, mixing the CA directories, fails here.
    EXPECT_EQ(dns[other], k.other.dn);
    // With the signkorea entry first, lee and kim are expected at 1 and 2; with it last, at 0 and
    // 1.
    EXPECT_EQ(dns[other == 0 ? 1 : 0], k.lee.dn) << wide;
    EXPECT_EQ(dns[other == 0 ? 2 : 1], k.kim.dn) << wide;
  }
}

TEST_F(NpkiDrive, AFilteredListKeepsWhatTheFilterAcceptsAndCountsTheSame) {
  const Pki& k = GetPki();
  PlaceEntry(*machine, kENpki, "yessign", k.kim.dn, k.kim);
  PlaceEntry(*machine, kENpki, "yessign", k.byCa2.dn, k.byCa2);
  // Takes the place of the fake library from SetUp under the same name, so the real filter decides
  // here.
  PlaceLibrary(*machine, nimbra::test::BuildLibDir() / "libNimbraUtil_QM.so", "libNimbraUtil_QM.so");
  // Dns also compares nCount with nMaxCount, so the counting pass has to apply the same filter as
  // the filling pass: one entry counted, not two.
  for (bool wide : {false, true}) EXPECT_EQ(Dns(wide, "E:\\", 1, "CA2"), std::vector<std::string>{k.byCa2.dn});
}

TEST_F(NpkiDrive, EmptyDrivesMissingOutPointersAndTheDriveChoice) {
  EXPECT_EQ(Dns(false), std::vector<std::string>{}) << "no NPKI folder: an empty list";
  EXPECT_EQ(Dns(true, "F:\\"), std::vector<std::string>{});
  struct Row {
    bool wide, filtered;
    int code;  // reported for a null out pointer
  };
  // All four calls fail on a null out pointer, but the narrow unfiltered one reports no code. The
  // reset before each call makes the 0 in its row mean that the call left code alone.
  for (Row r : {Row{false, false, 0}, Row{false, true, 127}, Row{true, false, 127}, Row{true, true, 127}}) {
    code = 0;
    int rc = r.filtered ? (r.wide ? _NPKI_GetAcceptableCertKeysFromDrvW("E:\\", 1, nullptr, "x", nullptr, &code, text)
                                  : _NPKI_GetAcceptableCertKeysFromDrv("E:\\", 1, nullptr, "x", nullptr, &code, text))
                        : (r.wide ? _NPKI_GetCertKeysFromDrvW("E:\\", nullptr, &code, text)
                                  : _NPKI_GetCertKeysFromDrv("E:\\", nullptr, &code, text));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(code, r.code) << r.wide << r.filtered;
  }
  // No drive given: lists and the delete ask for a drive holding certificates
  // (kind 2), the write for any drive (kind 1); no answer is 131.
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive", "0", 1);
  // A null drive and an empty string both count as no drive given.
  EXPECT_EQ(Dns(false, nullptr), std::vector<std::string>{"rc -1 code 131"});
  EXPECT_EQ(Dns(true, ""), std::vector<std::string>{"rc -1 code 131"});
  EXPECT_EQ(_NPKI_DeleteCertKeyFromDrv(nullptr, GetPki().kim.dn.c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  EXPECT_EQ(Put(nullptr, GetPki().kim, GetPki().kim.dn), -1);
  EXPECT_EQ(code, CERTMNG_ERR_NO_DRIVE);
  // In call order: two listings, the delete, the write. This has to be checked before the calls
  // below add to the log.
  EXPECT_EQ(DriveKinds(), "2 2 2 1 ");
  // Now the fake answers with E:\, and the same calls without a drive go through.
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive", "1", 1);
  setenv("NIMBRA_FAKE_ZRQV_Get_RemovableDrive_OUT", "E:\\", 1);
  EXPECT_EQ(Put(nullptr, GetPki().kim, GetPki().kim.dn), 0) << text;
  EXPECT_EQ(Dns(false, nullptr), std::vector<std::string>{GetPki().kim.dn});
}

TEST_F(NpkiDrive, AWriteInBothFormsIsListedWithEveryFile) {
  const Pki& k = GetPki();
  ASSERT_EQ(Put("E:\\", k.kim, k.kim.dn), 0) << text;
  ASSERT_EQ(Put("E:\\", k.korean, k.korean.dn, 1, true), 0) << text;
  for (const char* f : {"signCert.der", "signPri.key", "CaPubs"}) EXPECT_TRUE(There(Entry(k.kim) + "\\" + f)) << f;
  EXPECT_FALSE(There(Entry(k.kim) + "\\kmCert.der")) << "a part not given is not written";
  EXPECT_TRUE(There(Entry(k.korean) + "\\signCert.der")) << "the UTF-16 DN names the same folder";
  FileCertList* raw = nullptr;
  // Put hands over the same CA certificate whatever the entry, so both entries must report its
  // length, the Korean one written through the UTF-16 form included.
  ASSERT_EQ(_NPKI_GetCertKeysFromDrvW("E:\\", &raw, &code, text), 0);
  List l(raw);
  ASSERT_EQ(l->nCount, 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(l->pCaPubsLen[i], N(k.yessign->cert().der));
}

TEST_F(NpkiDrive, WriteArgumentsAndFolderNames) {
  const Pki& k = GetPki();
  struct Row {
    std::string dn;
    int code;
    const char* why;
  };
  // The o= value becomes the CA folder, so "o=.." would turn E:\NPKI\..\USER into E:\USER. A DN
  // without a usable CA name gets its own code, 132 instead of 127.
  const Row rows[] = {
      {"cn=a\\b,o=yessign,c=KR", 127, "a separator in the DN"},
      {"cn=a,o=..,c=KR", 127, "the CA folder would climb"},
      {"cn=a,o=x/y,c=KR", 127, "a separator in the CA folder"},
      {"cn=a,ou=XYZ,c=KR", 132, "no CA folder"},
  };
  for (const Row& r : rows) {
    for (bool wide : {false, true}) {
      EXPECT_EQ(Put("E:\\", k.kim, r.dn, 1, wide), -1) << r.why;
      EXPECT_EQ(code, r.code) << r.why << " " << wide;
    }
  }
  EXPECT_FALSE(There("E:\\NPKI\\yessign\\USER\\cn=a\\b,o=yessign,c=KR"));
  EXPECT_FALSE(There("E:\\cn=a,o=..,c=KR"));
  code = 0;
  // Gives a certificate without its key in both pairs. One complete pair is the least a write
  // accepts.
  EXPECT_EQ(_NPKI_PutCertKeyToDrv("E:\\", k.kim.dn.c_str(), U(k.kim.der), N(k.kim.der), nullptr, 0, U(k.kim.der),
                                  N(k.kim.der), nullptr, 0, nullptr, 0, 1, &code, text),
            -1);
  EXPECT_EQ(code, CERTMNG_ERR_INVALID_ARGUMENT) << "neither pair complete";
  // A long country value is cut at its last "-"; leading blanks stay on a drive.
  ASSERT_EQ(Put("E:\\", k.kim, "cn=kim,ou=XYZ,o=yessign,c=KR-123"), 0) << text;
  EXPECT_TRUE(There("E:\\NPKI\\yessign\\USER\\cn=kim,ou=XYZ,o=yessign,c=KR\\signCert.der"));
  ASSERT_EQ(Put("E:\\", k.lee, " " + k.lee.dn), 0) << text;
  EXPECT_TRUE(There("E:\\NPKI\\yessign\\USER\\ " + k.lee.dn + "\\signCert.der"));
}

TEST_F(NpkiDrive, TheWriteWaitsForTheMediumAndAsksBeforeReplacing) {
  const Pki& k = GetPki();
  machine->SetDrive('E', plat::DriveType::Removable, false);
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  const char* prompt = "Insert the storage medium into drive E:\\.";
  int asked = 0;
  // The handler serves two boxes. The first OK leaves the drive empty, so the write has to ask
  // again; at the second the medium goes in before the click, so that OK finds it.
  op.OnMessageBox(
      prompt,
      [&](plat::testop::Win& w) {
        if (++asked == 2) machine->SetDrive('E', plat::DriveType::Removable, true);
        w.Click(IDOK);
      },
      2);
  ASSERT_EQ(Put("E:\\", k.kim, k.kim.dn), 0) << text;
  EXPECT_EQ(asked, 2) << "asked again after an OK that found no medium";
  const std::string question = "Drive E:\\ already holds a certificate of yessign. Overwrite it?";
  op.OnMessageBox(
      question, [](plat::testop::Win& w) { w.Click(IDNO); }, 2);
  // The writes below bring the same certificate that is already stored, so different content is
  // needed to show that No left the file alone.
  machine->PutFile(Entry(k.kim) + "\\signCert.der", "old");
  for (bool wide : {false, true}) {
    EXPECT_EQ(Put("E:\\", k.kim, k.kim.dn, 0, wide), -1);
    EXPECT_EQ(code, CERTMNG_ERR_ALREADY_STORED);
  }
  std::ifstream kept(machine->Host(Entry(k.kim) + "\\signCert.der"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old") << "No keeps the entry";
  // This is a reference, so the later size check also sees a box opened by the write in between.
  // Two insert prompts and two overwrite questions make four, with the first question at index 2.
  const auto& boxes = op.MessageBoxes();
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[2].caption, "Error");
  EXPECT_EQ(boxes[2].type, UINT(MB_YESNO | MB_SYSTEMMODAL));
  EXPECT_EQ(Put("E:\\", k.kim, k.kim.dn, 1), 0) << "a set flag replaces without asking";
  EXPECT_EQ(boxes.size(), 4u);
  machine->SetDrive('E', plat::DriveType::Removable, false);
  // Cancelling the insert prompt reports the same code as answering No to the overwrite question,
  // so callers cannot tell the two apart by code.
  op.OnMessageBox(prompt, [](plat::testop::Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(Put("E:\\", k.kim, k.kim.dn), -1);
  EXPECT_EQ(code, CERTMNG_ERR_ALREADY_STORED);
}

TEST_F(NpkiDrive, TheDeleteWipesEveryFileAndStopsAtOneThatStays) {
  const Pki& k = GetPki();
  for (bool wide : {false, true}) {
    // Places the optional files too, because the folder can only disappear once they are all gone.
    PlaceEntry(*machine, kENpki, "yessign", k.kim.dn, k.kim, {.kmCert = true, .kmKey = true, .caPubs = true});
    std::u16string w = npki::ToWide(k.kim.dn);
    EXPECT_EQ(wide ? _NPKI_DeleteCertKeyFromDrvW("E:\\", w.c_str(), &code, text)
                   : _NPKI_DeleteCertKeyFromDrv("E:\\", k.kim.dn.c_str(), &code, text),
              0)
        << text;
    EXPECT_FALSE(There(Entry(k.kim)));
  }
  PlaceEntry(*machine, kENpki, "yessign", k.kim.dn, k.kim, {.kmCert = true, .kmKey = true});
  const std::string stays = Entry(k.kim) + "\\kmCert.der";
  // The read-only attribute makes this file the one the delete cannot remove. The call must then
  // fail, name the file in its text and leave it there; which other files are gone by then is not
  // checked.
  ASSERT_TRUE(SetFileAttributesA(stays.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(_NPKI_DeleteCertKeyFromDrv("E:\\", k.kim.dn.c_str(), &code, text), -1);
  EXPECT_EQ(code, CERTMNG_ERR_FILE_DELETE);
  EXPECT_NE(std::string(text).find("kmCert.der"), std::string::npos) << text;
  EXPECT_TRUE(There(stays));
  struct Row {
    std::string dn;
    int code;
  };
  // A subject that is not stored gives 110, and so does one with a separator in its CA folder,
  // where the write answers 127. A DN without a CA folder gives 132 in both.
  for (const Row& r : {Row{k.lee.dn, 110}, Row{"cn=kim,ou=XYZ,c=KR", 132}, Row{"cn=..,o=yessign", 110},
                       Row{"cn=x,o=yessign\\USER", 110}}) {
    EXPECT_EQ(_NPKI_DeleteCertKeyFromDrv("E:\\", r.dn.c_str(), &code, text), -1) << r.dn;
    EXPECT_EQ(code, r.code) << r.dn;
  }
  // None of the refused deletes may have touched the entry that is still on the drive.
  EXPECT_TRUE(There(stays));
}

}  // namespace
