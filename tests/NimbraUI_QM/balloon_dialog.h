// The selection template with a few certificate rows (rows 0 and 2 expire
// soon) and both balloons, as the selection dialogs set them up.
#pragma once
#include <plat/user.h>

namespace nimui::test {
void FillBalloonRows(HWND list);
// Ends with Cancel (1017).
INT_PTR CALLBACK BalloonDialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
}  // namespace nimui::test
