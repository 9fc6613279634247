// Hardware queries over the machine's [hardware] fixture or the host.
#include <plat/hardware.h>
#include <plat/handles.h>
#include <plat/hostio.h>
#include <plat/machine.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace plat {
namespace {

// The hardware map is the one source that Key reads and HasFixture tests. Nothing here caches an
// answer, so each query looks the map or the host up again.
const std::map<std::string, std::string>& Fixture() { return Machine().hardware; }
// A single entry of whatever kind turns the host off for disks and adapters alike: with just
// adapter0.mac set, DriveExists finds no drive, and with just disk0.ata set, GetAdaptersInfo
// answers ERROR_NO_DATA.
bool HasFixture() { return !Fixture().empty(); }

// A key that is present with an empty value differs from a missing one: an empty diskN.ata still
// makes the drive exist and gives an IDENTIFY serial of blanks.
std::optional<std::string> Key(const std::string& key) {
  const auto& hw = Fixture();
  auto it = hw.find(key);
  if (it == hw.end()) return std::nullopt;
  return it->second;
}

std::string Disk(int i, const char* field) { return "disk" + std::to_string(i) + "." + field; }

// A host folder the disk queries read, or the machine root's copy of it
// (sys/block, run/udev/data) where a test made one.
fs::path HostFolder(const char* relative) {
  // The choice is made per folder, so a test may supply sys/block and still read the host's
  // run/udev/data. The error_code form turns a failed check into the host path rather than an
  // exception.
  fs::path copy = MachineRoot() / relative;
  std::error_code ec;
  return fs::is_directory(copy, ec) ? copy : fs::path("/") / relative;
}

// The host's disks in name order, partitions and virtual devices left out.
std::vector<std::string> HostDisks() {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be read ends the walk without throwing. The list then holds what was
  // gathered so far, possibly nothing, and DriveExists treats the absent entries as absent drives.
  for (fs::directory_iterator it(HostFolder("sys/block"), ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // rfind with position 0 matches at the start of the name alone, so these are prefix tests.
    if (n.rfind("loop", 0) == 0 || n.rfind("ram", 0) == 0 || n.rfind("zram", 0) == 0 || n.rfind("dm-", 0) == 0 ||
        n.rfind("sr", 0) == 0 || n.rfind("md", 0) == 0 || n.rfind("nbd", 0) == 0)
      continue;
    out.push_back(n);
  }
  // Directory order is unspecified, and a drive number is an index into this list, so DriveExists
  // and StorageDescriptor rely on the sort to mean the same disk. The order is by text: with
  // nvme0n1 and sda present, PhysicalDrive0 is nvme0n1 and PhysicalDrive1 is sda.
  std::sort(out.begin(), out.end());
  return out;
}

// An unreadable file and a blank first line both give an empty string, so callers test for empty
// and nothing else. Leading blanks are kept; HostSerial strips them itself.
std::string FirstLine(const fs::path& p) {
  auto text = ReadHostFile(p);
  if (!text) return {};
  std::string s = text->substr(0, text->find('\n'));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A disk's serial as the host's tools show it: the kernel's serial attribute
// (virtio, NVMe), else the device database's (SATA and SCSI disks have no
// attribute): ID_SCSI_SERIAL, then ID_SERIAL_SHORT, as lsblk takes them.
std::string HostSerial(const fs::path& dev) {
  for (const char* attr : {"device/serial", "serial"}) {
    std::string s = FirstLine(dev / attr);
    // An attribute made up of blanks counts as absent, and the search goes on to the next source.
    size_t b = s.find_first_not_of(' ');
    if (b != std::string::npos) return s.substr(b);
  }
  const std::string number = FirstLine(dev / "dev");  // major:minor
  // The number becomes part of a file name, for example 8:0 gives b8:0, so text with a slash,
  // which would lead to another folder, is refused.
  if (number.empty() || number.find('/') != std::string::npos) return {};
  auto text = ReadHostFile(HostFolder("run/udev/data") / ("b" + number));
  if (!text) return {};
  std::string found;
  for (const char* key : {"E:ID_SCSI_SERIAL=", "E:ID_SERIAL_SHORT="}) {
    // The stream is made anew for each key so that the search restarts at the top: the order of
    // the keys decides, not the order of the lines in the file. An entry with an empty value does
    // not end the search.
    std::istringstream in(*text);
    for (std::string line; found.empty() && std::getline(in, line);)
      if (line.rfind(key, 0) == 0) found = line.substr(std::strlen(key));
    if (!found.empty()) break;
  }
  return found;
}

// A serial as an ATA disk's descriptor carries it on Windows: the text with
// its byte pairs swapped, in hex digits; the descriptor's reader swaps back.
std::string DescriptorSerial(std::string serial) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  // The padding completes the last pair, which the swap needs. "ABC" becomes "ABC ", is swapped to
  // "BA C", and comes out as 42412043.
  if (serial.size() % 2) serial += ' ';
  std::string out;
  for (size_t i = 0; i + 1 < serial.size(); i += 2)
    for (char c : {serial[i + 1], serial[i]}) {
      // Without the unsigned cast a character above 127 could be negative where char is signed,
      // and would index outside the digit table.
      out += kHexDigits[static_cast<unsigned char>(c) >> 4];
      out += kHexDigits[static_cast<unsigned char>(c) & 15];
    }
  return out;
}

// What a handle from PlatOpenDevice stands for. For Drive the index is the disk number itself; for
// Scsi it is a controller number, which covers disks 2 * index and 2 * index + 1.
struct Device : KernelObject {
  enum class Kind { Drive, Scsi } type;
  int index;
  Device(Kind k, int i) : type(k), index(i) {}
  const char* kind() const override { return "device"; }
};

// "\\.\PhysicalDriveN" or "\\.\ScsiN:".
std::optional<Device> ParseName(const char* name) {
  if (!name) return std::nullopt;
  std::string n = name;
  // Both spellings of the prefix are four characters long, hence the fixed cut. The prefix is
  // optional: a bare PhysicalDrive0 parses too.
  for (const char* prefix : {"\\\\.\\", "//./"})
    if (n.rfind(prefix, 0) == 0) n = n.substr(4);
  std::string lower = n;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto number = [](const std::string& s) -> std::optional<int> {
    // One or two digits are accepted, so numbers run from 0 to 99 and stoi cannot overflow. A
    // sign, a blank or a trailing character rejects the name.
    if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
    return std::stoi(s);
  };
  if (lower.rfind("physicaldrive", 0) == 0) {
    if (auto i = number(lower.substr(13))) return Device(Device::Kind::Drive, *i);
  } else if (lower.rfind("scsi", 0) == 0 && lower.size() > 5 && lower.back() == ':') {
    // The length taken leaves out the four letters and the colon: "scsi1:" has six characters, so
    // one is taken, "1". The size test above keeps "scsi:" out.
    if (auto i = number(lower.substr(4, lower.size() - 5))) return Device(Device::Kind::Scsi, *i);
  }
  return std::nullopt;
}

bool DriveExists(int i) {
  // One of these three keys is enough. diskN.scsi or diskN.open alone does not make a physical
  // drive.
  if (HasFixture()) return Key(Disk(i, "ata")) || Key(Disk(i, "map")) || Key(Disk(i, "descriptor"));
  return i < int(HostDisks().size());
}

// The 512-byte IDENTIFY block of a disk whose serial field holds text, laid
// out as ATA does: each word's high byte is the first of its two characters.
void IdentifyBlock(const std::string& serial, uint8_t* block) {
  std::memset(block, 0, 512);
  // Writes text into a run of 16-bit words, low byte first in memory, padded with blanks and cut
  // at the field's end. Serial "ABC" at word 10 gives bytes 20 to 23 as 'B', 'A', blank, 'C'.
  auto put = [&](int firstWord, int words, const std::string& text) {
    for (int w = 0; w < words; ++w) {
      char hi = size_t(2 * w) < text.size() ? text[size_t(2 * w)] : ' ';
      char lo = size_t(2 * w + 1) < text.size() ? text[size_t(2 * w + 1)] : ' ';
      block[2 * (firstWord + w)] = uint8_t(lo);
      block[2 * (firstWord + w) + 1] = uint8_t(hi);
    }
  };
  // Ten words hold 20 characters, bytes 20 to 39; the model's twenty words hold 40, bytes 54 to
  // 93.
  put(10, 10, serial);
  put(27, 20, "NIMBRA VIRTUAL DISK");
}

BOOL Fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

// Answers from diskN.map alone, so on a machine without a fixture this fails with
// ERROR_NOT_SUPPORTED even for a drive that opened.
BOOL SmartVersion(int drive, uint8_t* out, DWORD out_size, LPDWORD returned) {
  auto map = Key(Disk(drive, "map"));
  if (!map || out_size < 24) return Fail(ERROR_NOT_SUPPORTED);
  std::memset(out, 0, 24);
  out[0] = 1;  // version
  out[1] = 1;  // revision
  // Base 0 lets the fixture write the map in decimal or as 0x hex; the low byte of the number is
  // what is stored.
  out[3] = uint8_t(std::strtoul(map->c_str(), nullptr, 0));
  out[4] = 7;  // capabilities: ATA, ATAPI, SMART
  if (returned) *returned = 24;
  return TRUE;
}

// SENDCMDINPARAMS at in: the command register is byte 10, the drive number byte 12.
BOOL SmartIdentify(int drive, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size, LPDWORD returned) {
  auto ata = Key(Disk(drive, "ata"));
  // Both ata and map are required, so a fixture can give a disk a serial and still have it refuse
  // this route. The output is a 16-byte head followed by the 512-byte block, 528 bytes in all.
  if (!ata || !Key(Disk(drive, "map")) || in_size < 13 || out_size < 16 + 512) return Fail(ERROR_NOT_SUPPORTED);
  if (in[10] != ID_CMD && in[10] != ATAPI_ID_CMD) return Fail(ERROR_INVALID_PARAMETER);
  std::memset(out, 0, 16);
  // The head starts with the size of the data after it; its remaining 12 bytes stay zero, which
  // reports no driver error.
  uint32_t size = 512;
  std::memcpy(out, &size, 4);
  IdentifyBlock(*ata, out + 16);
  if (returned) *returned = 16 + 512;
  return TRUE;
}

// SRB_IO_CONTROL (28 bytes) then SENDCMDINPARAMS; IDENTIFY answered at byte 44.
BOOL ScsiIdentify(int controller, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size, LPDWORD returned) {
  // The sizes are checked before the signature is compared, because the compare and the reads
  // below go as far as input byte 40.
  if (in_size < 28 + 13 || out_size < 44 + 512 || std::memcmp(in + 4, "SCSIDISK", 8) != 0) return Fail(ERROR_INVALID_PARAMETER);
  uint32_t code = 0;
  std::memcpy(&code, in + 16, 4);
  // Two disks per controller, the numbering PlatOpenDevice also uses: controller 1 with drive byte
  // 1 is disk 3.
  int drive = controller * 2 + in[28 + 12];
  auto ata = Key(Disk(drive, "ata"));
  if (code != IOCTL_SCSI_MINIPORT_IDENTIFY || in[28 + 10] != ID_CMD || !ata || Key(Disk(drive, "scsi")).value_or("0") != "1")
    return Fail(ERROR_NOT_SUPPORTED);
  // The first 28 bytes of the output are left as they were. Input is no longer read from here on,
  // so the caller may pass one buffer for both directions.
  std::memset(out + 28, 0, 16);
  IdentifyBlock(*ata, out + 44);
  if (returned) *returned = 44 + 512;
  return TRUE;
}

// A STORAGE_DEVICE_DESCRIPTOR whose texts follow its 40-byte head.
BOOL StorageDescriptor(int drive, uint8_t* out, DWORD out_size, LPDWORD returned) {
  std::string vendor, product, revision, serial;
  if (HasFixture()) {
    auto d = Key(Disk(drive, "descriptor"));
    if (!d) return Fail(ERROR_NOT_SUPPORTED);
    // A fixture's serial goes out exactly as written. The pair swap and hex coding of
    // DescriptorSerial are applied to host serials alone, so a fixture must hold the coded form if
    // its reader expects that.
    serial = *d, vendor = "NIMBRA", product = "VIRTUAL DISK", revision = "1.0";
  } else {
    auto disks = HostDisks();
    // The disk list is read again on each call, so a disk that was there at opening may be gone by
    // now.
    if (drive >= int(disks.size())) return Fail(ERROR_FILE_NOT_FOUND);
    fs::path dev = HostFolder("sys/block") / disks[size_t(drive)];
    serial = HostSerial(dev);
    if (!serial.empty()) serial = DescriptorSerial(serial);
    vendor = FirstLine(dev / "device" / "vendor");
    product = FirstLine(dev / "device" / "model");
    revision = FirstLine(dev / "device" / "rev");
  }
  std::string texts;
  uint32_t offsets[4];
  const std::string* parts[4] = {&vendor, &product, &revision, &serial};
  for (int i = 0; i < 4; ++i) {
    // Offset 0 tells the reader that a text is absent. With the fixture's texts, vendor starts at
    // 40, product at 47, revision at 60 and serial at 64, each one past the previous terminator.
    offsets[i] = parts[i]->empty() ? 0 : uint32_t(40 + texts.size());
    if (!parts[i]->empty()) texts += *parts[i] + '\0';
  }
  // Nothing is written when the texts do not fit, and the size needed is not reported back.
  if (out_size < 40 + texts.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memset(out, 0, 40);
  uint32_t version = 40, size = uint32_t(40 + texts.size());
  std::memcpy(out, &version, 4);
  std::memcpy(out + 4, &size, 4);
  // The four offsets lie side by side from byte 12, so the order of parts above must stay vendor,
  // product, revision, serial.
  std::memcpy(out + 12, offsets, sizeof offsets);
  std::memcpy(out + 40, texts.data(), texts.size());
  if (returned) *returned = size;
  return TRUE;
}

struct Adapter {
  std::string name, ip, gateway;
  std::vector<uint8_t> mac;
  UINT type = MIB_IF_TYPE_ETHERNET;
  // Kept apart from mac.size() so that a fixture can report an address length that differs from
  // the bytes it supplies.
  UINT addrlen = 0;
};

std::vector<uint8_t> ParseMac(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Separators were dropped above, so 02:1A and 02-1a parse alike. An odd last digit is ignored,
  // and bytes beyond MAX_ADAPTER_ADDRESS_LENGTH are cut.
  for (size_t i = 0; i + 1 < digits.size() && out.size() < MAX_ADAPTER_ADDRESS_LENGTH; i += 2)
    out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<Adapter> FixtureAdapters() {
  std::vector<Adapter> out;
  for (int i = 0;; ++i) {
    std::string p = "adapter" + std::to_string(i) + ".";
    auto mac = Key(p + "mac");
    auto ip = Key(p + "ip");
    // The numbering must have no gaps: with adapter0 and adapter2 defined, the loop stops at 1 and
    // adapter2 is not seen.
    if (!mac && !ip) break;
    Adapter a;
    a.name = Key(p + "name").value_or("{ADAPTER-" + std::to_string(i) + "}");
    a.ip = ip.value_or("");
    a.gateway = Key(p + "gateway").value_or("");
    a.mac = ParseMac(mac.value_or(""));
    a.type = UINT(std::strtoul(Key(p + "type").value_or("6").c_str(), nullptr, 0));
    a.addrlen = UINT(std::strtoul(Key(p + "addrlen").value_or(std::to_string(a.mac.size())).c_str(), nullptr, 0));
    out.push_back(a);
  }
  return out;
}

// Default gateways by interface from /proc/net/route (little-endian hex).
std::map<std::string, std::string> HostGateways() {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  // The first line holds the column headings.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string iface, dest, gw;
    // An all-zero destination marks a default route. The first one listed for an interface wins;
    // later ones are skipped.
    if (!(ss >> iface >> dest >> gw) || dest != "00000000" || out.count(iface)) continue;
    in_addr a{};
    // The kernel prints the address as a host-order number, so on a little-endian machine the last
    // hex pair is the first octet, and storing the number back restores network order.
    a.s_addr = uint32_t(std::strtoul(gw.c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, text, sizeof text);
    out[iface] = text;
  }
  return out;
}

std::vector<Adapter> HostAdapters() {
  std::map<std::string, std::string> ips;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* p = list; p; p = p->ifa_next) {
      // An interface may come without an address, and once for each address it has; the first IPv4
      // one is kept.
      if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || ips.count(p->ifa_name)) continue;
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, text, sizeof text);
      ips[p->ifa_name] = text;
    }
    freeifaddrs(list);
  }
  auto gateways = HostGateways();
  std::vector<std::pair<int, Adapter>> found;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    Adapter a;
    a.name = it->path().filename().string();
    if (a.name == "lo") continue;
    a.mac = ParseMac(FirstLine(it->path() / "address"));
    a.addrlen = UINT(a.mac.size());
    // Type 1 is the kernel's number for Ethernet; other types are reported as 71.
    a.type = FirstLine(it->path() / "type") == "1" ? MIB_IF_TYPE_ETHERNET : 71;
    // An interface without an IPv4 address is still listed, with this placeholder.
    a.ip = ips.count(a.name) ? ips[a.name] : "0.0.0.0";
    a.gateway = gateways.count(a.name) ? gateways[a.name] : "";
    found.emplace_back(std::atoi(FirstLine(it->path() / "ifindex").c_str()), a);
  }
  // Directory order is unspecified, so the kernel's interface index gives a stable order. An
  // unreadable index counts as 0 and sorts first.
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Adapter> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Taking the array by reference keeps its size, so sizeof is 16 and longer text is cut to 15
// characters plus the terminator.
void Put(char (&field)[16], const std::string& text) { std::snprintf(field, sizeof field, "%s", text.c_str()); }

}  // namespace
}  // namespace plat

