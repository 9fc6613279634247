// Double of the memory token's driver. The token is the file that
// NIMBRA_FAKE_KOOKUSB_IMAGE names (8,192 bytes); no file: no token.
// NIMBRA_FAKE_KOOKUSB_NOT_READY: UsbKey_Init fails. NIMBRA_FAKE_KOOKUSB_FAIL_AT:
// every write starting at that address fails. NIMBRA_FAKE_KOOKUSB_SERIAL: the
// serial (absent: UsbKey_ReadSerial fails). Calls go to the fake log.
#include <cstdio>
#include <fstream>
#include <vector>

#include "fake_script.h"

namespace {

constexpr int kSize = 8192;

const char* Image() { return std::getenv("NIMBRA_FAKE_KOOKUSB_IMAGE"); }

bool Load(std::vector<unsigned char>& mem) {
  const char* path = Image();
  if (!path) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  mem.assign(kSize, 0);
  f.read(reinterpret_cast<char*>(mem.data()), kSize);
  return true;
}

bool InRange(int address, int length) { return address >= 0 && length > 0 && length <= kSize - address; }

}  // namespace

FAKE_EXPORT int UsbKey_Find() {
  fake::Log("UsbKey_Find");
  std::vector<unsigned char> mem;
  return Load(mem) ? 1 : 0;
}
FAKE_EXPORT int UsbKey_Init() {
  fake::Log("UsbKey_Init");
  return std::getenv("NIMBRA_FAKE_KOOKUSB_NOT_READY") ? 0 : 1;
}
FAKE_EXPORT int UsbKey_Close() {
  fake::Log("UsbKey_Close");
  return 1;
}
FAKE_EXPORT int UsbKey_Read(int address, unsigned char* buffer, int length) {
  fake::Log("UsbKey_Read", std::to_string(address) + " " + std::to_string(length));
  std::vector<unsigned char> mem;
  if (!buffer || !InRange(address, length) || !Load(mem)) return 0;
  std::memcpy(buffer, mem.data() + address, static_cast<size_t>(length));
  return 1;
}
FAKE_EXPORT int UsbKey_Write(int address, const unsigned char* bytes, int length) {
  fake::Log("UsbKey_Write", std::to_string(address) + " " + std::to_string(length));
  std::vector<unsigned char> mem;
  if (!bytes || !InRange(address, length) || !Load(mem)) return 0;
  if (address == fake::Answer("KOOKUSB_FAIL_AT", -1)) return 0;
  std::memcpy(mem.data() + address, bytes, static_cast<size_t>(length));
  std::ofstream f(Image(), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(mem.data()), kSize);
  return f ? 1 : 0;
}
FAKE_EXPORT int UsbKey_ReadSerial(char* out) {
  fake::Log("UsbKey_ReadSerial");
  const char* serial = std::getenv("NIMBRA_FAKE_KOOKUSB_SERIAL");
  if (!serial || !out) return 0;
  std::snprintf(out, 64, "%s", serial);
  return 1;
}
