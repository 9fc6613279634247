// Image lists: equal-sized images cut from bitmap strips or taken from
// icons, each with a mask, drawn into any DC.
#include <cairo.h>

#include <algorithm>

#include <plat/guard.h>
#include <plat/handles.h>

#include "comctl_internal.h"

namespace plat::comctl {

namespace {

// Stores lists of equal-sized images as plain colour and mask arrays and draws them pixel by
// pixel. A bitmap goes through BitmapRows, which copies its pixels, and AddStrip, which cuts them
// into images; an icon is scaled to the list's size instead. Functions that take a list handle
// resolve it through ImageListOf first and give their failure value if that yields nothing. The
// mask is filled for each image, but colour drawing looks at it only in a list created with
// ILC_MASK.
constexpr int kMaxSide = 256;
// Checked before an image is appended, by a strip or by an icon; replacing an image in place is
// not limited.
constexpr size_t kMaxImages = 4096;

// The pixels of a bitmap as 0x00RRGGBB rows.
bool BitmapRows(HBITMAP bmp, int& w, int& h, std::vector<uint32_t>& px) {
  cairo_surface_t* s = gdi::BitmapSurface(bmp);
  if (!s) return false;
  // Cairo wants a flush before the pixels are read directly, or pending drawing could be missing
  // from them.
  cairo_surface_flush(s);
  w = cairo_image_surface_get_width(s);
  h = cairo_image_surface_get_height(s);
  // The stride counts bytes and may exceed the visible width, so source rows step by stride and
  // the packed copy by w.
  int stride = cairo_image_surface_get_stride(s) / 4;
  const uint32_t* data = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
  // Past this test there is at least one pixel, which ImageList_AddMasked needs to read px[0].
  if (!data || w <= 0 || h <= 0) return false;
  px.resize((size_t)w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[(size_t)y * w + x] = data[(size_t)y * stride + x] & 0xFFFFFF;
  return true;
}

// A COLORREF keeps red in its low byte, the stored pixels keep it in the third: RGB(255, 128, 0)
// is 0x0080FF and becomes 0xFF8000.
uint32_t ToPixel(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

// Cuts a strip into images of the list's width; mask_of says which pixels show.
template <class MaskOf>
int AddStrip(ImageList& il, int w, int h, const std::vector<uint32_t>& px, MaskOf mask_of) {
  if (il.cx <= 0) return -1;
  // Only whole images count: a strip 70 wide cut at 16 gives 4 images and its last 6 columns are
  // ignored.
  int n = w / il.cx;
  // The whole strip must fit, so a refused strip leaves the list unchanged.
  if (n <= 0 || il.images.size() + n > kMaxImages) return -1;
  int first = (int)il.images.size();
  for (int k = 0; k < n; ++k) {
    ImageList::Image img;
    img.rgb.assign((size_t)il.cx * il.cy, 0);
    img.mask.assign((size_t)il.cx * il.cy, 0);
    // A strip lower than the list leaves the remaining rows at colour 0 and mask 0; a higher one
    // is cut.
    for (int y = 0; y < std::min(h, il.cy); ++y)
      for (int x = 0; x < il.cx; ++x) {
        // With w 48, width 16, y 2, k 1 and x 3 this is 96 + 16 + 3 = 115. mask_of gets the same
        // index, so its data must have the strip's size.
        size_t at = (size_t)y * w + k * il.cx + x;
        img.rgb[(size_t)y * il.cx + x] = px[at];
        img.mask[(size_t)y * il.cx + x] = mask_of(at) ? 1 : 0;
      }
    il.images.push_back(std::move(img));
  }
  return first;
}

}  // namespace

std::shared_ptr<ImageList> ImageListOf(HIMAGELIST h) { return HandleAs<ImageList>(h); }

bool ImagePixels(HIMAGELIST himl, int i, std::vector<uint32_t>& rgb, std::vector<uint8_t>& mask) {
  auto il = ImageListOf(himl);
  if (!il || i < 0 || i >= (int)il->images.size()) return false;
  rgb = il->images[i].rgb;
  mask = il->images[i].mask;
  return true;
}

}  // namespace plat::comctl

using namespace plat;
using namespace plat::comctl;

PLAT_API HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int grow) {
  return Guarded<HIMAGELIST>(0, [&]() -> HIMAGELIST {
    // Both sides must lie in 1 to kMaxSide, which also keeps the later divisions by cx and cy
    // valid.
    if (cx <= 0 || cy <= 0 || cx > kMaxSide || cy > kMaxSide) return 0;
    auto il = std::make_shared<ImageList>();
    il->cx = cx;
    il->cy = cy;
    il->flags = flags;
    il->grow = std::max(grow, 1);
    HIMAGELIST h = AllocHandle(il);
    PLAT_TRACE("comctl", "image list %#x %dx%d flags %#x", (unsigned)h, cx, cy, flags);
    return h;
  });
}

PLAT_API BOOL ImageList_Destroy(HIMAGELIST himl) {
  return Guarded<BOOL>(FALSE, [&] { return ImageListOf(himl) && ReleaseHandle(himl) ? TRUE : FALSE; });
}

PLAT_API int ImageList_GetImageCount(HIMAGELIST himl) {
  auto il = ImageListOf(himl);
  return il ? (int)il->images.size() : 0;
}

PLAT_API BOOL ImageList_GetIconSize(HIMAGELIST himl, int* cx, int* cy) {
  auto il = ImageListOf(himl);
  if (!il || !cx || !cy) return FALSE;
  *cx = il->cx;
  *cy = il->cy;
  return TRUE;
}

PLAT_API COLORREF ImageList_SetBkColor(HIMAGELIST himl, COLORREF bk) {
  auto il = ImageListOf(himl);
  if (!il) return CLR_NONE;
  COLORREF old = il->bk;
  il->bk = bk;
  return old;
}

PLAT_API COLORREF ImageList_GetBkColor(HIMAGELIST himl) {
  auto il = ImageListOf(himl);
  return il ? il->bk : CLR_NONE;
}

PLAT_API int ImageList_Add(HIMAGELIST himl, HBITMAP image, HBITMAP mask) {
  return Guarded<int>(-1, [&] {
    auto il = ImageListOf(himl);
    int w, h, mw = 0, mh = 0;
    std::vector<uint32_t> px, mpx;
    if (!il || !BitmapRows(image, w, h, px)) return -1;
    // The mask counts only if the list has masks and both bitmaps have the same size; otherwise
    // each pixel of the image is marked as drawn.
    bool masked = (il->flags & ILC_MASK) && mask && BitmapRows(mask, mw, mh, mpx) && mw == w && mh == h;
    // A mask bitmap is white where the image is transparent.
    return AddStrip(*il, w, h, px, [&](size_t at) { return !masked || (mpx[at] & 0xFFFFFF) != 0xFFFFFF; });
  });
}

PLAT_API int ImageList_AddMasked(HIMAGELIST himl, HBITMAP image, COLORREF mask) {
  return Guarded<int>(-1, [&] {
    auto il = ImageListOf(himl);
    int w, h;
    std::vector<uint32_t> px;
    if (!il || !BitmapRows(image, w, h, px)) return -1;
    // CLR_DEFAULT takes the colour of the top-left pixel as the transparent one.
    uint32_t key = mask == CLR_DEFAULT ? px[0] : ToPixel(mask);
    // CLR_NONE must be excluded here: ToPixel turns it into 0xFFFFFF, which would make white
    // pixels transparent.
    bool use = (il->flags & ILC_MASK) && mask != CLR_NONE;
    return AddStrip(*il, w, h, px, [&](size_t at) { return !use || px[at] != key; });
  });
}

// Index -1 appends and any other index replaces an existing image; the result is the index used,
// or -1 on failure.
PLAT_API int ImageList_ReplaceIcon(HIMAGELIST himl, int i, HICON icon) {
  return Guarded<int>(-1, [&] {
    auto il = ImageListOf(himl);
    int w, h;
    std::vector<uint32_t> px;
    std::vector<uint8_t> shape;
    if (!il || !gdi::IconPixels(icon, w, h, px, shape)) return -1;
    if (i < -1 || i >= (int)il->images.size()) return -1;
    ImageList::Image img;
    img.rgb.assign((size_t)il->cx * il->cy, 0);
    img.mask.assign((size_t)il->cx * il->cy, 0);
    for (int y = 0; y < il->cy; ++y)
      for (int x = 0; x < il->cx; ++x) {  // scaled to the list's size, nearest pixel
        // For a 32-pixel icon in a 16-pixel list, x 5 reads column 10. As x stays below cx, the
        // column stays below w.
        size_t at = (size_t)(y * h / il->cy) * w + (x * w / il->cx);
        img.rgb[(size_t)y * il->cx + x] = px[at];
        img.mask[(size_t)y * il->cx + x] = shape[at];
      }
    if (i == -1) {
      if (il->images.size() >= kMaxImages) return -1;
      il->images.push_back(std::move(img));
      return (int)il->images.size() - 1;
    }
    il->images[i] = std::move(img);
    return i;
  });
}

PLAT_API BOOL ImageList_Remove(HIMAGELIST himl, int i) {
  auto il = ImageListOf(himl);
  if (!il) return FALSE;
  if (i == -1) {
    il->images.clear();
    return TRUE;
  }
  if (i < 0 || i >= (int)il->images.size()) return FALSE;
  // Later images move down by one, so an index that a caller has kept may now name another image.
  il->images.erase(il->images.begin() + i);
  return TRUE;
}

PLAT_API BOOL ImageList_Draw(HIMAGELIST himl, int i, HDC hdc, int x, int y, UINT style) {
  return Guarded<BOOL>(FALSE, [&] {
    auto il = ImageListOf(himl);
    if (!il || i < 0 || i >= (int)il->images.size()) return FALSE;
    const auto& img = il->images[i];
    bool masked = (il->flags & ILC_MASK) != 0;
    bool fill_bk = masked && !(style & ILD_TRANSPARENT) && il->bk != CLR_NONE;
    for (int yy = 0; yy < il->cy; ++yy)
      for (int xx = 0; xx < il->cx; ++xx) {
        size_t at = (size_t)yy * il->cx + xx;
        // Black marks drawn pixels and white transparent ones, the same convention as the mask
        // bitmap of ImageList_Add.
        if (style & ILD_MASK) {
          SetPixelV(hdc, x + xx, y + yy, img.mask[at] ? RGB(0, 0, 0) : RGB(255, 255, 255));
          continue;
        }
        // A pixel outside the mask takes the background colour if fill_bk holds, otherwise the DC
        // keeps what it had.
        if (!masked || img.mask[at]) {
          uint32_t p = img.rgb[at];
          SetPixelV(hdc, x + xx, y + yy, RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF));
        } else if (fill_bk) {
          SetPixelV(hdc, x + xx, y + yy, il->bk);
        }
      }
    return TRUE;
  });
}

