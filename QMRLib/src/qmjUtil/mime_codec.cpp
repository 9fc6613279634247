/*
 * Turns mail bytes into their transfer encodings and back: Base64 both ways, quoted-printable,
 * ISO-2022-KR shifts, and encoded words, which hand each body to the Base64 or quoted-printable
 * decoder. The buffer codecs walk the input once from front to back, hold their write position w
 * at or below capacity, and report it through out_len. The lookup tables are constants built from
 * one alphabet, the group tables out of the reverse table, so those definitions must stay in that
 * order. No call leaves state behind for the next.
 */
#include "mime_codec.h"

#include <plat/text.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace qmj {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet bytes, -1 for every other byte.
struct ReverseTable {
  int8_t v[256];
  constexpr ReverseTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr ReverseTable kReverse;

// The same values already moved to their place in a group's 24 bits, one
// table per position, with a bit above them for every other byte: a group
// of four decodes with four loads and one test.
constexpr uint32_t kNotAlphabet = 1u << 24;
// Example: the characters of "TWFu" have the values 19, 22, 5 and 46; shifted by 18, 12, 6 and 0
// and combined they give 0x4D616E, the bytes of "Man". Values stay below bit 24, so the marker bit
// cannot be mistaken for data.
struct GroupTables {
  uint32_t at[4][256];
  constexpr GroupTables() : at() {
    for (int c = 0; c < 256; ++c)
      for (int k = 0; k < 4; ++k)
        at[k][c] = kReverse.v[c] < 0 ? kNotAlphabet : uint32_t(kReverse.v[c]) << (18 - 6 * k);
  }
};
constexpr GroupTables kGroups;

constexpr size_t kLineChars = 76;
// 57 bytes are 19 whole groups and give 19 * 4 = 76 characters, so "=" can appear in the last line
// only.
constexpr size_t kLineBytes = 57;

// Four characters for up to three bytes, "=" filling a short group.
void EncodeGroup(const uint8_t* in, size_t n, char* out) {
  // Needs n of at least 1, as in[0] is read unconditionally. A lone "M" (0x4D) gives the values 19
  // and 16 and so "TQ==".
  uint32_t v = uint32_t(in[0]) << 16;
  if (n > 1) v |= uint32_t(in[1]) << 8;
  if (n > 2) v |= in[2];
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = n > 2 ? kAlphabet[v & 63] : '=';
}

// Lower-case digits are refused, so QPDecode copies "=3d" as three characters while "=3D" becomes
// one "=".
int HexUpper(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quoted-printable; with underscore, "_" stands for a blank (encoded words).
int QPDecode(const uint8_t* text, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len, bool underscore) {
  size_t w = 0;
  size_t i = 0;
  while (i < len) {
    uint8_t c = text[i];
    size_t used = 1;
    if (c == '=') {
      // A soft line break, "=" before LF or CR LF, yields no byte. An "=" that starts neither a
      // break nor two hex digits falls through and is copied as it stands.
      if (i + 1 < len && text[i + 1] == '\n') {
        i += 2;
        continue;
      }
      if (i + 2 < len && text[i + 1] == '\r' && text[i + 2] == '\n') {
        i += 3;
        continue;
      }
      if (i + 2 < len && HexUpper(text[i + 1]) >= 0 && HexUpper(text[i + 2]) >= 0) {
        c = uint8_t(HexUpper(text[i + 1]) << 4 | HexUpper(text[i + 2]));
        used = 3;
      }
    } else if (underscore && c == '_') {
      c = ' ';
    }
    // Tested only when a byte is due, so soft breaks after an exactly filled buffer still end in
    // kMimeOk.
    if (w >= capacity) {
      *out_len = uint32_t(w);
      return kMimeFull;
    }
    out[w++] = c;
    i += used;
  }
  *out_len = uint32_t(w);
  return kMimeOk;
}

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (b >= 'a' && b <= 'z') b = char(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

int MimeBase64Encode(const uint8_t* data, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len,
                     bool line_break) {
  *out_len = 0;
  size_t w = 0;
  char line[kLineChars + 2];
  for (size_t pos = 0; pos < len;) {
    size_t take = len - pos < kLineBytes ? len - pos : kLineBytes;
    size_t n = 0;
    for (size_t g = 0; g < take; g += 3) {
      EncodeGroup(data + pos + g, take - g < 3 ? take - g : 3, line + n);
      n += 4;
    }
    pos += take;
    bool last = pos >= len;
    // w never passes capacity, so this unsigned subtraction cannot wrap.
    size_t room = capacity - w;
    if (n > room) {
      std::memcpy(out + w, line, room);
      *out_len = uint32_t(capacity);
      return kMimeFull;
    }
    std::memcpy(out + w, line, n);
    w += n;
    if (line_break) {
      // Only the line break no longer fitting is as full as a cut line.
      static const uint8_t kCrLf[2] = {'\r', '\n'};
      // One byte of room stores the CR alone and still counts as full.
      size_t fit = capacity - w < 2 ? capacity - w : 2;
      std::memcpy(out + w, kCrLf, fit);
      w += fit;
      if (fit < 2) {
        *out_len = uint32_t(capacity);
        return kMimeFull;
      }
    } else if (w == capacity && !last) {
      *out_len = uint32_t(capacity);
      return kMimeFull;
    }
  }
  *out_len = uint32_t(w);
  return kMimeOk;
}

std::string MimeBase64EncodeText(const uint8_t* data, size_t len) {
  std::string out;
  // Four characters for each started group of three: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((len + 2) / 3 * 4);
  char group[4];
  for (size_t g = 0; g < len; g += 3) {
    EncodeGroup(data + g, len - g < 3 ? len - g : 3, group);
    out.append(group, 4);
  }
  return out;
}

int MimeBase64Decode(const uint8_t* text, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len) {
  *out_len = 0;
  size_t w = 0;
  int quad[4];
  int have = 0;
  bool padded = false;
  for (size_t i = 0; i < len && !padded; ++i) {
    // Whole groups of four alphabet characters, the body of every line, go
    // at once; anything else (line breaks, padding, a full buffer) takes
    // the character-by-character path below.
    if (have == 0) {
      // The smaller of the two counts bounds the loop, so it needs no further checks: four
      // characters are there to read and three bytes free to write in each round.
      for (size_t groups = std::min((len - i) / 4, (capacity - w) / 3); groups > 0; --groups) {
        // All four characters are loaded before the three bytes are stored, and w never overtakes
        // i. Base64DecodeInPlace relies on this when it passes the same buffer as text and out.
        const uint32_t v = kGroups.at[0][text[i]] | kGroups.at[1][text[i + 1]] | kGroups.at[2][text[i + 2]] |
                           kGroups.at[3][text[i + 3]];
        // i still points at the group's first character, so the path below reads the whole group
        // again.
        if (v & kNotAlphabet) break;
        out[w] = uint8_t(v >> 16);
        out[w + 1] = uint8_t(v >> 8);
        out[w + 2] = uint8_t(v);
        w += 3;
        i += 4;
      }
    }
    if (i >= len) break;
    uint8_t c = text[i];
    if (c == '=') {
      // Also met when "=" follows a complete group, as in "TWFu=": out_len stays 0 although three
      // bytes are already in out.
      if (have < 2) return kMimeMalformed;
      padded = true;
      while (have < 4) quad[have++] = -1;
    } else {
      int v = kReverse.v[c];
      if (v < 0) continue;
      quad[have++] = v;
    }
    // One to three characters left over at the end without "=" are dropped: "TWFuTQ" gives "Man"
    // and kMimeOk.
    if (have < 4) continue;
    uint8_t bytes[3];
    bytes[0] = uint8_t(quad[0] << 2 | quad[1] >> 4);
    size_t n = 1;
    // A -1 marks a padded place: "TQ==" gives one byte, "TWE=" two.
    if (quad[2] >= 0) {
      bytes[1] = uint8_t((quad[1] & 15) << 4 | quad[2] >> 2);
      n = 2;
      if (quad[3] >= 0) {
        bytes[2] = uint8_t((quad[2] & 3) << 6 | quad[3]);
        n = 3;
      }
    }
    have = 0;
    for (size_t k = 0; k < n; ++k) {
      if (w >= capacity) {
        *out_len = uint32_t(w);
        return kMimeFull;
      }
      out[w++] = bytes[k];
    }
  }
  *out_len = uint32_t(w);
  return kMimeOk;
}

int MimeQPDecode(const uint8_t* text, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len) {
  return QPDecode(text, len, out, capacity, out_len, false);
}

int MimeIso2022KrDecode(const uint8_t* text, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len) {
  static const uint8_t kDesignator[4] = {0x1B, 0x24, 0x29, 0x43};
  bool designated = false;
  bool double_byte = false;
  size_t w = 0;
  for (size_t i = 0; i < len;) {
    if (i + 4 <= len && std::memcmp(text + i, kDesignator, 4) == 0) {
      designated = true;
      i += 4;
      continue;
    }
    uint8_t c = text[i++];
    // The shift bytes count only once a designator has been seen; before that they are copied like
    // other bytes.
    if (designated && c == 0x0E) {
      double_byte = true;
      continue;
    }
    if (designated && c == 0x0F) {
      double_byte = false;
      continue;
    }
    // The high bit moves a byte to its EUC-KR value, 0x30 to 0xB0; a blank stays a blank inside
    // double-byte text.
    if (double_byte && c != 0x20) c |= 0x80;
    if (w >= capacity) {
      *out_len = uint32_t(w);
      return kMimeFull;
    }
    out[w++] = c;
  }
  *out_len = uint32_t(w);
  return kMimeOk;
}

std::string MimeUtf8ToAnsi(std::string_view utf8) {
  size_t nul = utf8.find('\0');
  if (nul != std::string_view::npos) utf8 = utf8.substr(0, nul);
  return plat::Utf8ToAnsi(utf8);
}

int MimeDecodeWords(const uint8_t* text, size_t len, uint8_t* out, size_t capacity, uint32_t* out_len) {
  *out_len = 0;
  // Nothing is stored here, not even the closing NUL.
  if (len == 0) return kMimeOk;
  size_t w = 0;
  bool quoted = false;
  size_t i = 0;
  while (i < len) {
    uint8_t c = text[i];
    // Inside double quotes an encoded word is copied undecoded. In "=?UTF-8?B?TWFu?=" cs is 2, q1
    // is 7, the body runs from 10 to q2 at 14, and reading goes on at 16.
    if (!quoted && c == '=' && i + 1 < len && text[i + 1] == '?') {
      size_t cs = i + 2;
      size_t q1 = cs;
      while (q1 < len && text[q1] != '?') ++q1;
      if (q1 >= len || q1 == cs) return kMimeMalformed;
      if (q1 + 2 >= len) return kMimeMalformed;
      uint8_t enc = text[q1 + 1];
      if ((enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q') || text[q1 + 2] != '?') return kMimeMalformed;
      size_t body = q1 + 3;
      size_t q2 = body;
      while (q2 < len && text[q2] != '?') ++q2;
      if (q2 + 1 >= len || text[q2 + 1] != '=') return kMimeMalformed;
      size_t body_len = q2 - body;
      std::vector<uint8_t> work;
      try {
        // The extra byte keeps the buffer non-empty for an empty body. Neither decoder yields more
        // bytes than it reads, so body_len is capacity enough.
        work.resize(body_len + 1);
      } catch (const std::bad_alloc&) {
        return kMimeNoMemory;
      }
      // The decoders' results are not looked at: a malformed Base64 body leaves got at 0, and the
      // word becomes empty text.
      uint32_t got = 0;
      if (enc == 'B' || enc == 'b')
        MimeBase64Decode(text + body, body_len, work.data(), body_len, &got);
      else
        QPDecode(text + body, body_len, work.data(), body_len, &got, true);
      std::string_view charset(reinterpret_cast<const char*>(text + cs), q1 - cs);
      std::string decoded(reinterpret_cast<const char*>(work.data()), got);
      // Only charsets whose name begins with UTF-8 are converted; the bytes of others pass through
      // as decoded.
      if (StartsNoCase(charset, "UTF-8")) decoded = MimeUtf8ToAnsi(decoded);
      // A decoded word goes in whole or not at all, so a full buffer never ends inside one.
      if (decoded.size() > capacity - w) {
        *out_len = uint32_t(w);
        return kMimeFull;
      }
      std::memcpy(out + w, decoded.data(), decoded.size());
      w += decoded.size();
      out[w] = 0;
      i = q2 + 2;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (w >= capacity) {
      *out_len = uint32_t(w);
      return kMimeFull;
    }
    out[w++] = c;
    out[w] = 0;
    ++i;
  }
  *out_len = uint32_t(w);
  return kMimeOk;
}

std::string DecodeWordsText(std::string_view text) {
  if (text.empty()) return {};
  std::vector<uint8_t> out(text.size() + 1);
  uint32_t n = 0;
  int rc = MimeDecodeWords(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data(), text.size(), &n);
  // A full buffer is no failure here: the part that fitted is returned.
  if (rc == kMimeMalformed || rc == kMimeNoMemory) return {};
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

}  // namespace qmj
