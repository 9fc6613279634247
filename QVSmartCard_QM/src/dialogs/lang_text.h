// Texts of the dialogs, loaded by id from the language libraries.
#pragma once
#include <plat/user.h>

#include <string>

namespace zrsc {

// Loads text `text_id` in `language` (1042 Korean, else English). With a
// control id, sets that control of `dialog`; with `out`, copies the text
// there (size 0 with a control means 1,024). Answers the text's length, or
// -1 no language library, -2 no buffer, -3 no such text, -4 nowhere to put it.
int LoadText(int language, HWND dialog, UINT text_id, int control_id, char* out, unsigned size);

}  // namespace zrsc
