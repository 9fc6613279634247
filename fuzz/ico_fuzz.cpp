// The ICO decoder: icon files come from skins and from outside folders.
#include <plat/gdi.h>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int side : {0, 16, 48}) {
    HICON icon = plat::gdi::DecodeIco(std::span<const uint8_t>(data, size), side, side);
    if (icon) DestroyIcon(icon);
  }
  return 0;
}
