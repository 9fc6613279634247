// Buttons: push, default, check box, radio button, group box, owner draw.
#include <algorithm>

#include "controls.h"

using namespace plat;
using namespace plat::ui;

namespace {

// Keeps the state of a button control, paints it and turns mouse, keyboard and focus messages into
// clicks. ButtonProc receives the messages and records check and press in a ButtonState; most
// changes only invalidate the window, and PaintButton draws from that state at the next WM_PAINT.
// Mouse release, Space release and a radio's gaining the focus all end in ButtonClick, which
// updates automatic types and then sends BN_CLICKED. A mouse press sets both pushed and tracking,
// while Space sets pushed alone, so a mouse release counts only after a mouse press.
struct ButtonState : ControlState {
  int check = 0;
  bool pushed = false;
  bool tracking = false;
  bool dont_click = false;  // BM_SETDONTCLICK: gaining the focus is no click
  HANDLE image = 0;
};

// Read from the window's style at each call, so a type changed by BM_SETSTYLE holds from the next
// message on.
DWORD Type(HWND h) { return (DWORD)GetWindowLongA(h, GWL_STYLE) & BS_TYPEMASK; }

// The check is changed before BN_CLICKED goes out, so a parent that asks BM_GETCHECK in its
// handler sees the new value. Types that are not automatic keep their check and only notify;
// setting it is left to the parent.
void ButtonClick(HWND h) {
  auto w = W(h);
  auto s = State<ButtonState>(h);
  if (!w || !s) return;
  DWORD t = Type(h);
  if (t == BS_AUTOCHECKBOX) {
    s->check = s->check ? 0 : 1;
    InvalidateRect(h, nullptr, TRUE);
  } else if (t == BS_AUTO3STATE) {
    // Cycles unchecked 0, checked 1, indeterminate 2, then 0 again.
    s->check = (s->check + 1) % 3;
    InvalidateRect(h, nullptr, TRUE);
  } else if (t == BS_AUTORADIOBUTTON) {
    // Uncheck the other radio buttons of the group.
    HWND dlg = w->parent;
    auto p = W(dlg);
    if (p) {
      auto list = Children(*p);
      auto at = std::find(list.begin(), list.end(), h) - list.begin();
      // A group runs from a child with WS_GROUP up to the next one that has it, in child order.
      // With children A (WS_GROUP), B, C and OK (WS_GROUP), a click on C starts at index 2, walks
      // back to 0, and the loop below clears A and B and stops at OK. Without WS_GROUP the walk
      // ends at the first child.
      int first = (int)at;
      while (first > 0 && !(GetWindowLongA(list[first], GWL_STYLE) & WS_GROUP)) --first;
      for (int i = first; i < (int)list.size(); ++i) {
        if (i > first && (GetWindowLongA(list[i], GWL_STYLE) & WS_GROUP)) break;
        // Sent as a message rather than set directly, because BM_SETCHECK also takes WS_TABSTOP
        // from the unchecked radio, leaving Tab to stop at the checked one.
        if (list[i] != h && Type(list[i]) == BS_AUTORADIOBUTTON) SendMessageA(list[i], BM_SETCHECK, BST_UNCHECKED, 0);
      }
    }
    SendMessageA(h, BM_SETCHECK, BST_CHECKED, 0);
  }
  Notify(h, BN_CLICKED);
}

void PaintButton(HWND h, HDC hdc) {
  auto w = W(h);
  auto s = State<ButtonState>(h);
  if (!w || !s) return;
  RECT r;
  GetClientRect(h, &r);
  DWORD t = Type(h);
  bool enabled = IsWindowEnabled(h);
  bool focus = Focused(h);
  // The old font is put back on every path out below, as the device context belongs to the caller.
  HGDIOBJ oldf = SelectObject(hdc, FontOf(h));
  if (t == BS_OWNERDRAW) {
    // The face is laid before the owner draws, in the brush its parent gives
    // buttons, as Windows erases an owner-drawn button: a picture smaller
    // than the button, or a focus frame that has gone, leaves nothing behind.
    FillRect(hdc, &r, CtlColor(h, hdc, WM_CTLCOLORBTN));
    DRAWITEMSTRUCT di{ODT_BUTTON, (UINT)w->id, 0, ODA_DRAWENTIRE,
                      (UINT)((s->pushed ? ODS_SELECTED : 0) | (focus ? ODS_FOCUS : 0) | (enabled ? 0 : ODS_DISABLED)),
                      h, hdc, r, 0};
    if (w->parent) SendMessageA(w->parent, WM_DRAWITEM, (WPARAM)w->id, (LPARAM)&di);
    SelectObject(hdc, oldf);
    return;
  }
  if (t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON) {
    // The parent is still asked with WM_CTLCOLORBTN, but the face is filled with COLOR_3DFACE
    // whatever brush it answers.
    HBRUSH br = CtlColor(h, hdc, WM_CTLCOLORBTN);
    FillRect(hdc, &r, GetSysColorBrush(COLOR_3DFACE));
    (void)br;
    RECT e = r;
    if (t == BS_DEFPUSHBUTTON) {
      FrameRect(hdc, &e, GetSysColorBrush(COLOR_WINDOWFRAME));
      InflateRect(&e, -1, -1);
    }
    // BF_ADJUST shrinks e to the inside of the edge, so the text or picture placed from it stays
    // clear of the border.
    DrawEdge(hdc, &e, s->pushed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_ADJUST);
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    RECT tr = e;
    if (s->pushed) OffsetRect(&tr, 1, 1);
    if ((w->style & BS_BITMAP) && s->image) {
      BITMAP bm{};
      GetObjectA(s->image, sizeof bm, &bm);
      HDC mem = CreateCompatibleDC(hdc);
      HGDIOBJ ob = SelectObject(mem, s->image);
      // The bitmap is centred at its own size, not stretched: 32 pixels in a space of 96 begin at
      // offset 32. One larger than the space gets a negative offset.
      BitBlt(hdc, tr.left + ((tr.right - tr.left) - bm.bmWidth) / 2, tr.top + ((tr.bottom - tr.top) - bm.bmHeight) / 2,
             bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
      // The bitmap is taken out before the memory context goes, since a bitmap can be selected
      // into only one context at a time.
      SelectObject(mem, ob);
      DeleteDC(mem);
    } else {
      DrawWindowText(hdc, *w, &tr,
                DT_CENTER | DT_VCENTER | ((w->style & BS_MULTILINE) ? DT_WORDBREAK : DT_SINGLELINE));
    }
    if (focus) {
      RECT fr = r;
      InflateRect(&fr, -4, -4);
      DrawFocusRect(hdc, &fr);
    }
    SelectObject(hdc, oldf);
    return;
  }
  HBRUSH br = CtlColor(h, hdc, WM_CTLCOLORSTATIC);
  TEXTMETRICA tm;
  GetTextMetricsA(hdc, &tm);
  if (t == BS_GROUPBOX) {
    SIZE sz{0, 0};
    const std::u16string drawn = DrawnText(*w);
    GetTextExtentPoint32W(hdc, reinterpret_cast<LPCWSTR>(drawn.c_str()), (int)drawn.size(), &sz);
    // The frame starts half a text line down, so its top edge runs through the middle of the
    // caption: a height of 16 lowers it by 8.
    int top = tm.tmHeight / 2;
    RECT fr{r.left, r.top + top, r.right, r.bottom};
    DrawEdge(hdc, &fr, EDGE_ETCHED, BF_RECT);
    if (!w->text.empty()) {
      // This strip blanks the frame behind the caption with 2 pixels to spare at each side. A
      // caption 50 wide clears 8 to 62 and is drawn from 10 to 60.
      RECT tr{r.left + 8, r.top, r.left + 8 + sz.cx + 4, r.top + tm.tmHeight};
      FillRect(hdc, &tr, br);
      SetBkMode(hdc, TRANSPARENT);
      SetTextColor(hdc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      tr.left += 2;
      DrawWindowText(hdc, *w, &tr, DT_LEFT | DT_SINGLELINE);
    }
    SelectObject(hdc, oldf);
    return;
  }
  // Check boxes and radio buttons.
  FillRect(hdc, &r, br);
  int box = 13;
  // Centres the 13-pixel box in the height, rounding down: in a height of 20 it starts 3 below the
  // top.
  int by = r.top + ((r.bottom - r.top) - box) / 2;
  bool left_text = (w->style & BS_LEFTTEXT) != 0;
  RECT b{left_text ? r.right - box : r.left, by, (left_text ? r.right - box : r.left) + box, by + box};
  bool radio = t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON;
  HBRUSH white = GetSysColorBrush(COLOR_WINDOW);
  if (radio) {
    HGDIOBJ ob = SelectObject(hdc, white);
    HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_3DSHADOW));
    HGDIOBJ op = SelectObject(hdc, pen);
    Ellipse(hdc, b.left, b.top, b.right, b.bottom);
    // A disabled radio's dot is grey as its text is.
    HBRUSH dot = enabled ? HBRUSH(GetStockObject(BLACK_BRUSH)) : GetSysColorBrush(COLOR_GRAYTEXT);
    if (s->check) {
      SelectObject(hdc, dot);
      // Without a pen the dot gets no outline of its own.
      SelectObject(hdc, GetStockObject(NULL_PEN));
      Ellipse(hdc, b.left + 4, b.top + 4, b.right - 4, b.bottom - 4);
    }
    // ob and op come from the first selections, so they restore the caller's brush and pen even
    // after the dot replaced both. The pen must be out of the context before it is deleted.
    SelectObject(hdc, ob);
    SelectObject(hdc, op);
    DeleteObject(pen);
  } else {
    FillRect(hdc, &b, white);
    RECT e = b;
    DrawEdge(hdc, &e, EDGE_SUNKEN, BF_RECT);
    if (s->check) {
      // Grey marks the indeterminate state as well as a disabled box; otherwise colour 0 gives a
      // black tick.
      HPEN pen = CreatePen(PS_SOLID, 2, s->check == 2 || !enabled ? GetSysColor(COLOR_GRAYTEXT) : 0);
      HGDIOBJ op = SelectObject(hdc, pen);
      MoveToEx(hdc, b.left + 3, b.top + 6, nullptr);
      LineTo(hdc, b.left + 5, b.top + 9);
      LineTo(hdc, b.left + 10, b.top + 3);
      SelectObject(hdc, op);
      DeleteObject(pen);
    }
  }
  RECT tr = left_text ? RECT{r.left, r.top, r.right - box - 4, r.bottom} : RECT{r.left + box + 4, r.top, r.right, r.bottom};
  SetBkMode(hdc, TRANSPARENT);
  SetTextColor(hdc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
  UINT fmt = (w->style & BS_MULTILINE) ? DT_WORDBREAK : (DT_SINGLELINE | DT_VCENTER);
  // calc only measures the text for the focus frame; the drawing itself uses the whole of tr.
  RECT calc = tr;
  DrawWindowText(hdc, *w, &calc, fmt | DT_CALCRECT);
  DrawWindowText(hdc, *w, &tr, fmt);
  if (focus && !w->text.empty()) {
    int hgt = calc.bottom - calc.top;
    // Leaves one pixel around the text: in a height of 20, text 13 high gives a top of 2 and a
    // bottom of 17.
    RECT fr{tr.left - 1, tr.top + ((tr.bottom - tr.top) - hgt) / 2 - 1, tr.left + (calc.right - calc.left) + 1, 0};
    fr.bottom = fr.top + hgt + 2;
    DrawFocusRect(hdc, &fr);
  }
  SelectObject(hdc, oldf);
}

}  // namespace

LRESULT plat::ui::ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto s = State<ButtonState>(h);
  if (!s) return 0;
  DWORD t = Type(h);
  switch (msg) {
    case WM_GETDLGCODE:
      if (t == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      if (t == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (t == BS_GROUPBOX) return DLGC_STATIC;
      return DLGC_BUTTON;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      PaintButton(h, hdc);
      EndPaint(h, &ps);
      return 0;
    }
    // Claims the background as erased without drawing, because PaintButton fills what it needs; a
    // group box fills only behind its caption.
    case WM_ERASEBKGND: return 1;
    case WM_NCHITTEST:
      // A group box frames other controls: presses fall through to them.
      if (t == BS_GROUPBOX) return HTTRANSPARENT;
      return DefWindowProcA(h, msg, wp, lp);
    case WM_SETFONT:
      s->font = (HFONT)wp;
      if (lp) InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return s->font;
    case WM_SETTEXT: {
      LRESULT r = DefWindowProcA(h, msg, wp, lp);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case WM_ENABLE: InvalidateRect(h, nullptr, TRUE); return 0;
    case WM_SETFOCUS:
      InvalidateRect(h, nullptr, TRUE);
      if (GetWindowLongA(h, GWL_STYLE) & BS_NOTIFY) Notify(h, BN_SETFOCUS);
      // A radio button that gains the focus unchecked, other than by a press
      // of the mouse (arrow keys, Tab, SetFocus), acts as clicked, as Windows
      // does: an automatic one checks itself, and either kind tells its parent
      // BN_CLICKED, so that the keyboard moves a choice as the mouse does.
      if ((t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON) && !s->check && !s->tracking && !s->dont_click)
        ButtonClick(h);
      return 0;
    case WM_KILLFOCUS:
      // Losing the focus cancels a press, so the later release of the mouse or of Space is no
      // click.
      if (s->pushed) {
        s->pushed = false;
        s->tracking = false;
      }
      InvalidateRect(h, nullptr, TRUE);
      if (GetWindowLongA(h, GWL_STYLE) & BS_NOTIFY) Notify(h, BN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (t == BS_GROUPBOX) return 0;
      // Pressed before the focus comes: a press is no focus click.
      s->pushed = true;
      s->tracking = true;
      // With the capture, a release outside the button still arrives here and ends the press.
      SetCapture(h);
      if (GetFocus() != h) SetFocus(h);
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_LBUTTONUP: {
      if (!s->tracking) return 0;
      bool was = s->pushed;
      // The press and the capture are ended before ButtonClick, whose BN_CLICKED may keep the
      // parent busy, for instance in a modal dialog. Only a release inside the client area clicks.
      s->pushed = false;
      s->tracking = false;
      if (GetCapture() == h) ReleaseCapture();
      InvalidateRect(h, nullptr, TRUE);
      RECT r;
      GetClientRect(h, &r);
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      if (was && PtInRect(&r, p)) ButtonClick(h);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_SPACE && t != BS_GROUPBOX) {
        s->pushed = true;
        InvalidateRect(h, nullptr, TRUE);
      }
      return 0;
    case WM_KEYUP:
      // Space clicks on release, so key repeat while it is held gives one click, and a release
      // without a press here gives none.
      if (wp == VK_SPACE && s->pushed) {
        s->pushed = false;
        InvalidateRect(h, nullptr, TRUE);
        ButtonClick(h);
      }
      return 0;
    case BM_CLICK: {
      if (!IsWindowEnabled(h)) return 0;
      RECT r;
      GetClientRect(h, &r);
      // The middle of the client area passes the hit test on release, so the click takes the same
      // path as a real one, focus included. A button of no size is not clicked.
      LPARAM at = MAKELPARAM(r.right / 2, r.bottom / 2);
      SendMessageA(h, WM_LBUTTONDOWN, MK_LBUTTON, at);
      SendMessageA(h, WM_LBUTTONUP, 0, at);
      return 0;
    }
    case BM_GETCHECK: return s->check;
    case BM_SETCHECK:
      if (t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON || t == BS_OWNERDRAW || t == BS_GROUPBOX) return 0;
      // Sets the check without sending BN_CLICKED, so a parent may set it from its own click
      // handler without starting another click.
      s->check = (int)wp;
      if (t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON) {
        // A checked radio button becomes a tab stop, as Windows does.
        DWORD st = (DWORD)GetWindowLongA(h, GWL_STYLE);
        SetWindowLongA(h, GWL_STYLE, wp ? (st | WS_TABSTOP) : (st & ~WS_TABSTOP));
      }
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    // The check fills the low two bits and the flags lie above: checked, pushed and focused gives
    // 1 + 4 + 8 = 13.
    case BM_GETSTATE: return s->check | (s->pushed ? BST_PUSHED : 0) | (Focused(h) ? BST_FOCUS : 0);
    case BM_SETSTATE:
      s->pushed = wp != 0;
      InvalidateRect(h, nullptr, TRUE);
      return 0;
    case BM_SETSTYLE: {
      DWORD st = (DWORD)GetWindowLongA(h, GWL_STYLE);
      // Only the low 16 bits, the button's own styles, are replaced; window styles such as
      // WS_VISIBLE and WS_TABSTOP stay.
      SetWindowLongA(h, GWL_STYLE, (st & ~0xFFFF) | (wp & 0xFFFF));
      if (lp) InvalidateRect(h, nullptr, TRUE);
      return 0;
    }
    case BM_SETDONTCLICK: s->dont_click = wp != 0; return 0;
    case BM_GETIMAGE: return s->image;
    case BM_SETIMAGE: {
      // The old image is handed back, not deleted; freeing either image is left to the caller.
      HANDLE old = s->image;
      s->image = (HANDLE)lp;
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}
