// The TransKey keyboard: records its start and hands back the scripted text.
#include <plat/user.h>

#include "fake_script.h"

// The start and the read log their arguments under their own export names and let the fake script
// supply text and return value for those names, while the input count is a fixed 0.
FAKE_EXPORT int TET_StartKeyboard(HWND control, int option, const char* bg, const char* dummy, int multi) {
  fake::Log("TET_StartKeyboard", std::to_string(GetDlgCtrlID(control)) + " " + std::to_string(option) + " [" +
                                     fake::S(bg) + "] [" + fake::S(dummy) + "] " + std::to_string(multi));
  return fake::Answer("TET_StartKeyboard", 0);
}
FAKE_EXPORT int TET_GetData(HWND control, char* out) {
  fake::Log("TET_GetData", std::to_string(GetDlgCtrlID(control)));
  // The export passes no size, so 256 is taken for granted: a caller's buffer must hold that much.
  fake::OutText("TET_GetData", out, 256);
  return fake::Answer("TET_GetData", 0);
}
FAKE_EXPORT int TET_GetInputCount(HWND) { return 0; }
