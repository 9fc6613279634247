// Both driver generations (npkcrypt and npkfxsdk) have these entry points.
#include <plat/text.h>

#include <algorithm>
#include <span>
#include <string>

#include "fake_vendor.h"

FAKE_EXPORT int NPKOpenDriver() {
  fake::Log("NPKOpenDriver");
  return fake::Answer("NPKOpenDriver", 7);
}
FAKE_EXPORT int NPKCloseDriver(int driver) {
  fake::Log("NPKCloseDriver", std::to_string(driver));
  return 1;
}
FAKE_EXPORT int NPKRegCryptMsg(int driver, HWND edit, UINT message) {
  fake::Log("NPKRegCryptMsg", std::to_string(driver) + " " + fake::Id(edit) + " " + std::to_string(message));
  // The version 6 driver subclasses the control with a Unicode procedure.
  if (std::getenv("NIMBRA_FAKE_NPK_UNICODE"))
    SetWindowLongPtrW(edit, GWLP_WNDPROC, GetWindowLongPtrA(edit, GWLP_WNDPROC));
  return fake::Answer("NPKRegCryptMsg", 1);
}
FAKE_EXPORT int NPKSetSecOpt(int driver, HWND edit, int option) {
  fake::Log("NPKSetSecOpt", std::to_string(driver) + " " + fake::Id(edit) + " " + std::to_string(option));
  return 1;
}
FAKE_EXPORT int NPKGetSecOpt(int, HWND) { return 0; }
FAKE_EXPORT int NPKGetWindowText(HWND edit, char* out, int size) {
  fake::Log("NPKGetWindowText", fake::Id(edit) + " " + std::to_string(size));
  if (const char* err = std::getenv("NIMBRA_FAKE_NPKGetWindowText_ERR")) {
    SetLastError(DWORD(std::strtoul(err, nullptr, 16)));
    return 0;
  }
  if (IsWindowUnicode(edit)) {  // the typed text as UTF-16, within size bytes
    const char* v = std::getenv("NIMBRA_FAKE_NPKGetWindowText_OUT");
    std::u16string w = plat::Utf8ToUtf16(v ? v : "");
    if (std::getenv("NIMBRA_FAKE_NPK_LONE_SURROGATE")) w += char16_t(0xD800);
    auto* units = reinterpret_cast<char16_t*>(out);
    const size_t room = size_t(size) / 2;
    if (std::getenv("NIMBRA_FAKE_NPK_FILL_ALL")) {  // a text as long as the buffer, without its end
      const size_t n = std::min(w.size(), room);
      std::copy_n(w.begin(), n, units);
      if (n < room) units[n] = 0;
      return 1;
    }
    plat::FillField(std::span(units, room), w);
    return 1;
  }
  fake::OutText("NPKGetWindowText", out, size_t(size));
  return 1;
}
