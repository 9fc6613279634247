// The attachment choices: open or save one file, save several into a folder.
#pragma once
#include <plat/base.h>

#include <cstdint>

namespace qmrui {

constexpr size_t kNameMax = 1023;  // characters of a file name or the folder

// 1 confirmed (*choice: 1 open, 0 save), 0 cancelled or failed, -1 busy.
int ChooseOpenSave(const char* name, int32_t* choice);
// 1 confirmed: the selected names in list order joined with ";" into
// out_list (the caller's buffer is at least as long as names) and the folder
// into out_folder (1,024 bytes); 0 cancelled or failed, -1 busy. Names
// longer than 1,023 characters are not listed.
int ChooseMultiSave(const char* names, char* out_list, char* out_folder);

}  // namespace qmrui
