// Revocation and recovery through the real dialogs library, answered by the
// operator: the user's choice on the hard disk and on a SoftHSM2 token, the
// recovered pair and its new password, in this process or in the broker
// (answered over the window bus). A program of its own: a process that
// once loaded the dialogs' double keeps reaching it by the module's name.
#include <unistd.h>

#include <thread>

#include "revoke_recover_fixture.h"
#include "seen_texts.h"

namespace {

using namespace revoketest;

constexpr int kSelectDialog = 3016, kCertList = 3024, kPasswordField = 3013, kSelectOk = 1007, kRecoverDialog = 5025,
              kNewPasswordDialog = 3011, kRepeatField = 3014;
constexpr char kUserPass[] = "User-Pass12";

class RevokeRecoverDialogs : public RevokeRecover {
 protected:
  void PlaceDialogs() override {
    ZRQV_SetLanguage(1033);
    fs::create_directories(machine_.Host(std::string(kActiveX) + "x").parent_path());
    fs::create_symlink(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so",
                       machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so"));
    // The page holds the dialogs library for its life; so does the case.
    ui_ = LoadLibraryA((std::string(kActiveX) + "NimbraUI_QM.dll").c_str());
    ASSERT_NE(0u, ui_);
    // A question is accepted (SoftHSM is no approved token driver); other boxes are kept.
    op_.On([](plat::testop::Win& w) { return w.IsMessageBox(); },
           [this](plat::testop::Win& w) {
             if (GetDlgItem(w.hwnd, IDYES)) return void(w.Click(IDYES));
             boxes_.push_back(w.MessageText());
             w.Click(IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
  }
  void TearDown() override {
    qvcs::sign::ClosePkcs11();
    if (ui_) FreeLibrary(ui_);
    RevokeRecover::TearDown();
  }
  // The user's pair on the hard disk, the key under kUserPass.
  void StoreUserUnderPassword() {
    const fs::path p8 = dir_.path() / "user.p8";
    ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in",
                                           Pki().user.key_pem.string(), "-outform", "DER", "-out", p8.string(),
                                           "-passout", std::string("pass:") + kUserPass}));
    const std::string key = ReadText(p8);
    int code = 0;
    char text[1024] = "";
    ASSERT_EQ(0, ZRQV_PutCertKeyToHard(subject_.c_str(), nullptr, Pki().user.der.data(), int(Pki().user.der.size()),
                                       reinterpret_cast<const unsigned char*>(key.data()), int(key.size()), nullptr, 0,
                                       nullptr, 0, nullptr, 0, 1, nullptr, 0, 1, &code, text))
        << text;
  }
  HMODULE ui_ = 0;
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  ::nimbra::test::SeenTexts boxes_;
};

TEST_F(RevokeRecoverDialogs, TheUserPicksTheCertificateTypesItsPasswordAndItIsRevokedAndDeleted) {
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  StoreUserUnderPassword();
  int opened = 0;
  op_.OnDialog(kSelectDialog, [&](plat::testop::Win& w) {
    ++opened;
    const auto list = w.ReadList(kCertList);
    ASSERT_EQ(1u, list.rows.size());
    ASSERT_TRUE(w.ClickRow(kCertList, 0));
    w.Type(kPasswordField, kUserPass);
    w.Click(kSelectOk);
  });
  ASSERT_EQ(0, Revoke("127.0.0.1", 1, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
  EXPECT_EQ(1, opened);
  EXPECT_FALSE(FromHardDisk());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), NoticesAfter(1));
}

// The user's pair on a SoftHSM2 token: the dialog lists the token's
// certificate, the token signs the revocation, and its objects are gone after.
TEST_F(RevokeRecoverDialogs, ATokensRevokedPairLeavesTheToken) {
  constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
  constexpr int kPkcs11Medium = 3170, kPinPrompt = 3041;
  const fs::path token = dir_.path() / "token";
  fs::create_directories(token / "tokens");
  WriteBytes(token / "softhsm2.conf", "directories.tokendir = " + (token / "tokens").string() +
                                          "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
  Env("SOFTHSM2_CONF", (token / "softhsm2.conf").string());
  const auto tool = [&](std::vector<std::string> more) {
    std::vector<std::string> a{"pkcs11-tool", "--module", kSoftHsm, "--token-label", "nimbra", "--login", "--pin",
                               "1234"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(0, nimbra::test::RunProgram({"softhsm2-util", "--init-token", "--free", "--label", "nimbra", "--so-pin",
                                         "5678", "--pin", "1234"}));
  const fs::path cert = dir_.path() / "user.der", pub = dir_.path() / "user.pub.der";
  WriteBytes(cert, std::string(Pki().user.der.begin(), Pki().user.der.end()));
  ASSERT_EQ(0, nimbra::test::RunProgram(
                   {"openssl", "pkey", "-in", Pki().user.key_pem.string(), "-pubout", "-outform", "DER", "-out",
                    pub.string()}));
  for (auto [file, type] : {std::pair{cert.string(), "cert"}, {Pki().user.key_pem.string(), "privkey"},
                            {pub.string(), "pubkey"}})
    ASSERT_EQ(0, nimbra::test::RunProgram(tool({"--write-object", file, "--type", type, "--id", "01", "--label",
                                                "imported"})));
  const auto objects = [&] {
    std::string listing;
    nimbra::test::RunProgram(tool({"--list-objects"}), &listing);
    int n = 0;
    for (const std::string& line : p11test::Lines(listing)) n += line.find("ID:") != std::string::npos;
    return n;
  };
  ASSERT_EQ(3, objects());
  const char kModule[] = "C:\\Program Files\\SoftHSM\\softhsm2.dll";
  p11test::LinkModule(machine_, "C:\\Program Files\\SoftHSM", "softhsm2", kSoftHsm);
  p11test::WriteConfig(machine_, "SoftHSM", {{"SoftHSM", "Soft token", kModule, ""}});
  SetP11DefaultProvider("Soft token");
  op_.OnDialog(kPinPrompt,
               [](plat::testop::Win& w) {
                 w.Type(kPasswordField, "1234");
                 w.Click(IDOK);
               },
               0);
  op_.OnDialog(kSelectDialog, [&](plat::testop::Win& w) {
    w.Click(kPkcs11Medium);
    ASSERT_EQ(1u, w.ReadList(kCertList).rows.size());
    ASSERT_TRUE(w.ClickRow(kCertList, 0));
    w.Click(kSelectOk);
  });
  CmpMock mock(Pki(), dir_.path());
  ASSERT_TRUE(mock.ok());
  ASSERT_EQ(0, Revoke("127.0.0.1", 1, 3, 5, mock.port())) << LastCode() << " " << ErrMsg();
  EXPECT_EQ(0, objects());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

TEST_F(RevokeRecoverDialogs, TheUserPicksTheRecoveredPairAndItsNewPasswordAndItLandsOnTheHardDisk) {
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "ref-1", "1234-5678");
  ASSERT_TRUE(ca.ok());
  ca.SetKeyArchive(nimbra::test::KeyArchive{{{Pki().user.der, Pki().user.key_pem}}, "ref-1", "1234-5678"});
  s_->nAvailableStorage = 0xFFFF;
  op_.OnDialog(kRecoverDialog, [&](plat::testop::Win& w) {
    ASSERT_EQ(1u, w.ReadList(kCertList).rows.size());
    w.ClickRow(kCertList, 0);
    w.Click(IDOK);
  });
  op_.OnDialog(kNewPasswordDialog, [&](plat::testop::Win& w) {
    w.Type(kPasswordField, kUserPass);
    w.Type(kRepeatField, kUserPass);
    w.Click(IDOK);
  });
  std::string host = "127.0.0.1", ref = "ref-1", auth = "1234-5678";
  char banner[] = "";
  // Before Windows Vista the recovery runs in this process.
  OnWindowsXP();
  ASSERT_EQ(0, QV_RecoverCertificate(s_.get(), banner, ca.port(), host.data(), ref.data(), auth.data(), 3, 0, 5))
      << LastCode() << " " << ErrMsg();
  const fs::path entry = EntryHolding("kmCert.der", "c");
  ASSERT_FALSE(entry.empty());
  EXPECT_FALSE(fs::exists(entry / "signCert.der"));
  // openssl opens the stored key under the password typed into the dialog.
  const fs::path p8 = dir_.path() / "km.p8";
  fs::copy_file(entry / "kmPri.key", p8);
  std::string stored, user;
  nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in",
                            p8.string(), "-passin", std::string("pass:") + kUserPass, "-pubout"},
                           &stored);
  nimbra::test::RunProgram({"openssl", "pkey", "-in", Pki().user.key_pem.string(), "-pubout"}, &user);
  EXPECT_NE("", user);
  EXPECT_EQ(user, stored);
  EXPECT_TRUE(boxes_.empty());
}

// At medium integrity on Windows 7 the recovery runs in the broker, whose
// dialogs are answered over the window bus: the drive button, the first
// (preselected) pair, then the new password; the pair lands on the drive.
TEST_F(RevokeRecoverDialogs, TheBrokersDialogsAnsweredOverTheBusPutTheRecoveredPairOnTheDrive) {
  constexpr int kDriveRadio = 3049;
  constexpr uint32_t kDialogMs = 60000;  // bounds a hang only: the broker starts and asks the CA first
  machine_.SetDrive('E', plat::DriveType::Removable, true);
  // The dialog offers only a drive that already holds a store folder.
  fs::create_directories(machine_.Host("E:\\NPKI"));
  CmpTestCa ca(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "ref-1", "1234-5678");
  ASSERT_TRUE(ca.ok());
  ca.SetKeyArchive(nimbra::test::KeyArchive{{{Pki().user.der, Pki().user.key_pem}}, "ref-1", "1234-5678"});
  s_->nAvailableStorage = 0xFFFF;
  brokertest::BrokerAtMediumIntegrity(machine_, {"libNimbraCS_QM.so", "libNimbraUI_QM.so"});
  plat::testop::OfferDialogsOnBus(true);
  struct Off {
    ~Off() { plat::testop::OfferDialogsOnBus(false); }
  } off;
  std::thread answer([&] {
    const auto brokers = [] { return brokertest::NextBrokerDialog(kDialogMs); };
    auto choice = brokers();
    ASSERT_TRUE(choice) << "no recovery dialog from the broker";
    EXPECT_NE(DWORD(getpid()), choice->ProcessId());
    choice->Click(kDriveRadio);
    choice->Click(IDOK);
    auto password = brokers();
    ASSERT_TRUE(password) << "no password dialog from the broker";
    password->Type(kPasswordField, kUserPass);
    password->Type(kRepeatField, kUserPass);
    password->Click(IDOK);
  });
  std::string host = "127.0.0.1", ref = "ref-1", auth = "1234-5678";
  char banner[] = "";
  const int rc = QV_RecoverCertificate(s_.get(), banner, ca.port(), host.data(), ref.data(), auth.data(), 3, 0, 5);
  answer.join();
  ASSERT_EQ(0, rc) << LastCode() << " " << ErrMsg();
  EXPECT_TRUE(EntryHolding("kmCert.der", "c").empty());
  const fs::path entry = EntryHolding("kmCert.der", "e");
  ASSERT_FALSE(entry.empty());
  EXPECT_FALSE(fs::exists(entry / "signCert.der"));
  const fs::path p8 = dir_.path() / "km-drive.p8";
  fs::copy_file(entry / "kmPri.key", p8);
  std::string stored, user;
  nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in",
                            p8.string(), "-passin", std::string("pass:") + kUserPass, "-pubout"},
                           &stored);
  nimbra::test::RunProgram({"openssl", "pkey", "-in", Pki().user.key_pem.string(), "-pubout"}, &user);
  EXPECT_NE("", user);
  EXPECT_EQ(user, stored);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(nullptr, GetpIUAC());
}

}  // namespace
