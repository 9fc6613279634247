// Whether a window's pixels on the X screen are those of its surface.
#pragma once
#include <plat/user.h>

namespace nimbra::test {
// How many pixels of the window differ between the X screen and its surface;
// -1 when the screen cannot be read. 0 once the window is mapped and painted.
int ScreenDiffers(HWND h);
}  // namespace nimbra::test
