// The TransKey keyboard: records its start and hands back the scripted text.
#include <plat/module.h>
#include <plat/user.h>

#include "fake_script.h"

// The build names the version as four numbers; expanded before the macro sees them.
#define FAKE_MODULE_VERSION(...) PLAT_MODULE_VERSION(__VA_ARGS__)
FAKE_MODULE_VERSION(FAKE_VERSION, "Fake", "TransKey", "TransKey");

FAKE_EXPORT int TET_StartKeyboard(HWND control, int option, const char* bg, const char* dummy, int multi) {
  fake::Log("TET_StartKeyboard", std::to_string(GetDlgCtrlID(control)) + " " + std::to_string(option) + " [" +
                                     fake::S(bg) + "] [" + fake::S(dummy) + "] " + std::to_string(multi));
  return fake::Answer("TET_StartKeyboard", 0);
}
FAKE_EXPORT int TET_GetData(HWND control, char* out) {
  fake::Log("TET_GetData", std::to_string(GetDlgCtrlID(control)));
  fake::OutText("TET_GetData", out, 256);
  return fake::Answer("TET_GetData", 0);
}
FAKE_EXPORT int TET_GetInputCount(HWND) { return 0; }
