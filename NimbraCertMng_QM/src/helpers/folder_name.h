// The one rule for a caller's text that names a folder of a store (a subject
// DN, a CA directory): every store of this library checks it before a path is
// built from such a text.
#pragma once
#include <plat/base.h>

#include <string_view>

namespace certmng {

// True when the text can name exactly one folder: not empty, not "." or "..",
// and none of \ / : * ? " < > | or control characters. Code-page text is read
// character by character, so a trail byte is never taken for one of them, and
// a lead byte without a trail byte is refused.
bool IsFolderName(std::string_view cp);
bool IsFolderName(std::u16string_view w);

}  // namespace certmng
