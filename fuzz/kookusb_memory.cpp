// The memory token's driver for the fuzz target: the token is 8 KiB in this
// process, loaded from the fuzzer's bytes before each run. Built as the
// driver's own library name, so the token layer finds it already loaded.
#include <cstddef>
#include <cstdint>
#include <cstring>

#define DRIVER_API extern "C" __attribute__((visibility("default")))

namespace {
constexpr int kSize = 8192;
unsigned char g_mem[kSize];
bool InRange(int address, int length) { return address >= 0 && length > 0 && length <= kSize - address; }
}  // namespace

// The image (zeros past its end); the target's own entry, not the driver's.
DRIVER_API void FuzzKookusb_Load(const uint8_t* p, size_t n) {
  std::memset(g_mem, 0, sizeof g_mem);
  std::memcpy(g_mem, p, n < sizeof g_mem ? n : sizeof g_mem);
}

DRIVER_API int UsbKey_Find() { return 1; }
DRIVER_API int UsbKey_Init() { return 1; }
DRIVER_API int UsbKey_Close() { return 1; }
DRIVER_API int UsbKey_Read(int address, unsigned char* buffer, int length) {
  if (!buffer || !InRange(address, length)) return 0;
  std::memcpy(buffer, g_mem + address, size_t(length));
  return 1;
}
DRIVER_API int UsbKey_Write(int address, const unsigned char* bytes, int length) {
  if (!bytes || !InRange(address, length)) return 0;
  std::memcpy(g_mem + address, bytes, size_t(length));
  return 1;
}
DRIVER_API int UsbKey_ReadSerial(char* out) {
  std::memcpy(out, "FUZZ-0001", 10);
  return 1;
}
