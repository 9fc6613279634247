/*
 * Runs a dialog on the shared signing state: set up at start, closed by two buttons, other
 * messages left to the decoration code.
 */
#include "preview_dialog.h"

#include <NimbraUI_QM.h>

#include "decoration.h"
#include "select_state.h"
#include "templates.h"

namespace nimui::test {

INT_PTR CALLBACK PreviewProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  SelectUserCertState& s = nimui::sucSign;
  INT_PTR result = 0;
  switch (msg) {
    case WM_INITDIALOG: {
      nimui::DecorateSelectionDialog(dlg, &s);
      bool wide = plat::ui::DialogTemplateId(dlg) == nimui::kSelectDialogCloud;
      // Column widths total 475 on the cloud template, 380 otherwise.
      SetListViewColumn4(0, GetDlgItem(dlg, 3024), 1137, 95, 1138, wide ? 205 : 130, 1139, 75, 1140, wide ? 100 : 80);
      CheckDlgButton(dlg, 3048, BST_CHECKED);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == 1017 || LOWORD(wp) == 1007) {
        nimui::FreeLocationBitmaps(&s.buttonImages);
        EndDialog(dlg, LOWORD(wp));
      }
      return TRUE;
    default:
      // The call fills result before it is read; FALSE leaves the message to the dialog manager.
      return nimui::DecorationMessage(dlg, msg, wp, lp, &s, &result) ? result : FALSE;
  }
}

}  // namespace nimui::test
