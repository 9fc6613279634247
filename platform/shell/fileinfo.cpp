// SHGetFileInfoA: icons, display names and type names of files, folders and
// drives of the machine root. The icons are drawn here (a page, a folder, a
// program window, a drive) and handed out as new icons the caller destroys.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include <plat/bytes.h>
#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/guard.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <plat/winpath.h>

#include "shell_internal.h"

#define API extern "C" __attribute__((visibility("default")))

namespace fs = std::filesystem;

namespace plat::shell {
namespace {

// The values double as the icon indexes, so FileInfo hands a Kind out as iIcon with a plain cast.
// A new kind needs its own PLAT_SHICON_ value and a case in DrawIcon.
enum class Kind { Document = PLAT_SHICON_DOCUMENT, Folder = PLAT_SHICON_FOLDER, Program = PLAT_SHICON_PROGRAM,
                  Drive = PLAT_SHICON_DRIVE };

// One square 32-bit ICO image of side s: colour per pixel, 0 = transparent.
HICON DrawIcon(Kind kind, int s) {
  std::vector<uint32_t> px(size_t(s) * s, 0);
  // Rectangles are half-open and clipped to the image, and a later call paints over an earlier
  // one. That is why each picture lays down its outline first and its inner area after it.
  auto fill = [&](int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = std::max(0, y0); y < std::min(s, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(s, x1); ++x) px[size_t(y) * s + x] = c;
  };
  // At s = 32 the unit is 2, so the page outline from 3 to 13 units covers columns 6 to 25. A size
  // below 16 gives unit 0 and leaves the picture empty.
  int u = s / 16;  // one unit of the 16-pixel drawing
  switch (kind) {
    case Kind::Document:
      fill(3 * u, 1 * u, 13 * u, 15 * u, 0xFF808080);
      fill(4 * u, 2 * u, 12 * u, 14 * u, 0xFFFFFFFF);
      fill(10 * u, 1 * u, 13 * u, 4 * u, 0xFFC0C0C0);
      break;
    case Kind::Folder:
      fill(1 * u, 3 * u, 7 * u, 5 * u, 0xFFD8A020);
      fill(1 * u, 5 * u, 15 * u, 14 * u, 0xFFF0C040);
      break;
    case Kind::Program:
      fill(1 * u, 2 * u, 15 * u, 14 * u, 0xFF204080);
      fill(2 * u, 5 * u, 14 * u, 13 * u, 0xFFFFFFFF);
      break;
    case Kind::Drive:
      fill(1 * u, 6 * u, 15 * u, 12 * u, 0xFF606060);
      fill(2 * u, 7 * u, 14 * u, 11 * u, 0xFFB0B0B0);
      fill(11 * u, 9 * u, 13 * u, 10 * u, 0xFF20C020);
      break;
  }
  // The mask has one bit per pixel, and each row is padded to a multiple of 4 bytes. Sizes 16 and
  // 32 both come to 4 bytes a row.
  size_t mask_row = size_t((s + 31) / 32) * 4;
  // Header, colour pixels and mask together: for s = 16 this is 40 + 1024 + 64 = 1128 bytes. The
  // loops below must write exactly this much, as the entry announces it.
  uint32_t image = 40 + uint32_t(s) * s * 4 + uint32_t(mask_row) * s;
  std::vector<uint8_t> ico;
  ByteWriter w(ico);
  w.U16LE(0), w.U16LE(1), w.U16LE(1);                                // ICONDIR: one icon
  w.U8(uint8_t(s)), w.U8(uint8_t(s)), w.U8(0), w.U8(0);              // entry
  // The last number is where the image starts: behind the 6-byte directory and its single 16-byte
  // entry.
  w.U16LE(1), w.U16LE(32), w.U32LE(image), w.U32LE(6 + 16);
  // An icon's bitmap header counts the colour rows and the mask rows together, hence twice the
  // height.
  w.U32LE(40), w.U32LE(uint32_t(s)), w.U32LE(uint32_t(s) * 2);       // BITMAPINFOHEADER
  w.U16LE(1), w.U16LE(32), w.U32LE(0), w.U32LE(0);
  w.U32LE(0), w.U32LE(0), w.U32LE(0), w.U32LE(0);
  // Bitmap rows are stored bottom up while px is top down, so both loops run y backwards.
  for (int y = s - 1; y >= 0; --y)
    for (int x = 0; x < s; ++x) w.U32LE(px[size_t(y) * s + x]);
  for (int y = s - 1; y >= 0; --y) {
    std::vector<uint8_t> row(mask_row, 0);
    // A set mask bit means transparent, and the leftmost pixel is the highest bit. Pixel x = 10
    // lands in byte 1 as 0x80 >> 2 = 0x20.
    for (int x = 0; x < s; ++x)
      if (!(px[size_t(y) * s + x] >> 24)) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    w.Bytes(row.data(), row.size());
  }
  return gdi::DecodeIco(ico, s, s);
}

std::string DriveName(const Drive& d) {
  char tail[8];
  std::snprintf(tail, sizeof tail, " (%c:)", d.letter);
  // A label counts only while a medium is present; otherwise the name falls back to the kind of
  // drive. Either way the letter follows, as in "Local Disk (C:)".
  if (!d.label.empty() && d.media) return d.label + tail;
  switch (d.type) {
    case DriveType::Removable:
      return Say("Removable Disk", "이동식 디스크") + tail;
    case DriveType::CdRom:
      return Say("CD Drive", "CD 드라이브") + tail;
    case DriveType::Remote:
      return Say("Network Drive", "네트워크 드라이브") + tail;
    case DriveType::RamDisk:
      return Say("RAM Disk", "RAM 디스크") + tail;
    default:
      return Say("Local Disk", "로컬 디스크") + tail;
  }
}

std::string DriveTypeName(const Drive& d) {
  switch (d.type) {
    case DriveType::Removable:
      return Say("Removable Disk", "이동식 디스크");
    case DriveType::CdRom:
      return Say("CD Drive", "CD 드라이브");
    case DriveType::Remote:
      return Say("Network Drive", "네트워크 드라이브");
    default:
      return Say("Local Disk", "로컬 디스크");
  }
}

// A drive root: "C:", "C:\" or "C:/".
const Drive* DriveRoot(std::string_view path) {
  // The length limit keeps longer paths such as "C:\a" out, so they go through the file branch of
  // FileInfo. Null also comes back when FindDrive knows no such letter.
  if (path.size() < 2 || path.size() > 3 || path[1] != ':') return nullptr;
  if (path.size() == 3 && path[2] != '\\' && path[2] != '/') return nullptr;
  return FindDrive(char(std::toupper(static_cast<unsigned char>(path[0]))));
}

// A path ending in a separator gives an empty name, which FileInfo takes as failure.
std::string LastName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Folders and programs have fixed names. For the rest the extension's key names a class and the
// class key's default value is the type name; if either step yields nothing, the name is built
// from the extension.
std::string FileTypeName(const std::string& name, Kind kind) {
  if (kind == Kind::Folder) return Say("File folder", "파일 폴더");
  if (kind == Kind::Program) return Say("Application", "응용 프로그램");
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return Say("File", "파일");
  std::string ext = name.substr(dot);
  HKEY key = 0;
  char cls[256] = {};
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ext.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // One byte less than the buffer is offered, so the zeroed last byte still ends the text when
    // the stored value has no terminator.
    DWORD type = 0, size = sizeof cls - 1;
    // Clearing cls on failure or on another value type makes the second lookup below be skipped.
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(cls), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
      cls[0] = '\0';
    RegCloseKey(key);
  }
  if (cls[0] && RegOpenKeyExA(HKEY_CLASSES_ROOT, cls, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char friendly[80] = {};
    DWORD type = 0, size = sizeof friendly - 1;
    LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(friendly), &size);
    // The key is closed before the result is judged, so the early return cannot leak it.
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ && friendly[0]) return friendly;
  }
  // With no usable registry name, ".txt" becomes "TXT File".
  std::string upper = ext.substr(1);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return upper + Say(" File", " 파일");
}

