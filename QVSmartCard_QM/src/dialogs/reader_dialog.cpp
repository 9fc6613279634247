/*
 * Shows the readers in a one-column list and returns the name of the one picked. RunReaderDialog
 * keeps the state on its stack and passes it through the dialog's LPARAM; Initialise fills the
 * list, and Confirm, reached by OK or by activating a row, copies the selected text into that
 * state. The result goes to the caller only when the dialog ends with IDOK.
 */
#include "reader_dialog.h"

#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/user.h>

#include <cstring>
#include <memory>

#include "dialog_font.h"
#include "lang_text.h"
#include "setup.h"
#include "templates.h"

namespace zrsc {
namespace {

constexpr int kLabel = 1004;
constexpr int kList = 3227;
constexpr int kStatus = 3165;
constexpr size_t kMaxReaders = 10;
constexpr int kMaxName = 1023;

// Borrows the reader vector, which is sound because the modal call returns before its caller's
// vector can go away.
struct ReaderDialog {
  const std::vector<std::string>* readers;
  std::string chosen;
  DialogFont font;
};

void Initialise(ReaderDialog& d, HWND dlg) {
  int lang = DialogLanguage();
  char text[1024] = {};
  if (LoadText(lang, dlg, 1437, 0, text, sizeof text) > 0) SetWindowTextA(dlg, text);
  LoadText(lang, dlg, 1438, kLabel, nullptr, 0);
  LoadText(lang, dlg, 1107, IDOK, nullptr, 0);
  LoadText(lang, dlg, 1108, IDCANCEL, nullptr, 0);
  d.font.Apply(dlg, {kLabel, IDOK, IDCANCEL});
  LoadText(lang, dlg, 10263, kStatus, nullptr, 0);

  HWND list = GetDlgItem(dlg, kList);
  HIMAGELIST images = ImageList_LoadImageA(SelfModule(), MAKEINTRESOURCE(kReaderImages), 20, 0, CLR_NONE, IMAGE_BITMAP,
                                           LR_LOADTRANSPARENT | LR_LOADMAP3DCOLORS);
  // The list view has no LVS_SHAREIMAGELISTS style, so it owns the image list from here and
  // destroys it with itself.
  if (images) SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(images));
  // The first value is the mask of styles to change, the second their new state; other extended
  // styles stay as they are.
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  char header[1024] = {};
  LoadText(lang, dlg, 1436, 0, header, sizeof header);
  LVCOLUMNA column{};
  column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
  column.fmt = LVCFMT_LEFT;
  column.cx = 350;
  column.pszText = header;
  SendMessageA(list, LVM_INSERTCOLUMNA, 0, LPARAM(&column));
  int row = 0;
  for (const auto& name : *d.readers) {
    if (size_t(row) >= kMaxReaders) break;
    // The copy gives the writable pointer LVITEMA wants, and the cut keeps the name within what
    // Confirm can read back.
    std::string cut = name.substr(0, kMaxName);
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = row++;
    item.pszText = cut.data();
    item.iImage = 0;
    SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item));
  }
  // Selects the first row, so OK works without a click.
  LVITEMA first{};
  first.stateMask = first.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, 0, LPARAM(&first));
}

void Confirm(ReaderDialog& d, HWND dlg) {
  LoadText(DialogLanguage(), dlg, 10263, kStatus, nullptr, 0);
  HWND list = GetDlgItem(dlg, kList);
  // Index -1 starts the search before the first row. The list is single-select, so the first hit
  // is the only one.
  int index = int(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  if (index < 0) return;  // nothing chosen: the dialog stays
  char name[kMaxName + 1] = {};
  LVITEMA item{};
  item.iSubItem = 0;
  item.pszText = name;
  item.cchTextMax = sizeof name;
  SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(index), LPARAM(&item));
  d.chosen.assign(name, strnlen(name, kMaxName));
  EndDialog(dlg, IDOK);
}

INT_PTR ReaderProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  auto* d = reinterpret_cast<ReaderDialog*>(GetWindowLongPtrA(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      d = reinterpret_cast<ReaderDialog*>(lp);
      SetWindowLongPtrA(dlg, DWLP_USER, LONG_PTR(d));
      Initialise(*d, dlg);
      return TRUE;
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      // Activating a row, a double click by default, counts as OK.
      if (d && hdr && hdr->idFrom == UINT_PTR(kList) && hdr->code == UINT(LVN_ITEMACTIVATE)) Confirm(*d, dlg);
      return FALSE;
    }
    case WM_COMMAND:
      if (!d) return FALSE;
      if (LOWORD(wp) == IDOK) {
        Confirm(*d, dlg);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(dlg, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default: return FALSE;
  }
}

}  // namespace

long RunReaderDialog(const std::vector<std::string>& readers, std::string& chosen) {
  // Registers the common controls before the dialog is built; the template contains a list view,
  // and without its window class creation would fail.
  InitCommonControls();
  ReaderDialog d{&readers, {}, {}};
  INT_PTR r = DialogBoxParamA(SelfModule(), MAKEINTRESOURCE(kReaderDialog), GetForegroundWindow(), &ReaderProc, LPARAM(&d));
  if (r == IDOK) chosen = d.chosen;
  return long(r);
}

}  // namespace zrsc
