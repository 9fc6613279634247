/*
 * Shows the printers in a modal dialog, checks a newly selected one again, and makes the choice
 * the default when the print button is pressed. The dialog fills the caller's PrinterChoice.
 * ApplyPrintSettings then stores 600 dpi and A4 in the printer's settings. PrinterSettingsKept
 * notes the default when built and the settings at Keep, and its destructor puts both back, so it
 * must be built before the dialog runs and Keep must come before ApplyPrintSettings.
 */
#include "printer_choice.h"

#include <plat/comctl.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>
#include <plat/winspool.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "resources.h"

namespace tabrin {
namespace {

struct StateEntry {
  DWORD bit;
  const char* text;
};
// The printer state texts are English on every system.
constexpr StateEntry kStates[] = {
    {PRINTER_STATUS_PAUSED, "Paused"},
    {PRINTER_STATUS_ERROR, "Error state"},
    {PRINTER_STATUS_PENDING_DELETION, "Pending deletion"},
    {PRINTER_STATUS_PAPER_JAM, "Paper jam"},
    {PRINTER_STATUS_PAPER_OUT, "Out of paper."},
    {PRINTER_STATUS_MANUAL_FEED, "Manual Feed"},
    {PRINTER_STATUS_PAPER_PROBLEM, "Paper problem"},
    {PRINTER_STATUS_OFFLINE, "Offline"},
    {PRINTER_STATUS_IO_ACTIVE, "Active I/O state"},
    {PRINTER_STATUS_BUSY, "Busy"},
    {PRINTER_STATUS_PRINTING, "Printing"},
    {PRINTER_STATUS_OUTPUT_BIN_FULL, "Output bin full"},
    {PRINTER_STATUS_NOT_AVAILABLE, "Not Available"},
    {PRINTER_STATUS_WAITING, "Waiting"},
    {PRINTER_STATUS_PROCESSING, "The printer is processing a print job."},
    {PRINTER_STATUS_INITIALIZING, "Intializing"},
    {PRINTER_STATUS_WARMING_UP, "Warming up"},
    {PRINTER_STATUS_TONER_LOW, "Toner low"},
    {PRINTER_STATUS_NO_TONER, "Out of Toner"},
    {PRINTER_STATUS_PAGE_PUNT, "Page punt"},
    {PRINTER_STATUS_USER_INTERVENTION, "The printer has an error that requires the user to do something."},
    {PRINTER_STATUS_OUT_OF_MEMORY, "Out of memory"},
    {PRINTER_STATUS_DOOR_OPEN, "Door Open"},
    {PRINTER_STATUS_SERVER_UNKNOWN, "Unknown"},
    {PRINTER_STATUS_POWER_SAVE, "Power save mode"},
};
constexpr const char* kReady = "Ready";

bool IsReady(DWORD status) { return std::string_view(StateText(status)) == kReady; }

struct PrinterRow {
  std::string name, driver;
  DWORD status = 0;
};

std::vector<PrinterRow> EnumeratePrinters() {
  std::vector<PrinterRow> rows;
  DWORD needed = 0, returned = 0;
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  // This call has no buffer and only reports the bytes needed; zero means there is nothing to
  // list.
  EnumPrintersA(flags, nullptr, 2, nullptr, 0, &needed, &returned);
  if (needed == 0) return rows;
  std::vector<BYTE> buf(needed);
  // If the list grew between the two calls, the buffer is too small and the result is empty, not
  // partial.
  if (!EnumPrintersA(flags, nullptr, 2, buf.data(), needed, &needed, &returned)) return rows;
  const auto* info = reinterpret_cast<const PRINTER_INFO_2A*>(buf.data());
  // The names point into buf, which dies on return, so each row takes its own copy; a null name
  // becomes an empty one.
  for (DWORD i = 0; i < returned; ++i)
    rows.push_back({info[i].pPrinterName ? info[i].pPrinterName : "", info[i].pDriverName ? info[i].pDriverName : "",
                    info[i].Status});
  return rows;
}

DWORD MajorVersion() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExA(&v);
  return v.dwMajorVersion;
}

bool IsWindows9x() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExA(&v);
  return v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

// Windows 2000 and later ask the spooler; older systems keep the default in
// WIN.INI's device entry ("name,driver,port").
std::optional<std::string> DefaultPrinterName() {
  if (MajorVersion() >= 5) {
    char name[256] = "";
    DWORD size = 255;
    if (!GetDefaultPrinterA(name, &size) || !name[0]) return std::nullopt;
    return std::string(name);
  }
  char device[256] = "";
  // The fallback of commas makes a missing entry read as an empty name. An entry such as
  // "Laser,winspool,LPT1:" is cut at the first comma and gives "Laser".
  GetProfileStringA("windows", "device", ",,,", device, sizeof device);
  std::string name(device);
  name = name.substr(0, name.find(','));
  if (name.empty()) return std::nullopt;
  return name;
}

// Before Windows 2000 there are two ways: Windows 9x marks the printer's own record, and NT writes
// the WIN.INI entry that DefaultPrinterName reads back.
bool MakeDefault(const std::string& name) {
  if (MajorVersion() >= 5) return SetDefaultPrinterA(name.c_str());
  HANDLE h = 0;
  // OpenPrinterA takes a name it could write to, so it gets a copy of the const string.
  std::string n = name;
  if (!OpenPrinterA(n.data(), &h, nullptr)) return false;
  DWORD needed = 0;
  GetPrinterA(h, 2, nullptr, 0, &needed);
  // The buffer has at least one byte even when the size query failed; the second GetPrinterA then
  // fails too and ok becomes false.
  std::vector<BYTE> buf(needed ? needed : 1);
  bool ok = GetPrinterA(h, 2, buf.data(), needed, &needed);
  if (ok) {
    auto* info = reinterpret_cast<PRINTER_INFO_2A*>(buf.data());
    if (IsWindows9x()) {
      info->Attributes |= PRINTER_ATTRIBUTE_DEFAULT;
      ok = SetPrinterA(h, 2, buf.data(), 0);
    } else {
      std::string device = std::string(info->pPrinterName) + "," + info->pDriverName + "," + info->pPortName;
      ok = WriteProfileStringA("windows", "device", device.c_str());
    }
  }
  ClosePrinter(h);
  return ok;
}

std::string Ansi(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

void Notice(HWND owner, const char* text_utf8) {
  MessageBoxA(owner, Ansi(text_utf8).c_str(), Ansi("알림").c_str(), MB_TOPMOST | MB_ICONWARNING);
}

// No printer could be reached: the notice names the printers that did not
// answer, in the machine's language.
void NoAnswerNotice(HWND owner, const std::string& names) {
  const bool korean = GetSystemDefaultLangID() == 1042;
  // The names come from the ANSI printer calls and are joined as they are; only the UTF-8 literals
  // are converted.
  const std::string text =
      korean ? Ansi("프린터에서 응답이 없습니다: ") + names + Ansi("\n프린터의 전원과 연결을 확인하십시오.")
             : "No answer from the printer: " + names + "\nCheck that it is switched on and connected.";
  MessageBoxA(owner, text.c_str(), korean ? Ansi("알림").c_str() : "Notice", MB_TOPMOST | MB_ICONWARNING);
}

int ListTextWidth(HWND list, const std::string& text) {
  HDC dc = GetDC(list);
  HFONT font = HFONT(SendMessageA(list, WM_GETFONT, 0, 0));
  // The text must be measured in the font the list draws with, or the width would not fit; a list
  // that reports no font is measured with the stock GUI font.
  HGDIOBJ old = SelectObject(dc, font ? HGDIOBJ(font) : GetStockObject(DEFAULT_GUI_FONT));
  SIZE size{};
  GetTextExtentPoint32A(dc, text.c_str(), int(text.size()), &size);
  // The earlier font goes back before the device context is released.
  SelectObject(dc, old);
  ReleaseDC(list, dc);
  return size.cx;
}

std::string RowState(HWND list, int row);

// The state column as wide as its longest text ("Error state" does not fit
// the 50 pixels it starts with), taken from the model column, which keeps at
// least as much as the state column had.
void FitStateColumn(HWND list) {
  constexpr int kStateColumn = 2, kModelColumn = 3, kCellPadding = 12;
  const int start = int(SendMessageA(list, LVM_GETCOLUMNWIDTH, kStateColumn, 0));
  const int model = int(SendMessageA(list, LVM_GETCOLUMNWIDTH, kModelColumn, 0));
  int need = start;
  const int rows = int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < rows; ++row)
    need = std::max(need, ListTextWidth(list, RowState(list, row)) + kCellPadding);
  // The state column grows only by what the model column can give up. With widths of 50 and 200, a
  // need of 180 moves 130 and leaves 70; a need of 260 is held to 150 and leaves 50. The sum of
  // the widths stays the same.
  const int grow = std::min(need - start, std::max(0, model - start));
  if (grow <= 0) return;
  SendMessageA(list, LVM_SETCOLUMNWIDTH, kStateColumn, start + grow);
  SendMessageA(list, LVM_SETCOLUMNWIDTH, kModelColumn, model - grow);
}

std::string RowName(HWND list, int row) {
  char buf[256] = "";
  LVITEMA item{};
  item.iSubItem = 0;
  item.pszText = buf;
  item.cchTextMax = sizeof buf;
  SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
  return buf;
}

std::string RowState(HWND list, int row) {
  char buf[128] = "";
  LVITEMA item{};
  item.iSubItem = 2;
  item.pszText = buf;
  item.cchTextMax = sizeof buf;
  SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
  return buf;
}

void SelectRow(HWND list, int row) {
  LVITEMA item{};
  // stateMask names the bits a message may change. The first message, with state 0 and index -1,
  // clears them on every row, so a negative row only removes the selection.
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = 0;
  SendMessageA(list, LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&item));
  if (row < 0) return;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&item));
  SendMessageA(list, LVM_SETSELECTIONMARK, 0, LPARAM(row));
  SendMessageA(list, LVM_ENSUREVISIBLE, WPARAM(row), FALSE);
}

