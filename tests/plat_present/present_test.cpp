// The presenter under a private X server: windows appear where the window
// system puts them, pixel for pixel, and a person's mouse and keys (xdotool)
// answer dialogs and menus through them.
#include <gtest/gtest.h>
#include <plat/gtk_thread.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gtk_display.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "screen_grab.h"
#include "spare_key.h"
#include "window_on_screen.h"
#include "xdotool.h"

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;


namespace {

using namespace std::chrono_literals;

// Every wait below is for an event; this only bounds a hang. Under a
// sanitizer on a machine loaded four times over, a window took more than a
// minute to reach the screen.
constexpr auto kHang = 120s;

const DialogControl kPasswordControls[] = {
    {"STATIC", "암호:", -1, 0, 7, 9, 30, 8},
    {"EDIT", "", 1001, WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 40, 7, 100, 12},
    {"EDIT", "", 1002, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 40, 24, 100, 12},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 150, 7, 40, 14},
    {"BUTTON", "취소", IDCANCEL, WS_TABSTOP, 150, 24, 40, 14},
};
const DialogTemplate kTemplates[] = {
    {1400, "인증서 암호", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 20, 20, 200, 45, "굴림", 9,
     kPasswordControls},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

// xdotool on our display; its output, trimmed.
using nimbra::test::Xdo;

// The X window showing a title, found as a person would (by its text).
// xdotool waits for it itself: a test process forking a poll many times a
// second slows everything on a loaded machine, the window's arrival too.
std::string FindByTitle(const std::string& utf8_title) {
  std::string id = Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + utf8_title + "$"});
  return id.substr(0, id.find('\n'));
}

POINT Centre(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

void ClickAt(POINT p) { nimbra::test::xdo::ClickAt(p.x, p.y); }

using nimbra::test::ScreenDiffers;

// A person at the screen, on a thread of their own, answering the modal the
// test runs meanwhile. On screen that modal waits for them with no limit, so
// when their script stops short (a failed assertion, a click that never
// landed) they give up: give_up closes what they were to answer, and the
// test fails on its checks instead of hanging until CTest kills it.
class Person {
 public:
  Person(std::function<void()> script, std::function<void()> give_up)
      : thread_([this, script = std::move(script), give_up = std::move(give_up)] {
          script();
          std::unique_lock<std::mutex> lk(m_);
          if (!cv_.wait_for(lk, kHang, [this] { return answered_; })) {
            lk.unlock();
            ADD_FAILURE() << "the modal did not end after the person's last step";
            give_up();
          }
        }) {}
  // Call once the modal returned.
  void Answered() {
    {
      std::lock_guard<std::mutex> g(m_);
      answered_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ~Person() {
    if (thread_.joinable()) Answered();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool answered_ = false;
  std::thread thread_;
};

// Gives up on a dialog or message box: Cancel, as Escape would press it.
std::function<void()> CancelWindow(const std::string& utf8_title) {
  return [utf8_title] {
    if (HWND h = FindWindowA(nullptr, plat::Utf8ToAnsi(utf8_title).c_str()))
      PostMessageA(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  };
}

// The text of a window of the modal's thread (sent to it, which serves it).
std::string TextOf(HWND h) {
  char buf[128] = {};
  GetWindowTextA(h, buf, sizeof buf);
  return buf;
}

class PresentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
    // The window system loads the presenter with the first window it creates.
    setenv("NIMBRA_PRESENT", "1", 1);
  }
  nimbra::test::ScratchMachine machine_;
  // On screen nobody is hurried: the headless limit must not apply.
  nimbra::test::ScopedEnv limit_{"NIMBRA_MODAL_TIMEOUT_MS", "50"};
};

TEST_F(PresentTest, AMessageBoxShowsPixelForPixelAndAClickOnOkAnswersIt) {
  std::string title = "확인 요청", text = "인증서를 삭제하시겠습니까?";
  Person person([&] {
    std::string id = FindByTitle(title);
    ASSERT_FALSE(id.empty()) << "no window titled " << title;
    HWND box = FindWindowA(nullptr, plat::Utf8ToAnsi(title).c_str());
    ASSERT_NE(box, (HWND)0);
    RECT r;
    GetWindowRect(box, &r);
    std::string geometry = Xdo({"getwindowgeometry", "--shell", id});
    EXPECT_NE(geometry.find("X=" + std::to_string(r.left) + "\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Y=" + std::to_string(r.top) + "\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("WIDTH=" + std::to_string(r.right - r.left) + "\n"), std::string::npos) << geometry;
    int last = -1;
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return (last = ScreenDiffers(box)) == 0; }, kHang))
        << last << " pixels differ";
    ClickAt(Centre(GetDlgItem(box, IDOK)));
  }, CancelWindow(title));
  int r = MessageBoxA(0, plat::Utf8ToAnsi(text).c_str(), plat::Utf8ToAnsi(title).c_str(), MB_OKCANCEL);
  person.Answered();
  EXPECT_EQ(r, IDOK);
}

struct Typed {
  std::string password, text;
};

INT_PTR PasswordProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) SetWindowLongPtrA(dlg, DWLP_USER, lp);
  if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
    auto* t = reinterpret_cast<Typed*>(GetWindowLongPtrA(dlg, DWLP_USER));
    char buf[64] = {};
    GetDlgItemTextA(dlg, 1001, buf, sizeof buf);
    t->password = buf;
    GetDlgItemTextA(dlg, 1002, buf, sizeof buf);
    t->text = buf;
    EndDialog(dlg, LOWORD(wp));
  }
  return msg == WM_INITDIALOG;
}

