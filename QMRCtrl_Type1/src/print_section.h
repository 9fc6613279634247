// The print section a mail's first part may carry: from "<!--START" on, "$"
// separated tokens where a token holding ".bmp" names the next image, the
// token after it is that image in Base64, and a token holding "END-->" ends
// the section. The section is never shown.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qmrctrl::t1 {

struct PrintImage {
  std::string name;  // as the mail writes it (blanks around it trimmed)
  std::string data;  // decoded
};

struct PrintSection {
  bool found = false;
  std::string shown;  // the text before "<!--START" (all of it without a section)
  std::vector<PrintImage> images;
};

PrintSection SplitPrintSection(std::string_view text);

}  // namespace qmrctrl::t1
