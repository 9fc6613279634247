// Default window procedure: text, frames and captions, erasing, activation
// and the colour messages.
#include <cstring>
#include <optional>

#include <plat/text.h>

#include "user_internal.h"

using namespace plat;
using namespace plat::ui;


namespace {

// Gives windows their default behaviour and draws their frames. InsetsOf, CaptionRect and
// PaintFrame each work out the same measures (frame 4, 3 or 1, caption 20 or 16), and they must
// agree: WM_NCCALCSIZE reserves the room, WM_NCPAINT draws in it and WM_NCHITTEST tests against
// it. A hit on the close box leads from WM_NCLBUTTONUP through WM_SYSCOMMAND and WM_CLOSE to
// DestroyWindow. Each step is sent as a message, so the window's own procedure can step in.
// Messages not handled return 0.
RECT InsetsOf(const Window& w) {
  int f = 0;
  // One width applies, the thickest style first; the styles do not add up.
  if (w.style & WS_THICKFRAME) f = 4;
  else if ((w.style & WS_DLGFRAME) || (w.exstyle & WS_EX_DLGMODALFRAME)) f = 3;
  else if (w.style & WS_BORDER) f = 1;
  RECT r{f, f, f, f};
  // WS_CAPTION is the border and dialog frame bits together, so both must be set; a plain non-zero
  // test would give every bordered window a caption. With a thick frame the top inset is 4 + 20 =
  // 24.
  if ((w.style & WS_CAPTION) == WS_CAPTION) r.top += (w.exstyle & WS_EX_TOOLWINDOW) ? 16 : 20;
  int e = (w.exstyle & WS_EX_CLIENTEDGE) ? 2 : (w.exstyle & WS_EX_STATICEDGE) ? 1 : 0;
  r.left += e;
  r.top += e;
  r.right += e;
  r.bottom += e;
  // The scroll bar takes its room on the right, inside the edge.
  r.right += ScrollBarWidth(w);
  return r;
}

HFONT CaptionFont() {
  // Made at the first use and shared by all captions after that. The negative height asks for
  // 12-pixel characters, not 12-pixel cells.
  static HFONT f = CreateFontA(-12, 0, 0, 0, FW_BOLD, 0, 0, 0, HANGUL_CHARSET, 0, 0, 0, 0, "\xB1\xBC\xB8\xB2");
  return f;
}

// The caption's close box, inside the caption's rectangle.
RECT CloseBox(const RECT& cap) { return RECT{cap.right - 18, cap.top + 2, cap.right - 2, cap.bottom - 2}; }

// The caption's rectangle in window coordinates (below the frame), when the window has one.
std::optional<RECT> CaptionRect(const Window& w) {
  if ((w.style & WS_CAPTION) != WS_CAPTION) return std::nullopt;
  RECT r{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
  int f = 0;
  if (w.style & WS_THICKFRAME) f = 4;
  else if ((w.style & WS_DLGFRAME) || (w.exstyle & WS_EX_DLGMODALFRAME)) f = 3;
  else if (w.style & WS_BORDER) f = 1;
  // Negative amounts shrink the rectangle to the inside of the frame.
  InflateRect(&r, -f, -f);
  int ch = (w.exstyle & WS_EX_TOOLWINDOW) ? 16 : 20;
  return RECT{r.left, r.top, r.right, r.top + ch};
}

bool InCloseBox(const Window& w, POINT window_pt) {
  auto cap = CaptionRect(w);
  // The box exists only with both a caption and WS_SYSMENU, the same condition under which
  // PaintFrame draws it.
  if (!cap || !(w.style & WS_SYSMENU)) return false;
  RECT x = CloseBox(*cap);
  return PtInRect(&x, window_pt) != FALSE;
}

void PaintFrame(Window& w) {
  // This context covers the whole window, so coordinates count from the window's corner, not the
  // client area's.
  HDC hdc = GetWindowDC(w.h);
  if (!hdc) return;
  RECT r{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
  int f = 0;
  if (w.style & WS_THICKFRAME) f = 4;
  else if ((w.style & WS_DLGFRAME) || (w.exstyle & WS_EX_DLGMODALFRAME)) f = 3;
  else if (w.style & WS_BORDER) f = 1;
  if (f == 1) {
    FrameRect(hdc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
    InflateRect(&r, -1, -1);
  } else if (f > 1) {
    RECT e = r;
    DrawEdge(hdc, &e, EDGE_RAISED, BF_RECT | BF_ADJUST);
    // The raised edge has used 2 pixels, and the loop fills the rest of the frame one ring at a
    // time: two rings for a width of 4, one for 3.
    for (int i = 2; i < f; ++i) {
      FrameRect(hdc, &e, GetSysColorBrush(COLOR_3DFACE));
      InflateRect(&e, -1, -1);
    }
    r = e;
  }
  if ((w.style & WS_CAPTION) == WS_CAPTION) {
    int ch = (w.exstyle & WS_EX_TOOLWINDOW) ? 16 : 20;
    RECT cap{r.left, r.top, r.right, r.top + ch};
    bool active = GetActiveWindow() == w.h;
    FillRect(hdc, &cap, GetSysColorBrush(active ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION));
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, GetSysColor(active ? COLOR_CAPTIONTEXT : COLOR_INACTIVECAPTIONTEXT));
    HGDIOBJ old = SelectObject(hdc, CaptionFont());
    // The 22 pixels on the right keep the title clear of the close box, which begins 18 from the
    // edge.
    RECT tr{cap.left + 4, cap.top, cap.right - 22, cap.bottom};
    DrawWindowText(hdc, w, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    if (w.style & WS_SYSMENU) {
      RECT x = CloseBox(cap);
      FillRect(hdc, &x, GetSysColorBrush(COLOR_3DFACE));
      DrawEdge(hdc, &x, EDGE_RAISED, BF_RECT);
      HPEN pen = CreatePen(PS_SOLID, 1, 0);
      HGDIOBJ op = SelectObject(hdc, pen);
      MoveToEx(hdc, x.left + 4, x.top + 4, nullptr);
      LineTo(hdc, x.right - 4, x.bottom - 4);
      // LineTo leaves out its end point, hence the uneven offsets: in a 16-wide box both strokes
      // cover columns 4 to 11.
      MoveToEx(hdc, x.right - 5, x.top + 4, nullptr);
      LineTo(hdc, x.left + 3, x.bottom - 4);
      // The pen must be out of the context before it is deleted.
      SelectObject(hdc, op);
      DeleteObject(pen);
    }
    SelectObject(hdc, old);
    // Moves below the caption, so the inner edge surrounds the client area just as InsetsOf counts
    // it.
    r.top += ch;
  }
  if (w.exstyle & WS_EX_CLIENTEDGE) DrawEdge(hdc, &r, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
  else if (w.exstyle & WS_EX_STATICEDGE) DrawEdge(hdc, &r, BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
  DrawScrollBars(w, hdc);
  ReleaseDC(w.h, hdc);
}

bool IsEditLike(const Window& w) {
  std::string n = plat::AsciiLower(w.cls->name);
  return n == "edit" || n == "listbox";
}

}  // namespace

PLAT_API LRESULT DefWindowProcA(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto w = W(h);
  if (!w) return 0;
  switch (msg) {
    case WM_NCCREATE: {
      auto cs = reinterpret_cast<CREATESTRUCTA*>(lp);
      // The name may be a resource number instead of a string, and then it must not be read as
      // text.
      if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) w->text = cs->lpszName;
      return TRUE;
    }
    case WM_NCCALCSIZE: {
      auto r = reinterpret_cast<RECT*>(lp);
      if (r) {
        // A 300 by 200 window with a caption and thick frame, and no edge or scroll bar, gets the
        // client area 4, 24, 296, 196.
        RECT i = InsetsOf(*w);
        r->left += i.left;
        r->top += i.top;
        r->right -= i.right;
        r->bottom -= i.bottom;
      }
      return 0;
    }
    case WM_NCPAINT: PaintFrame(*w); return 0;
    case WM_NCACTIVATE:
      // The caption's colours depend on activation, so the frame is marked for redrawing.
      if ((w->style & WS_CAPTION) == WS_CAPTION) w->frame_dirty = true;
      return TRUE;
    case WM_NCHITTEST: {
      // Read as signed values, since screen coordinates can be negative.
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      RECT wr;
      GetWindowRect(h, &wr);
      if (!PtInRect(&wr, p)) return HTNOWHERE;
      POINT in_window{p.x - wr.left, p.y - wr.top};
      // Scroll bar and close box lie outside the client area and are tested first; otherwise the
      // last line would report them as caption.
      if (InScrollBar(*w, in_window)) return HTVSCROLL;
      if (InCloseBox(*w, in_window)) return HTCLOSE;
      ScreenToClient(h, &p);
      RECT cr;
      GetClientRect(h, &cr);
      // Whatever is left counts as caption, the frame included, so pressing on the border also
      // starts a drag.
      return PtInRect(&cr, p) ? HTCLIENT : HTCAPTION;
    }
    case WM_NCLBUTTONUP:
      // Released over the caption's close box: the system menu's Close.
      if (wp == HTCLOSE) SendMessageA(h, WM_SYSCOMMAND, SC_CLOSE, lp);
      return 0;
    case WM_NCLBUTTONDOWN:
      if (wp == HTCAPTION) StartCaptionDrag(h, POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
      if (wp == HTVSCROLL) {
        RECT wr;
        GetWindowRect(h, &wr);
        // The message gives screen coordinates, while the scroll bar code is given window ones.
        ScrollBarPress(h, POINT{GET_X_LPARAM(lp) - wr.left, GET_Y_LPARAM(lp) - wr.top});
      }
      return 0;
    case WM_SETTEXT: {
      Wipe(w->text);
      w->as_written.clear();
      // A null pointer leaves the text empty.
      if (lp) w->text = reinterpret_cast<const char*>(lp);
      if ((w->style & WS_CAPTION) == WS_CAPTION) w->frame_dirty = true;
      if (!(w->style & WS_CHILD)) ScreenChanged(0);  // the presenter's title
      return TRUE;
    }
    case WM_GETTEXT: {
      auto out = reinterpret_cast<char*>(lp);
      if (!out || wp == 0) return 0;
      // One byte is kept for the terminator: a buffer of 5 takes at most 4 bytes of text, and the
      // result does not count the zero.
      size_t n = std::min(w->text.size(), (size_t)wp - 1);
      std::memcpy(out, w->text.data(), n);
      out[n] = 0;
      return (LRESULT)n;
    }
    case WM_GETTEXTLENGTH: return (LRESULT)w->text.size();
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Nothing is drawn, but the pair marks the window as painted; without it WM_PAINT would keep
      // coming.
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      HBRUSH br = w->cls->background;
      // Zero tells the sender that the background was not erased.
      if (!br) return 0;
      RECT r;
      GetClientRect(h, &r);
      FillRect((HDC)wp, &r, br);
      return 1;
    }
    case WM_CLOSE: DestroyWindow(h); return 0;
    case WM_SYSCOMMAND:
      // The low four bits of the command are for the system's own use and are masked off before
      // comparing.
      if ((wp & 0xFFF0) == SC_CLOSE) SendMessageA(h, WM_CLOSE, 0, 0);
      return 0;
    case WM_MOUSEACTIVATE:
      if ((w->style & WS_CHILD) && w->parent) {
        // The parent is asked first, and any non-zero answer from it stands.
        LRESULT r = SendMessageA(w->parent, WM_MOUSEACTIVATE, wp, lp);
        if (r) return r;
      }
      return MA_ACTIVATE;
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE) {
        HWND f = GetFocus();
        // Focus already on the window or one of its children is left there, so activation does not
        // take it from a control.
        if (!f || (f != h && !IsChild(h, f))) SetFocus(h);
      }
      return 0;
    case WM_WINDOWPOSCHANGED: {
      auto pos = reinterpret_cast<WINDOWPOS*>(lp);
      // WM_MOVE and WM_SIZE come from here, so a procedure that handles WM_WINDOWPOSCHANGED
      // without passing it on does not get them from this path.
      if (pos && !(pos->flags & SWP_NOMOVE))
        SendMessageA(h, WM_MOVE, 0, MAKELPARAM(w->rect.left + w->client.left, w->rect.top + w->client.top));
      if (pos && !(pos->flags & SWP_NOSIZE))
        SendMessageA(h, WM_SIZE, SIZE_RESTORED,
                     MAKELPARAM(w->client.right - w->client.left, w->client.bottom - w->client.top));
      return 0;
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC: {
      HDC hdc = (HDC)wp;
      auto ctl = W((HWND)lp);
      // The edit message gives the window colour just to edit and list box classes; a control of
      // another class that sends it gets the face colour.
      bool window_bg = msg == WM_CTLCOLORLISTBOX || (msg == WM_CTLCOLOREDIT && ctl && IsEditLike(*ctl));
      SetTextColor(hdc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(hdc, GetSysColor(window_bg ? COLOR_WINDOW : COLOR_3DFACE));
      // CtlColor comes here when the parent gives no brush. Text background and brush use the same
      // colour, so text blends with its surroundings.
      return (LRESULT)GetSysColorBrush(window_bg ? COLOR_WINDOW : COLOR_3DFACE);
    }
    case WM_GETDLGCODE: return 0;
    case WM_GETFONT: return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR: return 0;
  }
  return 0;
}
