// The small choice dialogs: certificate kind (3181), removable-medium kind
// (3093), CSP (3127) and removable drive (3083). Each runs modally over the
// caller's window and hands its answer back only through the caller's
// out-parameters.
#include "choice_dialogs.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <QVSmartCard_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "neighbours.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// Each exported function runs one modal dialog, whose procedure fills in its texts and fonts at
// WM_INITDIALOG and ends it on a button click. Except for the certificate kind, which comes back
// as the dialog's end code, the answer travels through a struct on the caller's stack whose
// address is the dialog parameter. That struct stays valid because DialogBoxParamA returns only
// after the dialog has ended. The CSP path tries the card's provider, then the configured default,
// then a sole allowed provider, and opens its dialog only if none of these settles it.
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
constexpr int kOkText = 1107, kCancelText = 1108;
// SelectCsp fills or clears the caller's provider buffer over this full length, so that buffer
// must have at least 256 bytes.
constexpr int kProviderBytes = 256;
constexpr int kDriveListBytes = 128;  // the copy of the caller's drive list (127 characters)
// Room for 11 characters and the terminator in the string handed back for the chosen drive.
constexpr int kDriveResultBytes = 12;

// The captions here are replaced through UiText when the dialog starts, so a change to this text
// alone does not show.
const DialogControl kCertType[] = {
    {"STATIC", "사용할 인증서의 종류를 선택하십시오.", 3015, SS_LEFT, 10, 10, 180, 16},
    {"BUTTON", "공인인증서(NPKI)", kNationalButton, BS_DEFPUSHBUTTON | WS_TABSTOP, 18, 34, 76, 16},
    {"BUTTON", "행정인증서(GPKI)", kGovernmentButton, BS_PUSHBUTTON | WS_TABSTOP, 106, 34, 76, 16},
};
const DialogControl kRemovableType[] = {
    {"STATIC", "이동식 디스크에서 사용할 인증서를 선택하십시오.", 3239, SS_LEFT, 10, 8, 190, 16},
    {"BUTTON", "공인인증서", kPublicRadio, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 18, 28, 80, 10},
    {"BUTTON", "사설인증서", kPrivateRadio, BS_AUTORADIOBUTTON, 106, 28, 80, 10},
    // The check box ends the radios' group: the arrow keys go round the two radios.
    {"BUTTON", "기본값으로 설정하고 다시 묻지 않음", kDoNotAskCheck, BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, 10, 46, 190, 10},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 80, 64, 50, 14},
};
// The combo box has no CBS_SORT, so a row's index equals the drive's position in the caller's
// list. The chosen index relies on that.
const DialogControl kRemovableDrv[] = {
    {"STATIC", "사용할 이동식 드라이브를 선택하십시오.", 3015, SS_LEFT, 10, 8, 160, 16},
    {"COMBOBOX", "", kDriveCombo, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 10, 28, 100, 60},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 118, 27, 50, 14},
};
// LVS_SINGLESEL limits the answer to one row, and LVS_SHOWSELALWAYS keeps that row highlighted
// once the focus moves to a button.
const DialogControl kSelectCsp[] = {
    {"STATIC", "사용할 CSP를 선택하십시오.", 3277, SS_LEFT, 7, 7, 246, 10},
    {WC_LISTVIEWA, "", kCspList, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 7, 20,
     246, 90},
    {"STATIC", "", kCspStatus, SS_LEFT, 7, 114, 246, 8},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 148, 128, 50, 14},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 203, 128, 50, 14},
};
const DialogTemplate kChoiceTemplates[] = {
    // No system menu: the kind dialog ends only with an answer.
    {kCertTypeDialog, "인증서 종류", WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 0, 0, 200, 58, "굴림", 9,
     kCertType},
    {kRemovableTypeDialog, "이동식 디스크", kStyle, 0, 0, 210, 84, "굴림", 9, kRemovableType},
    {kRemovableDrvDialog, "이동식 드라이브 선택", kStyle, 0, 0, 178, 50, "굴림", 9, kRemovableDrv},
    {kSelectCspDialog, "CSP 선택", kStyle, 0, 0, 260, 148, "굴림", 9, kSelectCsp},
};
PLAT_DIALOG_TEMPLATES(kChoiceTemplates);

