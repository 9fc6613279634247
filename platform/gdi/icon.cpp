// Icons: ICO decoding (bounded: icon files come from anywhere), icon
// resources of a module, and the pixels of an icon for image lists.
#include <plat/bytes.h>
#include <plat/module.h>
#include <plat/handles.h>
#include <plat/winpath.h>
#include <plat/hostio.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "gdi_internal.h"

namespace plat::gdi {

namespace {

// Turns ICO data into published icon handles and copies icon pixels back out for other code. The
// bytes come either from a registry of spans filled by RegisterIconResource or from a host file
// read by LoadIconImage. Both routes meet in DecodeIco, which picks one directory entry and has
// DecodeImage build the picture and its mask of shown pixels. The registry sits behind its own
// mutex and uses the module keys made in image.cpp, so an icon must be registered before it can be
// loaded by id.
constexpr int kMaxIconSide = 256;
constexpr size_t kMaxIconFile = 16u * 1024 * 1024;
constexpr uint32_t kMaxEntries = 256;

// Module key, then icon id, to the bytes of a whole ICO file. The spans own nothing, so registered
// bytes must outlive every lookup.
struct IconResources {
  std::mutex m;
  std::map<std::string, std::map<int, std::span<const uint8_t>>> icons;
};
IconResources& IconRes() {
  static IconResources r;
  return r;
}

// Sizes here only steer the choice of image; DecodeImage takes the real ones from the DIB header.
struct Entry {
  int w, h;
  uint32_t bpp, size, offset;
};

// One image of an icon file: a DIB whose height counts the colour bits and
// the AND mask together. PNG images are not accepted.
std::shared_ptr<Icon> DecodeImage(ByteView all, const Entry& e) {
  // Testing the offset first keeps the subtraction from wrapping. With 100 bytes, offset 90 and
  // size 20, only 10 remain and the entry is refused.
  if (e.offset > all.size() || all.size() - e.offset < e.size) return nullptr;
  ByteView img = all.subspan(e.offset, e.size);
  ByteReader r(img);
  uint32_t hsize, w32, h32, compression, clr_used;
  uint16_t planes, bpp;
  // The two skips leave the reader at byte 40, exactly where the palette or the pixels start.
  if (!r.U32LE(hsize) || hsize != 40 || !r.U32LE(w32) || !r.U32LE(h32) || !r.U16LE(planes) || !r.U16LE(bpp) ||
      !r.U32LE(compression) || !r.Skip(12) || !r.U32LE(clr_used) || !r.Skip(4))
    return nullptr;
  // A 32x32 icon states a height of 64. A negative height fails the next test, so rows are always
  // bottom-up below.
  int w = (int32_t)w32, h = (int32_t)h32 / 2;
  if (w <= 0 || h <= 0 || w > kMaxIconSide || h > kMaxIconSide || compression != BI_RGB) return nullptr;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return nullptr;
  std::vector<uint32_t> palette;
  if (bpp <= 8) {
    uint32_t n = clr_used ? clr_used : (1u << bpp);
    if (n > (1u << bpp)) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t b, g, rr, x;
      if (!r.U8(b) || !r.U8(g) || !r.U8(rr) || !r.U8(x)) return nullptr;
      palette.push_back((uint32_t(rr) << 16) | (uint32_t(g) << 8) | b);
    }
    // Padding with black lets any 8-bit index be looked up, even when the file has a short
    // palette.
    palette.resize(256, 0);
  }
  // Rows are padded to four bytes: 17 pixels at 24 bits take 52 bytes, and their mask row takes 4.
  size_t stride = (size_t)((w * bpp + 31) / 32) * 4, mstride = (size_t)((w + 31) / 32) * 4;
  ByteView xor_bits, and_bits;
  if (!r.Bytes(stride * h, xor_bits)) return nullptr;
  bool has_and = r.Bytes(mstride * h, and_bits);  // 32-bit icons may leave the mask out
  if (!has_and && bpp != 32) return nullptr;
  // If every alpha byte is zero the channel counts as unused; obeying it would hide the whole
  // icon.
  bool alpha = false;
  if (bpp == 32)
    for (int y = 0; y < h && !alpha; ++y)
      for (int x = 0; x < w; ++x)
        if (xor_bits[y * stride + x * 4 + 3]) {
          alpha = true;
          break;
        }
  auto icon = std::make_shared<Icon>();
  icon->image = NewBitmap(w, h, false);
  icon->shape.box = RECT{0, 0, w, h};
  icon->shape.mask.assign((size_t)w * h, 0);
  PixelAccess px(icon->image->surface);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = xor_bits.data() + (size_t)(h - 1 - y) * stride;
    for (int x = 0; x < w; ++x) {
      uint32_t v;
      switch (bpp) {
        case 1: v = palette[(row[x / 8] >> (7 - x % 8)) & 1]; break;
        case 4: v = palette[(row[x / 2] >> ((x % 2) ? 0 : 4)) & 0xF]; break;
        case 8: v = palette[row[x]]; break;
        case 24: v = (uint32_t(row[x * 3 + 2]) << 16) | (uint32_t(row[x * 3 + 1]) << 8) | row[x * 3]; break;
        default: v = (uint32_t(row[x * 4 + 2]) << 16) | (uint32_t(row[x * 4 + 1]) << 8) | row[x * 4];
      }
      bool shown;
      // Alpha becomes on or off at 128. In the AND mask a set bit means transparent, hence the
      // negation.
      if (alpha) shown = row[x * 4 + 3] >= 128;
      else if (has_and) shown = !((and_bits[(size_t)(h - 1 - y) * mstride + x / 8] >> (7 - x % 8)) & 1);
      else shown = true;
      px.at(x, y) = v;
      icon->shape.mask[(size_t)y * w + x] = shown ? 1 : 0;
    }
  }
  return icon;
}

