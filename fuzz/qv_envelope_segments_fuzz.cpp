// The page's option-word decoding of DER texts, and the detached envelope's
// pieces: decoding never reads past the given length, and the Base64 form
// has exactly one "|" between pieces whatever bytes they hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "envelope/segments.h"
#include "verify/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int option = (data[0] & 1) ? 256 : 0;
  // A copy without a terminating NUL: the length alone bounds the reads.
  std::vector<char> text(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + size);
  const int length = static_cast<int>(text.size());
  qvcs::verify::DecodeByOption(option, text.data(), length);
  qvcs::verify::DecodeBase64(text.data(), length);

  const qvcs::envelope::Bytes envelope(data + 1, data + size);
  std::vector<qvcs::envelope::Bytes> pieces;
  qvcs::envelope::Bytes firstKey;
  if (qvcs::envelope::DetachedPieces(envelope, pieces, &firstKey) == 0) {
    const std::string joined = qvcs::envelope::EncodePieces(pieces, true);
    size_t bars = 0;
    for (char c : joined) bars += c == '|';
    if (!joined.empty() && bars + 1 != pieces.size()) abort();
  }
  return 0;
}
