// The viewer control's rendering text rules on arbitrary input: the cid
// rewrite, part-name reduction, charset matching and default-page image
// rewrite, and the reading of a type-header result, with the properties each
// must keep.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine.h"
#include "render_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Three fields split at the first two NULs: text, content id, path.
  const size_t a = in.find('\0');
  const std::string_view text = in.substr(0, a);
  const std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  const size_t b = rest.find('\0');
  const std::string_view cid = rest.substr(0, b);
  const std::string_view path = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  std::string html = qmrctrl::RewriteCidReference(text, cid, path);
  // A pattern that the URL cannot recreate is gone afterwards.
  std::string pattern = "cid:" + std::string(cid);
  if (!pattern.empty() && pattern.back() == '>') pattern.pop_back();
  const std::string url = qmrctrl::FileUrl(path);
  if (pattern.size() > 4 && url.find(pattern) == std::string::npos && html.find(pattern) != std::string::npos) std::abort();

  // A reduced name is one plain component, never a way out of the folder.
  const std::string name = qmrctrl::ReducePartName(in);
  if (name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..") std::abort();

  auto yes = [](const char*) { return true; };
  auto any = [](unsigned) { return true; };
  const int row = qmrctrl::MatchCharsetRow(text, yes, yes);
  size_t rows = 0;
  const qmrctrl::CharsetRow* table = qmrctrl::CharsetTable(&rows);
  if (row >= int(rows)) std::abort();
  const int cp = qmrctrl::CodePageForCharset(text, yes, yes, any, any);
  if ((row < 0 && cp != 0) || (row >= 0 && unsigned(cp) != table[row].code_page)) std::abort();

  (void)qmrctrl::RewriteDefaultImages(text, path);

  // A type-header result read apart: the type header line, then the result
  // past the mail's header text, whatever the two texts hold.
  if (auto apart = qmrctrl::engine::TypeHeaderContent(text, rest)) {
    if (!apart->starts_with("SMIMETYPE: ")) std::abort();
    const size_t line = apart->find("\r\n");
    if (line == std::string::npos || !rest.ends_with(std::string_view(*apart).substr(line + 2))) std::abort();
  }
  return 0;
}
