// BMP decoding (bounded: banners come from web sites), module bitmap
// resources, LoadImage/LoadBitmap, system icons and PNG output.
#include <dlfcn.h>
#include <link.h>
#include <plat/bytes.h>
#include <plat/module.h>
#include <plat/text.h>
#include <plat/handles.h>
#include <plat/winpath.h>
#include <plat/hostio.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

#include "gdi_internal.h"

namespace plat::gdi {

namespace {

// Decodes BMP data into published bitmaps, makes the module keys for resources, writes PNG files,
// and supplies and draws icons. LoadImageA takes bytes from a host file or the bitmap registry,
// passes them through DecodeBmp and, if a size was asked for, ScaleTo. Icon requests go to
// LoadIconImage in icon.cpp, which may come back to LoadIconA for a system icon. A resource is
// registered by an address and found by a handle, so both key functions must give the same key for
// one module. The registry and the system icon cache each have their own mutex.
constexpr int kMaxSide = 16384;
// Needed beside the side limit: 16384x16384 passes that one but has four times this many pixels.
constexpr long long kMaxPixels = 64LL * 1024 * 1024;
constexpr size_t kMaxFile = 256u * 1024 * 1024;

// Little-endian fields at fixed offsets of the file, through the house's
// bounded reader: a field past the end fails the decode.
struct Fields {
  std::span<const uint8_t> b;
  // Each read starts a fresh reader, so fields can be fetched in any order and a failed read
  // doesn't disturb the next.
  plat::ByteReader At(size_t at) const {
    plat::ByteReader r(b);
    r.Skip(at);
    return r;
  }
  bool u16(size_t at, uint32_t& v) const {
    uint16_t x;
    if (!At(at).U16LE(x)) return false;
    v = x;
    return true;
  }
  bool u32(size_t at, uint32_t& v) const { return At(at).U32LE(v); }
};

// Position of the lowest set bit, 10 for 0x7C00. Without the zero test the loop would never end.
int Shift(uint32_t mask) {
  if (!mask) return 0;
  int s = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}
int Bits(uint32_t mask) {
  int n = 0;
  while (mask) {
    n += mask & 1;
    mask >>= 1;
  }
  return n;
}
// Scales one masked channel to 0..255 with rounding. A 5-bit 31 gives 255 and 16 gives (16 * 255 +
// 15) / 31 = 132. An absent mask gives 0.
uint32_t Channel(uint32_t px, uint32_t mask) {
  if (!mask) return 0;
  uint32_t v = (px & mask) >> Shift(mask);
  int bits = Bits(mask);
  if (bits >= 8) return v >> (bits - 8);
  uint32_t maxv = (1u << bits) - 1;
  return maxv ? (v * 255 + maxv / 2) / maxv : 0;
}

// A module's resources are kept under the whole path of the file it was
// loaded from, so a library of the same name loaded from another folder (a
// page's download, a second copy) neither replaces nor lends its resources;
// the program's own are kept under "".
std::string KeyOfFile(const std::filesystem::path& file) {
  std::error_code ec;
  // Resolves links and dot segments, so different spellings of one path share a key.
  std::filesystem::path whole = std::filesystem::weakly_canonical(file, ec);
  if (ec) whole = file;
  static const std::string exe = [] {
    std::error_code e;
    auto p = std::filesystem::read_symlink("/proc/self/exe", e);
    return e ? std::string() : p.string();
  }();
  return whole.string() == exe ? std::string() : whole.string();
}

// Only spans are stored, so the registered bytes have to stay valid for as long as they can be
// looked up.
struct Resources {
  std::mutex m;
  std::map<std::string, std::map<int, std::span<const uint8_t>>> bitmaps;
};
Resources& Res() {
  static Resources r;
  return r;
}

}  // namespace

// Works from any address inside the module. An address that belongs to no loaded object yields the
// program's key.
std::string ModuleKeyOfAddress(const void* addr) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!dladdr1(addr, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return "";
  // The program's own map has no name (dladdr answers with argv[0] for it).
  if (!map || !map->l_name || !*map->l_name) return "";
  return KeyOfFile(map->l_name);
}

std::string ModuleKeyOfHandle(HMODULE mod) {
  if (!mod) return "";
  auto p = ModuleHostPath(mod);
  // A key that no file path produces, so a bad handle finds nothing instead of falling through to
  // the program's own resources.
  if (!p) return "\x01invalid";
  return KeyOfFile(*p);
}

// Registering the same id again for a module replaces the earlier bytes.
void RegisterBitmapResource(const void* module_address, int id, std::span<const uint8_t> bmp) {
  std::string key = ModuleKeyOfAddress(module_address);
  std::lock_guard<std::mutex> g(Res().m);
  Res().bitmaps[key][id] = bmp;
}

std::optional<std::span<const uint8_t>> FindBitmapResource(HMODULE mod, int id) {
  // The key is worked out before locking, which keeps the file system calls outside the mutex.
  std::string key = ModuleKeyOfHandle(mod);
  std::lock_guard<std::mutex> g(Res().m);
  auto it = Res().bitmaps.find(key);
  if (it == Res().bitmaps.end()) return std::nullopt;
  auto j = it->second.find(id);
  if (j == it->second.end()) return std::nullopt;
  return j->second;
}

// Returns 0 for any refused input and sets no last error; LoadImageA does that. Header, palette
// and pixel range are all checked before a bitmap is allocated.
HBITMAP DecodeBmp(std::span<const uint8_t> bytes, UINT flags) {
  Fields r{bytes};
  uint32_t magic, off, hsize;
  if (!r.u16(0, magic) || magic != 0x4D42 || !r.u32(10, off) || !r.u32(14, hsize)) return 0;
  int64_t w, h;
  uint32_t bpp, compression = BI_RGB, clr_used = 0;
  // The palette follows the 14-byte file header and the info header, so at byte 54 for a 40-byte
  // one. The 12-byte header has 3-byte entries instead of 4.
  size_t palette_at = 14 + hsize, entry = 4;
  if (hsize == 12) {
    uint32_t cw, ch, b;
    if (!r.u16(18, cw) || !r.u16(20, ch) || !r.u16(24, b)) return 0;
    w = cw;
    h = ch;
    bpp = b;
    entry = 3;
  } else if (hsize == 40 || hsize == 52 || hsize == 56 || hsize == 108 || hsize == 124) {
    uint32_t cw, ch, b;
    if (!r.u32(18, cw) || !r.u32(22, ch) || !r.u16(28, b) || !r.u32(30, compression) || !r.u32(46, clr_used)) return 0;
    w = (int32_t)cw;
    h = (int32_t)ch;
    bpp = b;
  } else {
    return 0;
  }
  bool topdown = h < 0;
  // The 64-bit type matters: the lowest 32-bit height can be negated, and w * h cannot overflow in
  // the next test.
  if (topdown) h = -h;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) return 0;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return 0;
  uint32_t rmask = 0, gmask = 0, bmask = 0;
  if (compression == BI_BITFIELDS) {
    if (bpp != 16 && bpp != 32) return 0;
    size_t at = 14 + 40;  // masks follow the 40-byte header, or sit at the same place inside a larger one
    if (!r.u32(at, rmask) || !r.u32(at + 4, gmask) || !r.u32(at + 8, bmask)) return 0;
    if (hsize == 40) palette_at += 12;
  } else if (compression != BI_RGB) {
    return 0;  // run-length encoded bitmaps are not accepted
  } else if (bpp == 16) {
    // Without masks a 16-bit pixel holds five bits per channel and its top bit is ignored.
    rmask = 0x7C00;
    gmask = 0x03E0;
    bmask = 0x001F;
  } else if (bpp == 32) {
    rmask = 0xFF0000;
    gmask = 0xFF00;
    bmask = 0xFF;
  }
  std::vector<uint32_t> palette;
  if (bpp <= 8) {
    // A count of zero means a full table for the depth, such as 16 entries at 4 bits.
    size_t n = clr_used ? clr_used : (1u << bpp);
    if (n > 256) return 0;
    for (size_t i = 0; i < n; ++i) {
      plat::ByteView e;
      if (!r.At(palette_at + i * entry).Bytes(3, e)) return 0;
      palette.push_back((e[2] << 16) | (e[1] << 8) | e[0]);
    }
    // Entries the file leaves out become black, so every index a pixel can hold is valid in the
    // loops below.
    palette.resize(256, 0);
  }
  size_t stride = (size_t)((w * bpp + 31) / 32) * 4;
  plat::ByteView pixels;
  // The whole pixel block is bounds-checked once here; the row loops then index it without further
  // tests.
  if (!r.At(off).Bytes(stride * (size_t)h, pixels)) return 0;
  const uint8_t* bits = pixels.data();
  if (bpp <= 8) {
    // Only exact matches of these three greys are changed, and only in paletted images.
    if (flags & LR_LOADMAP3DCOLORS) {
      for (auto& c : palette) {
        if (c == 0x808080) c = ToPixel(SysColor(COLOR_3DSHADOW));
        else if (c == 0xC0C0C0) c = ToPixel(SysColor(COLOR_3DFACE));
        else if (c == 0xDFDFDF) c = ToPixel(SysColor(COLOR_3DLIGHT));
      }
    }
    if (flags & LR_LOADTRANSPARENT) {
      // The colour of the first pixel of the bits becomes the window (or 3-D face) colour.
      uint32_t idx = bpp == 8 ? bits[0] : bpp == 4 ? (bits[0] >> 4) : (bits[0] >> 7);
      // Every pixel with this index changes, not just the background. A first byte of 0x3A at 4
      // bits selects index 3. This runs after the grey mapping, so the colour set here isn't
      // remapped.
      palette[idx] = ToPixel(SysColor((flags & LR_LOADMAP3DCOLORS) ? COLOR_3DFACE : COLOR_WINDOW));
    }
  }
  bool mono = (flags & LR_MONOCHROME) != 0;
  auto bmp = NewBitmap((int)w, (int)h, mono);
  {
    // The inner scope ends the pixel access before the bitmap is published.
    PixelAccess px(bmp->surface);
    for (int64_t y = 0; y < h; ++y) {
      // Bottom-up files store the last row first: with h = 10, row 0 of the picture is stored row
      // 9.
      const uint8_t* row = bits + (size_t)(topdown ? y : h - 1 - y) * stride;
      for (int64_t x = 0; x < w; ++x) {
        uint32_t v;
        switch (bpp) {
          case 1: v = palette[(row[x / 8] >> (7 - x % 8)) & 1]; break;
          case 4: v = palette[(row[x / 2] >> ((x % 2) ? 0 : 4)) & 0xF]; break;
          case 8: v = palette[row[x]]; break;
          case 16: {
            uint32_t p = row[x * 2] | (row[x * 2 + 1] << 8);
            v = (Channel(p, rmask) << 16) | (Channel(p, gmask) << 8) | Channel(p, bmask);
            break;
          }
          case 24: v = (row[x * 3 + 2] << 16) | (row[x * 3 + 1] << 8) | row[x * 3]; break;
          default: {
            // The cast keeps the top byte from being shifted into the sign bit of an int.
            uint32_t p = row[x * 4] | (row[x * 4 + 1] << 8) | (row[x * 4 + 2] << 16) | ((uint32_t)row[x * 4 + 3] << 24);
            v = (Channel(p, rmask) << 16) | (Channel(p, gmask) << 8) | Channel(p, bmask);
          }
        }
        if (mono) {
          // Plain average of the channels: pure blue gives 85 and turns black, yellow gives 170
          // and turns white.
          int lum = (((v >> 16) & 0xFF) + ((v >> 8) & 0xFF) + (v & 0xFF)) / 3;
          v = lum >= 128 ? 0xFFFFFF : 0;
        }
        px.at((int)x, (int)y) = v;
      }
    }
  }
  return Publish(bmp);
}

