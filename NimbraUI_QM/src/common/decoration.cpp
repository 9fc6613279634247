/*
 * Dresses and lays out the certificate selection dialogs: pictures, texts, fonts, tooltips,
 * banner, owner-drawn buttons and the dotted focus frame. DecorateSelectionDialog does the set-up
 * in an order that matters, because the layout measures texts in the fonts already set and may
 * widen the dialog. Afterwards DecorationMessage routes paint, draw, tooltip and focus messages to
 * the drawing functions, which work from the bitmaps and banner path in SelectUserCertState.
 * Subclassed radios send their parent the focus messages, using a mutex-guarded map of their
 * earlier window procedures.
 */
#include "decoration.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <plat/text.h>
#include <plat/user.h>
#include <program_files.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frame.h"
#include "list_views.h"
#include "zrqv_log.h"

namespace nimui {
namespace {

void DecorationSetText(HWND dialog, int id, int textId) { ZRQV_LoadString(ZRQV_GetLanguage(), dialog, textId, id, nullptr, 0); }

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The caller owns the bitmap and must delete it. The transparent load turns the colour of the
// picture's first pixel into the window colour, which suits pictures whose corner is background.
HBITMAP LoadResource(HINSTANCE module, int id, bool transparent) {
  UINT flags = LR_LOADMAP3DCOLORS | (transparent ? LR_LOADTRANSPARENT : 0);
  return HBITMAP(LoadImageA(module, MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, flags));
}

HBITMAP LoadFile(const std::string& path) {
  return HBITMAP(LoadImageA(0, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_LOADMAP3DCOLORS));
}

// Copies the bitmap unscaled, centred in the item's rectangle.
void DrawCentred(const DRAWITEMSTRUCT* item, HBITMAP bmp, int w, int h) {
  if (!bmp) return;
  HDC mem = CreateCompatibleDC(item->hDC);
  HGDIOBJ old = SelectObject(mem, bmp);
  int iw = item->rcItem.right - item->rcItem.left, ih = item->rcItem.bottom - item->rcItem.top;
  // Half the spare room goes on either side: a 32-pixel picture in a 40-pixel item starts 4 pixels
  // in. A picture larger than the item gets a negative offset and starts outside the rectangle.
  BitBlt(item->hDC, item->rcItem.left + (iw - w) / 2, item->rcItem.top + (ih - h) / 2, w, h, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteDC(mem);
}

// A disabled medium is drawn washed out to grey, so that it cannot pass for
// one the user may choose; the picture's corner colour (its background after
// a transparent load) stays as it is.
void DrawCentredDisabled(const DRAWITEMSTRUCT* item, HBITMAP bmp, int w, int h) {
  if (!bmp) return;
  HDC src = CreateCompatibleDC(item->hDC), work = CreateCompatibleDC(item->hDC);
  // The greying works on a 32-bit copy, because the loaded bitmap is kept for later draws and must
  // have its colours again once the medium is enabled.
  HBITMAP copy = CreateBitmap(w, h, 1, 32, nullptr);
  HGDIOBJ oldSrc = SelectObject(src, bmp), oldWork = SelectObject(work, copy);
  BitBlt(work, 0, 0, w, h, src, 0, 0, SRCCOPY);
  const COLORREF background = GetPixel(work, 0, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      COLORREF c = GetPixel(work, x, y);
      if (c == background) continue;
      int light = (GetRValue(c) * 30 + GetGValue(c) * 59 + GetBValue(c) * 11) / 100;
      // Maps brightness 0..255 onto the pale range 0x90..0xE8 (144..232). Pure red has light 255 *
      // 30 / 100 = 76, which gives 144 + 76 * 88 / 255 = 170.
      int grey = 0x90 + light * (0xE8 - 0x90) / 255;
      SetPixelV(work, x, y, RGB(grey, grey, grey));
    }
  }
  int iw = item->rcItem.right - item->rcItem.left, ih = item->rcItem.bottom - item->rcItem.top;
  BitBlt(item->hDC, item->rcItem.left + (iw - w) / 2, item->rcItem.top + (ih - h) / 2, w, h, work, 0, 0, SRCCOPY);
  // The bitmaps are taken out of their contexts before the copy is deleted, since GDI does not
  // delete a bitmap that is still selected.
  SelectObject(work, oldWork);
  SelectObject(src, oldSrc);
  DeleteObject(copy);
  DeleteDC(work);
  DeleteDC(src);
}

// The focus of a button the dialog draws: a dotted frame just inside its
// edges, as Windows frames a focused push button, so that Tab never lands on
// a stop that looks unfocused.
void DrawItemFocus(const DRAWITEMSTRUCT* item) {
  if (!(item->itemState & ODS_FOCUS)) return;
  RECT frame = item->rcItem;
  InflateRect(&frame, -1, -1);
  if (frame.right > frame.left && frame.bottom > frame.top) DrawFocusRect(item->hDC, &frame);
}

SIZE BitmapSize(HBITMAP bmp) {
  // For a null bitmap GetObjectA fills nothing in, and the size comes out as 0 x 0.
  BITMAP info{};
  GetObjectA(bmp, sizeof info, &info);
  return {info.bmWidth, info.bmHeight};
}

// The banner choice of step 2: the default banner, or the fallback in centred mode.
std::string DefaultBanner(bool* centred) {
  char pf[1024] = "";
  GetProgramFilesDir(pf);
  std::string folder = zrqv::ProductDir(pf);
  std::string def = folder + "Download\\default\\tarvokweb_big.bmp";
  // Leaves centred untouched when the default banner exists, so a caller must set it to false
  // beforehand, as DrawBanner does. The fallback's path is returned without a test that the file
  // is there.
  if (FileExists(def)) return def;
  *centred = true;
  return folder + "Download\\default\\tarvok_big.bmp";
}

}  // namespace


void ApplyDefaultFont(HWND window) {
  if (window) SetDefaultFont(window, 0);
}

// bannerPath is read and written: an empty buffer receives the path chosen here. It must hold 1024
// bytes, as the writes span that much; a null pointer means the default banner with nothing
// written back.
void DrawBanner(HWND dialog, HDC dc, char* bannerPath) {
  bool centred = false;
  std::string path;
  if (!bannerPath || !bannerPath[0]) {
    path = DefaultBanner(&centred);
    if (bannerPath) plat::FillField(std::span(bannerPath, 1024), path);
  } else {
    path.assign(bannerPath, strnlen(bannerPath, 1023));
  }
  HBITMAP bmp = LoadFile(path);
  // A path that cannot be loaded is replaced in the caller's buffer too, so the next paint does
  // not try the same file again. If the replacement fails as well, nothing is drawn.
  if (!bmp) {
    centred = false;
    path = DefaultBanner(&centred);
    if (bannerPath) plat::FillField(std::span(bannerPath, 1024), path);
    bmp = LoadFile(path);
    if (!bmp) return;
  }
  SIZE size = BitmapSize(bmp);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, bmp);
  if (centred) {
    RECT client{};
    GetClientRect(dialog, &client);
    BitBlt(dc, client.right / 2 - size.cx / 2, 0, size.cx, size.cy, mem, 0, 0, SRCCOPY);
  } else {
    // Stretched to the client size of control 3027, with the origin fixed at (15, 10) in the
    // dialog. WidenSelectionDialog stretches that control, and the banner follows at the next
    // paint.
    RECT area{};
    GetClientRect(GetDlgItem(dialog, 3027), &area);
    StretchBlt(dc, 15, 10, area.right, area.bottom, mem, 0, 0, size.cx, size.cy, SRCCOPY);
  }
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bmp);
}

