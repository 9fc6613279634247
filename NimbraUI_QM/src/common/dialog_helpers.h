// Small helpers the dialogs share: the default browser, the wizard picture,
// the skin folder, the owner window's z-order, the import file dialog, list
// cells and control groups.
#pragma once
#include <plat/base.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace nimui {

// The library's own module (templates, menus and bitmaps come from it).
HINSTANCE ModuleHandle();

// Opens an http or https address (no blanks or control characters) in the
// machine's default browser, the address as one argument. The start's result
// (above 32 when started), or 0 when the address was refused.
int OpenUrl(const char* url);
void OpenUrlInDefaultBrowser(HWND owner, const char* url);

// 0, or -1 when the bitmap cannot be loaded.
int DrawWizardBitmap(HDC dc, HWND page, int controlId, int bitmapId);

// folder (1,024 bytes): the folder of path when it holds one of the skin
// pictures, else "".
void GetSkinFolder(char* folder, const char* path);

void RestoreWindowZOrder(HWND window);

// format 1: certificate files; 2: certificate or key rows. out: 260 bytes.
// 0 with the chosen path, -1 when cancelled.
int OpenImportFile(HWND owner, int format, char* out, int row);

// The text of a list view's cell (at most 1023 bytes).
std::string ListCellText(HWND list, int row, int column);
// The rows of a list view.
int ListRowCount(HWND list);
// Enables or disables a dialog's controls by id.
void EnableControls(HWND dialog, std::initializer_list<int> ids, bool on);
// Equal up to ASCII case.
bool EqualNoCase(std::string_view a, std::string_view b);
// Whether the secure-keystroke module is on for the selected row.
bool KeyStrokeModule();
// Shows a text of the current language in a message box under the dialog's
// caption and in the selection dialog's status line.
void Notice(HWND dialog, int text);
// Whether one of the selection dialog's location radios has the focus.
bool LocationRadioHasFocus();
// The selection dialog's location radios, in their order on the dialog.
inline constexpr int kSelectLocationRadios[] = {3048, 3049, 3050, 3170, 3172, 1018};
// Checks one location radio and unchecks the others.
void CheckLocationRadio(HWND dialog, int radio);
// The location radio of a medium (CertLocation); the hard disk's for others.
int LocationRadio(int location);
// Empties the selection dialog's certificate list.
void EmptyCertList(HWND dialog);
// A warning box in front of every window; caption a text or a text id of the
// current language.
void WarningBox(HWND dialog, const char* text, const char* caption);
void WarningBox(HWND dialog, const char* text, int caption);
void WarningBoxText(HWND dialog, int text, int caption);

}  // namespace nimui