PLAT_API HIMAGELIST ImageList_LoadImageA(HINSTANCE inst, LPCSTR name, int cx, int grow, COLORREF mask, UINT type,
                                    UINT flags) {
  return Guarded<HIMAGELIST>(0, [&]() -> HIMAGELIST {
    if (type != IMAGE_BITMAP) return 0;
    HBITMAP bmp = (HBITMAP)LoadImageA(inst, name, IMAGE_BITMAP, 0, 0, flags);
    if (!bmp) return 0;
    // Zeroed, so that if GetObjectA fills nothing the height is 0 and ImageList_Create refuses it.
    BITMAP info{};
    GetObjectA(bmp, sizeof info, &info);
    // Without a width the images are square: a 64 x 16 strip gives four of 16 x 16.
    if (cx <= 0) cx = info.bmHeight;
    HIMAGELIST himl = ImageList_Create(cx, info.bmHeight, (mask != CLR_NONE ? ILC_MASK : 0) | ILC_COLOR8, 0, grow);
    if (himl && ImageList_AddMasked(himl, bmp, mask) < 0) {
      ImageList_Destroy(himl);
      himl = 0;
    }
    // The list holds copies of the pixels, so the bitmap can go whether or not the add succeeded.
    DeleteObject(bmp);
    return himl;
  });
}