int PaintBanner(HWND dialog, char* bannerPath) {
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(dialog, &ps);
  DrawBanner(dialog, dc, bannerPath);
  EndPaint(dialog, &ps);
  return 1;
}

// The structure must arrive zeroed or freshly freed: handles already in it are overwritten without
// being deleted, and with no skin folder the skin fields are not written, though
// FreeLocationBitmaps and DrawLocationButton read them.
void LoadLocationBitmaps(HINSTANCE module, HWND list, LocationBitmaps* images, const char* skinFolder) {
  if (!images) return;
  images->hardDisk = LoadResource(module, 3046, true);
  images->removable = LoadResource(module, 3043, true);
  images->storageToken = LoadResource(module, 3045, true);
  images->securityToken = LoadResource(module, 3130, true);
  images->arrow = LoadResource(module, 3151, true);
  images->arrowPressed = LoadResource(module, 3152, false);
  images->keyboard = LoadResource(module, 105, true);
  images->phone = LoadResource(module, 4110, true);
  images->cloud = LoadResource(module, 109, true);
  if (skinFolder && skinFolder[0]) {
    images->skinMode = 1;
    std::string dir(skinFolder, strnlen(skinFolder, 1023));
    // The order of this array fixes the file names: entry 0 is read from nimbra001.bmp (hard disk)
    // and entry 5 from nimbra006.bmp (cloud). A skin file that does not load leaves a null handle,
    // and DrawLocationButton then shows the built-in picture.
    HBITMAP* skins[] = {&images->hardDiskSkin, &images->removableSkin, &images->storageTokenSkin,
                        &images->securityTokenSkin, &images->phoneSkin, &images->cloudSkin};
    for (int i = 0; i < 6; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "\\nimbra%03d.bmp", i + 1);
      *skins[i] = LoadFile(dir + name);
    }
  }
  HIMAGELIST states = ImageList_LoadImageA(module, MAKEINTRESOURCEA(3063), 20, 3, CLR_DEFAULT, IMAGE_BITMAP,
                                           LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT);
  images->stateImages = HANDLE(states);
  // A list view without LVS_SHAREIMAGELISTS destroys its image list together with itself.
  // FreeLocationBitmaps therefore deals with the bitmaps and leaves stateImages alone.
  if (list && states) SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(states));
}

void FreeLocationBitmaps(LocationBitmaps* images) {
  if (!images) return;
  HBITMAP* all[] = {&images->hardDisk,      &images->hardDiskSkin,      &images->removable,
                    &images->removableSkin, &images->storageToken,      &images->storageTokenSkin,
                    &images->securityToken, &images->securityTokenSkin, &images->arrow,
                    &images->arrowPressed,  &images->keyboard,          &images->phone,
                    &images->phoneSkin,     &images->cloud,             &images->cloudSkin};
  // Handles are set to null once deleted, so a second call deletes nothing twice and a late draw
  // finds no picture instead of a dead handle.
  for (HBITMAP* b : all) {
    if (*b) DeleteObject(*b);
    *b = 0;
  }
}

