// The store step for issued certificates on a throwaway machine: the hard
// disk read back with openssl, the drive and device fallbacks with their
// message boxes, the older entry put back after a failed write, and the
// device-copy offer through the dialogs library's double.
#include <gtest/gtest.h>

#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/com.h>
#include <plat/fs.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <scoped_env.h>
#include <uac/interfaces.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_calls.h"
#include "hard_store.h"
#include "issued_items.h"
#include "issued_store/saved_entry.h"
#include "issued_store/store_step.h"
#include "machine_fixture.h"
#include "installer.h"
#include "qv_common/errors.h"
#include "write_fault.h"

namespace {

namespace fs = std::filesystem;
using namespace qvcs::store;
using nimbra::test::MachineSpec;
using nimbra::test::ScopedEnvs;

constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

using qvcs::TextOf;

struct RecordFree {
  void operator()(CertKeyDerData* r) const { ZRQV_FreeCertKeyDerData(r); }
};
using Record = std::unique_ptr<CertKeyDerData, RecordFree>;

class IssuedStore : public ::testing::Test {
 protected:
  explicit IssuedStore(MachineSpec::Os os = MachineSpec::Os::Win7) : machine_(MachineSpec{.os = os}) {}
  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  int code_ = 0;
  char text_[4096] = {};
  ScopedEnvs env_;

  void SetUp() override {
    ASSERT_EQ("", nimui::test::GetHardPki().error);
    // The host's root drive would count as a second disk outside the system
    // drive: the machine has no drive but the ones a case adds.
    auto& drives = machine_.config().drives;
    drives.erase(std::remove_if(drives.begin(), drives.end(), [](const plat::Drive& d) { return d.letter != 'C'; }),
                 drives.end());
    machine_.Apply();
    // Questions are answered Yes (No when answerNo_), every other box OK; the
    // records tell what was shown.
    op_.OnAnyBox([this](plat::testop::Win& w) {
             const std::string text = w.MessageText();
             const bool question = text == TextOf(kTextCopyOffer) || text == TextOf(kTextAlsoHard);
             w.Click(question ? (answerNo_ ? IDNO : IDYES) : IDOK);
           })
        .Optional("closes any notice; a case may show none");
  }
  void TearDown() override {
    env_.Restore();
  }
  bool answerNo_ = false;
  void Env(const char* name, const std::string& value) { env_.Set(name, value); }

  zrqv::ErrorOut Err() { return {&code_, text_, sizeof text_}; }

  IssuedItems Items() { return issuedtest::HardPkiItems(); }

  // Every signCert.der on the machine with the subject openssl reads from it.
  std::vector<std::pair<fs::path, std::string>> StoredCerts() {
    std::vector<std::pair<fs::path, std::string>> out;
    for (auto& e : fs::recursive_directory_iterator(machine_.root())) {
      if (e.path().filename() != "signCert.der") continue;
      std::string subject;
      nimbra::test::RunProgram(
          {"openssl", "x509", "-inform", "DER", "-in", e.path().string(), "-noout", "-subject", "-nameopt", "compat"},
          &subject);
      out.emplace_back(e.path(), subject);
    }
    return out;
  }

  // The hard-disk entry of the subject under a store type, or null.
  Record ReadHard(int storeType) {
    CertKeyDerData* raw = nullptr;
    int code = 0;
    char text[1024] = {};
    ZRQV_GetCertKeyDerDataFromHardEx(nullptr, nimui::test::GetHardPki().dn.c_str(), nullptr, storeType, &raw, &code,
                                     text);
    return Record(raw);
  }

  std::vector<std::string> BoxTexts() {
    std::vector<std::string> out;
    for (const auto& b : op_.MessageBoxes()) out.push_back(b.text);
    return out;
  }

