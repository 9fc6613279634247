// The PC identification text (disk serials, adapter MAC and IP addresses) and
// the MAC address of the first Ethernet adapter.
#include "hardware_id.h"

#include <NimbraUtil_QM.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/hardware.h>
#include <plat/registry.h>
#include <plat/system.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace util::hw {
namespace {

// Collects identifying values of the PC and joins them into one text. Disk serials come from
// several device queries tried in turn, all writing to one four-entry table; a drive whose entry
// is already found is skipped by the later queries, so their order decides which answer wins.
// Adapter addresses come from one IP helper snapshot that is copied before use. In narrow mode
// fewer adapters and drives are reported than in wide mode, which the caller selects with a flag
// bit. Raw serial bytes pass through the two decoders before they reach the table.
constexpr size_t kMaxList = 1024;       // a list never reaches this many characters
constexpr size_t kMaxSerial = 127;      // the table's text field
constexpr size_t kMaxSeparator = 8;
constexpr int kDrives = 4;

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }
bool Space(unsigned char c) { return std::isspace(c) != 0; }

// The index in the table is the drive number for the PhysicalDrive queries. While found is false
// the text is empty, and the duplicate test of the SCSI query relies on that.
struct SerialEntry {
  bool found = false;
  std::string text;
};
using SerialTable = std::array<SerialEntry, kDrives>;

// Stores a serial in an entry; one longer than the table's field is dropped.
void Store(SerialEntry& e, const std::string& serial) {
  if (serial.size() > kMaxSerial) return;
  e.text = serial;
  // An empty serial leaves found false, so the next method still tries this drive.
  e.found = !serial.empty();
}

std::string DriveName(int i) { return "\\\\.\\PhysicalDrive" + std::to_string(i); }

// Closes the device at the end of each loop pass, so the many continue statements leak nothing. A
// copy would close the same handle twice, so don't pass it by value.
struct DeviceHandle {
  HANDLE h;
  explicit DeviceHandle(HANDLE v) : h(v) {}
  ~DeviceHandle() {
    if (ok()) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != 0; }
};

