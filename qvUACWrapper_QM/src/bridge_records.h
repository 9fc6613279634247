// The records the bridge builds for the broker, byte-exact (little-endian, packed).
#pragma once
#include <uac/request_ctx.h>

#include <cstddef>
#include <cstdint>

namespace qvuac {

// The certificate request record, shared with the broker and the web security API.
using RequestRecord = QVRequestCtx;

#pragma pack(push, 1)
// The file-dialog block.
struct FileDialogBlock {
  int32_t values[4];
  char text1[1024];
  char text2[1024];
};
#pragma pack(pop)
static_assert(sizeof(FileDialogBlock) == 2064);

}  // namespace qvuac
