// The first-edition control hosted in real pages under a private X server:
// the mail shown in its own document control, the information page, a print
// section printed through the print manager by path, the result boxes, and
// the error page.
#include <plat/test_operator.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <utility>

#include "clear_signed.h"
#include "example_walk.h"
#include "golden_page.h"
#include "mail_box_page.h"
#include "machine_fixture.h"
#include "t1_fixture.h"
#include "test_pki.h"

namespace {

using qmrctrl::t1::kBtnAttach;
using qmrctrl::t1::kBtnDetail;
using qmrctrl::t1::kBtnPrint;
using t1test::Cp;
using t1test::PumpUntil;
using t1test::T1Page;

using nimbra::test::ReadText;

constexpr char kPageSetup[] = "Software\\Microsoft\\Internet Explorer\\PageSetup";

TEST_F(T1Page, TheMailShowsInItsOwnDocumentControlWithItsInlineImage) {
  Load("plain");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  const std::string body = ShownBody();
  EXPECT_NE(body.find(Cp("한글 본문입니다")), std::string::npos) << body;
  // Content-ID "<logo>": the reference cid:logo leads to its part.
  EXPECT_EQ(body.find("cid:logo"), std::string::npos) << body;
  EXPECT_NE(viewer_->body_html().find("logo.gif"), std::string::npos) << viewer_->body_html();
  // Nothing of the mail was written into the host page.
  std::string host(1 << 16, '\0');
  DWORD needed = 0;
  ASSERT_EQ(PlatHtmlReadBody(view_, host.data(), (DWORD)host.size(), &needed), PLAT_HTML_EQUAL);
  EXPECT_EQ(std::string(host.c_str()).find("mailtext"), std::string::npos);

  // The body page is a "Bd" temporary page; the browser prints it without a section.
  const std::string page = viewer_->page_file();
  EXPECT_NE(page.find("\\Bd"), std::string::npos) << page;
  EXPECT_NE(page.find(".html"), std::string::npos) << page;
  EXPECT_TRUE(viewer_->print_by_browser());
  EXPECT_TRUE(PumpUntil([&] { return Visible(kBtnPrint) && Visible(kBtnDetail); }));
  // The inline TIFF without Content-ID was not opened but offered as an
  // attachment, and the body is shown all the same.
  EXPECT_TRUE(Visible(kBtnAttach));

  // Closing the page closes the control, which deletes the page and the part files.
  ASSERT_EQ(viewer_->temp_file_count(), 2);
  const std::string part = viewer_->temp_file(0), other = viewer_->temp_file(1);
  EXPECT_NE(other.find("\\scan.tif"), std::string::npos) << other;
  DestroyWindow(view_);
  for (const std::string& f : {page, part, other}) EXPECT_EQ(GetFileAttributesA(f.c_str()), INVALID_FILE_ATTRIBUTES) << f;
}

// A plain-text mail reads as written in the document control: its markup is
// text, and its lines and blanks stay.
TEST_F(T1Page, APlainTextMailReadsAsWritten) {
  namespace box = nimbra::test::mailbox;
  const std::string body = "Dear customer,\r\n  your <b>statement</b> & notes:\r\nline three\r\n";
  LoadPage("<html><body><object id=\"QMJViewer\" classid=\"clsid:1B73CEBD-94BB-476F-8AF2-D365EBFDD96A\" width=\"600\" "
           "height=\"300\"><param name=\"smime_header\" value=\"" +
           box::Base64("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii") +
           "\"><param name=\"smime_body\" value=\"" + box::Attr(body) + "\"></object></body></html>");
  ASSERT_TRUE(Shows("line three")) << ShownBody();
  const std::string shown = ShownBody();
  EXPECT_NE(shown.find("white-space: pre-wrap"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Dear customer,\n  your &lt;b&gt;statement&lt;/b&gt; &amp; notes:\nline three"), std::string::npos)
      << shown;
}

// A clear-signed mail of 8-bit UTF-8 text, as mail programs send it, in a
// UTF-8 page on an English and on a Korean machine: the control converts the
// page's text to the machine's code page (other bytes than the ones signed),
// yet the mail verifies and its document shows the text whole.
class T1EightBitMail : public T1Page, public ::testing::WithParamInterface<std::pair<LANGID, DWORD>> {
 protected:
  T1EightBitMail() {
    language_ = GetParam().first;
    codepage_ = GetParam().second;
  }
};

TEST_P(T1EightBitMail, VerifiesAndReadsWholeOnEveryMachine) {
  namespace box = nimbra::test::mailbox;
  static nimbra::test::TempDir dir;
  static nimbra::test::TestCa ca(dir.path() / "ca", "/C=KR/O=Test/CN=First Edition CA");
  static const nimbra::test::IssuedCert sender = [] {
    nimbra::test::IssueOptions address;
    address.extensions = {"subjectAltName = email:sender@b.test"};  // the mail's From
    return ca.Issue("/C=KR/O=Test/CN=sender", address);
  }();
  ASSERT_EQ(nimbra::test::TrustForSignatures(ca.cert().der), 0);
  std::string log;
  const std::string signed_mail = nimbra::test::ClearSigned(
      sender, "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nHello 안녕하세요, Grüße.\r\n"
              "The last line.\r\n",
      dir.path(), &log);
  ASSERT_FALSE(signed_mail.empty()) << log;
  const std::string mail = "From: Sender <sender@b.test>\r\n" + signed_mail;
  const auto [header, body] = box::SplitMail(mail);
  LoadPage("<html><head><meta charset=\"utf-8\"></head><body><object id=\"QMJViewer\" "
           "classid=\"clsid:1B73CEBD-94BB-476F-8AF2-D365EBFDD96A\" width=\"600\" height=\"300\"><param name=\"smime_header\" "
           "value=\"" + box::Base64(header) + "\"><param name=\"smime_body\" value=\"" + box::Attr(body) +
           "\"></object></body></html>");
  ASSERT_TRUE(Shows("The last line.")) << ShownBody();
  const std::string shown = ReadText(machine_->Host(viewer_->page_file()));
  EXPECT_NE(shown.find("Hello 안녕하세요, Grüße.\nThe last line."), std::string::npos) << shown;
  const auto details = viewer_->Details();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->verifyText, qmrctrl::LoadText(256));
}

// An unsigned mail of 8-bit Korean text declaring EUC-KR, which the page
// hands over as characters: its document shows the text whole on the English
// machine too, whose code page has no place for it.
TEST_P(T1EightBitMail, AnUnsignedMailDeclaringEucKrReadsInItOnEveryMachine) {
  namespace box = nimbra::test::mailbox;
  LoadPage("<html><head><meta charset=\"utf-8\"></head><body><object id=\"QMJViewer\" "
           "classid=\"clsid:1B73CEBD-94BB-476F-8AF2-D365EBFDD96A\" width=\"600\" height=\"300\"><param name=\"smime_header\" "
           "value=\"" +
           box::Base64("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=euc-kr\r\nContent-Transfer-Encoding: 8bit") +
           "\"><param name=\"smime_body\" value=\"" + box::Attr("Hello 안녕하세요, 고객님.\r\nThe last line.\r\n") +
           "\"></object></body></html>");
  ASSERT_TRUE(Shows("The last line.")) << ShownBody();
  const std::string shown = ReadText(machine_->Host(viewer_->page_file()));
  EXPECT_NE(shown.find("Hello 안녕하세요, 고객님.\nThe last line."), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(BothMachines, T1EightBitMail,
                         ::testing::Values(std::pair<LANGID, DWORD>(1033, 1252), std::pair<LANGID, DWORD>(1042, 949)),
                         [](const auto& i) { return std::string(i.param.first == 1033 ? "English" : "Korean"); });

// The page is written in UTF-8 without the mail's own <meta>: a body in
// another charset than the system's is read in the one it declares, not as
// code-page text.
class T1PageCharset : public T1Page, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(T1PageCharset, TheBodyIsReadInTheCharsetItsMetaDeclares) {
  Load(GetParam().first);
  EXPECT_TRUE(Shows(Cp(GetParam().second))) << ShownBody();
}

INSTANTIATE_TEST_SUITE_P(DeclaredCharsets, T1PageCharset,
                         ::testing::Values(std::pair("utf8meta", "한글 본문입니다"), std::pair("latin1", "25° ± 2")));

// The control over its page, the mail in its own document view, as a person
// sees it on a Korean and on an English machine: the strip carries no text of
// the system's, so both show the one kept picture (Detail, Print and Attach).
class T1PageLooks : public T1Page, public ::testing::WithParamInterface<LANGID> {
 protected:
  T1PageLooks() { language_ = GetParam(); }
};

TEST_P(T1PageLooks, TheControlInItsPageLooksAsKept) {
  Load("plain");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  ASSERT_TRUE(PumpUntil([&] { return Visible(kBtnPrint) && Visible(kBtnDetail) && Visible(kBtnAttach); }));
  nimbra::test::TempDir scratch;
  nimbra::test::ExpectSettledLooksAsKept(host_, scratch.path(), "tests/QMRCtrl_Type1/golden", "page.png");
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, T1PageLooks, ::testing::Values(LANGID(1042), LANGID(1033)));

TEST_F(T1Page, TheInformationPageStaysWhenTheMailHasNoBody) {
  Load("info");
  ASSERT_TRUE(Shows(Cp("정보 페이지"))) << ShownBody();
  EXPECT_NE(std::string(viewer_->page_file()).find("\\IM"), std::string::npos) << viewer_->page_file();
  // The attachment is offered; with no body there is nothing to print.
  EXPECT_TRUE(PumpUntil([&] { return Visible(kBtnAttach); }));
  EXPECT_FALSE(Visible(kBtnPrint));
}

TEST_F(T1Page, NoPrintHidesThePrintButton) {
  Load("plain", "noprint");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  EXPECT_FALSE(viewer_->show_print());
  EXPECT_TRUE(PumpUntil([&] { return Visible(kBtnDetail); }));
  EXPECT_FALSE(Visible(kBtnPrint));
}

TEST_F(T1Page, PropertiesThatNeverComeEndInError57) {
  // Without the default page folder the error page has no name: the error
  // is told in a message box.
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  op.OnAnyBox([](plat::testop::Win& w) { w.Click(IDOK); });
  Load("empty");
  ASSERT_EQ(viewer_->errors_shown(), 0) << viewer_->error_code();
  // The polls are counted from the control's own timer: the test ticks it
  // itself, from a count the real ticks so far did not reach.
  KillTimer(ctrl_, qmrctrl::t1::kReadyTimer);
  MSG m;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  ASSERT_EQ(viewer_->errors_shown(), 0);
  const int left = qmrctrl::t1::kReadyPolls - 1 - viewer_->ready_polls();
  for (int i = 0; i < left; ++i) SendMessageA(ctrl_, WM_TIMER, qmrctrl::t1::kReadyTimer, 0);
  EXPECT_EQ(viewer_->errors_shown(), 0);
  SendMessageA(ctrl_, WM_TIMER, qmrctrl::t1::kReadyTimer, 0);
  EXPECT_EQ(viewer_->error_code(), 57);
  EXPECT_EQ(viewer_->errors_shown(), 1);
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].text, "undefined error !");
  EXPECT_EQ(op.MessageBoxes()[0].caption, "TarvokVelmoraI-1");
}

class T1Print : public T1Page {
 protected:
  void SetUp() override {
    T1Page::SetUp();
    if (HasFatalFailure()) return;
    auto to = machine_->Host("C:\\Program Files\\Brenmoor\\TarvokVelmora\\libTabrin.so");
    std::filesystem::copy_file(nimbra::test::BuildDir() / "fakes/tabrin/libTabrin.so", to,
                               std::filesystem::copy_options::overwrite_existing);
    log_ = machine_->Host("C:\\print.log");
    setenv("NIMBRA_FAKE_TABRIN_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NIMBRA_FAKE_TABRIN_LOG");
    unsetenv("NIMBRA_FAKE_TABRIN_RC");
    T1Page::TearDown();
  }
  // A click on Print; the result box's text, answered with OK (its caption
  // in caption_).
  std::string ClickPrint() {
    plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
    std::string text;
    caption_.clear();
    op.On([](plat::testop::Win& w) { return w.IsMessageBox(); },
          [&](plat::testop::Win& w) {
            text = w.MessageText();
            caption_ = w.Caption();
            w.Click(IDOK);
          });
    SendMessageA(ctrl_, WM_COMMAND, MAKEWPARAM(kBtnPrint, 0), (LPARAM)GetDlgItem(ctrl_, kBtnPrint));
    EXPECT_EQ(op.HandlersLeft(), 0) << "no box";
    return text;
  }
  std::filesystem::path log_;
  std::string caption_;
};

TEST_F(T1Print, APrintSectionIsNeverShownAndPrintsThroughThePrintManager) {
  Load("print");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  const std::string body = ShownBody();
  EXPECT_EQ(body.find("<!--START"), std::string::npos) << body;
  EXPECT_EQ(body.find("bar1"), std::string::npos) << body;
  EXPECT_FALSE(viewer_->print_by_browser());

  // One image: its name reduced to the last component (after a name of its
  // own in the temporary folder), its bytes decoded; the token without ".bmp"
  // and the image after the end marker add nothing.
  const std::string list = viewer_->image_list();
  ASSERT_EQ(list.find('$'), 0u) << list;
  EXPECT_EQ(list.find('$', 1), std::string::npos) << list;
  EXPECT_TRUE(list.ends_with("_bar1.bmp")) << list;
  EXPECT_EQ(list.find(".."), std::string::npos) << list;
  EXPECT_EQ(ReadText(machine_->Host(list.substr(1))), ReadText(machine_->Host("C:\\Pages\\bar1.expected")));

  // Showing the mail leaves the user's page setup as it was: no key made.
  HKEY key = 0;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kPageSetup, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

  // Print, Detail and Attach all lie inside the strip.
  EXPECT_TRUE(PumpUntil([&] { return Visible(kBtnPrint) && Visible(kBtnDetail); }));
  for (int id : {kBtnPrint, kBtnDetail, kBtnAttach}) {
    RECT r{};
    GetWindowRect(GetDlgItem(ctrl_, id), &r);
    POINT p{r.left, r.top};
    ScreenToClient(ctrl_, &p);
    EXPECT_GE(p.x, 0) << id;
  }

  // The result box for each answer of the print manager.
  const struct {
    const char* rc;
    const char* text;
  } kAnswers[] = {
      {"0", "정상적으로 출력 되었습니다."},
      {"9999", "출력이 취소 되었습니다."},
      {"6001", "출력 프로세스에서 에러가 발생 하였습니다. 에러코드(6001)"},
  };
  for (const auto& a : kAnswers) {
    setenv("NIMBRA_FAKE_TABRIN_RC", a.rc, 1);
    EXPECT_EQ(ClickPrint(), Cp(a.text)) << a.rc;
    EXPECT_EQ(caption_, Cp("알림"));
    // The print manager's template prints backgrounds; after the print, printed
    // or not, the user has no such value and no key the print made.
    EXPECT_TRUE(ReadText(log_).ends_with("\n--background--\nyes")) << a.rc;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kPageSetup, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND) << a.rc;
  }
  // It got the body without the section, and the image list.
  const std::string printed = ReadText(log_);
  EXPECT_NE(printed.find("PMHEADERSTART"), std::string::npos) << printed;
  EXPECT_NE(printed.find("<!--BarCode1-->"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("<!--START"), std::string::npos) << printed;
  EXPECT_NE(printed.find("--images--\n" + list), std::string::npos) << printed;

  // Without the print manager nothing is printed and the user is told so.
  std::filesystem::remove(machine_->Host("C:\\Program Files\\Brenmoor\\TarvokVelmora\\libTabrin.so"));
  EXPECT_EQ(ClickPrint(), Cp("인쇄 관리자가 설치되어 있지 않아 인쇄할 수 없습니다."));
  EXPECT_EQ(caption_, Cp("알림"));
}

// The user's own page setup (backgrounds off, a header) is what stays after a
// print through the print manager, printed or failed.
TEST_F(T1Print, ThePageSetupAfterAPrintIsTheUsersOwn) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kPageSetup, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Print_Background", 0, REG_SZ, reinterpret_cast<const BYTE*>("no"), 3), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "header", 0, REG_SZ, reinterpret_cast<const BYTE*>("&w"), 3), ERROR_SUCCESS);
  RegCloseKey(key);
  Load("print");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  for (const char* rc : {"0", "6001"}) {
    setenv("NIMBRA_FAKE_TABRIN_RC", rc, 1);
    ClickPrint();
    EXPECT_TRUE(ReadText(log_).ends_with("\n--background--\nyes")) << rc;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kPageSetup, 0, KEY_READ, &key), ERROR_SUCCESS);
    char value[16] = {};
    DWORD size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Print_Background", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(value, "no") << rc;
    size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key, "header", nullptr, &type, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    EXPECT_STREQ(value, "&w") << rc;
    RegCloseKey(key);
  }
}