// Classifies the path first and fills the record afterwards, so a path that is rejected leaves the
// caller's record untouched. Only the fields asked for in flags are written.
DWORD_PTR FileInfo(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags) {
  if (!path || !info || size < sizeof(SHFILEINFOA)) return 0;
  // Reading stops one byte past MAX_PATH, which is enough to tell a path that is too long from one
  // that just fits.
  std::string p(path, strnlen(path, MAX_PATH + 1));
  if (p.empty() || p.size() > MAX_PATH) return 0;
  Kind kind;
  std::string display, type_name;
  if (const Drive* d = DriveRoot(p)) {
    kind = Kind::Drive;
    display = DriveName(*d);
    type_name = DriveTypeName(*d);
  } else {
    std::string name = LastName(p);
    if (name.empty()) return 0;
    bool folder;
    // With this flag the caller's attributes decide and the disk is not consulted, so the name
    // need not exist. Without it the path must resolve to an existing folder or file.
    if (flags & SHGFI_USEFILEATTRIBUTES) {
      folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } else {
      auto resolved = Resolve(CurrentDirectory(), p);
      if (!resolved) return 0;
      folder = ExistingFolder(*resolved).has_value();
      if (!folder && !ExistingFile(*resolved)) return 0;
    }
    std::string ext = name.rfind('.') == std::string::npos ? "" : AsciiLower(name.substr(name.rfind('.')));
    // Folder is tested first, so a folder named "x.exe" stays a folder.
    kind = folder ? Kind::Folder : ext == ".exe" ? Kind::Program : Kind::Document;
    display = name;
    type_name = FileTypeName(name, kind);
  }
  if (flags & SHGFI_ICON) {
    info->hIcon = DrawIcon(kind, (flags & SHGFI_SMALLICON) ? 16 : 32);
    // Failing here leaves the names unwritten, since icons are handled before them.
    if (!info->hIcon) return 0;
    info->iIcon = int(kind);
  }
  // The index alone can be asked for; no icon is made then and the caller has nothing to destroy.
  if (flags & SHGFI_SYSICONINDEX) info->iIcon = int(kind);
  if (flags & SHGFI_DISPLAYNAME) plat::FillField(info->szDisplayName, display);
  if (flags & SHGFI_TYPENAME) plat::FillField(info->szTypeName, type_name);
  return 1;
}

}  // namespace
}  // namespace plat::shell

API DWORD_PTR SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags) {
  return plat::Guarded<DWORD_PTR>(0, [&] { return plat::shell::FileInfo(path, attributes, info, size, flags); });
}
