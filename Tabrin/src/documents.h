// The files of one print: the document and its template, written under
// names of the call's own into the user's temporary folder (where the viewer
// leaves the barcode images) and deleted when the call ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "writer.h"

namespace tabrin {

class PrintFiles {
 public:
  // Names no other file of the temporary folder has; ok() false without a temporary folder.
  PrintFiles();
  ~PrintFiles();  // deletes every file of the call
  PrintFiles(const PrintFiles&) = delete;
  PrintFiles& operator=(const PrintFiles&) = delete;

  bool ok() const { return !folder_.empty(); }
  const std::string& folder() const { return folder_; }
  std::string DocumentPath() const { return folder_ + "\\" + prefix_ + "pt.html"; }
  std::string TemplatePath() const { return folder_ + "\\" + prefix_ + "tp.html"; }
  std::string PdfPath() const { return folder_ + "\\" + prefix_ + "pt.pdf"; }

  // The document as it may be shown: code-page HTML with its images placed,
  // and the image names it may keep; nothing when it cannot be made safe.
  using Sanitizer = std::function<std::optional<std::string>(const std::string& html, const std::vector<std::string>& images)>;

  // Writes the document (and the template when it has a print header),
  // through `sanitize` once the header is read and the images are placed: 0,
  // or 1000, 1001, 2001 or 3001 as prnPrint returns them.
  int Write(const char* html, const char* images, const Sanitizer& sanitize);
  const std::optional<PrintHeader>& header() const { return header_; }

  // An image of the document's folder by its name, any other as given.
  std::string InDocumentFolder(const std::string& image) const;

 private:
  std::string folder_, prefix_;
  std::optional<PrintHeader> header_;
};

}  // namespace tabrin
