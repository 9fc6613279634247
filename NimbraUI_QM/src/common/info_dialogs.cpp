// The one-line wait window and the issuer's policy notice. The notice opens
// the CPS address only through the browser helper, which refuses anything
// but an http or https address.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/gdi.h>
#include <plat/text.h>
#include <plat/user.h>

#include <span>
#include <string>

#include "dialog_helpers.h"
#include "frame.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// The wait window and the notice are built from the in-memory templates below. The Korean captions
// in them are placeholders that the dialog procedures overwrite at WM_INITDIALOG with texts of the
// current language.
constexpr int kWaitDialog = 3086, kWaitText = 3015, kWaitCaption = 1278, kCaptionBytes = 50;
// 3102 serves twice without a clash: once as a template id, once as a control id inside that
// template.
constexpr int kNoticeDialog = 3102, kNoticeText = 3104, kPolicyButton = 3102;
constexpr int kNoticeTitle = 1348, kPolicyButtonText = 1349, kInfoDialogsOkText = 1107;

const DialogControl kWait[] = {
    {"STATIC", "", kWaitText, SS_CENTER, 7, 14, 186, 20},
};
const DialogControl kNotice[] = {
    {"EDIT", "", kNoticeText, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER, 7, 7, 246, 96},
    {"BUTTON", "정책 전문 보기", kPolicyButton, BS_PUSHBUTTON | WS_TABSTOP, 7, 110, 90, 14},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 203, 110, 50, 14},
};
const DialogTemplate kInfoTemplates[] = {
    {kWaitDialog, "잠시 기다려 주십시오", WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 0, 0, 200, 44,
     "굴림", 9, kWait},
    {kNoticeDialog, "발급기관 정책", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 260, 131,
     "굴림", 9, kNotice},
};
PLAT_DIALOG_TEMPLATES(kInfoTemplates);

// Acts on WM_INITDIALOG alone, so no button or close box ends this modeless window: whoever holds
// the handle from ZRGUI_Show_Info must destroy it. lp is the message text, needed only during
// creation because the control keeps its own copy.
INT_PTR CALLBACK WaitProc(HWND dlg, UINT msg, WPARAM, LPARAM lp) {
  if (msg != WM_INITDIALOG) return FALSE;
  char caption[kCaptionBytes + 1] = "";
  plat::FillField(std::span(caption), UiText(kWaitCaption));
  SetWindowTextA(dlg, caption);
  SetDlgItemTextA(dlg, kWaitText, reinterpret_cast<const char*>(lp));
  ApplyDefaultFont(dlg);
  ApplyDefaultFont(GetDlgItem(dlg, kWaitText));
  return TRUE;
}

// Borrowed pointers, either of which may be null. The struct lives on ShowIssuerInfo's stack,
// which is enough because the modal call returns only after the dialog has ended.
struct InfoDialogsNotice {
  const char* text;
  const char* cps;
};

INT_PTR CALLBACK NoticeProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      auto* n = reinterpret_cast<const InfoDialogsNotice*>(lp);
      // Kept in the dialog so that the later WM_COMMAND for the policy button can reach the
      // address.
      SetWindowLongPtrA(dlg, DWLP_USER, lp);
      SetWindowTextA(dlg, UiText(kNoticeTitle).c_str());
      SetDlgItemTextA(dlg, kPolicyButton, UiText(kPolicyButtonText).c_str());
      SetDlgItemTextA(dlg, IDOK, UiText(kInfoDialogsOkText).c_str());
      for (HWND w : {dlg, GetDlgItem(dlg, kNoticeText), GetDlgItem(dlg, kPolicyButton), GetDlgItem(dlg, IDOK)})
        ApplyDefaultFont(w);
      SetDlgItemTextA(dlg, kNoticeText, n->text ? n->text : "");
      EnableWindow(GetDlgItem(dlg, kPolicyButton), n->cps && *n->cps);
      return TRUE;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      // A read-only edit asks for its colours with WM_CTLCOLORSTATIC, not WM_CTLCOLOREDIT, hence
      // both cases. Other controls get FALSE and keep the system colours. The stock brush returned
      // below is never deleted.
      if (HWND(lp) != GetDlgItem(dlg, kNoticeText)) return FALSE;
      SetTextColor(HDC(wp), RGB(0, 0, 0));
      SetBkColor(HDC(wp), RGB(255, 255, 255));
      return INT_PTR(GetStockObject(WHITE_BRUSH));
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      if (id == kPolicyButton) {
        auto* n = reinterpret_cast<const InfoDialogsNotice*>(GetWindowLongPtrA(dlg, DWLP_USER));
        if (n && n->cps) OpenUrlInDefaultBrowser(dlg, n->cps);
        return TRUE;
      }
      if (id == IDOK) {
        // The OK button ends with IDCANCEL too, so ShowIssuerInfo returns 2 after a normal close.
        EndDialog(dlg, IDCANCEL);
        return TRUE;
      }
      return TRUE;  // the close box (IDCANCEL) does nothing
    }
    default:
      return FALSE;
  }
}

}  // namespace
}  // namespace nimui

// The language is set first because WaitProc loads its caption while CreateDialogParamA is still
// running. The template is WS_VISIBLE, so no ShowWindow is needed. Returns the window, or null
// when it could not be created.
UI_API HWND ZRGUI_Show_Info(WORD language, HWND parent, const char* message) {
  ZRQV_SetLanguage(language);
  return CreateDialogParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kWaitDialog), parent, &nimui::WaitProc,
                            LPARAM(message ? message : ""));
}

UI_API int ShowIssuerInfo(WORD language, HWND parent, const char* userNotice, const char* cpsAddress) {
  ZRQV_SetLanguage(language);
  nimui::InfoDialogsNotice n{userNotice, cpsAddress};
  return int(DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kNoticeDialog), parent,
                             &nimui::NoticeProc, LPARAM(&n)));
}