// Returns 1 when the button was dealt with and 0 when it was not; DecorationMessage passes a 0 on
// as "not handled", which leaves the button to the dialog's own code.
int DrawLocationButton(const DRAWITEMSTRUCT* item, int controlId, const SelectUserCertState* state) {
  if (!item || !state) return 0;
  const LocationBitmaps& im = state->buttonImages;
  // Counts as drawn even when no bitmap was loaded: the picture is left out, but the focus frame
  // still appears.
  auto medium = [&](HBITMAP plain, HBITMAP skin) {
    HBITMAP shown = im.skinMode && skin ? skin : plain;
    if (item->itemState & ODS_DISABLED)
      DrawCentredDisabled(item, shown, 32, 32);
    else
      DrawCentred(item, shown, 32, 32);
    DrawItemFocus(item);
    return 1;
  };
  switch (controlId) {
    case 3020: return medium(im.hardDisk, im.hardDiskSkin);
    case 3021: return medium(im.removable, im.removableSkin);
    case 3022: return medium(im.storageToken, im.storageTokenSkin);
    case 3169: return medium(im.securityToken, im.securityTokenSkin);
    case 3171: return medium(im.phone, im.phoneSkin);
    case 1020: return medium(im.cloud, im.cloudSkin);
    case 3213: case 3214: case 3215: case 3216: case 3217:
      DrawCentred(item, (item->itemState & ODS_SELECTED) ? im.arrowPressed : im.arrow, 16, 32);
      DrawItemFocus(item);
      return 1;
    case 1016: {
      // Three cases leave the keyboard button to the caller: GetAvailableVKey gives 0, the request
      // code is 16, or its bitmap did not load.
      if (GetAvailableVKey() == 0 || state->requestCode == 16 || !im.keyboard) return 0;
      SIZE s = BitmapSize(im.keyboard);
      DrawCentred(item, im.keyboard, s.cx, s.cy);
      DrawItemFocus(item);
      return 1;
    }
    default: return 0;
  }
}

// Needs no dialog state: it finds the module from its own address and loads and deletes the bitmap
// at each draw. The result is 1 in every case, even for a control it does not draw, so it does not
// tell whether anything was painted.
int DrawKeyboardButton(const DRAWITEMSTRUCT* item, int controlId) {
  if (!item || (controlId != 1016 && controlId != 1017)) return 1;
  HBITMAP bmp = LoadResource(PlatModuleFromAddress(reinterpret_cast<const void*>(&DrawKeyboardButton)), 105, true);
  if (!bmp) return 1;
  SIZE s = BitmapSize(bmp);
  DrawCentred(item, bmp, s.cx, s.cy);
  DeleteObject(bmp);
  DrawItemFocus(item);
  return 1;
}

namespace {
// Control and text ids. CreateLocationTooltips registers the controls and OnTooltipGetText looks
// the texts up in the same table, so a new tip needs just a row here.
constexpr struct {
  int control, text;
} kTips[] = {{3020, 1370}, {3021, 1371}, {3022, 1372}, {3169, 1373}, {3171, 1400},
             {3073, 1401}, {3224, 1402}, {3223, 1403}, {1016, 1440}};
}  // namespace

int CreateLocationTooltips(HINSTANCE module, HWND* dialog) {
  InitCommonControls();
  HWND owner = dialog ? *dialog : 0;
  // The dialog owns the tooltip window, so Windows destroys it along with the dialog and no handle
  // has to be kept.
  HWND tip = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, 0, module, nullptr);
  if (!tip) return 1;
  SetWindowPos(tip, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  for (const auto& t : kTips) {
    TOOLINFOA ti{};
    ti.cbSize = sizeof ti;
    // TTF_IDISHWND makes uId a window handle rather than a number, and TTF_SUBCLASS lets the
    // tooltip watch the control's mouse messages itself, so the dialog need not relay them.
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = owner;
    ti.uId = UINT_PTR(GetDlgItem(owner, t.control));
    ti.hinst = module;
    // No text is stored: the tooltip asks ti.hwnd, the dialog, with TTN_GETDISPINFO when it is
    // about to show. That request reaches OnTooltipGetText through DecorationMessage.
    ti.lpszText = LPSTR_TEXTCALLBACKA;
    SendMessageA(tip, TTM_ADDTOOLA, 0, LPARAM(&ti));
  }
  return 1;
}

void OnTooltipGetText(NMHDR* header) {
  if (!header || header->code != UINT(TTN_GETDISPINFOA)) return;
  auto* info = reinterpret_cast<NMTTDISPINFOA*>(header);
  // idFrom carries the control's window handle, because the tools were added with TTF_IDISHWND; it
  // has to be turned back into a control id before the table is searched.
  int id = GetDlgCtrlID(HWND(header->idFrom));
  for (const auto& t : kTips) {
    // The pointer itself is handed over and read after this function returns, so TooltipText must
    // give storage that outlives the call.
    if (t.control == id) info->lpszText = const_cast<char*>(TooltipText(t.text));
  }
}

