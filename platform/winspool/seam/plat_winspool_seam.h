// Test seam of the spooler: what a printer answers when asked for its state,
// set by a test in place of the printer's own answer, and the table that turns
// an IPP answer into a status word.
#pragma once
#include <plat/base.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::spool {

// IPP "printer-state" (3 idle, 4 processing, 5 stopped) and "printer-state-reasons".
struct PrinterAnswer {
  int state = 3;
  std::vector<std::string> reasons;
};

// The PRINTER_STATUS word of an answer; nullopt (no answer) reads offline.
PLAT_CXX DWORD StatusOfAnswer(const std::optional<PrinterAnswer>& answer);

// From now on the printer (by name) answers this (nullopt: it is asked again).
PLAT_CXX void SetAnswerForTest(std::string_view printer, std::optional<PrinterAnswer> answer);
// Or reports this whole status word, as a driver may set several bits.
PLAT_CXX void SetStatusWordForTest(std::string_view printer, std::optional<DWORD> word);
// Forgets every answer and word set above.
PLAT_CXX void ClearTestAnswers();

}  // namespace plat::spool
