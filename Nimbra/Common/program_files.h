// The program-files folder as both log variants and the viewer find it.
#pragma once
#include <string>

namespace zrqv {
// The environment's "ProgramFiles" when set, else the system folder's drive
// followed by "\Program Files"; empty when neither gives one.
std::string ProgramFilesDir();
}  // namespace zrqv
