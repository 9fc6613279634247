// Password text in the window system: every copy it frees is wiped first,
// the window-tree dump masks every window with the password style, and the
// trace channels stay silent unless named and never show it.
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/secure.h>
#include <plat/system.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <string_view>

#include "child_process.h"
#include "free_check.h"
#include "machine_fixture.h"

using nimbra::test::FreeChecker;
using plat::testop::Operator;
using plat::testop::Win;
using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

namespace {

// Longer than any small-string buffer, so every copy of it lives on the heap.
constexpr char kSecret[] = "Pw-7361-horse-battery-staple";
constexpr char16_t kSecret16[] = u"Pw-7361-horse-battery-staple";
const std::string_view kSecretAnsi{kSecret, sizeof kSecret - 1};
const std::string_view kSecretUtf16{reinterpret_cast<const char*>(kSecret16), sizeof kSecret16 - sizeof(char16_t)};

HINSTANCE Self() { return GetModuleHandleA(nullptr); }

LRESULT PlainProc(HWND h, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, m, wp, lp); }

// A top-level window holding one password edit.
struct PasswordWindow {
  HWND top = CreateWindowExA(0, "SecretHost", "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 120, 0, 0, Self(),
                             nullptr);
  HWND edit = CreateWindowExA(0, "Edit", "", WS_CHILD | WS_VISIBLE | ES_PASSWORD | ES_AUTOHSCROLL, 10, 10, 200, 20, top,
                              (HMENU)1001, Self(), nullptr);
  ~PasswordWindow() { DestroyWindow(top); }
};

class SecretTest : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  static void SetUpTestSuite() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = PlainProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "SecretHost";
    RegisterClassA(&wc);
    wc.lpszClassName = "PinPad";  // a password field of a library's own class
    RegisterClassA(&wc);
  }
};

// ---- copies freed unwiped ----

// The PIN dialog: the procedure reads the password into its own buffer and wipes it.
const DialogControl kPinControls[] = {
    {"EDIT", "", 1001, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 7, 120, 13},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 7, 25, 40, 14},
};
const DialogTemplate kPin{950, "PIN", WS_POPUP | WS_CAPTION | DS_MODALFRAME, 10, 10, 140, 45, "굴림", 9, kPinControls};

INT_PTR PinProc(HWND d, UINT m, WPARAM wp, LPARAM) {
  if (m == WM_COMMAND && LOWORD(wp) == IDOK) {
    char pin[64] = {};
    GetDlgItemTextA(d, 1001, pin, sizeof pin);
    bool same = std::strcmp(pin, kSecret) == 0;
    plat::Wipe(pin, sizeof pin);
    EndDialog(d, same ? IDOK : IDABORT);
    return TRUE;
  }
  return m == WM_INITDIALOG;
}

struct WipeCase {
  const char* name;
  std::string_view secret;  // the form the checker looks for
  std::function<void()> run;
};

const WipeCase kWipeCases[] = {
    {"typed into a password edit", kSecretAnsi,
     [] {
       Operator op({.on_failure = PLAT_GTEST_FAILURE});
       op.OnCaption("PIN", [](Win& w) {
         w.Type(1001, kSecret);
         w.Click(IDOK);
       });
       EXPECT_EQ(plat::ui::DialogBoxTemplate(0, kPin, 0, PinProc, 0), IDOK);
     }},
    {"SetWindowTextA and GetWindowTextA", kSecretAnsi,
     [] {
       PasswordWindow pw;
       SetWindowTextA(pw.edit, kSecret);
       char out[64] = {};
       EXPECT_EQ(GetWindowTextA(pw.edit, out, sizeof out), (int)kSecretAnsi.size());
       plat::Wipe(out, sizeof out);
     }},
    {"SetWindowTextW and GetWindowTextW, code-page copies", kSecretAnsi,
     [] {
       PasswordWindow pw;
       SetWindowTextW(pw.edit, kSecret16);
       WCHAR out[64] = {};
       EXPECT_EQ(GetWindowTextW(pw.edit, out, 64), (int)kSecretAnsi.size());
       EXPECT_EQ(std::u16string_view(out), kSecret16);
       plat::Wipe(out, sizeof out);
     }},
    {"SetWindowTextW, UTF-16 copies", kSecretUtf16,
     [] {
       PasswordWindow pw;
       SetWindowTextW(pw.edit, kSecret16);
     }},
    {"GetWindowTextW, UTF-16 copies", kSecretUtf16,
     [] {
       PasswordWindow pw;
       SetWindowTextA(pw.edit, kSecret);
       WCHAR out[64] = {};
       EXPECT_EQ(GetWindowTextW(pw.edit, out, 64), (int)kSecretAnsi.size());
       plat::Wipe(out, sizeof out);
     }},
    {"EM_REPLACESEL", kSecretAnsi,
     [] {
       PasswordWindow pw;
       SendMessageA(pw.edit, EM_REPLACESEL, TRUE, (LPARAM)kSecret);
       EXPECT_EQ(GetWindowTextLengthA(pw.edit), (int)kSecretAnsi.size());
     }},
};

