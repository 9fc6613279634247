/*
 * Draws and drives two pop-up balloons with a pointed tail, one that follows the caps-lock key and
 * one that follows the rows of a list. CreateBalloon fills a record and passes it to window
 * creation, where Adopt stores a copy in the slot of that window procedure. From then on the
 * procedures, the painting and the thread hooks all work on that copy, until WM_NCDESTROY releases
 * it with its hooks, region and title font. The hooks turn key, scroll, click and move events into
 * showing, hiding or placing. Place measures the texts, then picks direction, shape and origin in
 * that order, since each step needs the one before.
 */
#include "balloon.h"

#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/text.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"
#include "lang_texts.h"
#include "neighbours.h"

namespace nimui {
namespace {

// Depth of the strip kept free for the tail. BalloonSize and BalloonClient use the same 20 as a
// plain number, so the three must change together.
constexpr int kTail = 20;
// Once the caps-lock balloon is shown through ShowCaps, this delay replaces the record's own
// timeout.
constexpr UINT kRestartMs = 5000;

// The window's own copy of its record, with what placing decided.
struct Balloon {
  BalloonRecord rec;
  // Side the tail is on: 1 and 2 top, 3 and 4 bottom, 5 left, 6 right. Place sets it, and both the
  // client area and the frame depend on it; the initial 1 serves the size messages that come
  // before the first Place.
  int direction = 1;
  // Null when no animation function is available; WM_SHOWWINDOW then falls back to ShowWindow.
  decltype(&AnimateWindow) animate = nullptr;
  bool animating = false;
};

// One balloon per class: each procedure and hook finds its record here.
std::unique_ptr<Balloon> g_caps, g_info;

// Every procedure other than CapslockBalloonProc shares the information slot.
std::unique_ptr<Balloon>& Slot(WNDPROC proc) { return proc == CapslockBalloonProc ? g_caps : g_info; }

void Unhook(BalloonRecord& r) {
  for (HHOOK& h : r.hooks) {
    if (h) UnhookWindowsHookEx(h);
    h = 0;
  }
}

// The work area of the monitor nearest a point.
RECT MonitorWorkArea(POINT pt) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (GetMonitorInfoA(MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), &mi)) return mi.rcWork;
  // Stays in force if the system call below fails as well.
  RECT r{0, 0, 1024, 768};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0);
  return r;
}

RECT TargetScreenRect(HWND target) {
  RECT rc{};
  GetClientRect(target, &rc);
  POINT tl{rc.left, rc.top}, br{rc.right, rc.bottom};
  ClientToScreen(target, &tl);
  ClientToScreen(target, &br);
  return {tl.x, tl.y, br.x, br.y};
}

// Measures the texts and puts the balloon at its anchor (plus offsets).
void Place(Balloon& b, bool newRow) {
  BalloonRecord& r = b.rec;
  if (!IsWindow(r.balloon) || !IsWindow(r.target)) return;
  POINT anchor{r.anchorX, r.anchorY};
  ClientToScreen(r.target, &anchor);
  // When both screen coordinates are negative, the anchor is taken again as a point in the owner's
  // client area.
  if (anchor.x < 0 && anchor.y < 0) {
    anchor = {r.anchorX, r.anchorY};
    ClientToScreen(r.owner, &anchor);
  }
  RECT work = MonitorWorkArea(anchor);
  const int workWidth = work.right - work.left;
  HDC dc = GetDC(r.balloon);
  HGDIOBJ old = SelectObject(dc, r.titleFont);
  // Apart from DT_CALCRECT these are the flags PaintClient draws with. They must stay equal, or
  // the text would wrap differently from the size measured here.
  const UINT fmt = DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX;
  RECT rt{0, 0, workWidth, 0};
  if (r.title[0]) DrawTextA(dc, r.title, -1, &rt, fmt);
  SelectObject(dc, r.bodyFont);
  // The body wraps at half the work area's width, while the title may use all of it. DT_CALCRECT
  // then shrinks the rectangle to what the text needs.
  RECT rb{0, rt.bottom + 1, workWidth / 2, rt.bottom + 1};
  if (r.text[0]) DrawTextA(dc, r.text, -1, &rb, fmt);
  SelectObject(dc, old);
  ReleaseDC(r.balloon, dc);
  SIZE title{r.title[0] ? rt.right - rt.left : 0, r.title[0] ? rt.bottom - rt.top : 0};
  SIZE body{r.text[0] ? rb.right - rb.left : 0, r.text[0] ? rb.bottom - rb.top : 0};
  SIZE size = BalloonSize(title, body, r.sideAnchored != 0);
  RECT target = TargetScreenRect(r.target);
  b.direction = BalloonDirection(r.placement, r.sideAnchored != 0, anchor, work, int(target.right - target.left),
                                 r.openBelow == 1);
  BalloonShape shape = ShapeFor(b.direction, size.cx, size.cy);
  POINT at = BalloonOrigin(r.placement, r.sideAnchored != 0, b.direction, anchor, target, {r.offsetX, r.offsetY},
                           shape, work);
  // Moved without repainting, because the new outline is set only further down.
  MoveWindow(r.balloon, at.x, at.y, shape.width, shape.height, FALSE);
  const int corner = r.sideAnchored ? 16 : 12;
  HRGN rgn = CreatePolygonRgn(shape.tail, 3, WINDING);
  HRGN box = CreateRoundRectRgn(shape.body.left, shape.body.top, shape.body.right, shape.body.bottom, corner, corner);
  CombineRgn(rgn, rgn, box, RGN_OR);
  DeleteObject(box);
  // The record keeps its own copy of the outline for PaintFrame, since the region given to
  // SetWindowRgn no longer belongs to this code. The previous copy must go first or it would leak.
  if (r.region) DeleteObject(r.region);
  r.region = CreateRectRgn(0, 0, 0, 0);
  CombineRgn(r.region, rgn, 0, RGN_COPY);
  SetWindowRgn(r.balloon, rgn, TRUE);  // the window owns rgn now
  // A new row can change the outline and the title, so frame and client are redrawn at once.
  // InvalidateRect marks the client area alone.
  if (newRow) RedrawWindow(r.balloon, nullptr, 0, RDW_FRAME | RDW_ERASE | RDW_INVALIDATE | RDW_UPDATENOW);
  else InvalidateRect(r.balloon, nullptr, TRUE);
}

