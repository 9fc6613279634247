/*
 * Prepares the two texts of a print, the document and the template that lays it out. ReadHeader
 * takes the header's values out of the document as raw text; SplitImages and PlaceImages put the
 * listed images where the barcode markers stand, at the header's width. TemplateText and
 * FillTemplate make the template from the same header. No state is kept between calls, and a
 * header value or image location is escaped, turned into a number or mapped to a fixed word only
 * when it is written.
 */
#include "writer.h"

#include <plat/text.h>

#include <cstdio>
#include <cstdlib>

namespace tabrin {
namespace {

constexpr std::string_view kStart = "<!--PMHEADERSTART";
constexpr std::string_view kEnd = "PMHEADEREND-->";

// The value of a name=value field, or the whole field without "=".
std::string ValueOf(std::string_view field) {
  // Only the first "=" separates name from value: "a=b=c" gives "b=c".
  size_t eq = field.find('=');
  return std::string(eq == std::string_view::npos ? field : field.substr(eq + 1));
}

// Image locations and widths come from the document's sender: they stay
// attribute values whatever they hold.
std::string Attribute(std::string_view v) {
  std::string out;
  // Each input character is looked at once, so the ampersand of an entity written here is not
  // escaped again. The single quote has to be covered because PlaceImages puts the values between
  // single quotes.
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Resource 2001: the print template. Its script stands for the browser's
// print engine: pages of 8.26 x 11.69 inches (exchanged for landscape) less
// the margins, collated copies, the job named by its job name, no prompt.
constexpr const char* kTemplate2001 = R"tpl(<HTML XMLNS:IE>
<HEAD>
<?IMPORT NAMESPACE="IE" IMPLEMENTATION="#default">
<META http-equiv="Content-Type" content="text/html; charset=euc-kr">
<STYLE TYPE="text/css">
.pagestyle { background: white; border: none; margin: 0; width: <!--widthsize-->in; height: <!--heightsize-->in; }
.layoutstyle { margin-left: <!--marginleft-->in; margin-right: <!--marginright-->in; margin-top: <!--margintop-->in; margin-bottom: <!--marginbottom-->in; }
</STYLE>
<SCRIPT LANGUAGE="JScript">
var jobName = "<!--jobname-->";
var orientation = "<!--orientation-->";
var copies = <!--copies-->;
var pageWidth = <!--widthsize-->, pageHeight = <!--heightsize-->;
var marginLeft = <!--marginleft-->, marginRight = <!--marginright-->;
var marginTop = <!--margintop-->, marginBottom = <!--marginbottom-->;
var printType = "NoPrompt";
var started = false;
function SetStyles() {
  if (orientation == "landscape") { var t = pageWidth; pageWidth = pageHeight; pageHeight = t; }
  var sheet = document.styleSheets.length ? document.styleSheets[0] : null;
  if (sheet == null) { alert("인쇄 시 오류 발생"); return false; }
  sheet.addRule(".pagestyle", "width:" + pageWidth + "in; height:" + pageHeight + "in;");
  sheet.addRule(".layoutstyle", "width:" + (pageWidth - marginLeft - marginRight) + "in; height:" +
                (pageHeight - marginTop - marginBottom) + "in;");
  printer.collate = true;
  printer.copies = copies;
  return true;
}
function AddPage(n) {
  var html = "<IE:DEVICERECT ID='page" + n + "' MEDIA='print' CLASS='pagestyle'>" +
             "<IE:LAYOUTRECT ID='layout" + n + "' ONLAYOUTCOMPLETE='OnLayout()' CLASS='layoutstyle'" +
             (n == 1 ? " CONTENTSRC='document'" : "") + " NEXTRECT='layout" + (n + 1) + "'/></IE:DEVICERECT>";
  pages.insertAdjacentHTML("beforeEnd", html);
}
function OnLoad() { if (SetStyles()) AddPage(1); }
function OnLayout() {
  if (event.contentOverflow) AddPage(pages.children.length + 1); else window.setTimeout("Print()", 100);
}
function Print() {
  if (printType == "Prompt") { if (printer.showPrintDialog()) PrintPages(); }
  else if (printType == "NoPrompt") PrintPages();
}
function PrintPages() {
  if (layout1.contentDocument.readyState != "complete") { window.setTimeout("PrintPages()", 100); return; }
  if (started) return;
  started = true;
  printer.startDoc(jobName);
  for (var i = 1; i <= pages.children.length; i++) printer.printPage(document.getElementById("page" + i));
  printer.stopDoc();
  window.close();
}
</SCRIPT>
<IE:TEMPLATEPRINTER ID="printer"/>
</HEAD>
<BODY ONLOAD="OnLoad()"><DIV ID="pages"></DIV></BODY>
</HTML>
)tpl";

}  // namespace

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text is found at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search goes on behind the inserted text, so replacing "a" by "aa" ends as well.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::optional<PrintHeader> ReadHeader(std::string_view html) {
  size_t start = html.find(kStart);
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = html.find(kEnd, start + kStart.size());
  if (end == std::string_view::npos) return std::nullopt;
  // The body starts right behind the start marker. A blank there lands in the first field's name,
  // which ValueOf drops if the field has a "=".
  std::string_view body = html.substr(start + kStart.size(), end - start - kStart.size());
  // A ">" inside the header ends it.
  body = body.substr(0, body.find('>'));
  std::vector<std::string> values;
  // Fields count by position, their names are not compared. "x=0.5$y=0.7" gives "0.5" and "0.7";
  // whatever follows the tenth field is ignored.
  while (values.size() < 10) {
    size_t sep = body.find('$');
    values.push_back(ValueOf(body.substr(0, sep)));
    if (sep == std::string_view::npos) break;
    body.remove_prefix(sep + 1);
  }
  // A short header is filled up with empty values, so the fixed indexes below, up to 9, stay in
  // range.
  values.resize(10);
  PrintHeader h;
  h.margin_left = values[0];
  h.margin_right = values[1];
  h.margin_top = values[2];
  h.margin_bottom = values[3];
  h.copies = values[4];
  // Positions 5, 7 and 8 are read but not used; they still have to be counted to reach the
  // orientation and the width.
  h.orientation = values[6];
  h.image_width = values[9];
  return h;
}

std::vector<std::string> SplitImages(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t sep = list.find('$');
    std::string_view entry = list.substr(0, sep);
    // Skipped entries take no number: "a$$b$" gives a and b, and b belongs to marker 2, not 3.
    if (!entry.empty()) out.emplace_back(entry);
    if (sep == std::string_view::npos) break;
    list.remove_prefix(sep + 1);
  }
  return out;
}

