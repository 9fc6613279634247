// White-box: the property rules, the content kinds, the rendering's text
// rules and the install paths.
#include <gtest/gtest.h>
#include <plat/codepage.h>
#include <plat/fs.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine.h"
#include "gtk_display.h"
#include "machine_fixture.h"
#include "mail_box_page.h"
#include "mime_parts.h"
#include "paths.h"
#include "render_text.h"
#include "viewer.h"

namespace {

using qmrctrl::CVelmoraViewer;

// The length goes to the allocator separately, so the UTF-16 text needs no terminator. The caller
// owns the returned BSTR and must release it with SysFreeString.
BSTR Utf8Bstr(const char* utf8) {
  auto w = plat::Utf8ToUtf16(utf8);
  return SysAllocStringLen(w.data(), (UINT)w.size());
}

// Holds the one reference that new gives and drops it with Release rather than delete, since a COM
// object's lifetime belongs to its count. Put and Get take member pointers, so a test drives a
// property by BSTR as a script host would.
struct Viewer {
  CVelmoraViewer* v = new CVelmoraViewer();
  ~Viewer() { v->Release(); }
  // The BSTR is freed as soon as the setter returns. A setter that kept the pointer instead of a
  // copy would leave the later Get reading freed memory.
  HRESULT Put(HRESULT (CVelmoraViewer::*put)(BSTR), const char* utf8) {
    BSTR b = Utf8Bstr(utf8);
    HRESULT hr = (v->*put)(b);
    SysFreeString(b);
    return hr;
  }
  // The getter's HRESULT is ignored. SysStringLen of a null BSTR is 0, so a getter that leaves the
  // pointer null reads as an empty string.
  std::string Get(HRESULT (CVelmoraViewer::*get)(BSTR*)) {
    BSTR b = nullptr;
    (v->*get)(&b);
    std::string s = plat::Utf16ToUtf8(std::u16string_view(b, SysStringLen(b)));
    SysFreeString(b);
    return s;
  }
};

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Errors before the element is known are told in a message box.
    op_.OnAnyBox([](plat::testop::Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
  }
  // Declared before the operator, so it is built first and destroyed last: the operator's teardown
  // still has a machine to work with.
  nimbra::test::ScratchMachine machine_;
  plat::testop::Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(Rules, SettersRefuseLongValuesAndRecordErrorsOnce) {
  Viewer c;
  using V = CVelmoraViewer;
  EXPECT_EQ(c.Put(&V::put_UIOption, "NOTITLE"), S_OK);
  EXPECT_FALSE(c.v->show_title());
  EXPECT_EQ(c.Put(&V::put_UIOption, "ABCDEFGHIJ"), S_FALSE);  // 10 characters: refused, the old stays
  EXPECT_EQ(c.Get(&V::get_UIOption), "NOTITLE");
  // The option is taken in lower case here, unlike the viewer type below, where "jsmulti" does not
  // count as "JSMulti".
  EXPECT_EQ(c.Put(&V::put_UIOption, "noinfo"), S_OK);
  EXPECT_FALSE(c.v->show_info());
  EXPECT_FALSE(c.v->ready());
  EXPECT_EQ(c.Put(&V::put_UIOption, ""), S_OK);  // the empty option makes the control ready
  EXPECT_TRUE(c.v->ready());

  // S_FALSE is a success code, so SUCCEEDED would not notice a refusal; the exact value has to be
  // compared.
  EXPECT_EQ(c.Put(&V::put_TitleDesc, std::string(256, 'x').c_str()), S_FALSE);
  EXPECT_EQ(c.Put(&V::put_TitleDesc, "한글 제목"), S_OK);
  EXPECT_EQ(c.Get(&V::get_TitleDesc), "한글 제목");

  // One viewer takes all four values in this order. "jsmulti" follows "Multi", so its false also
  // shows that the setter clears a flag that was already on.
  for (auto [type, off] : {std::pair{"JSMulti", true}, std::pair{"Multi", true}, std::pair{"jsmulti", false},
                           std::pair{"", false}}) {
    EXPECT_EQ(c.Put(&V::put_ViewerType, type), S_OK);
    EXPECT_EQ(c.v->ui_off(), off) << type;
  }
  EXPECT_EQ(c.Put(&V::put_ViewerType, std::string(256, 'x').c_str()), S_FALSE);

  // A body (and an information text) before any header: error 50, shown once.
  Viewer d;
  // Both setters return S_OK although an error is recorded: the failure is read from the viewer's
  // state, not from the HRESULT. The second put would raise the same error again, yet the shown
  // count stays at 1.
  EXPECT_EQ(d.Put(&V::put_SMIMEBody, "body"), S_OK);
  EXPECT_EQ(d.Put(&V::put_InfoMsg, "aW5mbw=="), S_OK);
  EXPECT_TRUE(d.v->has_error());
  EXPECT_EQ(d.v->error_code(), 50);
  EXPECT_EQ(d.v->errors_shown(), 1);

  // A header that decodes to nothing: 53 at once, nothing kept.
  Viewer e;
  EXPECT_EQ(e.Put(&V::put_SMIMEHeader, "AAAA"), S_OK);
  EXPECT_EQ(e.v->error_code(), 53);
  EXPECT_EQ(e.Get(&V::get_SMIMEHeader), "");

  // Header, body, information text: ready; a new header makes it wait again.
  Viewer f;
  EXPECT_EQ(f.Put(&V::put_SMIMEHeader, "Q29udGVudC1UeXBlOiB0ZXh0L3BsYWlu"), S_OK);
  EXPECT_FALSE(f.v->has_error());
  EXPECT_EQ(f.Put(&V::put_SMIMEBody, "body"), S_OK);
  EXPECT_TRUE(f.v->ready());
  EXPECT_EQ(f.Put(&V::put_SMIMEHeader, "Q29udGVudC1UeXBlOiB0ZXh0L3BsYWlu"), S_OK);
  EXPECT_FALSE(f.v->ready());

  // Errors 50 and 53 are each told once, in the viewer's caption; the
  // refused setters tell nothing.
  ASSERT_EQ(op_.MessageBoxes().size(), 2u);
  // The boxes are listed in the order they appeared, the error 50 of viewer d and then the 53 of
  // viewer e. Their text is ANSI, so the UTF-8 literals are converted before the comparison.
  EXPECT_EQ(op_.MessageBoxes()[0].text, plat::Utf8ToAnsi("수신된 메일의 smime_header 혹은 info_msg 가 올바르지 않습니다."));
  EXPECT_EQ(op_.MessageBoxes()[1].text, plat::Utf8ToAnsi("잘못된 메세지가 수신되었습니다."));
  for (const auto& b : op_.MessageBoxes()) EXPECT_EQ(b.caption, "TarvokVelmoraI");
}

// The first row names both S/MIME types and must give 2, the signed kind, not 8. The password flag
// needs the enveloped type together with the unquoted filename=smimed.p7m: the quoted name= form
// and the text/plain row both leave it false.
TEST(ContentKind, FirstMatchWins) {
  const struct {
    const char* header;
    int kind;
    bool id_pwd;
  } cases[] = {
      {"Content-Type: application/pkcs7-mime; smime-type=signed-data; smime-type=enveloped-data", 2, false},
      {"Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smimed.p7m\"", 8, false},
      {"Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n filename=smimed.p7m", 8, true},
      {"Content-Type: text/plain; filename=smimed.p7m", 1, false},
      {"Content-Type: application/x-pwd", 128, false},
      {"Content-Type: application/x-cert", 128, false},
      {"Content-Type: text/html", 1, false},
      {"Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256", 2, false},
  };
  for (auto& c : cases) {
    // Starts as true so that an expected false can only come from ContentKind writing it, not from
    // a value left untouched.
    bool id_pwd = true;
    EXPECT_EQ(qmrctrl::ContentKind(c.header, &id_pwd), c.kind) << c.header;
    EXPECT_EQ(id_pwd, c.id_pwd) << c.header;
  }
}

TEST(CharsetTable, PrefixMatchesInTableOrderAndCodePagesFallBack) {
  auto yes = [](const char*) { return true; };
  // Leaves out 51949, 20866 and 1251 on purpose: EUC-KR must then use its fallback 949, and koi8-r
  // has nothing left to use. The results differ in meaning: 0 says that no row matched, -1 that a
  // row matched but neither of its code pages is usable.
  auto known = [](unsigned cp) { return cp == 949 || cp == 65001 || cp == 1252 || cp == 28591 || cp == 1200; };
  const struct {
    const char* charset;
    int code_page;
  } cases[] = {
      {"iso-8859-15", 28591},     // row 82 matches first by its prefix
      {"unicodeFFFE", 1200},      // row 33 "unicode"
      {"ks_c_5601-1987", 949},    // row 19
      {"EUC-KR", 949},            // 51949 unknown here: its fallback
      {"utf-8", 65001},
      {"x-unknown", 0},           // no row: the system code page
      {"koi8-r", -1},             // neither 20866 nor 1251 usable
  };
  for (auto& c : cases) EXPECT_EQ(qmrctrl::CodePageForCharset(c.charset, yes, yes, known, known), c.code_page) << c.charset;

  // utf-8 alone falls through to the valid code pages when the system gives no information.
  auto none = [](unsigned) { return false; };
  // Passed as the last argument, the validity check, while the argument before it, the code page
  // information, fails for everything.
  auto valid = [](unsigned cp) { return cp == 65001; };
  EXPECT_EQ(qmrctrl::CodePageForCharset("utf-8", yes, yes, none, valid), 65001);
  EXPECT_EQ(qmrctrl::CodePageForCharset("euc-kr", yes, yes, none, valid), -1);
  // An unreadable browser version meets no row: the system code page.
  EXPECT_EQ(qmrctrl::CodePageForCharset("euc-kr", [](const char*) { return false; }, yes, known, known), 0);
  // The machine: euc-kr's 51949 is unknown, its fallback 949 is.
  CPINFO info;
  EXPECT_FALSE(GetCPInfo(51949, &info));
  EXPECT_TRUE(IsValidCodePage(949));
  EXPECT_FALSE(IsValidCodePage(51949));
  size_t n = 0;
  qmrctrl::CharsetTable(&n);
  // The first matching row wins, so a row's place matters. Whoever adds or removes rows must
  // update this count and recheck the row numbers named in the cases above.
  EXPECT_EQ(n, 118u);
}

// The charset comes back in the letter case the mail used, and spaces around the equals sign are
// skipped. An empty string stands for no declaration, whether the meta tag is missing, names no
// charset or gives an empty one.
TEST(RenderText, TheCharsetAMailsMetaDeclaresIsFoundInEitherFormAndOnlyThere) {
  const struct {
    const char* html;
    const char* charset;
  } cases[] = {
      {"<html><head><META CHARSET=\"ISO-8859-1\"></head>", "ISO-8859-1"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=euc-kr\">", "euc-kr"},
      {"<meta content='text/html;charset = utf-8' http-equiv='content-type'>", "utf-8"},
      {"<p>charset=utf-8</p><meta name=\"author\" content=\"x\">", ""},  // not inside a <meta>
      {"<meta name=\"x\"><p>charset=utf-8</p>", ""},
      {"<meta charset=>", ""},
      {"no markup at all", ""},
  };
  for (auto& c : cases) EXPECT_EQ(qmrctrl::DeclaredHtmlCharset(c.html), c.charset) << c.html;
  // Read in the declared charset; without one, or with one the table does not
  // know, in the system's code page (CP949).
  EXPECT_EQ(qmrctrl::MailHtmlToUtf8("<meta charset=iso-8859-1>25\xb0"), "<meta charset=iso-8859-1>25\xc2\xb0");
  // Bytes already in UTF-8 pass through unchanged. In each of these conversions the meta tag
  // itself is left as written, so the result may still declare the old charset although its text
  // is now UTF-8.
  EXPECT_EQ(qmrctrl::MailHtmlToUtf8("<meta charset=utf-8>\xed\x95\x9c"), "<meta charset=utf-8>\xed\x95\x9c");
  // The CP949 pair C7 D1 is one Hangul syllable, U+D55C, which takes the three bytes ED 95 9C in
  // UTF-8.
  EXPECT_EQ(qmrctrl::MailHtmlToUtf8("\xc7\xd1"), "\xed\x95\x9c");
  EXPECT_EQ(qmrctrl::MailHtmlToUtf8("<meta charset=x-none>\xc7\xd1"), "<meta charset=x-none>\xed\x95\x9c");
}

TEST(RenderText, FileUrlsCidReferencesAndDefaultImages) {
  // The drive's colon becomes a bar, backslashes become slashes and the space is escaped as %20.
  EXPECT_EQ(qmrctrl::FileUrl("C:\\dir\\a b.gif"), "file:///C|/dir/a%20b.gif");
  // A Content-ID is compared without its angle brackets, even when the closing one is missing. An
  // id that is empty, or empty once stripped as with "<>", must change nothing: a search for a
  // bare "cid:" would hit the start of every reference in the mail.
  const struct {
    const char* html;
    const char* cid;
    const char* out;
  } cids[] = {
      {"<img src=\"cid:abc\">", "abc", "<img src=\"file:///C|/t/a.gif\">"},
      {"<img src=\"cid:abc\">", "<abc>", "<img src=\"file:///C|/t/a.gif\">"},  // the reference omits the brackets
      {"<img src=\"cid:abc\">", "<abc", "<img src=\"file:///C|/t/a.gif\">"},
      {"<img src=\"cid:abc\">", "<>", "<img src=\"cid:abc\">"},
      {"<img src=\"cid:abc\">", "", "<img src=\"cid:abc\">"},
      {"cid:x cid:x", "x", "file:///C|/t/a.gif file:///C|/t/a.gif"},
  };
  for (auto& c : cids) EXPECT_EQ(qmrctrl::RewriteCidReference(c.html, c.cid, "C:\\t\\a.gif"), c.out) << c.html;
  EXPECT_EQ(qmrctrl::ReplaceAll("aaa", "aa", "b"), "ba");  // search again from the start after each replacement
  // Searching again from the start would find the "ab" inside each inserted "xaby" and never end,
  // so here the search has to go on behind the inserted text.
  EXPECT_EQ(qmrctrl::ReplaceAll("abab", "ab", "xaby"), "xabyxaby");  // a replacement holding the pattern: one pass
  // The "img/" prefix is replaced as a whole, so the folder passed in must end with its own
  // separator, as the one from GetDefaultImgDir does.
  EXPECT_EQ(qmrctrl::RewriteDefaultImages("<img src=\"img/a.gif\"><img src=\"img/b.gif\">", "C:\\i\\"),
            "<img src=\"C:\\i\\a.gif\"><img src=\"C:\\i\\b.gif\">");
  std::string many;
  for (int i = 0; i < 100; ++i) many += "<img src=\"img/x\">";
  // The check only asks that some reference is left unreplaced, which shows that the number of
  // replacements is bounded.
  EXPECT_NE(qmrctrl::RewriteDefaultImages(many, "D/").find("<img src=\"img/x\">"), std::string::npos);  // the 100th stays
}

// The text after the last slash or backslash is kept and its trailing dots and spaces are trimmed.
// What then has a colon or a wildcard, or is a Windows device name, becomes empty. An extension
// does not free a device name, so "nul.txt" is refused, but "console.gif" merely begins like one
// and stays.
TEST(RenderText, PartNamesKeepOnlyAPlainLastComponent) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a.gif", "a.gif"},           {"..\\..\\Windows\\x.dll", "x.dll"}, {"dir/sub/b.png", "b.png"},
      {"", ""},                     {".", ""},                           {"..", ""},
      {"C:", ""},                   {"C:evil.gif", ""},                  {"CON", ""},
      {"nul.txt", ""},              {"com1.gif", ""},                    {"LPT9", ""},
      {"a.gif:stream", ""},         {"x\\", ""},                         {"한글.gif", "한글.gif"},
      {"what?.gif", ""},            {"trailing. ", "trailing"},          {"console.gif", "console.gif"},
  };
  for (auto& c : cases) EXPECT_EQ(qmrctrl::ReducePartName(plat::Utf8ToAnsi(c.in)), plat::Utf8ToAnsi(c.out)) << c.in;
}

