// Edit controls: single and multi-line, password style, text limit,
// double-byte characters (code page 949).
#include <algorithm>
#include <cstring>

#include <plat/secure.h>

#include "controls.h"

using namespace plat;
using namespace plat::ui;

namespace {

// Implements the edit control, with its text held in the Window record as code-page bytes and its
// selection here as byte offsets. Typing, deleting and EM_REPLACESEL go through ReplaceSel, which
// rebuilds the text, moves the selection and notifies the parent; WM_SETTEXT replaces everything
// directly. PrevChar and NextChar keep keyboard moves on whole characters. WM_PAINT works out the
// scroll range, the password mask and the caret position from this state, so a change shows at the
// next paint. Old text is wiped before it is replaced, as it may be a password.
struct EditState : ControlState {
  // Counted in bytes, so a double-byte character uses two. EM_LIMITTEXT with 0 returns to this
  // value.
  size_t limit = 0x7FFFFFFE;
  // start may be greater than end after EM_SETSEL, so code needing a range takes the smaller and
  // the larger. The caret is drawn at sel_end.
  size_t sel_start = 0, sel_end = 0;
  char pw = '*';
  bool modified = false;
  int lead = -1;  // first byte of a double-byte character being typed
  int first = 0;  // the first line shown (multi-line edits with a scroll bar)
};

int LineHeight(HWND h) {
  HDC dc = GetDC(h);
  HGDIOBJ of = SelectObject(dc, FontOf(h));
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  SelectObject(dc, of);
  ReleaseDC(h, dc);
  // The result is never 0, which matters because WM_PAINT divides by it.
  return tm.tmHeight > 0 ? tm.tmHeight : 13;
}

void SetText(Window& w, std::string v) {
  // Wiped first, since the assignment may free the old buffer with its contents still in it.
  Wipe(w.text);
  w.text = std::move(v);
}

// Call this last, once text and selection are settled, because the parent may read them while
// handling the notifications.
void EditChanged(HWND h) {
  InvalidateRect(h, nullptr, TRUE);
  Notify(h, EN_UPDATE);
  Notify(h, EN_CHANGE);
}

// Inserts without a copy of its own: the text may be a password.
void ReplaceSel(HWND h, EditState& s, std::string_view ins, bool user) {
  auto w = W(h);
  if (!w) return;
  size_t a = std::min(s.sel_start, s.sel_end), b = std::max(s.sel_start, s.sel_end);
  // Offsets are cut to the current length in case the text has become shorter since they were set.
  a = std::min(a, w->text.size());
  b = std::min(b, w->text.size());
  std::string_view add = ins;
  if (user) {
    // The limit applies to typing; EM_REPLACESEL passes user as false and skips it. Selected bytes
    // count as free: with limit 10, 10 bytes of text and 3 selected, there is room for 3.
    size_t room = s.limit > (w->text.size() - (b - a)) ? s.limit - (w->text.size() - (b - a)) : 0;
    if (add.size() > room) {
      // Cuts between whole characters. With room for 1 byte, a double-byte character is left out
      // entirely.
      size_t cut = 0;
      while (cut < add.size() && NextChar(add, cut) <= room) cut = NextChar(add, cut);
      add = add.substr(0, cut);
      Notify(h, EN_MAXTEXT);
      // With nothing to insert and nothing selected the text stays as it is, so no change is
      // reported. A selection is still removed.
      if (add.empty() && a == b) return;
    }
  }
  std::string n;
  // The exact size is reserved so that the appends never reallocate and leave part of the text in
  // freed memory.
  n.reserve(w->text.size() - (b - a) + add.size());
  n.append(w->text, 0, a);
  n.append(add);
  n.append(w->text, b, std::string::npos);
  SetText(*w, std::move(n));
  s.sel_start = s.sel_end = a + add.size();
  s.modified = true;
  EditChanged(h);
}

}  // namespace

size_t plat::ui::PrevChar(std::string_view t, size_t pos) {
  if (pos == 0) return 0;
  // Walks from the start because a trail byte can look like a lead byte or a letter, so stepping
  // backwards cannot tell. For "A" followed by one double-byte character, position 3 gives 1.
  size_t i = 0, prev = 0;
  while (i < pos) {
    prev = i;
    i += (IsDBCSLeadByte((BYTE)t[i]) && i + 1 < t.size()) ? 2 : 1;
  }
  return prev;
}
size_t plat::ui::NextChar(std::string_view t, size_t pos) {
  if (pos >= t.size()) return t.size();
  // A lead byte that ends the text counts as a character of its own.
  return std::min(t.size(), pos + ((IsDBCSLeadByte((BYTE)t[pos]) && pos + 1 < t.size()) ? 2 : 1));
}
size_t plat::ui::CharCount(std::string_view t) {
  size_t n = 0;
  for (size_t i = 0; i < t.size(); i = NextChar(t, i)) ++n;
  return n;
}

