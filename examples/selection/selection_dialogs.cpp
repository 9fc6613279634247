// The certificate dialogs library's selection templates on the screen, as its
// selection dialogs decorate them (banner, location buttons and tooltips,
// texts in the language asked for, the list's columns), with no media behind
// them: run with NIMBRA_PRESENT=1 on a display (see examples/README.md).
//   selection_dialogs [1042|1033] [banner.bmp as a Windows path]
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoration.h"
#include "dialog_helpers.h"
#include "select_state.h"
#include "templates.h"

namespace {

INT_PTR CALLBACK SelectionProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  SelectUserCertState& s = nimui::sucSign;
  INT_PTR result = 0;
  switch (msg) {
    case WM_INITDIALOG: {
      nimui::DecorateSelectionDialog(dlg, &s);
      bool wide = plat::ui::DialogTemplateId(dlg) == nimui::kSelectDialogCloud;
      SetListViewColumn4(0, GetDlgItem(dlg, 3024), 1137, 95, 1138, wide ? 205 : 130, 1139, 75, 1140, wide ? 100 : 80);
      CheckDlgButton(dlg, 3048, BST_CHECKED);
      nimui::ShowPasswordRow(0, 0, dlg, s.hInstance);
      return TRUE;
    }
    case WM_SHOWWINDOW:
      nimui::FocusCheckedLocation(dlg, 3048, 0);
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wp) == 1017 || LOWORD(wp) == 1007 || LOWORD(wp) == IDCANCEL) {
        nimui::FreeLocationBitmaps(&s.buttonImages);
        EndDialog(dlg, LOWORD(wp));
      }
      return TRUE;
    default:
      return nimui::DecorationMessage(dlg, msg, wp, lp, &s, &result) ? result : FALSE;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* present = std::getenv("NIMBRA_PRESENT");
  const char* display = std::getenv("DISPLAY");
  if (!present || std::strcmp(present, "1") != 0 || !display || !*display) {
    std::fprintf(stderr, "selection_dialogs shows its dialogs on a display: run it with NIMBRA_PRESENT=1 and DISPLAY set\n");
    return 2;
  }
  ZRQV_SetLanguage(argc > 1 ? std::atoi(argv[1]) : 1042);
  for (int id : {nimui::kSelectDialog, nimui::kSelectDialogCloud}) {
    std::memset(&nimui::sucSign, 0, sizeof nimui::sucSign);
    nimui::sucSign.hInstance = nimui::ModuleHandle();
    if (argc > 2) {
      std::snprintf(nimui::sucSign.bannerPath, sizeof nimui::sucSign.bannerPath, "%s", argv[2]);
      nimui::GetSkinFolder(nimui::sucSign.skinFolder, argv[2]);
    }
    DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(id), 0, SelectionProc, 0);
  }
  return 0;
}