void ChoiceDialogsSetText(HWND dlg, int id, int textId) { SetDlgItemTextA(dlg, id, UiText(textId).c_str()); }
// Walks the direct children in sibling order, because setting the dialog's own font does not
// change the font of its controls.
void SetFonts(HWND dlg) {
  ApplyDefaultFont(dlg);
  for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) ApplyDefaultFont(c);
}
// The dialog's data pointer, kept in the window from WM_INITDIALOG on.
template <class T>
T* ChoiceDialogsData(HWND dlg, UINT msg, LPARAM lp) {
  // Messages sent before WM_INITDIALOG find the user data still zero and get a null pointer, so
  // the procedures dereference the result only while handling WM_INITDIALOG or a click.
  if (msg == WM_INITDIALOG) SetWindowLongPtrA(dlg, GWLP_USERDATA, lp);
  return reinterpret_cast<T*>(GetWindowLongPtrA(dlg, GWLP_USERDATA));
}
// BN_CLICKED is 0, so this also matches the IDCANCEL command that Esc or the close box produces,
// even in a dialog without a Cancel button.
bool Clicked(UINT msg, WPARAM wp, int id) { return msg == WM_COMMAND && LOWORD(wp) == id && HIWORD(wp) == BN_CLICKED; }

// Returns at most `most` pieces and drops the rest: "C:,D:,E:" with most 2 gives "C:" and "D:".
// Blanks are kept and empty pieces count, so "A," gives "A" and "", and an empty text gives one
// empty piece. With most 0 the result is empty.
std::vector<std::string> SplitCommas(std::string_view text, size_t most) {
  std::vector<std::string> out;
  while (out.size() < most) {
    size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// ---- certificate kind (3181) ----
INT_PTR CALLBACK CertTypeProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
  return plat::Guarded(INT_PTR(FALSE), [&]() -> INT_PTR {
    if (msg == WM_INITDIALOG) {
      SetWindowTextA(dlg, UiText(1209).c_str());
      ChoiceDialogsSetText(dlg, 3015, 10052);
      ChoiceDialogsSetText(dlg, kNationalButton, 1211);
      ChoiceDialogsSetText(dlg, kGovernmentButton, 1212);
      SetFonts(dlg);
      return TRUE;
    }
    // The end codes 1 and 2 are the answer itself; ZRGUI_Select_CertType passes them on as the
    // kind.
    if (Clicked(msg, wp, kNationalButton)) return EndDialog(dlg, 1), TRUE;
    if (Clicked(msg, wp, kGovernmentButton)) return EndDialog(dlg, 2), TRUE;
    return FALSE;
  });
}

// ---- removable-medium kind (3093) ----
struct RemovableTypeAnswer {
  int kind;
  int doNotAsk;
};

INT_PTR CALLBACK RemovableTypeProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  return plat::Guarded(INT_PTR(FALSE), [&]() -> INT_PTR {
    auto* a = ChoiceDialogsData<RemovableTypeAnswer>(dlg, msg, lp);
    if (msg == WM_INITDIALOG) {
      SetWindowTextA(dlg, UiText(1213).c_str());
      ChoiceDialogsSetText(dlg, IDOK, kOkText);
      ChoiceDialogsSetText(dlg, kPublicRadio, 1389);
      ChoiceDialogsSetText(dlg, kPrivateRadio, 1375);
      ChoiceDialogsSetText(dlg, kDoNotAskCheck, 10054);
      ChoiceDialogsSetText(dlg, 3239, 10053);
      // A kind other than 1 falls back to the public radio, so one of the two is selected from the
      // start.
      CheckRadioButton(dlg, kPublicRadio, kPrivateRadio, a->kind == 1 ? kPrivateRadio : kPublicRadio);
      if (a->doNotAsk == -1) EnableWindow(GetDlgItem(dlg, kDoNotAskCheck), FALSE);
      // -1 means "not offered" and must not show as a tick: 0 and -1 leave the box clear, while 1
      // or another nonzero value checks it.
      CheckDlgButton(dlg, kDoNotAskCheck, a->doNotAsk != 0 && a->doNotAsk != -1 ? BST_CHECKED : BST_UNCHECKED);
      SetFonts(dlg);
      return TRUE;
    }
    if (Clicked(msg, wp, IDOK)) {
      // The struct is written only on OK, before EndDialog, so a cancelled dialog leaves the
      // caller's values as they were.
      a->kind = IsDlgButtonChecked(dlg, kPrivateRadio) == BST_CHECKED ? 1 : 0;
      a->doNotAsk = IsDlgButtonChecked(dlg, kDoNotAskCheck) == BST_CHECKED ? 1 : 0;
      EndDialog(dlg, IDOK);
      return TRUE;
    }
    if (Clicked(msg, wp, IDCANCEL)) return EndDialog(dlg, IDCANCEL), TRUE;
    return FALSE;
  });
}

