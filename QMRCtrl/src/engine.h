// The S/MIME engine's text conversion as the control uses it.
#pragma once
#include <optional>
#include <string>

namespace qmrctrl::engine {

// UTF-16 of code-page text through the engine (the code page as the page's
// charset gave it, -1 and 0 included); nothing when it cannot be converted.
std::optional<std::u16string> ToWide(const char* text, int code_page);

}  // namespace qmrctrl::engine