// The state of one dialog run. It lives on RunPrinterChoice's stack and is reached through the
// window's user data. While restoring is set, the code itself is moving the selection, and
// ChoiceProc ignores the notifications that causes.
struct Dialog {
  PrinterChoice* choice = nullptr;
  HIMAGELIST images = 0;
  // The list's own procedure, to which ListProc passes everything it does not swallow.
  WNDPROC list_proc = nullptr;
  int remembered = -1;  // the row the selection goes back to
  bool restoring = false;
};

Dialog* Of(HWND dlg) { return reinterpret_cast<Dialog*>(GetWindowLongPtrA(dlg, DWLP_USER)); }

// The list never moves its selection by page or to an end, and Enter and
// Escape end nothing.
LRESULT CALLBACK ListProc(HWND list, UINT msg, WPARAM wp, LPARAM lp) {
  Dialog* d = Of(GetParent(list));
  if (msg == WM_KEYDOWN && (wp == VK_RETURN || wp == VK_ESCAPE || wp == VK_PRIOR || wp == VK_NEXT || wp == VK_END ||
                            wp == VK_HOME))
    return 0;
  return CallWindowProcA(d->list_proc, list, msg, wp, lp);
}

// Asks again how the printer is: 0 when it can print.
int CheckPrinter(const std::string& name) {
  if (!DefaultPrinterName()) return 1;
  // The printers are enumerated afresh because the list shows their states as of the dialog's
  // opening. A printer that has gone since then counts as unable to print.
  for (const PrinterRow& p : EnumeratePrinters())
    if (p.name == name) return IsReady(p.status) ? 0 : 1;
  return 1;
}

