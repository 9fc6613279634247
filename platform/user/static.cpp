// Static controls: text, bitmap, icon, frames and rectangles.

#include "controls.h"

using namespace plat;
using namespace plat::ui;

namespace {

struct StaticState : ControlState {
  // Borrowed: the control does not delete it, and a replaced image goes back to the sender.
  HANDLE image = 0;
};

}  // namespace

LRESULT plat::ui::StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto s = State<StaticState>(h);
  auto w = W(h);
  if (!s || !w) return 0;
  DWORD type = w->style & SS_TYPEMASK;
  switch (msg) {
    case WM_GETDLGCODE: return DLGC_STATIC;
    // Without SS_NOTIFY the control is transparent to the mouse, so a click on a label reaches
    // what lies beneath it.
    case WM_NCHITTEST: return (w->style & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_LBUTTONDOWN:
      if (w->style & SS_NOTIFY) Notify(h, STN_CLICKED);
      return 0;
    case WM_LBUTTONDBLCLK:
      if (w->style & SS_NOTIFY) Notify(h, STN_DBLCLK);
      return 0;
    case WM_SETFONT:
      s->font = (HFONT)wp;
      if (lp) InvalidateRect(h, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return s->font;
    case WM_SETTEXT: {
      // The default handler stores the new text first, so the repaint requested next shows it.
      LRESULT r = DefWindowProcA(h, msg, wp, lp);
      InvalidateRect(h, nullptr, TRUE);
      return r;
    }
    case WM_ENABLE: InvalidateRect(h, nullptr, TRUE); return 0;
    // Claims the erasing as done, because WM_PAINT fills the background itself.
    case WM_ERASEBKGND: return 1;
    case STM_GETIMAGE:
    case STM_GETICON: return s->image;
    case STM_SETICON:
    case STM_SETIMAGE: {
      HANDLE old = s->image;
      // The two messages carry the handle in different parameters: STM_SETICON in wParam,
      // STM_SETIMAGE in lParam.
      s->image = msg == STM_SETICON ? (HANDLE)wp : (HANDLE)lp;
      // A bitmap control takes the size of its new bitmap, so a 32 by 16 image makes the window 32
      // by 16. SS_REALSIZECONTROL or SS_CENTERIMAGE keeps the size, as does clearing the image.
      if (type == SS_BITMAP && s->image && !(w->style & (SS_REALSIZECONTROL | SS_CENTERIMAGE))) {
        BITMAP bm{};
        if (GetObjectA(s->image, sizeof bm, &bm))
          SetWindowPos(h, 0, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      InvalidateRect(h, nullptr, TRUE);
      return old;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      HGDIOBJ oldf = SelectObject(hdc, FontOf(h));
      if (type == SS_OWNERDRAW) {
        // di can live on the stack because SendMessageA returns only after the parent has handled
        // it. Nothing else is painted for this type, so the background is up to the parent too.
        DRAWITEMSTRUCT di{ODT_STATIC, (UINT)w->id, 0, ODA_DRAWENTIRE, IsWindowEnabled(h) ? 0u : (UINT)ODS_DISABLED, h, hdc, r, 0};
        if (w->parent) SendMessageA(w->parent, WM_DRAWITEM, (WPARAM)w->id, (LPARAM)&di);
      } else if (type == SS_BLACKRECT || type == SS_GRAYRECT || type == SS_WHITERECT) {
        FillRect(hdc, &r, GetSysColorBrush(type == SS_BLACKRECT ? COLOR_3DDKSHADOW : type == SS_GRAYRECT ? COLOR_3DSHADOW : COLOR_3DHIGHLIGHT));
      } else if (type == SS_BLACKFRAME || type == SS_GRAYFRAME || type == SS_WHITEFRAME) {
        FrameRect(hdc, &r, GetSysColorBrush(type == SS_BLACKFRAME ? COLOR_3DDKSHADOW : type == SS_GRAYFRAME ? COLOR_3DSHADOW : COLOR_3DHIGHLIGHT));
      } else if (type == SS_ETCHEDHORZ || type == SS_ETCHEDVERT || type == SS_ETCHEDFRAME) {
        DrawEdge(hdc, &r, EDGE_ETCHED, type == SS_ETCHEDHORZ ? BF_TOP : type == SS_ETCHEDVERT ? BF_LEFT : BF_RECT);
      } else {
        // This runs before the text is drawn, so the handler can set colours in hdc as well as
        // supply the brush. With no brush the background is left as it is.
        HBRUSH br = CtlColor(h, hdc, WM_CTLCOLORSTATIC);
        if (br) FillRect(hdc, &r, br);
        if (type == SS_BITMAP && s->image) {
          BITMAP bm{};
          GetObjectA(s->image, sizeof bm, &bm);
          HDC mem = CreateCompatibleDC(hdc);
          HGDIOBJ ob = SelectObject(mem, s->image);
          int x = 0, y = 0;
          if (w->style & SS_CENTERIMAGE) {
            // A 40 wide bitmap in a 100 wide control starts at 30; one 140 wide starts at -20 and
            // loses the same amount on both sides.
            x = (r.right - bm.bmWidth) / 2;
            y = (r.bottom - bm.bmHeight) / 2;
          }
          BitBlt(hdc, x, y, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
          // The bitmap must be out of the memory context before that is deleted, as it can be
          // selected into only one at a time.
          SelectObject(mem, ob);
          DeleteDC(mem);
        } else if (type == SS_ICON && s->image) {
          DrawIcon(hdc, 0, 0, s->image);
        } else if (type != SS_BITMAP && type != SS_ICON) {
          UINT fmt = DT_EXPANDTABS;
          if (type == SS_CENTER) fmt |= DT_CENTER | DT_WORDBREAK;
          else if (type == SS_RIGHT) fmt |= DT_RIGHT | DT_WORDBREAK;
          else if (type == SS_LEFT) fmt |= DT_WORDBREAK;
          else if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP) fmt |= DT_SINGLELINE;
          // DT_VCENTER works only on a single line, so word breaking has to go.
          if (w->style & SS_CENTERIMAGE) fmt = (fmt & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
          if (w->style & SS_NOPREFIX) fmt |= DT_NOPREFIX;
          if (w->style & SS_ENDELLIPSIS) fmt |= DT_END_ELLIPSIS;
          SetBkMode(hdc, TRANSPARENT);
          // Comes after CtlColor so that grey wins over a text colour the parent has set.
          if (!IsWindowEnabled(h)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
          DrawWindowText(hdc, *w, &r, fmt);
        }
      }
      SelectObject(hdc, oldf);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}
