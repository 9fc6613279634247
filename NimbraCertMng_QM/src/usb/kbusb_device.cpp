/*
 * Reaches the memory token through the vendor's driver, whose entries are looked up by name at
 * each call. The driver has to be loaded and connected before a read or write, and closed before
 * it is unloaded; two globals carry it between these calls. A record is a 2-byte big-endian length
 * followed by its data, and addresses are checked against the memory size before the driver sees
 * them. The journal writes the same format but saves the old bytes first, so that a failed series
 * can be undone.
 */
#include "kbusb_device.h"

#include <plat/fs.h>
#include <plat/late_call.h>
#include <plat/bytes.h>
#include <plat/module.h>
#include <plat/text.h>

#include <cstring>
#include <string>

namespace certmng::kbusb {
namespace {

constexpr const char* kDriver = "KOOKUSBXP.DLL";

// Process-wide, as the callers run one token operation at a time.
HMODULE g_driver = 0;
bool g_loaded_here = false;

template <class Fn>
Fn* Entry(const char* name) {
  return plat::ExportOf<Fn>(g_driver, name);
}

bool InMemory(int address, int length) {
  // Subtracts instead of adding address and length, so that a large length cannot overflow the sum
  // and pass.
  return address >= 0 && length >= 0 && address <= kMemorySize && length <= kMemorySize - address;
}

// -1 when the field cannot be read, else 0 to 65535. The bytes 0x01 0x2C give 300.
int StoredLength(int address) {
  uint8_t field[2] = {0, 0};
  if (usbtoken_read(address, field, 2) != 2) return -1;
  plat::ByteReader r(field, 2);
  uint16_t n = 0;
  r.U16BE(n);
  return n;
}

}  // namespace

// The vendor installs its driver in the system folder; it is taken from
// there by full path only (a search by name reaches the current folder and
// PATH, and a module of that name loaded from elsewhere is not the driver).
std::string DriverPath() {
  char dir[MAX_PATH];
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  // For a buffer that is too small, the call returns the size it needs, so a result of sizeof dir
  // or more is not a path length.
  if (n == 0 || n >= sizeof dir) return {};
  return std::string(dir, n) + "\\" + kDriver;
}

int usbtoken_loadlibrary() {
  g_driver = 0;
  g_loaded_here = false;
  const std::string path = DriverPath();
  if (path.empty()) return -412;
  // This call adds no reference to the module, so g_loaded_here stays false and the unloading must
  // not free it.
  g_driver = GetModuleHandleA(path.c_str());
  if (g_driver) return 0;
  // With this flag, the libraries the driver itself needs are looked for in the driver's own
  // folder first.
  g_driver = LoadLibraryExA(path.c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!g_driver) return -412;
  g_loaded_here = true;
  return 0;
}

void usbtoken_unloadlibrary() {
  if (g_driver && g_loaded_here) FreeLibrary(g_driver);
  g_driver = 0;
  g_loaded_here = false;
}

// Three results: -406 when an entry is missing, 0 when no token is found or it does not start, and
// 1 when connected. Callers compare with 1.
int usbtoken_connect() {
  auto find = Entry<int()>("UsbKey_Find");
  auto init = Entry<int()>("UsbKey_Init");
  if (!find || !init) return -406;
  if (!find()) return 0;
  return init() ? 1 : 0;
}

void usbtoken_close() {
  if (auto close = Entry<int()>("UsbKey_Close")) close();
}

// All or nothing: the full length, 0 on a refused range or failed read, or -406 without the entry.
// Callers compare with the length they asked for.
int usbtoken_read(int address, uint8_t* buffer, int length) {
  auto read = Entry<int(int, unsigned char*, int)>("UsbKey_Read");
  if (!read) return -406;
  if (!buffer || length <= 0 || !InMemory(address, length)) return 0;
  return read(address, buffer, length) ? length : 0;
}

int usbtoken_write(int address, const uint8_t* bytes, int length) {
  auto write = Entry<int(int, const unsigned char*, int)>("UsbKey_Write");
  if (!write) return -406;
  if (!bytes || length <= 0 || !InMemory(address, length)) return 0;
  return write(address, bytes, length) ? length : 0;
}

int usbtoken_readData(int address, plat::SecureBytes& out) {
  out.clear();
  int n = StoredLength(address);
  if (n <= 0) return 0;
  // The data follows the 2-byte length and must lie inside the memory.
  if (!InMemory(address + 2, n)) return -407;
  out.resize(static_cast<size_t>(n));
  if (usbtoken_read(address + 2, out.data(), n) != n) {
    out.clear();
    return 0;
  }
  return n;
}

int usbtoken_writeData(int address, std::span<const uint8_t> data) {
  // The size is checked before it is cast to int, so a huge one cannot turn negative or small.
  if (data.size() > static_cast<size_t>(kMemorySize) || !InMemory(address + 2, static_cast<int>(data.size())))
    return 0;
  std::vector<uint8_t> field;
  plat::ByteWriter(field).U16BE(static_cast<uint16_t>(data.size()));
  if (usbtoken_write(address, field.data(), 2) != 2) return 0;
  if (data.empty()) return 0;
  int n = static_cast<int>(data.size());
  return usbtoken_write(address + 2, data.data(), n) == n ? n : 0;
}

int usbtoken_hasCert() {
  int n = StoredLength(kCertAddress);
  // A length above kMaxPresentLength also counts as no record, not as a damaged one.
  return n >= 1 && n <= kMaxPresentLength ? 1 : 0;
}

int usbtoken_hasKey() {
  int n = StoredLength(kKeyAddress);
  return n >= 1 && n <= kMaxPresentLength ? 1 : 0;
}

int usbtoken_clearCert() {
  // Writing a zero length is enough, since presence is judged by the length alone.
  const uint8_t zero[2] = {0, 0};
  return usbtoken_write(kCertAddress, zero, 2) == 2 ? 1 : 0;
}

int usbtoken_clearKey() {
  const uint8_t zero[2] = {0, 0};
  return usbtoken_write(kKeyAddress, zero, 2) == 2 ? 1 : 0;
}

int usbtoken_readSerial(char* out, size_t size) {
  auto serial = Entry<int(char*)>("UsbKey_ReadSerial");
  if (!serial || !out || !size) return 0;
  // The driver writes without a size: give it room of its own, then copy within the caller's.
  char buffer[512] = {0};
  if (!serial(buffer)) return 0;
  buffer[sizeof buffer - 1] = 0;
  plat::FillField(std::span(out, size), plat::FieldText(buffer));
  return 1;
}

bool Journal::Write(int address, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  int n = static_cast<int>(bytes.size());
  plat::SecureBytes old(bytes.size());
  if (usbtoken_read(address, old.data(), n) != n) return false;
  // Saved before the write, so that a write that stops halfway can be undone too. If the old bytes
  // cannot be read, nothing is written.
  saved_.emplace_back(address, std::move(old));
  if (usbtoken_write(address, bytes.data(), n) == n) return true;
  return false;
}

bool Journal::WriteRecord(int address, std::span<const uint8_t> data) {
  if (data.size() > static_cast<size_t>(kMemorySize) || !InMemory(address + 2, static_cast<int>(data.size())))
    return false;
  std::vector<uint8_t> field;
  plat::ByteWriter(field).U16BE(static_cast<uint16_t>(data.size()));
  return Write(address, field) && Write(address + 2, data);
}

void Journal::Rollback() {
  // Newest first: when an address was written twice, its oldest bytes must be put back last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    usbtoken_write(it->first, it->second.data(), static_cast<int>(it->second.size()));
  saved_.clear();
}

}  // namespace certmng::kbusb
