// A certificate's identify data comes from whoever issued it: the reader of
// its VID, realName and digest.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkc/vid_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvok::pkc::VidInfo info;
  if (tarvok::pkc::ParseIdentifyData(std::span<const uint8_t>(data, size), info) &&
      (info.vid.size() > size || info.realName.size() > size))
    __builtin_trap();
  return 0;
}