// Placing comes first so that the window appears at its new size and position. It is shown without
// activation, which leaves the keyboard focus in the dialog.
void Show(Balloon& b, bool newRow = false) {
  Place(b, newRow);
  ShowWindow(b.rec.balloon, SW_SHOWNOACTIVATE);
}

void Hide(Balloon& b) { ShowWindow(b.rec.balloon, SW_HIDE); }

// Lifts each channel into the range 170 to 255: 0 becomes 170 and 255 stays 255.
COLORREF Light(COLORREF bg) {
  return RGB(GetRValue(bg) / 3 + 170, GetGValue(bg) / 3 + 170, GetBValue(bg) / 3 + 170);
}

COLORREF Border(const BalloonRecord& r) {
  // Zero means no colour was given. The mix is one third text and two thirds background, so black
  // on white gives 170 in each channel.
  if (r.borderColour) return r.borderColour;
  auto mix = [](int t, int b) { return t / 3 + 2 * (b / 3); };
  return RGB(mix(GetRValue(r.textColour), GetRValue(r.background)), mix(GetGValue(r.textColour), GetGValue(r.background)),
             mix(GetBValue(r.textColour), GetBValue(r.background)));
}

void FrameAt(HDC dc, HRGN rgn, int dx, int dy, COLORREF colour, int width) {
  HBRUSH brush = CreateSolidBrush(colour);
  // The region is shifted in place and shifted back afterwards, because PaintFrame frames the same
  // region three times.
  OffsetRgn(rgn, dx, dy);
  FrameRgn(dc, rgn, brush, width, width);
  OffsetRgn(rgn, -dx, -dy);
  DeleteObject(brush);
}

void PaintFrame(HWND hwnd, const Balloon& b) {
  const BalloonRecord& r = b.rec;
  RECT win{};
  GetWindowRect(hwnd, &win);
  RECT all{0, 0, win.right - win.left, win.bottom - win.top};
  RECT client = BalloonClient(all, b.direction);
  HDC dc = GetWindowDC(hwnd);
  int saved = SaveDC(dc);
  // Keeps the fill off the client area, which WM_ERASEBKGND and WM_PAINT draw. RestoreDC lifts
  // this limit again before the outlines are drawn.
  ExcludeClipRect(dc, client.left, client.top, client.right, client.bottom);
  HBRUSH bg = CreateSolidBrush(r.background);
  FillRect(dc, &all, bg);
  DeleteObject(bg);
  RestoreDC(dc, saved);
  // There is no region until Place has run once. The order matters: the light edge, shifted right
  // and down, lies lowest, then the border shifted left and up, and the thin line in the text
  // colour goes on top.
  if (r.region) {
    FrameAt(dc, r.region, 1, 1, Light(r.background), 2);
    FrameAt(dc, r.region, -1, -1, Border(r), 2);
    FrameAt(dc, r.region, 0, 0, r.textColour, 1);
  }
  ReleaseDC(hwnd, dc);
}

void PaintClient(HDC dc, HWND hwnd, const BalloonRecord& r) {
  RECT client{};
  GetClientRect(hwnd, &client);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, r.textColour);
  const UINT fmt = DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX;
  HGDIOBJ old = SelectObject(dc, r.titleFont);
  // The 25 pixels on the left leave room for the icon drawn at x = 2. BalloonSize allows for them
  // in the 28 it adds to the title's width.
  RECT title{25, 0, client.right, client.bottom};
  RECT measured = title;
  if (r.title[0]) {
    // Measured before drawing because the body starts one pixel below the title's real bottom, the
    // same gap that Place and BalloonSize count.
    DrawTextA(dc, r.title, -1, &measured, fmt | DT_CALCRECT);
    DrawTextA(dc, r.title, -1, &title, fmt);
  } else {
    measured.bottom = 0;
  }
  if (r.icon) DrawIconEx(dc, 2, 0, r.icon, r.iconSize, r.iconSize, 0, 0, DI_NORMAL);
  SelectObject(dc, r.bodyFont);
  RECT body{0, measured.bottom + 1, client.right, client.bottom};
  if (r.text[0]) DrawTextA(dc, r.text, -1, &body, fmt);
  SelectObject(dc, old);
}

