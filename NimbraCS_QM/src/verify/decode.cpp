/*
 * Turns hex or Base64 text from the page into bytes, with an empty vector for every failure. The
 * two choosing functions only pick a decoder. The decoders clamp the length through TextLength and
 * copy the toolkit's buffer into a vector, so callers free nothing.
 */
#include "verify/decode.h"

#include <OskelPKIX_QM.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>

#include <cstring>

namespace qvcs::verify {

int TextLength(const char* text, int length) {
  if (!text || length <= 0) return 0;
  return static_cast<int>(strnlen(text, static_cast<size_t>(length)));
}

std::vector<unsigned char> DecodeHex(const char* text, int length) {
  length = TextLength(text, length);
  if (length <= 0) return {};
  unsigned char* bytes = nullptr;
  int count = 0;
  strl2bin(text, length, &bytes, &count);
  std::vector<unsigned char> out;
  if (bytes && count > 0) out.assign(bytes, bytes + count);
  if (bytes) KTO_MemFree(bytes);
  return out;
}

std::vector<unsigned char> DecodeBase64(const char* text, int length) {
  length = TextLength(text, length);
  if (length <= 0) return {};
  tarvok::OwnedBin bytes;
  if (KTO_Base64ToBin(bytes.get(), text, length) != 0 || bytes.empty()) return {};
  return {bytes.get()->data, bytes.get()->data + bytes.get()->length};
}

std::vector<unsigned char> DecodeByFirstChar(const char* text, int length) {
  if (!text || length <= 0) return {};
  // A DER SEQUENCE starts with byte 0x30: "30" in hex, and "M" in Base64, where its top six bits
  // are 12.
  if (text[0] == '3') return DecodeHex(text, length);
  if (text[0] == 'M') return DecodeBase64(text, length);
  return {};
}

std::vector<unsigned char> DecodeByOption(int option, const char* text, int length) {
  return option < 256 ? DecodeHex(text, length) : DecodeByFirstChar(text, length);
}

}  // namespace qvcs::verify