PLAT_API HANDLE PlatOpenDevice(LPCSTR name, DWORD, DWORD) {
  auto dev = plat::ParseName(name);
  bool exists = false;
  // Setting diskN.open to 0 makes an existing drive fail to open; without the key it opens.
  if (dev && dev->type == plat::Device::Kind::Drive)
    exists = plat::DriveExists(dev->index) && plat::Key(plat::Disk(dev->index, "open")).value_or("1") != "0";
  // A controller opens when at least one of its two disks has scsi set to 1, and only under a
  // fixture.
  if (dev && dev->type == plat::Device::Kind::Scsi && plat::HasFixture())
    for (int j = 0; j < 2; ++j) exists = exists || plat::Key(plat::Disk(dev->index * 2 + j, "scsi")).value_or("0") == "1";
  if (!exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return plat::AllocHandle(std::make_shared<plat::Device>(*dev));
}

PLAT_API BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                              LPDWORD returned, LPVOID) {
  auto dev = plat::HandleAs<plat::Device>(device);
  if (!dev) return plat::Fail(ERROR_INVALID_HANDLE);
  // Cleared up front so that a failing request reports zero bytes; the handlers set it on success.
  if (returned) *returned = 0;
  auto* o = static_cast<uint8_t*>(out);
  const auto* i = static_cast<const uint8_t*>(in);
  if (!o) return plat::Fail(ERROR_INVALID_PARAMETER);
  if (dev->type == plat::Device::Kind::Scsi)
    return code == IOCTL_SCSI_MINIPORT && i ? plat::ScsiIdentify(dev->index, i, in_size, o, out_size, returned)
                                            : plat::Fail(ERROR_NOT_SUPPORTED);
  switch (code) {
    case SMART_GET_VERSION:
      return plat::SmartVersion(dev->index, o, out_size, returned);
    case SMART_RCV_DRIVE_DATA:
      return i ? plat::SmartIdentify(dev->index, i, in_size, o, out_size, returned) : plat::Fail(ERROR_INVALID_PARAMETER);
    case IOCTL_STORAGE_QUERY_PROPERTY:
      return plat::StorageDescriptor(dev->index, o, out_size, returned);
    default:
      return plat::Fail(ERROR_NOT_SUPPORTED);
  }
}