// The SMART identify of the first two methods: 1 found, 0 not, -1 a zero
// device map when zeroMapStops.
int SmartQuery(SerialTable& table, bool narrow, bool zeroMapStops) {
  int result = 0;
  for (int i = 0; i < kDrives; ++i) {
    if (table[size_t(i)].found) continue;
    DeviceHandle d(PlatOpenDevice(DriveName(i).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!d.ok()) continue;
    uint8_t version[24] = {0};
    DWORD got = 0;
    if (!DeviceIoControl(d.h, SMART_GET_VERSION, nullptr, 0, version, sizeof version, &got, nullptr)) continue;
    uint8_t map = version[3];
    if (map == 0) {
      // The -1 also replaces a 1 earned by an earlier drive, but serials already stored stay in
      // the table.
      if (zeroMapStops) return -1;
      continue;
    }
    uint8_t in[35] = {0};
    uint32_t bufferSize = 512;
    std::memcpy(in, &bufferSize, 4);
    in[5] = 1;                                  // sector count
    in[6] = 1;                                  // sector number
    // Bit 4 selects the second device of a pair: drives 0 and 2 give 0xA0, drives 1 and 3 give
    // 0xB0.
    in[9] = uint8_t(0xA0 | ((i & 1) << 4));     // drive/head
    // The upper half of the map has one bit per ATAPI device, so drive 2 tests 0x40. Wide mode
    // ignores these bits and always sends ID_CMD.
    in[10] = (narrow && (map & (0x10 << i))) ? ATAPI_ID_CMD : ID_CMD;
    in[12] = uint8_t(i);
    uint8_t out[531] = {0};
    if (!DeviceIoControl(d.h, SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out, &got, nullptr)) continue;
    // The 512 identify bytes follow a 16-byte output header: 4 bytes of buffer size and 12 of
    // driver status.
    Store(table[size_t(i)], IdentifySerial(std::span<const uint8_t>(out + 16, 512)));
    if (table[size_t(i)].found) result = 1;
  }
  return result;
}

int ReadPhysicalDriveInNT(SerialTable& t, bool narrow) { return SmartQuery(t, narrow, false); }
int ReadPhysicalDriveInNTWithAdminRights(SerialTable& t, bool narrow) { return SmartQuery(t, narrow, true); }

// Unlike SmartQuery, this needs the version call to succeed but doesn't look at the device map, so
// a zero map doesn't exclude a drive.
int ReadPhysicalDriveInNTUsingSmart(SerialTable& table) {
  int result = 0;
  for (int i = 0; i < kDrives; ++i) {
    if (table[size_t(i)].found) continue;
    DeviceHandle d(PlatOpenDevice(DriveName(i).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    if (!d.ok()) continue;
    uint8_t version[24] = {0};
    DWORD got = 0;
    if (!DeviceIoControl(d.h, SMART_GET_VERSION, nullptr, 0, version, sizeof version, &got, nullptr)) continue;
    uint8_t block[548] = {0};
    block[10] = ID_CMD;
    // One block serves as input and output, so the command bytes are overwritten by the answer;
    // the identify data ends at 16 + 512 = 528, within its 548 bytes.
    if (!DeviceIoControl(d.h, SMART_RCV_DRIVE_DATA, block, 36, block, sizeof block, &got, nullptr)) continue;
    Store(table[size_t(i)], IdentifySerial(std::span<const uint8_t>(block + 16, 512)));
    if (table[size_t(i)].found) result = 1;
  }
  return result;
}

// Asks the miniport drivers of two controllers for two devices each. Entries are indexed by the
// device number j alone, so this fills at most table[0] and table[1], and the first controller to
// give a serial for j keeps the entry.
int ReadIdeDriveAsScsiDriveInNT(SerialTable& table, bool narrow) {
  int result = 0;
  for (int c = 0; c < 2; ++c) {
    std::string name = "\\\\.\\Scsi" + std::to_string(c) + ":";
    DeviceHandle d(PlatOpenDevice(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!d.ok()) continue;
    for (int j = 0; j < 2; ++j) {
      if (table[size_t(j)].found) continue;
      uint8_t block[560] = {0};
      // The control header takes 28 bytes and length counts what follows it: 28 + 532 = 560, the
      // size of block. Changing one of these means changing the others.
      uint32_t header = 28, timeout = 10000, code = IOCTL_SCSI_MINIPORT_IDENTIFY, length = 532;
      std::memcpy(block, &header, 4);
      std::memcpy(block + 4, "SCSIDISK", 8);
      std::memcpy(block + 12, &timeout, 4);
      std::memcpy(block + 16, &code, 4);
      std::memcpy(block + 24, &length, 4);
      block[28 + 10] = ID_CMD;
      block[28 + 12] = uint8_t(j);
      DWORD got = 0;
      // Identify data starts at 28 + 16 = 44, so block[98] is its byte 54, in the word where the
      // model number begins; a zero there is taken as no drive.
      if (!DeviceIoControl(d.h, IOCTL_SCSI_MINIPORT, block, 63, block, sizeof block, &got, nullptr) || block[98] == 0)
        continue;
      std::string serial = IdentifySerial(std::span<const uint8_t>(block + 44, 512));
      bool known = false;
      // An empty serial equals the empty text of the unfilled entry j, so it counts as known and
      // changes nothing.
      for (const auto& e : table) known = known || e.text == serial;
      if (!known) {
        table[size_t(j)].text = serial.size() > kMaxSerial ? std::string() : serial;
        table[size_t(j)].found = !table[size_t(j)].text.empty();
      }
      // Counts a device that answered, even if its serial was already known or too long to keep.
      result = 1;
      if (narrow) return 1;
    }
  }
  return result;
}

// Opening with no access rights still permits property queries, so this can work where the read
// and write opens fail. It returns after the first drive it stores and leaves later ones unread.
int ReadPhysicalDriveInNTWithZeroRights(SerialTable& table) {
  for (int i = 0; i < kDrives; ++i) {
    if (table[size_t(i)].found) continue;
    DeviceHandle d(PlatOpenDevice(DriveName(i).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!d.ok()) continue;
    uint8_t query[12] = {0};  // StorageDeviceProperty, PropertyStandardQuery
    std::vector<uint8_t> buf(10000, 0);
    DWORD got = 0;
    if (!DeviceIoControl(d.h, IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, buf.data(), DWORD(buf.size()), &got,
                         nullptr))
      continue;
    int32_t serialOffset = 0;
    // Byte 24 of the device descriptor holds the offset of the serial number; 0 means the device
    // gave none, and DescriptorText then returns an empty text.
    std::memcpy(&serialOffset, buf.data() + 24, 4);
    std::string serial = DescriptorText(buf, serialOffset, true);
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // Accepts a serial with a letter or digit in its first or its 20th place; the size test keeps
    // serial[19] in range.
    if (!serial.empty() && (alnum(serial[0]) || (serial.size() >= 20 && alnum(serial[19])))) {
      Store(table[size_t(i)], serial);
      if (table[size_t(i)].found) return 1;
    }
  }
  return 0;
}

// Disk ports of Windows 9x need ring 0: this machine has none to give, so the
// 9x reader answers nothing.
int ReadAtaPortsWin9x(SerialTable&, bool) { return 0; }

// A failed call returns a value equal to neither platform constant and leaves major untouched, so
// callers must set major beforehand.
DWORD Platform(DWORD* major = nullptr) {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA(&v)) return DWORD(-1);
  if (major) *major = v.dwMajorVersion;
  return v.dwPlatformId;
}

void getHardDriveComputerID(SerialTable& table, bool narrow) {
  DWORD platform = Platform();
  if (platform == VER_PLATFORM_WIN32_NT) {
    ReadPhysicalDriveInNT(table, narrow);
    int c = ReadPhysicalDriveInNTWithAdminRights(table, narrow);
    // c tells whether the second call found a new drive, not whether the table has any. If the
    // first call already found drive 0 and nothing else answers, c is 0 and the remaining methods
    // still run for the other drives.
    if (!narrow || c < 1) {
      int d = ReadPhysicalDriveInNTUsingSmart(table);
      if (d < 1) ReadIdeDriveAsScsiDriveInNT(table, narrow);
    }
    ReadPhysicalDriveInNTWithZeroRights(table);
  } else if (platform == VER_PLATFORM_WIN32_WINDOWS) {
    ReadAtaPortsWin9x(table, narrow);
  }
}

// Gives 12 lower-case digits without separators: 00 1A 2B 3C 4D 5E becomes "001a2b3c4d5e". Six
// bytes are read, so address must have at least that many.
std::string MacText(const BYTE* address) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", address[0], address[1], address[2], address[3],
                address[4], address[5]);
  return text;
}

// The adapters as the IP helper gives them, room for 16 as on Windows; empty on failure.
std::vector<IP_ADAPTER_INFO> Adapters() {
  std::vector<IP_ADAPTER_INFO> buf(16);
  ULONG size = ULONG(buf.size() * sizeof(IP_ADAPTER_INFO));
  if (GetAdaptersInfo(buf.data(), &size) != ERROR_SUCCESS) return {};
  std::vector<IP_ADAPTER_INFO> out;
  for (const IP_ADAPTER_INFO* a = buf.data(); a; a = a->Next) out.push_back(*a);
  // The copied Next pointers lead into buf, which is freed on return; cleared, they can't be
  // followed by mistake.
  for (auto& a : out) a.Next = nullptr;
  return out;
}

// Requires an address other than all zeros and a gateway text that isn't empty.
bool Usable(const IP_ADAPTER_INFO& a) {
  std::string ip(a.IpAddressList.IpAddress, strnlen(a.IpAddressList.IpAddress, 16));
  std::string gw(a.GatewayList.IpAddress, strnlen(a.GatewayList.IpAddress, 16));
  return !ip.empty() && _stricmp(ip.c_str(), "0.0.0.0") != 0 && !gw.empty();
}

// The Linkage key's Route value: the adapters TCP/IP binds. A machine whose
// registry keeps no such value (no Linux host does) binds the adapters the IP
// helper lists, so they stand in for it, in the value's form.
std::string LinkageRoute(const std::vector<IP_ADAPTER_INFO>& adapters) {
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    char route[1024] = {0};
    // One byte less than the buffer is offered, so the last byte stays zero.
    DWORD size = sizeof route - 1, type = 0;
    LONG rc = RegQueryValueExA(key, "Route", nullptr, &type, reinterpret_cast<BYTE*>(route), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS) return std::string(route, std::min<size_t>(size, sizeof route - 1));
    // Just a missing value, or a key that didn't open, falls through to the adapter list; another
    // read error gives an empty text, which GetMacAddress turns into -1.
    if (rc != ERROR_FILE_NOT_FOUND) return {};
  }
  std::string route;
  for (const auto& a : adapters)
    route += "\"{" + std::string(a.AdapterName, strnlen(a.AdapterName, sizeof a.AdapterName)) + "}\" ";
  return route;
}

// Puts the first usable adapter in front. With three adapters of which index 1 is the first
// usable, wide mode lists 1, 0, 2 and narrow mode just 1. Without a usable one, wide mode keeps
// the list order and narrow mode adds nothing, yet both return 0.
int GetPCInfoFromSDK(bool narrow, int flags, ItemList& ips, ItemList& macs) {
  auto adapters = Adapters();
  if (adapters.empty()) return -1;
  auto add = [&](const IP_ADAPTER_INFO& a) {
    if (flags & 0x4) ips.Add(std::string_view(a.IpAddressList.IpAddress, strnlen(a.IpAddressList.IpAddress, 16)));
    if (flags & 0x2) macs.Add(MacText(a.Address));
  };
  // The size serves as "none found": it equals no index, so the wide loop below then skips no
  // adapter.
  size_t first = adapters.size();
  for (size_t i = 0; i < adapters.size() && first == adapters.size(); ++i)
    if (Usable(adapters[i])) first = i;
  if (narrow) {
    if (first < adapters.size()) add(adapters[first]);
    return 0;
  }
  if (first < adapters.size()) add(adapters[first]);
  for (size_t i = 0; i < adapters.size(); ++i)
    if (i != first) add(adapters[i]);
  return 0;
}

}  // namespace

