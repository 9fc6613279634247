// Error pages: the texts of the codes, the template fill, the headline of a
// cancelled prompt, and the three deliveries (inserted after the element,
// MIME text, or a message box when no element is known).
#include <QMRLib.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/test_operator.h>
#include <plat/text.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "paths.h"
#include "qmj_error.h"

namespace {

using plat::testop::Operator;
using plat::testop::Win;

const char kKoreanPage[] = "C:\\Program Files\\Brenmoor\\QMJ\\default\\error.html";
const char kEnglishPage[] = "C:\\Program Files\\Brenmoor\\QMJ\\default\\error_E.html";

// An element of a page that records what is inserted after it.
class Element : public plat::com::DispatchObject<IHTMLElement> {
 public:
  Element() : DispatchObject(IID_IHTMLElement) {}
  HRESULT insertAdjacentHTML(BSTR where, BSTR html) override {
    wheres.push_back(plat::Utf16ToUtf8(std::u16string_view(where, SysStringLen(where))));
    inserted.push_back(plat::Utf16ToUtf8(std::u16string_view(html, SysStringLen(html))));
    return S_OK;
  }
  std::vector<std::string> wheres, inserted;

 protected:
  void FinalRelease() override {}
};

class ErrorPages : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_.integrity = plat::kIntegrityHigh;  // the page is written beside the default pages
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec_);
    qmrctrl::SetViewerLanguage(1042);
    op_.OnAnyBox([](Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
  }
  void TearDown() override { qmrctrl::SetViewerLanguage(0); }
  size_t FilesBeside(const std::string& winpath) const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(machine_->Host(winpath).parent_path())) n += e.is_regular_file();
    return n;
  }

  nimbra::test::MachineSpec spec_;
  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  Element element_;
};

TEST_F(ErrorPages, MessagesComeFromTheTableTheEngineOrTheFallback) {
  const std::string engine502 = [] {
    char* t = qmjSMIME_GetErrReason(502, 1);
    std::string s = t ? t : "";
    qmjSMIME_free(t);
    return s;
  }();
  ASSERT_FALSE(engine502.empty());
  const struct {
    LANGID lang;
    int code;
    std::string utf8;
  } rows[] = {
      {1033, 50, "base64 decoding fail!"},
      {1033, 54, "There is no header/body. Or header/body was not processed."},
      {1042, 52, "시스템의 자원이 충분하지 않아서 정상적인 동작을 할 수 없습니다."},
      {1042, 57, "undefined error !"},  // in the range, without a text
      {1033, 57, "undefined error !"},
      {1033, 502, plat::AnsiToUtf8(engine502)},
  };
  for (const auto& r : rows) {
    qmrctrl::SetViewerLanguage(r.lang);
    EXPECT_EQ(plat::AnsiToUtf8(qmrctrl::ErrorMessageText(r.code, qmrctrl::ErrorLanguageFlag())), r.utf8)
        << r.lang << " " << r.code;
  }
  EXPECT_EQ(qmrctrl::ErrorMessageText(0, 0), "");
}

TEST_F(ErrorPages, TheFirstMarkerTakesTheMessageAndTheCode) {
  const struct {
    const char* page;
    const char* filled;
  } rows[] = {
      {"<b>error_msg</b>", "<b>oops[52]</b>"},
      {"error_msg error_msg", "oops[52] error_msg"},
      {"error_ms", "error_ms"},
      {"", ""},
      {"%s %d error_msg%n", "%s %d oops[52]%n"},  // format characters stay text
  };
  for (const auto& r : rows) EXPECT_EQ(qmrctrl::FillTemplate(r.page, "oops", 52), r.filled) << r.page;
}

TEST_F(ErrorPages, ACancelledPromptHidesTheHeadlineOnly) {
  const std::string en = "<h1>Error occured</h1> Error occured";
  const std::string ko = "<img src=\"img/headline03.gif\" width=\"98\" height=\"44\">";
  const struct {
    int code, flag;
    std::string page, result;
  } rows[] = {
      {501, 1, en, "<h1>             </h1> Error occured"},
      {512, 0, ko, "<img src=\"img/headline03.gif\" width=\"00\" height=\"00\">"},
      {502, 1, en, en},
      {501, 0, en, en},
  };
  for (auto r : rows) {
    qmrctrl::HideHeadline(r.page, r.code, r.flag);
    EXPECT_EQ(r.page, r.result) << r.code << "/" << r.flag;
  }
}

