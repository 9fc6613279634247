// The PKCS#11 provider choice (5023) and the web popup of install pages.
// The popup opens the bar-less browser window of the HTML layer (loaded by
// name, as the shell's browser would be), placed and sized as the text asks;
// only web addresses open and the window stays on the work area.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/text.h>
#include <plat/user.h>

#include <span>
#include <string>

#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "neighbours.h"
#include "web_popup_text.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// The install button's id 3 stays clear of IDOK (1) and IDCANCEL (2), which share its WM_COMMAND
// switch.
constexpr int kProviderDialog = 5023, kProviderList = 3206, kPkcs11ProviderDialogStatus = 3165, kLabel = 3270, kInstallButton = 3;

const DialogControl kProvider[] = {
    {"STATIC", "설치된 보안토큰", kLabel, SS_LEFT, 7, 7, 226, 10},
    {WC_LISTVIEWA, "", kProviderList, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 7,
     20, 226, 90},
    {"STATIC", "", kPkcs11ProviderDialogStatus, SS_LEFT, 7, 114, 226, 8},
    {"BUTTON", "자동 설치", kInstallButton, BS_PUSHBUTTON | WS_TABSTOP, 7, 128, 60, 14},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 128, 128, 50, 14},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 183, 128, 50, 14},
};
const DialogTemplate kProviderTemplates[] = {
    {kProviderDialog, "보안토큰 선택", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 240, 148,
     "굴림", 9, kProvider},
};
PLAT_DIALOG_TEMPLATES(kProviderTemplates);

// Lives on ZRGUI_SelectPKCS11Prov's stack for the modal run. list is only read, to fill the rows;
// out is written by OnOk alone, so a cancelled dialog leaves the caller's record as it was.
struct ProviderChoice {
  KTO_PKCS11_PROVIDER* list;
  KTO_PKCS11_PROVIDER_INFO* out;
};

void Pkcs11ProviderDialogSetText(HWND dlg, int id, int textId) { SetDlgItemTextA(dlg, id, UiText(textId).c_str()); }

// The message takes the row from wParam and the column from iSubItem. The cast is sound because
// the control copies the text and does not write to it.
void SetCell(HWND list, int row, int column, const char* text) {
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = const_cast<char*>(text);
  SendMessageA(list, LVM_SETITEMTEXTA, WPARAM(row), LPARAM(&item));
}

// Copies the selected row's cells into the caller's record. The columns must stay in the order
// SetListViewPKCS11Providers fills them: 0 szInfo, 1 szName, 2 szSection, 3 szSignatureToken, 4
// szPrograms. With no rows, or none selected, the dialog stays open; an empty list also blanks the
// status line.
void OnOk(HWND dlg, const ProviderChoice& c) {
  HWND list = GetDlgItem(dlg, kProviderList);
  Pkcs11ProviderDialogSetText(dlg, kPkcs11ProviderDialogStatus, 10116);
  if (SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) == 0) {
    SetDlgItemTextA(dlg, kPkcs11ProviderDialogStatus, "");
    return;
  }
  // Starting at -1 searches from the first row on; the result is -1 again when nothing is
  // selected.
  const int row = int(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  if (row < 0) return;
  KTO_PKCS11_PROVIDER_INFO& o = *c.out;
  plat::FillField(std::span(o.szInfo).first(256), ListCellText(list, row, 0));
  plat::FillField(std::span(o.szName).first(260), ListCellText(list, row, 1));
  plat::FillField(std::span(o.szSection).first(256), ListCellText(list, row, 2));
  plat::FillField(std::span(o.szSignatureToken).first(260), ListCellText(list, row, 3));
  plat::FillField(std::span(o.szPrograms).first(1024), ListCellText(list, row, 4));
  EndDialog(dlg, IDOK);
}

