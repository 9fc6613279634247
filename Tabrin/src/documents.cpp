#include "documents.h"

#include <plat/fs.h>
#include <plat/system.h>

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

PrintFiles::PrintFiles() {
  char temp[MAX_PATH] = "";
  DWORD n = GetTempPathA(sizeof temp, temp);
  if (n == 0 || n >= sizeof temp) return;
  std::string base(temp);
  if (!base.empty() && base.back() != '\\') base += '\\';
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "Tabrin%u_%u", unsigned(GetCurrentProcessId()), counter.fetch_add(1));
    if (CreateDirectoryA((base + name).c_str(), nullptr)) {
      folder_ = base + name;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

PrintFiles::~PrintFiles() {
  if (folder_.empty()) return;
  for (const std::string& f : {DocumentPath(), TemplatePath(), PdfPath()}) DeleteFileA(f.c_str());
  RemoveDirectoryA(folder_.c_str());
}

int PrintFiles::Write(const char* html, const char* images) {
  std::vector<std::string> list = SplitImages(images ? images : "");
  if (list.empty()) return TABRIN_NO_IMAGES;
  DeleteFileA(DocumentPath().c_str());
  if (!html || !*html) return TABRIN_NO_HEADER;
  File doc(DocumentPath());
  if (!doc.ok()) return TABRIN_DOCUMENT_FAILED;
  std::string_view text(html);
  header_ = ReadHeader(text);
  if (header_ && !File(TemplatePath()).Write(FillTemplate(TemplateText(), *header_))) return TABRIN_TEMPLATE_FAILED;
  if (!doc.Write(PlaceImages(std::string(text), list, header_ ? header_->image_width : std::string())))
    return TABRIN_DOCUMENT_FAILED;
  return header_ ? TABRIN_PRINTED : TABRIN_NO_HEADER;
}

}  // namespace tabrin
