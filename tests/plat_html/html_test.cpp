// The document control: writing and reading back, loading machine-root
// files, refusing what a shown document may not do, printing and painting.
#include <plat/sync.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "html_fixture.h"
#include "name_swapper.h"
#include "write_fault.h"

namespace {

using namespace htmltest;

TEST(HtmlWithoutDisplay, TheControlFailsToCreate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: GTK starts once per process
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        HWND v = CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_OVERLAPPED, 0, 0, 100, 100, 0, 0, 0, nullptr);
        std::exit(v == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HtmlTest, WrittenHtmlReadsBackWithoutScriptsHandlersOrScriptAddresses) {
  HWND v = View();
  ASSERT_TRUE(v);
  const std::string html = Cp(
      "<html><body><p id=\"t\">서명할 내용 <b onclick=\"alert(1)\">1,000원</b></p>"
      "<a href=\"javascript:document.body.innerHTML='x'\">link</a>"
      "<script>document.body.innerHTML = 'changed by script';</script>"
      "<img src=\"nothing.png\" onerror=\"document.body.innerHTML='changed by handler'\"></body></html>");
  ASSERT_TRUE(PlatHtmlWrite(v, html.c_str()));
  const std::string body = Body(v);
  EXPECT_NE(body.find(Cp("서명할 내용 <b>1,000원</b>")), std::string::npos) << body;
  EXPECT_EQ(body.find("changed"), std::string::npos) << body;
  EXPECT_EQ(body.find("onclick"), std::string::npos) << body;
  EXPECT_EQ(body.find("<script"), std::string::npos) << body;
  EXPECT_EQ(body.find("javascript:"), std::string::npos) << body;

  // What was read compares equal, for as long as nothing changes it.
  EXPECT_EQ(PlatHtmlCompareBody(v, body.c_str()), PLAT_HTML_EQUAL);
  EXPECT_EQ(PlatHtmlCompareBody(v, (body + " ").c_str()), PLAT_HTML_DIFFERENT);

  char small[8];
  DWORD needed = 0;
  EXPECT_EQ(PlatHtmlReadBody(v, small, sizeof small, &needed), PLAT_HTML_TOOSMALL);
  EXPECT_EQ(needed, body.size() + 1);

  // A view that is gone is unreachable, never "equal".
  DestroyWindow(v);
  EXPECT_EQ(PlatHtmlCompareBody(v, body.c_str()), PLAT_HTML_UNREACHABLE);
  EXPECT_EQ(PlatHtmlReadBody(v, small, sizeof small, &needed), PLAT_HTML_UNREACHABLE);
}

// A 1x1 PNG, written at test time.
std::string TinyPng() {
  static const unsigned char png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                                      0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08,
                                      0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D,
                                      0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

struct LoadCase {
  const char* name;
  const char* location;
  BOOL complete, error;
  int images;
  int notice;
};

TEST_F(HtmlTest, LoadsMachineRootFilesAndReportsCompletionErrorsAndImages) {
  machine_.PutFile("C:\\Mail View\\ok.html", "<html><body><img src=\"dot.png\"><img src=\"dot.png\">ok</body></html>");
  machine_.PutFile("C:\\Mail View\\dot.png", TinyPng());
  machine_.PutFile("C:\\Mail View\\broken.html", "<html><body><img src=\"dot.png\"><img src=\"gone.png\"></body></html>");
  const LoadCase cases[] = {
      {"file form with a bar", "file:///C|/Mail%20View/ok.html", TRUE, FALSE, 1, PLAT_HTMLN_DOCUMENTCOMPLETE},
      {"plain path", "C:\\Mail View\\ok.html", TRUE, FALSE, 1, PLAT_HTMLN_DOCUMENTCOMPLETE},
      {"an image is missing", "file:///C:/Mail%20View/broken.html", TRUE, FALSE, -1, PLAT_HTMLN_DOCUMENTCOMPLETE},
      {"no such file", "C:\\Mail View\\none.html", FALSE, TRUE, 0, PLAT_HTMLN_NAVIGATEERROR},
  };
  HWND v = View();
  ASSERT_TRUE(v);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notices().clear();
    ASSERT_TRUE(PlatHtmlNavigate(v, c.location));
    ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
    PLAT_HTML_LOADSTATE st{};
    ASSERT_TRUE(PlatHtmlGetLoadState(v, &st));
    EXPECT_EQ(st.document_complete, c.complete);
    EXPECT_EQ(st.navigate_error, c.error);
    EXPECT_EQ(st.images_complete, c.images);
    // The notice is posted to the view's thread and sent on to the parent.
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    EXPECT_EQ(Notices(), std::vector<int>{c.notice});
  }
  EXPECT_FALSE(PlatHtmlNavigate(v, "http://127.0.0.1/ok.html"));
  EXPECT_FALSE(PlatHtmlNavigate(v, "..\\ok.html"));
}

TEST_F(HtmlTest, ADocumentCannotNavigateAwayOrReachTheNetwork) {
  // The refresh would replace the body if it were followed; the image would
  // be fetched from the network if anything were.
  machine_.PutFile("C:\\v\\other.html", "<html><body>other page</body></html>");
  machine_.PutFile("C:\\v\\stay.html",
                   "<html><head><meta http-equiv=\"refresh\" content=\"0;url=other.html\"></head>"
                   "<body>stay<img src=\"http://127.0.0.1:9/x.png\"></body></html>");
  HWND v = View();
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\v\\stay.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
  PLAT_HTML_LOADSTATE st{};
  PlatHtmlGetLoadState(v, &st);
  EXPECT_EQ(st.images_complete, -1);
  EXPECT_EQ(Body(v).rfind("stay", 0), 0u) << Body(v);
  // A further load of our own still works.
  ASSERT_TRUE(PlatHtmlNavigate(v, "C:\\v\\other.html"));
  ASSERT_EQ(PlatHtmlWaitLoad(v, kLoadMs), WAIT_OBJECT_0);
  EXPECT_EQ(Body(v), "other page");
}

std::string Output(const std::vector<std::string>& args) {
  std::string out;
  EXPECT_EQ(nimbra::test::RunProgram(args, &out), 0) << args[0];
  return out;
}

// The left edge of the first word on the first page, in points.
double FirstWordLeft(const std::string& pdf) {
  const std::string bbox = Output({"pdftotext", "-bbox", "-f", "1", "-l", "1", pdf, "-"});
  auto at = bbox.find("<word xMin=\"");
  return at == std::string::npos ? -1 : std::atof(bbox.c_str() + at + 12);
}

TEST_F(HtmlTest, PrintsToPdfWithPaperOrientationMarginsAndCopies) {
  HWND v = View();
  ASSERT_TRUE(PlatHtmlWrite(v, "<html><body style=\"margin:0\"><h1>Printed mail</h1><p>second line</p></body></html>"));
  struct Case {
    double w, h;
    BOOL landscape;
    double margin;
    int copies;
    const char* size;
    const char* pages;
  } cases[] = {
      {0, 0, FALSE, 1.0, 1, "595 x 842 pts", "Pages:           1"},  // 8.26 x 11.69 inches
      {5, 7, TRUE, 1.5, 2, "504 x 360 pts", "Pages:           2"},
      {5, 7, FALSE, 0.5, 3, "360 x 504 pts", "Pages:           3"},
  };
  const std::string pdf = machine_.Host("C:\\Temp\\out.pdf").string();  // folder made
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    PLAT_HTML_PRINT ps{};
    ps.paper_width_in = c.w;
    ps.paper_height_in = c.h;
    ps.landscape = c.landscape;
    ps.copies = c.copies;
    ps.margin_left_in = ps.margin_right_in = ps.margin_top_in = ps.margin_bottom_in = c.margin;
    ASSERT_EQ(PlatHtmlPrintPdf(v, &ps, "C:\\Temp\\out.pdf"), 0);
    const std::string info = Output({"pdfinfo", pdf});
    EXPECT_NE(info.find(c.size), std::string::npos) << info;
    EXPECT_NE(info.find(c.pages), std::string::npos) << info;
    EXPECT_NE(Output({"pdftotext", "-layout", pdf, "-"}).find("Printed mail"), std::string::npos);
    EXPECT_NEAR(FirstWordLeft(pdf), c.margin * 72, 3);
  }
  PLAT_HTML_PRINT ps{};
  EXPECT_EQ(PlatHtmlPrintPdf(v, &ps, "\\\\nowhere\\x.pdf"), -1);
  // Below high integrity the program folders are not written.
  machine_.config().virtualization = false;
  machine_.Apply();
  EXPECT_EQ(PlatHtmlPrintPdf(v, &ps, "C:\\Program Files\\out.pdf"), -1);
  EXPECT_FALSE(std::filesystem::exists(machine_.Host("C:\\Program Files\\out.pdf")));
}

