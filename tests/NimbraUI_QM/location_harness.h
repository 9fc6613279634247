// A selection dialog (template 3016) for the location tests: its commands go
// to the location routing and the delete button to the delete handler; the
// three location menus and the list's columns are made as the real dialogs
// make them.
#pragma once
#include <NimbraUI_QM.h>
#include <SelectUserCertState.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <functional>

#include "cert_find.h"
#include "dialog_helpers.h"
#include "location_switch.h"
#include "select_state.h"

namespace nimui::test {

struct LocationHarness {
  SelectUserCertState* state;
  int kind;
  static INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) SetWindowLongPtrA(dlg, GWLP_USERDATA, lp);
    auto* t = reinterpret_cast<LocationHarness*>(GetWindowLongPtrA(dlg, GWLP_USERDATA));
    if (!t) return FALSE;
    SelectUserCertState* s = t->state;
    if (msg == WM_INITDIALOG) {
      s->hDlg = dlg;
      s->hInstance = nimui::ModuleHandle();
      const int b = s->locationOptions;
      nimui::CreateSecurityTokenMenu(s->hInstance, dlg, &s->securityTokenMenu, &s->securityTokenPopup, b);
      nimui::CreateStorageTokenMenu(s->hInstance, dlg, &s->storageTokenMenu, &s->storageTokenPopup, b);
      nimui::CreatePhoneMenu(s->hInstance, dlg, &s->phoneMenu, &s->phonePopup, b, s->phoneMenuOrder);
      // The columns the selection dialogs give their list; delete reads the row through them.
      SetListViewColumn4(s->hInstance, GetDlgItem(dlg, 3024), 1221, 95, 1222, 130, 1223, 75, 1224, 80);
      return TRUE;
    }
    if (msg == WM_COMMAND) {
      if (LOWORD(wp) == IDCANCEL) return EndDialog(dlg, IDCANCEL), TRUE;
      if (LOWORD(wp) == 3223) return nimui::OnCommandDel(dlg, s), TRUE;
      int end = 0;
      if (nimui::OnLocationCommand(dlg, s, t->kind, wp, lp, &end)) {
        if (end) EndDialog(dlg, IDOK);
        return TRUE;
      }
    }
    return FALSE;
  }
};

// Destroys the menus the harness built and forgets them.
inline void DestroyLocationMenus(SelectUserCertState* s) {
  for (HMENU* m : {&s->securityTokenMenu, &s->storageTokenMenu, &s->phoneMenu, &s->driveMenu}) {
    if (*m) DestroyMenu(*m);
    *m = 0;
  }
}

// Shows the harness on the state; `during` runs while it is up, then the
// dialog is cancelled if it is still open.
inline void RunLocationHarness(plat::testop::Operator& op, SelectUserCertState* s, int kind,
                               const std::function<void(plat::testop::Win&)>& during) {
  op.OnDialog(3016, [&](plat::testop::Win& w) {
    during(w);
    if (IsWindow(w.hwnd)) EndDialog(w.hwnd, IDCANCEL);
  });
  LocationHarness t{s, kind};
  DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(3016), 0, &LocationHarness::Proc, LPARAM(&t));
}

}  // namespace nimui::test
