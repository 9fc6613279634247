// SHOpenWithDialog: the open-with choice. The programs that the machine's
// associations name are offered, or one is typed; the chosen one starts with
// the file as its one argument.
#include <cstring>

#include <plat/guard.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "launch.h"
#include "shell_internal.h"

// Runs a modal dialog that settles which program opens a file, then starts it if the caller asked
// for that. OpenWithDialog checks the request and fills an OpenWith on its own stack; Proc reaches
// that record through the dialog's user data, and Accept writes the chosen program into it before
// the dialog ends with IDOK. Cancelling leaves nothing started.
#define API extern "C" __attribute__((visibility("default")))

namespace plat::shell {
// The dialog's own pieces: their names are those of the other dialogs of this library.
namespace openwith {

// The list box has no LBS_SORT, so its rows keep the order in which Proc adds them and Accept can
// use a row number as an index into programs. LBS_NOTIFY is what sends double clicks to Proc.
const ui::DialogControl kControls[] = {
    {"STATIC", "", PLAT_OPENWITH_FILE, SS_LEFT, 7, 7, 220, 10},
    {"LISTBOX", "", PLAT_OPENWITH_LIST, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 20, 220, 90},
    {"EDIT", "", PLAT_OPENWITH_PROGRAM, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 7, 114, 220, 12},
    {"BUTTON", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 123, 132, 50, 14},
    {"BUTTON", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 177, 132, 50, 14},
};
const ui::DialogTemplate kTemplate = {PLAT_OPENWITH_TEMPLATE, "", DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                      0, 0, 234, 153, "굴림", 9, kControls};

struct OpenWith {
  std::string file;
  std::vector<std::string> programs;
  std::string chosen;  // Windows path of the program OK accepted
};

OpenWith* Of(HWND dlg) { return reinterpret_cast<OpenWith*>(GetWindowLongPtrA(dlg, GWLP_USERDATA)); }

// Only blanks at the two ends go; those inside a path stay.
std::string ItemText(HWND dlg, int id) {
  char buf[MAX_PATH + 1] = {};
  GetDlgItemTextA(dlg, id, buf, sizeof buf);
  std::string s(buf);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// Typed text wins over the selected row: when the typed name is not found, the selection is not
// tried instead.
bool Accept(HWND dlg, OpenWith& d) {
  std::string typed = ItemText(dlg, PLAT_OPENWITH_PROGRAM);
  std::optional<std::string> program;
  if (!typed.empty()) {
    program = FindProgram(typed, {});
  } else {
    LRESULT row = SendDlgItemMessageA(dlg, PLAT_OPENWITH_LIST, LB_GETCURSEL, 0, 0);
    // With no row selected LB_GETCURSEL gives a negative value, which leaves program empty.
    if (row >= 0 && size_t(row) < d.programs.size()) program = d.programs[size_t(row)];
  }
  if (!program) {
    MessageBoxA(dlg, Say("The program could not be found.", "프로그램을 찾을 수 없습니다.").c_str(),
                Say("Open With", "연결 프로그램").c_str(), MB_OK | MB_ICONWARNING);
    // False keeps the dialog open, so the user can choose again.
    return false;
  }
  d.chosen = *program;
  return true;
}

INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    auto& d = *reinterpret_cast<OpenWith*>(lp);
    SetWindowLongPtrA(dlg, GWLP_USERDATA, lp);
    SetWindowTextA(dlg, Say("Open With", "연결 프로그램").c_str());
    SetDlgItemTextA(dlg, PLAT_OPENWITH_FILE, d.file.c_str());
    SetItemText(dlg, IDOK, "OK", "확인");
    SetItemText(dlg, IDCANCEL, "Cancel", "취소");
    for (const auto& p : d.programs) SendDlgItemMessageA(dlg, PLAT_OPENWITH_LIST, LB_ADDSTRING, 0, (LPARAM)p.c_str());
    return TRUE;
  }
  OpenWith* d = Of(dlg);
  // Messages that arrive before WM_INITDIALOG has stored the pointer find null here and go
  // unhandled.
  if (!d || msg != WM_COMMAND) return FALSE;
  switch (LOWORD(wp)) {
    case IDOK:
      if (Accept(dlg, *d)) EndDialog(dlg, IDOK);
      return TRUE;
    case IDCANCEL:
      EndDialog(dlg, IDCANCEL);
      return TRUE;
    case PLAT_OPENWITH_LIST:
      if (HIWORD(wp) == LBN_DBLCLK && Accept(dlg, *d)) EndDialog(dlg, IDOK);
      return TRUE;
  }
  return FALSE;
}

HRESULT OpenWithDialog(HWND owner, const OPENASINFO* info) {
  if (!info || !info->pcszFile) return E_INVALIDARG;
  // The count stops at MAX_PATH + 1, so a name with no terminator in reach is refused rather than
  // read on.
  size_t n = 0;
  while (n <= MAX_PATH && info->pcszFile[n]) ++n;
  if (n == 0 || n > MAX_PATH) return E_INVALIDARG;
  std::u16string_view wide(info->pcszFile, n);
  OpenWith d;
  auto p = ParseWinPath(Utf16ToAnsi(wide));
  // A path without a drive is turned away even if it parses.
  if (!p || !p->drive || !ExistingFile(p->str())) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  d.file = p->str();
  d.programs = AssociatedPrograms();
  if (ui::DialogBoxTemplate(0, kTemplate, owner, Proc, reinterpret_cast<LPARAM>(&d)) != IDOK)
    return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  // Without OAIF_EXEC the choice is dropped and the call still succeeds.
  if (!(info->oaifInFlags & OAIF_EXEC)) return S_OK;
  int rc = StartProgram(d.chosen, {d.file}, {});
  return rc == 0 ? S_OK : HRESULT_FROM_WIN32(rc == SE_ERR_FNF ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
}

}  // namespace openwith
}  // namespace plat::shell

API HRESULT SHOpenWithDialog(HWND owner, const OPENASINFO* info) {
  return plat::Guarded<HRESULT>(E_FAIL, [&] { return plat::shell::openwith::OpenWithDialog(owner, info); });
}