// The serial is in words 10 to 19, bytes 20 to 39, with the two characters of each word swapped:
// bytes 'B', 'A' read as "AB".
std::string IdentifySerial(std::span<const uint8_t> identify) {
  std::string s;
  for (size_t w = 10; w < 20 && 2 * w + 1 < identify.size(); ++w) {
    char hi = char(identify[2 * w + 1]), lo = char(identify[2 * w]);
    if (hi == ' ') continue;
    s += hi;
    s += lo;
  }
  s.resize(std::strlen(s.c_str()));  // a zero byte ends the text
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Tries the text as hex digits first and falls back to the plain characters. With swap, "4241"
// decodes to "BA" and ends as "AB", while "WD-12" isn't hex and ends as "DW1-", its odd last
// character dropped.
std::string DescriptorText(std::span<const uint8_t> descriptor, int64_t offset, bool swap) {
  if (offset <= 0 || uint64_t(offset) >= descriptor.size()) return {};
  auto rest = descriptor.subspan(size_t(offset));
  std::string_view raw(reinterpret_cast<const char*>(rest.data()), rest.size());
  raw = raw.substr(0, raw.find('\0'));

  std::string text;
  bool hex = true, ended = false;
  int nibbles = 0;
  unsigned byte = 0;
  for (char ch : raw) {
    unsigned char c = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(ch)));
    // A space counts as the digit 0, so "3 " is read as 0x30.
    if (Space(c)) c = '0';
    if (!std::isxdigit(c)) {
      hex = false;
      break;
    }
    byte = byte * 16 + unsigned(std::isdigit(c) ? c - '0' : c - 'a' + 10);
    if (++nibbles == 2) {
      // An unprintable byte shows that the digits weren't encoded text: "0112" would start with
      // 0x01, so it is kept as the literal "0112".
      if (byte != 0 && !Printable(static_cast<unsigned char>(byte))) {
        hex = false;
        break;
      }
      ended = ended || byte == 0;  // a zero byte ends the text; the rest is still checked
      if (!ended) text += char(byte);
      nibbles = 0;
      byte = 0;
    }
  }
  if (!hex || raw.empty()) {
    text.clear();
    // One unprintable character rejects the whole text, not just that character.
    for (char ch : raw) {
      if (!Printable(static_cast<unsigned char>(ch))) {
        text.clear();
        break;
      }
      text += ch;
    }
  }
  if (swap) {
    for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
    if (text.size() % 2) text.pop_back();
  }
  // Trimming has to follow the swap, which can move a space to the edge: "A " turns into " A"
  // first.
  size_t b = 0;
  while (b < text.size() && Space(static_cast<unsigned char>(text[b]))) ++b;
  size_t e = text.size();
  while (e > b && Space(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// An item that would bring the list to kMaxList is dropped whole, separator included, and a
// shorter one may still fit later. any_ is set even for an empty or dropped item, so the next one
// still gets a separator before it.
void ItemList::Add(std::string_view item) {
  size_t sep = any_ ? sep_.size() : 0;
  any_ = true;
  if (text_.size() + sep + item.size() >= kMaxList) return;
  if (sep) text_ += sep_;
  text_ += item;
}

}  // namespace util::hw

// Bits 0x1, 0x2 and 0x4 ask for serials, MAC and IP addresses, and 0x100 for wide mode. The return
// value is 0 in all cases, so an empty out is the sign of failure. The caller must provide
// ZRQV_PCINFO_MAX bytes.
UTIL_API int ZRQV_GetUserPCInfo(int flags, const char* separator, char* out) {
  plat::GuardedVoid([&] {
    using namespace util::hw;
    if (!out) return;
    std::string sep = separator ? separator : "";
    out[0] = 0;
    if (sep.size() > kMaxSeparator) return;
    const bool narrow = !(flags & 0x100);
    std::string text;
    if (flags & 0x1) {
      SerialTable table;
      getHardDriveComputerID(table, narrow);
      text = "HDD_Serial=";
      bool first = true;
      for (const auto& e : table) {
        if (!e.found) continue;
        if (!first) text += sep;
        text += e.text;
        first = false;
      }
    }
    if (flags & 0x6) {
      if (flags & 0x1) text += "&";
      ItemList ips(sep), macs(sep);
      // The result is not needed: without adapters both lists stay empty and the labels "MAC=" and
      // "IP=" still appear.
      GetPCInfoFromSDK(narrow, flags, ips, macs);
      if (flags & 0x2) {
        text += "MAC=" + macs.text();
        if (flags & 0x4) text += "&";
      }
      if (flags & 0x4) text += "IP=" + ips.text();
    }
    // Bounded by construction: four serials of 127, two lists of 1,023, separators of 8.
    if (text.size() >= ZRQV_PCINFO_MAX) return;
    std::memcpy(out, text.c_str(), text.size() + 1);
  });
  return 0;
}

UTIL_API int GetMacAddress(char* out, int len) {
  return plat::Guarded(-1, [&] {
    using namespace util::hw;
    // 12 hex digits and the ending zero make 13; the zero comes from clearing the whole buffer, as
    // the copies below write just 12 bytes.
    if (!out || len < 13) return -1;
    std::memset(out, 0, size_t(len));
    DWORD major = 0;
    DWORD platform = Platform(&major);
    if (platform == VER_PLATFORM_WIN32_NT && major >= 4) {
      auto adapters = Adapters();
      if (adapters.empty()) return -1;
      const std::string route = LinkageRoute(adapters);
      std::string_view value(route);
      size_t open = value.find('{');
      // The route text is a gate: without a '{' and a later '}' the result is -1, but the names
      // inside aren't compared with the adapters.
      if (open == std::string_view::npos || value.find('}', open) == std::string_view::npos) return -1;
      for (const auto& a : adapters) {
        if (a.AddressLength > 0 && a.Type == MIB_IF_TYPE_ETHERNET &&
            std::strncmp(a.IpAddressList.IpAddress, "0.0.0.0", 16) != 0) {
          std::memcpy(out, MacText(a.Address).c_str(), 12);
          break;
        }
      }
      return out[0] ? 0 : -1;
    }
    NCB ncb{};
    UCHAR lanas[256] = {0};
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = lanas;
    ncb.ncb_length = sizeof lanas;
    Netbios(&ncb);
    ncb = NCB{};
    // NetBIOS wants an adapter reset before other commands are used on it, so this comes before
    // the status query.
    ncb.ncb_command = NCBRESET;
    ncb.ncb_lana_num = 0;
    Netbios(&ncb);
    ncb = NCB{};
    UCHAR status[600] = {0};
    ncb.ncb_command = NCBASTAT;
    ncb.ncb_lana_num = 0;
    // The name is '*' padded with spaces to 16 characters, which asks for the local adapter's
    // status; that answer begins with the six address bytes MacText reads.
    std::memcpy(ncb.ncb_callname, "*               ", NCBNAMSZ);
    ncb.ncb_buffer = status;
    ncb.ncb_length = sizeof status;
    if (Netbios(&ncb) == NRC_GOODRET) std::memcpy(out, MacText(status).c_str(), 12);
    return 0;
  });
}
