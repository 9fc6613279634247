// The engine's utility exports over its helpers.
#include <OskelPKIX_QM.h>
#include <QMRLib.h>
#include <tarvok/mem.h>

#include <plat/guard.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "qmjSmime/downloads.h"
#include "qmjUtil/utility.h"

namespace {
// No size comes with out, so the caller must provide room for the name and its zero. When there is
// no name, the buffer keeps its content.
void PutName(const char* name, char* out) {
  if (name && out) std::memcpy(out, name, std::strlen(name) + 1);
}
}  // namespace

QMR_API int qmjSMIME_Base64Decoding(char** out, const char* text, int length) {
  return plat::Guarded(-1, [&] {
    // A null text is accepted only together with length 0.
    if (!out || (!text && length > 0) || length < 0) return -1;
    unsigned char* bytes = nullptr;
    size_t n = 0;
    if (!qmj::Base64DecodeBuffer(text, size_t(length), &bytes, &n)) return -1;
    *out = reinterpret_cast<char*>(bytes);
    // The decoder's buffer goes out without a further copy and now belongs to the caller;
    // GetMailContentType shows that such a buffer is released with std::free.
    return int(n);
  });
}

QMR_API void qmjSMIME_GetEncAlgString(int code, char* out) {
  plat::GuardedVoid([&] { PutName(qmj::EncAlgName(code), out); });
}
QMR_API void qmjSMIME_GetSignAlgString(int code, char* out) {
  plat::GuardedVoid([&] { PutName(qmj::SignAlgName(code), out); });
}
QMR_API void qmjSMIME_GetEnvAlgString(int code, char* out) {
  plat::GuardedVoid([&] { PutName(qmj::EnvAlgName(code), out); });
}
QMR_API void qmjSMIME_GetKEKAlgString(int code, char* out) {
  plat::GuardedVoid([&] { PutName(qmj::KekAlgName(code), out); });
}

QMR_API int qmjSMIME_BinToStr(const unsigned char* data, int length, char** out, int* outLen) {
  return plat::Guarded(0, [&] {
    if (!out) return 0;
    *out = nullptr;
    // 2 * length + 1 must fit the int the length goes out in.
    if (length < 0 || length > (std::numeric_limits<int>::max() - 1) / 2 || (!data && length > 0)) return 0;
    std::string hex = qmj::HexText(data, size_t(length));
    char* text = static_cast<char*>(std::malloc(hex.size() + 1));
    if (!text) return 0;
    std::memcpy(text, hex.c_str(), hex.size() + 1);
    *out = text;
    if (outLen) *outLen = int(hex.size());
    // The return counts input bytes and outLen counts digits: three bytes return 3 with outLen 6.
    // Empty input returns 0 as failures do, but with a non-null *out.
    return length;
  });
}

QMR_API int qmjSMIME_Random(int length, char** out) {
  return plat::Guarded(503, [&] {
    if (!out || length < 0) return -1;
    *out = nullptr;
    // At least one byte is requested, since an allocation of zero bytes may return null and would
    // then look like a lack of memory. The caller releases the buffer with KTO_free.
    auto* buffer = static_cast<char*>(KTO_malloc(length ? size_t(length) : 1));
    if (!buffer) return 503;
    KTO_BIN random{};
    // The length is checked besides the return code because the copy below reads exactly that many
    // bytes.
    if (KTO_Random(&random, length) != 0 || random.length != uint32_t(length)) {
      KTO_BIN_Reset(&random);
      KTO_free(buffer);
      return -1;
    }
    if (length) std::memcpy(buffer, random.data, size_t(length));
    // The toolkit's own buffer is reset on success and on failure; the caller gets the separate
    // copy.
    KTO_BIN_Reset(&random);
    *out = buffer;
    return 0;
  });
}

QMR_API int qmjSMIME_GetMailContentType(int length, const char* text, int* type) {
  return plat::Guarded(-1, [&] {
    if (!type || length < 0 || (!text && length > 0)) return -1;
    unsigned char* bytes = nullptr;
    size_t n = 0;
    if (!qmj::Base64DecodeBuffer(text, size_t(length), &bytes, &n)) return -1;
    // This only borrows the decoded bytes, so it is not reset: they go back through std::free,
    // while content, filled by the toolkit, goes through KTO_BIN_Reset.
    KTO_BIN cms{uint32_t(n), bytes};
    KTO_BIN content{};
    int rc = KTO_DecodeCMS(&content, type, &cms);
    // The content is not handed out; the call is made for the type it writes.
    KTO_BIN_Reset(&content);
    std::free(bytes);
    return rc;
  });
}

QMR_API int qmjSMIME_ExtractCertInfo(const unsigned char* der, int length, const KTO_Certificate* cert,
                                     KTO_CERT_INFO* info) {
  return plat::Guarded(-1, [&] { return qmj::ExtractCertInfo(der, length, cert, info); });
}

// The third argument is unnamed and has no effect.
QMR_API int qmjSMIME_URLDownloadToFile(const char* url, const char* target, int) {
  return plat::Guarded(-1, [&] { return qmj::DownloadToFile(url, target); });
}
