// Printing the mail HTML a page took from GetMailMsg, and the texts that tell
// how a print ended.
#pragma once
#include <string>

namespace qmrctrl {

// Prints a mail's HTML file on the machine's default printer as one PDF job:
// TABRIN_PRINTED, or the print manager's code for what failed.
int PrintMailFile(const std::string& html_path);
// What the viewer tells the user for a print manager's result code.
std::string PrintResultText(int code);

}  // namespace qmrctrl