void Restore(HWND list, Dialog* d) {
  // The list sends its change notifications before SelectRow returns, so the flag covers all of
  // them. Without it, going back to a row could be taken for a new choice.
  d->restoring = true;
  SelectRow(list, d->remembered);
  d->restoring = false;
}

// Accepts a newly selected row or goes back to the remembered one. The caller's choice and
// remembered change only after the check has passed, so a refused row leaves the earlier choice in
// force.
void OnRowChosen(HWND dlg, int row) {
  Dialog* d = Of(dlg);
  HWND list = GetDlgItem(dlg, kPrinterList);
  std::string name = row >= 0 ? RowName(list, row) : std::string();
  if (name.empty()) return Restore(list, d);
  if (CheckPrinter(name) != 0) {
    MessageBoxA(dlg,
                Ansi("현재 프린터는 인쇄를 진행할 수 없습니다.\n프린터의 상태를 확인하십시요.").c_str(),
                Ansi("프린터 선택").c_str(), MB_OK);
    Restore(list, d);
    return;
  }
  d->choice->chosen_name = name;
  d->choice->chosen_index = row;
  d->choice->chosen = true;
  d->remembered = row;
  EnableWindow(GetDlgItem(dlg, kPrintButton), RowState(list, row) == kReady);
}

BOOL OnInit(HWND dlg, Dialog* d) {
  // Stored before the list is subclassed, because ListProc and the notification handler find the
  // Dialog through this slot.
  SetWindowLongPtrA(dlg, DWLP_USER, LONG_PTR(d));
  PrinterChoice& c = *d->choice;
  auto def = DefaultPrinterName();
  if (!def) {
    Notice(dlg, "현재 사용자 컴퓨터에는 등록된 프린터가 없습니다.");
    // Ending the dialog during its initialisation closes it before it is shown, and
    // RunPrinterChoice returns IDCANCEL.
    EndDialog(dlg, IDCANCEL);
    return TRUE;
  }
  // The default's name is only a starting value: chosen is set further down, once a row with that
  // name turns up.
  c.default_name = c.chosen_name = *def;

  HWND list = GetDlgItem(dlg, kPrinterList);
  d->list_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(list, GWLP_WNDPROC, LONG_PTR(&ListProc)));
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  d->images = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 0);
  // The order fixes the image indexes: the default printer's icon is 0 and the other 1, as iImage
  // uses them below.
  for (int id : {kDefaultPrinterIcon, kPrinterIcon})
    ImageList_AddIcon(d->images, HICON(LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(id), IMAGE_ICON, 16, 16, 0)));
  SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(d->images));
  RECT rc{};
  GetClientRect(list, &rc);
  // The model column takes what the three fixed widths leave: a client width of 450 gives it 450 -
  // 250 = 200.
  struct Column {
    const char* text;
    int width;
  } columns[] = {{"이름", 150}, {"문서", 50}, {"상태", 50}, {"모델명", int(rc.right - rc.left) - 250}};
  // The headers are UTF-16, as the template's texts: they read as written on
  // a machine of any code page.
  for (int i = 0; i < 4; ++i) {
    std::u16string text = plat::Utf8ToUtf16(columns[i].text);
    LVCOLUMNW col{};
    col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    col.fmt = LVCFMT_CENTER;
    col.cx = columns[i].width;
    col.pszText = text.data();
    col.iSubItem = i;
    SendMessageA(list, LVM_INSERTCOLUMNW, WPARAM(i), LPARAM(&col));
  }

  int row = 0;
  std::string silent;  // the printers that did not answer
  bool allSilent = true;
  for (const PrinterRow& p : EnumeratePrinters()) {
    if (p.status == PRINTER_STATUS_OFFLINE) silent += (silent.empty() ? "" : ", ") + p.name;
    else allSilent = false;
    bool is_default = p.name == c.default_name;
    std::string name = p.name;
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = row;
    item.pszText = name.data();
    item.iImage = is_default ? 0 : 1;
    // The cells and the selection use the returned index, since a sorting list may put the row
    // elsewhere than asked.
    int at = int(SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item)));
    std::string cells[] = {"0", StateText(p.status), p.driver};
    // Sub-item sub takes cells[sub - 1], so the state text lands in sub-item 2, where RowState
    // reads it.
    for (int sub = 1; sub <= 3; ++sub) {
      LVITEMA cell{};
      cell.iSubItem = sub;
      cell.pszText = cells[sub - 1].data();
      SendMessageA(list, LVM_SETITEMTEXTA, WPARAM(at), LPARAM(&cell));
    }
    if (IsReady(p.status)) c.any_ready = true;
    if (is_default) {
      // Keeps this selection from reaching OnRowChosen, which would query the printers again and
      // could show a message box while the list is still being filled.
      d->restoring = true;
      SelectRow(list, at);
      d->restoring = false;
      d->remembered = c.chosen_index = at;
      c.chosen = true;
    }
    ++row;
  }
  // Runs after the rows are in, because it measures their state texts.
  FitStateColumn(list);
  // Without the default among the rows nothing is chosen yet, and the print
  // button stays as it is, to say so when pressed.
  if (c.chosen) EnableWindow(GetDlgItem(dlg, kPrintButton), RowState(list, c.chosen_index) == kReady);
  // allSilent is still true only if each listed printer had offline as its whole status; otherwise
  // the general notice is shown. Either way the dialog ends as cancelled.
  if (row > 0 && !c.any_ready) {
    if (allSilent) NoAnswerNotice(dlg, silent);
    else Notice(dlg, "현재 사용자 컴퓨터에는 문서발급 가능 프린터가 없습니다.");
    EndDialog(dlg, IDCANCEL);
  }
  return TRUE;
}

