// The zip content list. Entry paths come from the archive: they are shown as
// text, and one that would leave the folder it is joined to is refused before
// anything is extracted or opened.
#include "zip_list.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/shell.h>
#include <plat/text.h>
#include <plat/user.h>
#include <plat/zip.h>

#include <cstdio>
#include <span>

#include "dialog_helpers.h"
#include "frame.h"
#include "list_menu.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// Lists the entries of one archive in a modal dialog and extracts the selected one to open or save
// it. ShowZipContents passes the archive pointer as the dialog parameter, ZipProc keeps it in
// DWLP_USER, and WM_INITDIALOG runs UnzipFile with a callback that adds one row per entry that
// MakeZipRow accepts. Open and save read the path back from the selected row, so the list itself
// is the store between listing and extraction. g_list and g_icons are shared by the whole file,
// which relies on one such dialog being open at a time.
constexpr int kZipDialog = 3149, kZipList = 3157, kZipListOpen = 3201, kSave = 3202;
// kPathChars bounds both the text SelectedPath reads back and the length ZipEntryPathAllowed
// accepts, so both follow a change made here.
constexpr int kPathChars = 255, kFolderBytes = 1024;
constexpr UINT kZipListMenuOpen = 12200, kZipListMenuSave = 12201;

const DialogControl kZipControls[] = {
    {WC_LISTVIEWA, "", kZipList, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 7, 7, 346,
     150},
    {"BUTTON", "열기", kZipListOpen, BS_PUSHBUTTON | WS_TABSTOP, 7, 163, 50, 14},
    {"BUTTON", "저장", kSave, BS_PUSHBUTTON | WS_TABSTOP, 61, 163, 50, 14},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 303, 163, 50, 14},
};
const DialogTemplate kZipTemplates[] = {
    {kZipDialog, "압축 파일 내용", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 360, 184,
     "굴림", 9, kZipControls},
};
PLAT_DIALOG_TEMPLATES(kZipTemplates);

// The listing callback carries no context: the list being filled.
HWND g_list = 0;
// Stays 0 when the image list cannot be created; AppendRow then adds rows without icons.
HIMAGELIST g_icons = 0;

// Inserts at the current item count, so rows keep the order in which the listing reports them.
void AppendRow(HWND list, const ZipRow& row) {
  LVITEMA item{};
  item.mask = LVIF_TEXT;
  item.iItem = int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  item.pszText = const_cast<char*>(row.name.c_str());
  SHFILEINFOA info{};
  // SHGFI_USEFILEATTRIBUTES makes the shell choose the icon from the name alone. Without it the
  // call would look for a file on disk, and the entry has not been extracted yet.
  if (g_icons && SHGetFileInfoA(row.name.c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                                SHGFI_ICON | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES)) {
    item.mask |= LVIF_IMAGE;
    item.iImage = ImageList_AddIcon(g_icons, info.hIcon);
    // ImageList_AddIcon copies the image, so the handle from SHGetFileInfoA is still owned here
    // and would leak once per row.
    DestroyIcon(info.hIcon);
  }
  const int at = int(SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item)));
  // The order must match columns 1 to 5 of SetZipListColumns. The path has to stay last, because
  // SelectedPath reads sub-item 5.
  const std::string* cells[] = {&row.date, &row.size, &row.ratio, &row.compressed, &row.path};
  for (int c = 0; c < 5; ++c) {
    LVITEMA sub{};
    sub.iSubItem = c + 1;
    sub.pszText = const_cast<char*>(cells[c]->c_str());
    SendMessageA(list, LVM_SETITEMTEXTA, WPARAM(at), LPARAM(&sub));
  }
}

void WINAPI AddZipEntryRow(unsigned long size, unsigned long compressed, unsigned factor, unsigned month,
                           unsigned day, unsigned year, unsigned hour, unsigned minute, char, const char* name,
                           const char*, unsigned long, char) {
  // g_list is set just for the duration of the listing call, so a call at another time adds
  // nothing.
  if (!g_list || !name) return;
  if (auto row = MakeZipRow(size, compressed, factor, month, day, year, hour, minute, name)) AppendRow(g_list, *row);
}

