// The IC card's certificate list (import one to disk or delete it from the
// card) and the announcement of a certificate about to be installed. Names
// from certificates are text arguments, never formats.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/text.h>
#include <plat/user.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dialog_helpers.h"
#include "frame.h"
#include "lang_texts.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

constexpr int kCardDialog = 3076, kInstallDialog = 3040;
constexpr int kEntries = 3025, kImport = 4055, kDelete = 3052, kCardLabel = 3270;
constexpr int kInstallLabel = 3045, kViewVerify = 3041, kName = 3042, kInstallText = 3015;
// Entries come packed in fixed slots of kEntryBytes, so the third one starts at byte 8192.
constexpr int kMaxEntries = 20, kEntryBytes = 4096, kNameBytes = 1024;

// The captions here are placeholders: CardProc replaces them with UiText strings before the dialog
// is shown.
const DialogControl kCardControls[] = {
    {"STATIC", "", kCardLabel, SS_LEFT, 7, 7, 246, 16},
    {"LISTBOX", "", kEntries, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 26, 246, 80},
    {"BUTTON", "가져오기", kImport, BS_DEFPUSHBUTTON | WS_TABSTOP, 91, 112, 50, 14},
    {"BUTTON", "삭제", kDelete, BS_PUSHBUTTON | WS_TABSTOP, 147, 112, 50, 14},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 203, 112, 50, 14},
};
// No Cancel button and no system menu: only Install ends it.
const DialogControl kInstallControls[] = {
    {"STATIC", "", kInstallLabel, SS_LEFT, 7, 7, 60, 8},
    {"STATIC", "", kName, SS_LEFT, 70, 7, 183, 8},
    {"STATIC", "", kInstallText, SS_LEFT, 7, 22, 246, 40},
    {"BUTTON", "", kViewVerify, BS_PUSHBUTTON | WS_TABSTOP, 7, 68, 90, 14},
    {"BUTTON", "", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 203, 68, 50, 14},
};
const DialogTemplate kCardTemplates[] = {
    {kCardDialog, "IC카드 인증서", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 260, 133,
     "굴림", 9, kCardControls},
    {kInstallDialog, "인증서 설치", WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 0, 0, 260, 89, "굴림", 9,
     kInstallControls},
};
PLAT_DIALOG_TEMPLATES(kCardTemplates);

// Lives on the stack of ZRGUI_Import_Cert and is shared with CardProc by pointer; chosen stays
// empty unless import or delete is pressed on a valid row.
struct CardArgs {
  // Only the exact value 1 greys out the import button.
  int importDisabled = 0;
  std::vector<std::string> entries;
  std::string chosen;
};

// Ends with 0 for cancel, 1 for import and 2 for delete; ZRGUI_Import_Cert passes these on as its
// own result.
INT_PTR CALLBACK CardProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      // Only WM_INITDIALOG carries the argument pointer, so it is kept in the window for the later
      // button presses.
      SetWindowLongPtrA(dlg, DWLP_USER, lp);
      auto* a = reinterpret_cast<CardArgs*>(lp);
      SetWindowTextA(dlg, UiText(1332).c_str());
      const std::pair<int, int> texts[] = {{kCardLabel, 10148}, {kImport, 1333}, {kDelete, 1334}, {IDCANCEL, 1108}};
      ApplyDefaultFont(dlg);
      for (auto [id, text] : texts) {
        SetDlgItemTextA(dlg, id, UiText(text).c_str());
        ApplyDefaultFont(GetDlgItem(dlg, id));
      }
      ApplyDefaultFont(GetDlgItem(dlg, kEntries));
      if (a->importDisabled == 1) EnableWindow(GetDlgItem(dlg, kImport), FALSE);
      // The list box has no LBS_SORT, so row n stays entries[n]; sorting it would make WM_COMMAND
      // pick the wrong certificate.
      for (const std::string& e : a->entries) SendDlgItemMessageA(dlg, kEntries, LB_ADDSTRING, 0, LPARAM(e.c_str()));
      SendDlgItemMessageA(dlg, kEntries, LB_SETCURSEL, 0, 0);
      return TRUE;
    }
    case WM_SHOWWINDOW:
      if (wp) SetFocus(GetDlgItem(dlg, kImport));
      return FALSE;
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      // Escape and the title bar's close button arrive here as IDCANCEL too.
      if (id == IDCANCEL) {
        EndDialog(dlg, 0);
        return TRUE;
      }
      // LBS_NOTIFY makes the list send WM_COMMAND as well; its selection changes and double clicks
      // drop out here.
      if (id != kImport && id != kDelete) return FALSE;
      auto* a = reinterpret_cast<CardArgs*>(GetWindowLongPtrA(dlg, DWLP_USER));
      const int sel = int(SendDlgItemMessageA(dlg, kEntries, LB_GETCURSEL, 0, 0));
      // LB_GETCURSEL gives -1 when nothing is selected, as with an empty list; the dialog then
      // shows a message and stays open.
      if (sel < 0 || sel >= int(a->entries.size())) {
        MessageBoxA(dlg, UiText(20019).c_str(), UiText(1216).c_str(), MB_OK | MB_SYSTEMMODAL);
        return TRUE;
      }
      a->chosen = a->entries[size_t(sel)];
      EndDialog(dlg, id == kDelete ? 2 : 1);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// cert is borrowed, so the caller's object must outlive the modal dialog.
