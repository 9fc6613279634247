// The text of a web popup ("URL|second field|WIDTH=n,HEIGHT=n,LEFT=n,TOP=n")
// as pages hand it over (phone session rows, the cloud module's install
// data). Read here once, so that the dialogs and the elevated broker judge it
// alike: only web addresses open, and the window stays on the work area.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace nimui {

// An address a browser may be given: http or https, no blank and no control
// character.
bool IsBrowsableAddress(std::string_view url);

struct WorkArea {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct WebPopup {
  std::string url;
  int left = 0, top = 0, width = 0, height = 0;  // width and height 0: the browser's own size
};

// The popup of a text, or nothing when it has no URL or no second field, or
// the URL is no web address. Geometry items are found in any case, in the
// second field too; a value is its leading digits (none: 0, more than five:
// the item is dropped), sizes are cut to the work area and the window is
// moved onto it.
std::optional<WebPopup> ParseWebPopup(std::string_view text, const WorkArea& area);

}  // namespace nimui
