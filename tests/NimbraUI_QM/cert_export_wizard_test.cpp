// The export wizard through the test operator: the password checks, the file
// page with its save dialog, and a finished export openssl reads back.
#include <gtest/gtest.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/shell.h>
#include <plat/test_operator.h>

#include <NimbraUtil_QM.h>
#include <machine_fixture.h>
#include <scoped_env.h>
#include <test_pki.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_calls.h"
#include "frame.h"
#include "wizard_panel.h"

namespace {

namespace nt = nimbra::test;
using plat::testop::Win;
using Bytes = std::vector<uint8_t>;

// Two passwords are in play: this one encrypts the PKCS#8 key handed to the wizard and goes in as
// the third argument of ZRGUI_Cert_Export, while kGood is typed on the password page and ends up
// protecting the exported file.
constexpr char kKeyPassword[] = "key-pass 1!";
constexpr char kGood[] = "q7w3e9r5";  // 8 characters, passes the rule

// The CA, the certificate and the encrypted key are made once for the suite, as each takes openssl
// runs; the scratch machine and the operator are new for each test. A test first queues its
// answers on op in the order the pages and boxes will come, then calls ZRGUI_Cert_Export, which
// runs the wizard through them. HandlersLeft() being 0 afterwards shows that no expected page or
// box was left out.
class ExportWizard : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here at once and leaves the later pointers null, which the
  // deletes in TearDownTestSuite accept.
  static void SetUpTestSuite() {
    tmp_ = new nt::TempDir;
    ca_ = new nt::TestCa(tmp_->path() / "ca", "/C=KR/O=Nowhere/CN=Nowhere CA");
    ASSERT_TRUE(ca_->ok()) << ca_->error();
    sign_ = new nt::IssuedCert(ca_->Issue("/C=KR/O=Nowhere/CN=holder"));
    const std::string out = (tmp_->path() / "sign.key").string();
    // The export takes the key as DER bytes plus its password, so the PEM key of the test CA is
    // first turned into an encrypted PKCS#8 file and read back into key_.
    ASSERT_EQ(nt::RunProgram({"openssl", "pkcs8", "-topk8", "-in", sign_->key_pem.string(), "-v2", "aes-256-cbc",
                              "-outform", "DER", "-out", out, "-passout", std::string("pass:") + kKeyPassword}),
              0);
    key_ = new Bytes(nt::ReadBytes(out));
  }
  // Deleted in reverse order of creation, so the directory that holds the CA's files goes last.
  static void TearDownTestSuite() {
    delete key_;
    delete sign_;
    delete ca_;
    delete tmp_;
  }
  void SetUp() override {
    ZRQV_SetLanguage(1033);
    // The record only borrows the suite's buffers, which outlive each test, so nothing here is
    // freed. Only the sign certificate and key are set; the KM fields stay zero from d_{}, and the
    // file page therefore shows its KM box disabled.
    d_.pCert = const_cast<uint8_t*>(sign_->der.data());
    d_.nCertLen = static_cast<int32_t>(sign_->der.size());
    d_.pKey = key_->data();
    d_.nKeyLen = static_cast<int32_t>(key_->size());
    // Written by hand, with the same cn as the issued certificate; the save dialog is expected to
    // offer that cn, "holder", as the file name.
    std::snprintf(d_.szSubjectDN, sizeof d_.szSubjectDN, "cn=holder,o=Nowhere,c=KR");
  }
  // Answers the password page with both entries and expects the text it refuses them with.
  void Refused(const std::string& entry, const std::string& repeat, int text) {
    // The strings are captured by value because the handler runs later, inside ZRGUI_Cert_Export,
    // when the caller's temporaries are gone.
    op.OnSheetPage(5005, [=](Win& w) {
      w.Type(4093, entry);
      w.Type(4094, repeat);
      w.Click(IDC_PS_NEXT);
    });
    op.OnMessageBox(nimui::UiText(text), [](Win& b) { b.Click(IDOK); });
  }
  nt::ScratchMachine machine_;
  // When the operator reports a failure, its dump becomes a test failure, so an unexpected window
  // shows up in the test's output.
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  CertKeyDerData d_{};
  static inline nt::TempDir* tmp_ = nullptr;
  static inline nt::TestCa* ca_ = nullptr;
  static inline nt::IssuedCert* sign_ = nullptr;
  static inline Bytes* key_ = nullptr;
};

