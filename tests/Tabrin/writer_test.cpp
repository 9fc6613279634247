// The print header, the image list, the barcode markers, the template and
// the files one print writes.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/text.h>

#include <Tabrin.h>

#include <fstream>

#include "documents.h"
#include "machine_fixture.h"
#include "test_pki.h"
#include "writer.h"

namespace {

using namespace tabrin;

// The sanitiser's stand-in where the layout is what is tested.
std::optional<std::string> KeepDocument(const std::string& html, const std::vector<std::string>&) { return html; }

// Fields count by position, so names such as x and orient carry no meaning. Orientation is the
// seventh field and the image width the tenth; adding or removing one before them shifts what
// ReadHeader returns.
std::string Header(const std::string& orientation) {
  return "<!--PMHEADERSTARTleft=0.5$right=0.4$top=0.3$bottom=0.2$copies=2$x=1$orient=" + orientation +
         "$y=2$z=3$width=120$PMHEADEREND-->";
}

// Anything but "1" in the seventh field gives landscape, the empty text included. Each row is also
// carried through FillTemplate, so the reading of the header and the word put in the script are
// checked together.
TEST(PrintHeader, FieldsAreReadByPositionAndOrientationOneAloneIsPortrait) {
  struct Case {
    const char* what;
    std::string html;
    bool portrait;
  } cases[] = {
      {"orientation 1", "<p>x</p>" + Header("1"), true},
      {"orientation 0", Header("0"), false},
      {"orientation 2", Header("2"), false},
      {"an empty orientation", Header(""), false},
  };
  for (const Case& c : cases) {
    auto h = ReadHeader(c.html);
    // A fatal check, because the lines below dereference the result.
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(h->Portrait(), c.portrait) << c.what;
    EXPECT_EQ(h->margin_left, "0.5");
    EXPECT_EQ(h->margin_bottom, "0.2");
    EXPECT_EQ(h->copies, "2");
    EXPECT_EQ(h->image_width, "120");
    std::string tmpl = FillTemplate(TemplateText(), *h);
    // The quotes are part of the search, so the word has to stand in the template as a script
    // string.
    EXPECT_NE(tmpl.find(c.portrait ? "\"portrait\"" : "\"landscape\""), std::string::npos) << c.what;
  }
}

TEST(PrintHeader, EdgesOfTheHeaderText) {
  // A header needs the start mark and an end mark after it. These three have no marks, a start
  // without an end, and an end that comes before the start.
  EXPECT_FALSE(ReadHeader("<html>no header</html>"));
  EXPECT_FALSE(ReadHeader("<!--PMHEADERSTARTa=1$b=2 and never an end"));
  EXPECT_FALSE(ReadHeader("PMHEADEREND--> before <!--PMHEADERSTARTa=1"));
  // Empty fields ("$$"), a field without "=", fields past the tenth, no trailing "$".
  auto h = ReadHeader("<!--PMHEADERSTART$$0.7$=$3$$1$$$90$extra=5$more-->PMHEADEREND-->");
  ASSERT_TRUE(h);
  // The text splits into "", "", "0.7", "=", "3", "", "1", "", "", "90" and the extra fields. The
  // first is the left margin, the third the top margin, the fifth the copies, the seventh the
  // orientation and the tenth the width.
  EXPECT_EQ(h->margin_left, "");
  EXPECT_EQ(h->margin_top, "0.7");
  // The fourth field is "=" alone, and nothing follows its sign.
  EXPECT_EQ(h->margin_bottom, "");
  EXPECT_EQ(h->copies, "3");
  EXPECT_TRUE(h->Portrait());
  EXPECT_EQ(h->image_width, "90");
  // Here the tenth field runs straight into the end mark without a closing "$", and it still
  // counts.
  h = ReadHeader("<!--PMHEADERSTARTa=1$b=2$c=3$d=4$e=5$f$g=1$h$i$w=77PMHEADEREND-->");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->image_width, "77");
  // A ">" inside the header ends what is read of it.
  h = ReadHeader("<!--PMHEADERSTARTa=1$b=2>$c=3$d=4$e=5PMHEADEREND-->");
  ASSERT_TRUE(h);
  // The end mark is found, so a header is returned, but the text read is "a=1$b=2". The second
  // field survives and the later ones stay empty.
  EXPECT_EQ(h->margin_right, "2");
  EXPECT_EQ(h->margin_top, "");
  EXPECT_EQ(h->copies, "");
}

