// Revocation through the openssl CMP mock and the deletion it leaves on the
// medium; key recovery through the test CA's krr/krp responder and what lands
// on the disk; the CA-type rows, lists and dialog ends as codes. The dialogs
// are the dialogs library's double, the session manager its stand-in.
#include "revoke_recover_fixture.h"
#include "write_fault.h"

namespace {

using namespace revoketest;

// ---- revocation ----

TEST_F(RevokeRecover, ARevokedCertificateLeavesTheHardDiskUnlessItIsOnlyHeld) {
  OnWindowsXP();
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  for (int reason : {1, 6}) {
    SCOPED_TRACE(reason);
    StoreUserOnHardDisk();
    ASSERT_TRUE(FromHardDisk());
    ChooseRevoke(0, UserRecord(), 0);
    ASSERT_EQ(0, Revoke("127.0.0.1;ignored list", reason, 3, 5, mock.port())) << LastCode();
    EXPECT_EQ(reason == 6, FromHardDisk() != nullptr);
  }
  EXPECT_EQ((std::vector<std::string>{"1098", "1099", "1098", "1099"}), NoticesAfter(2));
  // CA type 3 filters by no list, whatever the page sent.
  auto calls = Logged("ZRGUI_Select_Cert_RevokeEx");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("", calls[0][3]);
}

// An elevated process (here on Windows 7 with no broker registered) deletes
// from the hard disk on its own: it needs no bridge.
TEST_F(RevokeRecover, AnElevatedProcessDeletesFromTheHardDiskWithoutTheBroker) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  StoreUserOnHardDisk();
  ASSERT_TRUE(FromHardDisk());
  ChooseRevoke(0, UserRecord(), 0);
  ASSERT_EQ(0, Revoke("127.0.0.1", 1, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
  EXPECT_FALSE(FromHardDisk());
  EXPECT_EQ(nullptr, GetpIUAC());
}

// Below high integrity the deletion runs in the broker, which may write under
// Program Files; the removable drive's goes there too.
TEST_F(RevokeRecover, BelowHighIntegrityTheBrokerDeletesFromTheHardDiskAndTheDrive) {
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  // Filed while the process is still elevated.
  StoreUserOnHardDisk();
  ASSERT_NO_FATAL_FAILURE(StoreUserOnDrive());
  int code = 0;
  char text[1024] = "";
  BelowHighIntegrityWithTheBroker();
  StandInOnTheFixedPort();
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  const fs::path hard = EntryHolding("signCert.der", "c");
  ASSERT_NE(std::string::npos, hard.string().find("Program Files")) << hard;
  ASSERT_FALSE(EntryHolding("signCert.der", "e").empty());
  // The process itself may not delete there.
  ASSERT_NE(0, ZRQV_DeleteCertKeyFromHard(subject_.c_str(), nullptr, &code, text));
  ASSERT_TRUE(fs::exists(hard / "signCert.der"));

  ChooseRevoke(0, UserRecord(), 0);
  ASSERT_EQ(0, Revoke("127.0.0.1", 1, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
  EXPECT_FALSE(fs::exists(hard));
  ASSERT_FALSE(EntryHolding("signCert.der", "e").empty()) << "the drive keeps its copy";

  Env("NIMBRA_FAKE_REVOKE_DRIVE_OUT", "E:\\");
  ChooseRevoke(0, UserRecord(), 1);
  ASSERT_EQ(0, Revoke("127.0.0.1", 1, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
  EXPECT_TRUE(EntryHolding("signCert.der").empty());
  EXPECT_EQ(nullptr, GetpIUAC()) << "the bridge is let go";
}

// A private CA's entry too goes through the broker's own delete.
TEST_F(RevokeRecover, BelowHighIntegrityTheBrokerDeletesAPrivateCasEntry) {
  const std::string key = RsaKeyDer(Pki().user.key_pem, dir_.path());
  int code = 0;
  char text[1024] = "";
  ASSERT_EQ(0, ZRQV_PutCertKeyToHard_PRI(subject_.c_str(), Pki().user.der.data(), int(Pki().user.der.size()),
                                         reinterpret_cast<const unsigned char*>(key.data()), int(key.size()), nullptr,
                                         0, nullptr, 0, nullptr, 0, 1, &code, text))
      << text;
  const fs::path store = machine_.Host("C:\\Program Files\\Brenmoor\\CertStorage\\user");
  const auto files = [&] {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(store)) n += e.is_regular_file();
    return n;
  };
  ASSERT_GT(files(), 0);
  BelowHighIntegrityWithTheBroker();
  StandInOnTheFixedPort();
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  ChooseRevoke(0, UserRecord(), 0);
  ASSERT_EQ(0, Revoke("127.0.0.1;TestCA", 1, 101, 5, mock.port())) << LastCode() << " " << ErrMsg();
  EXPECT_EQ(0, files());
}

// The container of the revoked key and its certificate in the MY store go.
TEST_F(RevokeRecover, ARevokedCspKeyLosesItsContainerAndItsCertificate) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  const fs::path blob = dir_.path() / "user.blob";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "rsa", "-in", Pki().user.key_pem.string(), "-outform", "MSBLOB",
                                         "-out", blob.string()}));
  std::string blobKey = ReadText(blob);
  blobKey[4] = 0x00;  // a signature key: CALG_RSA_SIGN
  blobKey[5] = 0x24;
  const auto& der = Pki().user.der;
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "revoked", MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY imported = 0;
  ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blobKey.data()), DWORD(blobKey.size()), 0, 0,
                             &imported));
  ASSERT_EQ(0, CSP_AddCertificateToStore(0, imported, der.data(), int(der.size()), MS_ENHANCED_PROV_A, "revoked"));
  const auto inMyStore = [&] {
    int n = 0;
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    for (PCCERT_CONTEXT c = nullptr; my && (c = CertEnumCertificatesInStore(my, c));)
      n += c->cbCertEncoded == der.size() && std::memcmp(c->pbCertEncoded, der.data(), der.size()) == 0;
    if (my) CertCloseStore(my, 0);
    return n;
  };
  ASSERT_EQ(1, inMyStore());
  // The record as the dialog leaves it: the open container and its key.
  Record rec = UserRecord();
  rec->nKeyLen = 0;
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
  rec->hSignProv = HANDLE(prov);
  rec->hSignKey = HANDLE(key);
  std::memcpy(rec->pSignContainer, "revoked", 7);
  rec->nSignContainerLen = 7;
  Env("NIMBRA_FAKE_REVOKE_CSP_OUT", MS_ENHANCED_PROV_A);
  ChooseRevoke(0, std::move(rec), 3);
  ASSERT_EQ(0, Revoke("127.0.0.1", 1, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
  HCRYPTPROV again = 0;
  EXPECT_FALSE(CryptAcquireContextA(&again, "revoked", MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0));
  EXPECT_EQ(0, inMyStore());
}

TEST_F(RevokeRecover, ARevokedCertificateLeavesTheDriveTheDialogNamed) {
  OnWindowsXP();
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  ASSERT_NO_FATAL_FAILURE(StoreUserOnDrive());
  ASSERT_FALSE(EntryHolding("signCert.der").empty());
  Env("NIMBRA_FAKE_REVOKE_DRIVE_OUT", "E:\\");
  ChooseRevoke(0, UserRecord(), 1);
  ASSERT_EQ(0, Revoke("127.0.0.1", 1, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
  EXPECT_TRUE(EntryHolding("signCert.der").empty());
}

TEST_F(RevokeRecover, ARefusedRevocationKeepsTheCertificateAndReportsTheCasAnswer) {
  CmpMock mock(Pki(), dir_.path(), {"-pkistatus", "2", "-failure", "2", "-statusstring", "rejected"});
  ASSERT_TRUE(mock.ok());
  StoreUserOnHardDisk();
  ChooseRevoke(0, UserRecord(), 0);
  EXPECT_EQ(-1, Revoke("127.0.0.1", 1, 3, 5, mock.port()));
  EXPECT_EQ(-1300, LastCode());
  EXPECT_EQ(0u, ErrMsg().rfind("[Error] [213] ", 0)) << ErrMsg();
  EXPECT_TRUE(FromHardDisk());
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), NoticesAfter(1));
}

// A two-pair revocation the CA answers only in part (the signing certificate
// revoked, the key-management one refused) fails and keeps the entry on its
// medium; made again, it ends: the signing certificate the CA answers as
// revoked already counts as done, and the entry leaves the hard disk.
TEST_F(RevokeRecover, AHalfDoneTwoPairRevocationEndsWhenMadeAgain) {
  OnWindowsXP();
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(ca.ok());
  const long sign = CmpTestCa::SerialOf(Pki().user.der), km = CmpTestCa::SerialOf(Pki().server.der);
  ASSERT_NE(sign, km);
  auto twoPairs = [&] {
    Record rec = UserRecord();
    std::memcpy(rec->pKmCert, Pki().server.der.data(), Pki().server.der.size());
    rec->nKmCertLen = int(Pki().server.der.size());
    return rec;
  };
  StoreUserOnHardDisk();
  ca.RefuseRevocationOf(km);
  ChooseRevoke(0, twoPairs(), 0);
  EXPECT_EQ(-1, Revoke("127.0.0.1;ignored list", 1, 3, 5, ca.port()));
  EXPECT_EQ(-1300, LastCode());
  EXPECT_EQ(0u, ErrMsg().rfind("[Error] [213] ", 0)) << ErrMsg();
  EXPECT_TRUE(FromHardDisk());

  ca.RefuseRevocationOf(-1);
  ChooseRevoke(0, twoPairs(), 0);
  EXPECT_EQ(0, Revoke("127.0.0.1;ignored list", 1, 3, 5, ca.port())) << LastCode() << " " << ErrMsg();
  EXPECT_FALSE(FromHardDisk());
  EXPECT_EQ((std::vector<long>{sign, km, sign, km}), ca.RevocationSerials());
}

struct RowCase {
  const char* name;
  int caType;
  std::string address;
  int code;            // 0: the dialog opens
  std::string caList;  // the list it gets
};

class RevokeRows : public RevokeRecover, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RevokeRows, PickTheDialogsListOrRefuseBeforeAnyPrompt) {
  const RowCase& c = GetParam();
  ChooseRevoke(-1);
  EXPECT_EQ(-1, Revoke(c.address, 1, c.caType));
  auto calls = Logged("ZRGUI_Select_Cert_RevokeEx");
  if (c.code != 0) {
    EXPECT_EQ(c.code, LastCode());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(Notices().empty());
    return;
  }
  EXPECT_EQ(-1201, LastCode());
  ASSERT_EQ(1u, calls.size());
  // language, owner, list, ...: a list holding spaces spans several words.
  std::string list = calls[0][3];
  for (size_t i = 4; i < calls[0].size() && calls[0][i] != "(null)" && list != c.caList; ++i) list += " " + calls[0][i];
  EXPECT_EQ(c.caList, list);
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), NoticesAfter(1));
}

