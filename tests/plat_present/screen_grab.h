// Pixels of the X screen (0xRRGGBB, row by row), as a screen grab sees them.
// Xlib stays in its own file: its macros collide with GoogleTest's names.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbra::test {
std::optional<std::vector<uint32_t>> GrabScreen(int x, int y, int width, int height);
}
