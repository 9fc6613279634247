// Read-only views over the records' C text fields.
#pragma once
#include <plat/base.h>

#include <algorithm>
#include <string_view>

namespace certmng {

// The part of s before the first stop character (all of s when there is none).
inline std::string_view PartBefore(std::string_view s, char stop) {
  return s.substr(0, std::min(s.find(stop), s.size()));
}
// The text, or an empty view for a null pointer.
inline std::string_view ViewOrEmpty(const char* s) { return s ? std::string_view(s) : std::string_view(); }
inline std::u16string_view ViewOrEmpty(const WCHAR* s) { return s ? std::u16string_view(s) : std::u16string_view(); }

}  // namespace certmng
