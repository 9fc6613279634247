// The dialog helpers: the default browser by the registry's open command (and
// only for web addresses), the skin folder, the import file dialog.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <plat/shell.h>
#include <plat/test_operator.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "dialog_helpers.h"
#include "machine_fixture.h"

namespace fs = std::filesystem;
using nimbra::test::BuildBinDir;

namespace {

// The path has spaces in two folder names, so an unquoted command cannot be cut at its first space
// to find the program.
constexpr const char* kBrowser = "C:\\Program Files\\Web Browser\\browser.exe";

// Puts a copy of the recorder program where the registry command points, and can make the host
// opener the same recorder. Both find their output file through the environment variable, so a
// test learns what was started by reading that one file.
class Browser : public ::testing::Test {
 protected:
  Browser() : machine_(Spec()) {
    record_ = dir_.path() / "record";
    setenv("NIMBRA_FAKE_SHELL_RECORD", record_.c_str(), 1);
    fs::create_directories(machine_.Host("C:\\Program Files\\Web Browser"));
    fs::copy_file(BuildBinDir() / "shell_recorder", machine_.Host(kBrowser));
  }
  ~Browser() override { unsetenv("NIMBRA_FAKE_SHELL_RECORD"); }
  static nimbra::test::MachineSpec Spec() {
    nimbra::test::MachineSpec s;
    s.integrity = plat::kIntegrityHigh;  // the classes are the machine's registry
    return s;
  }
  // The registry's open command (nullptr: none), and whether the host opener records.
  void Use(const char* command, bool opener_records) {
    // When the opener is not expected, /bin/false takes its place. It records nothing, so a wrong
    // fall back to the opener shows up as a record that never appears.
    machine_.config().shell_opener = opener_records ? (BuildBinDir() / "shell_recorder").string() : "/bin/false";
    machine_.Apply();
    // The previous case's command is removed first. Without this the "missing" case would still
    // find the command set by the case before it.
    RegDeleteKeyA(HKEY_CLASSES_ROOT, "http\\shell\\open\\command");
    if (!command) return;
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "http\\shell\\open\\command", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value includes the terminating NUL. The empty command is therefore
    // stored as one byte, a value that exists but is empty, which differs from the missing key.
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command), DWORD(strlen(command) + 1));
    RegCloseKey(key);
  }
  std::vector<std::string> Args() {
    EXPECT_TRUE(nimbra::test::WaitUntil([&] { return fs::exists(record_); }, std::chrono::seconds(60)));
    std::ifstream in(record_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == '\0') {
        out.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    // Removing the file makes the next call wait for a new record instead of reading this one
    // again.
    fs::remove(record_);
    return out.empty() ? out : std::vector<std::string>(out.begin() + 1, out.end());
  }

  nimbra::test::ScratchMachine machine_;
  nimbra::test::TempDir dir_;
  fs::path record_;
};