LRESULT plat::ui::EditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto s = State<EditState>(h);
  auto w = W(h);
  if (!s || !w) return 0;
  bool multi = (w->style & ES_MULTILINE) != 0;
  switch (msg) {
    case WM_NCCREATE: {
      LRESULT r = DefWindowProcA(h, msg, wp, lp);
      s->sel_start = s->sel_end = 0;
      return r;
    }
    case WM_GETDLGCODE: {
      LRESULT c = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      auto m = reinterpret_cast<MSG*>(lp);
      // Claims Enter alone, so Tab and Escape still work the dialog. Without ES_WANTRETURN, Enter
      // goes to the default button.
      if (multi && (w->style & ES_WANTRETURN) && m &&
          ((m->message == WM_KEYDOWN && m->wParam == VK_RETURN) || (m->message == WM_CHAR && m->wParam == '\r')))
        c |= DLGC_WANTMESSAGE;
      return c;
    }
    case WM_SETFONT:
      s->font = (HFONT)wp;
      if (lp) InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return s->font;
    case WM_SETTEXT: {
      SetText(*w, lp ? reinterpret_cast<const char*>(lp) : "");
      s->sel_start = s->sel_end = 0;
      s->modified = false;
      EditChanged(h);
      return TRUE;
    }
    case WM_VSCROLL: {
      if (!multi) return 0;
      SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
      GetScrollInfo(h, SB_VERT, &si);
      int page = std::max<int>(1, (int)si.nPage), first = s->first;
      switch (LOWORD(wp)) {
        case SB_LINEUP: --first; break;
        case SB_LINEDOWN: ++first; break;
        case SB_PAGEUP: first -= page; break;
        case SB_PAGEDOWN: first += page; break;
        case SB_THUMBPOSITION:
        // The position travels in 16 bits and is read as signed.
        case SB_THUMBTRACK: first = (short)HIWORD(wp); break;
        case SB_TOP: first = 0; break;
        case SB_BOTTOM: first = si.nMax; break;
      }
      // The last allowed first line still fills the page: nMax 19 and a page of 5 give 15, which
      // is also where SB_BOTTOM ends up.
      first = std::clamp(first, 0, std::max(0, si.nMax - page + 1));
      if (first != s->first) {
        s->first = first;
        InvalidateRect(h, nullptr, TRUE);
      }
      return 0;
    }
    case WM_MOUSEWHEEL: {
      // A delta of 240 is two notches, or six line scrolls; less than a full notch divides to 0
      // and does nothing.
      int steps = (short)HIWORD(wp) / WHEEL_DELTA;
      for (int k = 0; k < std::abs(steps) * 3; ++k) SendMessageA(h, WM_VSCROLL, steps > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
      return 0;
    }
    case WM_SETFOCUS: {
      CreateCaret(h, 0, 1, LineHeight(h));
      ShowCaret(h);
      // The repaint also places the caret, which CreateCaret does not do.
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, EN_SETFOCUS);
      return 0;
    }
    case WM_KILLFOCUS:
      DestroyCaret();
      // A double-byte character half typed when the focus leaves is dropped, so its lead byte
      // cannot join a later key.
      s->lead = -1;
      InvalidateRect(h, nullptr, TRUE);
      Notify(h, EN_KILLFOCUS);
      return 0;
    case WM_ENABLE: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_LBUTTONDOWN:
      if (GetFocus() != h) SetFocus(h);
      s->sel_start = s->sel_end = w->text.size();
      return 0;
    case WM_CHAR: {
      if (w->style & ES_READONLY) return 0;
      BYTE c = (BYTE)wp;
      // Comes before the other checks because a trail byte may have the value of a letter and must
      // not be filtered or changed in case. Both bytes are inserted together, so the limit cannot
      // split them.
      if (s->lead >= 0) {
        std::string pair{(char)s->lead, (char)c};
        s->lead = -1;
        ReplaceSel(h, *s, pair, true);
        return 0;
      }
      if (c == 8) {
        // With no selection the previous character is selected first, so a double-byte one goes
        // whole. At the start of the text nothing is selected and nothing happens.
        if (s->sel_start == s->sel_end) s->sel_start = PrevChar(w->text, s->sel_end);
        if (s->sel_start != s->sel_end) ReplaceSel(h, *s, "", false);
        return 0;
      }
      if (c == '\r') {
        if (multi) ReplaceSel(h, *s, "\r\n", true);
        return 0;
      }
      if (c < 0x20) return 0;
      if (IsDBCSLeadByte(c)) {
        s->lead = c;
        return 0;
      }
      if ((w->style & ES_NUMBER) && !(c >= '0' && c <= '9')) return 0;
      char ch = (char)c;
      if ((w->style & ES_UPPERCASE) && ch >= 'a' && ch <= 'z') ch = (char)(ch - 32);
      if ((w->style & ES_LOWERCASE) && ch >= 'A' && ch <= 'Z') ch = (char)(ch + 32);
      ReplaceSel(h, *s, std::string(1, ch), true);
      return 0;
    }
    case WM_KEYDOWN:
      switch (wp) {
        case VK_DELETE:
          if (w->style & ES_READONLY) return 0;
          if (s->sel_start == s->sel_end) s->sel_end = NextChar(w->text, s->sel_start);
          if (s->sel_start != s->sel_end) ReplaceSel(h, *s, "", false);
          return 0;
        case VK_LEFT: s->sel_start = s->sel_end = PrevChar(w->text, std::min(s->sel_start, s->sel_end)); break;
        case VK_RIGHT: s->sel_start = s->sel_end = NextChar(w->text, std::max(s->sel_start, s->sel_end)); break;
        case VK_HOME: s->sel_start = s->sel_end = 0; break;
        case VK_END: s->sel_start = s->sel_end = w->text.size(); break;
        default: return 0;
      }
      InvalidateRect(h, nullptr, FALSE);  // the caret follows at the next paint
      return 0;
    case EM_SETSEL: {
      long a = (long)(int)wp, b = (long)(int)lp;
      size_t n = w->text.size();
      // A negative start drops the selection and leaves the caret where it is. A start of 0 with
      // an end of -1 selects everything, as FocusControl does.
      if (a < 0) {
        s->sel_start = s->sel_end = std::min(s->sel_end, n);
        return 0;
      }
      s->sel_start = std::min((size_t)a, n);
      s->sel_end = b < 0 ? n : std::min((size_t)b, n);
      return 0;
    }
    case EM_GETSEL: {
      DWORD a = (DWORD)std::min(s->sel_start, s->sel_end), b = (DWORD)std::max(s->sel_start, s->sel_end);
      if (wp) *reinterpret_cast<DWORD*>(wp) = a;
      if (lp) *reinterpret_cast<DWORD*>(lp) = b;
      // The packed result holds 16 bits for each offset; the pointers receive the full values.
      return MAKELRESULT(a, b);
    }
    case EM_REPLACESEL: ReplaceSel(h, *s, lp ? reinterpret_cast<const char*>(lp) : "", false); return 0;
    case EM_LIMITTEXT: s->limit = wp ? (size_t)wp : 0x7FFFFFFE; return 0;
    case EM_GETLIMITTEXT: return (LRESULT)s->limit;
    case EM_SETPASSWORDCHAR:
      if (wp) {
        s->pw = (char)wp;
        // Set in the window's own style because ShownText reads this bit to mask the text in a
        // window dump.
        w->style |= ES_PASSWORD;
      } else {
        w->style &= ~ES_PASSWORD;
      }
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case EM_GETPASSWORDCHAR: return (w->style & ES_PASSWORD) ? (BYTE)s->pw : 0;
    case EM_SETREADONLY:
      if (wp) w->style |= ES_READONLY;
      else w->style &= ~ES_READONLY;
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    case EM_GETMODIFY: return s->modified;
    case EM_SETMODIFY: s->modified = wp != 0; return 0;
    // Counts line breaks in the text, not lines made by wrapping: "a\r\nb" is 2.
    case EM_GETLINECOUNT: return multi ? (LRESULT)std::count(w->text.begin(), w->text.end(), '\n') + 1 : 1;
    // WM_PAINT fills the whole client area, so erasing first would just add flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      bool ro = (w->style & ES_READONLY) || !IsWindowEnabled(h);
      HBRUSH br = CtlColor(h, hdc, ro ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
      FillRect(hdc, &r, br ? br : GetSysColorBrush(COLOR_WINDOW));
      HGDIOBJ oldf = SelectObject(hdc, FontOf(h));
      SetBkMode(hdc, TRANSPARENT);
      if (!IsWindowEnabled(h)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
      // One mask character for each character, not byte, so double-byte text does not look twice
      // as long.
      std::string shown = (w->style & ES_PASSWORD) ? std::string(CharCount(w->text), s->pw) : w->text;
      RECT tr{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
      UINT fmt = DT_NOPREFIX | DT_EXPANDTABS | (multi ? (((w->style & WS_HSCROLL) || (w->style & ES_AUTOHSCROLL)) ? 0 : DT_WORDBREAK) : DT_SINGLELINE);
      if (w->style & ES_CENTER) fmt |= DT_CENTER;
      else if (w->style & ES_RIGHT) fmt |= DT_RIGHT;
      if (!multi && (w->style & ES_AUTOHSCROLL) && s->sel_end >= w->text.size()) {
        // Scrolled so that the end, where the caret is, stays in view.
        SIZE sz{0, 0};
        GetTextExtentPoint32A(hdc, shown.c_str(), (int)shown.size(), &sz);
        if (sz.cx > tr.right - tr.left) fmt = (fmt & ~DT_CENTER) | DT_RIGHT;
      }
      int lh = LineHeight(h);
      if (multi && (w->style & WS_VSCROLL)) {
        // Lines as drawn (wrapped), a page of whole lines, and the first one shown.
        RECT calc = tr;
        DrawTextA(hdc, shown.c_str(), -1, &calc, fmt | DT_CALCRECT);
        // The line count rounds up and the page rounds down: a text height of 50 with lines of 13
        // gives 4, and a field of 70 holds 5.
        int lines = std::max(1, (int)(calc.bottom - calc.top + lh - 1) / lh), page = std::max(1, (int)(tr.bottom - tr.top) / lh);
        // The text may have shrunk since the last scroll, so the first line is pulled back into
        // range.
        s->first = std::clamp(s->first, 0, std::max(0, lines - page));
        SCROLLINFO now{sizeof now, SIF_ALL, 0, 0, 0, 0, 0};
        GetScrollInfo(h, SB_VERT, &now);
        // The bar is set just when something differs, so an ordinary paint does not redraw it.
        if (now.nMax != lines - 1 || (int)now.nPage != std::min(page, lines) || now.nPos != s->first) {
          SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, lines - 1, (UINT)std::min(page, lines), s->first, 0};
          SetScrollInfo(h, SB_VERT, &si, TRUE);
        }
      }
      RECT shifted = tr;
      // The text is moved up by the lines scrolled past, and the clip region hides what falls
      // outside the field.
      if (multi) shifted.top -= s->first * lh;
      HRGN clip = CreateRectRgn(tr.left, tr.top, tr.right, tr.bottom);
      SelectClipRgn(hdc, clip);
      DrawTextA(hdc, shown.c_str(), -1, &shifted, fmt);
      SelectClipRgn(hdc, 0);
      DeleteObject(clip);
      if (GetFocus() == h) {
        // The caret after the text before the selection's end, on its line; a
        // password is measured by its mask characters, never by its text.
        size_t at = std::min(s->sel_end, w->text.size());
        size_t from = 0;
        int line = 0;
        if (multi)
          for (size_t i = 0; i < at; ++i)
            if (w->text[i] == '\n') ++line, from = i + 1;
        std::string before = (w->style & ES_PASSWORD) ? std::string(CharCount(std::string_view(w->text).substr(0, at)), s->pw)
                                                      : w->text.substr(from, at - from);
        // If the caret sits between \r and \n, the \r must not add to the measured width.
        if (!before.empty() && before.back() == '\r') before.pop_back();
        SIZE pre{0, 0}, all{0, 0};
        GetTextExtentPoint32A(hdc, before.c_str(), (int)before.size(), &pre);
        GetTextExtentPoint32A(hdc, shown.c_str(), (int)shown.size(), &all);
        TEXTMETRICA tm{};
        GetTextMetricsA(hdc, &tm);
        int x = tr.left + pre.cx;
        // Right-aligned text begins at tr.right - all.cx. With a right edge of 100, a full width
        // of 60 and 20 before the caret, x is 60.
        if (!multi && (fmt & DT_RIGHT)) x = tr.right - all.cx + pre.cx;
        else if (!multi && (fmt & DT_CENTER)) x = tr.left + ((tr.right - tr.left) - all.cx) / 2 + pre.cx;
        int y = tr.top + (multi ? (line - s->first) * tm.tmHeight : 0);
        SetCaretPos(std::min<int>(x, tr.right - 1), y);
        plat::Wipe(before.data(), before.size());
      }
      // shown is a copy of the text and before was a part of it, so both are wiped before their
      // memory is released.
      plat::Wipe(shown.data(), shown.size());
      SelectObject(hdc, oldf);
      EndPaint(h, &ps);
      return 0;
    }
    // Breaks instead of returning, so DefWindowProcA still handles the message.
    case WM_NCDESTROY: Wipe(w->text); break;
  }
  return DefWindowProcA(h, msg, wp, lp);
}
