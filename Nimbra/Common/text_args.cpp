/*
 * Copies a text once from left to right and puts the arguments into its "%s" slots; inserted
 * values are not scanned again, and arguments beyond the last slot are dropped.
 */
#include "text_args.h"

namespace nimui {

std::string FillTextArgs(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == '%')) {
      if (text[i + 1] == '%') {
        out += '%';
      } else if (next != args.end()) {
        out += *next++;
      }
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace nimui