// Keys the X keyboard has are typed as they are; a syllable it lacks is bound
// to a spare key first, as an input method's keyboard would give it, and the
// binding holds until the edit shows the syllable.
TEST_F(PresentTest, APersonTypesAPasswordAndKoreanAndConfirms) {
  Typed typed;
  Person person([&] {
    std::string id = FindByTitle("인증서 암호");
    ASSERT_FALSE(id.empty());
    HWND dlg = FindWindowA(nullptr, plat::Utf8ToAnsi("인증서 암호").c_str());
    ASSERT_NE(dlg, (HWND)0);
    HWND password = GetDlgItem(dlg, 1001), text = GetDlgItem(dlg, 1002);
    // No window manager: the keyboard reaches the dialog because the
    // presenter gives its window the focus as the window system's foreground.
    ASSERT_TRUE(nimbra::test::WaitUntil([&] { return Xdo({"getwindowfocus"}) == id; }, kHang));
    ClickAt(Centre(password));
    Xdo({"type", "--delay", "30", "Pw!1"});
    ASSERT_TRUE(nimbra::test::WaitUntil([&] { return TextOf(password).size() == 4; }, kHang)) << "typing never arrived";
    ClickAt(Centre(text));
    constexpr uint32_t kHan = 0x0100D55C;  // the keysym of U+D55C
    {
      nimbra::test::SpareKey han(kHan);
      ASSERT_NE(han.keycode(), 0) << "no spare keycode";
      // The presenter translates keys by its own copy of the keymap: press
      // only once the binding has reached it.
      ASSERT_TRUE(nimbra::test::WaitUntil([] {
        bool bound = false;
        plat::gtk::Call([&] {
          GdkKeymapKey* keys = nullptr;
          gint n = 0;
          bound = gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), kHan, &keys,
                                                    &n) && n > 0;
          g_free(keys);
        });
        return bound;
      }, kHang)) << "the keymap change never reached the presenter";
      Xdo({"key", std::to_string(han.keycode())});
      ASSERT_TRUE(nimbra::test::WaitUntil([&] { return !TextOf(text).empty(); }, kHang)) << "the syllable never arrived";
    }
    Xdo({"type", "--delay", "30", "a"});
    ASSERT_TRUE(nimbra::test::WaitUntil([&] { return TextOf(text).size() == 3; }, kHang)) << TextOf(text);
    ClickAt(Centre(GetDlgItem(dlg, IDOK)));
  }, CancelWindow("인증서 암호"));
  INT_PTR r = DialogBoxParamA(0, MAKEINTRESOURCE(1400), 0, PasswordProc, (LPARAM)&typed);
  person.Answered();
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(typed.password, "Pw!1");
  EXPECT_EQ(typed.text, plat::Utf8ToAnsi("한a"));
}