// ---- CSP (3127) ----
struct CspChoice {
  const CspProviderTable* table;
  std::string chosen;
};

void SetStatus(HWND dlg, int textId) { ChoiceDialogsSetText(dlg, kCspStatus, textId); }

INT_PTR CALLBACK SelectCspProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  return plat::Guarded(INT_PTR(FALSE), [&]() -> INT_PTR {
    auto* c = ChoiceDialogsData<CspChoice>(dlg, msg, lp);
    HWND list = GetDlgItem(dlg, kCspList);
    if (msg == WM_INITDIALOG) {
      SetWindowTextA(dlg, UiText(1338).c_str());
      ChoiceDialogsSetText(dlg, 3277, 1339);
      ChoiceDialogsSetText(dlg, IDOK, kOkText);
      ChoiceDialogsSetText(dlg, IDCANCEL, kCancelText);
      SetStatus(dlg, 10117);
      SetFonts(dlg);
      InsertListViewColumn(ModuleHandle(), list, 0, LVCFMT_CENTER, 390, UiText(1238).c_str());
      // The list has no LVS_SHAREIMAGELISTS style, so it takes ownership of this image list and
      // destroys it with itself.
      HIMAGELIST images = ImageList_LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(3129), 20, 1, CLR_DEFAULT,
                                               IMAGE_BITMAP, LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT);
      SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(images));
      SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
      // FillCSPListView: the allowed names in order, each with image 0.
      if (!c->table->names.empty()) {
        int row = 0;
        for (const std::string& name : c->table->allowed) {
          // LVITEMA wants a writable char pointer, so each const name is copied into a local
          // string that lives through the insert call.
          std::string text = name;
          LVITEMA item{};
          item.mask = LVIF_TEXT | LVIF_IMAGE;
          item.iItem = row++;
          item.pszText = text.data();
          item.iImage = 0;
          SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item));
        }
      }
      return TRUE;
    }
    if (Clicked(msg, wp, IDOK)) {
      SetStatus(dlg, 10117);
      // Starting at -1 searches from the first row on; the result is -1 when no row is selected.
      const int row = int(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
      if (row < 0) {
        // The dialog stays open with this status text until a row is picked; the next OK resets
        // the status first.
        SetStatus(dlg, 20128);
        return TRUE;
      }
      char text[128] = "";
      LVITEMA item{};
      item.iSubItem = 0;
      item.pszText = text;
      item.cchTextMax = sizeof text;
      SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
      // The answer is the row's text, not its index, so SelectCsp does not need to look it up in
      // the table again.
      c->chosen = text;
      EndDialog(dlg, IDOK);
      return TRUE;
    }
    if (Clicked(msg, wp, IDCANCEL)) return EndDialog(dlg, IDCANCEL), TRUE;
    return FALSE;
  });
}

// ---- removable drive (3083) ----
struct DriveChoice {
  int count;
  std::vector<std::string> drives;
  int chosen = -1;
};