// One wizard run goes through all the refusals: each leaves the user on page 5005, so the next
// queued handler answers the same page again. Text 10067 stands for a wrong length and 10064 for
// entries that differ.
TEST_F(ExportWizard, PasswordPageRefusesEachBadEntryAndTakesEightAndFiftySix) {
  // Seven times the 8 characters of kGood gives 56, the longest entry taken; one more character
  // makes the 57 that is refused.
  const std::string p56 = std::string(kGood) + kGood + kGood + kGood + kGood + kGood + kGood;
  Refused("", "", 10062);
  Refused("q7w3e9r", "q7w3e9r", 10067);    // 7
  Refused(p56 + "t", p56 + "t", 10067);    // 57
  Refused(kGood, "q7w3e9r6", 10064);
  Refused(p56, p56 + "x", 10064);          // 56 passes the length check
  int fileDialogs = 0;
  // The handlers may capture locals by reference, since they run during the export call below
  // while this frame is still alive.
  op.OnSheetPage(5005, [&](Win& w) {
    EXPECT_EQ(w.Text(4093), "");  // emptied each time the page comes
    w.Type(4093, kGood);
    w.Type(4094, kGood);
    w.Click(IDC_PS_NEXT);
  });
  op.OnFileDialog([&](Win& w) {
    ++fileDialogs;
    EXPECT_EQ(w.Text(PLAT_FILEDLG_NAME), "holder");  // the subject's cn
    w.Click(IDCANCEL);
  });
  op.OnSheetPage(5006, [](Win& w) {
    EXPECT_TRUE(w.Checked(308));
    EXPECT_FALSE(w.Enabled(3167));  // no KM certificate
    w.Click(IDC_PS_NEXT);           // the cancelled dialog left no name
  });
  op.OnMessageBox(nimui::UiText(10075), [](Win& b) { b.Click(IDOK); });
  op.OnSheetPage(5006, [](Win& w) { w.Click(IDCANCEL); });  // the file page comes again
  // The result is 0 for a cancelled wizard as well as for a finished one, so it proves little by
  // itself; the dialog count and the used-up handlers carry the check.
  EXPECT_EQ(ZRGUI_Cert_Export(0, &d_, kKeyPassword), 0);
  EXPECT_EQ(fileDialogs, 1);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// The rule's runs are judged at length 4 whatever the process's repeat_level:
// a pair of equal digits passes under a level that checks runs.
TEST_F(ExportWizard, ThePasswordRuleJudgesRunsAtLengthFour) {
  // Both levels belong to the process and not to the fixture, so the old values are read first and
  // Restore puts them back however the test ends. Otherwise the levels set here would carry over
  // into later tests.
  int level = 0, repeat = 0;
  get_ENVNUM("passwd_level", &level);
  get_ENVNUM("repeat_level", &repeat);
  set_ENVNUM("passwd_level", 3);
  set_ENVNUM("repeat_level", 2);
  struct Restore {
    int level, repeat;
    ~Restore() {
      set_ENVNUM("passwd_level", level);
      set_ENVNUM("repeat_level", repeat);
    }
  } restore{level, repeat};
  // Ten characters with matching entries, so neither the length nor the repeat can be the reason
  // for the refusal; only the run 9999 is left.
  Refused("q7w3e9999r", "q7w3e9999r", 10063);  // a run of four is refused
  bool reachedFilePage = false;
  op.OnSheetPage(5005, [](Win& w) {
    w.Type(4093, "q7w3e9r55");
    w.Type(4094, "q7w3e9r55");
    w.Click(IDC_PS_NEXT);
  });
  op.OnFileDialog([](Win& w) { w.Click(IDCANCEL); });
  op.OnSheetPage(5006, [&](Win& w) {
    reachedFilePage = true;
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ZRGUI_Cert_Export(0, &d_, kKeyPassword), 0);  // cancelled on the file page
  EXPECT_TRUE(reachedFilePage) << "the password page refused a pair of equal digits";
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// With the secure-keystroke vendor of option 4 both entries are what the
// vendor hands out; the page registers them again each time it comes.
TEST_F(ExportWizard, TheNewPasswordComesThroughTheKeystrokeVendor) {
  // The fake library is copied to the vendor's install path inside the scratch machine, where the
  // product is to find it.
  const std::filesystem::path vendor =
      machine_.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libjrsoftcp.so");
  std::filesystem::create_directories(vendor.parent_path());
  std::filesystem::copy_file(nt::BuildFakesDir() / "libfake_jrsoftcp.so", vendor,
                             std::filesystem::copy_options::overwrite_existing);
  const auto log = tmp_->path() / "calls.log";
  // The log lies in the directory shared by the suite, so an old one is removed to let the
  // registrations count from zero.
  std::filesystem::remove(log);
  nt::ScopedEnv logged("NIMBRA_FAKE_LOG", log.string().c_str());
  nt::ScopedEnv handed("NIMBRA_FAKE_GetClientCertPassword_OUT", "q7w3e9r");  // 7 characters
  EnableSecKeyStroke("", 4);
  auto registrations = [&] { return nimbra::test::CountInCallLog(log, "RegisterWith"); };
  op.OnSheetPage(5005, [&](Win& w) {
    EXPECT_EQ(registrations(), 2u) << "at the page's start and as it shows";
    w.Type(4093, kGood);  // typed, but the vendor hands out its own text
    w.Type(4094, kGood);
    w.Click(IDC_PS_NEXT);
  });
  // The typed kGood has 8 characters and would have passed. The length text can only come from the
  // 7 characters the vendor handed out.
  op.OnMessageBox(nimui::UiText(10067), [](Win& b) { b.Click(IDOK); });
  op.OnSheetPage(5005, [&](Win& w) {
    EXPECT_EQ(w.Text(4093), "");
    EXPECT_EQ(registrations(), 3u) << "once more as the page came again";
    // Changed in the middle of the wizard: the next fetch hands out 8 characters for both entries,
    // so Next now leads on without anything being typed.
    setenv("NIMBRA_FAKE_GetClientCertPassword_OUT", kGood, 1);
    w.Click(IDC_PS_NEXT);
  });
  op.OnFileDialog([](Win& w) { w.Click(IDCANCEL); });
  op.OnSheetPage(5006, [](Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(ZRGUI_Cert_Export(0, &d_, kKeyPassword), 0);
  EXPECT_EQ(op.HandlersLeft(), 0);
  // The keystroke setup is made through free functions outside the fixture, so the test takes it
  // back itself. The checks above are EXPECTs, which do not return early, so these lines are
  // reached even after a failed check.
  ReleaseSecKeyStroke();
  EnableSecKeyStroke(nullptr, -1);
}

TEST_F(ExportWizard, FinishWritesTheFileUnderTheNewPassword) {
  const std::string win = "C:\\out\\holder.pfx";
  const auto host = machine_.Host(win);
  op.OnSheetPage(5005, [](Win& w) {
    w.Type(4093, kGood);
    w.Type(4094, kGood);
    w.Click(IDC_PS_NEXT);
  });
  op.OnFileDialog([&](Win& w) {
    // The name box opens already filled with "holder", so it is emptied before the full path is
    // typed.
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, win);
    w.Click(IDOK);
  });
  op.OnSheetPage(5006, [&](Win& w) {
    EXPECT_EQ(w.Text(4095), win);
    w.Click(308);  // clearing the sign box is refused and the box checked again
    w.Click(IDC_PS_NEXT);
  });
  op.OnMessageBox(nimui::UiText(10072), [](Win& b) { b.Click(IDOK); });
  op.OnSheetPage(5006, [&](Win& w) {  // the file page comes again, the box checked
    EXPECT_TRUE(w.Checked(308));
    EXPECT_EQ(w.Text(4095), win);
    w.Click(IDC_PS_NEXT);
  });
  op.OnSheetPage(5007, [](Win& w) {
    // The handler gets the property sheet; the picture panel 3161 sits on the page inside it, so
    // the sheet is asked for its current page first.
    EXPECT_TRUE(wizardtest::PanelShowsPicture(HWND(SendMessageA(w.hwnd, PSM_GETCURRENTPAGEHWND, 0, 0)), 3161));
    w.Click(IDC_PS_FINISH);
  });
  op.OnMessageBox(nimui::UiText(10077), [](Win& b) { b.Click(IDOK); });
  EXPECT_EQ(ZRGUI_Cert_Export(0, &d_, kKeyPassword), 0);
  EXPECT_EQ(op.HandlersLeft(), 0);
  // openssl has to open the file with the new password to exit with 0, which proves both that the
  // file is well formed and that kGood, not the key's password, protects it.
  EXPECT_EQ(nt::RunProgram({"openssl", "pkcs12", "-noout", "-in", host.string(), "-passin",
                            std::string("pass:") + kGood}),
            0);
}

// A typed name of an existing file is replaced only after the user agreed,
// as the save dialog asks; a name the save dialog asked about is not asked
// about again.
TEST_F(ExportWizard, AnExistingFileIsReplacedOnlyWhenTheUserAgrees) {
  const std::string win = "C:\\out\\kept.pfx";
  const auto host = machine_.Host(win);
  // An ofstream creates the file but not its directory.
  std::filesystem::create_directories(host.parent_path());
  // The stream is a temporary, closed at the end of the statement, so "old" is on disk before the
  // wizard looks at the file.
  auto writeOld = [&] { std::ofstream(host, std::ios::binary) << "old"; };
  auto content = [&] {
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The page's own question is exactly the path, a line break and text 10073. The save dialog's
  // question also starts with the path but reads differently, and the last case tells the two
  // apart by this.
  const std::string question = win + "\n" + nimui::UiText(10073);
  auto password = [&] {
    op.OnSheetPage(5005, [](Win& w) {
      w.Type(4093, kGood);
      w.Type(4094, kGood);
      w.Click(IDC_PS_NEXT);
    });
  };
  std::vector<std::string> captions;
  auto answer = [&](int button) {
    // The button is copied since the parameter is gone when the box appears; captions lives in the
    // test body and can be referred to.
    op.OnMessageBox(question, [&, button](Win& b) {
      captions.push_back(b.Caption());
      b.Click(button);
    });
  };
  auto finish = [&] {
    op.OnSheetPage(5007, [](Win& w) { w.Click(IDC_PS_FINISH); });
    op.OnMessageBox(nimui::UiText(10077), [](Win& b) { b.Click(IDOK); });
  };

  // The save dialog cancelled, the name typed on the page, replacing refused.
  auto typedThenNo = [&] {
    // The old file is written at once, while the lines after it only queue answers for the export
    // call that follows.
    writeOld();
    password();
    op.OnFileDialog([](Win& w) { w.Click(IDCANCEL); });
    op.OnSheetPage(5006, [&](Win& w) {
      w.Type(4095, win);
      w.Click(IDC_PS_NEXT);
    });
    answer(IDNO);
  };

  {
    SCOPED_TRACE("typed: No keeps the file and the page, Yes replaces it");
    typedThenNo();
    op.OnSheetPage(5006, [&](Win& w) {
      EXPECT_EQ(content(), "old");
      EXPECT_EQ(w.Text(4095), win);
      w.Click(IDC_PS_NEXT);
    });
    answer(IDYES);
    finish();
    EXPECT_EQ(ZRGUI_Cert_Export(0, &d_, kKeyPassword), 0);
    EXPECT_EQ(op.HandlersLeft(), 0);
    EXPECT_NE(content(), "old");
    // Two boxes were answered in this case, No and then Yes, and both must carry caption 1215. The
    // later cases add captions that are not compared.
    EXPECT_EQ(captions, std::vector<std::string>(2, nimui::UiText(1215)));
  }
  {
    SCOPED_TRACE("typed: Cancel of the wizard after No");
    typedThenNo();
    op.OnSheetPage(5006, [](Win& w) { w.Click(IDCANCEL); });
    EXPECT_EQ(ZRGUI_Cert_Export(0, &d_, kKeyPassword), 0);
    EXPECT_EQ(op.HandlersLeft(), 0);
    EXPECT_EQ(content(), "old");
  }
  {
    SCOPED_TRACE("browsed: the save dialog's question is the only one");
    writeOld();
    password();
    op.OnFileDialog([&](Win& w) {
      w.Clear(PLAT_FILEDLG_NAME);
      w.Type(PLAT_FILEDLG_NAME, win);
      w.Click(IDOK);
    });
    // Matches only a question that starts with the path and is not the page's own. If the page
    // asked again, its box would not fit this handler.
    op.On([&](Win& b) { return b.IsMessageBox() && b.MessageText().rfind(win, 0) == 0 && b.MessageText() != question; },
          [](Win& b) { b.Click(IDYES); });
    op.OnSheetPage(5006, [](Win& w) { w.Click(IDC_PS_NEXT); });
    finish();
    EXPECT_EQ(ZRGUI_Cert_Export(0, &d_, kKeyPassword), 0);
    EXPECT_EQ(op.HandlersLeft(), 0);
    EXPECT_NE(content(), "old");
  }
}

// The wrong key password gets through every page and shows only on Finish, as text 10076. The call
// still returns 0, so the failure is proved by the box and by the file not being there.
TEST_F(ExportWizard, AWrongKeyPasswordEndsInTheFailureText) {
  const std::string win = "C:\\out\\failed.pfx";
  const auto host = machine_.Host(win);
  op.OnSheetPage(5005, [](Win& w) {
    w.Type(4093, kGood);
    w.Type(4094, kGood);
    w.Click(IDC_PS_NEXT);
  });
  op.OnFileDialog([&](Win& w) {
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, win);
    w.Click(IDOK);
  });
  op.OnSheetPage(5006, [](Win& w) { w.Click(IDC_PS_NEXT); });
  op.OnSheetPage(5007, [](Win& w) { w.Click(IDC_PS_FINISH); });
  op.OnMessageBox(nimui::UiText(10076), [](Win& b) { b.Click(IDOK); });
  EXPECT_EQ(ZRGUI_Cert_Export(0, &d_, "not the key password"), 0);
  EXPECT_EQ(op.HandlersLeft(), 0);
  EXPECT_FALSE(std::filesystem::exists(host));
}

}  // namespace
