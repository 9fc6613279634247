/*
 * Turns the caller's HTML and image list into the files of one print. The constructor picks free
 * names in the temporary folder, Write fills the template and then the document, and the
 * destructor deletes whatever lies under the three names. The header that Write reads stays
 * available for laying out the page.
 */
#include "documents.h"

#include <plat/fs.h>
#include <plat/system.h>
#include <plat/text.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <Tabrin.h>

namespace tabrin {
namespace {

struct File {
  explicit File(const std::string& path)
      : h(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0)) {}
  ~File() {
    if (ok()) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  bool Write(std::string_view text) {
    DWORD written = 0;
    return ok() && WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
  }
  HANDLE h;
};

}  // namespace

std::string PrintFiles::InDocumentFolder(const std::string& image) const {
  // The document control reaches the files of the document's own folder by
  // their names; the viewer hands over the full paths of the images it
  // wrote there.
  std::string prefix = folder_ + "\\";
  // A path no longer than the prefix has no name after it and comes back unchanged. With the
  // folder C:\T, C:\T\a.bmp becomes a.bmp, while C:\T\sub\a.bmp stays whole because a separator
  // remains.
  if (image.size() <= prefix.size() || plat::CompareNoCase(image.substr(0, prefix.size()), prefix) != 0) return image;
  std::string name = image.substr(prefix.size());
  return name.find_first_of("\\/") == std::string::npos ? name : image;
}

PrintFiles::PrintFiles() {
  char temp[MAX_PATH] = "";
  DWORD n = GetTempPathA(sizeof temp, temp);
  // GetTempPathA returns the size it needs when the buffer is too small, so that case also leaves
  // folder_ empty and ok() false.
  if (n == 0 || n >= sizeof temp) return;
  std::string folder(temp);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char prefix[64];
    // The process id keeps processes apart; the counter keeps calls and attempts within one
    // process apart.
    std::snprintf(prefix, sizeof prefix, "Tabrin%u_%u_", unsigned(GetCurrentProcessId()), counter.fetch_add(1));
    folder_ = folder;
    prefix_ = prefix;
    bool taken = false;
    for (const std::string& f : {DocumentPath(), TemplatePath(), PdfPath()})
      taken = taken || GetFileAttributesA(f.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!taken) return;
  }
  // All hundred names were taken: the empty folder makes ok() false and keeps the destructor from
  // deleting files this call did not create.
  folder_.clear();
}

PrintFiles::~PrintFiles() {
  if (folder_.empty()) return;
  for (const std::string& f : {DocumentPath(), TemplatePath(), PdfPath()}) DeleteFileA(f.c_str());
}

int PrintFiles::Write(const char* html, const char* images, const Sanitizer& sanitize) {
  std::vector<std::string> list = SplitImages(images ? images : "");
  if (list.empty()) return TABRIN_NO_IMAGES;
  DeleteFileA(DocumentPath().c_str());
  if (!html || !*html) return TABRIN_NO_HEADER;
  // Opened without sharing, so the control can read the document only after Write has returned and
  // doc has closed it.
  File doc(DocumentPath());
  if (!doc.ok()) return TABRIN_DOCUMENT_FAILED;
  std::string_view text(html);
  header_ = ReadHeader(text);
  if (header_ && !File(TemplatePath()).Write(FillTemplate(TemplateText(), *header_))) return TABRIN_TEMPLATE_FAILED;
  for (std::string& image : list) image = InDocumentFolder(image);
  // The document is the sender's HTML: it is printed only as the sanitiser leaves it.
  auto shown = sanitize ? sanitize(PlaceImages(std::string(text), list, header_ ? header_->image_width : std::string()), list)
                        : std::nullopt;
  if (!shown || !doc.Write(*shown)) return TABRIN_DOCUMENT_FAILED;
  return header_ ? TABRIN_PRINTED : TABRIN_NO_HEADER;
}

}  // namespace tabrin