// The messages both procedures answer alike; true when handled.
bool Common(Balloon& b, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* out) {
  switch (msg) {
    case WM_NCCALCSIZE: {
      // With wp set, lp points to a larger structure whose first rectangle is the proposed window;
      // otherwise it is the rectangle itself. Either is overwritten with the client area.
      RECT* rc = wp ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lp)->rgrc[0] : reinterpret_cast<RECT*>(lp);
      *rc = BalloonClient(*rc, b.direction);
      *out = 0;
      return true;
    }
    case WM_NCPAINT:
      PaintFrame(hwnd, b);
      *out = 0;
      return true;
    case WM_ERASEBKGND: {
      RECT client{};
      GetClientRect(hwnd, &client);
      HBRUSH bg = CreateSolidBrush(b.rec.background);
      FillRect(HDC(wp), &client, bg);
      DeleteObject(bg);
      *out = 1;
      return true;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      HDC dc = BeginPaint(hwnd, &ps);
      PaintClient(dc, hwnd, b.rec);
      EndPaint(hwnd, &ps);
      *out = 0;
      return true;
    }
    default:
      return false;
  }
}

// WM_NCCREATE: the window keeps its own copy of the creation record.
void Adopt(WNDPROC proc, HWND hwnd, LPARAM lp) {
  auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
  auto copy = std::make_unique<Balloon>();
  // A copy is needed because CreateBalloon's record ends with that call, while the window lives
  // on. The copy takes over the title font, which Release deletes.
  copy->rec = *static_cast<const BalloonRecord*>(cs->lpCreateParams);
  copy->rec.balloon = hwnd;
  copy->animate = neighbours::WindowAnimation();
  Slot(proc) = std::move(copy);
}

// WM_NCDESTROY: hooks and the copy go on every way out.
void Release(WNDPROC proc, HWND hwnd) {
  auto& slot = Slot(proc);
  // A window that does not own the slot must not tear down the balloon that does.
  if (!slot || slot->rec.balloon != hwnd) return;
  Unhook(slot->rec);
  if (slot->rec.region) DeleteObject(slot->rec.region);
  // The title font is the stock GUI font when TitleFont failed, and a stock object is not this
  // window's to delete.
  if (slot->rec.titleFont && slot->rec.titleFont != HFONT(GetStockObject(DEFAULT_GUI_FONT)))
    DeleteObject(slot->rec.titleFont);
  slot.reset();
}

// Null for messages that reach the window before WM_NCCREATE has stored its record, and for a
// window whose slot now belongs to another one.
Balloon* Mine(WNDPROC proc, HWND hwnd) {
  auto& slot = Slot(proc);
  return slot && slot->rec.balloon == hwnd ? slot.get() : nullptr;
}

// ---- the caps-lock balloon's hooks ----

void ShowCaps(Balloon& b) {
  // Sent before showing, so the hide timer starts afresh on each appearance.
  SendMessageA(b.rec.balloon, kBalloonRestartTimer, 0, 0);
  Show(b);
  b.rec.shown = 1;
}

LRESULT CALLBACK CapsKeyboardHook(int code, WPARAM wp, LPARAM lp) {
  Balloon* b = g_caps.get();
  HHOOK self = b ? b->rec.hooks[0] : 0;
  if (b && code == HC_ACTION && wp == VK_CAPITAL) {
    // The low bit is the toggle and the high bit says the key is down. Exactly 1 therefore means
    // lock on with the key up, and 0 means lock off with the key up; while the key is held neither
    // case matches.
    SHORT state = GetKeyState(VK_CAPITAL);
    if (state == 1 && !b->rec.shown) {
      ShowCaps(*b);
      return 0;
    }
    if (state == 0 && b->rec.shown) {
      // Posted in this order so that the fade-out runs first, and the timer message then hides the
      // window and stops the timer. Posting lets the hook return before either happens.
      PostMessageA(b->rec.balloon, WM_SHOWWINDOW, FALSE, 0);
      PostMessageA(b->rec.balloon, WM_TIMER, kBalloonHideTimer, 0);
      b->rec.shown = 0;
      return 0;
    }
  }
  return CallNextHookEx(self, code, wp, lp);
}

LRESULT CALLBACK CapsReturnHook(int code, WPARAM wp, LPARAM lp) {
  Balloon* b = g_caps.get();
  HHOOK self = b ? b->rec.hooks[2] : 0;
  if (b && code == HC_ACTION) {
    const auto* m = reinterpret_cast<const CWPRETSTRUCT*>(lp);
    // This balloon vanishes when its owner moves, whereas the information balloon moves along.
    if (m && m->hwnd == b->rec.owner && m->message == WM_MOVE) PostMessageA(b->rec.balloon, WM_TIMER, kBalloonHideTimer, 0);
  }
  return CallNextHookEx(self, code, wp, lp);
}