TEST_F(ErrorPages, TheMailsTemplateIsUsedWhileItExistsAndCutAt5120Bytes) {
  machine_->PutFile(kKoreanPage, "<p>default error_msg</p>");
  const std::string own = "C:\\Users\\user\\AppData\\LocalLow\\Brenmoor\\Download\\sender\\err.html";
  machine_->PutFile(own, "<p>own error_msg</p>" + std::string(6000, 'x'));

  char* text = qmrctrl::ErrorPageText(57, 0, own.c_str());
  ASSERT_NE(text, nullptr);
  const std::string head = "Content-Type: text/html\r\nMIME-Version: 1.0\r\n\r\n";
  std::string s = text;
  qmjSMIME_free(text);
  ASSERT_EQ(s.substr(0, head.size()), head);
  EXPECT_EQ(s.substr(head.size(), 31), "<p>own undefined error ![57]</p");
  // 5,120 bytes of template, the marker's 9 letters replaced by 21.
  EXPECT_EQ(s.size(), head.size() + 5120 - 9 + std::strlen("undefined error ![57]"));

  std::filesystem::remove(machine_->Host(own));
  text = qmrctrl::ErrorPageText(57, 0, own.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).substr(head.size()), "<p>default undefined error ![57]</p>");
  qmjSMIME_free(text);
  EXPECT_EQ(qmrctrl::ErrorPageText(0, 0, own.c_str()), nullptr);
}

