/*
 * Splits a popup text at its first two bars into an address, a required second field and window
 * geometry. ParseWebPopup refuses the text unless IsBrowsableAddress accepts the address; only
 * then does it read the four numbers from an upper-cased copy of the rest and fit them to the work
 * area. Nothing is shared between calls.
 */
#include "web_popup_text.h"

#include <algorithm>
#include <cctype>

namespace nimui {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The number after the key's "=": its leading digits, at most five.
int WebPopupTextItem(const std::string& upper, std::string_view key) {
  size_t at = upper.find(key);
  if (at == std::string::npos) return 0;
  at += key.size();
  int value = 0, digits = 0;
  while (at < upper.size() && std::isdigit(static_cast<unsigned char>(upper[at]))) {
    // A sixth digit drops the item, so 99999 is the largest value and the int cannot overflow.
    if (++digits > 5) return 0;
    value = value * 10 + (upper[at++] - '0');
  }
  return value;
}

}  // namespace

bool IsBrowsableAddress(std::string_view url) {
  std::string lower = Lower(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<WebPopup> ParseWebPopup(std::string_view text, const WorkArea& area) {
  const size_t first = text.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  WebPopup p;
  p.url = std::string(text.substr(0, first));
  std::string_view rest = text.substr(first + 1);
  const size_t second = rest.find('|');
  std::string_view field = second == std::string_view::npos ? std::string_view() : rest.substr(0, second);
  if (p.url.empty() || field.empty() || !IsBrowsableAddress(p.url)) return std::nullopt;

  const std::string upper = Upper(rest);
  p.width = WebPopupTextItem(upper, "WIDTH=");
  p.height = WebPopupTextItem(upper, "HEIGHT=");
  p.left = WebPopupTextItem(upper, "LEFT=");
  p.top = WebPopupTextItem(upper, "TOP=");
  const int areaWidth = std::max(0, area.right - area.left), areaHeight = std::max(0, area.bottom - area.top);
  p.width = std::min(p.width, areaWidth);
  p.height = std::min(p.height, areaHeight);
  // Needs the width already cut, so that the window fits. With an area from 0 to 1920, width 600
  // and LEFT=5000, left becomes 1320.
  p.left = std::clamp(p.left, area.left, std::max(area.left, area.right - p.width));
  p.top = std::clamp(p.top, area.top, std::max(area.top, area.bottom - p.height));
  return p;
}

}  // namespace nimui