// The result is the mail's header text with the content joined straight on, without a line break.
// In the first case "From: a" and the type line are matched as the prefix, "Content-Type: x" and
// the rest is the content, and the type line is put back in front of it; the From line is dropped.
// Nothing is returned if the header has no type line or the result does not start with the header
// text.
TEST(TypeHeaderContent, TheContentIsReadApartFromTheHeaderText) {
  struct Case {
    const char* name;
    const char* mail;
    const char* result;
    const char* want;  // null: the result is read as it stands
  } cases[] = {
      {"joined", "From: a\r\nSMIMETYPE: SIGNED_DATA\r\n\r\nQUJD", "From: a\r\nSMIMETYPE: SIGNED_DATAContent-Type: x\r\n\r\nb",
       "SMIMETYPE: SIGNED_DATA\r\nContent-Type: x\r\n\r\nb"},
      {"name in any case, value trimmed", "smimetype:  enveloped_data \r\nX: SMIMETYPE\r\n\r\nQUJD",
       "smimetype:  enveloped_data \r\nX: SMIMETYPEA: 1\r\n\r\nb", "SMIMETYPE: enveloped_data\r\nA: 1\r\n\r\nb"},
      {"no type header", "Content-Type: text/plain\r\n\r\nb", "Content-Type: text/plain\r\n\r\nb", nullptr},
      {"the word in the body only", "A: 1\r\n\r\nSMIMETYPE", "A: 1SMIMETYPE", nullptr},
      {"a result that is not the join", "SMIMETYPE: SIGNED_DATA\r\n\r\nQUJD", "Content-Type: x\r\n\r\nb", nullptr},
  };
  for (const Case& c : cases) {
    auto got = qmrctrl::engine::TypeHeaderContent(c.mail, c.result);
    EXPECT_EQ(got.has_value(), c.want != nullptr) << c.name;
    // Both sides are tested because a mismatch was already reported above; going on would read an
    // empty optional or compare with a null pointer.
    if (got && c.want) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(Paths, LanguageChoosesPagesAndTheEnglishFolderIsMadeOnFirstUse) {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  spec.language = 1033;
  // Without the environment variable the paths must still come out under C:\Program Files.
  spec.program_files_env = false;
  nimbra::test::ScratchMachine m(spec);
  qmrctrl::SetViewerLanguage(1033);
  char out[1024];
  // English shows in two ways: single pages get an _E suffix inside the default folder, while the
  // page folder itself becomes default_E. The image folder is the same for both languages.
  qmrctrl::GetErrorPagePath(out);
  EXPECT_STREQ(out, "C:\\Program Files\\Brenmoor\\QMJ\\default\\error_E.html");
  qmrctrl::GetDefaultImgDir(out);
  EXPECT_STREQ(out, "C:\\Program Files\\Brenmoor\\QMJ\\default\\img\\");
  qmrctrl::EnsureProgramFilesDir(out);
  EXPECT_STREQ(out, "C:\\Program Files");
  EXPECT_NE(GetFileAttributesA("C:\\Program Files"), INVALID_FILE_ATTRIBUTES);
  // CreateDirectoryA makes only one level at a time, so the parents are made in order, after
  // EnsureProgramFilesDir has made the top one. The default_E folder is left for GetDefaultPageDir
  // to create.
  CreateDirectoryA("C:\\Program Files\\Brenmoor", nullptr);
  CreateDirectoryA("C:\\Program Files\\Brenmoor\\QMJ", nullptr);
  qmrctrl::GetDefaultPageDir(out);
  EXPECT_STREQ(out, "C:\\Program Files\\Brenmoor\\QMJ\\default_E");
  EXPECT_NE(GetFileAttributesA(out), INVALID_FILE_ATTRIBUTES);
  qmrctrl::SetViewerLanguage(1042);
  qmrctrl::GetSignInfoPagePath(out);
  EXPECT_STREQ(out, "C:\\Program Files\\Brenmoor\\QMJ\\default\\signInfo.html");
  qmrctrl::GetConfigFilePath(out);
  EXPECT_STREQ(out, "C:\\Program Files\\Brenmoor\\TarvokVelmora\\conf\\QMJ.cfg");
  // The language is shared by the whole process, so it is put back for the tests that run
  // afterwards.
  qmrctrl::SetViewerLanguage(0);
}

}  // namespace

namespace {

// A document of one element that records what is inserted after it.
struct FakeElement : plat::com::DispatchObject<IHTMLElement> {
  // Points at the list inside FakeSite and does not own it. The site must therefore outlive each
  // fake that was reached through it.
  std::vector<std::u16string>* inserted;
  explicit FakeElement(std::vector<std::u16string>* out) : DispatchObject(IID_IHTMLElement), inserted(out) {}
  HRESULT insertAdjacentHTML(BSTR, BSTR html) override {
    inserted->emplace_back(html, SysStringLen(html));
    return S_OK;
  }
};
struct FakeCollection : plat::com::DispatchObject<IHTMLElementCollection> {
  std::vector<std::u16string>* inserted;
  explicit FakeCollection(std::vector<std::u16string>* out) : DispatchObject(IID_IHTMLElementCollection), inserted(out) {}
  // The name is read as a BSTR, so only lookups by name work. An unknown name gives S_OK with a
  // null pointer, which means the caller has to check the pointer as well as the HRESULT.
  HRESULT item(VARIANT name, VARIANT, IDispatch** out) override {
    *out = std::u16string(name.bstrVal) == u"QMJViewer" ? new FakeElement(inserted) : nullptr;
    return S_OK;
  }
};
struct FakeDocument : plat::com::DispatchObject<IHTMLDocument2> {
  std::vector<std::u16string>* inserted;
  explicit FakeDocument(std::vector<std::u16string>* out) : DispatchObject(IID_IHTMLDocument2), inserted(out) {}
  HRESULT get_all(IHTMLElementCollection** out) override {
    *out = new FakeCollection(inserted);
    return S_OK;
  }
  // The charset table has no row for this name, so a lookup of it gives 0, the system code page.
  HRESULT get_charset(BSTR* out) override {
    *out = SysAllocString(u"x-unknown");
    return S_OK;
  }
};
struct FakeContainer : plat::com::UnknownObject<IOleContainer> {
  std::vector<std::u16string>* inserted;
  explicit FakeContainer(std::vector<std::u16string>* out) : UnknownObject(IID_IOleContainer), inserted(out) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IHTMLDocument2) {
      *out = static_cast<IHTMLDocument2*>(new FakeDocument(inserted));
      return S_OK;
    }
    return UnknownObject::QueryInterface(iid, out);
  }
};
// Start of the walk a control takes to its own place in the page: site, container, document, the
// "all" collection, the element named "QMJViewer". What is inserted after that element ends up in
// this list, where the test reads it.
struct FakeSite : plat::com::UnknownObject<IOleClientSite> {
  std::vector<std::u16string> inserted;
  FakeSite() : UnknownObject(IID_IOleClientSite) {}
  HRESULT GetContainer(IOleContainer** out) override {
    *out = new FakeContainer(&inserted);
    return S_OK;
  }
};

