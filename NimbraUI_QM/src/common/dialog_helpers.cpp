/*
 * Wraps Win32 calls on dialogs, list views, files and the shell into free functions that keep no
 * state between calls. Texts are looked up by number through UiText at each call, so they are not
 * cached here. Opening an address checks it first, then reads the registry for the browser to
 * start. The location helpers work on control ids alone, so a caller turns a medium into a radio
 * id before checking that radio.
 */
#include "dialog_helpers.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/registry.h>
#include <plat/shell.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "web_popup_text.h"
#include "zrqv_log.h"
#include "frame.h"
#include "list_views.h"

namespace nimui {
namespace {

// The program of the default browser's open command: the first token when the
// value is split at '"' and '-'; empty when the key, the value or the token is
// missing or the value is longer than 255 bytes.
std::string DefaultBrowserProgram() {
  // The size passed in is one byte less than the zeroed buffer, so the value ends in a NUL even
  // when the registry data has none. For "C:\B\b.exe" -- "%1" with its quotes, the token starts
  // after the first quote and ends before the second, giving C:\B\b.exe. The return reads the
  // buffer again up to its first NUL, so the string's length matches the trimmed text.
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "http\\shell\\open\\command", 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char value[256] = "";
  DWORD size = sizeof value - 1, type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  std::string_view v(value, strnlen(value, sizeof value));
  size_t start = v.find_first_not_of("\"-");
  if (start == std::string_view::npos) return {};
  size_t end = v.find_first_of("\"-", start);
  std::string program(v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  trim(program.data());
  return std::string(program.c_str());
}

}  // namespace

std::string ListCellText(HWND list, int row, int column) {
  char text[1024] = "";
  // The message is sent, not posted, so the stack buffer is still alive when the list fills it. If
  // nothing is written, the result is the empty string.
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
  return text;
}

int ListRowCount(HWND list) { return int(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)); }

void EnableControls(HWND dialog, std::initializer_list<int> ids, bool on) {
  for (int id : ids) EnableWindow(GetDlgItem(dialog, id), on);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Different lengths settle the answer before either text is lowered.
  return a.size() == b.size() && plat::AsciiLower(a) == plat::AsciiLower(b);
}

bool KeyStrokeModule() { return IsSecKeyAvailable() && !IsZRNullKey(); }

void Notice(HWND dialog, int text) {
  constexpr int kStatusLine = 3015;
  const std::string t = UiText(text);
  // What the box asks for (a password, a row) belongs to the dialog: it
  // carries the dialog's caption, not the wait window's.
  char caption[256] = "";
  // A dialog without a caption gets text 1278 instead.
  if (GetWindowTextA(dialog, caption, sizeof caption) <= 0) plat::FillField(std::span(caption), UiText(1278));
  MessageBoxA(dialog, t.c_str(), caption, MB_OK);
  // Reached only after the box is closed; the text then stays readable in the dialog.
  SetDlgItemTextA(dialog, kStatusLine, t.c_str());
}

bool LocationRadioHasFocus() {
  // With no focus window in this thread the id is 0, which matches none of the radios.
  const int focus = GetDlgCtrlID(GetFocus());
  for (int id : {3048, 3049, 3050, 3170, 3172, 1018})
    if (focus == id) return true;
  return false;
}

int OpenUrl(const char* url) {
  if (!url || !IsBrowsableAddress(url)) {
    ZRQV_LOG(ZRQV_WARN, "[OpenUrlInDefaultBrowser] address refused");
    return 0;
  }
  std::string program = DefaultBrowserProgram();
  // Without a program from the registry, the shell picks the handler for the address itself;
  // otherwise the address becomes the program's parameter.
  HINSTANCE r = program.empty() ? ShellExecuteA(0, "open", url, nullptr, nullptr, SW_SHOWNORMAL)
                                : ShellExecuteA(0, "open", program.c_str(), url, nullptr, SW_SHOWNORMAL);
  return int(r);
}

void OpenUrlInDefaultBrowser(HWND, const char* url) { OpenUrl(url); }

int DrawWizardBitmap(HDC dc, HWND page, int controlId, int bitmapId) {
  HBITMAP bmp = HBITMAP(LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(bitmapId), IMAGE_BITMAP, 0, 0,
                                   LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT));
  if (!bmp) return -1;
  // The picture is stretched to the client size of the control but drawn at 0,0 of dc, so dc's
  // origin has to be where the picture belongs.
  RECT rc{};
  GetClientRect(GetDlgItem(page, controlId), &rc);
  BITMAP info{};
  GetObjectA(bmp, sizeof info, &info);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, bmp);
  StretchBlt(dc, 0, 0, rc.right - rc.left, rc.bottom - rc.top, mem, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
  // The bitmap must leave the memory DC before it is deleted, since GDI does not delete a bitmap
  // that is still selected.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bmp);
  return 0;
}