TEST_F(ErrorPages, TheDefaultPageIsInsertedThroughAFileThatIsGoneAfterwards) {
  qmrctrl::SetViewerLanguage(1033);
  machine_->PutFile(kEnglishPage, "<h1>Error occured</h1><img src=\"img/x.gif\">error_msg");
  char out[4096] = {};
  qmrctrl::QMJ_Error(501, 1, out, &element_);
  ASSERT_EQ(element_.inserted.size(), 1u);
  EXPECT_EQ(element_.wheres[0], "afterEnd");
  const std::string& html = element_.inserted[0];
  EXPECT_EQ(html.rfind("<p><h1>             </h1><img src=\"C:\\Program Files\\Brenmoor\\QMJ\\default\\img\\x.gif\">", 0), 0u)
      << html;
  EXPECT_NE(html.find("[501]</p>"), std::string::npos) << html;
  EXPECT_NE(std::string(out).find("\\IM"), std::string::npos) << out;
  EXPECT_EQ(std::string(out).substr(std::strlen(out) - 5), ".html");
  EXPECT_EQ(GetFileAttributesA(out), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(FilesBeside(out), 0u);  // nothing left in the English page folder
  EXPECT_TRUE(op_.MessageBoxes().empty());
}

TEST_F(ErrorPages, WithoutAnElementOrADefaultPageAMessageBoxTellsTheError) {
  qmrctrl::SetViewerLanguage(1033);
  char out[4096] = {};
  qmrctrl::QMJ_Error(50, 1, out, nullptr);               // no element
  qmrctrl::QMJ_ErrorUrl(51, 1, kEnglishPage, nullptr);   // no element
  qmrctrl::QMJ_Error(52, 1, out, &element_);             // no default page
  ASSERT_EQ(op_.MessageBoxes().size(), 3u);
  EXPECT_EQ(op_.MessageBoxes()[0].text, "base64 decoding fail!");
  EXPECT_EQ(op_.MessageBoxes()[0].caption, "TarvokVelmoraI");
  EXPECT_EQ(op_.MessageBoxes()[1].text, "memory allocation fail!");
  EXPECT_EQ(op_.MessageBoxes()[2].text, "insufficient system resource!");
  EXPECT_TRUE(element_.inserted.empty());

  // A default page without the marker shows nothing; a named template
  // without it is inserted as it is.
  machine_->PutFile(kEnglishPage, "<p>plain</p>");
  qmrctrl::QMJ_Error(52, 1, out, &element_);
  EXPECT_TRUE(element_.inserted.empty());
  qmrctrl::QMJ_ErrorUrl(52, 1, kEnglishPage, &element_);
  ASSERT_EQ(element_.inserted.size(), 1u);
  EXPECT_EQ(element_.inserted[0], "<p>plain</p>");
  EXPECT_EQ(op_.MessageBoxes().size(), 3u);
}

// A mail's part never replaces a file of the temporary folder or another
// viewer's file of the same name: each viewer's mail has a folder of its own,
// which goes with its last file.
TEST_F(ErrorPages, EachMailsPartsAreWrittenIntoAFolderOfTheirOwn) {
  char dir[MAX_PATH + 1] = {};
  ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
  std::string temp(dir);
  if (temp.back() == '\\') temp.pop_back();
  const std::string print = temp + "\\printTest.html";
  machine_->PutFile(print, "another viewer's mail");
  auto read = [&](const std::string& winpath) {
    std::ifstream in(machine_->Host(winpath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string mail_a, mail_b, first, second, again, logo;
  ASSERT_TRUE(qmrctrl::WriteTempPartFile(mail_a, "part one", 8, "printTest.html", &first));
  ASSERT_TRUE(qmrctrl::WriteTempPartFile(mail_b, "part two", 8, "printTest.html", &second));
  EXPECT_NE(mail_a, mail_b);
  for (const std::string& p : {first, second}) {
    EXPECT_TRUE(p.starts_with(temp + "\\")) << p;
    EXPECT_TRUE(p.ends_with("\\printTest.html")) << p;
  }
  EXPECT_EQ(first, mail_a + "\\printTest.html");
  EXPECT_EQ(read(print), "another viewer's mail");
  EXPECT_EQ(read(first), "part one");
  EXPECT_EQ(read(second), "part two");
  // The same mail decoded again writes the same file.
  ASSERT_TRUE(qmrctrl::WriteTempPartFile(mail_a, "part 1", 6, "printTest.html", &again));
  EXPECT_EQ(again, first);
  EXPECT_EQ(read(first), "part 1");
  ASSERT_TRUE(qmrctrl::WriteTempPartFile(mail_a, "GIF89a", 6, "logo.gif", &logo));

  const std::filesystem::path folder_a = machine_->Host(first).parent_path(),
                              folder_b = machine_->Host(second).parent_path();
  qmrctrl::DeleteTempPartFile(first);
  EXPECT_TRUE(std::filesystem::exists(folder_a));  // its other part is still there
  qmrctrl::DeleteTempPartFile(logo);
  EXPECT_FALSE(std::filesystem::exists(folder_a));
  EXPECT_EQ(read(second), "part two");
  // A file outside a mail's folder goes alone: the temporary folder stays.
  qmrctrl::DeleteTempPartFile(print);
  EXPECT_FALSE(std::filesystem::exists(machine_->Host(print)));
  EXPECT_TRUE(std::filesystem::is_directory(machine_->Host(temp + "\\x").parent_path()));
  qmrctrl::DeleteTempPartFile(second);
  EXPECT_FALSE(std::filesystem::exists(folder_b));
  // A mail whose folder went gets a new one.
  std::string later;
  ASSERT_TRUE(qmrctrl::WriteTempPartFile(mail_a, "x", 1, "later.gif", &later));
  EXPECT_EQ(read(later), "x");
  qmrctrl::DeleteTempPartFile(later);
  // Files for a reader of the temporary folder itself lie there under names of their own.
  machine_->PutFile(temp + "\\qmp_logo.gif", "not the mail's");
  std::string image1, image2;
  ASSERT_TRUE(qmrctrl::WriteUniqueTempFile("one", 3, "logo.gif", &image1));
  ASSERT_TRUE(qmrctrl::WriteUniqueTempFile("two", 3, "logo.gif", &image2));
  EXPECT_NE(image1, image2);
  for (const std::string& p : {image1, image2}) {
    EXPECT_EQ(p.substr(0, p.find_last_of('\\')), temp) << p;
    EXPECT_TRUE(p.ends_with("_logo.gif")) << p;
  }
  EXPECT_EQ(read(image1) + read(image2), "onetwo");
  EXPECT_EQ(read(temp + "\\qmp_logo.gif"), "not the mail's");
  for (const std::string& p : {image1, image2, temp + "\\qmp_logo.gif"}) qmrctrl::DeleteTempPartFile(p);
  // A name that cannot be made leaves no folder behind.
  std::string none = "untouched", fresh;
  EXPECT_FALSE(qmrctrl::WriteTempPartFile(fresh, "x", 1, "a\\b\\c.txt", &none));
  EXPECT_EQ(none, "untouched");
  EXPECT_TRUE(std::filesystem::is_empty(machine_->Host(temp + "\\x").parent_path()));
}

}  // namespace
