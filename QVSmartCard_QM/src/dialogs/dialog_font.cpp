/*
 * Picks a face and character set by system language and sets one lazily created font on a dialog's
 * controls.
 */
#include "dialog_font.h"

#include <plat/system.h>

namespace zrsc {

DialogFontChoice DialogFontFor(LANGID lang) {
  switch (lang) {
    case 1033: return {"Verdana", ANSI_CHARSET, 0};
    case 1041: return {"MS UI Gothic", SHIFTJIS_CHARSET, 13};
    case 1042: return {"Gulim", HANGUL_CHARSET, 0};
    case 2052: return {"MS Song", GB2312_CHARSET, 0};  // simplified Chinese
    case 3076:
    case 31748: return {"MS Song", CHINESEBIG5_CHARSET, 0};  // Hong Kong, traditional
    default: return {"System", DEFAULT_CHARSET, 0};
  }
}

DialogFont::~DialogFont() {
  if (font_) DeleteObject(font_);
}

void DialogFont::Apply(HWND dialog, std::initializer_list<int> controls) {
  for (int id : controls) {
    HWND ctl = GetDlgItem(dialog, id);
    if (!ctl) continue;
    if (!font_) {
      DialogFontChoice c = DialogFontFor(GetSystemDefaultLangID());
      int height = c.height;
      // Converts nine points to pixels: at 96 dots per inch -9 * 96 / 72 = -12, which is also the
      // fallback without a device context. A negative height means character height, a positive
      // one cell height.
      if (height == 0) {
        height = -12;
        if (HDC dc = GetDC(ctl)) {
          height = -9 * GetDeviceCaps(dc, LOGPIXELSY) / 72;
          ReleaseDC(ctl, dc);
        }
      }
      font_ = CreateFontA(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, c.charset, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                          DEFAULT_QUALITY, VARIABLE_PITCH, c.face);
      // The controls keep their present font, and a later Apply tries again.
      if (!font_) return;
    }
    SendMessageA(ctl, WM_SETFONT, WPARAM(font_), TRUE);
  }
}

}  // namespace zrsc
