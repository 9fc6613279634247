// The engine's string table in Korean and English: the machine's language
// picks one (1042 Korean, every other one English).
#pragma once
#include <string>

namespace qmj {

bool MachineIsKorean();
// The text of a string id in the code page, or empty when the table has none.
std::string LoadEngineString(unsigned id);

}  // namespace qmj