// Without a shape the surface is written as it is. With one, pixels outside it become transparent
// and the rest fully opaque, so premultiplied ARGB needs no scaling of the colours.
bool WritePng(cairo_surface_t* surface, const std::filesystem::path& path, const RegionData* shape) {
  if (!surface) return false;
  if (!shape) return cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  {
    // Both accesses end with this block, before cairo reads the copy to write it.
    PixelAccess s(surface), d(out);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) d.at(x, y) = shape->contains(x, y) ? (0xFF000000u | (s.at(x, y) & 0xFFFFFF)) : 0;
  }
  bool ok = cairo_surface_write_to_png(out, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(out);
  return ok;
}

// ---- icons ----
namespace {

// The system icons, drawn once: circle or triangle with a sign.
std::shared_ptr<Icon> MakeSystemIcon(int id) {
  auto icon = std::make_shared<Icon>();
  icon->image = NewBitmap(32, 32, false);
  // Marks the icon as shared, which makes DestroyIcon leave it alone.
  icon->stock = true;
  cairo_t* cr = cairo_create(icon->image->surface);
  // The shape is on or off per pixel, so smoothed edges would leave blended pixels along the
  // border.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  HRGN rgn;
  switch (id) {
    case 32513:  // error: red disc, white cross
      cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
      cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_set_line_width(cr, 4);
      cairo_move_to(cr, 10, 10);
      cairo_line_to(cr, 22, 22);
      cairo_move_to(cr, 22, 10);
      cairo_line_to(cr, 10, 22);
      cairo_stroke(cr);
      // The shape is built apart from the drawing, so a change to the disc needs the same change
      // here.
      rgn = CreateEllipticRgn(1, 1, 31, 31);
      break;
    case 32515: {  // warning: yellow triangle, black bar and dot
      POINT tri[3] = {{16, 1}, {31, 30}, {1, 30}};
      cairo_set_source_rgb(cr, 0.98, 0.8, 0.1);
      cairo_move_to(cr, 16, 1);
      cairo_line_to(cr, 31, 30);
      cairo_line_to(cr, 1, 30);
      cairo_close_path(cr);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_rectangle(cr, 14, 10, 4, 12);
      cairo_rectangle(cr, 14, 24, 4, 4);
      cairo_fill(cr);
      rgn = CreatePolygonRgn(tri, 3, ALTERNATE);
      break;
    }
    case 32514:    // question: blue disc, white question mark
    case 32516: {  // information: blue disc, white i
      cairo_set_source_rgb(cr, 0.1, 0.35, 0.8);
      cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 1, 1, 1);
      if (id == 32516) {
        cairo_rectangle(cr, 14, 7, 4, 4);
        cairo_rectangle(cr, 14, 13, 4, 12);
        cairo_fill(cr);
      } else {
        cairo_set_line_width(cr, 3.5);
        // The hook runs from the left over the top to the lower right; the line to (16, 20) adds
        // the stem.
        cairo_arc(cr, 16, 12, 5, M_PI, 2.3 * M_PI);
        cairo_line_to(cr, 16, 20);
        cairo_stroke(cr);
        cairo_rectangle(cr, 14, 22, 4, 4);
        cairo_fill(cr);
      }
      rgn = CreateEllipticRgn(1, 1, 31, 31);
      break;
    }
    default:  // application: a plain window
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_rectangle(cr, 2, 4, 28, 24);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0.1, 0.35, 0.8);
      cairo_rectangle(cr, 2, 4, 28, 5);
      cairo_fill(cr);
      rgn = CreateRectRgn(2, 4, 30, 28);
  }
  cairo_destroy(cr);
  cairo_surface_mark_dirty(icon->image->surface);
  // The region handle only carries the shape over: its data goes into the icon, then the handle is
  // deleted.
  icon->shape = RegionOf(rgn).value_or(RegionData{});
  DeleteObject(rgn);
  return icon;
}

}  // namespace
}  // namespace plat::gdi

