// A selection template decorated as the selection dialogs decorate theirs, on
// the signing state block, without media behind it: for looks and clicks.
#pragma once
#include <plat/user.h>

namespace nimui::test {
// Ends with the id of OK (1007) or Cancel (1017).
INT_PTR CALLBACK PreviewProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
}  // namespace nimui::test
