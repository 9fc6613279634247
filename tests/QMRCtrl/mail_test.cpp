// Mails made with openssl beside the Python one, opened by the control in a
// page: signed and enveloped S/MIME and the engine's password data, whose
// prompt the worker shows and the test operator answers; and the page closed
// while that prompt is up.
#include <QMRLib.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <test_pki.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>

#include "clear_signed.h"
#include "http_server.h"
#include "example_walk.h"
#include "page_fixture.h"
#include "scoped_env.h"

namespace {

namespace fs = std::filesystem;
using ctrltest::Cp;
using ctrltest::PumpUntil;
using nimbra::test::RunProgram;
using plat::testop::Operator;
using plat::testop::Win;

constexpr int kPasswordPrompt = 3041, kPasswordEdit = 3013;
constexpr int kCertificateChoice = 3016;  // the dialogs library's certificate choice

// An HTML body in the page's code page, as the inner text of every mail.
std::string Inner() {
  return "Content-Type: text/html; charset=euc-kr\r\n\r\n<html><body><p id=\"mailtext\">" + Cp("한글 본문입니다") +
         "</p></body></html>\r\n";
}

// A CA, the recipient bob (DER pair for the certificate choice double) and a
// sender; made once per run.
struct Pki {
  Pki() : ca(dir.path() / "ca", "/C=KR/O=Test/CN=Viewer CA") {
    bob = ca.Issue("/C=KR/O=Test/CN=bob");
    nimbra::test::IssueOptions address;
    address.extensions = {"subjectAltName = email:sender@b.test"};  // the mails' From
    sender = ca.Issue("/C=KR/O=Test/CN=sender", address);
    std::ofstream(File("bob.cert.der"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bob.der.data()), std::streamsize(bob.der.size()));
    EXPECT_EQ(RunProgram({"openssl", "rsa", "-in", bob.key_pem.string(), "-traditional", "-outform", "DER", "-out",
                          File("bob.key.der").string()}),
              0);
  }
  fs::path File(const std::string& name) const { return dir.path() / name; }
  // Runs openssl over the text; returns what it wrote.
  std::string Openssl(std::vector<std::string> args, const std::string& input) {
    std::ofstream(File("in"), std::ios::binary) << input;
    args.insert(args.begin() + 2, {"-in", File("in").string(), "-out", File("out").string()});
    std::string log;
    EXPECT_EQ(RunProgram(args, &log), 0) << log;
    std::ifstream f(File("out"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string Sign(const std::string& content) {
    return Openssl({"openssl", "cms", "-sign", "-nodetach", "-binary", "-signer", sender.cert_pem.string(), "-inkey",
                    sender.key_pem.string()},
                   content);
  }
  std::string Envelope(const std::string& content) {
    return Openssl({"openssl", "cms", "-encrypt", "-binary", "-aria-128-cbc", bob.cert_pem.string()}, content);
  }
  // The engine's own type-header mails: header lines, then the DER in Base64.
  std::string TypeHeaderMail(const std::string& type, bool enveloped) {
    std::string der = Openssl({"openssl", "cms", "-sign", "-nodetach", "-binary", "-signer", sender.cert_pem.string(),
                               "-inkey", sender.key_pem.string(), "-outform", "DER"},
                              Inner());
    if (enveloped)
      der = Openssl({"openssl", "cms", "-encrypt", "-binary", "-aria-128-cbc", "-outform", "DER", bob.cert_pem.string()},
                    der);
    return "From: sender@b.test\r\nSubject: typed\r\nSMIMETYPE: " + type + "\r\n\r\n" + Base64(der);
  }
  std::string Base64(const std::string& der) { return Openssl({"openssl", "base64"}, der); }
  // A clear-signed mail of the entity, signed by the sender.
  std::string ClearSign(const std::string& entity) {
    std::string log;
    std::string mail = nimbra::test::ClearSigned(sender, entity, dir.path(), &log);
    EXPECT_FALSE(mail.empty()) << log;
    return mail;
  }
  // The engine's password data: a content key under the password's SHA-1
  // digest in its key header, the content under the key (SEED, zero IV).
  std::string PasswordMail(const std::string& password, const std::string& content) {
    std::string digest;
    EXPECT_EQ(RunProgram({"/usr/bin/python3", "-c",
                          "import hashlib,sys;print(hashlib.sha1(sys.argv[1].encode()).hexdigest()[:32])", password},
                         &digest),
              0);
    digest.resize(32);
    const std::string cek = "636f6e74656e742d6b65792d31366221";  // "content-key-16b!"
    auto enc = [&](const std::string& key, const std::string& data) {
      return Openssl({"openssl", "enc", "-seed-cbc", "-e", "-K", key, "-iv", std::string(32, '0'), "-provider", "legacy",
                      "-provider", "default"},
                     data);
    };
    std::string raw_cek;
    for (size_t i = 0; i < cek.size(); i += 2) raw_cek += char(std::stoi(cek.substr(i, 2), nullptr, 16));
    std::string key_info = Base64(enc(digest, raw_cek)), body = Base64(enc(cek, content));
    std::erase(key_info, '\n');
    return "Content-Type: application/x-pwd\r\nX-QM_KEY: 24:" + key_info + "\r\n\r\n" + body;
  }

  nimbra::test::TempDir dir;
  nimbra::test::TestCa ca;
  nimbra::test::IssuedCert bob, sender;
};
Pki& GetPki() {
  static Pki pki;
  return pki;
}

class MailPage : public ctrltest::ControlPage {
 protected:
  void SetUp() override {
    ControlPage::SetUp();
    if (HasFatalFailure()) return;
    // The certificate choice answers with bob's pair.
    fs::path to = machine_->Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM_choice.so", to, fs::copy_options::overwrite_existing);
    setenv("NIMBRA_FAKE_CHOICE_CERT", GetPki().File("bob.cert.der").c_str(), 1);
    setenv("NIMBRA_FAKE_CHOICE_KEY", GetPki().File("bob.key.der").c_str(), 1);
  }
  void TearDown() override {
    ControlPage::TearDown();
    unsetenv("NIMBRA_FAKE_CHOICE_CERT");
    unsetenv("NIMBRA_FAKE_CHOICE_KEY");
  }
  void LoadMail(const std::string& mail) {
    fs::path file = mail_dir_.path() / "mail.in";
    std::ofstream(file, std::ios::binary) << mail;
    Load("euc-kr", "", file.string());
  }
  bool PromptGone(HWND h) {
    return PumpUntil([&] { return !IsWindow(h); });
  }

  nimbra::test::TempDir mail_dir_;
};

TEST_F(MailPage, OpensslAndPasswordMailsShowTheirInnerBody) {
  Pki& pki = GetPki();
  struct Case {
    const char* name;
    std::string mail;
    bool prompt;  // answered with the password
  } cases[] = {
      {"signed", pki.Sign(Inner()), false},
      {"enveloped", pki.Envelope(Inner()), false},
      {"signed then enveloped", pki.Envelope(pki.Sign(Inner())), false},
      {"password data", pki.PasswordMail("pw", Inner()), true},
      // The engine joins the header text and the opened content; the control
      // shows the content alone, as its own headers describe it.
      {"type header, signed", pki.TypeHeaderMail("SIGNED_DATA", false), false},
      {"type header, signed then enveloped", pki.TypeHeaderMail("SIGNED_ENVELOPED_DATA", true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
    std::atomic<int> prompts = 0;
    std::atomic<DWORD> prompt_thread = 0;
    if (c.prompt) {
      op.OnDialog(kPasswordPrompt, [&](Win& w) {
        ++prompts;
        prompt_thread = GetCurrentThreadId();
        w.Type(kPasswordEdit, "pw");
        w.Click(IDOK);
      });
    }
    LoadMail(c.mail);
    ShowMail();
    const std::string body = Body();
    EXPECT_NE(body.find(Cp("한글 본문입니다")), std::string::npos) << body;
    EXPECT_EQ(body.find("SMIMETYPE"), std::string::npos) << body;
    EXPECT_EQ(body.find("Content-Type"), std::string::npos) << body;
    if (!c.prompt) {
      // The page script's own decode reads the mail the same way.
      BSTR html = nullptr;
      EXPECT_EQ(viewer_->GetMailMsg(1, &html), S_OK);
      const std::string page = html ? plat::Utf16ToAnsi(std::u16string_view(html, SysStringLen(html))) : "";
      SysFreeString(html);
      EXPECT_NE(page.find(Cp("한글 본문입니다")), std::string::npos) << page;
      EXPECT_EQ(page.find("SMIMETYPE"), std::string::npos) << page;
    }
    EXPECT_EQ(prompts, c.prompt ? 1 : 0);
    // The prompt came on the worker, while this thread served the page.
    if (c.prompt) {
      EXPECT_NE(prompt_thread, GetCurrentThreadId());
    }
    ctrltest::PageWindow().Leave();
    ctrl_ = 0;
    viewer_ = nullptr;
  }
}

// A plain-text mail reads as it was written: its markup is text and its
// lines and blanks stay, in the page and in what the page's script gets.
TEST_F(MailPage, APlainTextMailReadsAsWritten) {
  const std::string text = "Dear customer,\n  your <b>statement</b> & notes:\nline three";
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const fs::path file = mail_dir_.path() / "plain.eml";
  std::ofstream(file, std::ios::binary) << "MIME-Version: 1.0\r\nSubject: plain\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                                        << crlf << "\r\n";
  const std::string shown = ShownText(file, "line three");
  EXPECT_NE(shown.find(text), std::string::npos) << shown;
  BSTR html = nullptr;
  EXPECT_EQ(viewer_->GetMailMsg(2, &html), S_OK);
  const std::string page = html ? plat::Utf16ToUtf8(std::u16string_view(html, SysStringLen(html))) : "";
  SysFreeString(html);
  EXPECT_NE(page.find("your &lt;b&gt;statement&lt;/b&gt; &amp; notes:"), std::string::npos) << page;
}

// A clear-signed mail of 8-bit UTF-8 text, as mail programs send it, in a
// UTF-8 page on an English and on a Korean machine: the control converts the
// page's text to the machine's code page (other bytes than the ones signed),
// yet the mail verifies and its text reads whole; one whose text was changed
// after signing is no verified mail, and the sheet says it changed: the mail
// declares UTF-8, so the page's text in UTF-8 is the mail as it came. An
// unsigned mail of such text reads whole in the page and in what the page's
// script gets, as text and as HTML.
struct Machine {
  const char* name;
  LANGID language;
  DWORD codepage;
};

class EightBitMail : public MailPage, public ::testing::WithParamInterface<Machine> {
 protected:
  EightBitMail() {
    language_ = GetParam().language;
    codepage_ = GetParam().codepage;
  }
};

TEST_P(EightBitMail, VerifiesAndReadsWholeOnEveryMachine) {
  Pki& pki = GetPki();
  ASSERT_EQ(nimbra::test::TrustForSignatures(pki.ca.cert().der), 0);
  const std::string text = "Hello 안녕하세요, Grüße.\r\nThe last line.";
  const std::string mail = "From: Sender <sender@b.test>\r\n" +
      pki.ClearSign("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text + "\r\n");
  ASSERT_NE(mail.find("multipart/signed"), std::string::npos) << mail;
  const fs::path file = mail_dir_.path() / "signed.eml";
  std::ofstream(file, std::ios::binary) << mail;
  const std::string shown = ShownText(file, "The last line.");
  EXPECT_NE(shown.find("Hello 안녕하세요, Grüße.\nThe last line."), std::string::npos) << shown;
  auto details = viewer_->Details(qmrctrl::DetailsFrom::Button);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->verifyText, qmrctrl::LoadText(256));
  // The page's own decode reads and verifies the mail the same way, also
  // where the script asks for code-page text.
  BSTR html = nullptr;
  EXPECT_EQ(viewer_->GetMailMsg(1, &html), S_OK);
  const std::string page = html ? plat::Utf16ToUtf8(std::u16string_view(html, SysStringLen(html))) : "";
  SysFreeString(html);
  EXPECT_NE(page.find("Hello 안녕하세요, Grüße."), std::string::npos) << page;
  details = viewer_->Details(qmrctrl::DetailsFrom::Script);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->verifyText, qmrctrl::LoadText(256));
  ctrltest::PageWindow().Leave();

  // One word of the signed text changed.
  std::string changed = mail;
  const size_t at = changed.find("Hello");
  ASSERT_NE(at, std::string::npos);
  changed[at + 1] = 'a';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
  EXPECT_NE(ShownText(file, "The last line.").find("Hallo 안녕하세요"), std::string::npos);
  details = viewer_->Details(qmrctrl::DetailsFrom::Button);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->verifyText, qmrctrl::LoadText(266));
}

TEST_P(EightBitMail, AnUnsignedMailReadsInItsDeclaredCharsetOnEveryMachine) {
  for (const char* type : {"text/plain", "text/html"}) {
    SCOPED_TRACE(type);
    const fs::path file = mail_dir_.path() / "unsigned.eml";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "From: Sender <sender@b.test>\r\nSubject: unsigned\r\nMIME-Version: 1.0\r\nContent-Type: " << type
        << "; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nHello 안녕하세요, Grüße.\r\nThe last line.\r\n";
    const std::string shown = ShownText(file, "The last line.");
    EXPECT_NE(shown.find("Hello 안녕하세요, Grüße."), std::string::npos) << shown;
    for (int charset : {1, 2}) {
      BSTR html = nullptr;
      EXPECT_EQ(viewer_->GetMailMsg(charset, &html), S_OK);
      const std::string page = html ? plat::Utf16ToUtf8(std::u16string_view(html, SysStringLen(html))) : "";
      SysFreeString(html);
      EXPECT_NE(page.find("Hello 안녕하세요, Grüße."), std::string::npos) << charset << ": " << page;
    }
    ctrltest::PageWindow().Leave();
  }
}

// Text in code page 949 (EUC-KR's bytes) whatever the machine's.
std::string Euc949(const char* utf8) {
  const std::u16string w = plat::Utf8ToUtf16(utf8);
  auto src = reinterpret_cast<LPCWSTR>(w.data());
  std::string out(size_t(WideCharToMultiByte(949, 0, src, int(w.size()), nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(949, 0, src, int(w.size()), out.data(), int(out.size()), nullptr, nullptr);
  return out;
}

// A mail of 8-bit Korean text declaring EUC-KR, in an EUC-KR page: read in
// that charset on the English machine too, whose code page has no place for
// it; in the page and in what the page's script gets, as text and as HTML.
TEST_P(EightBitMail, AMailDeclaringEucKrReadsInItOnEveryMachine) {
  for (const char* charset : {"euc-kr", "ks_c_5601-1987"}) {
    for (const char* type : {"text/plain", "text/html"}) {
      SCOPED_TRACE(std::string(charset) + " " + type);
      const fs::path file = mail_dir_.path() / "euc-kr.eml";
      std::ofstream(file, std::ios::binary | std::ios::trunc)
          << "From: Sender <sender@b.test>\r\nSubject: unsigned\r\nMIME-Version: 1.0\r\nContent-Type: " << type
          << "; charset=" << charset << "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
          << Euc949("Hello 안녕하세요, 고객님.") << "\r\nThe last line.\r\n";
      const std::string shown = ShownText(file, "The last line.", "euc-kr");
      EXPECT_NE(shown.find("Hello 안녕하세요, 고객님."), std::string::npos) << shown;
      for (int page : {1, 2}) {
        BSTR html = nullptr;
        EXPECT_EQ(viewer_->GetMailMsg(page, &html), S_OK);
        const std::string got = html ? plat::Utf16ToUtf8(std::u16string_view(html, SysStringLen(html))) : "";
        SysFreeString(html);
        EXPECT_NE(got.find("Hello 안녕하세요, 고객님."), std::string::npos) << page << ": " << got;
      }
      ctrltest::PageWindow().Leave();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothMachines, EightBitMail,
                         ::testing::Values(Machine{"English", 1033, 1252}, Machine{"Korean", 1042, 949}),
                         [](const ::testing::TestParamInfo<Machine>& i) { return std::string(i.param.name); });

TEST_F(MailPage, ACancelledPromptShowsTheEngineCode) {
  Pki& pki = GetPki();
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  op.OnDialog(kPasswordPrompt, [](Win& w) { w.Click(IDCANCEL); });
  LoadMail(pki.PasswordMail("pw", Inner()));
  ASSERT_TRUE(PumpUntil([&] { return viewer_->errors_shown() > 0; }));
  EXPECT_EQ(viewer_->error_code(), SMIME_ERR_PWD_CANCELLED);
  EXPECT_FALSE(BodyHas("mailtext"));
}

// Closing the page while the worker's prompt is up: the control cancels the
// prompt and awaits the worker for a bounded time; a worker still busy after
// that frees what it holds itself, and nothing is posted to the gone window.
TEST_F(MailPage, ClosingThePageCancelsTheWorkersPromptAndJoins) {
  Pki& pki = GetPki();
  const std::string mail = pki.PasswordMail("pw", Inner());
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "worker outlives the wait" : "worker ends at the cancel");
    Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
    std::atomic<HWND> prompt = 0;
    std::promise<void> closed;
    std::shared_future<void> closed_f = closed.get_future().share();
    op.OnDialog(kPasswordPrompt, [&, closed_f](Win& w) {
      w.Type(kPasswordEdit, "not sent");
      prompt = w.hwnd;
      // A stuck worker is held here until the window went.
      if (stuck) closed_f.wait_for(std::chrono::seconds(120));
    });
    LoadMail(mail);
    ASSERT_TRUE(PumpUntil([&] { return prompt.load() != 0; }));
    ASSERT_TRUE(viewer_->worker_running());

    const auto t0 = std::chrono::steady_clock::now();
    DestroyWindow(view_);
    const auto waited = std::chrono::steady_clock::now() - t0;
    view_ = ctrl_ = 0;
    viewer_ = nullptr;
    const auto bound = std::chrono::milliseconds(qmrctrl::kWorkerJoinMs);
    if (stuck) {
      EXPECT_GE(waited, bound);
      EXPECT_LT(waited, bound + std::chrono::seconds(30));
      // The library stays in use until the worker let go of the control.
      EXPECT_EQ(lib_->Call("DllCanUnloadNow"), S_FALSE);
      closed.set_value();
    } else {
      EXPECT_LT(waited, bound);
      closed.set_value();
    }
    EXPECT_TRUE(PromptGone(prompt.load()));
    // The worker freed the object it held and ended without a post.
    EXPECT_TRUE(PumpUntil([&] { return lib_->Call("DllCanUnloadNow") == S_OK; }));
    EXPECT_TRUE(op.MessageBoxes().empty());
  }
}

// Closing the page while the worker waits on a mail's download that never
// answers: the transfer stops, no further download or step begins, and the
// worker ends within the control's wait (which otherwise runs out at its
// bound and leaves the worker running on).
TEST_F(MailPage, ClosingThePageWhileADownloadHangsEndsTheWorkerWithinTheWait) {
  nimbra::test::LoopbackHttpServer server{[](const std::string&, const std::string&) {
    nimbra::test::HttpReply r;
    r.silent = true;
    return r;
  }};
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  LoadMail("From: kim@example.com\r\nX-QMJ_BANNER: b; version=1.0; url=" + base + "/banner\r\nX-QMJ_PWD_IMG: " + base +
           "/msg\r\nX-QMJ_ERROR: " + base + "/error\r\nContent-Type: text/plain\r\n\r\nbody\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !server.requests().empty(); }));
  ASSERT_TRUE(viewer_->worker_running());

  const auto t0 = std::chrono::steady_clock::now();
  DestroyWindow(view_);
  const auto waited = std::chrono::steady_clock::now() - t0;
  view_ = ctrl_ = 0;
  viewer_ = nullptr;
  EXPECT_LT(waited, std::chrono::milliseconds(qmrctrl::kWorkerJoinMs)) << "the wait ran out with the worker running";
  EXPECT_TRUE(PumpUntil([&] { return lib_->Call("DllCanUnloadNow") == S_OK; }));
  EXPECT_EQ(server.requests().size(), 1u) << "a download began after the page closed";
  EXPECT_TRUE(op.MessageBoxes().empty());
}

// Closing the page while the worker's certificate choice is up (the dialogs
// library's own dialog, on the worker's thread): the choice ends without an
// answer and the worker within the control's wait; before, nothing ended the
// dialog and the wait ran out with the worker running on.
TEST_F(MailPage, ClosingThePageWhileTheCertificateChoiceIsUpEndsItAndTheWorker) {
  const fs::path ui = machine_->Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
  fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", ui, fs::copy_options::overwrite_existing);
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  std::atomic<HWND> choice = 0;
  op.OnDialog(kCertificateChoice, [&](Win& w) { choice = w.hwnd; });  // left unanswered
  LoadMail(GetPki().Envelope(Inner()));
  ASSERT_TRUE(PumpUntil([&] { return choice.load() != 0; }));
  ASSERT_TRUE(viewer_->worker_running());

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

// A dialog the worker opens just as the page closes (past the engine's last
// look at the cancel flag, standing in for a choice that was about to show)
// ends at once, and the worker with it; before, the close had nothing that
// reached a dialog opened after it, which held the worker past the wait.
TEST_F(MailPage, ADialogTheWorkerOpensAsThePageClosesEndsAtOnce) {
  const fs::path log = mail_dir_.path() / "fake.log";
  nimbra::test::ScopedEnv late("NIMBRA_FAKE_CHOICE_OPENS_LATE", "1"), logged("NIMBRA_FAKE_LOG", log.string());
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  LoadMail(GetPki().Envelope(Inner()));
  // The worker is in the choice, waiting for the close.
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(log); }));
  ASSERT_TRUE(viewer_->worker_running());

  const auto t0 = std::chrono::steady_clock::now();
  DestroyWindow(view_);
  const auto waited = std::chrono::steady_clock::now() - t0;
  view_ = ctrl_ = 0;
  viewer_ = nullptr;
  EXPECT_LT(waited, std::chrono::milliseconds(qmrctrl::kWorkerJoinMs)) << "the wait ran out with the box up";
  EXPECT_TRUE(PumpUntil([&] { return lib_->Call("DllCanUnloadNow") == S_OK; }));
}

// A loopback port whose listener takes no further connection: its queue is
// full, so a connect to it is never completed (the kernel drops its SYN).
class FullListener {
 public:
  FullListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = listen_ >= 0 && filler_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(listen_, 0) == 0 && getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) == 0 &&
          connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~FullListener() {
    EXPECT_EQ(close(filler_), 0);
    EXPECT_EQ(close(listen_), 0);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Whether a connection to the port waits for its SYN to be answered.
  bool Connecting() const {
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X 02", unsigned(port_));
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);)
      if (line.find(want) != std::string::npos) return true;
    return false;
  }

 private:
  int listen_ = -1, filler_ = -1, port_ = 0;
  bool ok_ = false;
};

// Closing the page while the worker checks a signer whose issuer is fetched
// from a directory that hangs (the certificate's own address, on a loopback
// port of the test's): the fetch gives up and the worker ends within the
// control's wait, and no further fetch begins. Before, the fetch held the
// worker for the directory's whole time-out, waiting for an answer or for
// the connection itself.
TEST_F(MailPage, ClosingThePageWhileTheSignersDirectoryHangsEndsTheWorkerWithinTheWait) {
  nimbra::test::LoopbackHttpServer silent{[](const std::string&, const std::string&) {
    nimbra::test::HttpReply r;
    r.silent = true;
    return r;
  }};
  FullListener full;
  ASSERT_TRUE(full.ok());
  nimbra::test::ScopedEnv timeout("NIMBRA_TEST_LDAP_TIMEOUT", "29");
  const struct {
    const char* what;
    int port;
    std::function<bool()> fetching;
    std::function<bool()> one_fetch;  // after the close: no further fetch began
  } rows[] = {
      {"a directory that takes the connection and never answers", silent.port(),
       [&] { return silent.connections() > 0; }, [&] { return silent.connections() == 1; }},
      {"a directory that never completes the connection", full.port(), [&] { return full.Connecting(); },
       [&] { return !full.Connecting(); }},
  };
  Pki& pki = GetPki();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    nimbra::test::IssueOptions o;
    o.extensions = {"subjectAltName = email:sender@b.test",
                    "authorityInfoAccess = caIssuers;URI:ldap://127.0.0.1:" + std::to_string(row.port) +
                        "/cn=Viewer%20CA%2Co=Test%2Cc=KR"};
    const nimbra::test::IssuedCert signer = pki.ca.Issue("/C=KR/O=Test/CN=sender", o);
    const std::string mail =
        "From: sender@b.test\r\n" + pki.Openssl({"openssl", "cms", "-sign", "-nodetach", "-binary", "-signer",
                                                    signer.cert_pem.string(), "-inkey", signer.key_pem.string()},
                                                   Inner());
    Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
    LoadMail(mail);
    ASSERT_TRUE(PumpUntil(row.fetching));
    ASSERT_TRUE(viewer_->worker_running());

    const auto t0 = std::chrono::steady_clock::now();
    DestroyWindow(view_);
    const auto waited = std::chrono::steady_clock::now() - t0;
    view_ = ctrl_ = 0;
    viewer_ = nullptr;
    EXPECT_LT(waited, std::chrono::milliseconds(qmrctrl::kWorkerJoinMs)) << "the wait ran out with the fetch waiting";
    EXPECT_TRUE(PumpUntil([&] { return lib_->Call("DllCanUnloadNow") == S_OK; }));
    EXPECT_TRUE(row.one_fetch()) << "a fetch began after the page closed";
    EXPECT_TRUE(op.MessageBoxes().empty());
  }
}

// A page's script decodes the mail on the window thread while the view's
// worker is in its prompt: each keeps its own engine object and part list,
// both show the mail, and both are freed with the control.
TEST_F(MailPage, AScriptDecodeWhileTheViewDecodesKeepsItsOwnObjects) {
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  const DWORD window_thread = GetCurrentThreadId();
  std::atomic<HWND> worker_prompt = 0;
  std::promise<void> started;
  std::shared_future<void> started_f = started.get_future().share();
  // The worker's prompt, then one for each of the script's two decodes (a
  // registration of its own: the second prompt may get the first's handle).
  op.OnDialog(kPasswordPrompt, [&, started_f](Win& w) {
    // The worker's prompt stays up until the script's decode has begun.
    EXPECT_NE(GetCurrentThreadId(), window_thread);
    worker_prompt = w.hwnd;
    started_f.wait_for(std::chrono::seconds(120));
    w.Type(kPasswordEdit, "pw");
    w.Click(IDOK);
  });
  op.OnDialog(kPasswordPrompt, [&](Win& w) {
    EXPECT_EQ(GetCurrentThreadId(), window_thread);
    w.Type(kPasswordEdit, "pw");
    w.Click(IDOK);
  }, 2);
  LoadMail(GetPki().PasswordMail("pw", Inner()));
  ASSERT_TRUE(PumpUntil([&] { return worker_prompt.load() != 0; }));
  ASSERT_TRUE(viewer_->worker_running());

  started.set_value();
  BSTR html = nullptr;
  EXPECT_EQ(viewer_->GetMailMsg(1, &html), S_OK);
  const std::string page = html ? plat::Utf16ToAnsi(std::u16string_view(html, SysStringLen(html))) : "";
  SysFreeString(html);
  EXPECT_NE(page.find(Cp("한글 본문입니다")), std::string::npos) << page;

  ShowMail();
  EXPECT_TRUE(BodyHas(Cp("한글 본문입니다")));
  // A second decode replaces the script's own list, never the view's.
  html = nullptr;
  EXPECT_EQ(viewer_->GetMailMsg(3, &html), S_OK);
  EXPECT_EQ(html, nullptr);
  DestroyWindow(view_);
  view_ = ctrl_ = 0;
  viewer_ = nullptr;
  EXPECT_TRUE(PumpUntil([&] { return lib_->Call("DllCanUnloadNow") == S_OK; }));
}

}  // namespace
