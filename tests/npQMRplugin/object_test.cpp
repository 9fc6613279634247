// The plug-in's scriptable object under a small browser of the test's own:
// the class table, member selection by leading names, the save methods'
// argument rules and what they leave in freed memory.
#include <gtest/gtest.h>
#include <npQMRplugin.h>
#include <plat/fs.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "free_check.h"
#include "gtk_display.h"
#include "machine_fixture.h"
#include "mail_box_page.h"
#include "plugin.h"
#include "test_pki.h"
#include "variants.h"

namespace {

// ---- The test's browser ----

std::map<std::string, std::unique_ptr<std::string>>& Ids() {
  static std::map<std::string, std::unique_ptr<std::string>> ids;
  return ids;
}
NPIdentifier Id(const char* name) {
  auto& slot = Ids()[name];
  if (!slot) slot = std::make_unique<std::string>(name);
  return slot.get();
}
char* Utf8Of(NPIdentifier id) { return strdup(static_cast<std::string*>(id)->c_str()); }
NPObject* Create(NPP npp, NPClass* cls) {
  NPObject* o = cls->allocate(npp, cls);
  o->_class = cls;
  o->referenceCount = 1;
  return o;
}
NPObject* Retain(NPObject* o) {
  ++o->referenceCount;
  return o;
}
void Release(NPObject* o) {
  if (--o->referenceCount == 0) o->_class->deallocate(o);
}
NPError NoValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }
const char* Agent(NPP) { return "Mozilla/5.0 Firefox/52.0"; }