using namespace plat;
using namespace plat::gdi;

// Takes over src: when it scales, src is deleted and a new handle returned; otherwise src comes
// back unchanged. Callers must go on with the result only.
static HBITMAP ScaleTo(HBITMAP src, int cx, int cy) {
  auto b = HandleAs<Bitmap>(src);
  if (!b || cx <= 0 || cy <= 0 || (cx == b->w && cy == b->h)) return src;
  HBITMAP out = Publish(NewBitmap(cx, cy, b->mono));
  HDC s = CreateCompatibleDC(0), d = CreateCompatibleDC(0);
  HGDIOBJ os = SelectObject(s, src), od = SelectObject(d, out);
  StretchBlt(d, 0, 0, cx, cy, s, 0, 0, b->w, b->h, SRCCOPY);
  // The old objects go back first, so neither bitmap is still selected when the DCs and src are
  // deleted.
  SelectObject(s, os);
  SelectObject(d, od);
  DeleteDC(s);
  DeleteDC(d);
  DeleteObject(src);
  return out;
}

PLAT_API HICON LoadIconA(HINSTANCE inst, LPCSTR name) {
  // Module 0 with a system id gives a system icon; anything else is an icon resource.
  int id = IS_INTRESOURCE(name) ? (int)(uintptr_t)name : 0;
  if (inst || id < 32512 || id > 32518) return LoadIconResource(inst, name, 32, 32);
  static std::mutex m;
  static std::map<int, HICON> icons;
  std::lock_guard<std::mutex> g(m);
  auto& h = icons[id];
  // 32517 shares the picture of 32516, and 32518 that of 32512, but each id caches its own handle.
  // The lock is held while drawing, so two threads can't both create one.
  if (!h) h = Publish(MakeSystemIcon(id == 32518 ? 32512 : id == 32517 ? 32516 : id));
  return h;
}

