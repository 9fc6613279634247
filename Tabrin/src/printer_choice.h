// The printer choice (dialog 206) and the print settings a printer is given.
#pragma once
#include <plat/base.h>

#include <string>

namespace tabrin {

// The dialog's state, handed back to the print entry.
struct PrinterChoice {
  std::string default_name;  // the default printer when the dialog opened
  std::string chosen_name;
  int chosen_index = -1;
  bool chosen = false;
  bool any_ready = false;
};

// The state text of a whole status word: a single known bit has its text,
// every other word (0, or several bits) reads "Ready".
const char* StateText(DWORD status);

// Runs the dialog; IDOK only after a printer was chosen and made the default.
INT_PTR RunPrinterChoice(HWND owner, PrinterChoice& choice);

// 600 dpi and A4 become the printer's default settings: true on success.
bool ApplyPrintSettings(const std::string& printer);

// What a print changes of the machine's printers for itself (the default
// printer, a printer's stored settings), taken before and put back when the
// object goes, on every way out of the print, success or failure.
class PrinterSettingsKept {
 public:
  PrinterSettingsKept();  // takes the default printer
  ~PrinterSettingsKept();
  PrinterSettingsKept(const PrinterSettingsKept&) = delete;
  PrinterSettingsKept& operator=(const PrinterSettingsKept&) = delete;
  // Takes the printer's stored settings, before they change.
  void Keep(const std::string& printer);

 private:
  std::string default_;  // empty: there was none
  std::string printer_;
  std::string devmode_;  // the printer's stored settings, whole; empty: none taken
};

}  // namespace tabrin
