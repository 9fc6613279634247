// Hands the scripted text (UTF-8 in the environment) to the registered
// callback as UTF-16, once per registered window.
#include <zrsc/keystroke_vendors.h>

#include <cstdint>
#include <vector>

#include "fake_vendor.h"

// The block as the card library declares it: a sanitizer build checks that a
// function called through a pointer has the pointer's type, records included.
using Block = zrsc::SksRegistration;

namespace {
std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp = c;
    int n = 0;
    if (c >= 0xF0) cp = c & 0x07, n = 3;
    else if (c >= 0xE0) cp = c & 0x0F, n = 2;
    else if (c >= 0xC0) cp = c & 0x1F, n = 1;
    ++i;
    for (int k = 0; k < n && i < s.size(); ++k, ++i) cp = (cp << 6) | (s[i] & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}
}  // namespace

FAKE_EXPORT int RegisterWithCertClientProtector(Block* b) {
  fake::Log("RegisterWithCertClientProtector",
            std::to_string(b->size) + " " + std::to_string(b->count) + " " + (b->count ? fake::Id(b->windows[0]) : ""));
  return fake::Answer("RegisterWithCertClientProtector", 1);
}
FAKE_EXPORT int GetClientCertPassword(Block* b) {
  fake::Log("GetClientCertPassword");
  const char* text = std::getenv("NIMBRA_FAKE_GetClientCertPassword_OUT");
  std::u16string t = Utf16(text ? text : "");
  for (uint32_t i = 0; i < b->count; ++i) b->callback(b->windows[i], t.c_str(), nullptr);
  return 1;
}