// A mail without print section prints its page on the default printer: on a
// machine with none the user is told, in the machine's language.
TEST_F(T1Print, APagePrintWithoutAPrinterIsTold) {
  Load("plain");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  ASSERT_TRUE(viewer_->print_by_browser());
  EXPECT_EQ(ClickPrint(), Cp("현재 사용자 컴퓨터에는 등록된 프린터가 없습니다."));
  EXPECT_EQ(caption_, Cp("알림"));
}

// On a machine where no program-files folder can be found (no ProgramFiles
// variable, and "Program Files" a file, not a folder) there is no print
// manager: a print manager of the name at the current drive's root folders,
// which any user may make, never runs.
TEST_F(T1Print, WithoutAProgramFilesFolderNoPrintManagerOfTheCurrentDriveRuns) {
  Load("print");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  const auto folder = machine_->Host("C:\\Program Files"), aside = machine_->Host("C:\\Program Files.aside");
  const auto planted = machine_->Host("C:\\Brenmoor\\TarvokVelmora\\libTabrin.so");
  std::filesystem::create_directories(planted.parent_path());
  std::filesystem::copy_file(nimbra::test::BuildDir() / "fakes/tabrin/libTabrin.so", planted);
  char before[MAX_PATH] = "", program_files[MAX_PATH] = "";
  ASSERT_GT(GetCurrentDirectoryA(sizeof before, before), 0u);
  ASSERT_GT(GetEnvironmentVariableA("ProgramFiles", program_files, sizeof program_files), 0u);
  // From here every change is put back before the case judges anything.
  std::filesystem::rename(folder, aside);
  { std::ofstream(folder) << "not a folder"; }
  EXPECT_TRUE(SetEnvironmentVariableA("ProgramFiles", nullptr));
  EXPECT_TRUE(SetCurrentDirectoryA("C:\\Pages"));

  const std::string told = ClickPrint();

  EXPECT_TRUE(SetCurrentDirectoryA(before));
  EXPECT_TRUE(SetEnvironmentVariableA("ProgramFiles", program_files));
  EXPECT_TRUE(std::filesystem::remove(folder));
  std::filesystem::rename(aside, folder);
  EXPECT_TRUE(std::filesystem::remove(planted));
  EXPECT_EQ(told, Cp("인쇄 관리자가 설치되어 있지 않아 인쇄할 수 없습니다."));
  EXPECT_FALSE(std::filesystem::exists(log_)) << ReadText(log_);
}

