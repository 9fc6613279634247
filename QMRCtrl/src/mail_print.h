// Printing the mail HTML a page took from GetMailMsg, and the texts that tell
// how a print ended.
#pragma once
#include <plat/user.h>

#include <string>

namespace qmrctrl {

// Prints what a document view shows on the machine's default printer as one
// PDF job, through a scratch PDF at pdf_path (deleted after): TABRIN_PRINTED,
// or the print manager's code for what failed.
int PrintViewOnDefaultPrinter(HWND view, const std::string& pdf_path);
// The same for a mail's HTML file, loaded into a hidden document view.
int PrintMailFile(const std::string& html_path);
// What the viewer tells the user for a print manager's result code.
std::string PrintResultText(int code);

}  // namespace qmrctrl
