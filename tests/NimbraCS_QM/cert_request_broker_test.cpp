// A page's certificate request on Windows 7 at medium integrity: the medium
// (hard disk, removable drive or CSP) is chosen in the page's process, the
// request runs in the real elevated broker (its password dialog answered
// over the window bus) and files the certificate on that medium; the
// session's CA name travels in place of the page's CA certificate DN; a
// refused elevation, a foreign profile folder and a link in a store end it.
#include <NimbraCS_QM.h>
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/crypt.h>
#include <tarvok/certinfo.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <uac/interfaces.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cmp_mock.h"
#include "broker_dialog.h"
#include "cmp_test_ca.h"
#include "machine_fixture.h"
#include "installer.h"
#include "qv_common/errors.h"
#include "trust_fixture.h"
#include "seen_texts.h"

namespace {

namespace fs = std::filesystem;
using plat::testop::Operator;
using plat::testop::RemoteDialog;
using plat::testop::Win;
using brokertest::NextBrokerDialog;

constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";
constexpr int kLocationDialog = 3048, kHardRadio = 3048, kRemovableRadio = 3049, kCspRadio = 3191, kNewEntry = 3013,
              kRepeatEntry = 3014;
const char* const kCsp = MS_ENHANCED_PROV_A;
constexpr char kNewPass[] = "a1b3c5d7";

const nimbra::test::CmpPki& Pki() {
  static nimbra::test::TempDir dir;
  static nimbra::test::CmpPki pki(dir.path());
  return pki;
}

class BrokerRequest : public ::testing::Test {
 protected:
  void Start(const std::string& elevation = "grant") {
    ASSERT_TRUE(Pki().ok()) << Pki().error;
    nimbra::test::MachineSpec spec;
    spec.os = nimbra::test::MachineSpec::Os::Win7;
    spec.integrity = plat::kIntegrityMedium;
    spec.elevation = elevation;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
    nimbra::test::InstallLocalServer(uac::CLSID_UAC, nimbra::test::BuildBinDir() / "uacsvr");
    plat::testop::OfferDialogsOnBus(true);
    // The broker reaches the web security API and the dialogs late, from the
    // product folder, as copies (the broker follows no link).
    for (const char* lib : {"libNimbraCS_QM.so", "libNimbraUI_QM.so"}) {
      fs::path to = machine_->Host(std::string(kActiveX) + lib);
      fs::create_directories(to.parent_path());
      fs::copy_file(nimbra::test::BuildLibDir() / lib, to, fs::copy_options::overwrite_existing);
    }
    machine_->PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                      std::string(Pki().ca->cert().der.begin(), Pki().ca->cert().der.end()));
    ca_ = std::make_unique<nimbra::test::CmpTestCa>(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "mock",
                                                    "1234-5678");
    ASSERT_TRUE(ca_->ok());
    ca_->IssueUnderOrganisation("yessign");
    std::memset(s_.get(), 0, sizeof *s_);
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             boxes_.push_back(w.MessageText());
             w.Click(IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
  }
  ~BrokerRequest() override {
    while (GetpIUAC()) qvUACUnInitialize();
    plat::testop::OfferDialogsOnBus(false);
  }
  void ChooseHardDisk() { Choose(kHardRadio); }
  void Choose(int radio) {
    op_.OnDialog(kLocationDialog, [radio](Win& w) {
      ASSERT_TRUE(w.Enabled(radio)) << radio;
      w.Click(radio);
      w.Click(IDOK);
    });
  }
  std::vector<fs::path> StoredCerts() {
    std::vector<fs::path> found;
    for (auto& e : fs::recursive_directory_iterator(machine_->root()))
      if (e.path().filename() == "signCert.der") found.push_back(e.path());
    return found;
  }
  // Runs the call while a thread of the test answers the broker's
  // new-password dialog, then accepts its next `thenAccept` dialogs as they come.
  int WithBrokerPassword(const std::function<int()>& call, int thenAccept = 0) {
    std::thread t([&] {
      std::optional<RemoteDialog> d = NextBrokerDialog();
      ASSERT_TRUE(d) << "no password dialog from the broker";
      d->Type(kNewEntry, kNewPass);
      d->Type(kRepeatEntry, kNewPass);
      d->Click(IDOK);
      for (int i = 0; i < thenAccept; ++i) {
        d = NextBrokerDialog();
        ASSERT_TRUE(d) << "dialog " << i + 2 << " of the broker did not come";
        d->Click(IDOK);
      }
    });
    const int r = call();
    t.join();
    return r;
  }
  int Request(int caType, std::string caCertDn = "", std::string caServerDn = "") {
    char address[] = "127.0.0.1", ref[] = "mock", auth[] = "1234-5678";
    return QV_RequestCertificate(s_.get(), ca_->port(), address, ref, auth, caType, 0, caCertDn.data(),
                                 caServerDn.data(), 0);
  }
  std::string ErrMsg() {
    char msg[4096] = {};
    QV_LastErrMsg(s_.get(), msg, sizeof msg - 1);
    return msg;
  }

  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  std::unique_ptr<nimbra::test::CmpTestCa> ca_;
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  ::nimbra::test::SeenTexts boxes_;
};

TEST_F(BrokerRequest, AHardDiskRequestIsIssuedAndFiledByTheBroker) {
  Start();
  ASSERT_EQ(1, CheckVista(1)) << "the page's process needs the bridge";
  ChooseHardDisk();
  const int rc = WithBrokerPassword([&] { return Request(3); });
  ASSERT_EQ(0, rc) << QV_LastErrCode(s_.get()) << " " << ErrMsg();
  // Windows 7 files the national layout in the profile folder the page handed over.
  const std::vector<fs::path> found = StoredCerts();
  ASSERT_EQ(1u, found.size());
  EXPECT_NE(std::string::npos, found[0].string().find("AppData/LocalLow/NPKI")) << found[0];
  EXPECT_NE(std::string::npos, ErrMsg().find('~')) << ErrMsg();
  EXPECT_FALSE(ca_->Requests().empty());
  EXPECT_EQ(nullptr, GetpIUAC()) << "the bridge is let go";
}

TEST_F(BrokerRequest, ARefusedElevationShowsInitFailAndFails) {
  Start("refuse");
  ChooseHardDisk();
  s_->nErrCode = 5;
  EXPECT_EQ(-1, Request(3));
  EXPECT_EQ((std::vector<std::string>{"init fail"}), boxes_);
  EXPECT_EQ(5, QV_LastErrCode(s_.get())) << "no code is set";
  EXPECT_TRUE(ca_->Requests().empty());
}

TEST_F(BrokerRequest, ALinkInAStoreTheRequestMayWriteRefusesItBeforeAnyDialog) {
  Start();
  machine_->PutFile("C:\\Windows\\System32\\kernel.dll", "system");
  const fs::path link = machine_->Host("C:\\Users\\user\\AppData\\LocalLow\\NPKI\\yessign\\USER\\x");
  fs::create_directories(link.parent_path());
  fs::create_symlink(machine_->Host("C:\\Windows\\System32"), link);
  ChooseHardDisk();
  EXPECT_EQ(-1, Request(3));
  EXPECT_EQ(-160, QV_LastErrCode(s_.get()));
  EXPECT_EQ("The path lies outside the product folders and stores.", ErrMsg());
  EXPECT_TRUE(ca_->Requests().empty());
}

TEST_F(BrokerRequest, ACancelledPasswordInTheBrokerReachesThePageAsTheElevatedFailure) {
  Start();
  ChooseHardDisk();
  std::thread t([&] {
    std::optional<RemoteDialog> d = NextBrokerDialog();
    ASSERT_TRUE(d) << "no password dialog from the broker";
    d->Click(IDCANCEL);
  });
  EXPECT_EQ(-1, Request(3));
  t.join();
  EXPECT_EQ(-160, QV_LastErrCode(s_.get()));
  EXPECT_EQ(qvcs::TextOf(20121), ErrMsg());
  EXPECT_TRUE(ca_->Requests().empty());
}

// The phone session row handed to the broker has room for 1,023 characters:
// a longer one is refused, never cut into another number.
TEST_F(BrokerRequest, APhoneRowTooLongForTheHandOverIsRefusedBeforeTheBroker) {
  Start();
  // The phone rows are the process's own: the later requests must not inherit this one.
  struct ClearRows {
    ~ClearRows() { ClearMPhoneData(nullptr, 9); }
  } clearRows;
  const std::string field(100, '7'), message(900, 'm');
  ASSERT_EQ(0, SetMPhoneDataEx(("127.0.0.0&" + field + "&" + field + "&" + field + "&" + message).c_str(), 0x11));
  char value[1024] = {};
  ASSERT_EQ(0, GetMPhoneData("127.0.0.0", 4, value, sizeof value, 9));
  ASSERT_EQ(message, value) << "the row holds the long message";
  ChooseHardDisk();
  EXPECT_EQ(-1, Request(3));
  EXPECT_EQ(-160, QV_LastErrCode(s_.get()));
  EXPECT_EQ(nullptr, GetpIUAC());
  EXPECT_TRUE(ca_->Requests().empty());
}

TEST_F(BrokerRequest, TheBrokerRefusesAProfileFolderThatIsNotTheUsers) {
  Start();
  ASSERT_EQ(0, qvUACInitialize());
  int code = 0;
  char text[1024] = {};
  EXPECT_EQ(-1, RequestCertificateForUAC4Vista(0, "", "", 0, ca_->port(), "127.0.0.1", "mock", "1234-5678", 3, 0, "",
                                               "", 0, "C:\\Users\\other", 0, &code, text));
  EXPECT_EQ(-160, code);
  EXPECT_STREQ("The profile folder is not this user's.", text);
  EXPECT_TRUE(ca_->Requests().empty());
  qvUACUnInitialize();
}

// The drive the page chose is written by the broker, whose drive search
// offers E: (first) and the machine's fixed Z:; the broker's drive choice is
// accepted as it comes.
TEST_F(BrokerRequest, ADriveRequestIsIssuedAndFiledOnTheDriveByTheBroker) {
  Start();
  machine_->SetDrive('E', plat::DriveType::Removable, true);
  Choose(kRemovableRadio);
  ASSERT_EQ(0, WithBrokerPassword([&] { return Request(3); }, 1)) << QV_LastErrCode(s_.get()) << " " << ErrMsg();
  const auto found = StoredCerts();
  ASSERT_EQ(1u, found.size());
  EXPECT_NE(std::string::npos, found[0].string().find("drives/e/NPKI")) << found[0];
  EXPECT_NE(std::string::npos, ErrMsg().find('~')) << ErrMsg();
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// A CSP request asks no password in the broker: the keys are made in the
// provider the page's list names and the certificate joins the signing key.
// Bit 0x100 of the CA type (signing pair only) makes the device keys sign
// with SHA-256.
TEST_F(BrokerRequest, ACspRequestLeavesTheCertificateWithTheKeysTheBrokerMade) {
  Start();
  std::strcpy(s_->szProviders1, kCsp);
  Choose(kCspRadio);
  ASSERT_EQ(0, Request(0x103)) << QV_LastErrCode(s_.get()) << " " << ErrMsg();
  EXPECT_TRUE(StoredCerts().empty());
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, kCsp, PROV_RSA_FULL, 0)) << "the default container holds the pair";
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptGetUserKey(p, AT_SIGNATURE, &k));
  DWORD n = 0;
  EXPECT_TRUE(CryptGetKeyParam(k, KP_CERTIFICATE, nullptr, &n, 0));
  EXPECT_GT(n, 100u) << "the issued certificate is with the key";
  CryptDestroyKey(k);
  CryptReleaseContext(p, 0);
  EXPECT_FALSE(ca_->Requests().empty());
}