const std::string k49(49, 'n'), k50(50, 'n');

INSTANTIATE_TEST_SUITE_P(
    Cases, RevokeRows,
    ::testing::Values(RowCase{"Type1HasItsFixedList", 1, "h;other", 0, "yessignCA,yessignCA Class 1"},
                      RowCase{"Type11WithoutAListTakesTheTestCa", 11, "h", 0, "yessignCA-TEST"},
                      RowCase{"Type11TakesThePagesList", 11, "h;CA11", 0, "CA11"},
                      RowCase{"Type2TakesThePagesList", 2, "h;A,B", 0, "A,B"},
                      RowCase{"HighBitsOfTheTypeAreIgnored", 0x1F02, "h;A", 0, "A"},
                      RowCase{"AFortyNineCharacterListFits", 12, "h;" + k49, 0, k49},
                      RowCase{"Type4FiltersByNoList", 4, "h;A", 0, ""},
                      RowCase{"Type2WithoutAListIsRefused", 2, "h", -2005, ""},
                      RowCase{"Type110WithoutAListIsRefused", 110, "h", -2005, ""},
                      RowCase{"APrivateTypeWithoutAListIsRefused", 101, "h", -2005, ""},
                      RowCase{"AFiftyCharacterListIsRefused", 213, "h;" + k50, -2005, ""},
                      RowCase{"Type11WithAnOverlongListIsRefused", 11, "h;" + k50, -2005, ""},
                      RowCase{"CourtType204IsRefused", 204, "h;A", -2008, ""},
                      RowCase{"Type202IsRefused", 202, "h;A", -2008, ""}),
    [](const auto& i) { return std::string(i.param.name); });

