// What the import and export wizards' pages share: buttons, warnings, texts,
// the side picture and the folder check of a chosen file name.
#pragma once
#include <NimbraUtil_QM.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/user.h>

#include <cstdio>
#include <string>

#include "dialog_helpers.h"
#include "frame.h"

namespace nimui::wizard {

inline void Buttons(HWND page, DWORD flags) { SendMessageA(GetParent(page), PSM_SETWIZBUTTONS, 0, flags); }
// Stays on the page: the sheet goes to the page before it, and its own advance
// then lands here again.
inline void Stay(HWND page, int previousTemplate) {
  SendMessageA(GetParent(page), PSM_SETCURSELID, 0, previousTemplate);
  Buttons(page, PSWIZB_BACK | PSWIZB_NEXT);
}
inline void Warn(HWND page, const std::string& text, int caption, UINT icon = MB_ICONWARNING) {
  MessageBoxA(page, text.c_str(), UiText(caption).c_str(), MB_OK | icon | MB_SYSTEMMODAL);
}
inline void Warn(HWND page, int text, int caption, UINT icon = MB_ICONWARNING) {
  Warn(page, UiText(text), caption, icon);
}
inline void SetText(HWND page, int id, int textId) { SetDlgItemTextA(page, id, UiText(textId).c_str()); }
inline void Paint(HWND page, int panel, int bitmap) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(page, &ps);
  DrawWizardBitmap(dc, page, panel, bitmap);
  EndPaint(page, &ps);
}
// Whether password entries go through the secure-keystroke vendor: one is
// selected and it is not the no-protection row.
inline bool KeyStrokeProtected() { return IsSecKeyAvailable() && !IsZRNullKey(); }
// The vendor's option 4 loses its registration after each read, so its pages register again.
inline bool KeyStrokeOption4() { return GetSecKeyStrokeOpt() == 4; }
// A password entry's text, through the vendor when it protects the entry.
inline void ReadPassword(HWND page, int id, char* buf, int size) {
  if (KeyStrokeProtected()) GetSecPassword(GetDlgItem(page, id), buf, size);
  else GetDlgItemTextA(page, id, buf, size);
}
inline UINT Code(LPARAM lp) { return reinterpret_cast<const NMHDR*>(lp)->code; }
inline void Answer(HWND page, LRESULT r) { SetWindowLongPtrA(page, DWLP_MSGRESULT, r); }

// True when the folder part of a file name exists (no folder part: the
// current folder).
inline bool FolderExists(const char* path) {
  std::string folder(path);
  const size_t cut = folder.find_last_of("\\/");
  if (cut == std::string::npos) return true;
  folder.resize(cut);
  if (folder.empty() || folder.back() == ':') folder += '\\';
  const DWORD a = GetFileAttributesA(folder.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Runs the four pages as a modal wizard that opens on its second page (the
// introduction is reached with Back); page titles are the caption with
// " 1/4" to " 4/4". False when the sheet could not be made.
inline bool Run(HWND parent, const char* caption, const int (&ids)[4], DLGPROC const (&procs)[4]) {
  char titles[4][160];
  PROPSHEETPAGEA pages[4]{};
  for (int i = 0; i < 4; ++i) {
    std::snprintf(titles[i], sizeof titles[i], "%s %d/4", caption, i + 1);
    pages[i].dwSize = sizeof(PROPSHEETPAGEA);
    pages[i].dwFlags = PSP_USETITLE;
    pages[i].hInstance = ModuleHandle();
    pages[i].pszTemplate = MAKEINTRESOURCEA(ids[i]);
    pages[i].pszTitle = titles[i];
    pages[i].pfnDlgProc = procs[i];
  }
  PROPSHEETHEADERA h{};
  h.dwSize = sizeof h;
  h.dwFlags = PSH_PROPSHEETPAGE | PSH_WIZARD | PSH_NOAPPLYNOW;
  h.hwndParent = parent;
  h.hInstance = ModuleHandle();
  h.pszCaption = caption;
  h.nPages = 4;
  h.nStartPage = 1;
  h.ppsp = pages;
  return PropertySheetA(&h) >= 0;
}

}  // namespace nimui::wizard
