// What the import and export wizards' pages share: buttons, warnings, texts,
// the side picture and the folder check of a chosen file name.
#pragma once
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/user.h>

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

}  // namespace nimui::wizard