struct EndCase {
  const char* name;
  int result;
  int code;
};

class RevokeEnds : public RevokeRecover, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RevokeEnds, BecomeTheirCodesAndNeverSuccess) {
  const EndCase& c = GetParam();
  ChooseRevoke(c.result);
  EXPECT_EQ(-1, Revoke("h;A", 1, 2));
  EXPECT_EQ(c.code, LastCode());
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), NoticesAfter(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, RevokeEnds,
                         ::testing::Values(EndCase{"Cancelled", -1, -1201}, EndCase{"WrongPasswords", -2, 128},
                                           EndCase{"TokenPinsUsedUp", -3, -1701}, EndCase{"NoMedium", -8, -2016},
                                           EndCase{"NoDialog", -7, -1201}, EndCase{"AnUnlistedEnd", -6, -1201},
                                           EndCase{"ConfirmedWithoutARecord", 0, -1201}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(RevokeRecover, ACaNameWithFormatCharactersStaysTextInTheTryLimitMessage) {
  std::snprintf(s_->szCAName, sizeof s_->szCAName, "%s", "%s%n%x");
  ChooseRevoke(-2);
  EXPECT_EQ(-1, Revoke("h;CA", 1, 120, 7));
  EXPECT_EQ(128, LastCode());
  EXPECT_NE(std::string::npos, ErrMsg().find("%s%n%x")) << ErrMsg();
}

// ---- recovery ----

class Recovery : public RevokeRecover {
 protected:
  void SetUp() override {
    RevokeRecover::SetUp();
    // Before Windows Vista the recovery runs in the caller's process.
    OnWindowsXP();
    StartCa();
    ASSERT_TRUE(ca_->ok());
    Env("NIMBRA_FAKE_ZRGUI_Select_Cert_Recover_OUT", kNewPass);
    s_->nAvailableStorage = 0xFFFF;
  }
  // The test CA with the user's pair archived, in place of the one before
  // (whose thread has ended when this returns).
  void StartCa() {
    ca_.reset();
    ca_ = std::make_unique<CmpTestCa>(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "ref-1", "1234-5678");
    nimbra::test::KeyArchive archive{{{Pki().user.der, Pki().user.key_pem}}, "ref-1", "1234-5678"};
    ca_->SetKeyArchive(archive);
  }
  int Recover(int caType, const char* secret = "1234-5678") {
    std::string host = "127.0.0.1;tail", ref = "ref-1", auth = secret;
    char banner[] = "";
    return QV_RecoverCertificate(s_.get(), banner, ca_->port(), host.data(), ref.data(), auth.data(), caType, 0, 5);
  }
  // openssl's reading of an encrypted key under the new password, as its public key.
  std::string PublicKeyOf(const unsigned char* encrypted, int length) {
    WriteBytes(dir_.path() / "km.p8", std::string(reinterpret_cast<const char*>(encrypted), size_t(length)));
    std::string out;
    nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform", "DER",
                              "-in", (dir_.path() / "km.p8").string(), "-passin", std::string("pass:") + kNewPass,
                              "-pubout"},
                             &out);
    return out;
  }
  std::string UserPublicKey() {
    std::string out;
    nimbra::test::RunProgram({"openssl", "pkey", "-in", Pki().user.key_pem.string(), "-pubout"}, &out);
    return out;
  }
  static constexpr char kNewPass[] = "Rec0very-Pass!";
  std::unique_ptr<CmpTestCa> ca_;
};

