/*
 * Hands mail HTML to the platform sanitiser together with a newline-separated list of its part
 * files' addresses.
 */
#include "mail_html.h"

#include <plat/html.h>

#include "render_text.h"

namespace qmrctrl {

bool PermitPartFile(const std::string& path) { return PlatHtmlPermitFile(path.c_str()) != FALSE; }

std::optional<std::string> SanitizeMailUtf8(const std::string& html, const std::vector<std::string>& part_files) {
  std::string allowed;
  for (const auto& p : part_files) {
    PermitPartFile(p);
    allowed += FileUrl(p) + "\n";
  }
  std::optional<std::string> out;
  // The callback gets the text with an explicit length; a success that never calls it still ends
  // as nullopt.
  const BOOL ok = PlatHtmlSanitizeUtf8(
      html.c_str(), allowed.c_str(),
      [](void* ctx, LPCSTR text, DWORD n) { static_cast<std::optional<std::string>*>(ctx)->emplace(text, n); }, &out);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace qmrctrl
