// Text codings: percent-escaping, hex text and bytes, string copies in the
// toolkit allocator, PEM recognition and PEM <-> DER, short hex to integer.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "frame/frame.h"

namespace {

// One result buffer per thread: a call overwrites only its own thread's result.
thread_local char g_escape[256];

// Bytes from 0x7f up are escaped one by one, so a multibyte character becomes several escapes.
// strchr also matches its own terminator, but KTO_escape stops before a zero byte gets here.
bool MustEscape(unsigned char c) {
  if (c >= 0x01 && c <= 0x1f) return true;
  if (c >= 0x7f) return true;
  return std::strchr("<>\"#%{}|\\^~[]`' ", c) != nullptr;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid only for characters IsHexDigit accepts. The 0x20 bit folds upper case to lower: 'F' (0x46)
// becomes 'f' (0x66), which gives 5 + 10 = 15.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The digit rule of the converters: nothing is validated, only lower-case
// hex gives the value its digits spell.
unsigned DigitValue(char c) {
  // For example 'b' is 0x62 - 0x57 = 11 and '7' is 0x37 - 0x30 = 7. The converters mask the
  // combined byte to 8 bits, so a value above 15 cannot spill into a neighbouring byte.
  auto u = static_cast<unsigned char>(c);
  return u >= 'a' ? u - 0x57u : u - 0x30u;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// The result lives in the thread's buffer: it must not be freed, and the next call on the same
// thread overwrites it. Output stops at 255 characters.
OSKEL_API char* KTO_escape(const char* text) {
  return plat::Guarded(g_escape, [&]() -> char* {
    size_t o = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
      if (MustEscape(*p)) {
        // An escape is written whole or not at all: at o = 253 it would end at 256, so the text is
        // cut there and index 255 stays free for the terminator.
        if (o + 3 > 255) break;
        std::snprintf(g_escape + o, 4, "%%%02x", *p);
        o += 3;
      } else {
        if (o + 1 > 255) break;
        g_escape[o++] = static_cast<char>(*p);
      }
    }
    g_escape[o] = 0;
    return g_escape;
  });
}

// Works in place, which is possible because three characters shrink to one and w never passes r. A
// "%" without two hex digits after it is copied as it stands: "%41%" becomes "A%".
OSKEL_API void KTO_unescape(char* text) {
  plat::GuardedVoid([&] {
    char* w = text;
    for (const char* r = text; *r;) {
      if (r[0] == '%' && IsHexDigit(r[1]) && IsHexDigit(r[2])) {
        *w++ = static_cast<char>(HexValue(r[1]) * 16 + HexValue(r[2]));
        r += 3;
      } else {
        *w++ = *r++;
      }
    }
    *w = 0;
  });
}

// The caller owns the buffer, which comes from KTO_malloc. "abc" with length 3 gives n = 2 and the
// bytes 0xab, 0xc0.
OSKEL_API void strl2bin(const char* hex, int length, unsigned char** out, int* outLength) {
  plat::GuardedVoid([&] {
    if (length < 0) length = 0;
    int n = (length + 1) / 2;
    auto* b = static_cast<unsigned char*>(KTO_malloc(static_cast<size_t>(n)));
    *out = b;
    // When allocation fails *out is null and *outLength keeps its old value, so callers must test
    // the pointer.
    if (!b) return;
    *outLength = n;
    for (int i = 0; i < n; ++i) {
      unsigned high = DigitValue(hex[2 * i]);
      // An odd text's last byte takes its high half from the last digit, low half 0.
      unsigned low = (2 * i + 1 < length) ? DigitValue(hex[2 * i + 1]) : 0;
      b[i] = static_cast<unsigned char>((16 * high + low) & 0xff);
    }
  });
}

OSKEL_API void str2bin(const char* hex, unsigned char** out, int* outLength) {
  plat::GuardedVoid([&] {
    strl2bin(hex, static_cast<int>(std::strlen(hex)), out, outLength);
  });
}

// Writes lower-case digits, the form DigitValue reads back, so strl2bin restores the same bytes.
OSKEL_API void bin2strl(const unsigned char* data, int length, char** out, int* outLength) {
  plat::GuardedVoid([&] {
    if (length < 0) length = 0;
    auto* s = static_cast<char*>(KTO_malloc(2 * static_cast<size_t>(length) + 1));
    *out = s;
    if (!s) return;
    for (int i = 0; i < length; ++i) {
      s[2 * i] = kHex[data[i] >> 4];
      s[2 * i + 1] = kHex[data[i] & 15];
    }
    s[2 * length] = 0;
    if (outLength) *outLength = 2 * length;
  });
}

OSKEL_API void bin2str(const unsigned char* data, int length, char** out) {
  plat::GuardedVoid([&] {
    bin2strl(data, length, out, nullptr);
  });
}

// Copies exactly length bytes without stopping at a zero byte, so text must have that many
// readable. The copy is always terminated and belongs to the caller.
OSKEL_API char* KTO_strdupl(const char* text, int length) {
  return plat::Guarded(nullptr, [&]() -> char* {
    if (!text || length < 0) return nullptr;
    auto* s = static_cast<char*>(KTO_malloc(static_cast<size_t>(length) + 1));
    if (!s) return nullptr;
    std::memcpy(s, text, static_cast<size_t>(length));
    s[length] = 0;
    return s;
  });
}

OSKEL_API char* KTO_strdup(const char* text) {
  return plat::Guarded(nullptr, [&]() -> char* {
    if (!text) return nullptr;
    return KTO_strdupl(text, static_cast<int>(std::strlen(text)));
  });
}

OSKEL_API int KTO_IsPemType(const unsigned char* data, int length) {
  return plat::Guarded(0, [&]() -> int {
    // Ten is the length of the marker compared below. The marker must stand at the very start;
    // text in front of it gives 0.
    if (!data || length < 10) return 0;
    return std::memcmp(data, "-----BEGIN", 10) == 0 ? 1 : 0;
  });
}

OSKEL_API int KTO_PemToBin(const KTO_BIN* pem, KTO_BIN* der) {
  return plat::Guarded(-1, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_PemToBin] Start");
    if (!pem || !pem->data || pem->data[0] == 0 || !der) return -1;
    const char* text = reinterpret_cast<const char*>(pem->data);
    // The BEGIN line must end in a line feed; PEM text on a single line is refused.
    const void* lf = std::memchr(text, '\n', pem->length);
    if (!lf) return -1;
    // The BEGIN line is skipped whatever its label; the body runs to the first "-".
    size_t start = static_cast<size_t>(static_cast<const char*>(lf) - text) + 1;
    // The body is never longer than the whole PEM, so the extra zeroed byte always leaves the
    // collected text terminated.
    auto* work = static_cast<char*>(KTO_calloc(static_cast<size_t>(pem->length) + 1, 1));
    if (!work) return -1;
    size_t n = 0;
    for (size_t i = start; i < pem->length && text[i] != '-'; ++i) {
      if (text[i] == '\r' || text[i] == '\n') continue;
      work[n++] = text[i];
    }
    int rc = KTO_Base64ToBin(der, work, static_cast<int>(n));
    // The text may carry a private key.
    plat::Wipe(work, n);
    KTO_free(work);
    return rc == 0 ? 0 : -1;
  });
}