PLAT_API DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  auto adapters = plat::HasFixture() ? plat::FixtureAdapters() : plat::HostAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  ULONG need = ULONG(adapters.size() * sizeof(IP_ADAPTER_INFO));
  // The usual two-step call: the first learns the size, the second fills the buffer. The adapters
  // are gathered anew each time, so the needed size can change in between.
  if (!info || *size < need) {
    *size = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  // Fields not set below, such as the DHCP, WINS and lease ones, read as zero.
  std::memset(info, 0, need);
  for (size_t k = 0; k < adapters.size(); ++k) {
    const auto& a = adapters[k];
    IP_ADAPTER_INFO& r = info[k];
    // Next and CurrentIpAddress point into the caller's own buffer, so a copy of that buffer would
    // still refer to the first one.
    r.Next = k + 1 < adapters.size() ? &info[k + 1] : nullptr;
    r.ComboIndex = r.Index = DWORD(k + 1);
    std::snprintf(r.AdapterName, sizeof r.AdapterName, "%s", a.name.c_str());
    std::snprintf(r.Description, sizeof r.Description, "%s", a.name.c_str());
    // The reported length comes from addrlen, the copied bytes from mac; both are capped at the
    // size of the Address field.
    r.AddressLength = std::min<UINT>(a.addrlen, MAX_ADAPTER_ADDRESS_LENGTH);
    std::memcpy(r.Address, a.mac.data(), std::min<size_t>(a.mac.size(), MAX_ADAPTER_ADDRESS_LENGTH));
    r.Type = a.type;
    plat::Put(r.IpAddressList.IpAddress, a.ip);
    plat::Put(r.IpAddressList.IpMask, a.ip.empty() ? "" : "255.255.255.0");
    plat::Put(r.GatewayList.IpAddress, a.gateway);
    r.CurrentIpAddress = &r.IpAddressList;
  }
  return ERROR_SUCCESS;
}