std::optional<std::span<const uint8_t>> FindIconResource(HMODULE mod, int id) {
  std::string key = ModuleKeyOfHandle(mod);
  std::lock_guard<std::mutex> g(IconRes().m);
  auto it = IconRes().icons.find(key);
  if (it == IconRes().icons.end()) return std::nullopt;
  auto j = it->second.find(id);
  if (j == it->second.end()) return std::nullopt;
  return j->second;
}

// "#123" gives 123; a null or any other string gives -1.
int ResourceId(LPCSTR name) {
  if (!name) return -1;
  if (IS_INTRESOURCE(name)) return (int)(uintptr_t)name;
  if (name[0] == '#') return std::atoi(name + 1);
  return -1;
}

}  // namespace

// Returns 0 on bad data and leaves the last error to the callers. Only the chosen entry is
// decoded.
HICON DecodeIco(std::span<const uint8_t> bytes, int cx, int cy) {
  ByteReader r(bytes);
  uint16_t reserved, type, count;
  if (!r.U16LE(reserved) || !r.U16LE(type) || !r.U16LE(count) || reserved != 0 || type != 1 || count == 0 ||
      count > kMaxEntries)
    return 0;
  if (cx <= 0) cx = 32;
  if (cy <= 0) cy = cx;
  std::optional<Entry> best;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t w, h, colors, res;
    uint16_t planes, bpp;
    uint32_t size, offset;
    if (!r.U8(w) || !r.U8(h) || !r.U8(colors) || !r.U8(res) || !r.U16LE(planes) || !r.U16LE(bpp) || !r.U32LE(size) ||
        !r.U32LE(offset))
      return 0;
    Entry e{w ? w : 256, h ? h : 256, bpp, size, offset};
    // The image nearest the wanted size; among equals the deepest colours.
    auto distance = [&](const Entry& x) { return std::abs(x.w - cx) + std::abs(x.h - cy); };
    // For a wanted 32x32, entries of 16x16 and 48x48 are both at distance 32, so the deeper one
    // wins; at equal depth the earlier stays.
    if (!best || distance(e) < distance(*best) || (distance(e) == distance(*best) && e.bpp > best->bpp)) best = e;
  }
  auto icon = DecodeImage(bytes, *best);
  return icon ? Publish(icon) : 0;
}

void RegisterIconResource(const void* module_address, int id, std::span<const uint8_t> ico) {
  std::string key = ModuleKeyOfAddress(module_address);
  std::lock_guard<std::mutex> g(IconRes().m);
  IconRes().icons[key][id] = ico;
}

// The outputs are written only once the icon is known to exist; both vectors are row by row, w * h
// long.
bool IconPixels(HICON icon, int& w, int& h, std::vector<uint32_t>& rgb, std::vector<uint8_t>& mask) {
  auto i = HandleAs<Icon>(icon);
  if (!i || !i->image) return false;
  w = i->image->w;
  h = i->image->h;
  rgb.assign((size_t)w * h, 0);
  mask.assign((size_t)w * h, 0);
  PixelAccess px(i->image->surface);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      rgb[(size_t)y * w + x] = px.at(x, y) & 0xFFFFFF;
      mask[(size_t)y * w + x] = i->shape.contains(x, y) ? 1 : 0;
    }
  return true;
}

HICON LoadIconResource(HINSTANCE inst, LPCSTR name, int cx, int cy) {
  auto res = FindIconResource(inst, ResourceId(name));
  if (!res) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  HICON icon = DecodeIco(*res, cx, cy);
  if (!icon) SetLastError(ERROR_INVALID_DATA);
  return icon;
}

HANDLE LoadIconImage(HINSTANCE inst, LPCSTR name, int cx, int cy, UINT flags) {
  // This fixes the height at 32 before DecodeIco would copy the width: (48, 0) becomes 48x32 here,
  // but 48x48 without the flag.
  if (flags & LR_DEFAULTSIZE) {
    if (cx <= 0) cx = 32;
    if (cy <= 0) cy = 32;
  }
  if (!(flags & LR_LOADFROMFILE)) {
    int id = IS_INTRESOURCE(name) ? (int)(uintptr_t)name : 0;
    // System icons are shared 32x32 handles, so the requested size has no effect on them.
    if (!inst && id >= 32512 && id <= 32518) return LoadIconA(0, name);
    return LoadIconResource(inst, name, cx, cy);
  }
  if (!name || IS_INTRESOURCE(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto host = HostPath(name);
  std::error_code ec;
  if (!host || !std::filesystem::is_regular_file(*host, ec)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // Checked before reading, so an oversized file is never pulled into memory.
  if (std::filesystem::file_size(*host, ec) > kMaxIconFile) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  auto bytes = ReadHostFile(*host);
  if (!bytes) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  HICON icon = DecodeIco(AsBytes(*bytes), cx, cy);
  if (!icon) SetLastError(ERROR_INVALID_DATA);
  return icon;
}

}  // namespace plat::gdi
