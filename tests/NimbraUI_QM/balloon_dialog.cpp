/*
 * Runs the selection dialog with three certificate rows whose dates are counted from today.
 * WM_INITDIALOG prepares the columns and the shared sucSign state first, then fills the list, and
 * creates the balloons once their controls are there. From then on the list's notifications go to
 * OnListViewNotify with that same state, and command 1017 frees the bitmaps and ends the dialog.
 */
#include "balloon_dialog.h"

#include <NimbraUI_QM.h>
#include <plat/comctl.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "balloon.h"
#include "decoration.h"
#include "dialog_helpers.h"
#include "list_views.h"
#include "select_state.h"

namespace nimui::test {
namespace {
std::string Day(int days) {
  std::time_t t = std::time(nullptr) + std::time_t(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return out;
}
}  // namespace

// Rows 0 and 2 expire soon (image 2), row 1 does not.
void FillBalloonRows(HWND list) {
  // Counted from now, so the rows stay equally far from expiry on whatever day the program runs.
  const std::string dates[] = {Day(10), Day(200), Day(12)};
  for (int i = 0; i < 3; ++i) {
    std::string user = "user" + std::to_string(i), dn = "cn=" + user;
    nimui::SetListViewItem(list, "1.2.3", user.c_str(), dates[i].c_str(), "ca", dn.c_str(), i);
  }
}

INT_PTR CALLBACK BalloonDialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  SelectUserCertState& s = nimui::sucSign;
  switch (msg) {
    case WM_INITDIALOG: {
      HWND list = GetDlgItem(dlg, nimui::kCertListId);
      s.hDlg = dlg;
      nimui::LoadLocationBitmaps(nimui::ModuleHandle(), list, &s.buttonImages, "");
      SetListViewColumn4(0, list, 1137, 95, 1138, 130, 1139, 75, 1140, 80);
      SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
      for (int k = 0; k < 8; ++k) s.sortStates[k] = 16;
      s.listIdle = 1;
      FillBalloonRows(list);
      nimui::CreateInfoBalloon(dlg);
      nimui::CreateCapslockBalloon(dlg, 3013, 10057, 10058);
      SetFocus(GetDlgItem(dlg, 3013));
      // FALSE tells the dialog manager to leave the focus alone; TRUE would replace the focus just
      // set on 3013 with the default one.
      return FALSE;
    }
    case WM_NOTIFY:
      return nimui::OnListViewNotify(dlg, reinterpret_cast<NMHDR*>(lp), int(wp), 0, &s.hDlg, &s);
    case WM_COMMAND:
      if (LOWORD(wp) == 1017) {
        nimui::FreeLocationBitmaps(&s.buttonImages);
        EndDialog(dlg, 1017);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace nimui::test