TEST_F(Recovery, TheRecoveredPairIsStoredAsAKeyManagementPairUnderTheNewPassword) {
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  Env("NIMBRA_FAKE_RECOVER_DRIVE_OUT", "E:\\");
  // The hard disk; a token medium, which cannot take it, sends it there too;
  // the removable drive the dialog named.
  for (auto [target, drive] : {std::pair{0, "c"}, {5, "c"}, {1, "e"}}) {
    SCOPED_TRACE(target);
    Env("NIMBRA_FAKE_RECOVER_TARGET", std::to_string(target));
    ASSERT_EQ(0, Recover(3)) << ErrMsg();
    const fs::path entry = EntryHolding("kmCert.der");
    ASSERT_FALSE(entry.empty());
    EXPECT_FALSE(EntryHolding("kmCert.der", drive).empty()) << entry;
    EXPECT_NE(std::string::npos, entry.string().find("NPKI"));
    EXPECT_FALSE(fs::exists(entry / "signCert.der"));
    EXPECT_FALSE(fs::exists(entry / "signPri.key"));
    const std::string kmCert = ReadText(entry / "kmCert.der");
    EXPECT_EQ(std::string(Pki().user.der.begin(), Pki().user.der.end()), kmCert);
    const std::string kmKey = ReadText(entry / "kmPri.key");
    EXPECT_EQ(UserPublicKey(), PublicKeyOf(reinterpret_cast<const unsigned char*>(kmKey.data()), int(kmKey.size())));
    EXPECT_NE("", UserPublicKey());
    fs::remove_all(entry);
  }
  auto calls = Logged("ZRGUI_Select_Cert_Recover");
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("5", calls[0][3]);  // the password tries
  EXPECT_EQ("1", calls[0][7]);  // one recovered pair
}

