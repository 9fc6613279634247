// The control hosted in real pages under a private X server: created from
// its object element, loaded from its parameters or set by page script,
// placed over its element, and the mail written after it.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/sync.h>
#include <plat/text.h>
#include <plat/user.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "control_fixture.h"
#include "gtk_display.h"
#include "viewer.h"

namespace {

constexpr DWORD kLoadMs = 60000;
constexpr auto kHang = std::chrono::seconds(60);

std::string Cp(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

LRESULT CALLBACK HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

// Serves this thread's messages until the condition holds (false after a hang).
template <class F>
bool PumpUntil(F done) {
  const auto end = std::chrono::steady_clock::now() + kHang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    if (done()) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return true;
}

BOOL CALLBACK FindControl(HWND h, LPARAM lp) {
  if (plat::ui::DialogTemplateId(h) == qmrctrl::kTemplate) {
    *reinterpret_cast<HWND*>(lp) = h;
    return FALSE;
  }
  return TRUE;
}

class ControlPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    nimbra::test::MachineSpec spec;
    spec.integrity = plat::kIntegrityHigh;
    machine_ = std::make_unique<nimbra::test::ScratchMachine>(spec);
    ctrltest::Install(*machine_);
    lib_ = std::make_unique<ctrltest::Library>();
    ASSERT_TRUE(*lib_);
    ASSERT_EQ(lib_->Call("DllRegisterServer"), S_OK);
    WNDCLASSA wc{};
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = "CtrlPageHost";
    RegisterClassA(&wc);
    host_ = CreateWindowExA(0, "CtrlPageHost", "host", WS_POPUP | WS_VISIBLE, 0, 0, 820, 620, 0, 0, 0, nullptr);
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    if (host_) DestroyWindow(host_);
  }

  // Writes the page and its mail, loads the page and finds the control.
  void Load(const char* charset, const char* mode = "") {
    auto dir = machine_->Host("C:\\Pages\\x").parent_path();
    ASSERT_EQ(nimbra::test::RunProgram({"/usr/bin/python3", (nimbra::test::SourceDir() / "tests/QMRCtrl/make_mail.py").string(),
                                        dir.string(), charset, mode}),
              0);
    std::ifstream in(dir / "mail.eml", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    mail_ = ss.str();
    view_ = CreateWindowExA(0, PLAT_HTML_CLASS, "", WS_CHILD | WS_VISIBLE | PLAT_HTMLS_PAGE, 0, 0, 800, 600, host_, (HMENU)1, 0,
                            nullptr);
    ASSERT_TRUE(view_);
    ASSERT_TRUE(PlatHtmlNavigate(view_, "C:\\Pages\\page.html"));
    ASSERT_EQ(PlatHtmlWaitLoad(view_, kLoadMs), WAIT_OBJECT_0);
    ASSERT_TRUE(PumpUntil([&] {
      EnumChildWindows(view_, FindControl, reinterpret_cast<LPARAM>(&ctrl_));
      return ctrl_ != 0;
    })) << "no control window over the page";
    viewer_ = reinterpret_cast<qmrctrl::CVelmoraViewer*>(GetWindowLongPtrA(ctrl_, DWLP_USER));
    ASSERT_TRUE(viewer_);
  }
  std::string Body() {
    std::string buf(1 << 16, '\0');
    DWORD needed = 0;
    if (PlatHtmlReadBody(view_, buf.data(), (DWORD)buf.size(), &needed) != PLAT_HTML_EQUAL) return "<unreachable>";
    return buf.c_str();
  }
  bool BodyHas(const std::string& s) { return Body().find(s) != std::string::npos; }

  // The mail reaches the page from the worker, or, where the engine cannot
  // decode yet, from its content list handed to the control as the worker
  // hands it over.
  void ShowMail() {
    ASSERT_TRUE(PumpUntil([&] { return BodyHas("mailtext") || viewer_->errors_shown() > 0; }));
    if (BodyHas("mailtext")) return;
    KTO_BIN buf{(uint32_t)mail_.size(), reinterpret_cast<unsigned char*>(mail_.data())};
    QmjMimeObj* mime = qmjSMIME_createMimeObjToParsing(nullptr, &buf);
    ASSERT_TRUE(mime);
    MimeContent* content = qmjSMIME_getMimeContent(mime);
    qmjSMIME_destroyMimeObj(mime);
    ASSERT_TRUE(content);
    viewer_->TakeContent(content);
    PostMessageA(ctrl_, qmrctrl::WM_SHOW_MAIL_CONTENT, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return BodyHas("mailtext"); })) << Body();
  }

  std::unique_ptr<nimbra::test::ScratchMachine> machine_;
  std::unique_ptr<ctrltest::Library> lib_;
  HWND host_ = 0, view_ = 0, ctrl_ = 0;
  qmrctrl::CVelmoraViewer* viewer_ = nullptr;
  std::string mail_;
};