TEST_F(Browser, TheRegistrysProgramOrTheShellOpensWebAddressesAsOneArgument) {
  const std::string quoted = std::string("\"") + kBrowser + "\" -nohome -url \"%1\"";
  const std::string unquoted = std::string(kBrowser) + " -osint -url %1";
  // The command is still well formed and names the existing browser. Only the 300 added spaces set
  // it apart from the quoted case, so its length alone sends the address to the opener.
  const std::string over_long = quoted + std::string(300, ' ');
  struct Case {
    const char* what;
    const char* command;  // the registry value; nullptr: none
    bool opener;          // the shell's own opener is expected to start
  } cases[] = {
      {"quoted with options", quoted.c_str(), false},
      {"unquoted with options", unquoted.c_str(), false},
      {"missing", nullptr, true},
      {"empty", "", true},
      {"over-long", over_long.c_str(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(c.command, c.opener);
    // The address holds ? and &, which a command shell would treat specially, so it shows that the
    // text arrives whole.
    const char* url = "https://cps.example.test/a?b=1&c=2";
    // As with ShellExecute, a value above 32 means that something was started.
    EXPECT_GT(nimui::OpenUrl(url), 32);
    EXPECT_EQ(Args(), std::vector<std::string>{url});
  }
}

TEST_F(Browser, AddressesOtherThanWebAddressesStartNothing) {
  // Both the registry's program and the opener would record here, so a refused address has no
  // silent way to start something.
  Use((std::string("\"") + kBrowser + "\"").c_str(), true);
  for (const char* url : {"file:///C:/Windows/system.ini", "javascript:alert(1)", "http://a.example/x y",
                          "http://a.example/\x01", "C:\\Windows\\notepad.exe", "", "httpx://a"}) {
    EXPECT_EQ(nimui::OpenUrl(url), 0) << url;
  }
  EXPECT_EQ(nimui::OpenUrl(nullptr), 0);
  // The scheme is matched without regard to case, and the address is passed on with its capitals
  // unchanged.
  EXPECT_GT(nimui::OpenUrl("HTTP://a.example/"), 32);
  EXPECT_EQ(Args(), std::vector<std::string>{"HTTP://a.example/"}) << "only the last address was opened";
}

TEST(SkinFolder, AFolderIsASkinWhenItHoldsOneOfTheSkinFiles) {
  nimbra::test::ScratchMachine machine;
  struct Case {
    const char* file;  // the one file in the folder, or nullptr
    bool skin;
  } cases[] = {{"nimbra003.bmp", true}, {"nimbra_vkey_dummy.png", true}, {"nimbra_vkey_bg.png", true},
               {"nimbra006.bmp", false}, {nullptr, false}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a folder of its own, C:\site1, C:\site2 and so on, so a skin file from an
    // earlier case cannot make a later folder count as a skin.
    std::string dir = "C:\\site" + std::to_string(++n);
    machine.PutFile(dir + "\\banner.bmp", "b");
    if (c.file) machine.PutFile(dir + "\\" + c.file, "x");
    char folder[1024];
    // The buffer is filled with a visible character, so an empty result proves that the function
    // wrote the terminator itself.
    std::memset(folder, '#', sizeof folder);
    nimui::GetSkinFolder(folder, (dir + "\\banner.bmp").c_str());
    EXPECT_EQ(std::string(folder), c.skin ? dir : "") << (c.file ? c.file : "(none)");
  }
  char folder[1024] = "x";
  // A bare file name has no folder part. The result is empty, and the old content of the buffer is
  // replaced.
  nimui::GetSkinFolder(folder, "banner.bmp");
  EXPECT_STREQ(folder, "");
}

TEST(ImportFile, OpensWithTheFiltersOfItsFormatAndReturnsTheChoice) {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  nimbra::test::ScratchMachine machine(spec);
  machine.PutFile("C:\\certs\\user.der", "d");
  // 1033 is US English, and the filter texts compared at the end are the English ones.
  ZRQV_SetLanguage(1033);
  plat::testop::Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  std::vector<std::vector<std::string>> seen;
  auto types = [&](plat::testop::Win& w) {
    std::vector<std::string> rows;
    for (int i = 0; i < w.ListCount(PLAT_FILEDLG_TYPES); ++i) rows.push_back(w.ListText(PLAT_FILEDLG_TYPES, i));
    seen.push_back(rows);
  };
  // The handlers are used in the order they are added, one for each dialog: the first two calls
  // below are cancelled and the third makes a choice.
  op.OnFileDialog([&](plat::testop::Win& w) { types(w); w.Click(IDCANCEL); });
  op.OnFileDialog([&](plat::testop::Win& w) { types(w); w.Click(IDCANCEL); });
  op.OnFileDialog([&](plat::testop::Win& w) {
    types(w);
    w.Clear(PLAT_FILEDLG_NAME);
    w.Type(PLAT_FILEDLG_NAME, "C:\\certs\\user.der");
    w.Click(IDOK);
  });
  char out[260] = "";
  EXPECT_EQ(nimui::OpenImportFile(0, 1, out, 0), -1);
  EXPECT_EQ(nimui::OpenImportFile(0, 2, out, 1), -1);
  EXPECT_EQ(nimui::OpenImportFile(0, 2, out, 2), 0);
  EXPECT_STREQ(out, "C:\\certs\\user.der");
  // This must stop the test on a mismatch, because the lines after it index three entries.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"Certificate files (*.pfx;*.p12)", "Certificates (*.der;*.cer)",
                                               "All files (*.*)"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"Private keys (*.key)", "All files (*.*)"}));
  EXPECT_EQ(seen[2], (std::vector<std::string>{"Certificates (*.der)", "All files (*.*)"}));
}

}  // namespace

namespace {

// The wizard picture is stretched over the size of the picture control; a
// bitmap the library does not carry draws nothing.
TEST(WizardPicture, StretchesTheBitmapOverTheControlsSize) {
  nimbra::test::ScratchMachine machine;
  HWND dlg = CreateDialogParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(3016), 0, nullptr, 0);
  ASSERT_NE(dlg, 0u);
  RECT rc{};
  GetClientRect(GetDlgItem(dlg, 3024), &rc);
  HDC dc = CreateCompatibleDC(0);
  // The bitmap is 4 pixels wider and higher than the control, which leaves a white margin where
  // drawing past the control's size would show.
  HBITMAP bmp = CreateBitmap(rc.right + 4, rc.bottom + 4, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bmp);
  RECT all{0, 0, rc.right + 4, rc.bottom + 4};
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  FillRect(dc, &all, white);
  DeleteObject(white);
  EXPECT_EQ(nimui::DrawWizardBitmap(dc, dlg, 3024, 9999), -1);
  EXPECT_EQ(GetPixel(dc, rc.right / 2, rc.bottom / 2), RGB(255, 255, 255));
  EXPECT_EQ(nimui::DrawWizardBitmap(dc, dlg, 3024, 3046), 0);  // the hard-disk picture
  EXPECT_EQ(GetPixel(dc, rc.right / 2, rc.bottom / 2), RGB(0x50, 0x5C, 0x70)) << "the platter's spindle";
  EXPECT_EQ(GetPixel(dc, rc.right + 1, rc.bottom / 2), RGB(255, 255, 255)) << "nothing beyond the control's width";
  // The old bitmap goes back into the device context first, since a bitmap that is still selected
  // cannot be deleted.
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  DestroyWindow(dlg);
}

TEST(OwnerWindow, LosesAlwaysOnTopAndKeepsItsPlace) {
  nimbra::test::ScratchMachine machine;
  // The window is created without WS_VISIBLE, so the later visibility check shows that the call
  // also makes it visible.
  HWND owner = CreateWindowExA(WS_EX_TOPMOST, "STATIC", "owner", WS_POPUP, 40, 30, 200, 100, 0, 0, 0, nullptr);
  ASSERT_NE(owner, 0u);
  nimui::RestoreWindowZOrder(owner);
  RECT r{};
  GetWindowRect(owner, &r);
  EXPECT_EQ(GetWindowLongA(owner, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  EXPECT_TRUE(IsWindowVisible(owner));
  EXPECT_EQ(r.left, 40);
  EXPECT_EQ(r.top, 30);
  EXPECT_EQ(r.right - r.left, 200);
  EXPECT_EQ(r.bottom - r.top, 100);
  DestroyWindow(owner);
}

}  // namespace