PLAT_API BOOL DestroyIcon(HICON icon) {
  auto i = HandleAs<Icon>(icon);
  if (!i) return FALSE;
  // A system icon's handle is given to every caller of LoadIconA, so destroying it reports success
  // and releases nothing.
  return i->stock ? TRUE : ReleaseHandle(icon);
}

// The flags, brush and step arguments are ignored. A width or height of zero or less means the
// image's own.
PLAT_API BOOL DrawIconEx(HDC hdc, int x, int y, HICON icon, int w, int h, UINT, HBRUSH, UINT) {
  auto i = HandleAs<Icon>(icon);
  auto dc = GetDCObj(hdc);
  if (!i || !dc || !dc->surface()) return FALSE;
  if (w <= 0) w = i->image->w;
  if (h <= 0) h = i->image->h;
  PixelAccess src(i->image->surface), dst(dc->surface());
  for (int j = 0; j < h; ++j)
    for (int k = 0; k < w; ++k) {
      // Nearest-pixel scaling: a 32-pixel icon drawn 16 wide takes source column 10 for k = 5.
      int sx = k * i->image->w / w, sy = j * i->image->h / h;
      if (!i->shape.contains(sx, sy)) continue;
      int X = dc->sx(x + k), Y = dc->sy(y + j);
      // Pixels are copied straight over, without the DC's ROP2; the limits and clip are tested
      // before each write.
      if (dc->visible(X, Y)) dst.at(X, Y) = src.at(sx, sy);
    }
  return TRUE;
}