std::string PlaceImages(std::string html, const std::vector<std::string>& images, std::string_view width) {
  std::string w = Attribute(width);
  for (size_t k = 1; k <= images.size(); ++k) {
    // Markers count from 1, the vector from 0. The closing dashes belong to the search text, so
    // marker 1 does not match the beginning of marker 10. Markers beyond the last image stay in
    // the document as HTML comments.
    std::string marker = "<!--BarCode" + std::to_string(k) + "-->";
    // Attribute leaves no "<" in a location, so an inserted element cannot contain a later marker
    // that the next round would replace.
    std::string element = "<img src='" + Attribute(images[k - 1]) + "' width='" + w + "' border='0'>";
    ReplaceAll(html, marker, element);
  }
  return html;
}

// The template declares euc-kr and holds Korean text, so it has to leave here as code-page text,
// not UTF-8.
std::string TemplateText() { return plat::Utf8ToAnsi(kTemplate2001); }

namespace {

// The header's values come from the mail and the template puts them into
// script: only the numbers the print itself reads from them are written.
std::string TemplateInches(const std::string& value) {
  char text[32];
  // atof reads the leading number and drops the rest: "0.50in" is written as 0.5, and text without
  // a number as 0.
  std::snprintf(text, sizeof text, "%g", std::atof(value.c_str()));
  return text;
}

std::string TemplateCopies(const std::string& value) {
  const int copies = std::atoi(value.c_str());
  // Keeps the count within 1 to 999: an empty value reads as 0 and prints one copy, "5000" becomes
  // 999.
  return std::to_string(copies < 1 ? 1 : copies > 999 ? 999 : copies);
}

}  // namespace

std::string FillTemplate(std::string tmpl, const PrintHeader& h) {
  // Converted like the template itself, since one text must not mix two encodings.
  ReplaceAll(tmpl, "<!--jobname-->", plat::Utf8ToAnsi("문서"));
  // The script compares with the word "landscape", so the spelling has to match. A header without
  // an orientation gives landscape.
  ReplaceAll(tmpl, "<!--orientation-->", h.Portrait() ? "portrait" : "landscape");
  ReplaceAll(tmpl, "<!--copies-->", TemplateCopies(h.copies));
  // Both sizes are written in portrait order even for landscape, because SetStyles in the template
  // exchanges them; exchanging them here too would undo that.
  ReplaceAll(tmpl, "<!--widthsize-->", "8.26");
  ReplaceAll(tmpl, "<!--heightsize-->", "11.69");
  ReplaceAll(tmpl, "<!--marginleft-->", TemplateInches(h.margin_left));
  ReplaceAll(tmpl, "<!--marginright-->", TemplateInches(h.margin_right));
  ReplaceAll(tmpl, "<!--margintop-->", TemplateInches(h.margin_top));
  ReplaceAll(tmpl, "<!--marginbottom-->", TemplateInches(h.margin_bottom));
  return tmpl;
}

}  // namespace tabrin