void GetSkinFolder(char* folder, const char* path) {
  if (!folder) return;
  // At most 1023 bytes are read, so the folder and its NUL fit in the 1024-byte result.
  // C:\Skins\a.bmp gives C:\Skins; a path without a separator gives an empty folder.
  std::string_view p = path ? std::string_view(path, strnlen(path, 1023)) : std::string_view();
  size_t slash = p.find_last_of("\\/");
  std::string dir(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash));
  static const char* const kSkinFiles[] = {"nimbra001.bmp", "nimbra002.bmp", "nimbra003.bmp", "nimbra004.bmp",
                                           "nimbra005.bmp", "nimbra_vkey_bg.png", "nimbra_vkey_dummy.png"};
  bool skin = false;
  if (!dir.empty()) {
    for (const char* f : kSkinFiles) {
      if (GetFileAttributesA((dir + "\\" + f).c_str()) != INVALID_FILE_ATTRIBUTES) {
        skin = true;
        break;
      }
    }
  }
  // dir is already a copy, so folder and path may be the same buffer.
  std::memset(folder, 0, 1024);
  if (skin) plat::FillField(std::span(folder, 1024), dir);
}

void RestoreWindowZOrder(HWND window) {
  RECT rc{};
  GetWindowRect(window, &rc);
  // Takes the window out of the topmost group at its present place and size, and shows it if
  // hidden. The rectangle is in screen coordinates, which suits a top-level window, not a child.
  SetWindowPos(window, HWND_NOTOPMOST, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, SWP_SHOWWINDOW);
}

int OpenImportFile(HWND owner, int format, char* out, int row) {
  static const int kCertFiles[] = {1353, 1354, 1357, 1358, 1355, 1356};
  static const int kCertRow[] = {1361, 1362, 1355, 1356};
  static const int kKeyRow[] = {1359, 1360, 1355, 1356};
  std::span<const int> ids = format == 1 ? std::span<const int>(kCertFiles)
                             : (row == 1 || row == 3) ? std::span<const int>(kKeyRow)
                                                      : std::span<const int>(kCertRow);
  // The ids run in pairs of label and pattern, each text ended by a NUL and the whole list by one
  // more. Six ids thus give three choices, four give two; keep the pairs together when adding one.
  std::string filter;
  for (int id : ids) {
    filter += UiText(id);
    filter += '\0';
  }
  filter += '\0';
  char file[260] = "";
  OPENFILENAMEA ofn{};
  ofn.lStructSize = 76;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.Flags = OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  // A failure of the dialog also ends here, not just a cancel, and out is then left untouched.
  if (!GetOpenFileNameA(&ofn)) return -1;
  if (out) std::strcpy(out, file);
  return 0;
}

void CheckLocationRadio(HWND dialog, int radio) {
  // An id outside the list leaves all the radios unchecked.
  for (int id : kSelectLocationRadios) CheckDlgButton(dialog, id, id == radio ? BST_CHECKED : BST_UNCHECKED);
}

int LocationRadio(int location) {
  // Several media share a radio, so the medium cannot be told from the radio: 2 and 7 both give
  // 3050. Values without a case, such as 0, 4 or 11, give 3048.
  switch (location) {
    case 1: return 3049;
    case 2: case 3: case 5: case 6: case 7: return 3050;
    case 8: return 3170;
    case 9: case 10: return 3172;
    case 12: return 1018;
    default: return 3048;
  }
}

void EmptyCertList(HWND dialog) { SendMessageA(GetDlgItem(dialog, kCertListId), LVM_DELETEALLITEMS, 0, 0); }

void WarningBox(HWND dialog, const char* text, const char* caption) {
  MessageBoxA(dialog, text, caption, MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
}
// The temporary caption string lives until the call returns, so its pointer stays valid while the
// box is open.
void WarningBox(HWND dialog, const char* text, int caption) { WarningBox(dialog, text, UiText(caption).c_str()); }
void WarningBoxText(HWND dialog, int text, int caption) { WarningBox(dialog, UiText(text).c_str(), caption); }

}  // namespace nimui
