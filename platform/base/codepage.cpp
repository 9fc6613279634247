// CP949 (the ANSI code page) and UTF-16 through glibc iconv.
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <plat/machine.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/codepage.h>

namespace plat {
namespace {

// Opening a converter loads its modules and closing the last one unloads
// them, which costs more than most conversions: each thread keeps the
// converters it used, reset to their initial state before each use.
iconv_t Converter(const char* to, const char* from) {
  struct Entry {
    std::string to, from;
    iconv_t cd;
  };
  struct Cache {
    std::vector<Entry> entries;
    ~Cache() {
      for (auto& e : entries) iconv_close(e.cd);
    }
  };
  // A converter carries state between calls, so threads can't share one; per-thread caches also
  // need no lock.
  thread_local Cache cache;
  for (auto& e : cache.entries) {
    if (e.to == to && e.from == from) {
      // The last conversion may have stopped in mid-sequence.
      iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
      return e.cd;
    }
  }
  iconv_t cd = iconv_open(to, from);
  if (cd != (iconv_t)-1) cache.entries.push_back({to, from, cd});
  return cd;
}

// Converts with iconv; invalid input bytes become '?' (code-page text from
// outside may be malformed; a conversion never fails outright). Passwords pass
// through here: the working buffer wipes what it held as it grows and goes.
SecureString Convert(const char* to, const char* from, const char* in, size_t inlen, size_t unit_in, const char* replacement,
                    size_t replacement_len, bool* replaced = nullptr) {
  if (replaced) *replaced = false;
  iconv_t cd = Converter(to, from);
  if (cd == (iconv_t)-1) return {};
  SecureString out;
  // Room for most results in one pass: 3 input bytes get 28. The E2BIG branch doubles it when that
  // falls short.
  out.resize(inlen * 4 + 16);
  char* src = const_cast<char*>(in);
  size_t left = inlen;
  char* dst = out.data();
  size_t room = out.size();
  while (left > 0) {
    // iconv moves all four positions as it goes, so after an error src stands at the input that
    // stopped it and everything before is already written.
    size_t r = iconv(cd, &src, &left, &dst, &room);
    if (r != (size_t)-1) break;
    if (errno == E2BIG) {
      // resize may move the buffer, so dst is rebuilt from its offset.
      size_t used = dst - out.data();
      out.resize(out.size() * 2);
      dst = out.data() + used;
      room = out.size() - used;
      continue;
    }
    // EILSEQ or EINVAL: skip one input unit, emit the replacement.
    if (replaced) *replaced = true;
    // One byte for byte text, two for UTF-16; the minimum keeps an odd leftover byte from running
    // past the end. A lone CP949 lead byte at the end becomes one "?".
    size_t skip = std::min(left, unit_in);
    src += skip;
    left -= skip;
    if (room < replacement_len) {
      size_t used = dst - out.data();
      out.resize(out.size() * 2 + replacement_len);
      dst = out.data() + used;
      room = out.size() - used;
    }
    memcpy(dst, replacement, replacement_len);
    dst += replacement_len;
    room -= replacement_len;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(dst - out.data());
  return out;
}

const char* AnsiName() {
  // The machine's code page; 949 unless the machine says otherwise.
  UINT cp = ActiveCodePage();
  switch (cp) {
    case 949: return "CP949";
    case 1252: return "CP1252";
    case 932: return "CP932";
    case 936: return "CP936";
    case 65001: return "UTF-8";
    default: return "CP949";
  }
}

// The replacement for UTF-16 output, handed to Convert as its two bytes.
const char16_t kQ16 = u'?';

std::u16string ToU16(const SecureString& b) {
  return std::u16string(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2);
}
std::string ToStd(const SecureString& b) { return std::string(b.data(), b.size()); }

}  // namespace

std::string AnsiToUtf8(std::string_view a) { return ToStd(Convert("UTF-8", AnsiName(), a.data(), a.size(), 1, "?", 1)); }
std::string Utf8ToAnsi(std::string_view u) { return ToStd(Convert(AnsiName(), "UTF-8", u.data(), u.size(), 1, "?", 1)); }
std::u16string AnsiToUtf16(std::string_view a) {
  return ToU16(Convert("UTF-16LE", AnsiName(), a.data(), a.size(), 1, reinterpret_cast<const char*>(&kQ16), 2));
}
std::string Utf16ToAnsi(std::u16string_view w) {
  return ToStd(Convert(AnsiName(), "UTF-16LE", reinterpret_cast<const char*>(w.data()), w.size() * 2, 2, "?", 1));
}
std::string Utf16ToUtf8(std::u16string_view w) {
  return ToStd(Convert("UTF-8", "UTF-16LE", reinterpret_cast<const char*>(w.data()), w.size() * 2, 2, "?", 1));
}
std::u16string Utf8ToUtf16(std::string_view u) {
  return ToU16(Convert("UTF-16LE", "UTF-8", u.data(), u.size(), 1, reinterpret_cast<const char*>(&kQ16), 2));
}

namespace {
// Relaxed order is enough, as the number stands alone and publishes no other data.
std::atomic<UINT> g_codepage{949};
}
UINT ActiveCodePage() { return g_codepage.load(std::memory_order_relaxed); }
void SetActiveCodePage(UINT cp) { g_codepage.store(cp, std::memory_order_relaxed); }

// UTF-8 and the single-byte pages have no lead bytes here, so callers step through them byte by
// byte.
static bool IsLead(unsigned char c) {
  UINT cp = ActiveCodePage();
  if (cp == 949 || cp == 936) return c >= 0x81 && c <= 0xFE;
  if (cp == 932) return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
  return false;
}

namespace {

// n is where the caller chose to cut, at most one less than the field's size, which keeps field[n]
// inside it. Refuse leaves the field untouched when the text is too long. The result says whether
// the whole text went in.
template <class Unit>
bool Fill(std::span<Unit> field, std::basic_string_view<Unit> text, size_t n, Overflow how, Tail tail) {
  if (field.empty()) return false;
  bool fitted = n == text.size();
  if (!fitted && how == Overflow::Refuse) return false;
  std::copy_n(text.data(), n, field.data());
  if (tail == Tail::Zero)
    std::fill(field.begin() + n, field.end(), Unit{});
  else
    field[n] = Unit{};
  return fitted;
}

}  // namespace

// Cuts between characters. For a field of 5 and "A" followed by two double-byte characters, room
// is 4: n goes to 1, then 3, and the next step to 5 is too far, so 3 bytes are kept.
bool FillField(std::span<char> field, std::string_view text, Overflow how, Tail tail) {
  size_t room = field.empty() ? 0 : field.size() - 1;
  size_t n = 0;
  while (n < text.size()) {
    // A lead byte that ends the text has no partner and counts as one byte.
    size_t step = IsLead(static_cast<unsigned char>(text[n])) && n + 1 < text.size() ? 2 : 1;
    if (n + step > room) break;
    n += step;
  }
  return Fill(field, text, n, how, tail);
}

bool FillField(std::span<char16_t> field, std::u16string_view text, Overflow how, Tail tail) {
  size_t room = field.empty() ? 0 : field.size() - 1;
  size_t n = std::min(text.size(), room);
  if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;  // never half a pair
  return Fill(field, text, n, how, tail);
}

// Folds A to Z alone and keeps the length, so offsets into the result also fit the input.
std::string FoldCase(std::string_view a) {
  std::string out(a);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = out[i];
    if (IsLead(c) && i + 1 < out.size()) {
      ++i;  // a trail byte may look like an ASCII letter; leave it
      continue;
    }
    if (c >= 'A' && c <= 'Z') out[i] = char(c - 'A' + 'a');
  }
  return out;
}

// Bytes compare as unsigned, so double-byte characters sort after ASCII.
int CompareNoCase(std::string_view a, std::string_view b) {
  std::string fa = FoldCase(a), fb = FoldCase(b);
  int r = fa.compare(fb);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace plat

using namespace plat;

PLAT_API UINT GetACP(void) {
  // Called before the code page is read, its result dropped; keep this order.
  Machine();
  return ActiveCodePage();
}

PLAT_API BOOL IsDBCSLeadByte(BYTE b) { return IsLead(b) ? TRUE : FALSE; }

// At the terminator p itself comes back, so a loop can't step past the end. A lead byte right
// before the terminator advances by one, not two.
PLAT_API LPSTR CharNextA(LPCSTR p) {
  if (!p || !*p) return const_cast<LPSTR>(p);
  if (IsLead((unsigned char)p[0]) && p[1]) return const_cast<LPSTR>(p + 2);
  return const_cast<LPSTR>(p + 1);
}

// A trail byte can look like a lead byte, so the role of a byte is known only by scanning from
// start. With B0 A1 41 and p at the 41, the result is start. p must not lie beyond the terminator,
// where CharNextA no longer advances.
PLAT_API LPSTR CharPrevA(LPCSTR start, LPCSTR p) {
  if (!start || !p || p <= start) return const_cast<LPSTR>(start);
  LPCSTR q = start, prev = start;
  while (q < p) {
    prev = q;
    q = CharNextA(q);
  }
  return const_cast<LPSTR>(prev);
}

// Three kinds of answer: null for the active code page, an empty string for an unknown number,
// otherwise iconv's name. Callers must test for null before looking at the first character.
static const char* CpName(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_OEMCP: return nullptr;  // the machine's ANSI code page
    case CP_UTF8: return "UTF-8";
    case 949: return "CP949";
    case 1252: return "CP1252";
    case 932: return "CP932";
    case 936: return "CP936";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    default: return "";
  }
}

// CP_ACP and CP_OEMCP yield FALSE: they are aliases, not code pages.
PLAT_API BOOL IsValidCodePage(UINT cp) {
  const char* name = CpName(cp);
  return name && *name ? TRUE : FALSE;
}

PLAT_API BOOL GetCPInfo(UINT cp, LPCPINFO info) {
  const char* name = CpName(cp);
  if (!info || (name && !*name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The aliases are resolved to the real number, so CP_ACP reports the lead bytes of the active
  // page.
  UINT real = name ? cp : ActiveCodePage();
  *info = CPINFO{};
  info->DefaultChar[0] = '?';
  info->MaxCharSize = 1;
  switch (real) {
    case 949:
    case 936:
      info->MaxCharSize = 2;
      // LeadByte holds inclusive first and last pairs, ended by the zeros set above; they must
      // agree with IsLead.
      info->LeadByte[0] = 0x81;
      info->LeadByte[1] = 0xFE;
      break;
    case 932:
      info->MaxCharSize = 2;
      info->LeadByte[0] = 0x81;
      info->LeadByte[1] = 0x9F;
      info->LeadByte[2] = 0xE0;
      info->LeadByte[3] = 0xFC;
      break;
    case CP_UTF8: info->MaxCharSize = 4; break;
    default: break;
  }
  return TRUE;
}

PLAT_API int MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR src, int srclen, LPWSTR dst, int dstlen) {
  const char* name = CpName(cp);
  if (!src || (name && !*name) || dstlen < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length takes in the terminator, which is then converted and counted: "AB" with -1
  // returns 3. An explicit length adds none.
  size_t n = srclen < 0 ? strlen(src) + 1 : (size_t)srclen;
  std::string_view in(src, n);
  SecureU16String w;
  bool replaced = false;
  SecureString b = Convert("UTF-16LE", name ? name : AnsiName(), in.data(), in.size(), 1, reinterpret_cast<const char*>(&kQ16), 2, &replaced);
  w.assign(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2);
  // Convert has already put in "?" for bad bytes; the flag turns that into a failure, and does so
  // for a size query too.
  if (replaced && (flags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (dstlen == 0) return (int)w.size();
  // Nothing is written to dst unless the whole result fits.
  if ((int)w.size() > dstlen) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(dst, w.data(), w.size() * 2);
  return (int)w.size();
}

PLAT_API int WideCharToMultiByte(UINT cp, DWORD /*flags*/, LPCWSTR src, int srclen, LPSTR dst, int dstlen,
                                 LPCSTR defchar, LPBOOL useddef) {
  const char* name = CpName(cp);
  if (!src || (name && !*name) || dstlen < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = 0;
  if (srclen < 0) {
    while (src[n]) ++n;
    ++n;
  } else {
    n = (size_t)srclen;
  }
  std::u16string_view in(src, n);
  bool replaced = false;
  // Just the first byte of defchar is used; null or an empty string means "?".
  std::string dflt = defchar && *defchar ? std::string(defchar, 1) : std::string("?");
  SecureString out = Convert(name ? name : AnsiName(), "UTF-16LE", reinterpret_cast<const char*>(in.data()), in.size() * 2, 2, dflt.data(), 1, &replaced);
  // Set before the size checks, so a size query or a buffer too small still reports whether
  // characters were replaced.
  if (useddef) *useddef = replaced ? TRUE : FALSE;
  if (dstlen == 0) return (int)out.size();
  if ((int)out.size() > dstlen) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(dst, out.data(), out.size());
  return (int)out.size();
}

