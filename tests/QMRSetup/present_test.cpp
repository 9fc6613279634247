// The progress dialog on a private X server through the presenter: its
// picture, read from the setup's folder, sits at (5, 5) of the dialog.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/user.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"
#include "gtk_display.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "screen_grab.h"
#include "setup.h"

namespace {

TEST(ProgressOnScreen, ThePictureSitsAtFiveFiveOfTheDialog) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;
  // A 2 x 2 picture of one colour (blue 0x10, green 0x20, red 0xC0).
  std::string bmp = "BM";
  auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bmp += char(v >> (8 * i)); };
  auto put16 = [&](uint16_t v) { bmp += char(v); bmp += char(v >> 8); };
  put32(70); put32(0); put32(54);
  put32(40); put32(2); put32(2); put16(1); put16(24); put32(0); put32(16); put32(0); put32(0); put32(0); put32(0);
  for (int row = 0; row < 2; ++row) bmp += std::string("\x10\x20\xC0\x10\x20\xC0\0\0", 8);
  machine.PutFile("C:\\setup\\topimg.bmp", bmp);
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\setup"));

  qmrsetup::Setup setup({});
  setup.CreateProgressDialog();
  HWND dlg = setup.Dialog();
  ASSERT_NE(dlg, HWND(0));
  setup.SetupProgress(dlg, 0, 1);
  POINT at{5, 5};
  ClientToScreen(dlg, &at);
  auto screen = [](int x, int y) {
    auto px = nimbra::test::GrabScreen(x, y, 1, 1);
    return px ? px->front() : 0xFFFFFFFFu;
  };
  EXPECT_TRUE(nimbra::test::WaitUntil(
      [&] {
        MSG m;
        while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        return screen(at.x, at.y) == 0xC02010u && screen(at.x + 1, at.y + 1) == 0xC02010u;
      },
      std::chrono::seconds(60)))
      << std::hex << screen(at.x, at.y);
  EXPECT_NE(screen(at.x - 1, at.y - 1), 0xC02010u);
  EXPECT_NE(screen(at.x + 2, at.y + 2), 0xC02010u);
  setup.CloseProgressDialog();
}

}  // namespace