void OnPrint(HWND dlg) {
  PrinterChoice& c = *Of(dlg)->choice;
  if (!c.chosen) {
    Notice(dlg, "문서를 인쇄할 프린터를 선택하십시요.");
    return;
  }
  // The dialog stays open when the default cannot be changed, so IDOK means the chosen printer is
  // now the default. PrintOnDefaultPrinter relies on that, as it asks the system for the default's
  // name.
  if (MakeDefault(c.chosen_name)) EndDialog(dlg, IDOK);
}

INT_PTR CALLBACK ChoiceProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      return OnInit(dlg, reinterpret_cast<Dialog*>(lp));
    case WM_COMMAND:
      // Enter and Escape reach the dialog as IDOK and IDCANCEL: they end nothing.
      if (LOWORD(wp) == kPrintButton) OnPrint(dlg);
      if (LOWORD(wp) == kCancelButton) EndDialog(dlg, IDCANCEL);
      return TRUE;
    case WM_CLOSE:
      EndDialog(dlg, IDCANCEL);
      return TRUE;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      Dialog* d = Of(dlg);
      // Controls can send notifications before WM_INITDIALOG has stored the Dialog, hence the null
      // test.
      if (!d || hdr->idFrom != UINT_PTR(kPrinterList) || d->restoring) return FALSE;
      if (hdr->code == NM_CLICK) {
        const auto* act = reinterpret_cast<const NMITEMACTIVATE*>(lp);
        // A click beside the rows has item -1 and would leave nothing selected, so the remembered
        // row is selected again.
        if (act->iItem < 0) Restore(GetDlgItem(dlg, kPrinterList), d);
      } else if (hdr->code == LVN_ITEMCHANGED) {
        const auto* lv = reinterpret_cast<const NMLISTVIEW*>(lp);
        // Only a row that has just become selected counts, by mouse or by arrow key. Focus
        // changes, deselections and the remembered row itself are passed over.
        if ((lv->uNewState & LVIS_SELECTED) && !(lv->uOldState & LVIS_SELECTED) && lv->iItem != d->remembered)
          OnRowChosen(dlg, lv->iItem);
      }
      return TRUE;
    }
    case WM_DESTROY:
      if (Dialog* d = Of(dlg)) {
        if (d->images) ImageList_Destroy(d->images);
        d->images = 0;
      }
      return FALSE;
  }
  return FALSE;
}

}  // namespace

