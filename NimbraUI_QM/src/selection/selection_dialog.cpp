/*
 * Drives a certificate selection dialog. Proc offers each message to OtherMessage first, then
 * handles painting and list events and hands WM_COMMAND to Command, which filters it, serves the
 * fixed buttons and leaves the remainder to RouteLocation. Flags in f_ carry state between
 * messages: a mouse click noted in Proc is spent by the next mouse-only command, and the on-screen
 * keyboard flag decides how ReadSelectionPassword reads the field.
 */
#include "selection_dialog.h"

#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/comctl.h>
#include <plat/user.h>

#include <cstring>

#include "cert_find.h"
#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"
#include "location_switch.h"
#include "password_dialogs.h"
#include "select_state.h"

namespace nimui {
namespace {

// Where the caller's option block keeps its option word and cache locations.
constexpr size_t kOptionWordAt = 4108, kCacheLocationsAt = 4112;
// The record's random value buffer.
constexpr int kRecordRandomBytes = 40;

// Whether the command comes from the owner-drawn button (a location picture
// or arrow) that has the keyboard focus.
bool PressedFromTheKeyboard(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  // The low style bits hold the button type as one number, not separate flags, so they are masked
  // and compared whole.
  return control && GetFocus() == control &&
         (DWORD(GetWindowLongA(control, GWL_STYLE)) & BS_TYPEMASK) == DWORD(BS_OWNERDRAW);
}

}  // namespace

bool SelectionKeyStrokeActive(const SelectionDialogFlags& f) {
  return IsSecKeyAvailable() && IsKeyStrokeAvailable(unsigned(f.savedKeyStrokeOption)) && !IsZRNullKey();
}

// Does nothing unless the saved option is 4.
void RestartSelectionKeyStroke(HWND dialog, const SelectionDialogFlags& f) {
  if (f.savedKeyStrokeOption != 4) return;
  ReleaseSecKeyStroke();
  InitSecKeyStroke(dialog, 1, kSelectionPassword);
}

// The on-screen keyboard has precedence and its flag is cleared on use, so a second read falls to
// the key stroke module or the plain window text.
void ReadSelectionPassword(HWND dialog, SelectionDialogFlags& f, plat::SecretBuffer<128>& pwd) {
  HWND field = GetDlgItem(dialog, kSelectionPassword);
  if (f.virtualKeyboardUsed) {
    f.virtualKeyboardUsed = 0;
    GetPwdFromVirKey(field, pwd.data(), pwd.size());
  } else if (SelectionKeyStrokeActive(f)) {
    GetSecPassword(field, pwd.data(), pwd.size());
  } else {
    GetWindowTextA(field, pwd.data(), pwd.size());
  }
  pwd.Terminate();
}

// Copies 1 to 40 bytes; at 41, or with a null pointer, the record keeps its former value and
// length.
void StoreRecordRandom(CertKeyDerData* record, const unsigned char* data, int length) {
  if (!record || !record->pRandom || !data || length <= 0 || length > kRecordRandomBytes) return;
  std::memcpy(record->pRandom, data, size_t(length));
  record->nRandomLen = length;
}

// The block is read by byte offset, so it must reach past the field at 4112. A null block leaves
// both state fields as they were.
void ReadSelectionOptionBlock(const void* block, SelectUserCertState* s) {
  if (!block) return;
  std::memcpy(&s->opOption, static_cast<const char*>(block) + kOptionWordAt, sizeof s->opOption);
  std::memcpy(&s->cacheLocationMask, static_cast<const char*>(block) + kCacheLocationsAt, sizeof s->cacheLocationMask);
}

// locationMenus counts the location menus to destroy, in array order: 2 destroys the security and
// storage token menus and merely clears the phone handle. With all handles cleared, a second call
// destroys nothing.
void DestroySelectionMenus(SelectUserCertState* s, int locationMenus) {
  if (s->driveMenu) DestroyMenu(s->driveMenu);
  HMENU menus[3] = {s->securityTokenMenu, s->storageTokenMenu, s->phoneMenu};
  for (int i = 0; i < locationMenus && i < 3; ++i)
    if (menus[i]) DestroyMenu(menus[i]);
  s->driveMenu = s->securityTokenMenu = s->storageTokenMenu = s->phoneMenu = 0;
}

INT_PTR SelectionDialog::Proc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  INT_PTR other = 0;
  if (OtherMessage(dialog, msg, wp, lp, &other)) return other;
  switch (msg) {
    case WM_INITDIALOG: InitDialog(dialog); return FALSE;
    case WM_DESTROY: Destroy(dialog); return FALSE;
    case WM_PAINT:
      PaintBackground(dialog);
      // The flag drops before the message is sent, so the rectangle is drawn once, after the
      // background.
      if (f_.firstPaintFocusRect) {
        f_.firstPaintFocusRect = 0;
        SendMessageA(dialog, kDrawFocusMessage, kSelectionGroup, 0);
      }
      return TRUE;
    case WM_SHOWWINDOW: Shown(dialog); return FALSE;
    case WM_MOUSEACTIVATE:
      f_.mouseClickFlag = 1;
      // A dialog procedure gives its real answer through DWLP_MSGRESULT; 1 is MA_ACTIVATE, so the
      // click activates the window and still reaches the control.
      SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_DRAWITEM: return DrawLocationButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lp), int(wp), s_);
    case WM_NOTIFY:
      OnListViewNotify(dialog, reinterpret_cast<NMHDR*>(lp), int(wp), s_->certLocation,
                       ListKeepsDialog() ? &s_->hDlg : nullptr, s_);
      return TRUE;
    case kDrawFocusMessage: DrawFocusRectangle(dialog, int(wp)); return TRUE;
    case kEraseFocusMessage: EraseFocusRectangle(dialog, int(wp)); return TRUE;
    case WM_COMMAND: return Command(dialog, wp, lp);
    default: return FALSE;
  }
}

