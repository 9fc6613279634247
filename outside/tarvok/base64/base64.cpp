#include <tarvok/base64.h>
#include <tarvok/errors.h>

#include "internal/util.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kSkip = -2, kBad = -1;

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  for (unsigned char c : {'\r', '\n', ' ', '\t'}) t[c] = kSkip;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

KTO_API int KTO_BinToBase64(KTO_BIN* text, const KTO_BIN* in) {
  if (!text || !in) return KTO_ERR_CODEC_ARG;
  auto v = tarvok::view(in);
  size_t n = (v.size() + 2) / 3 * 4;
  if (n >= UINT32_MAX) return KTO_ERR_CODEC_ARG;
  auto* out = static_cast<unsigned char*>(KTO_malloc(n + 1));
  if (!out) return KTO_ERR_CODEC_MEMORY;
  size_t i = 0, o = 0;
  for (; i + 3 <= v.size(); i += 3) {
    uint32_t w = uint32_t(v[i]) << 16 | uint32_t(v[i + 1]) << 8 | v[i + 2];
    out[o++] = kAlphabet[w >> 18];
    out[o++] = kAlphabet[(w >> 12) & 63];
    out[o++] = kAlphabet[(w >> 6) & 63];
    out[o++] = kAlphabet[w & 63];
  }
  if (size_t rest = v.size() - i) {
    uint32_t w = uint32_t(v[i]) << 16 | (rest == 2 ? uint32_t(v[i + 1]) << 8 : 0);
    out[o++] = kAlphabet[w >> 18];
    out[o++] = kAlphabet[(w >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(w >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = 0;
  tarvok::reset_bin(text);
  text->data = out;
  text->length = static_cast<uint32_t>(o);
  return 0;
}

KTO_API int KTO_Base64ToBin(KTO_BIN* out, const char* text, int length) {
  if (!out || !text) return KTO_ERR_CODEC_ARG;
  std::string_view s = length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(length));
  tarvok::reset_bin(out);
  // Decoded straight into the result; a failure wipes what was written,
  // since the text may carry a key.
  const size_t cap = s.size() / 4 * 3 + 3;
  auto* buf = static_cast<unsigned char*>(KTO_malloc(cap + 1));
  if (!buf) return KTO_ERR_CODEC_MEMORY;
  size_t n = 0;
  auto fail = [&] {
    plat::Wipe(buf, cap + 1);
    KTO_free(buf);
    return KTO_ERR_CODEC_BASE64;
  };
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  int fill = 0;  // '=' seen
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Whole groups of four alphabet characters, the common case.
    if (!have && !fill && end - p >= 4) {
      int8_t a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
      if ((a | b | c | d) >= 0) {
        uint32_t w = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        buf[n++] = static_cast<uint8_t>(w >> 16);
        buf[n++] = static_cast<uint8_t>(w >> 8);
        buf[n++] = static_cast<uint8_t>(w);
        p += 4;
        continue;
      }
    }
    unsigned char ch = *p++;
    if (ch == '=') {
      ++fill;
      continue;
    }
    int8_t v = kTable[ch];
    if (v == kSkip) continue;
    if (v == kBad || fill) return fail();  // a stray byte, or data after the fill
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      buf[n++] = static_cast<uint8_t>(acc >> 16);
      buf[n++] = static_cast<uint8_t>(acc >> 8);
      buf[n++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // The last group: 2 or 3 sextets carry 1 or 2 bytes; the fill, when
  // present, must complete the group.
  if (have == 1 || fill > 2 || (fill && have + fill != 4)) return fail();
  if (have == 2) {
    buf[n++] = static_cast<uint8_t>(acc >> 4);
  } else if (have == 3) {
    buf[n++] = static_cast<uint8_t>(acc >> 10);
    buf[n++] = static_cast<uint8_t>(acc >> 2);
  }
  buf[n] = 0;
  out->data = buf;
  out->length = static_cast<uint32_t>(n);
  return 0;
}
