// Filling an HTML template's "%s" placeholders with the fields of a data text.
#include <NimbraCS_QM.h>
#include <plat/guard.h>

#include <cstring>
#include <string>
#include <string_view>

#include "html_form/make_html.h"

namespace qvcs {
namespace {

// The work buffers of one filled piece: the template piece before its "%s"
// and a field each fit with the placeholder and a terminator.
constexpr size_t kWorkBuffer = 15360;
constexpr size_t kMaxPiece = kWorkBuffer - 3;
constexpr size_t kMaxField = kWorkBuffer - 1;
constexpr std::string_view kPlaceholder = "%s";

}  // namespace

int MakeHtmlData(std::string_view tmpl, std::string_view data, std::string_view separator, std::string& out) {
  out.clear();
  if (separator.empty()) return -1;
  for (;;) {
    size_t at = tmpl.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    std::string_view piece = tmpl.substr(0, at);
    if (piece.size() > kMaxPiece) return -1;
    tmpl.remove_prefix(at + kPlaceholder.size());
    size_t sep = data.find(separator);
    if (sep == std::string_view::npos) {
      // The last field: it must be there, and no placeholder may follow.
      if (data.empty() || data.size() > kMaxField) return -1;
      if (tmpl.find(kPlaceholder) != std::string_view::npos) return -1;
      out.append(piece).append(data).append(tmpl);
      return 0;
    }
    std::string_view field = data.substr(0, sep);
    if (field.size() > kMaxField) return -1;
    out.append(piece).append(field);
    // The next field starts one character after the separator's first.
    data.remove_prefix(sep + 1);
  }
  if (!data.empty()) return -1;
  out.append(tmpl);
  return 0;
}

}  // namespace qvcs

QVCS_API int QV_MakeHtmlData(const char* tmpl, const char* data, const char* separator, char* out) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    out[0] = 0;
    if (!tmpl || !data || !separator) return -1;
    std::string result;
    if (qvcs::MakeHtmlData(tmpl, data, separator, result) != 0) return -1;
    memcpy(out, result.c_str(), result.size() + 1);
    return 0;
  });
}