void SetZipListColumns(HWND list) {
  // Each pair is a header text id and a column width in pixels.
  const std::pair<int, int> columns[] = {{1428, 100}, {1432, 100}, {1300, 50}, {1433, 75}, {1434, 75}, {1435, 120}};
  for (int i = 0; i < 6; ++i) {
    const std::string header = UiText(columns[i].first);
    LVCOLUMNA col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    col.fmt = LVCFMT_LEFT;
    col.cx = columns[i].second;
    col.iSubItem = i;
    col.pszText = const_cast<char*>(header.c_str());
    SendMessageA(list, LVM_INSERTCOLUMNA, WPARAM(i), LPARAM(&col));
  }
}

// Gives an empty string when no row is selected, which both callers take as nothing to do.
std::string SelectedPath(HWND dlg) {
  HWND list = GetDlgItem(dlg, kZipList);
  // Starting at -1 includes row 0 in the search. The list is LVS_SINGLESEL, so the first hit is
  // the whole selection.
  const int row = int(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  if (row < 0) return {};
  char path[kPathChars + 1] = "";
  LVITEMA sub{};
  sub.iSubItem = 5;
  sub.pszText = path;
  sub.cchTextMax = sizeof path;
  SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&sub));
  return path;
}

void ZipListReport(HWND dlg, int text, const std::string& path, int caption) {
  char message[2048];
  // snprintf cuts a text that does not fit and still terminates it, so a long path shortens the
  // message and cannot overrun it.
  std::snprintf(message, sizeof message, "%s[%s]", UiText(text).c_str(), path.c_str());
  MessageBoxA(dlg, message, UiText(caption).c_str(), MB_OK | MB_SYSTEMMODAL);
}

// Extracts exactly one entry by passing a name list of length 1; true means UnzipFile returned 0.
bool ZipListExtract(const char* archive, const std::string& path, const char* folder) {
  if (!ZipEntryPathAllowed(path)) return false;
  char* names[1] = {const_cast<char*>(path.c_str())};
  return UnzipFile(archive, names, 1, folder, 0, nullptr) == 0;
}

void OpenEntry(HWND dlg, const char* archive) {
  const std::string path = SelectedPath(dlg);
  if (path.empty()) return;
  char folder[kFolderBytes] = "";
  // The size passed is one less than the buffer, so the last zero byte stays as a terminator.
  GetNimbraTempPath(folder, sizeof folder - 1);
  // The order of the || matters: a refused path or a failed extraction skips the shell call, and
  // both kinds of failure end in the same report.
  if (!ZipListExtract(archive, path, folder) || !OpenWithShell(dlg, std::string(folder) + "\\" + path))
    ZipListReport(dlg, 20284, path, 1424);
}

void SaveEntry(HWND dlg, const char* archive) {
  const std::string path = SelectedPath(dlg);
  if (path.empty()) return;
  char folder[kFolderBytes] = "";
  // A failed or cancelled choice, or an empty folder, ends quietly without a report.
  if (FolderBrowse(dlg, UiText(10167).c_str(), folder, sizeof folder - 1, 0) != 0 || !folder[0]) return;
  if (ZipListExtract(archive, path, folder))
    ZipListReport(dlg, 10168, path, 1369);
  else
    ZipListReport(dlg, 20285, path, 1424);
}

