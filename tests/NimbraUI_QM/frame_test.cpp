// The library as another module sees it: loaded by path, its progress template
// found by module handle with exactly its six controls, and each unload
// releasing the language library that its load brought in.
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/text.h>
#include <plat/user.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace fs = std::filesystem;

namespace {

// Loads the dialogs library by its path on a scratch machine and checks what the loading module
// can observe. The fixture copies the built library into place and Load opens it from there. One
// test builds a window from a template held in the library, the other watches whether the language
// module goes away with each unload.
constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

class Frame : public ::testing::Test {
 protected:
  Frame() : machine_(Spec()) {
    fs::path to = machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so", to);
  }
  static nimbra::test::MachineSpec Spec() {
    nimbra::test::MachineSpec s;
    // With 1033 the library's texts come from NimbraLangEN_QM.dll, the module that the unload test
    // looks for.
    s.language = 1033;
    return s;
  }
  static HMODULE Load() { return LoadLibraryA((std::string(kActiveX) + "NimbraUI_QM.dll").c_str()); }
  nimbra::test::ScratchMachine machine_;
};

TEST_F(Frame, TheProgressTemplateHasExactlyItsSixControlsAtTheirPlaces) {
  HMODULE ui = Load();
  ASSERT_NE(ui, 0u);
  HWND dlg = CreateDialogParamA(ui, MAKEINTRESOURCEA(3142), 0, nullptr, 0);
  ASSERT_NE(dlg, 0u);
  char caption[64] = "";
  GetWindowTextA(dlg, caption, sizeof caption);
  EXPECT_EQ(plat::ui::WindowText(dlg), caption);
  struct Control {
    int id;
    const char* cls;
    int x, y, cx, cy;  // dialog units
  } want[] = {
      {3015, "Static", 7, 7, 233, 8},    {3274, "Static", 7, 26, 70, 8},
      {3197, "Static", 81, 26, 159, 8},  {303, "msctls_progress32", 7, 39, 233, 9},
      {3198, "Static", 107, 53, 133, 8}, {2, "Button", 190, 74, 50, 15},
  };
  std::vector<int> children;
  for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) children.push_back(GetDlgCtrlID(c));
  // Siblings are walked in z-order, which for a new dialog is the template's order, so a surplus,
  // missing or reordered control fails here.
  EXPECT_EQ(children, (std::vector<int>{3015, 3274, 3197, 303, 3198, 2}));
  for (const Control& c : want) {
    SCOPED_TRACE(c.id);
    HWND item = GetDlgItem(dlg, c.id);
    ASSERT_NE(item, 0u);
    EXPECT_EQ(plat::AsciiLower(plat::ui::ClassName(item)), plat::AsciiLower(c.cls));
    // Expected values stay in dialog units and are converted with the dialog's own font. The size
    // sits in right and bottom of a rectangle starting at 0, so these become width and height in
    // pixels.
    RECT expect{c.x, c.y, 0, 0}, size{0, 0, c.cx, c.cy}, got{};
    MapDialogRect(dlg, &expect);
    MapDialogRect(dlg, &size);
    GetWindowRect(item, &got);
    POINT at{got.left, got.top};
    ScreenToClient(dlg, &at);
    EXPECT_EQ(at.x, expect.left);
    EXPECT_EQ(at.y, expect.top);
    EXPECT_EQ(got.right - got.left, size.right);
    EXPECT_EQ(got.bottom - got.top, size.bottom);
  }
  EXPECT_EQ(GetWindowLongA(GetDlgItem(dlg, 2), GWL_STYLE) & 0x0F, BS_DEFPUSHBUTTON);
  DestroyWindow(dlg);
  EXPECT_TRUE(FreeLibrary(ui));
}

TEST_F(Frame, EachUnloadReleasesTheLanguageLibraryItsLoadBroughtIn) {
  // Drops a language library this process may still hold from earlier, or the first round's check
  // for 0 would fail.
  FreeNimbraLangLibrary();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(GetModuleHandleA("NimbraLangEN_QM.dll"), 0u);
    HMODULE ui = Load();
    ASSERT_NE(ui, 0u);
    EXPECT_NE(GetModuleHandleA("NimbraLangEN_QM.dll"), 0u) << "the tooltips were loaded at attach";
    EXPECT_TRUE(FreeLibrary(ui));
    EXPECT_EQ(GetModuleHandleA("NimbraLangEN_QM.dll"), 0u);
  }
}

}  // namespace
