// The file jobs' certificate choice: the serial-list rule on its own for the tests.
#pragma once
#include <string_view>

namespace util {

// True when serial is one of the list's ","-separated items (blanks around an
// item and case ignored); a serial that is only part of an item does not count.
bool SerialListed(std::string_view list, std::string_view serial);

}  // namespace util
