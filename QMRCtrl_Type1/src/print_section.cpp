/*
 * Splits a mail text into the part to show and the decoded images of its print section. Text
 * without the start marker comes back whole, with found left false.
 */
#include "print_section.h"

#include <QMRLib.h>

namespace qmrctrl::t1 {
namespace {

constexpr std::string_view kStart = "<!--START";

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string DecodeBase64(std::string_view token) {
  const std::string text(token);
  char* out = nullptr;
  const int n = qmjSMIME_Base64Decoding(&out, text.c_str(), (int)text.size());
  // A failed or empty decode gives an empty string; the bytes are copied before the library frees
  // its buffer.
  std::string data = n > 0 && out ? std::string(out, size_t(n)) : std::string();
  if (out) qmjSMIME_FreeData(out);
  return data;
}

}  // namespace

PrintSection SplitPrintSection(std::string_view text) {
  PrintSection s;
  const size_t at = text.find(kStart);
  if (at == std::string_view::npos) {
    s.shown = std::string(text);
    return s;
  }
  s.found = true;
  s.shown = std::string(text.substr(0, at));
  std::string_view rest = text.substr(at);
  bool have_name = false;
  std::string name;
  // For "Hi<!--START$a.bmp$QUJD$END-->" shown is "Hi"; the START token is passed over, a.bmp
  // becomes the name and QUJD decodes to "ABC".
  while (true) {
    const size_t dollar = rest.find('$');
    const std::string_view token = rest.substr(0, dollar);
    if (token.find("END-->") != std::string_view::npos) break;
    if (have_name) {
      s.images.push_back({name, DecodeBase64(token)});
      have_name = false;
    } else if (token.find(".bmp") != std::string_view::npos) {
      name = std::string(Trim(token));
      have_name = true;
    }
    // Without this exit the last token would repeat forever, since npos + 1 wraps to 0 and removes
    // nothing.
    if (dollar == std::string_view::npos) break;
    rest.remove_prefix(dollar + 1);
  }
  return s;
}

}  // namespace qmrctrl::t1
