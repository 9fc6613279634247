/*
 * Paints the viewers' title strip and owner-drawn buttons with GDI and holds the module's keyboard
 * hook. The strip is composed in a memory bitmap from three pictures, each stretched by
 * DrawBanded, and copied to the screen in one step. A button's picture is loaded, stretched and
 * freed at each draw. Only the hook handle outlives a call: installing sets it, removing clears
 * it, and the hook procedure uses it to pass keys on.
 */
#include "window_parts.h"

#include <plat/module.h>
#include <plat/system.h>

#include <algorithm>
#include <cctype>

#include "resources.h"

namespace qmrctrl {
namespace {

HHOOK g_hKeyboardHook = 0;

// A negative code has to go on to the next hook untouched. Returning 1 keeps the key from the
// window, and GetKeyState is negative while Ctrl is held.
LRESULT CALLBACK KeybdHookProc(int code, WPARAM wp, LPARAM lp) {
  if (code >= 0 && (wp & 0xFF) < 0x100 && std::toupper(int(wp & 0xFF)) == 'A' && GetKeyState(VK_CONTROL) < 0) return 1;
  return CallNextHookEx(g_hKeyboardHook, code, wp, lp);
}

// One strip bitmap into a rectangle in three bands: the top and bottom bands
// keep their rows, a middle band of 2 (3 when odd) rows takes the rest.
void DrawBanded(HDC dc, HBITMAP bmp, const RECT& r) {
  BITMAP b{};
  if (!bmp || !GetObjectA(bmp, sizeof b, &b) || b.bmHeight <= 0) return;
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, bmp);
  // A bitmap of 21 rows gives top 9, mid 3 and bottom 9; in a rectangle of 40 rows the middle band
  // is then stretched to 22.
  const int h = b.bmHeight, top = std::max(0, h / 2 - 1), mid = h % 2 ? 3 : 2, bottom = std::max(0, h - top - mid);
  const int w = r.right - r.left, H = r.bottom - r.top;
  StretchBlt(dc, r.left, r.top, w, std::min(top, H), mem, 0, 0, b.bmWidth, top, SRCCOPY);
  StretchBlt(dc, r.left, r.bottom - bottom, w, bottom, mem, 0, h - bottom, b.bmWidth, bottom, SRCCOPY);
  StretchBlt(dc, r.left, r.top + top, w, std::max(0, H - top - bottom), mem, 0, top, b.bmWidth, mid, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
}

}  // namespace

void PaintTitleStrip(HWND strip, const std::string& title) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(strip, &ps);
  RECT rc;
  GetClientRect(strip, &rc);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP off = CreateCompatibleBitmap(dc, rc.right, rc.bottom);
  HGDIOBJ old = SelectObject(mem, off);
  FillRect(mem, &rc, (HBRUSH)GetStockObject(WHITE_BRUSH));
  HBITMAP left = LoadStripBitmap(209), middle = LoadStripBitmap(208), right = LoadStripBitmap(207);
  // Capped at half the strip so that the two ends cannot overlap: on a strip 100 wide, an end 70
  // wide gets 50. A bitmap that did not load counts as 0 wide, and the middle covers its place.
  auto width = [&](HBITMAP b) {
    BITMAP i{};
    return b && GetObjectA(b, sizeof i, &i) ? std::min<int>(i.bmWidth, rc.right / 2) : 0;
  };
  const int lw = width(left), rw = width(right);
  DrawBanded(mem, left, RECT{0, 0, lw, rc.bottom});
  DrawBanded(mem, right, RECT{rc.right - rw, 0, rc.right, rc.bottom});
  DrawBanded(mem, middle, RECT{lw, 0, rc.right - rw, rc.bottom});
  for (HBITMAP b : {left, middle, right})
    if (b) DeleteObject(b);
  SetBkMode(mem, TRANSPARENT);
  RECT text = rc;
  DrawTextA(mem, title.c_str(), -1, &text, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  BitBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, SRCCOPY);
  // GDI does not delete a bitmap while it is selected into a DC, so the old one goes back first.
  SelectObject(mem, old);
  DeleteObject(off);
  DeleteDC(mem);
  EndPaint(strip, &ps);
}

void DrawButtonBitmap(const DRAWITEMSTRUCT* d, int bitmap_id) {
  HMODULE ui = GetModuleHandleA("QMRUI.dll");
  HBITMAP bmp = ui ? (HBITMAP)LoadImageA(ui, MAKEINTRESOURCEA(bitmap_id), IMAGE_BITMAP, 0, 0, LR_LOADMAP3DCOLORS) : 0;
  if (!bmp) return;
  BITMAP info{};
  GetObjectA(bmp, sizeof info, &info);
  HDC mem = CreateCompatibleDC(d->hDC);
  HGDIOBJ old = SelectObject(mem, bmp);
  StretchBlt(d->hDC, d->rcItem.left, d->rcItem.top, d->rcItem.right - d->rcItem.left, d->rcItem.bottom - d->rcItem.top, mem,
             0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bmp);
}

void InstallSelectAllHook() {
  if (!g_hKeyboardHook) g_hKeyboardHook = SetWindowsHookExA(WH_KEYBOARD, KeybdHookProc, 0, GetCurrentThreadId());
}

void RemoveSelectAllHook() {
  if (g_hKeyboardHook) {
    UnhookWindowsHookEx(g_hKeyboardHook);
    g_hKeyboardHook = 0;
  }
}

}  // namespace qmrctrl
