// The PC identification text and the MAC address over the machine's hardware
// fixture, the identify and descriptor texts, and the host back end against
// what `ip` reports.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/registry.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "system/hardware_id.h"

namespace {

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
using Hw = std::map<std::string, std::string>;

// An IDENTIFY block whose serial field holds text as ATA lays it out.
std::vector<uint8_t> Identify(const std::string& serial) {
  std::vector<uint8_t> b(512, 0);
  // The serial takes words 10 to 19, bytes 20 to 39, with the first character of each pair in the
  // high byte at the odd offset. For "WD" the W goes to b[21] and the D to b[20]. Shorter text is
  // padded with blanks, and anything past 20 characters is left out.
  for (int w = 0; w < 10; ++w) {
    b[size_t(2 * (10 + w) + 1)] = uint8_t(size_t(2 * w) < serial.size() ? serial[size_t(2 * w)] : ' ');
    b[size_t(2 * (10 + w))] = uint8_t(size_t(2 * w + 1) < serial.size() ? serial[size_t(2 * w + 1)] : ' ');
  }
  return b;
}

// "AB AC" fills the words "AB", " A" and "C ". A word that starts with a blank is dropped whole,
// so the second A disappears and "ABC" remains.
TEST(IdentifySerial, WordsHighByteFirstBlankWordsDropped) {
  EXPECT_EQ(util::hw::IdentifySerial(Identify("WD-WMC1234567")), "WD-WMC1234567");
  EXPECT_EQ(util::hw::IdentifySerial(Identify("AB AC")), "ABC");  // word " A" lost with its letter
  EXPECT_EQ(util::hw::IdentifySerial(Identify("      S123")), "S123");  // leading blank words
  EXPECT_EQ(util::hw::IdentifySerial(Identify("12345678901234567890XYZ")), "12345678901234567890");
  EXPECT_EQ(util::hw::IdentifySerial(Identify("")), "");
  // The serial starts at byte 20, so a block of 30 bytes holds ten of its characters.
  EXPECT_EQ(util::hw::IdentifySerial(std::vector<uint8_t>(30, 'A')), "AAAAAAAAAA");  // a short block: what it holds
}

// Text made of hex digit pairs is decoded first and used if the bytes are printable; otherwise the
// raw text stands. "5357" decodes to "SW" and swaps to "WS". "4107" would contain the byte 0x07,
// so it stays "4107". In "41 0" the blank reads as a zero digit, giving 0x41 0x00, and the zero
// byte ends the text after "A".
TEST(DescriptorText, HexFallbackSwapAndTrim) {
  struct Row {
    const char* name;
    std::string raw;
    bool swap;
    const char* want;
  } rows[] = {
      {"forty hex digits", "5357443041323132333435363738393031323334", true, "WS0D2A21436587092143"},
      {"hex unswapped", "4142434420", false, "ABCD"},
      {"blanks count as zero digits", "41 0", false, "A"},
      {"plain text falls back", "WD-WMC123", false, "WD-WMC123"},
      {"plain text swapped, odd length loses its last", "ABCDE", true, "BADC"},
      {"hex byte not printable falls back", "4107", false, "4107"},
      {"unprintable text", "AB\x01" "CD", false, ""},
      {"white space cut", "  A B  ", false, "A B"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The text sits at offset 40 and one zero byte is left behind it as its terminator.
    std::vector<uint8_t> d(40 + row.raw.size() + 1, 0);
    std::memcpy(d.data() + 40, row.raw.data(), row.raw.size());
    EXPECT_EQ(util::hw::DescriptorText(d, 40, row.swap), row.want);
  }
  std::vector<uint8_t> d(50, 'A');
  // An offset of zero, a negative one and one at the end of the block all give empty text.
  EXPECT_EQ(util::hw::DescriptorText(d, 0, false), "");
  EXPECT_EQ(util::hw::DescriptorText(d, -4, false), "");
  EXPECT_EQ(util::hw::DescriptorText(d, 50, false), "");
  EXPECT_EQ(util::hw::DescriptorText(d, 45, false), "AAAAA");  // ends with the block
}

// Each further item costs 12 characters plus the 8 of the separator. 51 items make 51*12 + 50*8 =
// 1012, and a 52nd would make 1032, so the list stops there.
TEST(ItemList, NeverReaches1024CountingTheRealSeparator) {
  util::hw::ItemList list("--------");
  for (int i = 0; i < 100; ++i) list.Add("0123456789ab");
  EXPECT_LT(list.text().size(), 1024u);
  EXPECT_GE(list.text().size() + 20, 1024u);  // filled as far as an item fits
  util::hw::ItemList one(",");
  // 1022 characters, the comma and "y" would make exactly 1024, which is refused. The size stays
  // at 1022, so no separator is left hanging at the end either.
  one.Add(std::string(1022, 'x'));
  one.Add("y");
  EXPECT_EQ(one.text().size(), 1022u);
}

// Replaces the machine's whole hardware table, applies it and returns the text. With an empty
// table the host back end answers instead. The call is expected to return 0 even where a row wants
// empty text, such as the one with a separator that is too long.
std::string PcInfo(ScratchMachine& m, const Hw& hw, int flags, const char* sep = ",") {
  m.config().hardware = hw;
  m.Apply();
  std::vector<char> out(ZRQV_PCINFO_MAX, '#');
  // The first byte is zeroed so that a call that writes nothing reads as empty text, while the '#'
  // filling makes a missing terminator visible in the result.
  out[0] = 0;
  EXPECT_EQ(ZRQV_GetUserPCInfo(flags, sep, out.data()), 0);
  return out.data();
}

Hw Adapters(std::initializer_list<std::tuple<const char*, const char*, const char*>> list) {
  Hw hw;
  int i = 0;
  for (const auto& [mac, ip, gw] : list) {
    std::string p = "adapter" + std::to_string(i++) + ".";
    hw[p + "mac"] = mac;
    hw[p + "ip"] = ip;
    // An empty gateway leaves the key out altogether, which is how a row describes an adapter
    // without one.
    if (*gw) hw[p + "gateway"] = gw;
  }
  return hw;
}

// The flags are bits: 0x1 disk serials, 0x2 MAC, 0x4 IP, and 0x100 for the wide form that lists
// all adapters. An adapter is usable when it has both an address and a gateway. In nogw that is
// the second one, so the narrow form reports it alone and the wide form moves it to the front.
TEST(UserPCInfo, PartsFlagsAndAdapterWalks) {
  Hw nogw = Adapters({{"00-11-22-33-44-01", "10.0.0.1", ""},
                      {"00-11-22-33-44-02", "192.168.0.2", "192.168.0.1"},
                      {"00-11-22-33-44-03", "0.0.0.0", ""}});
  Hw none = Adapters({{"00-11-22-33-44-01", "10.0.0.1", ""}, {"00-11-22-33-44-02", "0.0.0.0", ""}});
  Hw seventeen;
  // Each of these adapters has an address and a gateway, so the empty lists come from their number
  // and not from what they hold.
  for (int i = 0; i < 17; ++i) {
    seventeen["adapter" + std::to_string(i) + ".mac"] = "00-11-22-33-44-" + std::to_string(10 + i);
    seventeen["adapter" + std::to_string(i) + ".ip"] = "10.0.0." + std::to_string(i + 1);
    seventeen["adapter" + std::to_string(i) + ".gateway"] = "10.0.0.254";
  }
  struct Row {
    const char* name;
    Hw hw;
    int flags;
    const char* sep;
    const char* want;
  } rows[] = {
      {"MAC and IP, no leading &", nogw, 0x6, ",", "MAC=001122334402&IP=192.168.0.2"},
      {"MAC only", nogw, 0x2, ",", "MAC=001122334402"},
      {"wide: the usable one first, then the rest in order", nogw, 0x106, "|",
       "MAC=001122334402|001122334401|001122334403&IP=192.168.0.2|10.0.0.1|0.0.0.0"},
      {"wide, none usable: all in order", none, 0x106, ";", "MAC=001122334401;001122334402&IP=10.0.0.1;0.0.0.0"},
      {"narrow, none usable: empty lists", none, 0x6, ",", "MAC=&IP="},
      {"17 adapters: the IP helper fails", seventeen, 0x6, ",", "MAC=&IP="},
      {"no disk", nogw, 0x1, ",", "HDD_Serial="},
      {"no disk, all parts", nogw, 0x7, ",", "HDD_Serial=&MAC=001122334402&IP=192.168.0.2"},
      {"separator over 8 characters", nogw, 0x7, "123456789", ""},
      {"no flags", nogw, 0, ",", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new machine for each row, so that no hardware or registry state carries over from the row
    // before.
    ScratchMachine m;
    EXPECT_EQ(PcInfo(m, row.hw, row.flags, row.sep), row.want);
  }
}

// The ata value is the serial in an identify block, and the descriptor value is the text of the
// block query. "4D595345524941" is "MYSERIA" in hex; swapping its pairs gives "YMESIR" and the
// unpaired A is lost. In the zero map row the drive has both values, and the identify serial is
// the one reported.
TEST(UserPCInfo, DiskSerialsThroughEachQuery) {
  struct Row {
    const char* name;
    Hw hw;
    int flags;
    const char* want;
  } rows[] = {
      {"SMART", {{"disk0.map", "0x01"}, {"disk0.ata", "WD-WMC1234567"}}, 0x1, "HDD_Serial=WD-WMC1234567"},
      {"two drives", {{"disk0.map", "0x03"}, {"disk0.ata", "AAA1"}, {"disk1.map", "0x03"}, {"disk1.ata", "BBB2"}},
       0x1, "HDD_Serial=AAA1,BBB2"},
      {"blank-then-letter word", {{"disk0.map", "0x01"}, {"disk0.ata", "S1 X2"}}, 0x1, "HDD_Serial=S12"},
      {"descriptor of forty hex digits",
       {{"disk0.descriptor", "5357443041323132333435363738393031323334"}}, 0x1, "HDD_Serial=WS0D2A21436587092143"},
      {"descriptor serial must start alphanumeric", {{"disk0.descriptor", "-- bad"}}, 0x1, "HDD_Serial="},
      {"descriptor serial over 127 characters dropped", {{"disk0.descriptor", std::string(200, 'Z')}}, 0x1,
       "HDD_Serial="},
      {"SCSI miniport, wide", {{"disk1.ata", "SCSI-B"}, {"disk1.scsi", "1"}}, 0x101, "HDD_Serial=SCSI-B"},
      {"narrow SCSI stops after the first identify",
       {{"disk0.ata", "SA"}, {"disk0.scsi", "1"}, {"disk1.ata", "SB"}, {"disk1.scsi", "1"}}, 0x1, "HDD_Serial=SA"},
      {"wide SCSI reads both drives",
       {{"disk0.ata", "SA"}, {"disk0.scsi", "1"}, {"disk1.ata", "SB"}, {"disk1.scsi", "1"}}, 0x101,
       "HDD_Serial=SA,SB"},
      {"SMART, then SCSI only for drives still unknown",
       {{"disk0.map", "0x01"}, {"disk0.ata", "AAA1"}, {"disk1.ata", "SCSI-B"}, {"disk1.scsi", "1"}}, 0x101,
       "HDD_Serial=AAA1,SCSI-B"},
      {"a drive that does not open", {{"disk0.map", "0x01"}, {"disk0.ata", "AAA1"}, {"disk0.open", "0"}}, 0x1,
       "HDD_Serial="},
      {"zero device map: the block query still reads the drive",
       {{"disk0.map", "0x00"}, {"disk0.ata", "AAA1"}, {"disk0.descriptor", "4D595345524941"}}, 0x1,
       "HDD_Serial=AAA1"},
      {"odd descriptor loses its last character", {{"disk0.descriptor", "4D595345524941"}}, 0x1, "HDD_Serial=YMESIR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchMachine m;
    EXPECT_EQ(PcInfo(m, row.hw, row.flags), row.want);
  }
  // Windows 9x: the port reader has no ring 0 here and answers nothing.
  MachineSpec s;
  // The disk is set up like the one in the SMART row, so the empty answer comes from the change of
  // system alone.
  s.os = MachineSpec::Os::Win98;
  ScratchMachine m98(s);
  EXPECT_EQ(PcInfo(m98, {{"disk0.map", "0x01"}, {"disk0.ata", "AAA1"}}, 0x1), "HDD_Serial=");
}

class MacAddress : public ::testing::Test {
 protected:
  // The ASSERT leaves this helper and not the calling test, which goes on and then fails on its
  // own expectations.
  void Route(const char* value) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", 0, nullptr,
                              0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating zero, as REG_SZ data requires.
    RegSetValueExA(key, "Route", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), DWORD(strlen(value) + 1));
    RegCloseKey(key);
  }
  // Writing below HKEY_LOCAL_MACHINE takes an elevated process on Windows, and Route does that,
  // hence the high integrity level.
  static MachineSpec High(MachineSpec::Os os = MachineSpec::Os::Win7) {
    MachineSpec s;
    s.os = os;
    s.integrity = plat::kIntegrityHigh;
    return s;
  }
};

// The first adapter has no address and the second is given another type, so the third is the first
// to qualify.
TEST_F(MacAddress, FirstEthernetAdapterWithAnAddress) {
  ScratchMachine m(High());
  Hw hw = Adapters({{"00-11-22-33-44-01", "0.0.0.0", ""},
                    {"00-11-22-33-44-02", "10.0.0.2", ""},
                    {"00-11-22-33-44-03", "10.0.0.3", ""}});
  hw["adapter1.type"] = "71";  // not Ethernet
  m.config().hardware = hw;
  m.Apply();
  char out[32];
  // No Route value (no host keeps one): the adapters stand in for it.
  ASSERT_EQ(GetMacAddress(out, sizeof out), 0);
  EXPECT_STREQ(out, "001122334403");
  // A well-formed Route value gives the same answer as having none. The unclosed brace further
  // down does not fall back to the adapters but fails with -1.
  Route("{4D36E972-E325-11CE-BFC1-08002BE10318}");
  ASSERT_EQ(GetMacAddress(out, sizeof out), 0);
  EXPECT_STREQ(out, "001122334403");
  std::memset(out, '#', sizeof out);
  // The result is 12 hex digits and a terminator, 13 bytes, so a size of 12 is one too small.
  EXPECT_EQ(GetMacAddress(out, 12), -1);
  EXPECT_EQ(out[0], '#');  // nothing written
  EXPECT_EQ(GetMacAddress(nullptr, 32), -1);
  Route("{unclosed");
  EXPECT_EQ(GetMacAddress(out, sizeof out), -1);
}

TEST_F(MacAddress, NetBiosOnWindows9x) {
  ScratchMachine m(High(MachineSpec::Os::Win98));
  char out[16];
  EXPECT_EQ(GetMacAddress(out, sizeof out), 0);  // no NetBIOS answer: 0 and empty
  EXPECT_STREQ(out, "");
  m.config().hardware = {{"netbios.mac", "00-A0-C9-14-C8-29"}};
  m.Apply();
  EXPECT_EQ(GetMacAddress(out, sizeof out), 0);
  // The hyphens are dropped and the letters come out in lower case: 00-A0-C9 becomes 00a0c9.
  EXPECT_STREQ(out, "00a0c914c829");
}

// The host back end (no [hardware] section) lists what `ip` lists.
TEST(HostHardware, AdaptersAsIpReportsThem) {
  std::string links, routes;
  if (nimbra::test::RunProgram({"ip", "-o", "link"}, &links) != 0 ||
      nimbra::test::RunProgram({"ip", "-4", "route"}, &routes) != 0)
    GTEST_SKIP() << "no ip program";
  std::map<std::string, std::string> macs;  // interface -> MAC text
  // The name ends at a colon, a blank or an @, so "eth0@if5" is taken as "eth0". Requiring
  // link/ether leaves out loopback and other links without an Ethernet address.
  std::regex link(R"(^\d+: ([^:@ ]+)[^\n]*link/ether ([0-9a-f:]{17}))");
  std::istringstream ls(links);
  for (std::string line; std::getline(ls, line);) {
    // ip prints colons between the bytes and the library does not, so they are removed before
    // comparing.
    std::smatch mm;
    if (std::regex_search(line, mm, link)) macs[mm[1]] = std::regex_replace(mm[2].str(), std::regex(":"), "");
  }
  ScratchMachine m;
  std::string wide = PcInfo(m, {}, 0x102, ",");
  // Checked in one direction: each Ethernet link that ip shows must be in the text, but further
  // entries there are no failure.
  for (const auto& [iface, mac] : macs) EXPECT_NE(wide.find(mac), std::string::npos) << iface << " " << wide;
  std::smatch def;
  // The narrow form must choose the adapter that carries the default route. The check is passed
  // over when there is no such route or its device is not an Ethernet link.
  if (std::regex_search(routes, def, std::regex(R"(default via \S+ dev (\S+))")) && macs.count(def[1])) {
    EXPECT_EQ(PcInfo(m, {}, 0x2, ","), "MAC=" + macs[def[1]]);
  }
  // The MAC address: the first Ethernet link, in index order, that has an IPv4 address.
  std::string addrs;
  ASSERT_EQ(nimbra::test::RunProgram({"ip", "-o", "-4", "addr"}, &addrs), 0);
  std::string first;
  std::istringstream ls2(links);
  // Lines are read in the order ip prints them, and the loop ends with the first match. The blank
  // required after the name keeps eth1 from matching the address line of eth10.
  for (std::string line; first.empty() && std::getline(ls2, line);) {
    std::smatch mm;
    if (std::regex_search(line, mm, link) &&
        std::regex_search(addrs, std::regex("(^|\n)\\d+: " + mm[1].str() + "\\s+inet ")))
      first = macs[mm[1]];
  }
  char mac[16];
  // A host without such a link is a valid case too, and the function must then report failure
  // instead of an empty address.
  if (first.empty()) {
    EXPECT_EQ(GetMacAddress(mac, sizeof mac), -1);
  } else {
    EXPECT_EQ(GetMacAddress(mac, sizeof mac), 0);
    EXPECT_EQ(mac, first);
  }
  // Disks answer through their descriptors at most; the text stays well formed.
  EXPECT_EQ(PcInfo(m, {}, 0x1, ",").rfind("HDD_Serial=", 0), 0u);
}

// Disks of the host as the kernel and the device database describe them, in
// the machine root's copy of those folders: the serial reads as the host's
// tools show it, whichever source holds it.
TEST(HostHardware, DiskSerialsAsTheHostToolsShowThem) {
  // A disk and its database entry are joined by device number: "8:16" in the dev file leads to
  // run/udev/data/b8:16. The last row offers an entry for 8:0 while its disk is 8:32, so a serial
  // there would mean that the wrong entry was read.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under the machine root
    const char* want;
  } rows[] = {
      {"virtio: the kernel's serial, in order", {{"sys/block/vda/serial", "9366340118111988\n"}},
       "HDD_Serial=9366340118111988"},
      {"odd length", {{"sys/block/vda/serial", "QM00005\n"}}, "HDD_Serial=QM00005"},
      {"NVMe: padded device serial", {{"sys/block/nvme0n1/device/serial", "S4EWNX0R123456      \n"}},
       "HDD_Serial=S4EWNX0R123456"},
      {"SATA: no attribute, the database's short serial",
       {{"sys/block/sda/dev", "8:0\n"}, {"run/udev/data/b8:0", "S:disk/by-id/x\nE:ID_SERIAL=WDC_X_WD-WCC4E1234567\n"
                                                             "E:ID_SERIAL_SHORT=WD-WCC4E1234567\n"}},
       "HDD_Serial=WD-WCC4E1234567"},
      {"SCSI: the database's SCSI serial first",
       {{"sys/block/sdb/dev", "8:16\n"},
        {"run/udev/data/b8:16", "E:ID_SERIAL_SHORT=6000c29a\nE:ID_SCSI_SERIAL=PBKDA1234\n"}},
       "HDD_Serial=PBKDA1234"},
      {"no serial anywhere", {{"sys/block/sdc/dev", "8:32\n"}, {"run/udev/data/b8:0", "E:ID_SERIAL_SHORT=X\n"}},
       "HDD_Serial="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchMachine m;
    for (const auto& [file, text] : row.files) {
      // An output stream does not create folders, so they must exist first. The unnamed stream
      // closes at the end of its statement, which puts the text on disk before PcInfo reads it.
      std::filesystem::create_directories((m.root() / file).parent_path());
      std::ofstream(m.root() / file) << text;
    }
    // Rows without a database entry still get the folder, so they run with an empty database and
    // not with a missing one.
    std::filesystem::create_directories(m.root() / "run/udev/data");
    EXPECT_EQ(PcInfo(m, {}, 0x1), row.want);
  }
}

// The host's first disk with a serial reads as lsblk shows it.
TEST(HostHardware, DiskSerialAsLsblkShowsIt) {
  std::string out;
  // The options leave out partitions and the heading and print plain columns, one device per line.
  if (nimbra::test::RunProgram({"lsblk", "-d", "-n", "-r", "-o", "NAME,SERIAL"}, &out) != 0) GTEST_SKIP() << "no lsblk";
  std::map<std::string, std::string> serials;
  std::istringstream in(out);
  for (std::string name, serial; in >> name;) {
    // The rest of the line is taken whole because the serial may be missing. In that case
    // find_first_not_of returns npos and erase leaves an empty string.
    std::getline(in, serial);
    serial.erase(0, serial.find_first_not_of(' '));
    // Devices such as loop, RAM and mapped ones are dropped by name prefix, so they cannot supply
    // the expected serial.
    for (const char* skip : {"loop", "ram", "zram", "dm-", "sr", "md", "nbd"})
      if (name.rfind(skip, 0) == 0) name.clear();
    if (!name.empty()) serials[name] = serial;
  }
  std::string first;
  // The map iterates in name order, not in the order lsblk printed, so nvme0n1 comes before sda
  // when both have serials.
  for (const auto& [name, serial] : serials)
    if (first.empty() && !serial.empty()) first = serial;
  if (first.empty()) GTEST_SKIP() << "the host shows no disk serial";
  ScratchMachine m;
  EXPECT_EQ(PcInfo(m, {}, 0x1), "HDD_Serial=" + first);
}

}  // namespace
