// The script interface's synchronous decode: the mail's HTML in both
// character sets, the state properties, and the error page a mail the engine
// cannot open gives instead.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/winspool.h>
#include <tarvok/pvd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "example_walk.h"
#include "gtk_display.h"
#include "ipp_printer.h"
#include "machine_fixture.h"
#include "machine_printers.h"
#include "mail_box_page.h"
#include "paths.h"
#include "resources.h"
#include "verdict_pki.h"
#include "verdict_store.h"
#include "viewer.h"

namespace {

using qmrctrl::CVelmoraViewer;
using plat::testop::Win;

std::string Text(BSTR b) {
  std::string s = b ? plat::Utf16ToUtf8(std::u16string_view(b, SysStringLen(b))) : "<null>";
  SysFreeString(b);
  return s;
}

std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s : {18, 12, 6, 0}) out += k[(v >> s) & 63];
  }
  if (size_t r = in.size() - i) {
    unsigned v = (unsigned char)in[i] << 16 | (r > 1 ? (unsigned char)in[i + 1] << 8 : 0);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += r > 1 ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class SyncDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mail leaves through the HTML view's sanitiser, which needs a display.
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    op_.OnAnyBox([](Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
    qmrctrl::SetViewerLanguage(1042);
  }
  void TearDown() override {
    if (v_) v_->Release();
    qmrctrl::SetViewerLanguage(0);
  }
  void Put(HRESULT (CVelmoraViewer::*put)(BSTR), const std::string& utf8) {
    auto w = plat::Utf8ToUtf16(utf8);
    BSTR b = SysAllocStringLen(w.data(), (UINT)w.size());
    (v_->*put)(b);
    SysFreeString(b);
  }
  // The mail of make_mail.py: an HTML body with a cid image.
  void LoadMail() {
    ASSERT_EQ(nimbra::test::RunProgram({"/usr/bin/python3",
                                        (nimbra::test::SourceDir() / "tests/QMRCtrl/make_mail.py").string(),
                                        dir_.path().string(), "utf-8"}),
              0);
    std::ifstream f(dir_.path() / "mail.eml", std::ios::binary);
    std::string mail{std::istreambuf_iterator<char>(f), {}};
    const size_t split = mail.find("\r\n\r\n");
    Put(&CVelmoraViewer::put_ViewerType, "JSMulti");
    Put(&CVelmoraViewer::put_SMIMEHeader, Base64(mail.substr(0, split)));
    Put(&CVelmoraViewer::put_SMIMEBody, mail.substr(split + 4));
  }
  std::string Mail(int charset) {
    BSTR b = nullptr;
    EXPECT_EQ(v_->GetMailMsg(charset, &b), S_OK);
    return Text(b);
  }
  std::string Get(HRESULT (CVelmoraViewer::*get)(BSTR*)) {
    BSTR b = nullptr;
    (v_->*get)(&b);
    return Text(b);
  }

  // The verdict the security sheet shows, opened by the page's script after
  // the decode, for a mail from `from` signed by signer (openssl smime), with
  // every store of the verdict PKI on the machine; empty when no sheet showed.
  std::string SheetVerdictOfVerdictMail(const nimbra::test::IssuedCert& signer, const std::string& from) {
    machine_.config().integrity = plat::kIntegrityHigh;  // the stores under Program Files take writes
    machine_.Apply();
    qmrtest::StoreVerdictPki(machine_, nimbra::test::GetVerdictPki());
    if (::testing::Test::HasFatalFailure()) return {};
    std::ofstream(dir_.path() / "in", std::ios::binary) << "Content-Type: text/plain\r\n\r\nPay 100 won.\r\n";
    EXPECT_EQ(nimbra::test::RunProgram({"openssl", "smime", "-sign", "-in", (dir_.path() / "in").string(), "-out",
                                        (dir_.path() / "out").string(), "-signer", signer.cert_pem.string(),
                                        "-inkey", signer.key_pem.string()}),
              0);
    const std::string mail = "From: " + from + "\r\nTo: kim@example.kr\r\nSubject: Payment\r\n" +
                             nimbra::test::ReadText(dir_.path() / "out");
    const size_t split = mail.find("\r\n\r\n");
    if (split == std::string::npos) return {};
    Put(&CVelmoraViewer::put_ViewerType, "JSMulti");
    Put(&CVelmoraViewer::put_SMIMEHeader, Base64(mail.substr(0, split)));
    Put(&CVelmoraViewer::put_SMIMEBody, mail.substr(split + 4));
    EXPECT_NE(Mail(2).find("Pay 100"), std::string::npos);
    std::string verdict;
    int sheets = 0;
    op_.OnSheetPage(3108, [&](Win& w) {
      ++sheets;
      EXPECT_TRUE(w.ClickTab(int(w.SheetTabs().size()) - 1));
      verdict = w.Text(3096);
      w.Click(IDOK);
    });
    EXPECT_EQ(v_->ShowQMMailInfo(), S_OK);
    EXPECT_EQ(sheets, 1);
    return verdict;
  }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  plat::testop::Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  CVelmoraViewer* v_ = new CVelmoraViewer();
};

TEST_F(SyncDecode, TheMailComesBackInEitherCharsetAndOnlyCharsetOneIsKeptForPrinting) {
  LoadMail();
  EXPECT_EQ(Get(&CVelmoraViewer::get_QMState), "Failed");
  const std::string utf8 = Mail(2);
  EXPECT_NE(utf8.find("한글 본문입니다"), std::string::npos) << utf8;
  EXPECT_EQ(utf8.find("cid:logo"), std::string::npos) << utf8;  // the image leads to its temporary file
  EXPECT_NE(utf8.find("<img id=\"user-content-logo\" src=\"file:///"), std::string::npos) << utf8;
  // The page inserts what it gets as it stands: nothing of the mail's script is left.
  for (const char* kept : {"<script", "ran", "onclick", "javascript:"}) EXPECT_EQ(utf8.find(kept), std::string::npos) << kept;
  EXPECT_EQ(v_->temp_file_count(), 1);
  EXPECT_FALSE(v_->print_html());
  EXPECT_EQ(Get(&CVelmoraViewer::get_QMState), "Success");
  EXPECT_EQ(Get(&CVelmoraViewer::get_IsAttachFile), "FALSE");  // the second part is an inline image

  EXPECT_EQ(Mail(3), "<null>");  // decoded again, no value
  EXPECT_FALSE(v_->print_html());
  EXPECT_EQ(Mail(1).empty(), false);
  ASSERT_TRUE(v_->print_html());
  EXPECT_NE(v_->print_html()->find("mailtext"), std::string::npos);
  EXPECT_TRUE(op_.MessageBoxes().empty());

  // The print file holds the decrypted mail: kept with the temporary files
  // and deleted with them. This machine has no printer: the user is told.
  const int before = v_->temp_file_count();
  EXPECT_EQ(v_->QMMailPrint(0), S_OK);
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].text, plat::Utf8ToAnsi("현재 사용자 컴퓨터에는 등록된 프린터가 없습니다."));
  ASSERT_EQ(v_->temp_file_count(), before + 1);
  const std::string print = v_->temp_file(before);
  EXPECT_NE(print.find("\\printTest.html"), std::string::npos) << print;
  EXPECT_NE(GetFileAttributesA(print.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(v_->QMMailPrint(0), S_OK);
  EXPECT_EQ(v_->temp_file_count(), before + 1);  // recorded once
  ASSERT_EQ(op_.MessageBoxes().size(), 2u) << "the second print is told too";
  EXPECT_EQ(op_.MessageBoxes()[1].text, op_.MessageBoxes()[0].text);
  v_->Release();
  v_ = nullptr;
  EXPECT_EQ(GetFileAttributesA(print.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The page's print command reaches the machine's default printer: one job
// of the mail, and no box.
TEST_F(SyncDecode, ThePrintCommandSendsTheMailToTheDefaultPrinter) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
  nimbra::test::IppPrinter printer("Viewer Test");
  ASSERT_TRUE(printer.started());
  ASSERT_TRUE(nimbra::test::AddMachinePrinter(machine_, "Office", "IPP Everywhere", printer.uri()));
  ASSERT_TRUE(SetDefaultPrinterA("Office"));
  LoadMail();
  ASSERT_FALSE(Mail(1).empty());
  ASSERT_TRUE(printer.WaitIdle());
  const size_t before = printer.KeptFiles().size();
  EXPECT_EQ(v_->QMMailPrint(0), S_OK);
  EXPECT_TRUE(op_.MessageBoxes().empty()) << op_.MessageBoxes()[0].text;
  ASSERT_TRUE(printer.WaitIdle());
  const auto kept = printer.KeptFiles();
  ASSERT_EQ(kept.size(), before + 1);
  std::ifstream f(kept.back(), std::ios::binary);
  const std::string job{std::istreambuf_iterator<char>(f), {}};
  EXPECT_EQ(job.rfind("%PDF", 0), 0u);
}

// A print that fails says what failed, under a caption, in the viewer's language.
TEST_F(SyncDecode, APrintFailureIsToldInTheMachinesLanguage) {
  LoadMail();
  ASSERT_FALSE(Mail(1).empty());
  const struct {
    LANGID language;
    const char* text;
    const char* caption;
  } cases[] = {
      {1042, "현재 사용자 컴퓨터에는 등록된 프린터가 없습니다.", "알림"},
      {1033, "No printer is installed on this computer.", "Notice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    qmrctrl::SetViewerLanguage(c.language);
    const size_t boxes = op_.MessageBoxes().size();
    EXPECT_EQ(v_->QMMailPrint(0), S_OK);
    ASSERT_EQ(op_.MessageBoxes().size(), boxes + 1);
    EXPECT_EQ(op_.MessageBoxes().back().text, plat::Utf8ToAnsi(c.text));
    EXPECT_EQ(op_.MessageBoxes().back().caption, plat::Utf8ToAnsi(c.caption));
  }
}

// A mail whose inline parts took every temporary-file slot still prints; the
// print file, which no slot can hold, is deleted at once.
TEST_F(SyncDecode, AMailFillingEveryTemporarySlotStillPrints) {
  nimbra::test::IppPrinter printer("Viewer Test");
  ASSERT_TRUE(printer.started());
  ASSERT_TRUE(nimbra::test::AddMachinePrinter(machine_, "Office", "IPP Everywhere", printer.uri()));
  ASSERT_TRUE(SetDefaultPrinterA("Office"));
  std::string body = "--b\r\nContent-Type: text/html\r\n\r\n<p id=\"mailtext\">many parts</p>\r\n";
  for (int i = 1; i <= qmrctrl::kMaxTempFiles; ++i)
    body += "--b\r\nContent-Type: image/gif; name=\"p" + std::to_string(i) + ".gif\"\r\nContent-ID: <c" +
            std::to_string(i) + ">\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lGODlhAQABAAAAACw=\r\n";
  body += "--b--\r\n";
  Put(&CVelmoraViewer::put_ViewerType, "JSMulti");
  Put(&CVelmoraViewer::put_SMIMEHeader, Base64("Content-Type: multipart/related; boundary=b"));
  Put(&CVelmoraViewer::put_SMIMEBody, body);
  ASSERT_FALSE(Mail(1).empty());
  ASSERT_EQ(v_->temp_file_count(), qmrctrl::kMaxTempFiles);
  const std::string first = v_->temp_file(0);
  const std::string print = first.substr(0, first.find_last_of('\\')) + "\\printTest.html";

  ASSERT_TRUE(printer.WaitIdle());
  const size_t before = printer.KeptFiles().size();
  EXPECT_EQ(v_->QMMailPrint(0), S_OK);
  EXPECT_TRUE(op_.MessageBoxes().empty()) << op_.MessageBoxes()[0].text;
  ASSERT_TRUE(printer.WaitIdle());
  EXPECT_EQ(printer.KeptFiles().size(), before + 1);
  EXPECT_EQ(v_->temp_file_count(), qmrctrl::kMaxTempFiles);
  EXPECT_EQ(GetFileAttributesA(print.c_str()), INVALID_FILE_ATTRIBUTES) << print;
}

// Two inline parts of one name: each keeps a file of its own, and each
// reference shows its own picture.
TEST_F(SyncDecode, TwoInlinePartsOfOneNameKeepAFileEach) {
  std::string body =
      "--b\r\nContent-Type: text/html\r\n\r\n<p id=\"mailtext\"><img src=\"cid:one\"><img src=\"cid:two\"></p>\r\n";
  const char* const ids[] = {"one", "two"};
  const char* const data[] = {"R0lGODlhAQABAAAAACw=", "R0lGODlhAgACAAAAACw="};
  for (int i = 0; i < 2; ++i)
    body += std::string("--b\r\nContent-Type: image/gif; name=\"image.gif\"\r\nContent-ID: ") + ids[i] +
            "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + data[i] + "\r\n";
  body += "--b--\r\n";
  Put(&CVelmoraViewer::put_ViewerType, "JSMulti");
  Put(&CVelmoraViewer::put_SMIMEHeader, Base64("Content-Type: multipart/related; boundary=b"));
  Put(&CVelmoraViewer::put_SMIMEBody, body);
  const std::string html = Mail(1);
  ASSERT_EQ(v_->temp_file_count(), 2);
  const std::string first = v_->temp_file(0), second = v_->temp_file(1);
  EXPECT_NE(plat::CompareNoCase(first, second), 0) << first;
  std::ifstream a(machine_.Host(first), std::ios::binary), b(machine_.Host(second), std::ios::binary);
  const std::string one{std::istreambuf_iterator<char>(a), {}}, two{std::istreambuf_iterator<char>(b), {}};
  EXPECT_EQ(one.size(), 14u) << "the first part's file holds the first picture";
  EXPECT_EQ(two.size(), 14u);
  EXPECT_NE(one, two);
  // Both files are named by the page, one reference each.
  for (const std::string& path : {first, second}) {
    const std::string leaf = path.substr(path.find_last_of('\\') + 1);
    std::string url;
    for (char c : leaf) url += c == ' ' ? std::string("%20") : std::string(1, c);
    EXPECT_NE(html.find(url), std::string::npos) << url << " in " << html;
  }
}

// A Content-ID in angle brackets, as mail programs write it: the page's
// reference (which omits them) leads to the part's file.
TEST_F(SyncDecode, AContentIdInAngleBracketsLeadsItsReferenceToThePart) {
  Put(&CVelmoraViewer::put_ViewerType, "JSMulti");
  Put(&CVelmoraViewer::put_SMIMEHeader, Base64("Content-Type: multipart/related; boundary=b"));
  Put(&CVelmoraViewer::put_SMIMEBody,
      "--b\r\nContent-Type: text/html\r\n\r\n<p id=\"mailtext\"><img src=\"cid:part1@mail\"></p>\r\n"
      "--b\r\nContent-Type: image/gif; name=\"dot.gif\"\r\nContent-ID: <part1@mail>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlhAQABAAAAACw=\r\n--b--\r\n");
  const std::string html = Mail(1);
  ASSERT_EQ(v_->temp_file_count(), 1);
  EXPECT_EQ(html.find("cid:"), std::string::npos) << html;
  EXPECT_NE(html.find("dot.gif"), std::string::npos) << html;
}

// The script's security details: nothing before a decode; after it the sheet
// with the header page and the plain mail's sentence.
TEST_F(SyncDecode, TheSecurityDetailsOpenOnlyAfterADecode) {
  LoadMail();
  EXPECT_EQ(v_->ShowQMMailInfo(), S_OK);  // a sheet here would stall the operator
  Mail(2);
  int sheets = 0;
  op_.OnSheetPage(3108, [&](Win& w) {
    ++sheets;
    EXPECT_EQ(w.SheetTabs().size(), 3u);
    EXPECT_EQ(w.Text(3092), "test");
    const std::string sentence = w.Text(3015);  // the machine's language picks the table
    EXPECT_TRUE(sentence == plat::Utf8ToAnsi("이 메일은 서명/암호 되지 않은 메일입니다.") ||
                sentence == "This is not signed/envloed mail.")
        << sentence;
    ASSERT_TRUE(w.ClickTab(1));
    EXPECT_EQ(w.Text(3117).rfind("Content-Type: multipart/related", 0), 0u) << w.Text(3117);
    EXPECT_EQ(w.Text(3117).find("\r\n\r\n"), std::string::npos);
    w.Click(IDOK);
  });
  EXPECT_EQ(v_->ShowQMMailInfo(), S_OK);
  EXPECT_EQ(sheets, 1);
}

// A signed mail whose signer's CA is on a list the machine holds: the
// security sheet a person opens after the decode says the issuing
// certificate was revoked, never "Yes" (the control asks for no CA's list,
// yet reading the machine's store is no look-up).
TEST_F(SyncDecode, TheSheetOfAMailWhoseSignersCaIsOnAStoredListSaysItWasRevoked) {
  const nimbra::test::VerdictPki& pki = nimbra::test::GetVerdictPki();
  ASSERT_EQ(pki.error, "");
  const nimbra::test::Verdict* signer = nullptr;
  for (const auto& v : pki.cases)
    if (!signer && v.sheet == KTO_PVD_ERR_CA_REVOKED && v.carried.empty()) signer = &v;
  ASSERT_TRUE(signer);
  const std::string verdict = SheetVerdictOfVerdictMail(signer->cert, "alice@mail.test");
  const nimbra::test::Message& revoked = nimbra::test::MessageOf(KTO_PVD_ERR_CA_REVOKED);
  EXPECT_NE(verdict, qmrctrl::LoadText(256));
  EXPECT_TRUE(verdict.find(revoked.korean) != std::string::npos || verdict.find(revoked.english) != std::string::npos)
      << verdict;
}

// A mail from a person whose certificate names its From address, under a CA
// its root revoked on a list only an unreachable directory holds: the sheet
// says that list could not be fetched, never "Yes" (the CAs' lists are asked
// with the front ends' mode too).
TEST_F(SyncDecode, AMailSignedUnderACaRevokedOnAListThatCannotBeReadNeverReadsAsVerified) {
  const nimbra::test::VerdictPki& pki = nimbra::test::GetVerdictPki();
  ASSERT_EQ(pki.error, "");
  const nimbra::test::Verdict* signer = nullptr;
  for (const auto& v : pki.cases)
    if (!signer && v.sheet == KTO_PVD_ERR_ARL_DIRECTORY) signer = &v;
  ASSERT_TRUE(signer);
  const std::string verdict = SheetVerdictOfVerdictMail(signer->cert, nimbra::test::kRemoteRootPerson);
  const nimbra::test::Message& unread = nimbra::test::MessageOf(KTO_PVD_ERR_ARL_DIRECTORY);
  EXPECT_NE(verdict, qmrctrl::LoadText(256));
  EXPECT_TRUE(verdict.find(unread.korean) != std::string::npos || verdict.find(unread.english) != std::string::npos)
      << verdict;
}

// A mail in a bank's name signed by another person whose certificate the
// machine trusts: the sheet the page's script opens after the decode says the
// signer is not the sender, never "Yes".
TEST_F(SyncDecode, TheSheetOfABanksMailSignedBySomeoneElseSaysTheSignerIsNotTheSender) {
  static nimbra::test::TempDir pki_dir;
  static nimbra::test::TestCa ca(pki_dir.path() / "ca", "/C=KR/O=Test/CN=Sheet Sender CA");
  static const nimbra::test::IssuedCert mallory = [] {
    nimbra::test::IssueOptions address;
    address.extensions = {"subjectAltName = email:mallory@evil.example"};
    return ca.Issue("/C=KR/O=Test/CN=Mallory", address);
  }();
  ASSERT_FALSE(mallory.der.empty()) << ca.error();
  machine_.config().integrity = plat::kIntegrityHigh;  // the store under Program Files takes writes
  machine_.Apply();
  ASSERT_EQ(nimbra::test::TrustForSignatures(ca.cert().der), 0);
  std::ofstream(dir_.path() / "in", std::ios::binary) << "Content-Type: text/plain\r\n\r\nPay 100 won.\r\n";
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "smime", "-sign", "-in", (dir_.path() / "in").string(), "-out",
                                      (dir_.path() / "out").string(), "-signer", mallory.cert_pem.string(), "-inkey",
                                      mallory.key_pem.string()}),
            0);
  const std::string mail = "From: Bank Security <security@bank.example>\r\nTo: kim@example.kr\r\nSubject: Payment\r\n" +
                           nimbra::test::ReadText(dir_.path() / "out");
  const size_t split = mail.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  Put(&CVelmoraViewer::put_ViewerType, "JSMulti");
  Put(&CVelmoraViewer::put_SMIMEHeader, Base64(mail.substr(0, split)));
  Put(&CVelmoraViewer::put_SMIMEBody, mail.substr(split + 4));
  EXPECT_NE(Mail(2).find("Pay 100"), std::string::npos);
  std::string expected = qmrctrl::LoadText(268);
  expected.replace(expected.find("%1"), 2, "Mallory");
  int sheets = 0;
  op_.OnSheetPage(3108, [&](Win& w) {
    ++sheets;
    ASSERT_TRUE(w.ClickTab(int(w.SheetTabs().size()) - 1));
    const std::string verdict = w.Text(3096);
    EXPECT_NE(verdict.find(expected), std::string::npos) << verdict;
    w.Click(IDOK);
  });
  EXPECT_EQ(v_->ShowQMMailInfo(), S_OK);
  EXPECT_EQ(sheets, 1);
}

TEST_F(SyncDecode, AMailTheEngineRefusesGivesTheFilledErrorPage) {
  // The template may be one a mail named: it leaves sanitised as the mail would.
  machine_.PutFile("C:\\Program Files\\Brenmoor\\QMJ\\default\\error.html",
                   "<div>error_msg</div><script>alert(1)</script><img src=\"file:///C|/Secret/key.gif\" onerror=\"alert(2)\">");
  Put(&CVelmoraViewer::put_SMIMEHeader, Base64("Content-Type: application/pkcs7-mime; smime-type=enveloped-data"));
  Put(&CVelmoraViewer::put_SMIMEBody, "not a CMS structure");
  const std::string html = Mail(2);
  EXPECT_EQ(html.rfind(std::string(nimbra::test::mailbox::kMailBox) + "<div>", 0), 0u) << html;
  EXPECT_NE(html.find("]</div>"), std::string::npos) << html;
  EXPECT_NE(html.find("</div><img>"), std::string::npos) << html;
  EXPECT_NE(v_->error_code(), 0);
  EXPECT_EQ(Get(&CVelmoraViewer::get_QMState), "Failed");
}

TEST_F(SyncDecode, WithoutAHeaderAMessageBoxAndNoValue) {
  EXPECT_EQ(Mail(1), "<null>");
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].caption, plat::Utf8ToAnsi("TarvokVelmora 오류"));
  BSTR b = nullptr;
  EXPECT_EQ(v_->GetInfoMsg(2, &b), S_OK);
  EXPECT_EQ(Text(b), "");  // no information text given
}

