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
#include "small_bmp.h"

namespace {

// Polls real screen pixels, dispatching messages between grabs so the dialog can paint. The folder
// becomes current before the dialog is created, and ClientToScreen turns client (5, 5) into the
// screen coordinates GrabScreen takes. The 2 x 2 picture covers (5, 5) to (6, 6), so those corners
// must match while (4, 4) and (7, 7) must differ, which pins both place and size. A failed grab
// yields 0xFFFFFFFF, which cannot equal the 24-bit picture colour, so polling goes on.
TEST(ProgressOnScreen, ThePictureSitsAtFiveFiveOfTheDialog) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Serve("1024x768x24")) << "Xvfb did not start";
  nimbra::test::ScopedEnv present("NIMBRA_PRESENT", "1");
  nimbra::test::ScratchMachine machine;
  machine.PutFile("C:\\setup\\topimg.bmp", SmallBmp());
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
        return screen(at.x, at.y) == kSmallBmpRgb && screen(at.x + 1, at.y + 1) == kSmallBmpRgb;
      },
      std::chrono::seconds(60)))
      << std::hex << screen(at.x, at.y);
  EXPECT_NE(screen(at.x - 1, at.y - 1), kSmallBmpRgb);
  EXPECT_NE(screen(at.x + 2, at.y + 2), kSmallBmpRgb);
  setup.CloseProgressDialog();
}

}  // namespace