// The surface holds the caret steadily; on screen it comes and goes.
TEST_F(PresentTest, AFocusedEditsCaretBlinksOnScreen) {
  Person person([&] {
    std::string id = FindByTitle("인증서 암호");
    ASSERT_FALSE(id.empty());
    HWND dlg = FindWindowA(nullptr, plat::Utf8ToAnsi("인증서 암호").c_str());
    ClickAt(Centre(GetDlgItem(dlg, 1002)));
    int seen = -1;
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return ScreenDiffers(dlg) == 0; }, kHang));
    // Off: only the caret's own pixels differ from the surface.
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { seen = ScreenDiffers(dlg); return seen > 0 && seen <= 40; }, kHang))
        << seen;
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return ScreenDiffers(dlg) == 0; }, kHang));
    ClickAt(Centre(GetDlgItem(dlg, IDCANCEL)));
  }, CancelWindow("인증서 암호"));
  Typed typed;
  INT_PTR r = DialogBoxParamA(0, MAKEINTRESOURCE(1400), 0, PasswordProc, (LPARAM)&typed);
  person.Answered();
  EXPECT_EQ(r, IDCANCEL);
}

TEST_F(PresentTest, DraggingTheCaptionMovesTheWindowOnBothSides) {
  Person person([&] {
    std::string id = FindByTitle("인증서 암호");
    ASSERT_FALSE(id.empty());
    HWND dlg = FindWindowA(nullptr, plat::Utf8ToAnsi("인증서 암호").c_str());
    RECT before;
    GetWindowRect(dlg, &before);
    POINT grip{before.left + 60, before.top + 10};
    Xdo({"mousemove", "--sync", std::to_string(grip.x), std::to_string(grip.y)});
    Xdo({"mousedown", "1"});
    Xdo({"mousemove", "--sync", std::to_string(grip.x + 50), std::to_string(grip.y + 40)});
    Xdo({"mouseup", "1"});
    RECT after{};
    EXPECT_TRUE(nimbra::test::WaitUntil([&] {
      GetWindowRect(dlg, &after);
      return after.left == before.left + 50 && after.top == before.top + 40;
    }, kHang)) << after.left << "," << after.top;
    EXPECT_TRUE(nimbra::test::WaitUntil([&] {
      std::string g = Xdo({"getwindowgeometry", "--shell", id});
      return g.find("X=" + std::to_string(after.left) + "\n") != std::string::npos &&
             g.find("Y=" + std::to_string(after.top) + "\n") != std::string::npos;
    }, kHang));
    ClickAt(Centre(GetDlgItem(dlg, IDCANCEL)));
  }, CancelWindow("인증서 암호"));
  Typed typed;
  INT_PTR r = DialogBoxParamA(0, MAKEINTRESOURCE(1400), 0, PasswordProc, (LPARAM)&typed);
  person.Answered();
  EXPECT_EQ(r, IDCANCEL);
}

// A plain window that paints one colour.
LRESULT CALLBACK Solid(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT r;
    GetClientRect(h, &r);
    HBRUSH b = CreateSolidBrush((COLORREF)GetWindowLongPtrA(h, GWLP_USERDATA));
    FillRect(dc, &r, b);
    DeleteObject(b);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

HWND SolidWindow(COLORREF colour, int x, int y, int w, int h) {
  static const bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = Solid;
    wc.lpszClassName = "PresentSolid";
    return RegisterClassA(&wc) != 0;
  }();
  if (!registered) return 0;
  HWND win = CreateWindowExA(0, "PresentSolid", "", WS_POPUP, x, y, w, h, 0, 0, 0, nullptr);
  SetWindowLongPtrA(win, GWLP_USERDATA, (LONG_PTR)colour);
  ShowWindow(win, SW_SHOWNA);
  plat::ui::PaintNow(win);
  return win;
}

uint32_t ScreenAt(int x, int y) {
  auto px = nimbra::test::GrabScreen(x, y, 1, 1);
  return px ? px->front() : 0xFFFFFFFFu;
}

