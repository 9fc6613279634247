// The UsafeOn keyboard: its start sets the scripted text into the control
// through the caller's callback (its version block: fake_version.cpp).
#include <plat/user.h>

#include "fake_script.h"

using SetText = void (*)(HWND, const char*);

FAKE_EXPORT int SafeOnStartActiveX(SetText set, HWND control) {
  fake::Log("SafeOnStartActiveX", std::to_string(GetDlgCtrlID(control)));
  if (const char* shown = std::getenv("NIMBRA_FAKE_SafeOnStartActiveX_OUT")) set(control, shown);
  return fake::Answer("SafeOnStartActiveX", 0);
}
FAKE_EXPORT int SafeOnGetDecryptString(char* out, int size) {
  fake::Log("SafeOnGetDecryptString", std::to_string(size));
  fake::OutText("SafeOnGetDecryptString", out, size_t(size));
  return fake::Answer("SafeOnGetDecryptString", 0);
}
FAKE_EXPORT int SafeOnShow() { return 0; }
FAKE_EXPORT int SafeOnHide() { return 0; }
FAKE_EXPORT int SafeOnClose() { return 0; }