void SelectionDialog::PaintBackground(HWND dialog) { PaintBanner(dialog, s_->bannerPath); }

void SelectionDialog::Shown(HWND dialog) { FocusCheckedLocation(dialog, 3048, 0); }

void SelectionDialog::RestartKeyStroke(HWND dialog) { RestartSelectionKeyStroke(dialog, f_); }

// True means the command is swallowed. One recorded click lets one mouse-only command through; the
// flag is spent here so that a later focus move does not pass as a click.
bool SelectionDialog::DroppedWithoutClick(HWND dialog, int id) {
  if (!MouseOnly(id)) return false;
  if (f_.mouseClickFlag) {
    f_.mouseClickFlag = 0;
    return false;
  }
  // A picture or an arrow pressed from the keyboard (Enter or Space while it
  // shows the focus) acts as its click: the focus moving onto one presses
  // nothing, so only a radio's press can come from a mere focus move.
  if (PressedFromTheKeyboard(dialog, id)) return false;
  // A location radio the keyboard reached (Windows clicks it as it takes
  // the focus) switches nothing: its tick goes back to the medium in force,
  // so that the tick, the list and the status line name one medium; Enter
  // on the focused radio switches.
  for (int radio : kSelectLocationRadios)
    if (radio == id) TickMediumInForce(dialog, s_);
  return true;
}

void SelectionDialog::StartKeyStroke(HWND dialog) {
  if (!KeyStrokeModule()) return;
  InitSecKeyStroke(dialog, 1, kSelectionPassword);
  // SelectionKeyStrokeActive and RestartSelectionKeyStroke decide from this saved value, so it is
  // taken once the module has started.
  f_.savedKeyStrokeOption = GetSecKeyStrokeOpt();
}

void SelectionDialog::FitPasswordRow(HWND dialog, bool keyboardButton) {
  HWND field = GetDlgItem(dialog, kSelectionPassword);
  if (keyboardButton) {
    // Narrower and taller, not moved.
    RECT rc{}, wr{};
    // The client size becomes the new outer size: a client area of 125 by 16 gives a field 100
    // wide and 20 high. MoveWindow wants parent coordinates, hence ScreenToClient.
    GetClientRect(field, &rc);
    GetWindowRect(field, &wr);
    POINT at{wr.left, wr.top};
    ScreenToClient(dialog, &at);
    MoveWindow(field, at.x, at.y, rc.right - rc.left - 25, rc.bottom - rc.top + 4, TRUE);
  } else {
    ShowWindow(GetDlgItem(dialog, kKeyboardButton), SW_HIDE);
    EnableWindow(GetDlgItem(dialog, kKeyboardButton), FALSE);
  }
}

// Uses four consecutive text ids starting at firstText.
void SelectionDialog::SetUpList(HWND dialog, int firstText, bool wide) {
  HWND list = GetDlgItem(dialog, kCertListId);
  SetListViewColumn4(s_->hInstance, list, firstText, 95, firstText + 1, wide ? 205 : 130, firstText + 2, 75,
                     firstText + 3, wide ? 100 : 80);
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  LetKindColumnFit(list);
}