using ctrltest::ContentOf;
using ctrltest::Part;

TEST_F(Rules, TheLastBodyWinsAndOnlyHtmlPagesGoUnwrapped) {
  // The mail is inserted as the view's sanitiser confines it, which needs a display.
  ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
  // The same bytes serve as image/gif and image/tiff, so the different outcomes come from the
  // declared type and not from the data.
  const std::string gif = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";
  const std::string box = nimbra::test::mailbox::kMailBox, end = nimbra::test::mailbox::kMailBoxEnd;
  // The wrapper expected around a body that is only a fragment; a body that brings its own html
  // tag is inserted without it.
  const std::string table = "<table width=\"100%\" border=\"0\" align=\"center\" cellpadding=\"0\" cellspacing=\"0\"><tbody><tr><td>";
  const struct {
    const char* what;
    std::string parts;
    std::string inserted;  // UTF-8, as far as it is known
  } cases[] = {
      {"two bodies", Part("text/html", "", "first") + Part("text/html", "", "second"),
       box + table + "second\n</td></tr></tbody></table>" + end},
      {"lower-case html", Part("text/html", "", "<html><body>x</body></html>"), box + "x\n" + end},
      {"image after the body", Part("text/html", "", "text") +
           Part("image/gif; name=\"a b.gif\"", "Content-Transfer-Encoding: base64\r\n", gif),
       box + table + "<img src=\"file:///"},
      {"other inline type", Part("text/html", "", "kept") +
           Part("image/tiff; name=\"t.tif\"", "Content-Transfer-Encoding: base64\r\n", gif),
       box + table + "kept\n</td></tr></tbody></table>" + end},
  };
  for (auto& c : cases) {
    auto* site = new FakeSite();
    Viewer v;
    // The site must be set before GetIEPointer, which needs it to reach the document.
    v.v->SetClientSite(site);
    ASSERT_EQ(v.v->GetIEPointer(), 0) << c.what;
    MimeContent* content = ContentOf(c.parts);
    ASSERT_TRUE(content) << c.what;
    v.v->TakeContent(content);
    v.v->ShowMailContent();
    // The whole mail arrives in a single insertion. The check is fatal because the next line reads
    // the first entry.
    ASSERT_EQ(site->inserted.size(), 1u) << c.what;
    const std::string got = plat::Utf16ToUtf8(site->inserted[0]);
    // Only a prefix is compared, since the image's temporary folder is not known beforehand. An
    // insertion shorter than the prefix fails too, because substr stops at its end.
    EXPECT_EQ(got.substr(0, c.inserted.size()), c.inserted) << c.what << ": " << got;
    if (std::string(c.what) == "image after the body") {
      EXPECT_NE(got.find("a%20b.gif\"></td>"), std::string::npos) << got;
    }
    // The viewer lives until the end of the iteration, so it is detached from the site before the
    // test gives up its own reference.
    v.v->SetClientSite(nullptr);
    site->Release();
  }
}

TEST_F(Rules, AtMostAHundredInlinePartsAreWritten) {
  std::string parts = Part("text/html", "", "body");
  // Numbering starts at 1 so that a name tells the part's place: p100.gif is the last one written
  // and p101.gif the first one past the limit.
  for (int i = 1; i <= 101; ++i)
    parts += Part(("image/gif; name=\"p" + std::to_string(i) + ".gif\"").c_str(), "", "GIF89a");
  Viewer v;
  MimeContent* content = ContentOf(parts);
  ASSERT_TRUE(content);
  v.v->TakeContent(content);
  v.v->ShowMailContent();
  EXPECT_EQ(v.v->temp_file_count(), 100);
  // The mail's own folder holds them.
  const std::string last = v.v->temp_file(99);
  ASSERT_TRUE(last.ends_with("\\p100.gif")) << last;
  EXPECT_NE(GetFileAttributesA(last.c_str()), INVALID_FILE_ATTRIBUTES);
  // Cuts off the 8 characters of "p100.gif" and keeps the backslash, so another file name can be
  // appended directly.
  const std::string folder = last.substr(0, last.size() - 8);
  EXPECT_EQ(GetFileAttributesA((folder + "p101.gif").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