INT_PTR CALLBACK RemovableDrvProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  return plat::Guarded(INT_PTR(FALSE), [&]() -> INT_PTR {
    auto* d = ChoiceDialogsData<DriveChoice>(dlg, msg, lp);
    HWND combo = GetDlgItem(dlg, kDriveCombo);
    if (msg == WM_INITDIALOG) {
      SetWindowTextA(dlg, UiText(1319).c_str());
      ChoiceDialogsSetText(dlg, 3015, 10138);
      ChoiceDialogsSetText(dlg, IDOK, kOkText);
      SetFonts(dlg);
      for (const std::string& drive : d->drives) SendMessageA(combo, CB_ADDSTRING, 0, LPARAM(drive.c_str()));
      // Preselects the first drive, so OK without touching the combo box answers index 0.
      SendMessageA(combo, CB_SETCURSEL, 0, 0);
      // With a single drive there is nothing to choose: ending the dialog during WM_INITDIALOG
      // closes it before it is shown, with index 0 as the answer.
      if (d->count == 1) {
        d->chosen = 0;
        EndDialog(dlg, IDOK);
      }
      return TRUE;
    }
    if (Clicked(msg, wp, IDOK)) {
      const int sel = int(SendMessageA(combo, CB_GETCURSEL, 0, 0));
      // CB_GETCURSEL gives CB_ERR (-1) when nothing is selected, as with an empty combo box. The
      // message is shown and the dialog stays open.
      if (sel < 0) {
        MessageBoxA(dlg, UiText(10166).c_str(), UiText(1216).c_str(), MB_OK | MB_SYSTEMMODAL);
        return TRUE;
      }
      d->chosen = sel;
      EndDialog(dlg, IDOK);
      return TRUE;
    }
    return FALSE;
  });
}

// Returns -1 only when the providers cannot be enumerated. Mode 2 stops after the configured
// default, mode 0 goes on to the installed providers, and other modes skip the default. A
// cancelled dialog also returns 0, so the caller has to look at provider, not at the return value,
// to see whether a name was chosen.
int SelectCsp(HWND owner, char* provider, int mode, const char* allowList) {
  // The card's own provider first, when the page allows it.
  char card[128] = "";
  if (GetCSPProviderName(card) == 0 && IsProviderAllowed(allowList, card) == 0) {
    plat::FillField(std::span(provider, kProviderBytes), card);
    return 0;
  }
  if (mode == 0 || mode == 2) {
    char configured[kProviderBytes] = "";
    const bool have = getDefaultProvider(configured) == 0 && configured[0] != '\0';
    if (have && IsProviderAllowed(allowList, configured) == 0) {
      plat::FillField(std::span(provider, kProviderBytes), configured);
      return 0;
    }
    // A configured default that the list does not allow empties the caller's buffer. Without a
    // configured default the buffer keeps what the caller put there.
    if (have) std::memset(provider, 0, kProviderBytes);
    if (mode == 2) return 0;
  }
  CspProviderTable table;
  if (EnumRsaFullProviders(allowList, table) != 0) return -1;
  // The dialog is skipped when one candidate is left: with "A,B" allowed and only B installed, B
  // is taken at once.
  if (table.allowed.size() == 1) {
    plat::FillField(std::span(provider, kProviderBytes), table.allowed.front());
    return 0;
  }
  CspChoice choice{&table, {}};
  if (DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(kSelectCspDialog), owner, &SelectCspProc, LPARAM(&choice)) ==
      IDOK) {
    plat::FillField(std::span(provider, kProviderBytes), choice.chosen);
  }
  return 0;
}

}  // namespace

// 0 means allowed and -1 not allowed, so callers compare with 0. A null or empty list allows every
// name, even a null one. Otherwise the name must equal one of the first 256 entries exactly,
// including case and blanks: "A, B" does not allow "B", because its second entry is " B".
int IsProviderAllowed(const char* allowList, const char* name) {
  if (!allowList || !*allowList) return 0;
  if (!name) return -1;
  for (const std::string& entry : SplitCommas(allowList, 256))
    if (entry == name) return 0;
  return -1;
}

