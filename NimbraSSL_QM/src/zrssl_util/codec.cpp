/*
 * Converts bytes to Base64 and hex text and back, with a thin exported layer over the Base64 core
 * in zrssl. The exported functions check pointers and lengths and, when encoding, add the closing
 * NUL that EncodeBase64 leaves out. Base64 decoding is driven by one table that gives each
 * character either its 6-bit value or a negative class, and a fault ends it with -1. Hex decoding
 * instead reads a bad digit as zero and goes on. The caller supplies the output buffers, and no
 * function here checks their size.
 */
#include "zrssl_util/codec.h"

#include <NimbraSSL_QM.h>
#include <plat/guard.h>

#include <array>

namespace zrssl {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Classes of the 128-entry table beyond the 64 values.
constexpr int8_t kInvalid = -1, kBlank = -2, kLineEnd = -3;

constexpr std::array<int8_t, 128> MakeTable() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  // Padding counts as value 0 so that it passes the group test in DecodeBase64, which takes the
  // surplus bytes off its result at the end.
  t['='] = 0;
  t['\t'] = t[' '] = kBlank;
  t['\n'] = t['\r'] = t['-'] = kLineEnd;
  return t;
}
constexpr auto kTable = MakeTable();

// A byte above 0x7F is read as the character 128 below it.
int8_t Class(char c) { return kTable[static_cast<unsigned char>(c) & 0x7F]; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void EncodeBase64(char* out, std::span<const uint8_t> in) {
  const uint8_t* p = in.data();
  const size_t whole = in.size() / 3;
  size_t o = 0;
  for (size_t g = 0; g < whole; ++g, p += 3, o += 4) {
    const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[(v >> 12) & 63];
    out[o + 2] = kAlphabet[(v >> 6) & 63];
    out[o + 3] = kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three and "=". The single byte
  // 0x4D becomes "TQ==".
  if (const size_t rest = in.size() - whole * 3) {
    const uint32_t v = uint32_t(p[0]) << 16 | (rest == 2 ? uint32_t(p[1]) << 8 : 0);
    out[o] = kAlphabet[v >> 18];
    out[o + 1] = kAlphabet[(v >> 12) & 63];
    out[o + 2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o + 3] = '=';
  }
}

// Blanks are trimmed at both ends, line breaks and dashes just at the back; inside the text all of
// them are faults. What remains must be a multiple of four characters.
int DecodeBase64(uint8_t* out, std::string_view text) {
  while (!text.empty() && Class(text.front()) == kBlank) text.remove_prefix(1);
  while (text.size() > 3 && (Class(text.back()) == kBlank || Class(text.back()) == kLineEnd)) text.remove_suffix(1);
  if (text.size() % 4) return -1;
  if (text.empty()) return 0;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    const int8_t a = Class(text[i]), b = Class(text[i + 1]), c = Class(text[i + 2]), d = Class(text[i + 3]);
    if ((a | b | c | d) < 0) return -1;  // one test for the group: every class outside the alphabet is negative
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    out[n++] = static_cast<uint8_t>(v >> 16);
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
  }
  // Each group writes three bytes, padded or not, so out needs room for the full groups. "TWE="
  // writes 4D 61 00 and returns 2.
  int result = static_cast<int>(n);
  if (text.back() == '=') {
    --result;
    if (text[text.size() - 2] == '=') --result;
  }
  return result;
}

}  // namespace zrssl

ZRSSL_API int ZRSSL_Encode_Base64(char* out, const unsigned char* in, int length) {
  if (!out) return 0;
  if (length <= 0 || !in) {
    out[0] = 0;
    return 0;
  }
  // out needs n + 1 characters: 5 bytes give 8 characters and the NUL.
  const size_t n = zrssl::Base64Length(static_cast<size_t>(length));
  zrssl::EncodeBase64(out, {in, static_cast<size_t>(length)});
  out[n] = 0;
  return static_cast<int>(n);
}

ZRSSL_API int ZRSSL_Decode_Base64(unsigned char* out, const char* in, int length) {
  if (!out || !in || length < 0) return -1;
  return zrssl::DecodeBase64(out, {in, static_cast<size_t>(length)});
}

ZRSSL_API void ZRSSL_Encode_Hex(char* out, const unsigned char* in, int length) {
  if (!out) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  int n = in && length > 0 ? length : 0;
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kHex[in[i] >> 4];
    out[2 * i + 1] = kHex[in[i] & 15];
  }
  out[2 * n] = 0;
}

ZRSSL_API int ZRSSL_Decode_Hex(unsigned char* out, const char* hex, int length) {
  if (!out || !hex || length < 2) return 0;
  // An odd last character is ignored, so length 5 writes 2 bytes.
  const int n = length / 2;
  for (int i = 0; i < n; ++i) {
    // A character that is no digit gives 0 as the high half and adds nothing as the low one.
    int high = zrssl::HexDigit(hex[2 * i]), low = zrssl::HexDigit(hex[2 * i + 1]);
    out[i] = static_cast<unsigned char>((high < 0 ? 0 : high << 4) + (low < 0 ? 0 : low));
  }
  return n;
}