// The CA certificate DN does not travel to the broker: the CA name the
// session holds goes in its place. CA type 202 looks the CA certificate up by
// that DN before it speaks to the authority, so the authority hears from the
// broker exactly when the session's name is the one the store holds.
TEST_F(BrokerRequest, TheSessionsCaNameTravelsInPlaceOfThePagesCaCertificateDn) {
  Start();
  ASSERT_EQ(0, trusttest::PutToStorage(1, Pki().ca->cert().der));
  ASSERT_EQ(0, trusttest::PutToStorage(3, Pki().server.der));
  auto dnOf = [](const std::vector<uint8_t>& der) {
    auto info = std::make_unique<KTO_CERT_INFO>();
    EXPECT_EQ(0, KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()));
    return std::string(info->subjectDN);
  };
  const std::string caDn = dnOf(Pki().ca->cert().der), serverDn = dnOf(Pki().server.der);
  struct Case {
    const char* name;
    std::string sessionCaName, pageCaCertDn;
    bool reached;
  } cases[] = {
      {"the session's name is the store's", caDn, "cn=Nobody,c=KR", true},
      {"only the page's DN is the store's", "", caDn, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ca_ = std::make_unique<nimbra::test::CmpTestCa>(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "mock",
                                                    "1234-5678");
    ASSERT_TRUE(ca_->ok());
    std::strcpy(s_->szCAName, c.sessionCaName.c_str());
    ChooseHardDisk();
    EXPECT_EQ(-1, WithBrokerPassword([&] { return Request(202, c.pageCaCertDn, serverDn); }));
    EXPECT_EQ(c.reached, !ca_->Requests().empty());
  }
}

}  // namespace
