// The files of one print: the document and its template, written under
// names of the call's own into the user's temporary folder (where the viewer
// leaves the barcode images) and deleted when the call ends.
#pragma once

#include <optional>
#include <string>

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

  // Writes the document (and the template when it has a print header): 0,
  // or 1000, 1001, 2001 or 3001 as prnPrint returns them.
  int Write(const char* html, const char* images);
  const std::optional<PrintHeader>& header() const { return header_; }

  // An image of the document's folder by its name, any other as given.
  std::string InDocumentFolder(const std::string& image) const;

 private:
  std::string folder_, prefix_;
  std::optional<PrintHeader> header_;
};

}  // namespace tabrin
