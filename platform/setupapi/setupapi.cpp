// SetupAPI's device enumeration over the USB devices of sysfs. Each device
// folder gives its ids as short hex texts; Windows' hardware ids are built
// from them the way the USB hub driver names its children.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <plat/guard.h>
#include <plat/handles.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <plat/setupapi.h>

namespace fs = std::filesystem;

namespace plat::setupapi {
namespace {

struct Device {
  std::vector<std::string> hardwareIds;
  std::string description;
};

// A snapshot: the devices are read once when the set is made, so indexes and DevInst values stay
// valid for the life of the handle whatever is plugged in or out later.
struct DeviceSet : KernelObject {
  const char* kind() const override { return "device information set"; }
  std::vector<Device> devices;
};

// The error_code overload makes a missing or unreadable fixture folder count as "not there"
// instead of throwing.
fs::path UsbDevicesFolder() {
  fs::path fixture = MachineRoot() / "sys" / "bus" / "usb" / "devices";
  std::error_code ec;
  return fs::is_directory(fixture, ec) ? fixture : fs::path("/sys/bus/usb/devices");
}

// The first line of a small attribute file, trimmed; empty when absent.
std::string Attribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  line.resize(std::min<size_t>(line.size(), 256));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Attribute gives an empty string for a missing file, which fails the length test, so absent and
// malformed ids are handled alike.
bool Hex4(const std::string& s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::vector<Device> ReadDevices() {
  std::vector<Device> out;
  std::error_code ec;
  std::vector<fs::path> entries;
  // An error while opening or advancing ends the loop, so a machine without this folder gives an
  // empty list rather than a failure.
  for (fs::directory_iterator it(UsbDevicesFolder(), ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Directory order is unspecified; sorting by path gives the same device the same index from one
  // set to the next while the folders stay the same.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& dir : entries) {
    std::string vid = Upper(Attribute(dir, "idVendor")), pid = Upper(Attribute(dir, "idProduct"));
    if (!Hex4(vid) || !Hex4(pid)) continue;  // an interface, or no device
    std::string rev = Upper(Attribute(dir, "bcdDevice"));
    if (!Hex4(rev)) rev = "0000";
    Device d;
    // The rfind from position 0 is a prefix test: "usb1" is a root hub, "1-2" an ordinary device.
    if (dir.filename().string().rfind("usb", 0) == 0) {
      std::string version = Attribute(dir, "version");
      // A version of "3.00" gives "30" and "2.00" gives "20"; with neither digit, as in "1.10",
      // the suffix stays empty and the id is plain ROOT_HUB.
      std::string kind = version.find('3') != std::string::npos ? "30" : version.find('2') != std::string::npos ? "20" : "";
      std::string tail = "&VID" + vid + "&PID" + pid + "&REV" + rev;
      d.hardwareIds = {"USB\\ROOT_HUB" + kind + tail, "USB\\ROOT_HUB" + kind};
    } else {
      // The most specific id comes first, then the same one without its revision, so a caller
      // reading only the first string gets all three numbers.
      d.hardwareIds = {"USB\\VID_" + vid + "&PID_" + pid + "&REV_" + rev, "USB\\VID_" + vid + "&PID_" + pid};
    }
    d.description = Attribute(dir, "product");
    if (d.description.empty()) d.description = "USB Device";
    out.push_back(std::move(d));
  }
  return out;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BOOL Property(const Device& d, DWORD property, LPDWORD regType, LPBYTE buffer, DWORD size, LPDWORD required) {
  std::string value;
  DWORD type = REG_SZ;
  if (property == SPDRP_HARDWAREID) {
    // Each id carries its own terminator; the one added below for every property then closes the
    // list. Ids "A" and "BC" become A, NUL, B, C, NUL, NUL: 6 bytes.
    for (const auto& id : d.hardwareIds) value.append(id).push_back('\0');
    type = REG_MULTI_SZ;
  } else if (property == SPDRP_ENUMERATOR_NAME) {
    value = "USB";
  } else if (property == SPDRP_DEVICEDESC) {
    value = d.description;
  } else {
    return Fail(ERROR_INVALID_DATA);
  }
  value.push_back('\0');
  // Size and type are stored before the buffer is checked, so a caller can ask with a null buffer,
  // allocate what is reported and call again. The size includes the terminators: "USB" needs 4.
  if (required) *required = DWORD(value.size());
  if (regType) *regType = type;
  if (!buffer || size < value.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, value.data(), value.size());
  return TRUE;
}

}  // namespace
}  // namespace plat::setupapi

using namespace plat::setupapi;

PLAT_API HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND, DWORD flags) {
  return plat::Guarded<HDEVINFO>(INVALID_HANDLE_VALUE, [&]() -> HDEVINFO {
    bool usb = enumerator && Upper(std::string(enumerator, strnlen(enumerator, 64))) == "USB";
    auto set = std::make_shared<DeviceSet>();
    // Only USB devices are known here: any other enumerator or a class of
    // its own gives an empty set, as on a machine without such devices.
    if ((flags & DIGCF_DEVICEINTERFACE) || (enumerator && *enumerator && !usb)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    // A class GUID given without DIGCF_ALLCLASSES or the USB enumerator leaves the set empty, and
    // enumeration then ends at index 0.
    if ((flags & DIGCF_ALLCLASSES) || usb || !classGuid) set->devices = ReadDevices();
    return plat::AllocHandle(set);
  });
}

PLAT_API BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    auto s = plat::HandleAs<DeviceSet>(set);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_PARAMETER);
    if (index >= s->devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
    std::memset(&data->ClassGuid, 0, sizeof data->ClassGuid);
    // DevInst is the index plus one, so 0 can never name a device; the property call subtracts the
    // one again.
    data->DevInst = index + 1;
    data->Reserved = 0;
    return TRUE;
  });
}

PLAT_API BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, LPDWORD regType,
                                                LPBYTE buffer, DWORD size, LPDWORD required) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    auto s = plat::HandleAs<DeviceSet>(set);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    // DevInst comes back from the caller, so it is checked against this set's size before it is
    // used as an index.
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst == 0 || data->DevInst > s->devices.size())
      return Fail(ERROR_INVALID_PARAMETER);
    return Property(s->devices[data->DevInst - 1], property, regType, buffer, size, required);
  });
}

PLAT_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    // The type check comes first so that a handle which is not a device set is refused here and
    // not released.
    if (!plat::HandleAs<DeviceSet>(set)) return Fail(ERROR_INVALID_HANDLE);
    return plat::ReleaseHandle(set) ? TRUE : FALSE;
  });
}
