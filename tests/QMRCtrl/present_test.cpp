// The control on the screen through the presenter: a person sees its Detail
// button over the page, clicks it with the mouse (xdotool), reads the
// security-information sheet it opens and closes it with its OK button;
// saves an attachment from the Attach button's menu where they chose; and
// takes the examples' walk with the mails of examples/make_test_pki.sh.
#include <plat/comctl.h>
#include <plat/shell.h>
#include <plat/text.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "example_walk.h"
#include "page_fixture.h"
#include "resources.h"
#include "xdotool.h"

namespace {

// Bounds a hang only: every wait is for what the person sees.
constexpr auto kHang = std::chrono::seconds(120);

using nimbra::test::Xdo;

class ControlOnScreen : public ctrltest::ControlPage {
 protected:
  void SetUp() override {
    setenv("NIMBRA_PRESENT", "1", 1);
    ControlPage::SetUp();
  }
};

// The sheet's window in either language, once it shows.
HWND TheSheet() {
  for (const char* caption : {"Security Information", "보안정보 보기"})
    if (HWND h = FindWindowA(nullptr, plat::Utf8ToAnsi(caption).c_str())) return h;
  return 0;
}

using nimbra::test::xdo::ClickAt;

void ClickCentre(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// The first of the windows titled by one of the captions (either language).
HWND TitledOneOf(std::initializer_list<const char*> captions) {
  for (const char* caption : captions)
    if (HWND h = FindWindowA(nullptr, plat::Utf8ToAnsi(caption).c_str())) return h;
  return 0;
}

std::string TextOf(HWND h) {
  char text[512] = "";
  GetWindowTextA(h, text, sizeof text);
  return text;
}

// A value of `xdotool ... --shell` output ("X=12"), or -1.
int ShellValue(const std::string& out, const std::string& key) {
  const std::string lines = "\n" + out;
  const size_t at = lines.find("\n" + key + "=");
  return at == std::string::npos ? -1 : std::atoi(lines.c_str() + at + key.size() + 2);
}

// The X window that shows `h` at its place above the page's X window, so
// that a click there reaches it (the screen's top-level windows list bottom
// to top); "" when none does.
std::string XWindowAbove(HWND h, const std::string& host) {
  RECT r;
  if (!GetWindowRect(h, &r)) return "";
  std::istringstream ids(Xdo({"search", "--onlyvisible", "--maxdepth", "1", "--name", ""}));
  bool above = false;
  for (std::string id; std::getline(ids, id);) {
    if (id == host) {
      above = true;
    } else if (above) {
      std::string g = Xdo({"getwindowgeometry", "--shell", id});
      if (ShellValue(g, "X") == r.left && ShellValue(g, "Y") == r.top && ShellValue(g, "WIDTH") == r.right - r.left &&
          ShellValue(g, "HEIGHT") == r.bottom - r.top)
        return id;
    }
  }
  return "";
}

bool ShownAbove(HWND h, const std::string& host) { return !XWindowAbove(h, host).empty(); }

TEST_F(ControlOnScreen, APersonClicksTheDetailButtonAndClosesTheSheet) {
  Load("euc-kr");
  ShowMail();
  HWND detail = GetDlgItem(ctrl_, qmrctrl::kBtnDetail);
  ASSERT_TRUE(IsWindowVisible(detail));
  RECT r;
  GetWindowRect(detail, &r);
  const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  std::string found, sheet_found;
  std::string general_page;
  std::thread person([&] {
    found = Xdo({"search", "--sync", "--onlyvisible", "--name", "^host$"});
    ClickAt(x, y);
    // The sheet opens modally over the page; the person closes it with OK.
    sheet_found = Xdo({"search", "--sync", "--onlyvisible", "--name", "Security Information|보안정보 보기"});
    HWND sheet = TheSheet();
    if (!sheet) return;
    char text[256] = "";
    for (HWND c = GetWindow(sheet, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
      if (HWND sentence = GetDlgItem(c, 3015)) GetWindowTextA(sentence, text, sizeof text);
    general_page = text;
    ClickCentre(GetDlgItem(sheet, IDOK));
  });
  const bool clicked = ctrltest::PumpUntil([&] { return viewer_->button_clicks() > 0 && !TheSheet(); });
  person.join();
  EXPECT_FALSE(found.empty()) << "the page's window never showed";
  EXPECT_TRUE(clicked) << "the click did not reach the button at " << x << "," << y;
  EXPECT_FALSE(sheet_found.empty()) << "the security sheet never showed";
  EXPECT_TRUE(general_page == "This is not signed/envloed mail." ||
              general_page == plat::Utf8ToAnsi("이 메일은 서명/암호 되지 않은 메일입니다."))
      << general_page;
}

// What the window system holds for a point of a window's client area.
COLORREF PixelOf(HWND h, int x, int y) {
  HDC dc = GetDC(h);
  COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(h, dc);
  return c;
}

// The page repaints itself whenever its document changes; the control's
// title strip and Attach button lying over it must stay drawn.
TEST_F(ControlOnScreen, TheStripAndTheAttachButtonStayDrawnOverARepaintedPage) {
  Load("euc-kr", "attach");
  ShowMail();
  HWND strip = GetDlgItem(ctrl_, qmrctrl::kStrip), attach = GetDlgItem(ctrl_, qmrctrl::kBtnAttach);
  ASSERT_TRUE(IsWindowVisible(strip));
  ASSERT_TRUE(IsWindowVisible(attach));
  RECT b;
  GetClientRect(attach, &b);
  // The button's picture as the control draws it: the viewer dialogs
  // library's bitmap stretched over the button.
  HBITMAP picture = (HBITMAP)LoadImageA(GetModuleHandleA("QMRUI.dll"), MAKEINTRESOURCEA(3149), IMAGE_BITMAP, 0, 0,
                                        LR_LOADMAP3DCOLORS);
  ASSERT_TRUE(picture);
  BITMAP info{};
  GetObjectA(picture, sizeof info, &info);
  HDC screen = GetDC(0), src = CreateCompatibleDC(screen), dst = CreateCompatibleDC(screen);
  HBITMAP expected = CreateCompatibleBitmap(screen, b.right, b.bottom);
  HGDIOBJ old_src = SelectObject(src, picture), old_dst = SelectObject(dst, expected);
  StretchBlt(dst, 0, 0, b.right, b.bottom, src, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
  const POINT probes[] = {{b.right / 2, b.bottom / 2}, {b.right / 4, b.bottom / 3}, {3 * b.right / 4, 2 * b.bottom / 3}};
  std::vector<COLORREF> want;
  for (POINT p : probes) want.push_back(GetPixel(dst, p.x, p.y));
  SelectObject(src, old_src);
  SelectObject(dst, old_dst);
  DeleteDC(src);
  DeleteDC(dst);
  ReleaseDC(0, screen);
  DeleteObject(expected);
  DeleteObject(picture);

  auto settled = [&] {
    for (HWND h : {host_, view_, ctrl_, strip, attach})
      if (GetUpdateRect(h, nullptr, FALSE)) return false;
    return true;
  };
  for (const char* when : {"after the mail showed", "after the page repainted"}) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(ctrltest::PumpUntil(settled));
    // The strip's blue band, left of its centred title.
    EXPECT_EQ(PixelOf(strip, 20, 2), RGB(0x30, 0x60, 0xE2));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(PixelOf(attach, probes[i].x, probes[i].y), want[i]) << i;
    InvalidateRect(view_, nullptr, FALSE);
  }
}

// The menu opens under the Attach button listing the mail's attachment; its
// item asks open or save, and Save goes through the save dialog, where the
// person puts a folder in front of the proposed name: the file is written
// there. Each step waits for what the person sees, never for a time.
TEST_F(ControlOnScreen, APersonSavesTheAttachmentFromTheMenuWhereTheyChose) {
  Load("euc-kr", "attach");
  ShowMail();
  HWND attach = GetDlgItem(ctrl_, qmrctrl::kBtnAttach);
  ASSERT_TRUE(IsWindowVisible(attach)) << "no Attach button for a mail with an attachment";
  machine_->PutFile("C:\\Out\\x", "x");
  const std::string chosen = "C:\\Out\\notes.txt";
  const auto target = machine_->Host(chosen);

  std::string item, proposed, typed, stopped;
  bool done = false;
  std::atomic<bool> chain_ended{false};
  std::thread person([&] {
    std::string step = "nothing";
    auto script = [&]() -> bool {
      std::string host = Xdo({"search", "--sync", "--onlyvisible", "--name", "^host$"});
      host = host.substr(0, host.find('\n'));
      if (host.empty()) return false;
      ClickCentre(attach);
      step = "the click on Attach";
      // The menu: its window, its items laid out, and on the screen over the
      // page where the person points.
      HWND popup = 0;
      HMENU menu = 0;
      RECT first{};
      if (!nimbra::test::WaitUntil([&] {
            popup = FindWindowA("#32768", nullptr);
            menu = popup ? (HMENU)SendMessageA(popup, MN_GETHMENU, 0, 0) : 0;
            return menu && GetMenuItemRect(popup, menu, 0, &first);
          }, kHang))
        return false;
      char text[128] = "";
      GetMenuStringA(menu, 0, text, sizeof text, MF_BYPOSITION);
      item = text;
      step = "the menu showed";
      const int x = (first.left + first.right) / 2, y = (first.top + first.bottom) / 2;
      if (!nimbra::test::WaitUntil([&] { return ShownAbove(popup, host); }, kHang)) return false;
      ClickAt(x, y);
      step = "the click on the item";
      // Open or save: the person picks Save.
      if (Xdo({"search", "--sync", "--onlyvisible", "--name", "^(첨부파일 열기경고|Waring\\(Open an attached file\\))$"}).empty())
        return false;
      HWND question = TitledOneOf({"첨부파일 열기경고", "Waring(Open an attached file)"});
      if (!question) return false;
      HWND save = GetDlgItem(question, 210);
      ClickCentre(save);
      step = "the click on Save in the question";
      if (!nimbra::test::WaitUntil([&] { return SendMessageA(save, BM_GETCHECK, 0, 0) == BST_CHECKED; }, kHang)) return false;
      ClickCentre(GetDlgItem(question, IDOK));
      step = "OK in the question";
      // The save dialog: keys reach it once it holds the focus.
      std::string id = Xdo({"search", "--sync", "--onlyvisible", "--name", "^(다른 이름으로 저장|Save As)$"});
      id = id.substr(0, id.find('\n'));
      HWND dialog = TitledOneOf({"다른 이름으로 저장", "Save As"});
      if (id.empty() || !dialog) return false;
      if (!nimbra::test::WaitUntil([&] { return Xdo({"getwindowfocus"}).substr(0, id.size()) == id; }, kHang)) return false;
      HWND name = GetDlgItem(dialog, PLAT_FILEDLG_NAME);
      proposed = TextOf(name);
      step = "the save dialog took the focus";
      ClickCentre(name);
      Xdo({"key", "Home"});
      Xdo({"type", "--delay", "30", "C:\\Out\\"});
      step = "typing the folder";
      if (!nimbra::test::WaitUntil([&] { return (typed = TextOf(name)) == chosen; }, kHang)) return false;
      ClickCentre(GetDlgItem(dialog, IDOK));
      step = "Save in the save dialog";
      return nimbra::test::WaitUntil([&] { return !IsWindow(dialog); }, kHang);
    };
    if (script()) return;
    stopped = "the person stopped after " + step;
    // Stopped short: whatever is open, or opens late, is dismissed until the
    // control's modal chain ended, so the case fails on its checks instead of
    // a modal waiting for the person forever.
    nimbra::test::WaitUntil([&] {
      if (HWND popup = FindWindowA("#32768", nullptr)) PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
      for (HWND d : {TitledOneOf({"첨부파일 열기경고", "Waring(Open an attached file)"}), TitledOneOf({"다른 이름으로 저장", "Save As"})})
        if (d) PostMessageA(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return chain_ended.load();
    }, kHang);
  });
  auto read = [&] {
    std::ifstream f(target, std::ios::binary);
    return f ? std::string(std::istreambuf_iterator<char>(f), {}) : std::string();
  };
  const bool saved = ctrltest::PumpUntil([&] {
    done = !read().empty() && !FindWindowA("#32768", nullptr);
    return done;
  });
  chain_ended = true;
  person.join();
  EXPECT_TRUE(saved && done) << "nothing saved at " << chosen << "; " << stopped;
  EXPECT_EQ(item, "notes.txt (1Kb)");
  EXPECT_EQ(proposed, "notes.txt");
  EXPECT_EQ(typed, chosen);
  EXPECT_EQ(read().substr(0, 27), "Notes attached to the mail.");
}

// The examples' walk (examples/README.md) as a person takes it, on the
// English and the Korean machine it names (the language and code page its
// sed line, or a new root, gives): the examples' script as the README runs
// it, its CA trusted as viewer_page files it, the signed mail in the page,
// Detail clicked and the verdict read from the Security page of the sheet;
// the same mail with one signed byte changed; and the enveloped mail, opened
// with the certificate the script filed, chosen in the signing dialog with
// its password typed, showing the text of the signed one.
// A person's script that stopped short: the window it left open (found by
// `open`, as it opens late too) is cancelled until the control's modal chain
// ended, so that the case fails on its checks instead of a modal waiting for
// the person forever.
void CancelUntilEnded(HWND (*open)(), const std::atomic<bool>& ended) {
  nimbra::test::WaitUntil([&] {
    if (HWND w = open()) PostMessageA(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return ended.load();
  }, kHang);
}

struct WalkMachine {
  const char* root;  // as examples/README.md names it: ~/nimbra/<root>
  LANGID language;
  DWORD codepage;
};

class ExampleWalk : public ControlOnScreen, public ::testing::WithParamInterface<WalkMachine> {
 protected:
  void SetUp() override {
    language_ = GetParam().language;
    codepage_ = GetParam().codepage;
    ControlOnScreen::SetUp();
    if (HasFatalFailure()) return;
    // This build's certificate dialogs where the viewer loads them, as viewer_page puts them.
    const auto to = machine_->Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Detail clicked as a person clicks it, the Security tab too; the verdict
  // the Security page shows ("" when the person could not read it, with why
  // in *stopped); the sheet closed with OK.
  std::string Verdict(std::string* stopped) {
    HWND detail = GetDlgItem(ctrl_, qmrctrl::kBtnDetail);
    EXPECT_TRUE(IsWindowVisible(detail)) << "no Detail button";
    const int clicks = viewer_->button_clicks();
    std::string verdict, step = "nothing";
    std::atomic<bool> ended{false};
    std::thread person([&] {
      auto script = [&]() -> bool {
        std::string host = Xdo({"search", "--sync", "--onlyvisible", "--name", "^host$"});
        host = host.substr(0, host.find('\n'));
        ClickCentre(detail);
        step = "the click on Detail";
        HWND sheet = 0, tab = 0;
        if (!nimbra::test::WaitUntil([&] {
              sheet = TheSheet();
              tab = sheet ? GetDlgItem(sheet, IDC_PS_TAB) : 0;
              return tab && ShownAbove(sheet, host);
            }, kHang))
          return false;
        step = "the sheet showed";
        // The Security page is the last tab.
        const int last = int(SendMessageA(tab, TCM_GETITEMCOUNT, 0, 0)) - 1;
        RECT r{};
        if (last < 0 || !SendMessageA(tab, TCM_GETITEMRECT, WPARAM(last), LPARAM(&r))) return false;
        MapWindowPoints(tab, 0, reinterpret_cast<POINT*>(&r), 2);
        nimbra::test::xdo::ClickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        step = "the click on the Security tab";
        HWND field = 0;
        if (!nimbra::test::WaitUntil([&] {
              field = 0;
              for (HWND c = GetWindow(sheet, GW_CHILD); c && !field; c = GetWindow(c, GW_HWNDNEXT))
                if (IsWindowVisible(c)) field = GetDlgItem(c, 3096);
              return field != 0;
            }, kHang))
          return false;
        char text[1100] = "";
        GetWindowTextA(field, text, sizeof text);
        verdict = text;
        step = "the verdict read";
        ClickCentre(GetDlgItem(sheet, IDOK));
        return nimbra::test::WaitUntil([&] { return !IsWindow(sheet); }, kHang);
      };
      if (script()) return;
      *stopped = "the person stopped after " + step;
      CancelUntilEnded(TheSheet, ended);
    });
    ctrltest::PumpUntil([&] { return viewer_->button_clicks() > clicks && !TheSheet(); });
    ended = true;
    person.join();
    return verdict;
  }

  // The enveloped mail's certificate choice as a person answers it: the
  // signing dialog lists the hard disk's certificates; the password typed
  // into its field, OK. The rows it listed go to *rows.
  void AnswerTheChoice(std::atomic<bool>& ended, size_t* rows, std::string* stopped) {
    std::string step = "nothing";
    auto script = [&]() -> bool {
      std::string host = Xdo({"search", "--sync", "--onlyvisible", "--name", "^host$"});
      host = host.substr(0, host.find('\n'));
      HWND dialog = 0;
      std::string shown;
      if (!nimbra::test::WaitUntil([&] {
            dialog = ChoiceDialog();
            return dialog && !(shown = XWindowAbove(dialog, host)).empty();
          }, kHang))
        return false;
      step = "the dialog showed";
      *rows = size_t(SendMessageA(GetDlgItem(dialog, 3024), LVM_GETITEMCOUNT, 0, 0));
      HWND password = GetDlgItem(dialog, 3013);
      ClickCentre(password);
      if (!nimbra::test::WaitUntil([&] { return Xdo({"getwindowfocus"}) == shown; }, kHang)) return false;
      step = "the click on the password field";
      Xdo({"type", "--delay", "30", "Test-Pass12"});
      if (!nimbra::test::WaitUntil([&] { return GetWindowTextLengthA(password) == 11; }, kHang)) return false;
      step = "typing the password";
      ClickCentre(GetDlgItem(dialog, 1007));
      step = "the click on OK";
      return nimbra::test::WaitUntil([&] { return !IsWindow(dialog); }, kHang);
    };
    if (script()) return;
    *stopped = "the person stopped after " + step;
    CancelUntilEnded(ChoiceDialog, ended);
  }

  static HWND ChoiceDialog() {
    HWND found = 0;
    EnumWindows(
        [](HWND h, LPARAM lp) {
          if (plat::ui::DialogTemplateId(h) != 3016 || !IsWindowVisible(h)) return TRUE;
          *reinterpret_cast<HWND*>(lp) = h;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
  }
};

// The last words of the examples' mails.
constexpr char kLastLine[] = "make_test_pki.sh.";

TEST_P(ExampleWalk, TheSignedMailVerifiesAndTheEnvelopedOneReadsAsItInThePage) {
  nimbra::test::TempDir work;
  const nimbra::test::ExampleMails made = nimbra::test::RunExamplesScript(GetParam().root, work.path());
  ASSERT_FALSE(made.folder.empty()) << made.command << "\n" << made.log;
  ASSERT_EQ(nimbra::test::TrustForSignatures(nimbra::test::ReadBytes(made.folder / "ca.der")), 0);
  const std::string greeting = "Hello from Test Person. 안녕하세요.";

  const std::string signed_text = ShownText(made.folder / "signed.eml", kLastLine);
  EXPECT_NE(signed_text.find(greeting), std::string::npos) << signed_text;
  std::string stopped;
  EXPECT_EQ(Verdict(&stopped), qmrctrl::LoadText(256)) << stopped;

  // One byte of the signed text changed: not verified, and the sheet says why.
  std::string mail = nimbra::test::ReadText(made.folder / "signed.eml");
  const size_t hello = mail.find("Hello from Test Person");
  ASSERT_NE(hello, std::string::npos);
  mail[hello + 1] = 'a';
  const auto changed = work.path() / "changed.eml";
  std::ofstream(changed, std::ios::binary) << mail;
  EXPECT_NE(ShownText(changed, kLastLine).find("Hallo from Test Person"), std::string::npos);
  stopped.clear();
  const std::string verdict = Verdict(&stopped);
  EXPECT_EQ(verdict, qmrctrl::LoadText(266)) << stopped;
  EXPECT_EQ(verdict.rfind(qmrctrl::LoadText(257), 0), 0u) << verdict;

  // The enveloped mail asks for its certificate: the one the script filed.
  std::atomic<bool> ended{false};
  size_t rows = 0;
  stopped.clear();
  std::thread person([&] { AnswerTheChoice(ended, &rows, &stopped); });
  const std::string opened = ShownText(made.folder / "enveloped.eml", kLastLine);
  ended = true;
  person.join();
  EXPECT_EQ(stopped, "");
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(opened, signed_text);
}

INSTANTIATE_TEST_SUITE_P(BothMachines, ExampleWalk,
                         ::testing::Values(WalkMachine{"en", 1033, 1252}, WalkMachine{"ko", 1042, 949}),
                         [](const ::testing::TestParamInfo<WalkMachine>& i) { return std::string(i.param.root); });

}  // namespace
