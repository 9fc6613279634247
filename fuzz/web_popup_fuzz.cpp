// Web popup texts from pages (phone session rows, the cloud module's install
// data): the reader must answer for any bytes, and whatever it lets through
// is a web address on the work area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web_popup_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nimui::WorkArea area{0, 0, 1280, 984};
  auto p = nimui::ParseWebPopup(std::string_view(reinterpret_cast<const char*>(data), size), area);
  if (p) {
    if (!nimui::IsBrowsableAddress(p->url)) std::abort();
    if (p->left < 0 || p->top < 0 || p->left + p->width > 1280 || p->top + p->height > 984) std::abort();
  }
  return 0;
}