class T1PrintEnglish : public T1Print {
 protected:
  void SetUp() override {
    language_ = 1033;
    T1Print::SetUp();
  }
};

TEST_F(T1PrintEnglish, WithoutThePrintManagerTheUserIsToldInEnglish) {
  Load("print");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  std::filesystem::remove(machine_->Host("C:\\Program Files\\Brenmoor\\TarvokVelmora\\libTabrin.so"));
  EXPECT_EQ(ClickPrint(), "The print manager is not installed: the mail cannot be printed.");
  EXPECT_EQ(caption_, "Notice");
}

// Closing the page while the worker's certificate choice (the dialogs
// library's own, for an enveloped mail) is up ends the choice and the worker
// within the control's wait, as in the second edition; before, the wait ran
// out with the dialog up and the worker running on.
TEST_F(T1Page, ClosingThePageWhileTheCertificateChoiceIsUpEndsItAndTheWorker) {
  namespace box = nimbra::test::mailbox;
  nimbra::test::TempDir pki;
  nimbra::test::TestCa ca(pki.path() / "ca", "/C=KR/O=Test/CN=Viewer CA");
  ASSERT_TRUE(ca.ok()) << ca.error();
  const nimbra::test::IssuedCert bob = ca.Issue("/C=KR/O=Test/CN=bob");
  std::ofstream(pki.path() / "in", std::ios::binary) << "Content-Type: text/plain\r\n\r\nbody\r\n";
  std::string log;
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "cms", "-encrypt", "-binary", "-aria-128-cbc", "-in",
                                      (pki.path() / "in").string(), "-out", (pki.path() / "out").string(),
                                      bob.cert_pem.string()},
                                     &log),
            0)
      << log;
  std::string mail;
  for (char c : ReadText(pki.path() / "out")) {
    if (c == '\n' && (mail.empty() || mail.back() != '\r')) mail += '\r';
    mail += c;
  }
  const auto [header, body] = box::SplitMail(mail);
  const auto ui = machine_->Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
  std::filesystem::create_directories(ui.parent_path());
  std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", ui,
                             std::filesystem::copy_options::overwrite_existing);
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  std::atomic<HWND> choice = 0;
  op.OnDialog(3016, [&](plat::testop::Win& w) { choice = w.hwnd; });  // left unanswered
  ASSERT_NO_FATAL_FAILURE(LoadPage(
      "<html><body><object id=\"QMJViewer\" classid=\"clsid:1B73CEBD-94BB-476F-8AF2-D365EBFDD96A\" width=\"600\" "
      "height=\"300\"><param name=\"smime_header\" value=\"" + box::Base64(header) +
      "\"><param name=\"smime_body\" value=\"" + box::Attr(body) + "\"></object></body></html>"));
  ASSERT_TRUE(PumpUntil([&] { return choice.load() != 0; }));

  const auto t0 = std::chrono::steady_clock::now();
  DestroyWindow(view_);
  const auto waited = std::chrono::steady_clock::now() - t0;
  view_ = ctrl_ = 0;
  viewer_ = nullptr;
  EXPECT_LT(waited, std::chrono::milliseconds(qmrctrl::kWorkerJoinMs)) << "the wait ran out with the choice up";
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(choice.load()); }));
  EXPECT_TRUE(PumpUntil([&] { return lib_->Call("DllCanUnloadNow") == S_OK; }));
  EXPECT_TRUE(op.MessageBoxes().empty());
}

TEST_F(T1Page, AMailThatCannotBeOpenedShowsTheErrorPage) {
  // The template may be one a mail named: it is shown only sanitised.
  WriteFile(std::string(t1test::kDefaultPages) + "\\error.html",
            "<html><body><p id=\"err\">error_msg</p><script>document.title = 'ran';</script>"
            "<img src=\"x.gif\" onerror=\"document.title = 'ran'\"></body></html>");
  Load("broken");
  ASSERT_TRUE(PumpUntil([&] { return viewer_->errors_shown() > 0; }));
  ASSERT_TRUE(Shows("id=\"user-content-err\"")) << ShownBody();
  const std::string page = viewer_->page_file();
  EXPECT_NE(page.find("\\Brenmoor\\QMJ\\default\\IM"), std::string::npos) << page;
  EXPECT_NE(ShownBody().find("[" + std::to_string(viewer_->error_code()) + "]"), std::string::npos) << ShownBody();
  for (const char* kept : {"<script", "onerror", "x.gif"}) EXPECT_EQ(ShownBody().find(kept), std::string::npos) << ShownBody();
  DestroyWindow(view_);
  EXPECT_EQ(GetFileAttributesA(page.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