void SelectionDialog::View(HWND dialog) {
  const int row = GetListViewSelectedItem(GetDlgItem(dialog, kCertListId), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, 0);
  if (row < 0) return Notice(dialog, row == -1 ? 20124 : 20019);
  char kept[1024] = "";
  // The status text is saved and put back, so whatever OnCommandView leaves there is replaced; at
  // most 1023 characters survive.
  GetDlgItemTextA(dialog, kSelectionStatus, kept, sizeof kept);
  OnCommandView(dialog, s_);
  SetDlgItemTextA(dialog, kSelectionStatus, kept);
}

void SelectionDialog::Cancel(HWND dialog) {
  // The handles in cspl are closed here while the list still exists; the list's memory is left to
  // the state's release functions.
  if (s_->certLocation == 3) {
    CertKeyDataFree_CSP(s_->item.cspl, 0, 0);
    ReleaseCspOnCancel();
  }
  FreeLocationBitmaps(&s_->buttonImages);
  EndDialog(dialog, IDCANCEL);
}

void SelectionDialog::StartOnScreenKeyboard(HWND dialog) {
  f_.virtualKeyboardUsed = StartVirKeyBrdOnEdit(dialog, s_, kSelectionPassword) == 1;
  RestartKeyStroke(dialog);
}

void SelectionDialog::PasswordFieldEvent(HWND dialog, WPARAM wp) {
  // Focus returning to the field ends on-screen entry. Flag and text go together, so text typed by
  // hand afterwards is not read through the on-screen keyboard.
  if (HIWORD(wp) == EN_SETFOCUS && f_.virtualKeyboardUsed) {
    f_.virtualKeyboardUsed = 0;
    SetDlgItemTextA(dialog, kSelectionPassword, "");
  }
  if (PasswordEventClearsStatus()) SetDlgItemTextA(dialog, kSelectionStatus, "");
}

void SelectionDialog::AfterFailedFind(HWND dialog, int result, const char* error, const FailedFindRule& rule) {
  MessageBoxA(dialog, error, UiText(1216).c_str(), MB_OK);
  if (rule.showInStatus) SetDlgItemTextA(dialog, kSelectionStatus, error);
  // The rule picks which sign of result frees the record; 0 frees nothing either way.
  const bool freeIt = rule.freeWhenPositive ? result > 0 : result < 0;
  if (freeIt && s_->ppCertKeyDerData && *s_->ppCertKeyDerData) {
    ZRQV_FreeCertKeyDerData(*s_->ppCertKeyDerData);
    *s_->ppCertKeyDerData = nullptr;
  }
  // The count rises only for result 37752: with a limit of 3, the third such failure ends the
  // dialog.
  if (result == 37752 && ++s_->certPasswordFailCount >= s_->limitCertPassword) {
    FreeLocationBitmaps(&s_->buttonImages);
    EndDialog(dialog, rule.triesUsedUp);
  }
}

void SelectionDialog::RouteLocation(HWND dialog, WPARAM wp, LPARAM lp) {
  // Taken before the command runs, so that PinTriesUsedUpBy can tell what this command added. Its
  // check precedes the result test, so used-up tries win over IDOK.
  const int failsBefore = s_->pinFailCount;
  int result = 0;
  if (!OnLocationCommand(dialog, s_, kind_, wp, lp, &result)) return;
  if (PinTriesUsedUpBy(s_, failsBefore)) {
    FreeLocationBitmaps(&s_->buttonImages);
    EndDialog(dialog, pinTriesUsedUp_);
  } else if (result) {
    EndDialog(dialog, IDOK);
  }
}

INT_PTR SelectionDialog::Command(HWND dialog, WPARAM wp, LPARAM lp) {
  const int id = LOWORD(wp);
  if (Intercepted(dialog, id, lp) || DroppedWithoutClick(dialog, id)) return TRUE;
  switch (id) {
    case 3073: View(dialog); return TRUE;
    case 3223: OnCommandDel(dialog, s_); return TRUE;
    case 3224: Find(dialog); return TRUE;
    case 1017: case IDCANCEL: Cancel(dialog); return TRUE;
    case kKeyboardButton: StartOnScreenKeyboard(dialog); return TRUE;
    case kSelectionPassword: PasswordFieldEvent(dialog, wp); return TRUE;
    case IDOK: case 1007:
      // With the focus on a location radio, Enter switches the location, so the command goes to
      // RouteLocation instead of confirming.
      if (!LocationRadioHasFocus()) {
        Confirm(dialog);
        return TRUE;
      }
      break;
    default:
      if (OwnCommand(dialog, id)) return TRUE;
      break;
  }
  // 1007 is passed on as IDOK, so OnLocationCommand sees one id for both buttons.
  RouteLocation(dialog, id == 1007 ? IDOK : wp, lp);
  return TRUE;
}

}  // namespace nimui