int ShowPasswordRow(int location, int disable, HWND dialog, HINSTANCE) {
  // Locations 3, 8, 10 and 12 have no password row. Location 10 still gets note 1184, the one for
  // locations with a password, while 3, 8 and 12 get 1185.
  bool hidden = location == 3 || location == 8 || location == 12 || location == 10;
  int note = (location == 3 || location == 8 || location == 12) ? 1185 : 1184;
  for (int id : {3013, 3044, 1016}) ShowWindow(GetDlgItem(dialog, id), hidden ? SW_HIDE : SW_SHOW);
  if (!hidden) EnableWindow(GetDlgItem(dialog, 3013), TRUE);
  DecorationSetText(dialog, 3045, note);
  // Comes after the enabling above so that disable wins. Location 1 with disable set shows the row
  // but leaves the field 3013 greyed.
  if (disable) EnableWindow(GetDlgItem(dialog, 3013), FALSE);
  return 0;
}

void SetSelectionDialogTexts(HWND dialog) {
  // The password note (3045) starts as a disk medium's: the password row of
  // the medium in force replaces it, and a dialog whose first medium is not
  // reached (no drive, a medium not installed) never shows the template's
  // own Korean note in another language.
  static const int kLabels[][2] = {{3237, 1120}, {3232, 1141}, {3233, 1155}, {3234, 1156}, {3235, 1157},
                                   {3236, 1126}, {3073, 1119}, {3224, 1118}, {3223, 1102}, {3044, 1186},
                                   {1007, 1107}, {1017, 1108}, {1000, 1396}, {1001, 1279}, {3048, 1141},
                                   {3049, 1155}, {3050, 1156}, {3170, 1157}, {3172, 1126}, {3045, 1184}};
  for (const auto& l : kLabels) {
    // Dialogs differ in the controls they hold, and ids that are absent are passed over. That is
    // why captions and radios of the same location can both stand in the table with one text id.
    if (GetDlgItem(dialog, l[0])) DecorationSetText(dialog, l[0], l[1]);
  }
}

void SetSelectionDialogFonts(HWND dialog) {
  ApplyDefaultFont(dialog);
  // The radios too, so that each reads in the same face as the caption under
  // its picture: the template's face is the Korean system's, which another
  // system draws with a face of its own.
  for (int id : {3237, 3232, 3233, 3234, 3235, 3236, 3024, 1000, 3073, 3224, 3223, 3045, 3044, 3015, 1007, 1017, 1001,
                 3048, 3049, 3050, 3170, 3172, 1018, 3238}) {
    if (HWND c = GetDlgItem(dialog, id)) ApplyDefaultFont(c);
  }
}

// A request for the password field wins without a look at the radios. Otherwise the first checked
// radio in list order gets the focus, and fallbackId is used when none is checked.
void FocusCheckedLocation(HWND dialog, int fallbackId, int focusPassword) {
  if (focusPassword) {
    SetFocus(GetDlgItem(dialog, 3013));
    return;
  }
  for (int id : {3048, 3049, 3050, 3170, 3172, 1018}) {
    HWND radio = GetDlgItem(dialog, id);
    if (radio && SendMessageA(radio, BM_GETCHECK, 0, 0) == BST_CHECKED) {
      SetFocus(radio);
      return;
    }
  }
  SetFocus(GetDlgItem(dialog, fallbackId));
}

void DrawDottedLine(HDC dc, int x0, int y0, int x1, int y1) {
  int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  bool along_x = dx >= dy;
  // Always from the smaller to the larger coordinate of the major axis.
  if ((along_x && x1 < x0) || (!along_x && y1 < y0)) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  // One pixel position per step, with the end point left out; a line of no length draws nothing.
  int steps = along_x ? dx : dy;
  int minor_step = along_x ? (y1 >= y0 ? 1 : -1) : (x1 >= x0 ? 1 : -1);
  int err = 0, x = x0, y = y0;
  for (int i = 0; i < steps; ++i) {
    int major = along_x ? x : y;
    // Dots sit on even coordinates of the major axis, not on every second step from the start.
    // Drawing a line again, in either direction along an edge, hits the same pixels and does not
    // fill the gaps.
    if (major % 2 == 0) SetPixel(dc, x, y, RGB(0, 0, 0));
    err += along_x ? dy : dx;
    // Steps the minor axis once the gathered error reaches half a pixel. From (0,0) to (6,2) the
    // error runs 2, 4 and then -2 after the step, so the dots fall on (0,0), (2,1) and (4,1).
    if (2 * err >= steps) {
      (along_x ? y : x) += minor_step;
      err -= steps;
    }
    (along_x ? x : y) += 1;
  }
}

void DrawTransparentBitmap(HDC dc, int x, int y, HBITMAP bitmap, COLORREF transparent) {
  if (!bitmap) return;
  SIZE s = BitmapSize(bitmap);
  HDC src = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(src, bitmap);
  TransparentBlt(dc, x, y, s.cx, s.cy, src, 0, 0, s.cx, s.cy, UINT(transparent));
  SelectObject(src, old);
  DeleteDC(src);
}

// Takes over the bitmap and deletes it after drawing, so a caller needs a newly loaded one for
// each paint. Pure red is the transparent colour, and yOffset comes before xOffset. A null bitmap
// gives -1 before BeginPaint, which leaves the window's update region as it was.
int PaintTransparentBitmap(HWND window, HBITMAP bitmap, int yOffset, int xOffset) {
  if (!bitmap) return -1;
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(window, &ps);
  DrawTransparentBitmap(dc, xOffset + 15, yOffset + 5, bitmap, RGB(255, 0, 0));
  DeleteObject(bitmap);
  EndPaint(window, &ps);
  return 0;
}

