#include <plat/guard.h>
#include <tarvok/errors.h>
#include <tarvok/hex.h>

#include "internal/util.h"

#include <string>

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex text into out; the whole text must be pairs of hex digits.
int decode(KTO_BIN* out, std::string_view text) {
  tarvok::reset_bin(out);
  if (text.size() % 2) return KTO_ERR_CODEC_HEX;
  tarvok::SecureBytes bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return KTO_ERR_CODEC_HEX;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return tarvok::set_bin(out, bytes) ? 0 : KTO_ERR_CODEC_MEMORY;
}

// Encodes bytes as lower-case hex into a new toolkit buffer of 2n+1 bytes.
char* encode(tarvok::Bytes in) {
  auto* text = static_cast<char*>(KTO_malloc(in.size() * 2 + 1));
  if (!text) return nullptr;
  for (size_t i = 0; i < in.size(); ++i) {
    text[2 * i] = kDigits[in[i] >> 4];
    text[2 * i + 1] = kDigits[in[i] & 15];
  }
  text[in.size() * 2] = 0;
  return text;
}

}  // namespace

KTO_API int KTO_BinToHex(char** text, const unsigned char* data, uint32_t length) {
  return plat::Guarded(KTO_ERR_CODEC_MEMORY, [&]() -> int {
    if (!text || (!data && length)) return KTO_ERR_CODEC_ARG;
    *text = encode(tarvok::Bytes(data, data ? length : 0));
    return *text ? 0 : KTO_ERR_CODEC_MEMORY;
  });
}

KTO_API int KTO_HexToBin(KTO_BIN* out, const char* text, int length) {
  return plat::Guarded(KTO_ERR_CODEC_MEMORY, [&]() -> int {
    if (!out || !text) return KTO_ERR_CODEC_ARG;
    return decode(out, length < 0 ? std::string_view(text) : std::string_view(text, length));
  });
}

KTO_API int KTO_BinToStr(KTO_BIN* text, const KTO_BIN* in) {
  return plat::Guarded(KTO_ERR_CODEC_MEMORY, [&]() -> int {
    if (!text || !in) return KTO_ERR_CODEC_ARG;
    char* s = encode(tarvok::view(in));
    if (!s) return KTO_ERR_CODEC_MEMORY;
    size_t n = std::strlen(s);
    tarvok::reset_bin(text);
    text->data = reinterpret_cast<unsigned char*>(s);
    text->length = static_cast<uint32_t>(n);
    return 0;
  });
}

KTO_API int KTO_StrToBin(KTO_BIN* out, const KTO_BIN* text) {
  return plat::Guarded(KTO_ERR_CODEC_MEMORY, [&]() -> int {
    if (!out || !text) return KTO_ERR_CODEC_ARG;
    auto v = tarvok::view(text);
    return decode(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  });
}

KTO_API uint32_t KTO_HexToNum(const char* text) {
  uint32_t value = 0;
  if (!text) return 0;
  for (; *text; ++text) {
    int d = nibble(static_cast<unsigned char>(*text));
    if (d < 0) break;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}
