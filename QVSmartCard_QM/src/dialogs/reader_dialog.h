// Reader dialog 5041: the user picks one of several readers holding a card.
#pragma once
#include <string>
#include <vector>

namespace zrsc {
// Runs the dialog over `readers` (at most 10, in PC/SC order). Answers the
// dialog's end code (IDOK, IDCANCEL, or -1 when it could not be created);
// with IDOK `chosen` holds the selected reader.
long RunReaderDialog(const std::vector<std::string>& readers, std::string& chosen);
}  // namespace zrsc
