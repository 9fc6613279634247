// The hosts-file editor on throwaway machines: adding, replacing and removing
// a host's line, and caller texts that would write other lines refused.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "machine_fixture.h"
#include "system/sysinfo.h"
#include "write_fault.h"

namespace {

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;

constexpr char kNtHosts[] = "C:\\Windows\\System32\\drivers\\etc\\hosts";
constexpr char kBase[] =
    "# Copyright comment\r\n"
    "\r\n"
    "127.0.0.1       localhost\r\n"
    "10.0.0.5\tsign.example.com   # signing server\r\n";

class HostsTable : public ::testing::Test {
 protected:
  HostsTable() : m(Spec()) { m.PutFile(kNtHosts, kBase); }
  static MachineSpec Spec() {
    MachineSpec s;
    s.integrity = plat::kIntegrityHigh;  // the system folder is protected below high integrity
    return s;
  }
  std::string Hosts(const char* path = kNtHosts) const {
    std::ifstream f(m.Host(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  ScratchMachine m;
};

// The first two lines as the editor rewrites them (trimmed, CR LF ends).
const std::string kKept = "# Copyright comment\r\n\r\n127.0.0.1       localhost\r\n";

TEST_F(HostsTable, AddsReplacesAndRemovesAHostsLine) {
  ASSERT_EQ(SetHOSTSTable("new.example.com", "192.0.2.7", "added", 0), 0);
  EXPECT_EQ(Hosts(), kKept + "10.0.0.5\tsign.example.com   # signing server\r\n192.0.2.7     new.example.com     # added\r\n");

  // A new address keeps the old comment when none is given.
  ASSERT_EQ(SetHOSTSTable("sign.example.com", "10.0.0.9", "", 0), 0);
  EXPECT_EQ(Hosts(), kKept + "10.0.0.9     sign.example.com     # signing server\r\n"
                             "192.0.2.7     new.example.com     # added\r\n");
  // A given comment replaces it; CR and LF in it are dropped.
  ASSERT_EQ(SetHOSTSTable("sign.example.com", "2001:db8::1", "moved\r\n10.1.1.1 evil.example.com", 0), 0);
  EXPECT_EQ(Hosts(), kKept + "2001:db8::1     sign.example.com     # moved10.1.1.1 evil.example.com\r\n"
                             "192.0.2.7     new.example.com     # added\r\n");

  ASSERT_EQ(SetHOSTSTable("new.example.com", nullptr, nullptr, -1), 0);
  EXPECT_EQ(Hosts(), kKept + "2001:db8::1     sign.example.com     # moved10.1.1.1 evil.example.com\r\n");
}

// The disk fills while the new table is written: the machine keeps its old
// hosts file byte for byte, nothing is left beside it, and the call fails.
TEST_F(HostsTable, AWriteFailingMidwayLeavesTheOldFile) {
  std::string big = kBase;
  for (int i = 0; big.size() < 4125; ++i) big += "10.0.1." + std::to_string(i % 250) + "     host" + std::to_string(i) + ".example.com\r\n";
  m.PutFile(kNtHosts, big);
  const auto folder = m.Host(kNtHosts).parent_path();
  const auto before = nimbra::test::TreeBytes(folder);
  {
    nimbra::test::ScopedWriteFault fault({0, 1500, false});
    EXPECT_EQ(SetHOSTSTable("new.example.com", "192.0.2.7", "added", 0), -1);
  }
  EXPECT_EQ(nimbra::test::TreeBytes(folder), before);
}

// A table read only in part is not the table: writing it back would drop the
// machine's other entries. A read that fails midway (past the first 64 KiB)
// and a folder in the file's place fail the call and write nothing.
TEST_F(HostsTable, ATableThatCannotBeReadToItsEndIsNeverWrittenBack) {
  std::string big = kBase;
  for (int i = 0; big.size() < 100000; ++i) big += "10.0.2." + std::to_string(i % 250) + "     h" + std::to_string(i) + ".example.com\r\n";
  const auto folder = m.Host(kNtHosts).parent_path();
  struct Case {
    const char* name;
    plat::WriteFault fault;
    bool folderInPlace;
  } cases[] = {
      {"a read fails midway", {0, -1, false, 2}, false},
      {"a folder stands in its place", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m.Host(kNtHosts));
    if (c.folderInPlace) std::filesystem::create_directories(m.Host(kNtHosts) / "inside");
    else m.PutFile(kNtHosts, big);
    const auto before = nimbra::test::TreeBytes(folder);
    for (int mode : {0, -1}) {
      nimbra::test::ScopedWriteFault fault(c.fault);
      EXPECT_EQ(SetHOSTSTable(mode == 0 ? "new.example.com" : "h1.example.com", "192.0.2.7", "added", mode), -1);
    }
    EXPECT_EQ(nimbra::test::TreeBytes(folder), before);
  }
}

TEST_F(HostsTable, NothingToChangeLeavesTheFileAsItWas) {
  // Same address, only another comment: the line stays.
  EXPECT_EQ(SetHOSTSTable("sign.example.com", "10.0.0.5", "other comment", 0), 0);
  // Removing a host that is not listed.
  EXPECT_EQ(SetHOSTSTable("absent.example.com", "10.0.0.5", nullptr, -1), 0);
  // Host names compare with case.
  EXPECT_EQ(SetHOSTSTable("SIGN.example.com", "10.0.0.5", nullptr, -1), 0);
  EXPECT_EQ(Hosts(), kBase);
}

// A line longer than any piece the file is read in stays one line: the tail
// of a long comment never becomes an entry of its own, and a long line of the
// host itself is removed or replaced whole.
TEST_F(HostsTable, ALongLineIsKeptOrChangedWhole) {
  const std::string comment = "# " + std::string(1020, '-') + "10.6.6.6 bank.example\r\n";
  const std::string own = "10.0.0.8     long.example.com     # " + std::string(1500, 'x');
  struct Row {
    const char* what;
    const char* host;
    int mode;
    std::string after;
  } rows[] = {
      {"another host added", "new.example.com", 0,
       kBase + comment + own + "\r\n192.0.2.7     new.example.com     # added\r\n"},
      {"the long line's host removed", "long.example.com", -1, kBase + comment},
      {"the long line's host moved", "long.example.com", 0,
       kBase + comment + "192.0.2.7     long.example.com     # added\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    m.PutFile(kNtHosts, kBase + comment + own + "\r\n");
    ASSERT_EQ(SetHOSTSTable(row.host, "192.0.2.7", "added", row.mode), 0);
    EXPECT_EQ(Hosts(), row.after);
  }
}

TEST_F(HostsTable, RefusesTextsThatWouldWriteOtherLines) {
  struct Row {
    const char* host;
    const char* address;
    int mode;
  };
  const Row rows[] = {
      {"evil.example.com\r\n10.9.9.9 bank.example.com", "10.0.0.1", 0},
      {"a b", "10.0.0.1", 0},
      {"a\tb", "10.0.0.1", 0},
      {"a#b", "10.0.0.1", 0},
      {"", "10.0.0.1", 0},
      {"-lead.example.com", "10.0.0.1", 0},
      {"x..example.com", "10.0.0.1", 0},
      {"sign.example.com", "10.0.0.1 bank.example.com", 0},
      {"sign.example.com", "10.0.0.1\n10.9.9.9", 0},
      {"sign.example.com", "10.0.0.1#", 0},
      {"sign.example.com", "bank.example.com", 0},
      {"sign.example.com", "300.1.1.1", 0},
      {"sign.example.com", "", 0},
      {"sign.example.com\nlocalhost", "", -1},
      {nullptr, "10.0.0.1", 0},
      {"sign.example.com", nullptr, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.host ? row.host : "(null)") + " / " + (row.address ? row.address : "(null)"));
    EXPECT_EQ(SetHOSTSTable(row.host, row.address, "c", row.mode), -1);
    EXPECT_EQ(Hosts(), kBase);
  }
}

TEST(HostsTableFile, NineXUsesTheWindowsFolderAndCreatesAMissingFile) {
  MachineSpec s;
  s.os = MachineSpec::Os::Win98;
  ScratchMachine m(s);
  ASSERT_EQ(SetHOSTSTable("a.example", "10.0.0.1", nullptr, 0), 0);
  std::ifstream f(m.Host("C:\\Windows\\hosts"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "10.0.0.1     a.example\r\n");
}

TEST(HostsTableFile, ALastLineWithoutLineFeed) {
  MachineSpec s;
  s.integrity = plat::kIntegrityHigh;
  ScratchMachine m(s);
  m.PutFile(kNtHosts, "127.0.0.1 localhost");
  ASSERT_EQ(SetHOSTSTable("a.example", "10.0.0.1", nullptr, 0), 0);
  std::ifstream f(m.Host(kNtHosts), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "127.0.0.1 localhost\r\n10.0.0.1     a.example\r\n");
}

TEST(HostsTableFile, AProtectedSystemFolderFails) {
  ScratchMachine m;  // Windows 7, medium integrity
  m.PutFile(kNtHosts, kBase);
  EXPECT_EQ(SetHOSTSTable("a.example", "10.0.0.1", nullptr, 0), -1);
}

TEST(HostsLine, SplitsAddressHostAndComment) {
  auto l = util::ParseHostsLine("  10.0.0.5\t a.example b.example  #  note # more \r\n");
  EXPECT_TRUE(l.entry);
  EXPECT_EQ(l.address, "10.0.0.5");
  EXPECT_EQ(l.host, "a.example b.example");
  EXPECT_EQ(l.comment, "note # more");
  EXPECT_FALSE(util::ParseHostsLine("   # 10.0.0.5 a").entry);
  EXPECT_FALSE(util::ParseHostsLine(" \t\r\n").entry);
  auto bare = util::ParseHostsLine("10.0.0.5");
  EXPECT_TRUE(bare.entry);
  EXPECT_EQ(bare.host, "");
}

}  // namespace
