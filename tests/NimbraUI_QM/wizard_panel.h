// Whether a wizard page's side panel shows the wizard picture: the blue band
// stretched over it, not the page's own background.
#pragma once
#include <plat/test_operator.h>
#include <plat/user.h>

namespace wizardtest {

inline bool PanelShowsPicture(HWND page, int panel) {
  RECT r;
  if (!GetWindowRect(GetDlgItem(page, panel), &r)) return false;
  POINT at{(r.left + r.right) / 2, r.top + (r.bottom - r.top) / 12};  // above the certificate drawn on the band
  ScreenToClient(page, &at);
  const COLORREF c = plat::testop::ClientPixel(page, at.x, at.y);
  return c != CLR_INVALID && GetBValue(c) > GetRValue(c) + 0x40 && GetBValue(c) > GetGValue(c) + 0x20;
}

}  // namespace wizardtest