  void PlaceFakeDialogs() {
    fs::path to = machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM.so", to, fs::copy_options::overwrite_existing);
    Env("NIMBRA_FAKE_LOG", (dir_.path() / "fake.log").string());
  }
  // The real dialogs library, its dialogs answered through the operator.
  void PlaceRealDialogs() {
    fs::path to = machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::remove(to);
    // A link, so that the library finds its neighbours in the build.
    fs::create_symlink(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to);
  }
  std::string FakeLog() { return nimbra::test::CallLog(dir_.path() / "fake.log"); }
};

TEST_F(IssuedStore, TheHardDiskTakesASha256CertificateIntoTheProfileOnWindows7) {
  const StoreOutcome out = StoreIssued(kRequestInProcess, 0, Err(), Items(), kHard);
  EXPECT_EQ(0, out.result) << text_;
  EXPECT_EQ(kHard, out.medium);
  EXPECT_FALSE(out.fellBack);
  EXPECT_TRUE(out.offerCopy);
  EXPECT_TRUE(ReadHard(5)) << "filed as store type 5 in the profile";
  const auto stored = StoredCerts();
  ASSERT_EQ(1u, stored.size());
  EXPECT_NE(std::string::npos, stored[0].second.find("CN=hong")) << stored[0].second;
  EXPECT_TRUE(BoxTexts().empty());
}

class IssuedStoreXp : public IssuedStore {
 protected:
  IssuedStoreXp() : IssuedStore(MachineSpec::Os::WinXP) {}
};

TEST_F(IssuedStoreXp, TheSameCertificateStaysUnderStoreTypeOne) {
  const StoreOutcome out = StoreIssued(kRequestInProcess, 0, Err(), Items(), kHard);
  EXPECT_EQ(0, out.result) << text_;
  EXPECT_TRUE(ReadHard(1));
  const auto stored = StoredCerts();
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(std::string::npos, stored[0].first.string().find("AppData")) << stored[0].first;
}

// A write that fails after the older entry was deleted puts that entry back.
TEST_F(IssuedStoreXp, AFailedWriteLeavesTheOlderEntryInPlace) {
  ASSERT_EQ(0, StoreIssued(kRequestInProcess, 0, Err(), Items(), kHard).result) << text_;
  IssuedItems broken = Items();
  const std::vector<unsigned char> garbage(300, 0x41);
  broken.signCert = {garbage.data(), int(garbage.size())};
  const StoreOutcome out = StoreIssued(kRequestInProcess, 0, Err(), broken, kHard);
  EXPECT_EQ(-1, out.result);
  Record old = ReadHard(1);
  ASSERT_TRUE(old) << "the older entry is back";
  EXPECT_EQ(nimui::test::GetHardPki().hong.der.size(), size_t(old->nCertLen));
}

// The new entry is written over the older one whole: a failed write, an
// older entry that cannot be read, and a failed write after an older entry
// with a key-management pair the new one lacks had to go first (it is put
// back) each leave the store byte for byte with the failure reported; a
// successful write leaves no older part beside the new pair.
TEST_F(IssuedStoreXp, AFailedWriteOrAnUnreadableOlderEntryLeavesTheStoreByteForByte) {
  const auto& pki = nimui::test::GetHardPki();
  struct Case {
    const char* what;
    bool olderHasKm;
    bool keyIsFolder;   // the older entry's key cannot be read
    plat::WriteFault fault;
    bool garbage;       // the new certificate is no certificate: the store refuses it
    int code;           // the code reported; 0: any
  } cases[] = {
      {"the write fails", false, false, {0, -1, true}, false, 123},
      {"the older key cannot be read", false, true, {}, false, CERTMNG_ERR_CERT_DECODE},
      {"the store refuses the new entry after an older one with a km pair went", true, false, {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [path, subject] : StoredCerts()) fs::remove_all(path.parent_path());
    IssuedItems older = Items();
    if (c.olderHasKm) {
      older.kmCert = older.signCert;
      older.kmKey = older.signKey;
    }
    ASSERT_EQ(0, StoreIssued(kRequestInProcess, 0, Err(), older, kHard).result) << text_;
    const auto stored = StoredCerts();
    ASSERT_EQ(1u, stored.size());
    const fs::path entry = stored[0].first.parent_path();
    if (c.keyIsFolder) {
      fs::remove(entry / "signPri.key");
      fs::create_directories(entry / "signPri.key");
    }
    const fs::path npki = entry.parent_path().parent_path().parent_path();
    const auto before = nimbra::test::TreeBytes(npki);
    IssuedItems renewed = Items();
    const std::vector<unsigned char> other(pki.keyAes.rbegin(), pki.keyAes.rend());
    renewed.signKey = {other.data(), int(other.size())};
    const std::vector<unsigned char> garbage(300, 0x41);
    if (c.garbage) renewed.signCert = {garbage.data(), int(garbage.size())};
    code_ = 0;
    {
      nimbra::test::ScopedWriteFault fault(c.fault);
      EXPECT_EQ(-1, StoreIssued(kRequestInProcess, 0, Err(), renewed, kHard).result);
    }
    if (c.code) {
      EXPECT_EQ(c.code, code_) << text_;
    }
    EXPECT_TRUE(nimbra::test::TreeBytes(npki) == before) << "the store is not as it was";
  }
}

// An older entry with a key-management pair goes before the put; when the
// put fails and the entry cannot be written back either, the caller hears the
// put-back's failure (the entry is lost), not only the put's.
TEST_F(IssuedStoreXp, AFailedPutBackIsReportedOverThePutsFailure) {
  IssuedItems older = Items();
  older.kmCert = older.signCert;
  older.kmKey = older.signKey;
  ASSERT_EQ(0, StoreIssued(kRequestInProcess, 0, Err(), older, kHard).result) << text_;
  const SavedEntry old = SavedEntry::FromHard(nimui::test::GetHardPki().dn, 1);
  ASSERT_TRUE(old.present() && old.hasKmCert());
  EntryReplace how;
  how.remove = [] {};
  how.put = [&] { return Err().Fail(CERTMNG_ERR_CERT_DECODE); };
  how.putBack = [&](zrqv::ErrorOut e) {
    nimbra::test::ScopedWriteFault full({0, -1, true});
    return old.PutBackHard(1, nullptr, false, e);
  };
  code_ = 0;
  EXPECT_EQ(-1, ReplaceEntry(old, how, Err()));
  EXPECT_EQ(CERTMNG_ERR_FILE_WRITE, code_) << text_;
}

// A drive whose listing fails is not a drive without the entry: the replace
// stops with the listing's failure and nothing is put. A drive that lists no
// such entry is one.
TEST_F(IssuedStore, ADriveListingThatFailsIsNoMissingEntry) {
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  const SavedEntry none = SavedEntry::FromDrive("E:\\", "cn=hong", false);
  EXPECT_FALSE(none.readFailed());
  EXPECT_FALSE(none.present());
  // A drive text longer than a drive's is refused by the private-CA listing.
  const SavedEntry failed = SavedEntry::FromDrive("E:\\far too long", "cn=hong", true);
  EXPECT_TRUE(failed.readFailed());
  int puts = 0;
  EntryReplace how;
  how.put = [&] { return ++puts, 0; };
  code_ = 0;
  EXPECT_EQ(-1, ReplaceEntry(failed, how, Err()));
  EXPECT_EQ(0, puts);
  EXPECT_EQ(CERTMNG_ERR_INVALID_ARGUMENT, code_) << text_;
}

// A drive whose older entry is there but cannot be read is not a drive
// without it: the drive's listing answers what it could read and reports the
// rest (120), the saved entry is a failed read, and a store onto the drive
// changes nothing there. The modes bind the code under test even as root.
TEST_F(IssuedStore, ADriveEntryThatCannotBeReadIsNoMissingEntry) {
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  ASSERT_EQ(0, StoreIssued(kRequestInProcess, 0, Err(), Items(), kRemovable).result) << text_;
  const auto stored = StoredCerts();
  ASSERT_EQ(1u, stored.size());
  const fs::path cert = stored[0].first, entry = cert.parent_path();
  const fs::path npki = entry.parent_path().parent_path().parent_path();
  ASSERT_EQ("NPKI", npki.filename());
  FileCertList* raw = nullptr;
  ASSERT_EQ(0, ZRQV_GetCertKeysFromFile_Drv("E:\\", &raw, &code_, text_)) << text_;
  ASSERT_EQ(1, raw->nCount);
  const std::string dn = raw->ppDNArr[0];
  ZRQV_FreeFileCertList(raw);
  EXPECT_TRUE(SavedEntry::FromDrive("E:\\", dn, false).present());

  const fs::path aside = cert.string() + ".aside";
  const struct {
    const char* what;
    std::function<void()> spoil, mend;
  } rows[] = {
      {"a folder stands in signCert.der's place",
       [&] {
         fs::rename(cert, aside);
         fs::create_directories(cert / "inside");
       },
       [&] {
         fs::remove_all(cert);
         fs::rename(aside, cert);
       }},
      {"signCert.der may be written but not read (mode 0200)", [&] { fs::permissions(cert, fs::perms(0200)); },
       [&] { fs::permissions(cert, fs::perms(0644)); }},
      {"the entry folder cannot be searched (mode 0)", [&] { fs::permissions(entry, fs::perms::none); },
       [&] { fs::permissions(entry, fs::perms(0755)); }},
      {"the NPKI folder cannot be searched (mode 0)", [&] { fs::permissions(npki, fs::perms::none); },
       [&] { fs::permissions(npki, fs::perms(0755)); }},
  };
  IssuedItems renewed = Items();
  const std::vector<unsigned char> other(nimui::test::GetHardPki().keyAes.rbegin(),
                                         nimui::test::GetHardPki().keyAes.rend());
  renewed.signKey = {other.data(), int(other.size())};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.spoil();
    const auto before = nimbra::test::TreeBytes(npki);
    const size_t shownBefore = op_.MessageBoxes().size();
    {
      nimbra::test::ModesBindThisThread modes;
      ASSERT_TRUE(modes.ok());
      const SavedEntry older = SavedEntry::FromDrive("E:\\", dn, false);
      EXPECT_TRUE(older.readFailed());
      EXPECT_FALSE(older.present());
      code_ = 0;
      older.ReportReadFailure(Err());
      EXPECT_EQ(CERTMNG_ERR_FILE_IO, code_) << text_;
      StoreIssued(kRequestInProcess, 0, Err(), renewed, kRemovable);
    }
    EXPECT_TRUE(nimbra::test::TreeBytes(npki) == before) << "the drive's entry was changed";
    // The user is told which file could not be read, and that the pair went
    // to the hard disk instead.
    const auto& shown = op_.MessageBoxes();
    ASSERT_EQ(shown.size(), shownBefore + 2);
    const std::string readFailure = TextOf(20230);
    EXPECT_EQ(0u, shown[shownBefore].text.rfind(readFailure.substr(0, readFailure.find("%s")) + "E:\\NPKI", 0))
        << shown[shownBefore].text;
    EXPECT_EQ(TextOf(20289), shown[shownBefore + 1].text);
    row.mend();
  }
}

TEST_F(IssuedStoreXp, ANewPairLeavesNoOlderKeyManagementPairBesideIt) {
  IssuedItems older = Items();
  older.kmCert = older.signCert;
  older.kmKey = older.signKey;
  ASSERT_EQ(0, StoreIssued(kRequestInProcess, 0, Err(), older, kHard).result) << text_;
  ASSERT_EQ(0, StoreIssued(kRequestInProcess, 0, Err(), Items(), kHard).result) << text_;
  const auto stored = StoredCerts();
  ASSERT_EQ(1u, stored.size());
  EXPECT_FALSE(fs::exists(stored[0].first.parent_path() / "kmCert.der"));
  EXPECT_FALSE(fs::exists(stored[0].first.parent_path() / "kmPri.key"));
}

TEST_F(IssuedStore, APresentDriveTakesTheCertificate) {
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  const StoreOutcome out = StoreIssued(kRequestInProcess, 0, Err(), Items(), kRemovable);
  EXPECT_EQ(0, out.result) << text_;
  EXPECT_EQ(kRemovable, out.medium);
  EXPECT_FALSE(out.offerCopy);
  const auto stored = StoredCerts();
  ASSERT_EQ(1u, stored.size());
  EXPECT_NE(std::string::npos, stored[0].second.find("CN=hong"));
  EXPECT_NE(std::string::npos, stored[0].first.string().find("drives/e")) << stored[0].first;
  EXPECT_TRUE(BoxTexts().empty());
}

// The court types' rows name store type 11, which no public layout keeps:
// on a drive the pair goes to the private-CA folder, as on the hard disk.
TEST_F(IssuedStore, ACourtPairOnADriveLandsInThePrivateCaFolder) {
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  IssuedItems in = Items();
  in.caType = 203;
  in.storeType = 11;
  const StoreOutcome out = StoreIssued(kRequestInProcess, 0, Err(), in, kRemovable);
  EXPECT_EQ(0, out.result) << text_;
  EXPECT_EQ(kRemovable, out.medium);
  const auto stored = StoredCerts();
  ASSERT_EQ(1u, stored.size());
  EXPECT_NE(std::string::npos, stored[0].first.string().find("drives/e/tarvokca")) << stored[0].first;
  EXPECT_NE(std::string::npos, stored[0].second.find("CN=hong"));
}

// Missing drive by flow column: two boxes (the store's text, then the
// column's), then the hard disk, and no device-copy offer.
TEST_F(IssuedStore, AMissingDriveShowsTwoBoxesAndTheHardDiskTakesIt) {
  struct Case {
    const FlowColumn* column;
    int text;
  };
  for (const Case& c : {Case{&kRequestInProcess, kTextDriveFallback}, Case{&kRequestElevated, kTextFileNotSaved}}) {
    const size_t before = op_.MessageBoxes().size();
    IssuedItems in = Items();
    // The elevated request names the caller's profile itself.
    char profile[MAX_PATH] = {};
    qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
    in.profileDir = profile;
    const StoreOutcome out = StoreIssued(*c.column, 0, Err(), in, kRemovable);
    EXPECT_EQ(0, out.result) << text_;
    EXPECT_EQ(kHard, out.medium);
    EXPECT_TRUE(out.fellBack);
    EXPECT_FALSE(out.offerCopy);
    const auto texts = BoxTexts();
    ASSERT_EQ(before + 2, texts.size());
    EXPECT_EQ(TextOf(20014), texts[before]) << "the text of code 131";
    EXPECT_EQ(ZRQV_ERR_NO_DRIVE, code_) << "the older entry's failed deletion is not reported over it";
    EXPECT_EQ(TextOf(c.text), texts.back());
    EXPECT_EQ(op_.MessageBoxes().back().caption, TextOf(kCaptionNotice));
    EXPECT_TRUE(ReadHard(5));
  }
}

// Devices that refuse the write: token, phone, card and court card keep the
// key on the hard disk after their boxes; the mobile signing service writes
// nothing; an unknown medium goes to the hard disk.
TEST_F(IssuedStore, DeviceFailuresEndOnTheHardDisk) {
  struct Case {
    const char* name;
    int medium, caType, lastText, result;
    bool hard;
  };
  const Case cases[] = {
      {"token", 5, 1, kTextToken, 0, true},
      {"bank token", 7, 1, kTextToken, 0, true},
      {"phone", kPhone, 1, kTextPhone, 0, true},
      {"card", kICCard, 1, kTextCardFallback, 0, true},
      {"court card", kICCard, 203, kTextCourtCard, 0, true},
      {"mobile signing service", kMobileService, 1, 0, 0, false},
      {"medium 4", 4, 1, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IssuedItems in = Items();
    in.caType = c.caType;
    int deleteCode = 0;
    char deleteText[1024] = {}, profile[MAX_PATH] = {};
    qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
    ZRQV_DeleteCertKeyFromHardEx(in.subject.c_str(), nullptr, 5, profile, &deleteCode, deleteText);
    ASSERT_FALSE(ReadHard(5));
    const size_t before = op_.MessageBoxes().size();
    const StoreOutcome out = StoreIssued(kRequestInProcess, 0, Err(), in, c.medium);
    EXPECT_EQ(c.result, out.result) << text_;
    EXPECT_EQ(c.hard, bool(ReadHard(5)));
    EXPECT_EQ(c.hard, out.medium == kHard);
    const auto texts = BoxTexts();
    if (c.lastText) {
      ASSERT_GT(texts.size(), before);
      EXPECT_EQ(TextOf(c.lastText), texts.back());
    } else {
      EXPECT_EQ(before, texts.size());
    }
  }
}

// The re-request and renewal write through the elevation bridge when the
// process needs it: here a Windows 7 process at medium integrity, with the
// real broker doing the writes.
class IssuedStoreBridged : public IssuedStore {
 protected:
  void SetUp() override {
    IssuedStore::SetUp();
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
  }
};

TEST_F(IssuedStoreBridged, TheReRequestAndRenewalWriteThroughTheBroker) {
  ASSERT_EQ(1, CheckVista(1)) << "the process needs the bridge";
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  struct Case {
    const char* name;
    const FlowColumn* column;
    int medium;
    const char* renewalDrive;
    const char* where;
    int caType = 1;
  };
  const Case cases[] = {
      {"re-request, hard disk", &kReRequest, kHard, "", "AppData"},
      {"renewal, hard disk", &kRenewal, kHard, "", "AppData"},
      {"re-request, the drive it finds", &kReRequest, kRemovable, "", "drives/e"},
      {"renewal, the drive the old certificate came from", &kRenewal, kRemovable, "E:\\", "drives/e"},
      {"renewal, private CA, the drive", &kRenewal, kRemovable, "E:\\", "drives/e", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, subject] : StoredCerts()) fs::remove_all(path.parent_path());
    IssuedItems in = Items();
    in.renewalDrive = c.renewalDrive;
    in.caType = c.caType;
    const auto& caDer = nimui::test::GetHardPki().ca->cert().der;
    in.caCerts = {caDer.data(), int(caDer.size())};
    const StoreOutcome out = StoreIssued(*c.column, 0, Err(), in, c.medium);
    EXPECT_EQ(0, out.result) << code_ << " " << text_;
    EXPECT_EQ(c.medium, out.medium);
    EXPECT_FALSE(out.offerCopy) << "these flows offer no device copy";
    const auto stored = StoredCerts();
    ASSERT_EQ(1u, stored.size());
    EXPECT_NE(std::string::npos, stored[0].second.find("CN=hong")) << stored[0].second;
    EXPECT_NE(std::string::npos, stored[0].first.string().find(c.where)) << stored[0].first;
  }
  EXPECT_TRUE(BoxTexts().empty()) << BoxTexts().front();
}

TEST(IssuedStoreNames, TheDeletionNameCutsOnlyALongCountryWithADash) {
  struct Case {
    const char* subject;
    const char* name;
  };
  const Case cases[] = {
      {"cn=hong-001,ou=people,o=yessign,c=KR", "cn=hong-001,ou=people,o=yessign,c=KR"},
      {"cn=hong,ou=a-b,o=bank,c=KOR", "cn=hong,ou="},
      {"cn=hong,ou=people,o=bank,c=KOR", "cn=hong,ou=people,o=bank,c=KOR"},
      {"-cn=hong,c=KOR", "-cn=hong,c=KOR"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, DeletionName(c.subject)) << c.subject;
}

TEST_F(IssuedStore, TheDeviceCopyOfferAsksOnceAndReportsItsLocationFailures) {
  PlaceFakeDialogs();
  const auto& p = nimui::test::GetHardPki();
  auto copy = [&](int available, char* text, int* code) {
    return RequestCertificateForDevice(0, 1, 1, available, "", "", p.dn.c_str(), p.hong.der.data(),
                                       int(p.hong.der.size()), p.keyAes.data(), int(p.keyAes.size()), nullptr, 0,
                                       nullptr, 0, nullptr, 0, nullptr, 0, nimui::test::kHardPass, text, code);
  };
  char text[1024] = {};
  int code = 0;
  EXPECT_EQ(0, copy(0x10, text, &code));
  EXPECT_TRUE(op_.MessageBoxes().empty()) << "the hard disk alone: no offer";

  answerNo_ = true;
  EXPECT_EQ(0, copy(0x13, text, &code));
  ASSERT_EQ(1u, op_.MessageBoxes().size());
  EXPECT_EQ(TextOf(kTextCopyOffer), op_.MessageBoxes()[0].text);
  EXPECT_EQ(std::string::npos, FakeLog().find("ZRGUI_LocationEx2"));

  answerNo_ = false;
  Env("NIMBRA_FAKE_ZRGUI_LocationEx2", "-1");
  EXPECT_EQ(-1, copy(0x13, text, &code));
  EXPECT_EQ(-2017, code);
  EXPECT_EQ(TextOf(kTextLocationCancelled), text);
  EXPECT_NE(std::string::npos, FakeLog().find("ZRGUI_LocationEx2 0 1 3 1")) << FakeLog();

  Env("NIMBRA_FAKE_ZRGUI_LocationEx2", "-2");
  EXPECT_EQ(-1, copy(0x13, text, &code));
  EXPECT_EQ(-2016, code);

  // A drive chosen and present: the copy lands there.
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  Env("NIMBRA_FAKE_ZRGUI_LocationEx2", "0");
  EXPECT_EQ(0, copy(0x13, text, &code));
  const auto stored = StoredCerts();
  ASSERT_EQ(1u, stored.size());
  EXPECT_NE(std::string::npos, stored[0].first.string().find("drives/e")) << stored[0].first;
  // Each copy offered to more than the hard disk asked once, and nothing else showed.
  ASSERT_EQ(4u, op_.MessageBoxes().size());
  for (const auto& b : op_.MessageBoxes()) EXPECT_EQ(TextOf(kTextCopyOffer), b.text);
}

// The offer through the real dialogs library: Yes, then the removable drive
// chosen in the location dialog (the hard disk is not offered), and the copy
// is on the drive.
TEST_F(IssuedStore, TheDeviceCopyChosenInTheLocationDialogLandsOnTheDrive) {
  PlaceRealDialogs();
  ZRQV_SetLanguage(1033);
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  op_.OnDialog(3048, [](plat::testop::Win& w) {
    EXPECT_FALSE(w.Enabled(3048)) << "the hard disk already holds it";
    w.Click(3049);
    w.Click(IDOK);
  });
  const auto& p = nimui::test::GetHardPki();
  char text[1024] = {};
  int code = 0;
  // The hard disk and the removable drive.
  EXPECT_EQ(0, RequestCertificateForDevice(0, 1, 1, 0x30, "", "", p.dn.c_str(), p.hong.der.data(),
                                           int(p.hong.der.size()), p.keyAes.data(), int(p.keyAes.size()), nullptr, 0,
                                           nullptr, 0, nullptr, 0, nullptr, 0, nimui::test::kHardPass, text, &code))
      << code << " " << text;
  EXPECT_EQ(0, op_.HandlersLeft());
  ASSERT_EQ(1u, op_.MessageBoxes().size());
  EXPECT_EQ(TextOf(kTextCopyOffer), op_.MessageBoxes()[0].text);
  const auto stored = StoredCerts();
  ASSERT_EQ(1u, stored.size());
  EXPECT_NE(std::string::npos, stored[0].first.string().find("drives/e")) << stored[0].first;
}

}  // namespace