INT_PTR CALLBACK ZipProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      // Stored before anything else, since the open and save commands fetch the archive from here.
      // Just the pointer is kept, so the caller's text must live until the modal run ends.
      SetWindowLongPtrA(dlg, DWLP_USER, lp);
      SetWindowTextA(dlg, UiText(1325).c_str());
      const std::pair<int, int> texts[] = {{kZipListOpen, 1294}, {kSave, 1326}, {IDOK, 1107}};
      ApplyDefaultFont(dlg);
      for (auto [id, text] : texts) {
        SetDlgItemTextA(dlg, id, UiText(text).c_str());
        ApplyDefaultFont(GetDlgItem(dlg, id));
      }
      HWND list = GetDlgItem(dlg, kZipList);
      ApplyDefaultFont(list);
      SetZipListColumns(list);
      SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
      g_icons = ImageList_Create(16, 16, ILC_COLOR8 | ILC_MASK, 4, 4);
      if (g_icons) {
        ImageList_SetBkColor(g_icons, RGB(255, 255, 255));
        SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(g_icons));
      }
      // The callback finds its list through g_list, so it is set right before the listing and
      // cleared right after.
      g_list = list;
      UnzipFile(reinterpret_cast<const char*>(lp), nullptr, 0, nullptr, 0, &AddZipEntryRow);
      g_list = 0;
      // The menu shows the same texts as the two buttons under its own ids, which WM_COMMAND
      // handles in the same cases.
      AttachListMenu(list, CreateListMenu({{1294, kZipListMenuOpen}, {1326, kZipListMenuSave}}));
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lp);
      if (header->idFrom == UINT_PTR(kZipList) && header->code == LVN_ITEMACTIVATE)
        OpenEntry(dlg, reinterpret_cast<const char*>(GetWindowLongPtrA(dlg, DWLP_USER)));
      return FALSE;
    }
    case WM_COMMAND: {
      const auto* archive = reinterpret_cast<const char*>(GetWindowLongPtrA(dlg, DWLP_USER));
      switch (LOWORD(wp)) {
        case kZipListOpen:
        case kZipListMenuOpen:
          OpenEntry(dlg, archive);
          return TRUE;
        case kSave:
        case kZipListMenuSave:
          SaveEntry(dlg, archive);
          return TRUE;
        case IDOK:
        case IDCANCEL:
          EndDialog(dlg, 0);
          return TRUE;
        default:
          return FALSE;
      }
    }
    case WM_DESTROY:
      // Child windows still exist during the parent's WM_DESTROY, so the list handle can still be
      // looked up.
      DetachListMenu(GetDlgItem(dlg, kZipList));
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

// Opens as the file dialog does: the associated program, else the shell's
// choice of program for that one file (no command line).
bool OpenWithShell(HWND owner, const std::string& file) {
  const auto rc = INT_PTR(ShellExecuteA(owner, "open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteA reports success with a value above 32; smaller values are error codes.
  if (rc > 32) return true;
  // Just the missing association goes on to the program chooser. Other errors, such as a missing
  // file, would fail there as well.
  if (rc != SE_ERR_NOASSOC) return false;
  // SHOpenWithDialog takes UTF-16 text by pointer, so this string must stay alive until the call
  // returns.
  const std::u16string wide = plat::AnsiToUtf16(file);
  OPENASINFO info{};
  info.pcszFile = reinterpret_cast<LPCWSTR>(wide.c_str());
  info.oaifInFlags = OPEN_AS_INFO_FLAGS(OAIF_ALLOW_REGISTRATION | OAIF_EXEC);
  return SUCCEEDED(SHOpenWithDialog(owner, &info));
}

std::string ZipEntryDate(unsigned yy, unsigned month, unsigned day, unsigned hour, unsigned minute) {
  // For example 49 gives 2049 and 50 gives 1950; 24, 3, 5, 9, 7 comes out as "2024-03-05 09:07".
  const unsigned year = yy >= 50 ? 1900 + yy : 2000 + yy;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", year, month, day, hour, minute);
  return buf;
}

// "docs/a.txt" becomes path "docs\a.txt" with the cut at 4 and the name "a.txt". "docs/" leaves
// nothing after the cut and gives no row, as does an empty name.
std::optional<ZipRow> MakeZipRow(unsigned long size, unsigned long compressed, unsigned factor, unsigned month,
                                 unsigned day, unsigned yy, unsigned hour, unsigned minute, std::string_view name) {
  ZipRow row;
  row.path.assign(name);
  for (char& c : row.path)
    if (c == '/') c = '\\';
  const size_t cut = row.path.rfind('\\');
  row.name = cut == std::string::npos ? row.path : row.path.substr(cut + 1);
  if (row.name.empty()) return std::nullopt;
  row.date = ZipEntryDate(yy, month, day, hour, minute);
  row.size = std::to_string(size);
  row.ratio = std::to_string(factor);
  row.compressed = std::to_string(compressed);
  return row;
}

bool ZipEntryPathAllowed(std::string_view path) {
  // The length is tested first, so a path of 256 characters is refused without looking at its
  // parts.
  return path.size() <= kPathChars && plat::ZipEntryNameSafe(path);
}

int ShowZipContents(HWND parent, const char* archive) {
  if (!archive) return 0;
  DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(kZipDialog), parent, &ZipProc, LPARAM(archive));
  if (g_icons) ImageList_Destroy(g_icons);
  g_icons = 0;
  return 0;
}

}  // namespace nimui
