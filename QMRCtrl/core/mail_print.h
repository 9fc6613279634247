// Printing the mail HTML a page took from GetMailMsg, and the texts that tell
// how a print ended.
#pragma once
#include <plat/user.h>

#include <string>

namespace qmrctrl {

// The viewer's own print outcomes, beside the print manager's codes.
constexpr int kPrintNoPrintManager = -1;  // the print manager cannot be loaded or has no entry
constexpr int kPrintNoPrinter = -2;       // the machine has no default printer it can open

// Prints what a document view shows on the machine's default printer as one
// PDF job, through a scratch PDF at pdf_path (deleted after): TABRIN_PRINTED,
// kPrintNoPrinter, or the print manager's code for what failed.
int PrintViewOnDefaultPrinter(HWND view, const std::string& pdf_path);
// The same for a mail's HTML file, loaded into a hidden document view.
int PrintMailFile(const std::string& html_path);
// What the viewer tells the user for a print result code, in the viewer's language.
std::string PrintResultText(int code);
// Tells the user how a print ended, in a box owned by owner under the notice
// caption of the viewer's language; a failure is traced with its code.
void TellPrintResult(HWND owner, int code);

}  // namespace qmrctrl