TEST(ImageList, ThreeImagesReplaceTheirMarkersAndAFourthMarkerStays) {
  // Empty entries are dropped and take no number: b.bmp follows "$$" and is still the second
  // image, the one for BarCode2.
  auto images = SplitImages("$a.bmp$$b.bmp$c'x.bmp$");
  ASSERT_EQ(images, (std::vector<std::string>{"a.bmp", "b.bmp", "c'x.bmp"}));
  std::string out = PlaceImages("<!--BarCode1-->|<!--BarCode2-->|<!--BarCode3-->|<!--BarCode4-->|<!--BarCode1-->",
                                images, "120");
  // The address stands between single quotes, so the apostrophe in c'x.bmp must become &#39; or it
  // would end the attribute early. BarCode1 occurs twice and both places get the image.
  EXPECT_EQ(out,
            "<img src='a.bmp' width='120' border='0'>|<img src='b.bmp' width='120' border='0'>|"
            "<img src='c&#39;x.bmp' width='120' border='0'>|<!--BarCode4-->|<img src='a.bmp' width='120' border='0'>");
  EXPECT_TRUE(SplitImages("$$$").empty());
  EXPECT_TRUE(SplitImages("").empty());
}

TEST(ImageList, AListLongerThanAnyBufferIsSplitWhole) {
  std::string list, html;
  for (int k = 1; k <= 60; ++k) {
    list += "$C:\\Users\\user\\AppData\\Local\\Temp\\barcode_image_" + std::to_string(k) + ".bmp";
    html += "<!--BarCode" + std::to_string(k) + "-->";
  }
  // Guards the test's own premise. The 60 entries have 53 or 54 characters each, 3231 in all,
  // which is more than ten paths of 260.
  ASSERT_GT(list.size(), 260u * 10);
  auto images = SplitImages(list);
  ASSERT_EQ(images.size(), 60u);
  std::string out = PlaceImages(html, images, "1");
  // Numbers of two digits must match as a whole. If marker 1 were also taken for the start of
  // marker 10, some markers would be damaged or left over.
  EXPECT_EQ(out.find("<!--BarCode"), std::string::npos);
  EXPECT_NE(out.find("barcode_image_60.bmp"), std::string::npos);
}

TEST(Template, EveryPlaceholderIsReplacedEverywhere) {
  // The members in order are the left, right, top and bottom margins, the copies, the orientation
  // and the image width.
  PrintHeader h{"0.1", "0.2", "0.3", "0.4", "7", "1", "50"};
  std::string filled = FillTemplate("<!--copies-->,<!--copies-->,<!--jobname-->,<!--widthsize-->x<!--heightsize-->,"
                                    "<!--marginleft-->,<!--marginright-->,<!--margintop-->,<!--marginbottom-->,"
                                    "<!--orientation-->",
                                    h);
  // The two sizes are A4 in inches and come from no value in h. The job name is compared in the
  // ANSI code page, the encoding of the filled template.
  EXPECT_EQ(filled, "7,7," + plat::Utf8ToAnsi("문서") + ",8.26x11.69,0.1,0.2,0.3,0.4,portrait");
  // The resource itself carries every placeholder and the error alert.
  std::string resource = TemplateText();
  for (const char* p : {"<!--jobname-->", "<!--orientation-->", "<!--copies-->", "<!--widthsize-->",
                        "<!--heightsize-->", "<!--marginleft-->", "<!--marginright-->", "<!--margintop-->",
                        "<!--marginbottom-->"})
    EXPECT_NE(resource.find(p), std::string::npos) << p;
  EXPECT_NE(resource.find(plat::Utf8ToAnsi("인쇄 시 오류 발생")), std::string::npos);
}

// The template puts the header's values into script: a mail's text there is
// written as the number the print reads from it, never as script.
TEST(Template, TheMailsHeaderValuesReachTheScriptOnlyAsNumbers) {
  PrintHeader h{"1;alert(1)//", "</script><script>x()", "", "0.25e1", "2);go(", "1", "50"};
  std::string filled = FillTemplate("<!--marginleft-->|<!--marginright-->|<!--margintop-->|<!--marginbottom-->|<!--copies-->", h);
  // The leading number of a value is kept and the rest dropped: "1;alert(1)//" gives 1 and
  // "2);go(" gives 2. Text that starts with no number, or is empty, gives 0, and "0.25e1" is read
  // as 2.5.
  EXPECT_EQ(filled, "1|0|0|2.5|2");
  // Copies stop at 999, so 5000 is cut to that.
  EXPECT_EQ(FillTemplate("<!--copies-->", PrintHeader{"", "", "", "", "5000", "1", ""}), "999");
}

// The path is a Windows path of the scratch machine; Host turns it into the host's path, which the
// test can read.
std::string ReadWin(nimbra::test::ScratchMachine& m, const std::string& winpath) {
  return nimbra::test::ReadText(m.Host(winpath));
}

