// Small helpers the dialogs share: the default browser, the wizard picture,
// the skin folder, the owner window's z-order and the import file dialog.
#pragma once
#include <plat/base.h>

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

}  // namespace nimui
