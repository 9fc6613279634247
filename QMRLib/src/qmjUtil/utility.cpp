/*
 * Small conversions shared by the engine's exports: three forms of Base64 decoding that differ in
 * where the result is stored, heap copies, hex text, algorithm names, certificate information and
 * tracing. The Base64 forms ignore the decoder's result code and go by the byte count alone, where
 * 0 selects the zero-filled result.
 */
#include "qmjUtil/utility.h"

#include <plat/large_buffer.h>
#include <zrqv_viewer_log.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmjUtil/mime_codec.h"

namespace qmj {

// Decodes into a scratch buffer first, then copies into one of the exact length. On failure the
// caller finds null and 0; on success it owns the buffer and releases it with free.
bool Base64DecodeBuffer(const char* text, size_t text_len, unsigned char** out, size_t* len) {
  *out = nullptr;
  *len = 0;
  // The decoder never writes more bytes than the text has characters.
  auto* scratch = static_cast<uint8_t*>(std::calloc(text_len ? text_len : 1, 1));
  if (!scratch) return false;
  uint32_t got = 0;
  if (text_len) MimeBase64Decode(reinterpret_cast<const uint8_t*>(text), text_len, scratch, text_len, &got);
  // A text that decodes to nothing stands for as many zero bytes as it has characters.
  size_t n = got ? got : text_len;
  auto* result = static_cast<unsigned char*>(std::calloc(n ? n : 1, 1));
  if (!result) {
    std::free(scratch);
    return false;
  }
  if (got) std::memcpy(result, scratch, got);
  std::free(scratch);
  *out = result;
  *len = n;
  return true;
}

void Base64DecodeInPlace(std::string& text) {
  const size_t n = text.size();
  uint32_t got = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(text.data());
  // Input and output are the same bytes. A malformed text may be partly overwritten by now, which
  // does no harm as the zero fill below replaces all of it.
  if (n) MimeBase64Decode(bytes, n, bytes, n, &got);
  if (got)
    text.resize(got);
  else
    text.assign(n, '\0');  // as Base64DecodeBuffer: as many zero bytes as characters
}

std::string Base64DecodeBody(std::string_view text) {
  const size_t n = text.size();
  // The extra 3 covers a tail of one to three characters: 7 characters get room for 6 bytes.
  std::string out = plat::LargeString(n / 4 * 3 + 3);  // every four characters give at most three bytes
  uint32_t got = 0;
  if (n) MimeBase64Decode(reinterpret_cast<const uint8_t*>(text.data()), n, reinterpret_cast<uint8_t*>(out.data()), out.size(), &got);
  if (got) {
    out.resize(got);
    return out;
  }
  // The malformed rule counts the characters of the text without those CRs.
  size_t kept = n;
  // The decoder skips CR and LF anyway, so the CRs matter only for this count: "?\r\n?" has 4
  // characters and gives 3 zero bytes.
  for (size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 1)) --kept;
  out.assign(kept, '\0');
  return out;
}

char* HeapCopy(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

std::string HexText(const unsigned char* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

const char* EncAlgName(int code) {
  switch (code) {
    case 8: return "SEED";
    case 12: return "ARIA";
    default: return nullptr;
  }
}

const char* EnvAlgName(int code) {
  switch (code) {
    case 8: return "RSA-SEED";
    case 9: return "RSA-ARIA";
    default: return nullptr;
  }
}

// Each name function has its own numbering: 9 is RSA-ARIA in EnvAlgName.
const char* KekAlgName(int code) { return code == 9 ? "PKCS5-SEED" : nullptr; }

const char* SignAlgName(int code) {
  switch (code) {
    case 2: return "SHA1 With RSAEncryption";
    case 6: return "SHA1 With KCDSAEncryption";
    case 8: return "OTHER With RSA";
    default: return "";
  }
}

int ExtractCertInfo(const unsigned char* der, int len, const KTO_Certificate* cert, KTO_CERT_INFO* info) {
  // A decoded certificate takes precedence; der and len are not read then.
  if (cert) return KTO_ExtractCertInfo(0, nullptr, cert->der.data, int(cert->der.length), 1, info);
  return KTO_ExtractCertInfo(0, nullptr, der, len, 1, info);
}

void CsmimeTrace(const char* format, ...) {
  std::vector<char> text(8300);
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  ZRQV_VLOG(ZRQV_LOG_TRACE, "[CSMIME] %s", text.data());
}

}  // namespace qmj