// Result 1 brings the information box and 0 passes silently; any other value brings the warning.
// The provider dialog stays open in each case.
void OnInstall(HWND dlg) {
  int code = -1;
  char message[1024] = "";
  const int r = ZRQV_HSM_AutoDriverInstall(dlg, &code, message);
  if (r == 1) {
    MessageBoxA(dlg, UiText(10266).c_str(), UiText(1278).c_str(), MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL);
  } else if (r != 0) {
    MessageBoxA(dlg, UiText(10165).c_str(), UiText(1424).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
  }
}

INT_PTR CALLBACK ProviderProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  return plat::Guarded(INT_PTR(FALSE), [&]() -> INT_PTR {
    // Stored before the next line reads it back, so c is already valid during WM_INITDIALOG.
    // Messages that arrive earlier see null, which does no harm because only the IDOK branch uses
    // c.
    if (msg == WM_INITDIALOG) SetWindowLongPtrA(dlg, GWLP_USERDATA, lp);
    auto* c = reinterpret_cast<ProviderChoice*>(GetWindowLongPtrA(dlg, GWLP_USERDATA));
    HWND list = GetDlgItem(dlg, kProviderList);
    switch (msg) {
      case WM_INITDIALOG: {
        SetWindowTextA(dlg, UiText(1344).c_str());
        Pkcs11ProviderDialogSetText(dlg, kLabel, 10157);
        Pkcs11ProviderDialogSetText(dlg, IDOK, 1107);
        Pkcs11ProviderDialogSetText(dlg, IDCANCEL, 1108);
        Pkcs11ProviderDialogSetText(dlg, kInstallButton, 1345);
        Pkcs11ProviderDialogSetText(dlg, kPkcs11ProviderDialogStatus, 10116);
        // Id 0 stands for the dialog window itself, which has no control id to look up.
        for (int id : {0, kLabel, int(IDOK), int(IDCANCEL), kInstallButton, kPkcs11ProviderDialogStatus, kProviderList})
          ApplyDefaultFont(id ? GetDlgItem(dlg, id) : dlg);
        // The picture strip is cut into images 20 pixels wide. The list view lacks
        // LVS_SHAREIMAGELISTS, so it destroys the image list together with itself and no code here
        // has to.
        HIMAGELIST images = ImageList_LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(3129), 20, 1, CLR_DEFAULT,
                                                 IMAGE_BITMAP, LR_LOADTRANSPARENT);
        SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(images));
        SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
        InsertListViewColumn(ModuleHandle(), list, 0, LVCFMT_LEFT, 350, UiText(1237).c_str());
        // Columns 1 to 4 have width 0: they are not for the user but carry the provider's other
        // fields until OnOk reads them back. Their captions are texts 1385 to 1388.
        for (int i = 1; i <= 4; ++i) InsertListViewColumn(ModuleHandle(), list, i, LVCFMT_LEFT, 0, UiText(1384 + i).c_str());
        SetListViewPKCS11Providers(list, c->list);
        // Preselects row 0 so that OK works at once. An empty list has no such row and nothing
        // gets selected.
        LVITEMA state{};
        state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageA(list, LVM_SETITEMSTATE, 0, LPARAM(&state));
        return TRUE;
      }
      case WM_NOTIFY: {
        const auto* h = reinterpret_cast<const NMHDR*>(lp);
        // A double click or Enter on a row is turned into a click on OK, so both ways of choosing
        // go through OnOk.
        if (h && int(h->idFrom) == kProviderList && h->code == UINT(LVN_ITEMACTIVATE))
          SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), LPARAM(GetDlgItem(dlg, IDOK)));
        return FALSE;
      }
      case WM_COMMAND:
        // BN_CLICKED is 0, which is also what the dialog manager sends for Enter, Esc and the
        // close box, so those pass this test as well.
        if (HIWORD(wp) != BN_CLICKED) return FALSE;
        switch (LOWORD(wp)) {
          case IDOK: OnOk(dlg, *c); return TRUE;
          case IDCANCEL: EndDialog(dlg, IDCANCEL); return TRUE;
          case kInstallButton: OnInstall(dlg); return TRUE;
          default: return FALSE;
        }
      default: return FALSE;
    }
  });
}

// Returns 0 once the browser window was opened and -1 for every failure. Without a work area the
// window could not be placed, so nothing is opened then. SPI_GETWORKAREA gives the primary
// monitor's area, so the popup always lands there.
int OpenWebPopup(const char* text) {
  RECT work{};
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) return -1;
  auto popup = ParseWebPopup(text, {work.left, work.top, work.right, work.bottom});
  if (!popup) return -1;
  if (!neighbours::OpenBrowser(popup->url.c_str(), popup->left, popup->top, popup->width, popup->height)) return -1;
  return 0;
}

}  // namespace
}  // namespace nimui

using namespace nimui;

// Appends one row per node without clearing the list first. Nodes with no info are skipped and
// take no row number: of three nodes with the second one empty, the others become rows 0 and 1.
UI_API void SetListViewPKCS11Providers(HWND list, KTO_PKCS11_PROVIDER* providers) {
  plat::GuardedVoid([&] {
    int row = 0;
    for (const KTO_PKCS11_PROVIDER* n = providers; n; n = n->next) {
      if (!n->info) continue;
      const KTO_PKCS11_PROVIDER_INFO& p = *n->info;
      LVITEMA item{};
      // iImage stays 0 from the initialiser, so each row shows the first picture of the list's
      // image list.
      item.mask = LVIF_TEXT | LVIF_IMAGE;
      item.iItem = row;
      item.pszText = const_cast<char*>(p.szInfo);
      // The cells are set at the index the control returns, since a sorted list may put the row
      // elsewhere than asked.
      const int at = int(SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item)));
      if (at < 0) continue;
      SetCell(list, at, 1, p.szName);
      SetCell(list, at, 2, p.szSection);
      SetCell(list, at, 3, p.szSignatureToken);
      SetCell(list, at, 4, p.szPrograms);
      ++row;
    }
  });
}

// Returns 0 with out filled, or -1 for a null argument, a cancelled dialog or one that could not
// be created.
UI_API int ZRGUI_SelectPKCS11Prov(HWND parent, KTO_PKCS11_PROVIDER* providers, KTO_PKCS11_PROVIDER_INFO* out) {
  return plat::Guarded(-1, [&] {
    if (!providers || !out) return -1;
    ProviderChoice c{providers, out};
    const INT_PTR r =
        DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(kProviderDialog), parent, &ProviderProc, LPARAM(&c));
    // A dialog that could not be created chose nothing: not OK.
    return r == IDOK ? 0 : -1;
  });
}

UI_API int CreateWebPopup(const char* text) {
  return plat::Guarded(-1, [&] { return text ? OpenWebPopup(text) : -1; });
}
