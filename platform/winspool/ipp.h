// The spooler's side of IPP: a printer's state, and one PDF job.
#pragma once
#include <plat/winspool.h>

#include <filesystem>
#include <optional>
#include <string>

#include "plat_winspool_seam.h"

namespace plat::spool {

// Asks the printer at uri (ipp:// or ipps://) for its state and reasons;
// nullopt when it does not answer.
std::optional<PrinterAnswer> AskPrinter(const std::string& uri);

struct JobOptions {
  std::string name_utf8;
  int copies = 1;
  bool collate = true;
  bool landscape = false;
  std::string media;  // IPP keyword, empty: the printer's own
  int resolution = 0; // dots per inch, 0: the printer's own
};

// Sends the file as one job, waiting while the printer is busy (bounded).
// The job id, or 0 with *error set (a Windows error code).
DWORD PrintPdf(const std::string& uri, const std::filesystem::path& pdf, const JobOptions& options, DWORD* error);

}  // namespace plat::spool
