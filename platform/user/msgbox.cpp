// Message boxes: a dialog laid out from the text, icon and buttons of the type.
#include <algorithm>

#include <plat/text.h>
#include <plat/machine.h>

#include "user_internal.h"

using namespace plat;
using namespace plat::ui;


namespace {

struct BoxLayout {
  std::vector<DialogControl> controls;
  std::vector<std::string> texts;  // UTF-8, owned here
  DialogTemplate t{};
};

const char* Label(int id, bool korean) {
  switch (id) {
    case IDOK: return korean ? "확인" : "OK";
    case IDCANCEL: return korean ? "취소" : "Cancel";
    case IDYES: return korean ? "예(&Y)" : "&Yes";
    case IDNO: return korean ? "아니요(&N)" : "&No";
    case IDABORT: return korean ? "중단(&A)" : "&Abort";
    case IDRETRY: return korean ? "다시 시도(&R)" : "&Retry";
    case IDIGNORE: return korean ? "무시(&I)" : "&Ignore";
  }
  return "";
}

std::vector<int> Buttons(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
  }
  return {IDOK};
}

INT_PTR BoxProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG: {
      auto w = W(h);
      UINT type = w ? w->dlg->msgbox_type : 0;
      auto ids = Buttons(type);
      size_t def = ((type & MB_DEFMASK) >> 8);
      if (def >= ids.size()) def = 0;
      HWND b = GetDlgItem(h, ids[def]);
      SendMessageA(h, DM_SETDEFID, ids[def], 0);
      if (b) SetFocus(b);
      if (HWND icon = GetDlgItem(h, 20)) {
        LPCSTR which = nullptr;
        switch (type & MB_ICONMASK) {
          case MB_ICONHAND: which = IDI_HAND; break;
          case MB_ICONQUESTION: which = IDI_QUESTION; break;
          case MB_ICONEXCLAMATION: which = IDI_EXCLAMATION; break;
          case MB_ICONASTERISK: which = IDI_ASTERISK; break;
        }
        if (which) SendMessageA(icon, STM_SETICON, (WPARAM)LoadIconA(0, which), 0);
      }
      if (HWND text = GetDlgItem(h, 0xFFFF); text && w) SetWindowTextA(text, w->dlg->msgbox_text.c_str());
      return FALSE;
    }
    case WM_COMMAND: {
      int id = LOWORD(wp);
      auto w = W(h);
      UINT type = w ? w->dlg->msgbox_type : 0;
      auto ids = Buttons(type);
      if (id == IDCANCEL && !GetDlgItem(h, IDCANCEL)) {
        // Escape ends a box with a single OK button; boxes without Cancel ignore it.
        if (ids.size() == 1) EndDialog(h, ids[0]);
        return TRUE;
      }
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) EndDialog(h, id);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

PLAT_API int MessageBoxExA(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD) {
  EnsureClasses();
  bool korean = Machine().language == 1042;
  std::string msg = text ? text : "";
  std::string cap = caption ? AnsiToUtf8(caption) : (korean ? "오류" : "Error");
  HFONT font = (HFONT)GetStockObject(DEFAULT_GUI_FONT);
  SIZE base = gdi::FontBaseUnits(font);
  // Measure the text in pixels, wrapped at two thirds of the screen.
  HDC hdc = GetDC(0);
  HGDIOBJ old = SelectObject(hdc, font);
  RECT tr{0, 0, 600, 0};
  DrawTextA(hdc, msg.c_str(), -1, &tr, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(hdc, old);
  ReleaseDC(0, hdc);
  auto ids = Buttons(type);
  bool icon = (type & MB_ICONMASK) != 0;
  auto du_x = [&](int px) { return (short)((px * 4 + base.cx - 1) / base.cx); };
  auto du_y = [&](int px) { return (short)((px * 8 + base.cy - 1) / base.cy); };
  short margin = 7, iconw = icon ? du_x(32) : 0, gap = icon ? 7 : 0;
  short textw = std::max<short>(du_x(tr.right - tr.left) + 2, 30), texth = std::max<short>(du_y(tr.bottom - tr.top), icon ? du_y(32) : 8);
  short bw = 50, bh = 14, bgap = 6;
  short buttons_w = (short)(ids.size() * bw + (ids.size() - 1) * bgap);
  short content_w = (short)(iconw + gap + textw);
  short cw = (short)std::max<int>(content_w, buttons_w) + 2 * margin;
  short ch = (short)(margin + texth + 10 + bh + margin);
  BoxLayout lay;
  lay.texts.push_back(cap);
  for (int id : ids) lay.texts.push_back(Label(id, korean));
  lay.controls.reserve(ids.size() + 2);
  if (icon) lay.controls.push_back(DialogControl{"STATIC", "", 20, SS_ICON, margin, margin, iconw, du_y(32)});
  lay.controls.push_back(
      DialogControl{"STATIC", "", 0xFFFF, SS_LEFT | SS_NOPREFIX, (short)(margin + iconw + gap), margin, textw, texth});
  short bx = (short)((cw - buttons_w) / 2);
  for (size_t i = 0; i < ids.size(); ++i)
    lay.controls.push_back(DialogControl{"BUTTON", lay.texts[i + 1].c_str(), ids[i], (DWORD)(WS_TABSTOP | (i == 0 ? WS_GROUP : 0)),
                                         (short)(bx + i * (bw + bgap)), (short)(margin + texth + 10), bw, bh});
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  if (type & MB_SYSTEMMODAL) style |= DS_SYSMODAL;
  lay.t = DialogTemplate{0, lay.texts[0].c_str(), style, 0, 0, cw, ch, "굴림", 9, std::span(lay.controls)};
  HWND own = owner ? GetAncestor(owner, GA_ROOT) : 0;
  bool disable = own && IsWindowEnabled(own);
  if (disable) EnableWindow(own, FALSE);
  HWND box = BuildDialog(0, lay.t, own, BoxProc, 0, true, true, msg, type);
  if (!box) {
    if (disable) EnableWindow(own, TRUE);
    return 0;
  }
  PLAT_TRACE("user", "message box %#x type %#x, %zu bytes of text", (unsigned)box, type, msg.size());
  if (type & (MB_SYSTEMMODAL | MB_TOPMOST)) SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return (int)RunModalDialog(box, own, disable);
}

PLAT_API int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) { return MessageBoxExA(owner, text, caption, type, 0); }

PLAT_API int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  auto conv = [](LPCWSTR s) {
    std::u16string u;
    if (s)
      for (; *s; ++s) u += *s;
    return Utf16ToAnsi(u);
  };
  std::string t = conv(text), c = conv(caption);
  return MessageBoxExA(owner, t.c_str(), caption ? c.c_str() : nullptr, type, 0);
}