int InsertListViewColumn(HINSTANCE, HWND list, int index, int format, int width, const char* header) {
  LVCOLUMNA col{};
  col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
  col.fmt = format;
  col.cx = width;
  // The cast is sound because an insert just reads the text. SendMessageA returns after the list
  // has taken it, so callers may pass the c_str() of a temporary.
  col.pszText = const_cast<char*>(header ? header : "");
  col.iSubItem = index;
  return int(SendMessageA(list, LVM_INSERTCOLUMNA, WPARAM(index), LPARAM(&col)));
}

// Columns 1, 6 and 7 are inserted with width 0: they take up no room on screen but keep their
// indexes for item data. Inserting runs from 0 upwards so that each column lands on its own index,
// and the result is that of column 7.
int SetSignerListColumns(HINSTANCE module, HWND list, int t0, int w0, int t2, int w2, int t3, int w3, int t4, int w4,
                         int t5, int w5) {
  InsertListViewColumn(module, list, 0, LVCFMT_LEFT, w0, UiText(t0).c_str());
  InsertListViewColumn(module, list, 1, LVCFMT_LEFT, 0, UiText(1377).c_str());
  InsertListViewColumn(module, list, 2, LVCFMT_LEFT, w2, UiText(t2).c_str());
  InsertListViewColumn(module, list, 3, LVCFMT_LEFT, w3, UiText(t3).c_str());
  InsertListViewColumn(module, list, 4, LVCFMT_LEFT, w4, UiText(t4).c_str());
  InsertListViewColumn(module, list, 5, LVCFMT_LEFT, w5, UiText(t5).c_str());
  InsertListViewColumn(module, list, 6, LVCFMT_LEFT, 0, "Issuer");
  return InsertListViewColumn(module, list, 7, LVCFMT_LEFT, 0, "DN");
}

int TextWidthIn(HWND control, const std::string& text, int* lineHeight) {
  HDC dc = GetDC(control);
  HFONT font = HFONT(SendMessageA(control, WM_GETFONT, 0, 0));
  // A fresh device context carries the system font, so the control's own font has to be selected
  // or the width would be wrong. A control that returns no font from WM_GETFONT draws in the
  // system font, hence the fallback.
  HGDIOBJ old = SelectObject(dc, font ? HGDIOBJ(font) : GetStockObject(SYSTEM_FONT));
  SIZE size{};
  GetTextExtentPoint32A(dc, text.c_str(), int(text.size()), &size);
  if (lineHeight) {
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    *lineHeight = tm.tmHeight;
  }
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return size.cx;
}

