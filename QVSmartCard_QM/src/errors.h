#pragma once
#include <string>

namespace zrsc {
// The text of a library code or a PC/SC status.
std::string ErrorText(int code);
}  // namespace zrsc