PLAT_API BOOL DrawIcon(HDC hdc, int x, int y, HICON icon) { return DrawIconEx(hdc, x, y, icon, 32, 32, 0, 0, DI_NORMAL); }

PLAT_API HANDLE LoadImageA(HINSTANCE inst, LPCSTR name, UINT type, int cx, int cy, UINT flags) {
  // Icons leave before the null-name test because LoadIconImage handles names itself.
  if (type == IMAGE_ICON) return LoadIconImage(inst, name, cx, cy, flags);
  if (type == IMAGE_CURSOR) return 0;
  if (type != IMAGE_BITMAP || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HBITMAP bmp = 0;
  if (flags & LR_LOADFROMFILE) {
    if (IS_INTRESOURCE(name)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    auto host = HostPath(name);
    std::error_code ec;
    if (!host || !std::filesystem::is_regular_file(*host, ec)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    // Tested before the read, so the limit also bounds the memory used.
    if (std::filesystem::file_size(*host, ec) > kMaxFile) {
      SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
    auto bytes = ReadHostFile(*host);
    if (!bytes) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    bmp = DecodeBmp(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), flags);
  } else {
    // Resources are keyed by number, so a name must be an integer id or "#" and digits; other
    // strings are not found.
    int id;
    if (IS_INTRESOURCE(name)) {
      id = (int)(uintptr_t)name;
    } else if (name[0] == '#') {
      id = std::atoi(name + 1);
    } else {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return 0;
    }
    auto res = FindBitmapResource(inst, id);
    if (!res) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return 0;
    }
    bmp = DecodeBmp(*res, flags);
  }
  if (!bmp) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  // A side that isn't given keeps the bitmap's own length, not the proportions: 100x50 with cx =
  // 200 and cy = 0 becomes 200x50. LR_DEFAULTSIZE turns scaling off.
  if (!(flags & LR_DEFAULTSIZE) && (cx > 0 || cy > 0)) {
    auto b = HandleAs<Bitmap>(bmp);
    bmp = ScaleTo(bmp, cx > 0 ? cx : b->w, cy > 0 ? cy : b->h);
  }
  return bmp;
}

// Zero size and flags mean a module resource at its own size, with no colours remapped.
PLAT_API HBITMAP LoadBitmapA(HINSTANCE inst, LPCSTR name) { return LoadImageA(inst, name, IMAGE_BITMAP, 0, 0, 0); }