// The entry already holds the user's signing pair and a current
// key-management pair: the recovery asks before it replaces that pair, No
// keeps it byte for byte, Yes stores the recovered one.
TEST_F(Recovery, ARecoveryOverTheCurrentKeyManagementPairAsksFirstAndNoKeepsIt) {
  Env("NIMBRA_FAKE_RECOVER_TARGET", "0");
  ASSERT_EQ(0, Recover(3)) << ErrMsg();
  const fs::path entry = EntryHolding("kmCert.der");
  ASSERT_FALSE(entry.empty());
  const std::string recoveredKey = ReadText(entry / "kmPri.key");
  WriteBytes(entry / "signCert.der", std::string(Pki().user.der.begin(), Pki().user.der.end()));
  WriteBytes(entry / "signPri.key", "the signing key");
  WriteBytes(entry / "kmPri.key", "the current key-management key");
  const auto before = nimbra::test::TreeBytes(entry);

  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  int answer = IDNO;
  std::vector<std::string> asked;
  op.On([](plat::testop::Win& w) { return w.IsMessageBox(); },
        [&](plat::testop::Win& w) {
          asked.push_back(w.MessageText());
          w.Click(answer);
        },
        0);
  StartCa();
  EXPECT_EQ(-1, Recover(3));
  EXPECT_EQ(-1201, LastCode());
  EXPECT_EQ(std::vector<std::string>{qvcs::TextOf(20388)}, asked);
  EXPECT_TRUE(nimbra::test::TreeBytes(entry) == before) << "the current pair was not kept";

  answer = IDYES;
  StartCa();
  ASSERT_EQ(0, Recover(3)) << ErrMsg();
  EXPECT_EQ(2u, asked.size());
  const std::string stored = ReadText(entry / "kmPri.key");
  EXPECT_EQ(UserPublicKey(), PublicKeyOf(reinterpret_cast<const unsigned char*>(stored.data()), int(stored.size())));
  EXPECT_EQ("the signing key", ReadText(entry / "signPri.key"));
  EXPECT_NE("", recoveredKey);
}

struct RecoverFailure {
  const char* name;
  int caType;
  const char* secret;
  int dialog;
  int code;
  const char* message;  // its beginning
};

class RecoveryFailures : public Recovery, public ::testing::WithParamInterface<RecoverFailure> {};