struct InstallArgs {
  int kind = 0;
  std::string name;
  const KTO_BIN* cert = nullptr;
  int viewerOption = 0;
  int viewerReserved = 0;
};

// The trimmed part of "subject - issuer" before (0) or after (1) the last '-'.
std::string NamePart(const std::string& name, int item) {
  // The text is copied before the returned part is released; a null part becomes an empty string.
  char* part = ZRQV30_Get_Item_From_Nickname(name.c_str(), item);
  std::string out = part ? part : "";
  ZRQV_Free(part);
  return out;
}

// The kind's message with the names as arguments; empty for an unknown kind.
std::string InstallMessage(int kind, const std::string& name) {
  // Kind 1 puts the whole name into its message, while the others split it into two arguments.
  if (kind == 1) return nimbra::texts::Fill(UiText(10112), {name});
  int id = 0;
  switch (kind) {
    case 2:
    case 5:
      id = 10115;
      break;
    case 3:
      id = 10114;
      break;
    case 4:
      id = 10113;
      break;
    default:
      return {};
  }
  return nimbra::texts::Fill(UiText(id), {NamePart(name, 0), NamePart(name, 1)});
}

// Only IDOK ends this dialog; the view button opens the certificate viewer over it and leaves it
// running.
INT_PTR CALLBACK InstallProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      SetWindowLongPtrA(dlg, DWLP_USER, lp);
      auto* a = reinterpret_cast<InstallArgs*>(lp);
      SetWindowTextA(dlg, UiText(1110).c_str());
      const std::pair<int, int> texts[] = {{kInstallLabel, 1310}, {kViewVerify, 1308}, {IDOK, 1309}};
      ApplyDefaultFont(dlg);
      for (auto [id, text] : texts) {
        SetDlgItemTextA(dlg, id, UiText(text).c_str());
        ApplyDefaultFont(GetDlgItem(dlg, id));
      }
      for (int id : {kName, kInstallText}) ApplyDefaultFont(GetDlgItem(dlg, id));
      SetDlgItemTextA(dlg, kName, a->name.c_str());
      SetDlgItemTextA(dlg, kInstallText, InstallMessage(a->kind, a->name).c_str());
      return TRUE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      if (id == IDOK) {
        EndDialog(dlg, IDOK);
      } else if (id == kViewVerify) {
        auto* a = reinterpret_cast<InstallArgs*>(GetWindowLongPtrA(dlg, DWLP_USER));
        // The viewer only asks whether an address was given.
        ZRGUI_Show_Certificate(ZRQV_GetLanguage(), dlg, a->cert, a->viewerOption ? "" : nullptr,
                               a->viewerReserved);
      }
      return TRUE;  // Escape (IDCANCEL) does not close it
    }
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of wp itself, so they are masked off: 0xF063 becomes
      // 0xF060, SC_CLOSE. Returning TRUE for it stops Alt+F4 from closing the dialog.
      return (wp & 0xFFF0) == SC_CLOSE;
    default:
      return FALSE;
  }
}

}  // namespace
}  // namespace nimui

// Returns CardProc's result, or -1 when the dialog could not be created. A non-null chosen must
// have room for kEntryBytes bytes.
UI_API int ZRGUI_Import_Cert(WORD language, HWND owner, int importDisabled, const char* entries, int count,
                             char* chosen) {
  ZRQV_SetLanguage(language);
  nimui::CardArgs args;
  args.importDisabled = importDisabled;
  // A count of 25 becomes 20 and -3 becomes 0; a null entries shows an empty list.
  const int shown = entries ? std::min(std::max(count, 0), nimui::kMaxEntries) : 0;
  for (int i = 0; i < shown; ++i) {
    const char* slot = entries + size_t(i) * nimui::kEntryBytes;
    // The scan stops at 4095 bytes, so a slot without a terminator is cut there and never runs
    // into the next one.
    args.entries.emplace_back(slot, strnlen(slot, nimui::kEntryBytes - 1));
  }
  const INT_PTR rc = DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kCardDialog), owner,
                                     &nimui::CardProc, LPARAM(&args));
  // Cancel and a failed dialog both pass an empty string, so chosen does not keep what the caller
  // had in it.
  if (chosen) plat::FillField(std::span(chosen, nimui::kEntryBytes), rc > 0 ? args.chosen : std::string());
  return int(rc);
}

// Returns 1 only when Install was pressed; a dialog that could not be created gives 0.
UI_API int ZRGUI_Install_Cert(WORD language, HWND owner, int kind, const char* name, const KTO_BIN* cert,
                              int viewerOption, int viewerReserved) {
  ZRQV_SetLanguage(language);
  nimui::InstallArgs args;
  args.kind = kind;
  char cut[nimui::kNameBytes] = "";
  // The name goes through a buffer of kNameBytes before it is shown, with null taken as empty
  // text.
  plat::FillField(std::span(cut), name ? name : "");
  args.name = cut;
  args.cert = cert;
  args.viewerOption = viewerOption;
  args.viewerReserved = viewerReserved;
  const INT_PTR rc = DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kInstallDialog), owner,
                                     &nimui::InstallProc, LPARAM(&args));
  return rc == IDOK ? 1 : 0;
}
