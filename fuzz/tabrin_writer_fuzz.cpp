// The print manager's reading of a document's print header and of the image
// list, and the document and template it writes from them. The input is the
// image list, a NUL, then the document.
#include <writer.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string list(all.substr(0, nul));
  std::string html(nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1));

  auto images = tabrin::SplitImages(list);
  for (const std::string& image : images)
    if (image.empty() || image.find('$') != std::string::npos) std::abort();
  auto header = tabrin::ReadHeader(html);
  std::string doc = tabrin::PlaceImages(html, images, header ? header->image_width : std::string());
  // Every marker of an image given is replaced, and no image text makes one.
  for (size_t k = 1; k <= images.size(); ++k)
    if (doc.find("<!--BarCode" + std::to_string(k) + "-->") != std::string::npos) std::abort();
  if (header) {
    std::string tmpl = tabrin::FillTemplate(tabrin::TemplateText(), *header);
    if (tmpl.find("<!--copies-->") != std::string::npos && header->copies.find("<!--copies-->") == std::string::npos)
      std::abort();
  }
  return 0;
}