TEST_P(RecoveryFailures, LeaveTheirCodeAndMessageInTheSession) {
  const RecoverFailure& c = GetParam();
  Env("NIMBRA_FAKE_ZRGUI_Select_Cert_Recover", std::to_string(c.dialog));
  EXPECT_EQ(-1, Recover(c.caType, c.secret));
  EXPECT_EQ(c.code, LastCode());
  EXPECT_EQ(0u, ErrMsg().rfind(c.message, 0)) << ErrMsg();
  EXPECT_TRUE(EntryHolding("kmCert.der").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryFailures,
    ::testing::Values(RecoverFailure{"AnUnknownTypeIsRefused", 202, "1234-5678", 0, -2008, ""},
                      RecoverFailure{"AWrongAuthorisationCode", 3, "0000-0000", 0, -1300, "[Error] [216] "},
                      RecoverFailure{"ACancelledChoice", 3, "1234-5678", -1, -1201, ""},
                      RecoverFailure{"NoDialog", 3, "1234-5678", -7, -1201, ""},
                      RecoverFailure{"NoTargetOffered", 3, "1234-5678", -8, -2016, ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Recovery, NoCopyOfTheRecoveredKeyOrTheNewPasswordIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() check unavailable";
  // The plain key's DER as the responder hands it over: a run from its middle.
  std::string out;
  nimbra::test::RunProgram({"openssl", "pkey", "-in", Pki().user.key_pem.string(), "-outform", "DER", "-out",
                            (dir_.path() / "plain.der").string()});
  const std::string plain = ReadText(dir_.path() / "plain.der");
  ASSERT_GT(plain.size(), 200u);
  static std::string secret;
  secret = plain.substr(plain.size() / 2, 48);
  Env("NIMBRA_FAKE_RECOVER_TARGET", "0");
  // The responder runs in this process and frees copies of its own, as many
  // as its timing makes: its thread is not counted. The exchange alone leaves
  // no copy, and the recovery adds none to it.
  auto count = [&](auto&& run) {
    ca_.reset();  // an earlier responder ends before the count
    nimbra::test::FreeChecker check(secret);
    StartCa();
    check.IgnoreThread(ca_->ServingThread());
    run();
    ca_.reset();
    return check.hits();
  };
  // A first recovery fills the caches of every step.
  ASSERT_EQ(0, Recover(3)) << ErrMsg();
  fs::remove_all(EntryHolding("kmCert.der"));
  const size_t baseline = count([&] {
    std::string host = "127.0.0.1", ref = "ref-1", auth = "1234-5678";
    CertKeyPair* list = nullptr;
    KTO_BIN caCerts{};
    int code = 0;
    char text[1024] = "";
    EXPECT_EQ(0, ZRQV_CERT_Recover(0, 3, host.data(), ca_->port(), ref.data(), auth.data(), &list, &caCerts, &code,
                                   text))
        << text;
    FreeCertKeyPair(list);
    KTO_BIN_Reset(&caCerts);
  });
  EXPECT_EQ(0u, baseline) << "the exchange alone";
  EXPECT_LE(count([&] { EXPECT_EQ(0, Recover(3)) << ErrMsg(); }), baseline);
  fs::remove_all(EntryHolding("kmCert.der"));
  // The new password reaches no one but this process.
  StartCa();
  nimbra::test::FreeChecker check(kNewPass);
  EXPECT_EQ(0, Recover(3)) << ErrMsg();
  EXPECT_EQ(0u, check.hits());
}

// From Windows Vista on the recovery always runs in the elevated broker, here
// for a caller at medium integrity on Windows 7: the broker's own process runs
// the product folder's library, its dialogs and the exchange.
class RecoveryThroughTheBroker : public Recovery {
 protected:
  void SetUp() override {
    Recovery::SetUp();
    BelowHighIntegrityWithTheBroker();
  }
};

// An elevation the user (or the machine) refuses: the box says so, the CA is
// never asked and the session's code is left as it was.
TEST_F(RecoveryThroughTheBroker, ARefusedElevationShowsItsBoxAndAsksNoCa) {
  machine_.config().elevation = "refuse";
  machine_.Apply();
  std::vector<std::pair<std::string, std::string>> boxes;
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  op.On([](plat::testop::Win& w) { return w.IsMessageBox(); },
        [&](plat::testop::Win& w) {
          boxes.emplace_back(w.Caption(), w.MessageText());
          w.Click(IDOK);
        },
        0);
  s_->nErrCode = 5;
  EXPECT_EQ(-1, Recover(3));
  EXPECT_EQ(5, LastCode());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ((std::vector<P>{{qvcs::TextOf(1424), qvcs::TextOf(qvcs::certreq::kTextNoElevation)}}), boxes);
  EXPECT_TRUE(ca_->Requests().empty());
  EXPECT_TRUE(Logged("ZRGUI_Select_Cert_Recover").empty());
  EXPECT_EQ(nullptr, GetpIUAC());
}

TEST_F(RecoveryThroughTheBroker, StoresThePairFromTheBrokersProcessAndCarriesFailuresBack) {
  Env("NIMBRA_FAKE_RECOVER_TARGET", "0");
  // The broker's dialogs have no owner: the caller's window is another process's.
  s_->hParentWnd = HWND(0x1234);
  ASSERT_EQ(0, Recover(3)) << LastCode() << " " << ErrMsg();
  const fs::path entry = EntryHolding("kmCert.der");
  ASSERT_FALSE(entry.empty());
  // Under Program Files, where this process may not write.
  EXPECT_NE(std::string::npos, entry.string().find("Program Files"));
  EXPECT_FALSE(fs::exists(entry / "signCert.der"));
  const std::string kmKey = ReadText(entry / "kmPri.key");
  EXPECT_EQ(UserPublicKey(), PublicKeyOf(reinterpret_cast<const unsigned char*>(kmKey.data()), int(kmKey.size())));
  s_->nErrCode = 0;
  EXPECT_EQ(-1, Recover(3, "0000-0000"));
  EXPECT_EQ(-1300, LastCode());
  EXPECT_EQ(0u, ErrMsg().rfind("[Error] [216] ", 0)) << ErrMsg();
  auto calls = Logged("ZRGUI_Select_Cert_Recover");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("0", calls[0][2]);
}

// A CA type the recovery does not know is refused with the direct path's
// code and text whatever the broker can run; a broker without the product's
// library says so. No CA is asked.
TEST_F(RecoveryThroughTheBroker, FailuresComeBackWithTheirCodeAndText) {
  fs::remove(machine_.Host(std::string(brokertest::kProductFolder) + "libNimbraCS_QM.so"));
  for (int caType : {999, 202}) {
    SCOPED_TRACE(caType);
    s_->nErrCode = 0;
    EXPECT_EQ(-1, Recover(caType));
    EXPECT_EQ(-2008, LastCode());
    EXPECT_EQ(qvcs::TextOf(qvcs::ErrorTextId(-2008)), ErrMsg());
  }
  s_->nErrCode = 0;
  EXPECT_EQ(-1, Recover(3));
  EXPECT_EQ(-160, LastCode());
  EXPECT_EQ("The product library is not installed.", ErrMsg());
  EXPECT_TRUE(ca_->Requests().empty());
}

// The removable drive the broker's dialog names takes the pair from the
// broker's process, as the hard disk does.
TEST_F(RecoveryThroughTheBroker, StoresThePairOnTheDriveTheBrokersDialogNamed) {
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  Env("NIMBRA_FAKE_RECOVER_TARGET", "1");
  Env("NIMBRA_FAKE_RECOVER_DRIVE_OUT", "E:\\");
  ASSERT_EQ(0, Recover(3)) << LastCode() << " " << ErrMsg();
  EXPECT_TRUE(EntryHolding("kmCert.der", "c").empty());
  const fs::path entry = EntryHolding("kmCert.der", "e");
  ASSERT_FALSE(entry.empty());
  EXPECT_FALSE(fs::exists(entry / "signCert.der"));
  EXPECT_EQ(std::string(Pki().user.der.begin(), Pki().user.der.end()), ReadText(entry / "kmCert.der"));
  const std::string kmKey = ReadText(entry / "kmPri.key");
  EXPECT_EQ(UserPublicKey(), PublicKeyOf(reinterpret_cast<const unsigned char*>(kmKey.data()), int(kmKey.size())));
  EXPECT_EQ(nullptr, GetpIUAC());
}

}  // namespace