const char* StateText(DWORD status) {
  for (const StateEntry& e : kStates)
    if (status == e.bit) return e.text;
  return kReady;
}

// Returns IDOK or IDCANCEL from the dialog, or 0 or -1 when it could not be created, so a caller
// should test for IDOK.
INT_PTR RunPrinterChoice(HWND owner, PrinterChoice& choice) {
  Dialog d;
  d.choice = &choice;
  return DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(kPrinterDialog), owner, &ChoiceProc, LPARAM(&d));
}

bool ApplyPrintSettings(const std::string& printer) {
  std::string name = printer;
  // Storing a level-2 record needs administrative access to the printer. A user without it fails
  // at OpenPrinterA, and the function returns false.
  PRINTER_DEFAULTSA defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE h = 0;
  if (!OpenPrinterA(name.data(), &h, &defaults)) return false;
  bool ok = false;
  DWORD needed = 0;
  GetPrinterA(h, 2, nullptr, 0, &needed);
  std::vector<BYTE> info(needed ? needed : 1);
  // Declared at this level because dm and pi->pDevMode may point into it until SetPrinterA has
  // run.
  std::vector<BYTE> own;
  if (GetPrinterA(h, 2, info.data(), needed, &needed)) {
    auto* pi = reinterpret_cast<PRINTER_INFO_2A*>(info.data());
    DEVMODEA* dm = pi->pDevMode;
    if (!dm) {
      // The record may carry no settings, and the driver's defaults are used instead. Their size
      // is asked first because a driver can append private data to the public structure.
      LONG size = DocumentPropertiesA(0, h, name.data(), nullptr, nullptr, 0);
      if (size > 0) {
        own.resize(size_t(size));
        dm = reinterpret_cast<DEVMODEA*>(own.data());
        if (DocumentPropertiesA(0, h, name.data(), dm, nullptr, DM_OUT_BUFFER) < 0) dm = nullptr;
      }
    }
    if (dm) {
      dm->dmPrintQuality = 600;
      dm->dmPaperSize = DMPAPER_A4;
      // A driver heeds only the members whose bits are set in dmFields, so the two values above
      // would count for nothing without this.
      dm->dmFields |= DM_PRINTQUALITY | DM_PAPERSIZE;
      // Only a driver that has a vertical resolution of its own gets one.
      if (dm->dmFields & DM_YRESOLUTION) dm->dmYResolution = 600;
      // The driver merges the changes into its full settings and writes the result back to the
      // same buffer; only settings it accepted are stored.
      if (DocumentPropertiesA(0, h, name.data(), dm, dm, DM_IN_BUFFER | DM_OUT_BUFFER) >= 0) {
        pi->pDevMode = dm;
        ok = SetPrinterA(h, 2, info.data(), 0);
      }
    }
  }
  ClosePrinter(h);
  return ok;
}

