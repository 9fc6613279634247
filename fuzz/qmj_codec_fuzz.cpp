// The S/MIME engine's codecs over any bytes, each writing into a buffer with
// guard bytes behind it: the first byte picks the codec, the second the
// capacity (a fraction of what the input needs), the rest is the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmjUtil/mime_codec.h"

namespace {
constexpr size_t kGuard = 32;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t* in = data + 2;
  size_t len = size - 2;
  int which = data[0] % 6;
  size_t full = which == 0 ? qmj::MimeBase64EncodedCapacity(len) : len;
  size_t cap = full * data[1] / 255;
  // Encoded words store a NUL behind their last byte: one more for them.
  size_t room = cap + (which == 4 ? 1 : 0);
  std::vector<uint8_t> out(room + kGuard, 0xA5);
  uint32_t n = 0;
  int rc = 0;
  switch (which) {
    case 0: rc = qmj::MimeBase64Encode(in, len, out.data(), cap, &n, data[1] & 1); break;
    case 1: rc = qmj::MimeBase64Decode(in, len, out.data(), cap, &n); break;
    case 2: rc = qmj::MimeQPDecode(in, len, out.data(), cap, &n); break;
    case 3: rc = qmj::MimeIso2022KrDecode(in, len, out.data(), cap, &n); break;
    case 4: rc = qmj::MimeDecodeWords(in, len, out.data(), cap, &n); break;
    default: (void)qmj::MimeUtf8ToAnsi(std::string_view(reinterpret_cast<const char*>(in), len)); return 0;
  }
  if (rc < 0 || rc > 3 || n > cap) std::abort();
  for (size_t i = room; i < out.size(); ++i)
    if (out[i] != 0xA5) std::abort();
  return 0;
}