TEST_F(SecretTest, PasswordCopiesAreWipedBeforeTheyAreFreed) {
  if (!FreeChecker::available()) GTEST_SKIP() << "another allocator owns free()";
  for (const auto& c : kWipeCases) {
    SCOPED_TRACE(c.name);
    FreeChecker checker(c.secret);
    c.run();
    EXPECT_EQ(checker.hits(), 0u) << "first block freed with the password: " << checker.first_hit_size() << " bytes";
  }
}

// ---- the window-tree dump ----

TEST_F(SecretTest, TheDumpMasksEveryWindowWithThePasswordStyle) {
  HWND host = CreateWindowExA(0, "SecretHost", "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 120, 0, 0, Self(),
                              nullptr);
  struct Case {
    const char* name;
    const char* cls;
    DWORD style;
    HWND parent;
  } const cases[] = {
      {"a password edit", "Edit", WS_CHILD | WS_VISIBLE | ES_PASSWORD, host},
      {"a password field of the library's own class", "PinPad", WS_CHILD | WS_VISIBLE | ES_PASSWORD, host},
      {"a top-level window with the password style", "PinPad", WS_POPUP | WS_VISIBLE | ES_PASSWORD, 0},
  };
  const std::string stars(kSecretAnsi.size(), '*');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND h = CreateWindowExA(0, c.cls, "", c.style, 5, 5, 100, 20, c.parent, (HMENU)(c.parent ? 7 : 0), Self(), nullptr);
    ASSERT_TRUE(h);
    SetWindowTextA(h, kSecret);
    std::string dump = plat::testop::DumpWindows();
    EXPECT_EQ(dump.find(kSecretAnsi), std::string::npos) << dump;
    EXPECT_NE(dump.find("text=\"" + stars + "\""), std::string::npos) << dump;
    DestroyWindow(h);
  }
  // Windows without the style keep their text in the dump.
  SetWindowTextA(host, "visible caption");
  EXPECT_NE(plat::testop::DumpWindows().find("visible caption"), std::string::npos);
  DestroyWindow(host);
}

// ---- trace channels ----

// Runs the probe with NIMBRA_TRACE set to trace (nullptr: unset); its standard error.
std::string ProbeTrace(const char* trace) {
  nimbra::test::TempDir dir;
  nimbra::test::ChildOptions o;
  o.args = {(nimbra::test::BuildBinDir() / "plat_trace_probe").string(), kSecret};
  if (trace) o.env = {{"NIMBRA_TRACE", trace}};
  else o.unset_env = {"NIMBRA_TRACE"};
  o.stderr_file = dir.path() / "stderr";
  nimbra::test::ChildProcess probe(std::move(o));
  EXPECT_EQ(probe.Wait(), 0);
  std::ifstream in(dir.path() / "stderr");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SecretTest, TraceChannelsSpeakOnlyWhenNamedAndNeverShowAPassword) {
  struct Case {
    const char* trace;
    bool user, gdi;
  } const cases[] = {
      {nullptr, false, false}, {"", false, false},    {"gdi", false, true},
      {"fs, user", true, false}, {"USER", false, false}, {"all", true, true},
  };
  const std::string masked = "text \"" + std::string(kSecretAnsi.size(), '*') + "\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace ? c.trace : "(unset)");
    std::string err = ProbeTrace(c.trace);
    EXPECT_EQ(err.find(kSecretAnsi), std::string::npos) << err;
    EXPECT_EQ(err.find("[nimbra:user]") != std::string::npos, c.user) << err;
    EXPECT_EQ(err.find("[nimbra:gdi]") != std::string::npos, c.gdi) << err;
    if (!c.user && !c.gdi) {
      EXPECT_EQ(err, "");
    }
    // The password edit is traced, masked; other windows show their text.
    if (c.user) {
      EXPECT_NE(err.find(masked), std::string::npos) << err;
      EXPECT_NE(err.find("text \"Probe done\""), std::string::npos) << err;
    }
  }
}

}  // namespace