// Phone data reaches the web security API below 1,024 characters only.
TEST_F(SyncDecode, PhoneDataIsRefusedWhenMissingOrLong) {
  struct Case {
    const char* name;
    std::optional<std::string> data;
    HRESULT hr;
    int ret;  // 99: what the API itself answers
  } cases[] = {
      {"missing", std::nullopt, S_FALSE, -1},
      {"1,024 characters", "MPHONE:" + std::string(1017, '1'), S_FALSE, -1},
      {"1,023 characters", "MPHONE:" + std::string(1016, '1'), S_OK, 99},
      {"unknown prefix", "PHONE:010", S_OK, -1},
  };
  // The web security API as the product installs it, and its own answer.
  const std::string api = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\NimbraCS_QM.dll";
  std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libNimbraCS_QM.so",
                             machine_.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraCS_QM.so"));
  HMODULE lib = LoadLibraryA(api.c_str());
  ASSERT_TRUE(lib);
  auto direct = reinterpret_cast<int (*)(const char*, int)>(GetProcAddress(lib, "QV_SetPhoneData"));
  ASSERT_TRUE(direct);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BSTR b = nullptr;
    if (c.data) {
      auto w = plat::Utf8ToUtf16(*c.data);
      b = SysAllocStringLen(w.data(), (UINT)w.size());
    }
    int ret = 7;
    EXPECT_EQ(v_->SetPhoneData(b, 5, &ret), c.hr);
    EXPECT_EQ(ret, c.ret == 99 ? direct(c.data->c_str(), 5) : c.ret);
    SysFreeString(b);
  }
  FreeLibrary(lib);
}

}  // namespace
