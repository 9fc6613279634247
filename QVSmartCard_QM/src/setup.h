// The set-up when the process loads the library: language and log.
#pragma once
#include <cstdint>

namespace zrsc {
// The "Lang" value of Torvane.cfg as read at load (0 none, -1 no file).
int LangSetting();
// The dialogs' language id: 1 gives 1042, 2 gives 1033, else the system's.
uint16_t DialogLanguage();
void SetDialogLanguage(uint16_t lang);
// Runs the whole set-up again (the load runs it once).
void RunLoadSetup();
// NT 6 or later, asked with VerifyVersionInfoA where the system has it.
bool IsNt6ForConfig();
}  // namespace zrsc