// Collects the installed PROV_RSA_FULL providers in names, then copies those that pass allowList
// to allowed in the same order. It returns -1 only when the enumeration function is unavailable; a
// 0 can still come with an empty allowed list.
int EnumRsaFullProviders(const char* allowList, CspProviderTable& table) {
  table = {};
  {
    neighbours::ProviderList advapi;
    auto enumerate = advapi.enumerate;
    if (!enumerate) return -1;
    for (DWORD index = 0;; ++index) {
      DWORD type = 0, length = 0;
      // The first call, without a buffer, only asks for the length. Its failure, normally past the
      // last provider, ends the loop.
      if (!enumerate(index, nullptr, 0, &type, nullptr, &length)) break;
      std::vector<char> name(length + 1, '\0');
      if (!enumerate(index, nullptr, 0, &type, name.data(), &length)) return 0;  // no allowed names
      // Once kMax names are held, further providers are still enumerated but not added.
      if (type == PROV_RSA_FULL && table.names.size() < CspProviderTable::kMax) {
        table.names.emplace_back(name.data());
        table.marks.push_back(1);
      }
    }
  }
  for (const std::string& name : table.names)
    if (IsProviderAllowed(allowList, name.c_str()) == 0) table.allowed.push_back(name);
  return 0;
}

}  // namespace nimui

using namespace nimui;

UI_API int ZRGUI_Select_CertType(WORD language, HWND owner, int* kind) {
  return plat::Guarded(0, [&] {
    ZRQV_SetLanguage(language);
    INT_PTR r = DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(kCertTypeDialog), owner, &CertTypeProc, 0);
    // DialogBoxParamA gives 0 or -1 when the dialog cannot be run; both become kind 0, so the
    // caller sees 0, 1 or 2.
    if (kind) *kind = (r == 1 || r == 2) ? int(r) : 0;
    return 0;
  });
}

UI_API int ZRGUI_RemovableType(WORD language, HWND owner, int* kind, int* doNotAsk) {
  return plat::Guarded(0, [&] {
    ZRQV_SetLanguage(language);
    // A null doNotAsk becomes -1, which disables the check box, since there would be nowhere to
    // store its state.
    RemovableTypeAnswer a{kind ? *kind : 0, doNotAsk ? *doNotAsk : -1};
    if (DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(kRemovableTypeDialog), owner, &RemovableTypeProc,
                        LPARAM(&a)) == IDOK) {
      if (kind) *kind = a.kind;
      if (doNotAsk) *doNotAsk = a.doNotAsk;
    }
    return 0;
  });
}

// provider must point to at least kProviderBytes bytes; null gives -1 before anything is looked
// up.
UI_API int ZRGUI_SelectCSP(HWND owner, char* provider, int mode, const char* allowList) {
  return plat::Guarded(-1, [&] {
    if (!provider) return -1;
    return SelectCsp(owner, provider, mode, allowList);
  });
}

// Returns null for a zero count, a null list, or a dialog that ends without a choice. Otherwise
// the result is a fresh calloc block of kDriveResultBytes that passes to the caller; drives itself
// is not changed.
UI_API char* ZRGUI_Select_RemovableDrv(WORD language, HWND owner, int count, char* drives) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    if (count == 0 || !drives) return nullptr;
    ZRQV_SetLanguage(language);
    char copy[kDriveListBytes] = "";
    plat::FillField(std::span(copy), drives);
    // count caps the rows offered: with count 2, "C:,D:,E:" shows only C: and D:. A negative count
    // is treated as 0 and gives no rows.
    DriveChoice d{count, SplitCommas(copy, size_t(count > 0 ? count : 0)), -1};
    if (DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(kRemovableDrvDialog), owner, &RemovableDrvProc,
                        LPARAM(&d)) != IDOK ||
        d.chosen < 0)
      return nullptr;
    // The answer is the drive at the chosen index of the caller's own list.
    std::vector<std::string> all = SplitCommas(drives, size_t(d.chosen) + 1);
    // Splitting up to chosen + 1 pieces makes the wanted entry the last one: for index 1,
    // "C:,D:,E:" yields "C:" and "D:", and D: is returned. The check keeps the index within the
    // pieces found.
    if (size_t(d.chosen) >= all.size()) return nullptr;
    auto* out = static_cast<char*>(std::calloc(kDriveResultBytes, 1));
    if (out) plat::FillField(std::span(out, kDriveResultBytes), all[size_t(d.chosen)]);
    return out;
  });
}