// ---- the information balloon's hooks ----

int ColumnWidth(HWND list, int column) { return int(SendMessageA(list, LVM_GETCOLUMNWIDTH, WPARAM(column), 0)); }

int RowImage(HWND list, int row) {
  LVITEMA item{};
  item.mask = LVIF_IMAGE;
  item.iItem = row;
  SendMessageA(list, LVM_GETITEMA, 0, LPARAM(&item));
  return item.iImage;
}

// The row balloon's title: text 10169 with its "%s" filled by the row's
// valid-to text, which is never read as a format.
std::string RowTitle(const std::string& validTo) { return nimbra::texts::Fill(UiText(10169), {validTo}); }

void RowClicked(Balloon& b, HWND list, int row, int y) {
  BalloonRecord& r = b.rec;
  RECT item{};
  // The list reads the wanted kind of rectangle from the left field before it overwrites the
  // structure.
  item.left = LVIR_BOUNDS;
  SendMessageA(list, LVM_GETITEMRECT, WPARAM(row), LPARAM(&item));
  // At least 1, because the row height is a divisor below.
  const int h = std::max(1, int(item.bottom - item.top));
  int factor = 2;
  // Turns the click's height into a count of rows. With h = 16 and y = 40, y becomes 24 and factor
  // 24 / 16 + 2 = 3; a click in the first h pixels uses factor 2.
  if (y < h) {
    y = 2 * h;
  } else {
    y -= h;
    factor = y / h + 2;
  }
  RECT win{};
  GetWindowRect(list, &win);
  // Moves the tail past the first two columns and 10 pixels into the next.
  r.offsetX = ColumnWidth(list, 1) + ColumnWidth(list, 0) + 10;
  // The anchor for placement 12 is the list's bottom left corner, so taking off the window's
  // height makes the offset count from the top. Factor 3 with rows of 16 gives 48 below it.
  r.offsetY = h * factor + win.top - win.bottom;
  // Clicks less than five row heights down open the balloon downwards; with h = 16 that means y
  // below 80.
  r.openBelow = (y / h + 2 < 6) ? 1 : 0;
  char cellText[1024] = "", validTo[256] = "";
  LVITEMA cell{};
  cell.iSubItem = 3;
  cell.pszText = cellText;
  cell.cchTextMax = int(sizeof cellText);
  SendMessageA(list, LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&cell));
  plat::FillField(std::span(validTo), plat::FieldText(cellText), plat::Overflow::Cut);
  // The title must be in the record before Show, because Place measures it.
  plat::FillField(std::span(r.title), RowTitle(validTo), plat::Overflow::Cut);
  // Image 2 is the one that calls for the balloon. A row with any other image hides a balloon left
  // from the row before.
  if (RowImage(list, row) == 2) {
    Show(b, true);
  } else {
    Hide(b);
  }
}

LRESULT CALLBACK InfoCallHook(int code, WPARAM wp, LPARAM lp) {
  Balloon* b = g_info.get();
  HHOOK self = b ? b->rec.hooks[1] : 0;
  if (!b || code != HC_ACTION || !lp) return CallNextHookEx(self, code, wp, lp);
  const auto* m = reinterpret_cast<const CWPSTRUCT*>(lp);
  BalloonRecord& r = b->rec;
  if (m->hwnd == r.target && m->message == WM_VSCROLL) {
    Hide(*b);
  } else if (m->hwnd == r.owner && m->message == WM_NOTIFY && m->lParam) {
    const auto* hdr = reinterpret_cast<const NMHDR*>(m->lParam);
    HWND list = r.target;
    if (hdr->code == UINT(LVN_COLUMNCLICK)) {
      Hide(*b);
      return 1;
    }
    if (hdr->code == UINT(LVN_DELETEALLITEMS)) {
      Hide(*b);
      // An emptied list may be filled again, so the next first selection is allowed to open the
      // balloon once more.
      r.rowTracking = 0;
    } else if (hdr->code == UINT(LVN_ITEMCHANGED) && hdr->hwndFrom == list) {
      const auto* nm = reinterpret_cast<const NMLISTVIEW*>(hdr);
      const UINT both = LVIS_SELECTED | LVIS_FOCUSED;
      // Acts only when the row has just become both selected and focused, and only once until the
      // list is emptied. Later rows arrive through NM_CLICK, so a click after that is not handled
      // twice.
      if (r.rowTracking == 0 && (nm->uChanged & LVIF_STATE) && (nm->uNewState & both) == both &&
          (nm->uOldState & both) != both && nm->iItem >= 0) {
        r.rowTracking = 1;
        RowClicked(*b, list, nm->iItem, nm->ptAction.y);
      }
    } else if (hdr->code == UINT(NM_CLICK) && hdr->hwndFrom == list) {
      const auto* nm = reinterpret_cast<const NMITEMACTIVATE*>(hdr);
      // A negative index is a click on empty space in the list.
      if (nm->iItem < 0) Hide(*b);
      else RowClicked(*b, list, nm->iItem, nm->ptAction.y);
    }
  }
  return CallNextHookEx(self, code, wp, lp);
}

