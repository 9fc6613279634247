// File versions of libraries and dotted version texts.
#include <plat/module.h>
#include <plat/text.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "helpers.h"

namespace certmng {

// Reads a file's version as dotted text and compares two such texts number by number.
// CompareVersionString copies its inputs, has ParseVersionString split each copy into four
// integers, and reports the first difference.
int GetLibVerInfo(const char* path, char* out, int size) {
  if (!path || !out || size <= 0) return -1;
  DWORD handle = 0;
  DWORD need = GetFileVersionInfoSizeA(path, &handle);
  // Cleared before need is tested, so a file without version data leaves an empty text.
  std::memset(out, 0, static_cast<size_t>(size));
  if (!need) return -1;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[need]);
  if (!block || !GetFileVersionInfoA(path, handle, need, block.get())) return -1;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  // info points into block, so block must stay alive until the numbers are printed.
  if (!VerQueryValueA(block.get(), "\\", reinterpret_cast<void**>(&info), &len) || !info || len < sizeof *info)
    return -1;
  // Each DWORD packs two parts, the high word first: 0x00020005 prints as 2.5.
  std::snprintf(out, static_cast<size_t>(size), "%d.%d.%d.%d", int(info->dwFileVersionMS >> 16),
                int(info->dwFileVersionMS & 0xffff), int(info->dwFileVersionLS >> 16),
                int(info->dwFileVersionLS & 0xffff));
  return 0;
}

int ParseVersionString(int out[4], char* text) {
  if (!out || !text) return 0;
  int parts[4] = {0};
  int n = 0;
  char* save = nullptr;
  // strtok_r writes terminators into text, so the caller's string is changed even when 0 is
  // returned. Runs of separators count as one: "1..2" has two parts.
  for (char* tok = strtok_r(text, ".\t\n", &save); tok; tok = strtok_r(nullptr, ".\t\n", &save)) {
    if (n < 4) {
      // The part's leading digits; none read as 0.
      long v = 0;
      // The bound is tested before multiplying, so v never exceeds 999999999 and fits an int.
      for (const char* p = tok; *p >= '0' && *p <= '9' && v < 100000000; ++p) v = v * 10 + (*p - '0');
      parts[n] = static_cast<int>(v);
    }
    // Parts past the fourth are counted but not stored, so "1.2.3.4.5" is accepted as 1.2.3.4.
    ++n;
  }
  if (n < 4) return 0;
  std::memcpy(out, parts, sizeof parts);
  return 1;
}

int CompareVersionString(const char* a, const char* b, int* diff) {
  if (!a || !b || !diff) return 0;
  char ca[256], cb[256];
  plat::FillField(ca, a);
  plat::FillField(cb, b);
  int va[4], vb[4];
  if (!ParseVersionString(va, ca) || !ParseVersionString(vb, cb)) return 0;
  *diff = 0;
  for (int i = 0; i < 4; ++i)
    if (va[i] != vb[i]) {
      *diff = va[i] - vb[i];
      break;
    }
  return 1;
}

}  // namespace certmng