namespace {

// A child's place in its dialog's client coordinates.
RECT LayoutChildRect(HWND dialog, HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  // Passing 2 points converts both corners of the rectangle in one call, from the screen (window
  // 0) to the dialog.
  MapWindowPoints(0, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}


std::string LayoutText(HWND control) {
  char text[256] = "";
  // At most 255 characters are fetched, so a longer text is measured by its beginning.
  GetWindowTextA(control, text, sizeof text);
  return std::string(text, strnlen(text, sizeof text));
}

// Each caption under a location picture: {caption, picture, arrow or 0}.
constexpr int kCaptionColumns[][3] = {{3232, 3020, 3213}, {3233, 3021, 3214}, {3234, 3022, 3215},
                                      {3235, 3169, 3216}, {3236, 3171, 3217}, {3238, 1020, 0}};

void LayoutMove(HWND dialog, HWND child, const RECT& r) {
  (void)dialog;
  MoveWindow(child, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
}

// The radio's circle and the gap after it, as the buttons draw them, and the
// pixel its focus frame takes right of the text.
constexpr int kLayoutRadioMark = 13 + 4 + 1;
// Between one radio's text and the next circle.
constexpr int kLayoutGap = 3;

// The selection dialog dx pixels wider, still centred where it was: what
// spans it stretches (banner, location group, list, notes, password field),
// the buttons at its right move along, OK and Cancel stay centred, and the
// location pictures spread over the wider group, each column with its arrow
// and caption.
void WidenSelectionDialog(HWND dialog, int dx) {
  // Shifts a control by "by" and then moves its right edge by "grow"; ids the dialog lacks are
  // ignored.
  auto move = [&](int id, int by, int grow) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) return;
    RECT r = LayoutChildRect(dialog, c);
    OffsetRect(&r, by, 0);
    r.right += grow;
    LayoutMove(dialog, c, r);
  };
  for (int id : {3027, 3237, 3024, 3045, 3013, 3015, 1014}) move(id, 0, dx);
  if (HWND list = GetDlgItem(dialog, 3024)) FitKindColumn(list);
  for (int id : {3073, 3224, 3223, 1016}) move(id, dx, 0);
  for (int id : {1007, 1017}) move(id, dx / 2, 0);
  static const int kColumns[][3] = {{3020, 3213, 3232}, {3021, 3214, 3233}, {3022, 3215, 3234},
                                    {3169, 3216, 3235}, {3171, 3217, 3236}, {1020, 0, 3238}};
  int columns = 0;
  for (const auto& c : kColumns) columns += GetDlgItem(dialog, c[0]) ? 1 : 0;
  int i = 0;
  for (const auto& c : kColumns) {
    if (!GetDlgItem(dialog, c[0])) continue;
    // The shift rises evenly across the columns that exist: with five columns and dx = 40 they
    // move by 0, 10, 20, 30 and 40. A single column moves by half, which also avoids a division by
    // zero. Picture, arrow and caption share one shift and so stay aligned.
    const int by = columns > 1 ? dx * i++ / (columns - 1) : dx / 2;
    for (int id : c)
      if (id) move(id, by, 0);
  }
  RECT frame{};
  GetWindowRect(dialog, &frame);
  // Half of dx goes to the left and the rest to the right, which keeps the dialog's centre in
  // place.
  MoveWindow(dialog, frame.left - dx / 2, frame.top, frame.right - frame.left + dx, frame.bottom - frame.top, TRUE);
}

// The radios of the location row: side by side at the width their text
// needs on one line, the room left shared between them. A row too long for
// its group widens the dialog by what it lacks (WidenSelectionDialog).
void LayoutLocationRadios(HWND dialog) {
  struct Radio {
    HWND window;
    RECT rect;
    int need;
  };
  std::vector<Radio> row;
  bool allFit = true;
  for (int id : {3048, 3049, 3050, 3170, 3172, 1018}) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) continue;
    Radio r{c, LayoutChildRect(dialog, c), kLayoutRadioMark + TextWidthIn(c, LayoutText(c))};
    allFit = allFit && r.need <= r.rect.right - r.rect.left;
    row.push_back(r);
  }
  HWND group = GetDlgItem(dialog, 3237);
  // When every radio fits, the template's own positions stay. Past this point the row is not
  // empty, so row.size() - 1 below cannot wrap around.
  if (allFit || row.empty() || !group) return;
  RECT box = LayoutChildRect(dialog, group);
  // The row may use the group's whole inside, up to a few pixels off its frame.
  const int left = std::min<int>(row.front().rect.left, box.left + 4);
  int total = kLayoutGap * int(row.size() - 1);
  for (const Radio& r : row) total += r.need;
  // A few pixels more than the row lacks, so that no two texts touch.
  if (const int lack = total - (int(box.right) - 4 - left); lack > 0) {
    WidenSelectionDialog(dialog, lack + 4 * kLayoutGap);
    // The group has just been stretched and must be measured again. The radios' saved rectangles
    // remain valid, because the widening does not move the radios.
    box = LayoutChildRect(dialog, group);
  }
  // Worked through: radios needing 80, 90 and 100 make total 276 with two gaps of 3. With left 10
  // and box.right 300 there are 286 pixels, so slack is 10 and share 5; the radios start at 10, 98
  // and 196, and the last ends at 296.
  const int slack = std::max(0, int(box.right) - 4 - left - total);
  const int share = row.size() > 1 ? slack / int(row.size() - 1) : 0;
  int x = left;
  for (Radio& r : row) {
    LayoutMove(dialog, r.window, {x, r.rect.top, x + r.need, r.rect.bottom});
    x += r.need + kLayoutGap + share;
  }
}

// The captions under the pictures, as one row: each centred under its
// picture (and arrow) where it can be, else moved aside just enough that
// every text keeps a margin from the next and the row stays in its group.
// A row whose texts already fit their places with the margin stays as it is.
void LayoutLocationCaptions(HWND dialog) {
  // A few pixels between two texts, so that a slightly wider face or text
  // does not make them touch.
  constexpr int kCaptionMargin = 8;
  struct Caption {
    HWND window;
    RECT rect;
    int anchor, width, left;
  };
  std::vector<Caption> row;
  bool allFit = true;
  for (const auto& column : kCaptionColumns) {
    HWND c = GetDlgItem(dialog, column[0]);
    if (!c) continue;
    const RECT r = LayoutChildRect(dialog, c);
    // The margin is part of the width, so captions placed edge to edge still have 8 pixels between
    // their texts.
    const int width = TextWidthIn(c, LayoutText(c)) + kCaptionMargin;
    allFit = allFit && width <= r.right - r.left;
    int anchor = int(r.left + r.right) / 2;
    if (HWND picture = GetDlgItem(dialog, column[1])) {
      RECT span = LayoutChildRect(dialog, picture);
      // With an arrow the column reaches from the picture's left edge to the arrow's right edge. A
      // picture at 100..132 and an arrow ending at 148 put the centre at 124, and a caption 60
      // wide would like to start at 94.
      if (HWND arrow = column[2] ? GetDlgItem(dialog, column[2]) : 0) span.right = LayoutChildRect(dialog, arrow).right;
      anchor = int(span.left + span.right) / 2;
    }
    row.push_back({c, r, anchor, width, anchor - width / 2});
  }
  HWND group = GetDlgItem(dialog, 3237);
  if (allFit || row.empty() || !group) return;
  const RECT box = LayoutChildRect(dialog, group);
  const int low = box.left + 2, high = box.right - 2;
  // Pushed right past the one before, then back left inside the group; the
  // row's first text never goes past the group's left edge.
  for (size_t i = 0; i < row.size(); ++i)
    row[i].left = std::max(row[i].left, i ? row[i - 1].left + row[i - 1].width : low);
  // Runs from the last caption to the first. With low 2, high 212 and three captions of width 70
  // that want to start at 5, 65 and 125, the pass above gives 5, 75 and 145, and this one pulls
  // them to 2, 72 and 142.
  for (size_t i = row.size(); i-- > 0;)
    row[i].left = std::min(row[i].left, (i + 1 < row.size() ? row[i + 1].left : high) - row[i].width);
  // Matters when the captions together are wider than the group, as the pass above has then pushed
  // the first one left of low. The row is laid out again from the left edge without overlaps, and
  // the excess runs out on the right.
  for (size_t i = 0; i < row.size(); ++i)
    row[i].left = std::max(row[i].left, i ? row[i - 1].left + row[i - 1].width : low);
  for (Caption& c : row) LayoutMove(dialog, c.window, {c.left, c.rect.top, c.left + c.width, c.rect.bottom});
}

}  // namespace