LRESULT CALLBACK InfoReturnHook(int code, WPARAM wp, LPARAM lp) {
  Balloon* b = g_info.get();
  HHOOK self = b ? b->rec.hooks[2] : 0;
  if (b && code == HC_ACTION) {
    const auto* m = reinterpret_cast<const CWPRETSTRUCT*>(lp);
    // This hook runs after the owner has handled the move, so the anchor converts to the new
    // position. Place does not show a hidden balloon.
    if (m && m->hwnd == b->rec.owner && m->message == WM_MOVE) Place(*b, false);
  }
  return CallNextHookEx(self, code, wp, lp);
}

// Gives a corner in the target's client coordinates. Place converts it to the screen each time, so
// it stays right when the dialog moves.
POINT AnchorOf(HWND target, int placement) {
  RECT rc{};
  GetClientRect(target, &rc);
  switch (placement) {
    case 1: case 6: return {rc.right, rc.top};
    case 2: case 5: return {rc.left, rc.top};
    case 3: return {rc.right, rc.bottom};
    default: return {rc.left, rc.bottom};  // 4 and 12
  }
}

// The caller owns the font. Null means creation failed, and CreateBalloon then uses the body font.
// One language replaces the requested height with 13.
HFONT TitleFont(int height, bool bold) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWeight = bold ? 700 : 0;
  lf.lfPitchAndFamily = 0x12;
  const char* face = "Gulim";
  switch (ZRQV_GetLanguage()) {
    case 1042: lf.lfCharSet = HANGUL_CHARSET; break;
    case 1041:
      lf.lfHeight = 13;
      lf.lfCharSet = SHIFTJIS_CHARSET;
      face = "MS UI Gothic";
      break;
    case 2052: case 3076: case 31748:
      lf.lfCharSet = GB2312_CHARSET;
      face = "MS Song";
      break;
    default: lf.lfCharSet = DEFAULT_CHARSET; break;
  }
  // The structure starts zeroed, so copying one character less than the field holds leaves it
  // terminated.
  std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  return CreateFontIndirectA(&lf);
}

// A theme that draws dialog textures suppresses the caps-lock balloon.
bool ThemeSuppresses(HWND owner, const char* className) {
  return neighbours::ThemeDialogTextureEnabled(owner) && className &&
         std::strncmp(className, kCapslockClass, 13) == 0;
}

}  // namespace

// A value out of range gets the default and not the nearest limit: 25 becomes 12, not 19.
// ClampIconSize works the same way, turning 40 into 16.
int ClampTitleHeight(int height) { return height >= 1 && height <= 19 ? height : 12; }
int ClampIconSize(int size) { return size >= 1 && size <= 31 ? size : 16; }
// 500 starts no timer and 501 does. The caps-lock balloon's 6000 qualifies, the information
// balloon's 0 does not.
bool TimeoutStartsTimer(int timeout) { return timeout >= 501 && timeout <= 10000; }

// Chosen so that BalloonClient leaves exactly the text height. A title of 100 by 12 and a body of
// 60 by 26 give 148 by 75 with the tail above or below; taking off 16 for the margins and 20 for
// the tail leaves a client area of 132 by 39, and 39 is 12 + 1 + 26. Side balloons add 8 instead
// of 28, as their tail takes width, which ShapeFor adds.
SIZE BalloonSize(SIZE title, SIZE body, bool sideAnchored) {
  const int width = std::max<int>(body.cx, title.cx + 28);
  const int bottom = body.cy > 0 ? title.cy + 1 + body.cy : title.cy;
  const int height = bottom + 8;
  return {width + 20, height + (sideAnchored ? 8 : 28)};
}

// For a work area of 1920 by 1040 at the origin, an anchor at (300, 400) and a target 200 wide,
// 400 is below 936 and 520 below 1920, so an ordinary placement gives 2. Placement 12 also needs
// openBelow to go down, so that RowClicked can force the balloon upwards for low rows.
int BalloonDirection(int placement, bool sideAnchored, POINT anchor, const RECT& work, int targetWidth,
                     bool openBelow) {
  if (sideAnchored) return anchor.x < 0.82 * work.right + work.left ? 5 : 6;
  bool below;
  if (placement == 12) below = anchor.y + 20 < work.bottom && openBelow;
  else below = anchor.y < 0.9 * work.bottom + work.top;
  const bool right = targetWidth + anchor.x + 20 < work.right;
  return below ? (right ? 2 : 1) : (right ? 4 : 3);
}

