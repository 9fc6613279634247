// The files of one print: the document and its template, written into a
// folder of the call's own in the user's temporary folder and deleted with it.
#pragma once

#include <optional>
#include <string>

#include "writer.h"

namespace tabrin {

class PrintFiles {
 public:
  // A fresh folder in the user's temporary folder; ok() false when none could be made.
  PrintFiles();
  ~PrintFiles();  // deletes every file of the call and the folder
  PrintFiles(const PrintFiles&) = delete;
  PrintFiles& operator=(const PrintFiles&) = delete;

  bool ok() const { return !folder_.empty(); }
  const std::string& folder() const { return folder_; }
  std::string DocumentPath() const { return folder_ + "\\pt.html"; }
  std::string TemplatePath() const { return folder_ + "\\tp.html"; }
  std::string PdfPath() const { return folder_ + "\\pt.pdf"; }

  // Writes the document (and the template when it has a print header): 0,
  // or 1000, 1001, 2001 or 3001 as prnPrint returns them.
  int Write(const char* html, const char* images);
  const std::optional<PrintHeader>& header() const { return header_; }

 private:
  std::string folder_;
  std::optional<PrintHeader> header_;
};

}  // namespace tabrin