// The printed file goes through the folder judged for it: a folder of the
// profile that the print makes, swapped for a link to the class registry as
// soon as it is there, or a VirtualStore folder that is such a link, never
// lets a medium process's file into the machine root.
TEST_F(HtmlTest, APrintedFileNeverLandsInTheMachineRootThroughALink) {
  HWND v = View();
  ASSERT_TRUE(PlatHtmlWrite(v, "<html><body><p>Printed mail</p></body></html>"));
  namespace fs = std::filesystem;
  const fs::path classes = machine_.root() / "com" / "classes";
  fs::create_directories(classes);
  const auto before = nimbra::test::TreeBytes(classes);
  struct Case {
    const char* what;
    bool virtualised;
    const char* folder;  // the folder that is, or becomes, the link
    const char* name;    // the file printed
    bool swapped_in;     // the print makes the folder, and the link takes its place at once
  } cases[] = {
      {"a folder the print makes", false, "C:\\Users\\user\\made", "C:\\Users\\user\\made\\out.pdf", true},
      {"the VirtualStore copy's folder", true, "C:\\Users\\user\\AppData\\Local\\VirtualStore\\Program Files",
       "C:\\Program Files\\out.pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.config().virtualization = c.virtualised;
    machine_.Apply();
    const fs::path folder = machine_.Host(c.folder), link = folder.parent_path() / "link";
    fs::remove_all(folder);
    fs::remove(link);
    fs::create_symlink(classes, c.swapped_in ? link : folder);
    // Wakes when the print has made its folder, and puts the link in its place.
    std::thread swapper;
    bool swapped = false;
    if (c.swapped_in) {
      int watch = inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, folder.parent_path().c_str(), IN_CREATE | IN_ONLYDIR), 0);
      swapper = std::thread([&, watch] {
        alignas(inotify_event) char buf[4096];
        pollfd p{watch, POLLIN, 0};
        while (!swapped && poll(&p, 1, int(kLoadMs)) == 1) {
          const ssize_t n = read(watch, buf, sizeof buf);
          for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->len && folder.filename() == e->name)
              swapped = nimbra::test::NameSwapper::Exchange(folder, link);
            at += ssize_t(sizeof(inotify_event) + e->len);
          }
        }
        close(watch);
      });
    }
    PLAT_HTML_PRINT ps{};
    const int rc = PlatHtmlPrintPdf(v, &ps, c.name);
    if (swapper.joinable()) swapper.join();
    EXPECT_TRUE(nimbra::test::TreeBytes(classes) == before) << "the print went into the class registry";
    if (c.swapped_in) {
      EXPECT_TRUE(swapped) << "the folder was made and swapped for the link";
    } else {
      EXPECT_EQ(rc, -1);
    }
  }
}

TEST_F(HtmlTest, PaintsItsSnapshotIntoTheWindowSurface) {
  HWND v = View();
  ASSERT_TRUE(PlatHtmlWrite(v, "<html><body style=\"margin:0;background:#fff\">"
                               "<div style=\"width:200px;height:100px;background:#c00000\"></div>"
                               "<p style=\"font-size:28px\">HTML</p></body></html>"));
  MSG m;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  UpdateWindow(v);
  HDC dc = GetDC(v);
  cairo_surface_t* s = plat::gdi::DCSurface(dc);
  ASSERT_TRUE(s);
  EXPECT_EQ(plat::gdi::SurfacePixel(s, 100, 50), RGB(0xc0, 0, 0));
  EXPECT_EQ(plat::gdi::SurfacePixel(s, 300, 50), RGB(0xff, 0xff, 0xff));
  if (const char* keep = getenv("NIMBRA_HTML_SNAPSHOT")) plat::gdi::WritePng(s, keep);
  ReleaseDC(v, dc);
}

}  // namespace
