/*
 * Converts text between CP949, UTF-8 and UTF-16 with a UTF-16 string as the middle form: input is
 * widened or copied into it, then narrowed or copied out. UTF-8 passes a strict check of its own
 * before the platform call sees it. The output is set only once the conversion has succeeded, so a
 * code set error leaves it untouched.
 */
#include <plat/guard.h>
#include <tarvok/codeset.h>
#include <tarvok/errors.h>

#include <plat/base.h>

#include "internal/util.h"

#include <string>
#include <strings.h>

namespace {

enum class Set { None, Cp949, Utf8, Utf16 };

Set parse(const char* name) {
  if (!name) return Set::None;
  for (const char* n : {"ko_KR-euc", "CP949", "EUC-KR", "949"})
    if (!strcasecmp(name, n)) return Set::Cp949;
  for (const char* n : {"ko_KR-UTF-8", "UTF-8", "UTF8"})
    if (!strcasecmp(name, n)) return Set::Utf8;
  for (const char* n : {"UTF-16LE", "UTF-16", "UTF16"})
    if (!strcasecmp(name, n)) return Set::Utf16;
  return Set::None;
}

// Strict UTF-8: shortest forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(tarvok::Bytes in) {
  for (size_t i = 0; i < in.size();) {
    uint8_t c = in[i];
    size_t n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 9;
    if (n == 9 || n >= in.size() - i) return false;  // bad lead byte, or the sequence runs past the end
    // The shift keeps just the payload bits of the lead byte. For EA B0 80, n is 2 and the mask
    // 0x0f, so cp goes from 0x0A to 0x2B0 to 0xAC00.
    uint32_t cp = n == 0 ? c : c & (0x3f >> n);
    for (size_t k = 1; k <= n; ++k) {
      if ((in[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (in[i + k] & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin holds the smallest code point that needs n further bytes: C0 80 decodes to 0, below
    // 0x80, and is refused as an overlong form.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Narrow text to UTF-16 through the platform; false when it is not valid.
bool widen(UINT cp, tarvok::Bytes in, std::u16string& out) {
  out.clear();
  // The platform call reports 0 for empty input, which would read as a failure below.
  if (in.empty()) return true;
  auto src = reinterpret_cast<const char*>(in.data());
  int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, src, static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, src, static_cast<int>(in.size()), out.data(), n) == n;
}

// UTF-16 to narrow text; a character the code page lacks fails the call.
bool narrow(UINT cp, const std::u16string& in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  BOOL lossy = FALSE;
  // For UTF-8 the platform call does not accept a lossy flag and fails if given one, so null is
  // passed.
  BOOL* plossy = cp == CP_UTF8 ? nullptr : &lossy;
  int n = WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, plossy);
  if (n <= 0 || lossy) return false;
  out.resize(static_cast<size_t>(n));
  return WideCharToMultiByte(cp, 0, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr, plossy) == n && !lossy;
}

}  // namespace

KTO_API int KTO_CodeSet_Convert(KTO_BIN* out, const KTO_BIN* in, const char* from, const char* to) {
  return plat::Guarded(KTO_ERR_CODEC_MEMORY, [&]() -> int {
    Set f = parse(from), t = parse(to);
    if (!out || !in || f == Set::None || t == Set::None || (in->length && !in->data)) return KTO_ERR_CODEC_ARG;
    auto src = tarvok::view(in);
    std::u16string wide;
    if (f == Set::Utf16) {
      if (src.size() % 2) return KTO_ERR_CODEC_CODESET;
      wide.resize(src.size() / 2);
      // Units are taken in host byte order, and a leading byte order mark is kept as an ordinary
      // character.
      std::memcpy(wide.data(), src.data(), src.size());
    } else if ((f == Set::Utf8 && !valid_utf8(src)) || !widen(f == Set::Utf8 ? CP_UTF8 : CP_949, src, wide)) {
      return KTO_ERR_CODEC_CODESET;
    }
    if (t == Set::Utf16) {
      tarvok::Bytes b(reinterpret_cast<const uint8_t*>(wide.data()), wide.size() * 2);
      return tarvok::set_bin(out, b, 2) ? 0 : KTO_ERR_CODEC_MEMORY;
    }
    std::string narrowed;
    if (!narrow(t == Set::Utf8 ? CP_UTF8 : CP_949, wide, narrowed)) return KTO_ERR_CODEC_CODESET;
    return tarvok::set_bin(out, narrowed) ? 0 : KTO_ERR_CODEC_MEMORY;
  });
}