void FitLabelColumn(HWND dialog, std::initializer_list<std::pair<int, int>> rows) {
  // The largest shortfall of any row is used for them all, so that the fields keep a common left
  // edge. A label 60 wide with a text of 78 lacks 78 + 2 - 60 = 20 pixels.
  int deficit = 0;
  for (auto [label, field] : rows) {
    HWND l = GetDlgItem(dialog, label);
    if (!l || !GetDlgItem(dialog, field)) continue;
    const RECT r = LayoutChildRect(dialog, l);
    deficit = std::max(deficit, TextWidthIn(l, LayoutText(l)) + 2 - int(r.right - r.left));
  }
  if (deficit <= 0) return;
  std::vector<int> moved;  // a label beside one field only, the first its rows name
  for (auto [label, field] : rows) {
    HWND l = GetDlgItem(dialog, label), f = GetDlgItem(dialog, field);
    if (!l || !f || std::find(moved.begin(), moved.end(), label) != moved.end()) continue;
    moved.push_back(label);
    RECT lr = LayoutChildRect(dialog, l), fr = LayoutChildRect(dialog, f);
    // The field keeps at least half its width; the label takes what it left.
    const int shift = std::min(deficit, int(fr.right - fr.left) / 2);
    fr.left += shift;
    // The label is never made narrower, and it ends 2 pixels before the field wherever it grows.
    lr.right = std::max<LONG>(lr.right, fr.left - 2);
    LayoutMove(dialog, l, lr);
    LayoutMove(dialog, f, fr);
  }
}

void FitLocationLabels(HWND dialog) {
  // The radios go first: they may widen the dialog, which moves the pictures and captions that the
  // second step measures.
  LayoutLocationRadios(dialog);
  LayoutLocationCaptions(dialog);
}

void FitLocationCaptions(HWND dialog) { LayoutLocationCaptions(dialog); }

// Copies the enabled state as it is at this moment, so it has to be called again after a picture
// is enabled or disabled.
void MatchCaptionsToPictures(HWND dialog) {
  for (const auto& column : kCaptionColumns) {
    HWND caption = GetDlgItem(dialog, column[0]), picture = GetDlgItem(dialog, column[1]);
    if (caption && picture) EnableWindow(caption, IsWindowEnabled(picture));
  }
}

void DecorateSelectionDialog(HWND dialog, SelectUserCertState* state) {
  // Set before the tooltips are created, because they take their owner window from this field.
  // Texts come before fonts and both before the fitting, which measures each control's current
  // text in its current font.
  state->hDlg = dialog;
  LoadLocationBitmaps(state->hInstance, GetDlgItem(dialog, 3024), &state->buttonImages, state->skinFolder);
  CreateLocationTooltips(state->hInstance, &state->hDlg);
  SetSelectionDialogTexts(dialog);
  SetSelectionDialogFonts(dialog);
  FitLocationLabels(dialog);
  FitLabelColumn(dialog, {{3044, 3013}});
}

// Returns true when the message was handled, with the answer in *result. On false the dialog goes
// on with its own handling.
bool DecorationMessage(HWND dialog, UINT msg, WPARAM wp, LPARAM lp, SelectUserCertState* state, INT_PTR* result) {
  switch (msg) {
    case WM_PAINT:
      *result = PaintBanner(dialog, state->bannerPath);
      return true;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      *result = DrawLocationButton(item, int(wp), state);
      // A button that DrawLocationButton does not draw counts as unhandled, so the dialog can
      // still draw it itself.
      return *result != 0;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lp);
      if (!header || header->code != UINT(TTN_GETDISPINFOA)) return false;
      OnTooltipGetText(header);
      *result = TRUE;
      return true;
    }
    case kDrawFocusMessage:
      *result = DrawFocusRectangle(dialog, int(wp));
      return true;
    case kEraseFocusMessage:
      *result = EraseFocusRectangle(dialog, int(wp));
      return true;
    default:
      return false;
  }
}

namespace {

constexpr int kLocationRadios[] = {3048, 3049, 3050, 3170, 3172};

// What a subclassed radio needs: the window procedure to pass messages on to, and the control id
// of the group whose focus frame it switches.
struct RadioHook {
  WNDPROC saved;
  int group;
};
std::mutex g_radioMutex;
// Shared by the dialogs of the process and guarded by g_radioMutex. An entry lives from
// SubclassLocationRadios to RestoreLocationRadios.
std::map<HWND, RadioHook> g_radioHooks;

LRESULT CALLBACK LocationRadioProc(HWND button, UINT msg, WPARAM wp, LPARAM lp) {
  RadioHook hook{};
  {
    std::lock_guard lock(g_radioMutex);
    const auto it = g_radioHooks.find(button);
    if (it == g_radioHooks.end()) return DefWindowProcA(button, msg, wp, lp);
    // Copied so that the lock is released before any message is sent. The calls below can bring a
    // message back into this procedure on the same thread, and a std::mutex must not be locked
    // twice by its holder.
    hook = it->second;
  }
  if (msg == WM_SETFOCUS) SendMessageA(GetParent(button), kDrawFocusMessage, WPARAM(hook.group), 0);
  if (msg == WM_KILLFOCUS) SendMessageA(GetParent(button), kEraseFocusMessage, WPARAM(hook.group), 0);
  return CallWindowProcA(hook.saved, button, msg, wp, lp);
}

}  // namespace

