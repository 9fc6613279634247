// Device enumeration over a sysfs fixture in the machine root: hardware ids of
// devices and root hubs, interfaces left out, buffer sizes, the host's own tree.
#include <gtest/gtest.h>
#include <plat/handles.h>
#include <plat/registry.h>
#include <plat/setupapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace fs = std::filesystem;

namespace {

// Writes a small USB device tree under the scratch machine's root, one folder per device and one
// file per attribute, then checks how the SetupDi calls report it. The tree is written before the
// set is opened. List walks an open set by index and reads two properties of each device into
// Listed records, which the tests compare with Windows spellings. The second test writes no tree,
// so it can only check the form of what comes back. Each test destroys the set it opened.
void Device(const fs::path& root, const std::string& name, std::vector<std::pair<const char*, const char*>> attrs) {
  fs::path dir = root / "sys" / "bus" / "usb" / "devices" / name;
  fs::create_directories(dir);
  for (auto [k, v] : attrs) std::ofstream(dir / k) << v << "\n";
}

struct Listed {
  std::string firstId, enumerator;
  std::vector<std::string> ids;
};

std::vector<Listed> List(HDEVINFO set) {
  std::vector<Listed> out;
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  // The loop ends on the first failed call, whatever the reason. The check of the last error after
  // it tells the end of the list from a real failure, so no call that could change the error may
  // come in between.
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
    Listed l;
    BYTE buf[512];
    DWORD type = 0, need = 0;
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, &type, buf, sizeof buf, &need));
    EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
    // REG_MULTI_SZ holds strings that each end in a NUL, then one more NUL. A step of strlen + 1
    // lands on the next string or on that final NUL, which ends the loop.
    for (const char* p = reinterpret_cast<char*>(buf); *p; p += strlen(p) + 1) l.ids.push_back(p);
    l.firstId = l.ids.empty() ? "" : l.ids[0];
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_ENUMERATOR_NAME, &type, buf, sizeof buf, &need));
    l.enumerator = reinterpret_cast<char*>(buf);
    out.push_back(l);
  }
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
  return out;
}

TEST(SetupApi, ListsTheFixtureDevicesWithWindowsHardwareIds) {
  nimbra::test::ScratchMachine machine;
  Device(machine.root(), "usb1", {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"bcdDevice", "0601"}, {"version", " 2.00"}});
  Device(machine.root(), "1-2", {{"idVendor", "04e8"}, {"idProduct", "0007"}, {"bcdDevice", "0100"}, {"product", "Token"}});
  Device(machine.root(), "1-2:1.0", {{"bInterfaceClass", "0b"}});  // an interface: no device
  Device(machine.root(), "1-3", {{"idVendor", "zz"}, {"idProduct", "0001"}});  // unreadable ids: left out
  // Counted with the machine already up, so the comparison at the end covers only the handles of
  // the device set.
  size_t before = plat::OpenHandleCount();
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, 0, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  auto devices = List(set);
  ASSERT_EQ(devices.size(), 2u);
  // "1-2" comes first although "usb1" was written first: the list does not follow the order of
  // creation. The hex digits are upper-cased, 04e8 to 04E8.
  EXPECT_EQ(devices[0].firstId, "USB\\VID_04E8&PID_0007&REV_0100");
  EXPECT_EQ(devices[0].ids.size(), 2u);
  EXPECT_EQ(devices[1].firstId, "USB\\ROOT_HUB20&VID1D6B&PID0002&REV0601");
  for (const auto& d : devices) EXPECT_EQ(d.enumerator, "USB");

  // Too small a buffer tells the size it needs.
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  BYTE small[4];
  DWORD need = 0;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID, nullptr, small, sizeof small, &need));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // 30 and 21 characters plus three NULs, one after each string and one to close the list: 54
  // bytes.
  EXPECT_EQ(need, DWORD(strlen("USB\\VID_04E8&PID_0007&REV_0100") + strlen("USB\\VID_04E8&PID_0007") + 3));
  // Index 0 was valid a moment ago, so the refusal can only come from the wrong record size.
  d.cbSize = 4;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // The first call used up the handle; a second destroy must fail rather than release something
  // twice.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(plat::OpenHandleCount(), before);
}

TEST(SetupApi, WithoutAFixtureReadsTheHostTree) {
  nimbra::test::ScratchMachine machine;
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "USB", 0, DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  const auto devices = List(set);
  for (const auto& d : devices) {
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(d.firstId.rfind("USB\\", 0), 0u) << d.firstId;
    EXPECT_EQ(d.enumerator, "USB");
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // An enumerator other than USB gives no set at all, not an empty one, so there is nothing to
  // destroy here.
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, "PCI", 0, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  // A host without USB devices (a container) leaves the reading of devices unchecked: say so.
  if (devices.empty()) GTEST_SKIP() << "the host shows no USB device: only the empty tree was read";
}

}  // namespace