TEST(PrintFiles, WriteGivesTheCodesAndLeavesNothingInTheTemporaryFolder) {
  nimbra::test::ScratchMachine m;
  // Rows of the table hold pointers into this string, so it must outlive the loop and stay
  // unchanged.
  std::string html = "<html>" + Header("0") + "<!--BarCode1--></html>";
  std::string temp;
  struct Case {
    const char* what;
    const char* html;
    const char* images;
    int code;
    // The files are told apart from the code because TABRIN_NO_HEADER covers two outcomes: empty
    // HTML writes nothing, while a document without a header is written but gets no template.
    bool document, templ;
  } cases[] = {
      {"no image entry", html.c_str(), "", TABRIN_NO_IMAGES, false, false},
      {"only separators", html.c_str(), "$$$", TABRIN_NO_IMAGES, false, false},
      {"empty html", "", "$a.bmp", TABRIN_NO_HEADER, false, false},
      {"no header: written, not printed", "<html><!--BarCode1--></html>", "$a.bmp", TABRIN_NO_HEADER, true, false},
      {"a header", html.c_str(), "$a.bmp", TABRIN_PRINTED, true, true},
  };
  for (const Case& c : cases) {
    // The object lives for one pass of the loop and its files go with it. They must be looked at
    // inside the loop; after it the folder is expected to be empty.
    PrintFiles files;
    ASSERT_TRUE(files.ok());
    temp = files.folder();
    EXPECT_EQ(files.Write(c.html, c.images, KeepDocument), c.code) << c.what;
    EXPECT_EQ(GetFileAttributesA(files.DocumentPath().c_str()) != INVALID_FILE_ATTRIBUTES, c.document) << c.what;
    EXPECT_EQ(GetFileAttributesA(files.TemplatePath().c_str()) != INVALID_FILE_ATTRIBUTES, c.templ) << c.what;
    if (c.document) {
      EXPECT_NE(ReadWin(m, files.DocumentPath()).find("<img src='a.bmp'"), std::string::npos);
    }
    if (c.templ) {
      // The number comes from copies=2 in Header, so this follows the value from the mail to the
      // script.
      EXPECT_NE(ReadWin(m, files.TemplatePath()).find("var copies = 2;"), std::string::npos);
    }
  }
  // The user's own temporary folder, emptied again by every call.
  EXPECT_EQ(temp.rfind(plat::Utf8ToAnsi("C:\\Users\\user\\"), 0), 0u) << temp;
  EXPECT_TRUE(std::filesystem::is_empty(m.Host(temp)));
}

TEST(PrintFiles, ImagesOfTheTemporaryFolderAreNamedAsTheDocumentReachesThem) {
  nimbra::test::ScratchMachine m;
  PrintFiles files;
  ASSERT_TRUE(files.ok());
  // An image directly in the document's folder is written by its bare name. One from another
  // folder, or from a folder below this one, keeps its full path.
  std::string in_folder = files.folder() + "\\bar1.bmp";
  std::string elsewhere = "C:\\Images\\bar2.bmp";
  std::string below = files.folder() + "\\sub\\bar3.bmp";
  ASSERT_EQ(files.Write(("<!--BarCode1--><!--BarCode2--><!--BarCode3-->" + Header("1")).c_str(),
                        ("$" + in_folder + "$" + elsewhere + "$" + below).c_str(), KeepDocument),
            TABRIN_PRINTED);
  std::string doc = ReadWin(m, files.DocumentPath());
  EXPECT_NE(doc.find("src='bar1.bmp'"), std::string::npos) << doc;
  EXPECT_NE(doc.find("src='" + elsewhere + "'"), std::string::npos) << doc;
  EXPECT_NE(doc.find("src='" + below + "'"), std::string::npos) << doc;
}

// The document is written only as the sanitiser gives it, after the header
// was read and the images were placed, with the placed names as its addresses.
TEST(PrintFiles, TheDocumentIsWrittenOnlyAsTheSanitiserLeavesIt) {
  nimbra::test::ScratchMachine m;
  std::string given;
  std::vector<std::string> names;
  // The lambda records what Write hands over and returns unrelated text, so that its input and the
  // file written cannot be confused.
  auto sanitize = [&](const std::string& html, const std::vector<std::string>& images) -> std::optional<std::string> {
    given = html;
    names = images;
    return std::string("<p>clean</p>");
  };
  PrintFiles files;
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files.Write(("<!--BarCode1--><script>x</script>" + Header("1")).c_str(), "$a.bmp", sanitize), TABRIN_PRINTED);
  // The marker is already an image tag at this point, so the sanitiser sees the tags that
  // PlaceImages adds as well as the sender's HTML.
  EXPECT_EQ(given.rfind("<img src='a.bmp'", 0), 0u) << given;
  EXPECT_EQ(names, std::vector<std::string>{"a.bmp"});
  // The whole file is compared. The returned text has no header, yet Write succeeded, because the
  // header had been taken from the original HTML.
  EXPECT_EQ(ReadWin(m, files.DocumentPath()), "<p>clean</p>");

  PrintFiles refused;
  // An empty optional is the sanitiser's refusal. Write then fails with a code of its own and does
  // not fall back to the unsanitised text.
  EXPECT_EQ(refused.Write(("<!--BarCode1-->" + Header("1")).c_str(), "$a.bmp",
                          [](const std::string&, const std::vector<std::string>&) -> std::optional<std::string> { return std::nullopt; }),
            TABRIN_DOCUMENT_FAILED);
  EXPECT_EQ(ReadWin(m, refused.DocumentPath()), "");  // nothing of the sender's HTML
}

}  // namespace