PLAT_API UCHAR Netbios(PNCB ncb) {
  if (!ncb) return NRC_BRIDGE;
  auto mac = plat::Key("netbios.mac");
  // Whatever is not answered below keeps this code: no netbios.mac key, another LANA, an unknown
  // command or a status buffer that is too small.
  UCHAR rc = NRC_BRIDGE;
  if (mac && ncb->ncb_lana_num == 0) {
    switch (ncb->ncb_command) {
      case NCBENUM:
        // Without room for the list the command still succeeds and writes nothing.
        if (ncb->ncb_buffer && ncb->ncb_length >= 2) {
          ncb->ncb_buffer[0] = 1;  // one LANA: 0
          ncb->ncb_buffer[1] = 0;
        }
        rc = NRC_GOODRET;
        break;
      case NCBRESET:
        rc = NRC_GOODRET;
        break;
      case NCBASTAT: {
        auto bytes = plat::ParseMac(*mac);
        // The address needs six whole bytes; a shorter netbios.mac fails the request rather than
        // giving a partial address.
        if (ncb->ncb_buffer && ncb->ncb_length >= 60 && bytes.size() >= 6) {
          std::memset(ncb->ncb_buffer, 0, 60);
          std::memcpy(ncb->ncb_buffer, bytes.data(), 6);
          rc = NRC_GOODRET;
        }
        break;
      }
      default:
        break;
    }
  }
  ncb->ncb_retcode = rc;
  return rc;
}