using npvariant::Int;
using npvariant::Text;
std::string TextOf(NPVariant& v) {
  if (v.type != NPVariantType_String) return "<not a string>";
  std::string s(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
  std::free(const_cast<char*>(v.value.stringValue.UTF8Characters));
  v.type = NPVariantType_Void;
  return s;
}

class Scriptable : public ::testing::Test {
 protected:
  void SetUp() override {
    // A mail leaves through the HTML view (its sanitiser, its print), which
    // needs a display; GTK that once failed to open one never starts, so
    // every case has it, whichever case runs first.
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    browser_.size = sizeof browser_;
    browser_.version = 22;
    browser_.memalloc = [](uint32_t n) { return std::malloc(n); };
    browser_.memfree = [](void* p) { std::free(p); };
    browser_.uagent = Agent;
    browser_.getvalue = NoValue;
    browser_.getstringidentifier = Id;
    browser_.utf8fromidentifier = Utf8Of;
    browser_.createobject = Create;
    browser_.retainobject = Retain;
    browser_.releaseobject = Release;
    ASSERT_EQ(NP_Initialize(&browser_), NPERR_NO_ERROR);
    funcs_.size = sizeof funcs_;
    ASSERT_EQ(NP_GetEntryPoints(&funcs_), NPERR_NO_ERROR);
  }
  void TearDown() override {
    if (obj_) Release(obj_);
    if (npp_.pdata) funcs_.destroy(&npp_, nullptr);
  }
  // An instance with these attributes and its object.
  void Make(std::vector<const char*> names, std::vector<const char*> values) {
    char type[] = "application/tarvokvelmoraviewer-plugin";
    ASSERT_EQ(funcs_.newp(type, &npp_, NP_EMBED, int16_t(names.size()), const_cast<char**>(names.data()),
                          const_cast<char**>(values.data()), nullptr),
              NPERR_NO_ERROR);
    ASSERT_EQ(funcs_.getvalue(&npp_, NPPVpluginScriptableNPObject, &obj_), NPERR_NO_ERROR);
    ASSERT_TRUE(obj_);
    ASSERT_EQ(obj_->_class->structVersion, 3u);
  }
  // An instance with a mail of an HTML part and `images` inline GIFs (p1.gif ...).
  void MakeRelatedMail(int images) {
    // "Content-Type: multipart/related; boundary=b"
    constexpr const char* kRelated = "Q29udGVudC1UeXBlOiBtdWx0aXBhcnQvcmVsYXRlZDsgYm91bmRhcnk9Yg==";
    std::string body = "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n";
    for (int i = 1; i <= images; ++i)
      body += "--b\r\nContent-Type: image/gif; name=\"p" + std::to_string(i) + ".gif\"\r\nContent-ID: <c" +
              std::to_string(i) + ">\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lGODlhAQABAAAAACw=\r\n";
    body += "--b--\r\n";
    Make({"smime_header", "smime_body"}, {kRelated, body.c_str()});
  }
  bool Call(const char* name, std::vector<NPVariant> args, NPVariant* result) {
    return obj_->_class->invoke(obj_, Id(name), args.data(), uint32_t(args.size()), result);
  }

  nimbra::test::ScratchMachine machine_;
  NPNetscapeFuncs browser_{};
  NPPluginFuncs funcs_{};
  NPP_t npp_{};
  NPObject* obj_ = nullptr;
};

TEST_F(Scriptable, ShortenedNamesReachTheFirstMemberTheyBegin) {
  // "aW5mbw==" is "info".
  Make({"info_msg"}, {"aW5mbw=="});
  NPVariant r{};
  ASSERT_TRUE(Call("Get", {Int(1)}, &r));
  EXPECT_EQ(TextOf(r), "info");
  EXPECT_TRUE(obj_->_class->hasMethod(obj_, Id("Show")));
  EXPECT_TRUE(obj_->_class->hasMethod(obj_, Id("")));
  EXPECT_FALSE(obj_->_class->hasMethod(obj_, Id("Print")));
  EXPECT_FALSE(obj_->_class->hasMethod(obj_, Id("QMState")));
  ASSERT_TRUE(obj_->_class->getProperty(obj_, Id("QM"), &r));
  EXPECT_EQ(TextOf(r), "Success");
  ASSERT_TRUE(obj_->_class->getProperty(obj_, Id("Is"), &r));
  EXPECT_EQ(TextOf(r), "FALSE");
  EXPECT_FALSE(obj_->_class->getProperty(obj_, Id("GetInfoMsg"), &r));
  ASSERT_TRUE(obj_->_class->invokeDefault(obj_, nullptr, 0, &r));
  EXPECT_EQ(TextOf(r), "");
  NPVariant v = Int(1);
  EXPECT_FALSE(obj_->_class->setProperty(obj_, Id("QMState"), &v));
  EXPECT_FALSE(obj_->_class->removeProperty(obj_, Id("QMState")));
  EXPECT_FALSE(obj_->_class->construct(obj_, nullptr, 0, &r));
  // The same object on every request, retained for each.
  NPObject* again = nullptr;
  ASSERT_EQ(funcs_.getvalue(&npp_, NPPVpluginScriptableNPObject, &again), NPERR_NO_ERROR);
  EXPECT_EQ(again, obj_);
  Release(again);
}

TEST_F(Scriptable, TheSaveMethodsTakeFiveTextsAndWipeThePasswordTheyCopied) {
  Make({}, {});
  NPVariant r{};
  // Too few arguments: not invoked.
  EXPECT_FALSE(Call("SaveAttachAddDlg", {Text("h"), Text("p"), Text("b"), Text("n")}, &r));
  EXPECT_FALSE(Call("SaveAttachFileDlg", {Text("h"), Text("p"), Text("b"), Text("n")}, &r));
  // A text that is not one: -1 without acting.
  ASSERT_TRUE(Call("SaveAttachFileDlg", {Text("h"), Int(5), Text("b"), Text("n"), Text("d")}, &r));
  ASSERT_EQ(r.type, NPVariantType_Int32);
  EXPECT_EQ(r.value.intValue, -1);

  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  static const char kPassword[] = "plugin-pw-\xED\x95\x9C\xEA\xB8\x80-secret-0042";
  nimbra::test::FreeChecker check(kPassword + 0);
  {
    // Without save_attach_mode each answers -1 after reading its arguments.
    ASSERT_TRUE(Call("SaveAttachFileDlg", {Text("h"), Text(kPassword), Text("b"), Text("n"), Text("d")}, &r));
    EXPECT_EQ(r.value.intValue, -1);
    ASSERT_TRUE(Call("SaveAttachAddDlg", {Text("h"), Text(kPassword), Text("b"), Text("n"), Text("d"), Int(1)}, &r));
    EXPECT_EQ(r.value.intValue, -1);
  }
  EXPECT_EQ(check.hits(), 0u) << "a freed block of " << check.first_hit_size() << " bytes held the password";
}

// "Q29udGVudC1UeXBlOiB0ZXh0L2h0bWw7IGNoYXJzZXQ9InV0Zi04Ig==" is
// Content-Type: text/html; charset="utf-8"
constexpr const char* kHtmlHeader = "Q29udGVudC1UeXBlOiB0ZXh0L2h0bWw7IGNoYXJzZXQ9InV0Zi04Ig==";

TEST_F(Scriptable, ShowReachesTheSecurityDetailsOnceAMailWasDecoded) {
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  Make({"smime_header", "smime_body"}, {kHtmlHeader, "<p id=\"mailtext\">plain</p>"});
  NPVariant r{};
  ASSERT_TRUE(Call("Show", {}, &r));  // nothing before a decode (a sheet would stall the operator)
  ASSERT_TRUE(Call("GetMailMsg", {Int(2)}, &r));
  // A body without an HTML element comes back in the table, as the sanitiser
  // writes it, in the mail's box.
  EXPECT_EQ(TextOf(r),
            std::string(nimbra::test::mailbox::kMailBox) +
                "<table width=\"100%\" border=\"0\" align=\"center\" cellpadding=\"0\" cellspacing=\"0\"><tbody><tr><td>"
                "<p id=\"user-content-mailtext\">plain</p></td></tr></tbody></table>" +
                nimbra::test::mailbox::kMailBoxEnd);
  int sheets = 0;
  op.OnSheetPage(3108, [&](plat::testop::Win& w) {
    ++sheets;
    w.Click(IDOK);
  });
  ASSERT_TRUE(Call("Show", {}, &r));
  EXPECT_EQ(sheets, 1);
  ASSERT_TRUE(Call("ShowQMMailAttach", {}, &r));  // no attachment: no menu
  EXPECT_EQ(sheets, 1);
}

// A clear-signed mail (`openssl smime -sign`) shows as signed on the sheet:
// by a self-signed signer with the validation's message, changed with "No"
// and why.
TEST_F(Scriptable, TheSheetShowsAClearSignedMailAsSignedWithItsSignersTrust) {
  nimbra::test::TempDir dir;
  nimbra::test::TestCa self(dir.path() / "self", "/C=KR/O=Test/CN=Alice Kim");
  ASSERT_TRUE(self.ok()) << self.error();
  std::ofstream(dir.path() / "in", std::ios::binary) << "Content-Type: text/html\r\n\r\n<p>Pay 100</p>\r\n";
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "smime", "-sign", "-crlfeol", "-in", (dir.path() / "in").string(),
                                      "-out", (dir.path() / "mail").string(), "-signer", self.cert().cert_pem.string(),
                                      "-inkey", self.cert().key_pem.string()}),
            0);
  std::ifstream in(dir.path() / "mail", std::ios::binary);
  const std::string mail{std::istreambuf_iterator<char>(in), {}};
  const size_t split = mail.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::ofstream(dir.path() / "header", std::ios::binary) << mail.substr(0, split);
  std::string header;
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "base64", "-A", "-in", (dir.path() / "header").string()}, &header), 0);
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "as signed");
    std::string body = mail.substr(split + 4);
    if (changed) body.replace(body.find("Pay 100"), 7, "Pay 900");
    if (obj_) Release(obj_);
    obj_ = nullptr;
    if (npp_.pdata) funcs_.destroy(&npp_, nullptr);
    npp_ = NPP_t{};
    Make({"smime_header", "smime_body"}, {header.c_str(), body.c_str()});
    NPVariant r{};
    ASSERT_TRUE(Call("GetMailMsg", {Int(2)}, &r));
    EXPECT_NE(TextOf(r).find(changed ? "Pay 900" : "Pay 100"), std::string::npos);
    plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
    std::string sentence, result;
    op.OnSheetPage(3108, [&](plat::testop::Win& w) {
      sentence = w.Text(3015);
      if (w.ClickTab(2)) result = w.Text(3096);
      w.Click(IDOK);
    });
    ASSERT_TRUE(Call("Show", {}, &r));
    EXPECT_NE(sentence, "");
    EXPECT_NE(sentence, "This is not signed/envloed mail.");
    EXPECT_NE(sentence, plat::Utf8ToAnsi("이 메일은 서명/암호 되지 않은 메일입니다."));
    if (changed) {
      EXPECT_TRUE(result ==
                      "No: the signature does not match the mail's text; the text or its signature was changed after "
                      "signing." ||
                  result == plat::Utf8ToAnsi("아니오: 서명이 메일의 내용과 맞지 않습니다. 서명된 뒤에 내용이나 서명이 바뀌었습니다."))
          << result;
    } else {
      EXPECT_NE(result, "");
      EXPECT_TRUE(result != "Yes" && result != "No" && result != plat::Utf8ToAnsi("예") &&
                  result != plat::Utf8ToAnsi("아니오"))
          << result;
    }
  }
}