namespace {

// The printer's level-2 record, read whole; empty when it cannot be read.
std::vector<BYTE> PrinterRecord(HANDLE h) {
  DWORD needed = 0;
  GetPrinterA(h, 2, nullptr, 0, &needed);
  std::vector<BYTE> info(needed ? needed : 1);
  if (!GetPrinterA(h, 2, info.data(), needed, &needed)) return {};
  // The record's strings and settings pointer point into this buffer. Returning the vector hands
  // over the same heap block, so they stay valid as long as the caller keeps it.
  return info;
}

}  // namespace

// Without a default printer the name stays empty, and the destructor then leaves the default
// alone.
PrinterSettingsKept::PrinterSettingsKept() { default_ = DefaultPrinterName().value_or(""); }

// Takes a copy of the printer's present settings. When they cannot be read it returns before
// storing anything, so a failed first call leaves the destructor no settings to put back.
void PrinterSettingsKept::Keep(const std::string& printer) {
  std::string name = printer;
  HANDLE h = 0;
  if (!OpenPrinterA(name.data(), &h, nullptr)) return;
  const std::vector<BYTE> info = PrinterRecord(h);
  ClosePrinter(h);
  if (info.empty()) return;
  const auto* pi = reinterpret_cast<const PRINTER_INFO_2A*>(info.data());
  if (!pi->pDevMode) return;
  const DEVMODEA* dm = pi->pDevMode;
  printer_ = printer;
  // dmSize covers the public part and dmDriverExtra the driver's private bytes behind it: 156 and
  // 1000 make 1156 bytes. Copying only the public part would lose the driver's own options.
  devmode_.assign(reinterpret_cast<const char*>(dm), size_t(dm->dmSize) + dm->dmDriverExtra);
}

PrinterSettingsKept::~PrinterSettingsKept() {
  if (!devmode_.empty()) {
    std::string name = printer_;
    PRINTER_DEFAULTSA defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE h = 0;
    if (OpenPrinterA(name.data(), &h, &defaults)) {
      // The record is read anew and only its settings pointer replaced, so other properties go
      // back as they are now, not as they were at Keep.
      std::vector<BYTE> info = PrinterRecord(h);
      if (!info.empty()) {
        reinterpret_cast<PRINTER_INFO_2A*>(info.data())->pDevMode = reinterpret_cast<DEVMODEA*>(devmode_.data());
        SetPrinterA(h, 2, info.data(), 0);
      }
      ClosePrinter(h);
    }
  }
  // Does not depend on Keep: Print can return after the dialog changed the default but before
  // Keep, as when the document fails to load. An unchanged default is not set again.
  if (!default_.empty() && DefaultPrinterName().value_or("") != default_) MakeDefault(default_);
}

}  // namespace tabrin