// Point 1 of the tail is its tip, which BalloonOrigin relies on. With w = 148, e is 32, so
// direction 2 puts the tip at (32, 1) and direction 1 at (116, 1). Directions 5 and 6 widen the
// window by the tail's depth, so callers must use the returned width and not w.
BalloonShape ShapeFor(int direction, int w, int h) {
  BalloonShape s;
  s.width = w;
  s.height = h;
  const int e = (w - kTail) / 4, m = (h - kTail) / 4;
  switch (direction) {
    case 1:
      s.body = {0, kTail, w, h};
      s.tail[0] = {3 * e, 21}, s.tail[1] = {3 * e + 20, 1}, s.tail[2] = {3 * e + 20, 21};
      break;
    case 2:
      s.body = {0, kTail, w, h};
      s.tail[0] = {e + 20, 21}, s.tail[1] = {e, 1}, s.tail[2] = {e, 21};
      break;
    case 3:
      s.body = {0, 0, w, h - kTail};
      s.tail[0] = {3 * e, h - 22}, s.tail[1] = {3 * e + 20, h - 2}, s.tail[2] = {3 * e + 20, h - 22};
      break;
    case 4:
      s.body = {0, 0, w, h - kTail};
      s.tail[0] = {e + 20, h - 22}, s.tail[1] = {e, h - 2}, s.tail[2] = {e, h - 22};
      break;
    case 5:
      s.width = w + kTail;
      s.body = {kTail, 0, w + kTail, h};
      s.tail[0] = {21, m}, s.tail[1] = {1, m}, s.tail[2] = {21, m + 20};
      break;
    default:
      s.width = w + kTail;
      s.body = {0, 0, w + 1, h};
      s.tail[0] = {w, m}, s.tail[1] = {w + 20, m}, s.tail[2] = {w, m + 20};
      break;
  }
  // Keeps the tail 8 pixels off the left and right edges; the inner max keeps the limits in order
  // for very narrow windows. The tip of a side tail is left out, as it has to reach the edge.
  auto keep = [&](POINT& p) { p.x = std::clamp<LONG>(p.x, 8, std::max<LONG>(8, s.width - 8)); };
  if (direction >= 1 && direction <= 4) keep(s.tail[0]), keep(s.tail[1]);
  keep(s.tail[2]);
  return s;
}

POINT BalloonOrigin(int placement, bool sideAnchored, int direction, POINT anchor, const RECT& targetScreen,
                    POINT offset, BalloonShape& shape, const RECT& work) {
  POINT at{};
  // A copy of the tip as ShapeFor made it, needed because the shape's own tip may be moved further
  // down.
  const POINT tip = shape.tail[1];
  if (sideAnchored) {
    at = direction == 5 ? POINT{targetScreen.right - 20, targetScreen.top} : POINT{targetScreen.left + 10, targetScreen.top};
  } else if (placement == 12) {
    at.x = anchor.x;
    at.y = direction == 3 ? anchor.y - tip.y : direction == 4 ? anchor.y - tip.y - 5 : anchor.y - 5;
  } else {
    const int targetHeight = int(targetScreen.bottom - targetScreen.top);
    switch (direction) {
      case 1: at = {anchor.x, anchor.y - 5}; break;
      case 2: at = {anchor.x + 5, anchor.y - 5}; break;
      // Starts from the target's bottom corner for placements 3 and 4, so this comes out 5 pixels
      // below the target's top edge.
      default: at = {anchor.x, anchor.y - targetHeight + 5}; break;
    }
  }
  // Until here the point is where the tip should land; subtracting the tip turns it into the
  // window's corner. Anchor (300, 400), direction 2 and tip (32, 1) give (305, 395) and then (273,
  // 394). Placement 12 has settled its vertical position above, so y is left out for it.
  at.x += offset.x - tip.x;
  at.y += offset.y;
  if (placement != 12) at.y -= tip.y;
  // Kept on the work area; the tip moves back so that it still points at the anchor.
  POINT& t = shape.tail[1];
  if (at.x < work.left) {
    // A window at x = -30 on a work area starting at 0 moves right by 30, and a tip at 32 goes
    // back to 2.
    t.x -= work.left - at.x;
    at.x = work.left;
  } else if (at.x + shape.width > work.right) {
    t.x += at.x + shape.width - work.right;
    at.x = work.right - shape.width;
  }
  // Vertically the window may stand out by up to 20 pixels at the top or the bottom.
  if (at.y + 20 < work.top) {
    t.y -= work.top - 20 - at.y;
    at.y = work.top - 20;
  } else if (at.y + shape.height - 20 > work.bottom) {
    t.y += at.y + shape.height - 20 - work.bottom;
    at.y = work.bottom - shape.height + 20;
  }
  // The tip cannot leave the window, so after a large shift it stops at the edge short of the
  // anchor.
  t.x = std::clamp<LONG>(t.x, 0, std::max(0, shape.width - 1));
  t.y = std::clamp<LONG>(t.y, 0, std::max(0, shape.height - 1));
  return at;
}

RECT BalloonClient(RECT window, int direction) {
  RECT c{window.left + 8, window.top + 8, window.right - 8, window.bottom - 8};
  if (direction == 1 || direction == 2) c.top += 20;
  if (direction == 3 || direction == 4) c.bottom -= 20;
  if (direction == 5) c.left += 20;
  if (direction == 6) c.right -= 20;
  // A window smaller than its margins gets an empty client area instead of an inverted one.
  if (c.right < c.left) c.right = c.left;
  if (c.bottom < c.top) c.bottom = c.top;
  return c;
}