OSKEL_API int KTO_BinToPem(const KTO_BIN* der, const char* label, KTO_BIN* pem) {
  return plat::Guarded(-1, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_BinToPem] Start");
    if (!der || !label || !pem || (der->length > 0 && !der->data)) return -1;
    // The PEM and its Base64 pieces may carry a private key: both wipe themselves.
    plat::SecureString out = "-----BEGIN ";
    out += label;
    out += "-----\n";
    // Each 48 bytes give one 64-character Base64 line without padding, so separately coded pieces
    // join into one valid body. 100 bytes split into 48, 48 and 4, giving lines of 64, 64 and 8
    // characters.
    for (uint32_t pos = 0; pos < der->length; pos += 48) {
      uint32_t n = der->length - pos < 48 ? der->length - pos : 48;
      KTO_BIN chunk{n, der->data + pos};
      tarvok::OwnedBin b64;
      if (KTO_BinToBase64(b64.get(), &chunk) != 0) return -1;
      out.append(reinterpret_cast<const char*>(b64.view().data()), b64.view().size());
      out += '\n';
    }
    out += "-----END ";
    out += label;
    out += "-----\n";
    // One byte more than the reported length is kept for a terminator, so the PEM can also be used
    // as a C string.
    auto* buf = static_cast<unsigned char*>(KTO_malloc(out.size() + 1));
    if (!buf) return -1;
    std::memcpy(buf, out.c_str(), out.size() + 1);
    // pem is set only once everything has succeeded. Its former data pointer is overwritten
    // without being released, so it should come in empty.
    pem->data = buf;
    pem->length = static_cast<uint32_t>(out.size());
    return 0;
  });
}

OSKEL_API void KTO_Hex2Int(const char* hex, int* value) {
  plat::GuardedVoid([&] {
    size_t len = std::strlen(hex);
    if (len > 8) {
      *value = -2;
      return;
    }
    uint32_t v = 0;
    // Digits are taken in pairs as in strl2bin, so an odd last digit fills a high half: "123" is
    // read as 0x12, 0x30 and gives 0x1230, or 4656. Empty text gives 0.
    size_t pairs = (len + 1) / 2;
    for (size_t i = 0; i < pairs; ++i) {
      unsigned high = DigitValue(hex[2 * i]);
      unsigned low = (2 * i + 1 < len) ? DigitValue(hex[2 * i + 1]) : 0;
      v = (v << 8) + ((16 * high + low) & 0xff);
    }
    *value = static_cast<int>(v);
  });
}