void SubclassLocationRadios(HWND dialog, int group) {
  for (int id : kLocationRadios) {
    HWND button = GetDlgItem(dialog, id);
    // A radio that already has this procedure is skipped; saving it as its own predecessor would
    // make LocationRadioProc call itself without end.
    if (!button || WNDPROC(GetWindowLongPtrA(button, GWLP_WNDPROC)) == &LocationRadioProc) continue;
    std::lock_guard lock(g_radioMutex);
    // The entry is stored before the procedure is swapped, so the first message that arrives finds
    // its predecessor.
    g_radioHooks[button] = {WNDPROC(GetWindowLongPtrA(button, GWLP_WNDPROC)), group};
    SetWindowLongPtrA(button, GWLP_WNDPROC, LONG_PTR(&LocationRadioProc));
  }
}

// Must run while the radios still exist, because they are looked up by id through the dialog and
// an entry whose window is gone would not be found.
void RestoreLocationRadios(HWND dialog) {
  for (int id : kLocationRadios) {
    HWND button = GetDlgItem(dialog, id);
    std::lock_guard lock(g_radioMutex);
    const auto it = g_radioHooks.find(button);
    if (it == g_radioHooks.end()) continue;
    // Puts the old procedure back just where ours is still the current one; a subclass installed
    // later over it is not cut off.
    if (WNDPROC(GetWindowLongPtrA(button, GWLP_WNDPROC)) == &LocationRadioProc)
      SetWindowLongPtrA(button, GWLP_WNDPROC, LONG_PTR(it->second.saved));
    g_radioHooks.erase(it);
  }
}

}  // namespace nimui

using namespace nimui;

// Shows columns 0, 2, 3 and 4 and gives 1, 5, 6 and 7 width 0. The list thus has eight columns
// like that of SetSignerListColumns, whose column 5 has a width of its own.
UI_API int SetListViewColumn4(HINSTANCE module, HWND list, int text0, int width0, int text2, int width2, int text3,
                              int width3, int text4, int width4) {
  return plat::Guarded(-1, [&] {
    InsertListViewColumn(module, list, 0, LVCFMT_LEFT, width0, UiText(text0).c_str());
    InsertListViewColumn(module, list, 1, LVCFMT_LEFT, 0, UiText(1377).c_str());
    InsertListViewColumn(module, list, 2, LVCFMT_LEFT, width2, UiText(text2).c_str());
    InsertListViewColumn(module, list, 3, LVCFMT_LEFT, width3, UiText(text3).c_str());
    InsertListViewColumn(module, list, 4, LVCFMT_LEFT, width4, UiText(text4).c_str());
    InsertListViewColumn(module, list, 5, LVCFMT_LEFT, 0, UiText(1381).c_str());
    InsertListViewColumn(module, list, 6, LVCFMT_LEFT, 0, UiText(1382).c_str());
    return InsertListViewColumn(module, list, 7, LVCFMT_LEFT, 0, "etc.");
  });
}

UI_API int DrawFocusRectangle(HWND dialog, int controlId) {
  return plat::Guarded(1, [&] {
    HWND control = GetDlgItem(dialog, controlId);
    RECT rc{};
    GetClientRect(control, &rc);
    // The frame is set in from the client area: a control of 200 x 100 gets one from (3, 15) to
    // (195, 95). It is drawn straight onto the control outside any paint message, so a repaint of
    // that area removes it.
    rc.top += 15;
    rc.left += 3;
    rc.right -= 5;
    rc.bottom -= 5;
    HDC dc = GetDC(control);
    DrawDottedLine(dc, rc.left, rc.top, rc.left, rc.bottom);
    DrawDottedLine(dc, rc.left, rc.bottom, rc.right, rc.bottom);
    DrawDottedLine(dc, rc.right, rc.bottom, rc.right, rc.top);
    DrawDottedLine(dc, rc.right, rc.top, rc.left, rc.top);
    ReleaseDC(control, dc);
    return 1;
  });
}

UI_API int EraseFocusRectangle(HWND dialog, int controlId) {
  return plat::Guarded(1, [&] {
    HWND control = GetDlgItem(dialog, controlId);
    RECT win{}, client{};
    GetWindowRect(control, &win);
    GetClientRect(control, &client);
    POINT at{win.left, win.top};
    ScreenToClient(dialog, &at);
    RECT area{at.x, at.y, at.x + client.right, at.y + client.bottom};
    // Erases by repainting: the dialog's area under the control is invalidated with its
    // background, and UpdateWindow has WM_PAINT handled at once instead of when the queue is
    // empty.
    InvalidateRect(dialog, &area, TRUE);
    UpdateWindow(dialog);
    return 1;
  });
}
