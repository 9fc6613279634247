// Language texts with "%s" slots filled by names, paths and DNs. The filled
// values are never read as formats, so a '%' in a name stays a '%'.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace nimui {
// Each "%s" takes the next argument (none left: empty); "%%" is one '%'; any
// other '%' stays as it is.
std::string FillTextArgs(std::string_view text, std::initializer_list<std::string_view> args);
}  // namespace nimui