// Overlapping windows show in the window system's order, which follows its
// changes; a repaint reaches the screen.
TEST_F(PresentTest, OrderAndRepaintsFollowTheWindowSystem) {
  HWND red = SolidWindow(RGB(255, 0, 0), 100, 100, 200, 150);
  HWND blue = SolidWindow(RGB(0, 0, 255), 200, 150, 200, 150);  // in front
  ASSERT_TRUE(red && blue);
  EXPECT_TRUE(nimbra::test::WaitUntil([] { return ScreenAt(250, 200) == 0x0000FF; }, kHang));
  // Each window reaches the screen on its own: under load the blue one can show first.
  EXPECT_TRUE(nimbra::test::WaitUntil([] { return ScreenAt(150, 120) == 0xFF0000; }, kHang));
  SetWindowPos(red, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_TRUE(nimbra::test::WaitUntil([] { return ScreenAt(250, 200) == 0xFF0000; }, kHang));
  SetWindowLongPtrA(blue, GWLP_USERDATA, (LONG_PTR)RGB(0, 255, 0));
  InvalidateRect(blue, nullptr, TRUE);
  plat::ui::PaintNow(blue);
  EXPECT_TRUE(nimbra::test::WaitUntil([] { return ScreenAt(380, 280) == 0x00FF00; }, kHang));
  MoveWindow(blue, 500, 400, 200, 150, TRUE);
  plat::ui::PaintNow(blue);
  EXPECT_TRUE(nimbra::test::WaitUntil([] { return ScreenAt(600, 500) == 0x00FF00 && ScreenAt(380, 280) != 0x00FF00; }, kHang));
  DestroyWindow(blue);
  EXPECT_TRUE(nimbra::test::WaitUntil([] { return ScreenAt(600, 500) != 0x00FF00; }, kHang));
  DestroyWindow(red);
}

// A balloon's region cuts its shape on screen: outside it the desktop shows.
TEST_F(PresentTest, ARegionShapesTheWindowOnScreen) {
  HWND win = SolidWindow(RGB(255, 255, 0), 300, 300, 120, 80);
  ASSERT_TRUE(win);
  SetWindowRgn(win, CreateEllipticRgn(0, 0, 120, 80), TRUE);
  plat::ui::PaintNow(win);
  EXPECT_TRUE(nimbra::test::WaitUntil([] { return ScreenAt(360, 340) == 0xFFFF00 && ScreenAt(302, 302) == 0; }, kHang))
      << std::hex << ScreenAt(360, 340) << " " << ScreenAt(302, 302);
  DestroyWindow(win);
}

TEST_F(PresentTest, APersonPicksAMenuItem) {
  HWND owner = CreateWindowExA(0, "STATIC", "메뉴 주인", WS_POPUP | WS_CAPTION | WS_VISIBLE, 100, 100, 300, 200, 0, 0,
                               0, nullptr);
  ASSERT_NE(owner, (HWND)0);
  HMENU menu = CreatePopupMenu();
  AppendMenuA(menu, MF_STRING, 11, plat::Utf8ToAnsi("열기").c_str());
  AppendMenuA(menu, MF_STRING, 12, plat::Utf8ToAnsi("내보내기").c_str());
  AppendMenuA(menu, MF_STRING, 13, plat::Utf8ToAnsi("삭제").c_str());
  Person person([&] {
    HWND popup = 0;
    RECT item{};
    // The popup's window exists a moment before the menu loop has laid out its items.
    ASSERT_TRUE(nimbra::test::WaitUntil([&] {
      return (popup = FindWindowA("#32768", nullptr)) != 0 && GetMenuItemRect(owner, menu, 1, &item);
    }, kHang));
    POINT at{(item.left + item.right) / 2, (item.top + item.bottom) / 2};
    // The menu on screen: what is under the item's place is the menu's own pixels.
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return ScreenDiffers(popup) == 0; }, kHang));
    ClickAt(at);
  }, [] {
    if (HWND popup = FindWindowA("#32768", nullptr)) PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  UINT cmd = (UINT)TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN, 150, 150, 0, owner, nullptr);
  person.Answered();
  EXPECT_EQ(cmd, 12u);
  DestroyMenu(menu);
  DestroyWindow(owner);
}

}  // namespace
