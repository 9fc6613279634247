#include "engine.h"

#include <QMRLib.h>
#include <strings.h>
#include <tarvok/mem.h>

namespace qmrctrl::engine {

std::optional<std::u16string> ToWide(const char* text, int code_page) {
  if (!text) return std::nullopt;
  char16_t* w = qmjSMIME_ToWideChar(text, code_page);
  if (!w) return std::nullopt;
  std::u16string r(w);
  KTO_free(w);
  return r;
}

int DecodeBase64(const std::string& text, DataPtr* out) {
  out->reset();
  char* bytes = nullptr;
  const int n = qmjSMIME_Base64Decoding(&bytes, text.c_str(), (int)text.size());
  out->reset(bytes);
  return n;
}

namespace {

// The value of the header section's type header, or nothing.
std::optional<std::string_view> TypeHeaderValue(std::string_view head) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  for (size_t from = 0; from <= head.size();) {
    size_t eol = head.find('\n', from);
    std::string_view line = head.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = trim(line.substr(0, colon));
      if (name.size() == 9 && strncasecmp(name.data(), "SMIMETYPE", 9) == 0) return trim(line.substr(colon + 1));
    }
    if (eol == std::string_view::npos) break;
    from = eol + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TypeHeaderContent(std::string_view mail, std::string_view result) {
  // The engine's own test for the type-header path: the word anywhere.
  if (mail.find("SMIMETYPE") == std::string_view::npos) return std::nullopt;
  size_t end = mail.find("\r\n\r\n");
  if (end == std::string_view::npos) end = mail.find("\n\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = mail.substr(0, end);
  if (!result.starts_with(head)) return std::nullopt;
  const auto value = TypeHeaderValue(head);
  if (!value) return std::nullopt;
  std::string out;
  out.reserve(result.size() - head.size() + value->size() + 13);
  out.append("SMIMETYPE: ").append(*value).append("\r\n").append(result.substr(head.size()));
  return out;
}

}  // namespace qmrctrl::engine
