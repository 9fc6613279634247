// The viewer's configuration file QMJ.cfg: lines of a key, blanks or tabs and
// a value; keys match case-sensitively at the start of a line; the last one wins.
#pragma once
#include <QMRLib.h>

#include <string_view>

namespace qmj {

// Fills cfg (zeroed first) from the file's bytes. A text longer than its
// field is cut at a character boundary of the code page.
void ParseQmjConfig(std::string_view text, QmjConfig& cfg);
// 0, or -1 when the file (a Windows path) cannot be opened; cfg is zeroed either way.
int ReadQmjConfig(const char* path, QmjConfig& cfg);

}  // namespace qmj