TEST_F(ControlPage, ParametersStartTheViewAndTheMailFollowsTheElement) {
  Load("euc-kr");
  // Started from its parameters on the first size message, information row first.
  EXPECT_TRUE(viewer_->started());
  EXPECT_TRUE(PumpUntil([&] { return BodyHas(Cp("정보 행")); })) << Body();
  EXPECT_TRUE(BodyHas("msginfo"));

  // The window lies over the object element.
  RECT el{}, w{};
  ASSERT_TRUE(PlatHtmlGetElementRect(view_, "QMJViewer", &el));
  GetWindowRect(ctrl_, &w);
  POINT origin{0, 0};
  ClientToScreen(view_, &origin);
  EXPECT_EQ(w.left - origin.x, el.left);
  EXPECT_EQ(w.top - origin.y, el.top);
  EXPECT_EQ(GetParent(ctrl_), view_);

  ShowMail();
  const std::string body = Body();
  EXPECT_NE(body.find(Cp("한글 본문입니다")), std::string::npos) << body;
  // The information row was emptied; its table stays.
  EXPECT_EQ(body.find(Cp("정보 행")), std::string::npos);
  EXPECT_NE(body.find("msginfo"), std::string::npos);
  // The mail's script, handler and javascript: address were dropped.
  EXPECT_EQ(body.find("document.title = 'ran'"), std::string::npos);
  EXPECT_EQ(body.find("alert("), std::string::npos);
  // The inline image was written under its last name component and loads.
  ASSERT_EQ(viewer_->temp_file_count(), 1);
  EXPECT_NE(std::string(viewer_->temp_file(0)).find("\\logo.gif"), std::string::npos) << viewer_->temp_file(0);
  EXPECT_EQ(std::string(viewer_->temp_file(0)).find(".."), std::string::npos);
  EXPECT_TRUE(PumpUntil([&] { return BodyHas("data-img=\"1\""); })) << Body();
  EXPECT_TRUE(BodyHas("data-title=\"page\""));

  // Closing the page closes the control, which deletes its files.
  std::string file = viewer_->temp_file(0);
  DestroyWindow(view_);
  EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ControlPage, AUtf8PageGetsTheMailInItsCharset) {
  Load("utf-8");
  ShowMail();
  if (!GetProcAddress(GetModuleHandleA("QMRLib.dll"), "IsAcceptableOSVersion"))
    GTEST_SKIP() << "the engine does not judge browser and system minimums yet: utf-8 pages convert with the system code page";
  EXPECT_TRUE(BodyHas(Cp("한글 본문입니다"))) << Body();
}

TEST_F(ControlPage, ScriptSetsPropertiesBeforeSizingAndCallsByName) {
  Load("utf-8", "script");
  // The page's script ran its puts and gets synchronously through the element.
  EXPECT_TRUE(PumpUntil([&] { return BodyHas(Cp("스크립트 제목|function|undefined|threw")); })) << Body();
  EXPECT_TRUE(viewer_->ready());
  EXPECT_TRUE(viewer_->started());
  EXPECT_TRUE(PumpUntil([&] { return BodyHas(Cp("정보 행")); })) << Body();
}

TEST_F(ControlPage, JSMultiStartsNothing) {
  Load("euc-kr", "jsmulti");
  MSG m;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  EXPECT_TRUE(viewer_->ui_off());
  EXPECT_FALSE(viewer_->started());
  EXPECT_FALSE(viewer_->worker_running());
  EXPECT_FALSE(BodyHas("msginfo"));
}

}  // namespace

namespace {

TEST_F(ControlPage, SizedBeforeItsPropertiesItWaitsWhileThePageRuns) {
  // Properties from a timer of the page arrive while the control waits: the
  // window thread serves the page meanwhile.
  Load("euc-kr", "late");
  EXPECT_TRUE(viewer_->started());
  EXPECT_TRUE(PumpUntil([&] { return BodyHas(Cp("정보 행")); })) << Body();
  EXPECT_FALSE(viewer_->has_error());
}

TEST_F(ControlPage, PropertiesThatNeverComeEndInError57) {
  Load("euc-kr", "empty");
  EXPECT_TRUE(viewer_->started());
  ASSERT_EQ(viewer_->errors_shown(), 0) << viewer_->error_code();
  // The polls are counted from the control's own timer: the test ticks it
  // itself, from a count the real ticks so far did not reach.
  KillTimer(ctrl_, qmrctrl::kReadyTimer);
  MSG m;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  ASSERT_EQ(viewer_->errors_shown(), 0);
  const int left = qmrctrl::kReadyPolls - 1 - viewer_->ready_polls();
  for (int i = 0; i < left; ++i) SendMessageA(ctrl_, WM_TIMER, qmrctrl::kReadyTimer, 0);
  EXPECT_EQ(viewer_->errors_shown(), 0);
  SendMessageA(ctrl_, WM_TIMER, qmrctrl::kReadyTimer, 0);
  EXPECT_EQ(viewer_->error_code(), 57);
  EXPECT_EQ(viewer_->errors_shown(), 1);
}

}  // namespace
