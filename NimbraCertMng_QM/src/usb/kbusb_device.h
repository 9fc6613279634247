// The memory token of one bank: 8 KiB behind the driver library KOOKUSBXP,
// read and written by address. This layer binds the driver per use, bounds
// every access to the token memory and keeps the records' layout; it knows
// nothing of PINs or ciphers.
#pragma once
#include <plat/base.h>
#include <plat/secure.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace certmng::kbusb {

constexpr int kMemorySize = 8192;
constexpr int kPinHashAddress = 3300;
constexpr int kKeyAddress = 4000;
constexpr int kCertAddress = 5000;
// Room for a record's data: up to the next record (key) or the end (certificate).
constexpr int kKeyRoom = kCertAddress - kKeyAddress - 2;     // 998
constexpr int kCertRoom = kMemorySize - kCertAddress - 2;     // 3,190
constexpr int kMaxPresentLength = 3192;

// The driver: 0 loaded (or found loaded), -412. Unloading frees it only when
// it was loaded here.
int usbtoken_loadlibrary();
void usbtoken_unloadlibrary();
// 1 a token is plugged in and ready, 0 none, -406 an entry point is missing.
int usbtoken_connect();
void usbtoken_close();
// The count read or written, 0 on failure (or outside the memory), -406.
int usbtoken_read(int address, uint8_t* buffer, int length);
int usbtoken_write(int address, const uint8_t* bytes, int length);
// A record's data into out: its length, 0 when empty or unreadable, -407 when
// the stored length reaches beyond the token memory.
int usbtoken_readData(int address, plat::SecureBytes& out);
// The length field, then the data: the data length, or 0 when either write fails.
int usbtoken_writeData(int address, std::span<const uint8_t> data);
int usbtoken_hasCert();
int usbtoken_hasKey();
// Length 0: 1 written, 0 not.
int usbtoken_clearCert();
int usbtoken_clearKey();
int usbtoken_readSerial(char* out, size_t size);

// Writes that can be undone: each write first saves the bytes it replaces,
// and Rollback puts them back newest first. A token thus keeps its old
// contents when a later write of the same change fails.
class Journal {
 public:
  bool Write(int address, std::span<const uint8_t> bytes);
  bool WriteRecord(int address, std::span<const uint8_t> data);
  bool ClearRecord(int address) { return WriteRecord(address, {}); }
  void Rollback();

 private:
  std::vector<std::pair<int, plat::SecureBytes>> saved_;
};

}  // namespace certmng::kbusb