TEST_F(Scriptable, TheTemporaryFilesOfInlinePartsStopAtAHundredAndGoWithTheInstance) {
  MakeRelatedMail(102);
  NPVariant r{};
  ASSERT_TRUE(Call("GetMailMsg", {Int(1)}, &r));
  TextOf(r);
  auto* viewer = static_cast<npqmr::CVelmoraPluginViewer*>(npp_.pdata);
  EXPECT_EQ(viewer->temp_file_count(), 100);
  // The mail's own folder holds them.
  const std::string last = viewer->temp_file(99), temp = last.substr(0, last.size() - 8);
  ASSERT_TRUE(last.ends_with("\\p100.gif")) << last;
  EXPECT_NE(GetFileAttributesA(last.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA((temp + "p101.gif").c_str()), INVALID_FILE_ATTRIBUTES);
  // Decoded again: the same files, recorded once.
  ASSERT_TRUE(Call("GetMailMsg", {Int(1)}, &r));
  TextOf(r);
  EXPECT_EQ(viewer->temp_file_count(), 100);
  Release(obj_);
  obj_ = nullptr;
  ASSERT_EQ(funcs_.destroy(&npp_, nullptr), NPERR_NO_ERROR);
  EXPECT_EQ(GetFileAttributesA((std::string(temp) + "p1.gif").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A mail whose inline parts took every temporary-file slot: its print is no
// longer dropped without a word. This machine has no printer: the user is
// told so, and the print file, which no slot holds, is not left behind.
TEST_F(Scriptable, APrintWithEveryTemporarySlotTakenIsNotDroppedSilently) {
  MakeRelatedMail(100);
  NPVariant r{};
  ASSERT_TRUE(Call("GetMailMsg", {Int(1)}, &r));
  TextOf(r);
  auto* viewer = static_cast<npqmr::CVelmoraPluginViewer*>(npp_.pdata);
  ASSERT_EQ(viewer->temp_file_count(), 100);
  const std::string first = viewer->temp_file(0);
  const std::string print = first.substr(0, first.find_last_of('\\')) + "\\printTest.html";
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  op.On([](plat::testop::Win& w) { return w.IsMessageBox(); }, [](plat::testop::Win& w) { w.Click(IDOK); });
  ASSERT_TRUE(Call("QMMailPrint", {}, &r));
  ASSERT_EQ(op.MessageBoxes().size(), 1u);
  EXPECT_EQ(op.MessageBoxes()[0].text, plat::Utf8ToAnsi("현재 사용자 컴퓨터에는 등록된 프린터가 없습니다."));
  EXPECT_EQ(op.MessageBoxes()[0].caption, plat::Utf8ToAnsi("알림"));
  EXPECT_EQ(viewer->temp_file_count(), 100);
  EXPECT_EQ(GetFileAttributesA(print.c_str()), INVALID_FILE_ATTRIBUTES) << print;
}

// The inputs that passed the plug-in's former text-pattern sanitiser: what
// GetMailMsg gives holds none of their markup, and the mail's text stays.
TEST_F(Scriptable, GetMailMsgGivesNoMarkupThatCouldRunInThePage) {
  const std::string body =
      "<html><body><b>kept</b>"
      "<!--><img src=x onerror=alert(1)>-->"
      "<!-- --!><img src=x onerror=alert(2)> -->"
      "<xmp><img title=\"</xmp><img src=x onerror=alert(3)>\"></xmp>"
      "<noscript><img title=\"</noscript><img src=x onerror=alert(4)>\"></noscript>"
      "<style><img title=\"</style><img src=x onerror=alert(5)>\"></style>"
      "<svg><a><animate attributeName=\"href\" values=\"javascript:alert(6)\"/></a></svg>"
      "<link rel=\"preconnect\" href=\"http://sender.example/\"></body></html>";
  Make({"smime_header", "smime_body"}, {kHtmlHeader, body.c_str()});
  NPVariant r{};
  ASSERT_TRUE(Call("GetMailMsg", {Int(2)}, &r));
  const std::string html = TextOf(r);
  EXPECT_EQ(html.rfind(std::string(nimbra::test::mailbox::kMailBox) + "<b>kept</b>", 0), 0u) << html;
  for (const char* kept : {"onerror", "alert", "<xmp", "<noscript", "<svg", "animate", "<link", "sender.example"})
    EXPECT_EQ(html.find(kept), std::string::npos) << kept << " in " << html;
}

}  // namespace
