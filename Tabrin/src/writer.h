// The print document and its template: the print header's fields, the image
// list, the barcode markers and the template's placeholders. Pure text work,
// no files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tabrin {

struct PrintHeader {
  std::string margin_left, margin_right, margin_top, margin_bottom;  // inches
  std::string copies;
  std::string orientation;  // "1" portrait, anything else landscape
  std::string image_width;
  bool Portrait() const { return orientation == "1"; }
};

// The header from the first "<!--PMHEADERSTART" to the first "PMHEADEREND-->"
// after it; nullopt when either marker is missing.
std::optional<PrintHeader> ReadHeader(std::string_view html);

// The "$"-separated image locations, empty entries skipped, of any length.
std::vector<std::string> SplitImages(std::string_view list);

// Each "<!--BarCode<k>-->" (k = 1 .. images) becomes an image element of the header's width.
std::string PlaceImages(std::string html, const std::vector<std::string>& images, std::string_view width);

// The template (resource 2001, code-page text) with its placeholders filled.
std::string TemplateText();
std::string FillTemplate(std::string tmpl, const PrintHeader& header);

// Replaces every occurrence; what was put in is not searched again.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace tabrin