LRESULT CALLBACK CapslockBalloonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    // The record has to be stored before the default handling, because the size and creation
    // messages that follow already need it.
    Adopt(CapslockBalloonProc, hwnd, lp);
    return DefWindowProcA(hwnd, msg, wp, lp);
  }
  Balloon* b = Mine(CapslockBalloonProc, hwnd);
  if (!b) return DefWindowProcA(hwnd, msg, wp, lp);
  BalloonRecord& r = b->rec;
  LRESULT out = 0;
  switch (msg) {
    case WM_CREATE:
      // ShowCaps below reuses the same timer id, so if caps lock is already on, the restart delay
      // replaces this timeout.
      if (TimeoutStartsTimer(r.timeout)) SetTimer(hwnd, kBalloonHideTimer, UINT(r.timeout), nullptr);
      if (r.keyboardHook) {
        if ((GetKeyState(VK_CAPITAL) & 1) && !r.shown) ShowCaps(*b);
        // The hook is limited to this thread, so it sees the keys of dialogs that run on the
        // thread that created the balloon.
        r.hooks[0] = SetWindowsHookExA(WH_KEYBOARD, CapsKeyboardHook, 0, GetCurrentThreadId());
      }
      if (r.returnHook) r.hooks[2] = SetWindowsHookExA(WH_CALLWNDPROCRET, CapsReturnHook, 0, GetCurrentThreadId());
      return 0;
    case WM_SHOWWINDOW:
      // Showing from here sends this message again: only the outer call acts.
      if (!b->animating) {
        b->animating = true;
        if (b->animate) b->animate(hwnd, wp ? 300 : 50, wp ? AW_BLEND : (AW_BLEND | AW_HIDE));
        else ShowWindow(hwnd, wp ? SW_SHOWNOACTIVATE : SW_HIDE);
        b->animating = false;
      }
      return 0;
    case WM_TIMER:
      if (wp != kBalloonHideTimer) break;
      // Windows timers repeat, so this one is stopped after its first tick. The hooks also post
      // this message themselves to hide the balloon early.
      KillTimer(hwnd, kBalloonHideTimer);
      Hide(*b);
      // Clearing the flag lets the keyboard hook show the balloon again.
      r.shown = 0;
      return 0;
    case kBalloonRestartTimer:
      SetTimer(hwnd, kBalloonHideTimer, kRestartMs, nullptr);
      return 0;
    case kBalloonSetShown:
      r.shown = int32_t(wp);
      return 0;
    case WM_PRINT:
      PaintFrame(hwnd, *b);
      break;
    // Sent when an image of the client area is wanted in a given device context, as window
    // animation does. wp is that context here as in WM_ERASEBKGND, so the erase code can be
    // reused.
    case WM_PRINTCLIENT: {
      Common(*b, hwnd, WM_ERASEBKGND, wp, 0, &out);
      PaintClient(HDC(wp), hwnd, r);
      DefWindowProcA(hwnd, msg, wp, lp);
      return 1;
    }
    case WM_NCDESTROY:
      KillTimer(hwnd, kBalloonHideTimer);
      // b and r are dead after this call, so the case has to return without touching them.
      Release(CapslockBalloonProc, hwnd);
      return DefWindowProcA(hwnd, msg, wp, lp);
    default:
      if (Common(*b, hwnd, msg, wp, lp, &out)) return out;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

LRESULT CALLBACK InfoBalloonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    Adopt(InfoBalloonProc, hwnd, lp);
    return DefWindowProcA(hwnd, msg, wp, lp);
  }
  Balloon* b = Mine(InfoBalloonProc, hwnd);
  if (!b) return DefWindowProcA(hwnd, msg, wp, lp);
  LRESULT out = 0;
  switch (msg) {
    case WM_CREATE:
      // The return hook follows the owner's moves and the call hook the list's events. Both stay
      // until Release.
      b->rec.hooks[2] = SetWindowsHookExA(WH_CALLWNDPROCRET, InfoReturnHook, 0, GetCurrentThreadId());
      b->rec.hooks[1] = SetWindowsHookExA(WH_CALLWNDPROC, InfoCallHook, 0, GetCurrentThreadId());
      return 0;
    case WM_TIMER:
      Hide(*b);
      return 0;
    case WM_NCDESTROY:
      Release(InfoBalloonProc, hwnd);
      return DefWindowProcA(hwnd, msg, wp, lp);
    default:
      if (Common(*b, hwnd, msg, wp, lp, &out)) return out;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// Returns 1 when a balloon was created and 0 otherwise. Text, title and settings are copied, so
// the caller's strings need to last only for the call.
int CreateBalloon(const char* title, int bold, int titleHeight, const char* text, int placement, HWND owner,
                  HWND target, HINSTANCE module, WNDPROC proc, int timeout, int iconId, int iconSize,
                  int keyboardHook, int returnHook, COLORREF background, COLORREF textColour, COLORREF borderColour,
                  int showNow, const char* className) {
  if (ThemeSuppresses(owner, className)) return 0;
  if (!target || !IsWindow(target) || !proc || !className) return 0;
  // One balloon per class: a newer dialog's balloon replaces the older one,
  // whose hooks go with its window.
  if (auto& slot = Slot(proc); slot && IsWindow(slot->rec.balloon)) DestroyWindow(slot->rec.balloon);
  auto rec = std::make_unique<BalloonRecord>();
  std::memset(rec.get(), 0, sizeof *rec);
  // Zero selects the system's tooltip colours, so black cannot be asked for explicitly here.
  rec->background = background ? background : GetSysColor(COLOR_INFOBK);
  rec->textColour = textColour ? textColour : GetSysColor(COLOR_INFOTEXT);
  rec->borderColour = borderColour;
  plat::FillField(std::span(rec->title), title ? std::string_view(title) : std::string_view());
  plat::FillField(std::span(rec->text), text ? std::string_view(text) : std::string_view());
  rec->bold = bold == 1;
  rec->titleHeight = ClampTitleHeight(titleHeight);
  rec->placement = placement;
  rec->sideAnchored = placement == 5 || placement == 6;
  rec->bodyFont = HFONT(GetStockObject(DEFAULT_GUI_FONT));
  rec->titleFont = TitleFont(rec->titleHeight, rec->bold != 0);
  if (!rec->titleFont) rec->titleFont = rec->bodyFont;
  rec->icon = LoadIconA(0, MAKEINTRESOURCEA(iconId));
  rec->iconSize = ClampIconSize(iconSize);
  rec->timeout = timeout;
  rec->keyboardHook = keyboardHook;
  rec->returnHook = returnHook;
  POINT anchor = AnchorOf(target, placement);
  rec->anchorX = anchor.x;
  rec->anchorY = anchor.y;
  rec->target = target;
  // The target's parent is preferred because it receives the list's notifications, and the hooks
  // compare against this owner.
  rec->owner = GetParent(target) ? GetParent(target) : owner;
  rec->module = module;
  WNDCLASSA wc{};
  wc.style = CS_SAVEBITS | CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  wc.hInstance = module;
  wc.hCursor = LoadCursorA(0, IDC_ARROW);
  wc.hbrBackground = HBRUSH(INT_PTR(COLOR_WINDOW + 1));
  wc.lpszClassName = className;
  RegisterClassA(&wc);  // a second registration fails harmlessly
  HWND balloon = CreateWindowExA(WS_EX_TOOLWINDOW, className, "", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, rec->owner, 0, module, rec.get());
  if (!balloon) {
    if (rec->titleFont != rec->bodyFont) DeleteObject(rec->titleFont);
    return 0;
  }
  // The window is created hidden and with default bounds, so it is placed before it appears. The
  // flag set last tells the keyboard hook that the balloon is already up.
  if (showNow) {
    if (Balloon* b = Slot(proc).get()) Place(*b, false);
    ShowWindow(balloon, SW_SHOWNOACTIVATE);
    SendMessageA(balloon, kBalloonSetShown, 1, 0);
  }
  UpdateWindow(balloon);
  return 1;
}

// The temporary strings live until the call is over, and by then the record holds their text.
int CreateCapslockBalloon(HWND dialog, int fieldId, int titleTextId, int bodyTextId) {
  return CreateBalloon(UiText(titleTextId).c_str(), 1, 12, UiText(bodyTextId).c_str(), 4, dialog,
                       GetDlgItem(dialog, fieldId), ModuleHandle(), CapslockBalloonProc, 6000, 32515, 16, 1, 1, 0, 0,
                       0, GetKeyState(VK_CAPITAL) != 0, kCapslockClass);
}

// Created hidden: it appears once InfoCallHook sees a suitable row, and RowClicked has by then
// replaced the title given here.
int CreateInfoBalloon(HWND dialog) {
  return CreateBalloon(UiText(10055).c_str(), 1, 11, UiText(10056).c_str(), 12, dialog,
                       GetDlgItem(dialog, kCertListId), ModuleHandle(), InfoBalloonProc, 0, 32516, 16, 0, 0,
                       RGB(255, 255, 255), 0, 13948116, 0, kInfoBalloonClass);
}

HWND BalloonWindow(const char* className) {
  if (!className) return 0;
  // Any name other than the caps-lock class selects the information balloon.
  const auto& slot = std::strcmp(className, kCapslockClass) == 0 ? g_caps : g_info;
  return slot && IsWindow(slot->rec.balloon) ? slot->rec.balloon : 0;
}

// The pointer leads into the live slot and is valid only until that window is destroyed.
// BalloonTitle returns a copy instead.
const BalloonRecord* BalloonRecordOf(HWND balloon) {
  for (const auto* slot : {&g_caps, &g_info})
    if (*slot && (*slot)->rec.balloon == balloon) return &(*slot)->rec;
  return nullptr;
}

std::string BalloonTitle(HWND balloon) {
  const BalloonRecord* r = BalloonRecordOf(balloon);
  return r ? std::string(plat::FieldText(r->title)) : std::string();
}

}  // namespace nimui
