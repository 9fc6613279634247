// Window-bus requests as another process of the user may send them: the bus's
// parser takes a request whole or refuses it, and what it takes, written back
// in the bus's layout, is the request itself.
#include <plat/bytes.h>
#include <plat/ipc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  auto m = plat::ipc::ParseBusMessage(body);
  if (!m) return 0;
  std::vector<uint8_t> back;
  plat::ByteWriter<> w(back);
  w.U32LE(m->msg);
  w.U64LE(uint64_t(m->wparam));
  w.U64LE(uint64_t(m->lparam));
  w.U8(data[20]);  // the flag byte: any non-zero value announces copied data
  if (m->copydata) {
    if (data[20] == 0) std::abort();
    w.U64LE(uint64_t(m->kind));
    w.U32LE(uint32_t(m->data.size()));
    w.Bytes(m->data.data(), m->data.size());
  } else if (data[20] != 0) {
    std::abort();
  }
  if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  return 0;
}
