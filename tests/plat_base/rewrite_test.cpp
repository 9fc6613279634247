// Writers that read a file before they replace it (profile files, registry
// values, copies over a file): a file they cannot read is not an empty one,
// what they do not parse survives byte for byte, and a failed write leaves the
// old file as it was and says so.
#include <gtest/gtest.h>
#include <plat/files_together.h>
#include <plat/fs.h>
#include <plat/machine.h>
#include <plat/registry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "write_fault.h"

namespace fs = std::filesystem;
using nimbra::test::ScratchMachine;

namespace {

std::string HostBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void PutHostBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The ways a file that is there cannot be read. Root reads a mode-0200 file,
// so a folder in its place stands for it everywhere.
struct Unreadable {
  const char* name;
  bool folder;
};
std::vector<Unreadable> UnreadableWays() {
  std::vector<Unreadable> ways{{"a folder stands in its place", true}};
  if (::geteuid() != 0) ways.push_back({"its mode is 0200", false});
  return ways;
}

// Makes the file unreadable the given way; returns what its folder holds,
// which a look after Readable() must find unchanged.
std::map<std::string, std::string> MakeUnreadable(const fs::path& p, const Unreadable& how) {
  if (how.folder) {
    fs::remove(p);
    fs::create_directories(p / "inside");
    PutHostBytes(p / "inside" / "kept", "kept");
    return nimbra::test::TreeBytes(p.parent_path());
  }
  auto before = nimbra::test::TreeBytes(p.parent_path());
  fs::permissions(p, fs::perms(0200));
  return before;
}

// Puts read permission back where MakeUnreadable took it away.
void Readable(const fs::path& p, const Unreadable& how) {
  if (!how.folder) fs::permissions(p, fs::perms(0600));
}

std::string Record(uint32_t type, const std::string& name, const std::string& data) {
  std::string out;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  };
  u32(type);
  u32(uint32_t(name.size()));
  out += name;
  u32(uint32_t(data.size()));
  out += data;
  return out;
}

}  // namespace

TEST(ProfileWrite, ChangesOnlyTheLineItWritesAndKeepsEveryOtherByte) {
  ScratchMachine m;
  const char* f = "C:\\conf\\keep.ini";
  const std::string kOld =
      "; written by hand\r\n"
      "orphan=before any section\r\n"
      "[Main]\r\n"
      "Quoted=\"two words \"\r\n"
      "  Spaced =  x  \r\n"
      "; about Lang\r\n"
      "Lang=1\r\n"
      "\r\n"
      "[Other]\r\n"
      "K=V\r\n";
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  } cases[] = {
      {"a key that is there changes on its own line", kOld, "main", "LANG", "2",
       "; written by hand\r\norphan=before any section\r\n[Main]\r\nQuoted=\"two words \"\r\n  Spaced =  x  \r\n"
       "; about Lang\r\nLang=2\r\n\r\n[Other]\r\nK=V\r\n"},
      {"a new key goes after the last key of its section", kOld, "Main", "New", "n",
       "; written by hand\r\norphan=before any section\r\n[Main]\r\nQuoted=\"two words \"\r\n  Spaced =  x  \r\n"
       "; about Lang\r\nLang=1\r\nNew=n\r\n\r\n[Other]\r\nK=V\r\n"},
      {"a new section goes at the end", kOld, "Third", "A", "b", kOld + "[Third]\r\nA=b\r\n"},
      {"a removed key takes only its line", kOld, "Other", "k", nullptr,
       "; written by hand\r\norphan=before any section\r\n[Main]\r\nQuoted=\"two words \"\r\n  Spaced =  x  \r\n"
       "; about Lang\r\nLang=1\r\n\r\n[Other]\r\n"},
      {"a removed section takes its lines and no other", kOld, "Main", nullptr, nullptr,
       "; written by hand\r\norphan=before any section\r\n[Other]\r\nK=V\r\n"},
      {"Unix line endings stay Unix", "[S]\na=1\n", "S", "b", "2", "[S]\na=1\nb=2\n"},
      {"a last line without an ending gets one before the new key", "[S]\r\na=1", "S", "b", "2",
       "[S]\r\na=1\r\nb=2\r\n"},
      {"a file that is not there is made", "", "S", "k", "v", "[S]\r\nk=v\r\n"},
      {"removing a key that is not there changes nothing", kOld, "Main", "None", nullptr, kOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m.Host(f));
    if (!c.before.empty()) m.PutFile(f, c.before);
    fs::create_directories(m.Host(f).parent_path());
    ASSERT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, f));
    EXPECT_EQ(HostBytes(m.Host(f)), c.after);
  }
  // The quotes are the reader's business: the value reads without them.
  m.PutFile(f, kOld);
  char buf[64];
  GetPrivateProfileStringA("Main", "Quoted", "", buf, sizeof buf, f);
  EXPECT_STREQ(buf, "two words ");
}

// Where the machine virtualises a protected folder, the first write makes the
// profile's copy from the file it stands for: the keys it did not write stay.
TEST(ProfileWrite, TheFirstVirtualisedWriteKeepsTheOriginalsOtherKeys) {
  ScratchMachine m;
  m.config().virtualization = true;
  m.Apply();
  const char* f = "C:\\Program Files\\Brenmoor\\icReader.inf";
  const std::string old = "[Reader]\r\nName=one\r\n; chosen at setup\r\n";
  m.PutFile(f, old);
  ASSERT_TRUE(WritePrivateProfileStringA("Reader", "Port", "2", f));
  EXPECT_EQ(HostBytes(m.Host(f)), old);
  EXPECT_EQ(HostBytes(m.root() / "drives/c/Users/user/AppData/Local/VirtualStore/Program Files/Brenmoor/icReader.inf"),
            "[Reader]\r\nName=one\r\nPort=2\r\n; chosen at setup\r\n");
  char buf[16];
  GetPrivateProfileStringA("Reader", "Name", "", buf, sizeof buf, f);
  EXPECT_STREQ(buf, "one");
}

TEST(ProfileWrite, AFileThatCannotBeReadIsNotWritten) {
  for (const auto& how : UnreadableWays()) {
    SCOPED_TRACE(how.name);
    ScratchMachine m;
    const char* f = "C:\\conf\\p11LogIn.inf";
    m.PutFile(f, "[Slot]\r\nLabel=token one\r\n");
    const auto before = MakeUnreadable(m.Host(f), how);
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA("Slot", "Pin", "1", f));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    Readable(m.Host(f), how);
    EXPECT_EQ(nimbra::test::TreeBytes(m.Host(f).parent_path()), before);
  }
}

TEST(ProfileWrite, AFailedWriteLeavesTheFileAsItWasAndSaysSo) {
  ScratchMachine m;
  const char* f = "C:\\conf\\sources.ini";
  const std::string old = "; sources\r\n[Box]\r\nHost=\"mail.example\"\r\n";
  m.PutFile(f, old);
  struct Case {
    const char* name;
    plat::WriteFault fault;
    DWORD error;
  } cases[] = {
      {"the disk is full", {0, -1, true}, ERROR_DISK_FULL},
      {"the medium fails", {1, -1, false}, ERROR_WRITE_FAULT},
      {"the disk fills midway", {0, 10, false}, ERROR_DISK_FULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = nimbra::test::TreeBytes(m.Host(f).parent_path());
    {
      nimbra::test::ScopedWriteFault fault(c.fault);
      EXPECT_FALSE(WritePrivateProfileStringA("Box", "Port", "995", f));
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(nimbra::test::TreeBytes(m.Host(f).parent_path()), before);
  }
  EXPECT_EQ(HostBytes(m.Host(f)), old);
}

namespace {

struct RegistryKey {
  ScratchMachine m;
  HKEY key = 0;
  fs::path values;
  RegistryKey() {
    EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Brenmoor\\Rewrite", &key), ERROR_SUCCESS);
    values = m.root() / "registry" / "HKCU" / "Software" / "Brenmoor" / "Rewrite" / ".values";
    for (const char* name : {"a", "b"}) EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, (const BYTE*)"x", 2), ERROR_SUCCESS);
  }
  ~RegistryKey() { RegCloseKey(key); }
  std::string Query(const char* name) {
    char buf[64] = {};
    DWORD size = sizeof buf;
    LONG r = RegQueryValueExA(key, name, nullptr, nullptr, (BYTE*)buf, &size);
    return r == ERROR_SUCCESS ? std::string(buf) : "<" + std::to_string(r) + ">";
  }
};

}  // namespace

TEST(RegistryWrite, AValuesFileThatCannotBeReadFailsTheWriteAndLosesNothing) {
  for (const auto& how : UnreadableWays()) {
    SCOPED_TRACE(how.name);
    RegistryKey k;
    const auto before = MakeUnreadable(k.values, how);
    EXPECT_EQ(RegSetValueExA(k.key, "c", 0, REG_SZ, (const BYTE*)"y", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(k.key, "a"), ERROR_ACCESS_DENIED);
    Readable(k.values, how);
    EXPECT_EQ(nimbra::test::TreeBytes(k.values.parent_path()), before);
  }
}

TEST(RegistryWrite, AFailedWriteKeepsEveryValue) {
  RegistryKey k;
  const std::string old = HostBytes(k.values);
  {
    nimbra::test::ScopedWriteFault fault({0, -1, true});
    EXPECT_EQ(RegSetValueExA(k.key, "c", 0, REG_SZ, (const BYTE*)"y", 2), ERROR_DISK_FULL);
  }
  {
    nimbra::test::ScopedWriteFault fault({1, -1, false});
    EXPECT_EQ(RegDeleteValueA(k.key, "a"), ERROR_WRITE_FAULT);
  }
  EXPECT_EQ(HostBytes(k.values), old);
  EXPECT_EQ(k.Query("a") + k.Query("b") + k.Query("c"), "xx<2>");
}

// A real file-size limit (RLIMIT_FSIZE: the write fails with EFBIG midway)
// is a full disk to every writer, as a write past what a volume takes is on
// Windows, and the file stays as it was.
TEST(WriteErrors, AFileSizeLimitIsADiskFullForTheProfileAndTheRegistry) {
  RegistryKey k;
  const char* f = "C:\\conf\\sources.ini";
  k.m.PutFile(f, "[Box]\r\nHost=mail.example\r\n");
  const auto profile = nimbra::test::TreeBytes(k.m.Host(f).parent_path());
  const auto values = nimbra::test::TreeBytes(k.values.parent_path());
  {
    nimbra::test::FileSizeLimit limit(16);
    EXPECT_FALSE(WritePrivateProfileStringA("Box", "Port", "995", f));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DISK_FULL);
    EXPECT_EQ(RegSetValueExA(k.key, "c", 0, REG_SZ, (const BYTE*)"a longer value", 15), ERROR_DISK_FULL);
  }
  EXPECT_EQ(nimbra::test::TreeBytes(k.m.Host(f).parent_path()), profile);
  EXPECT_EQ(nimbra::test::TreeBytes(k.values.parent_path()), values);
}

// A record it cannot parse (here one whose length runs past the end) and all
// after it go back unchanged behind the records it knows.
TEST(RegistryWrite, RecordsItCannotParseAreWrittenBackByteForByte) {
  RegistryKey k;
  const std::string known = HostBytes(k.values);
  ASSERT_EQ(known, Record(REG_SZ, "a", std::string("x\0", 2)) + Record(REG_SZ, "b", std::string("x\0", 2)));
  const std::string unknown = Record(REG_SZ, "later", "v").substr(0, 9) + "\xff\xff\xff\x7f tail of a record";
  PutHostBytes(k.values, known + unknown);
  EXPECT_EQ(RegSetValueExA(k.key, "c", 0, REG_SZ, (const BYTE*)"y", 2), ERROR_SUCCESS);
  EXPECT_EQ(HostBytes(k.values), known + Record(REG_SZ, "c", std::string("y\0", 2)) + unknown);
  EXPECT_EQ(RegDeleteValueA(k.key, "b"), ERROR_SUCCESS);
  EXPECT_EQ(HostBytes(k.values), Record(REG_SZ, "a", std::string("x\0", 2)) + Record(REG_SZ, "c", std::string("y\0", 2)) + unknown);
  EXPECT_EQ(k.Query("a") + k.Query("b") + k.Query("c"), "x<2>y");
}

// A copy over a file is on the medium before it takes the name and keeps the
// old file's mode; a copy that fails midway leaves the old file.
TEST(FileReplace, ACopyOverAFileKeepsItsModeAndSurvivesAFailedWrite) {
  ScratchMachine m;
  m.PutFile("C:\\e\\src.cfg", std::string(100000, 'n'));
  m.PutFile("C:\\e\\dst.cfg", "old");
  fs::permissions(m.Host("C:\\e\\dst.cfg"), fs::perms(0640));
  {
    nimbra::test::ScopedWriteFault fault({0, 5000, false});
    const auto before = nimbra::test::TreeBytes(m.Host("C:\\e"));
    EXPECT_FALSE(CopyFileA("C:\\e\\src.cfg", "C:\\e\\dst.cfg", FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DISK_FULL);
    EXPECT_EQ(nimbra::test::TreeBytes(m.Host("C:\\e")), before);
  }
  ASSERT_TRUE(CopyFileA("C:\\e\\src.cfg", "C:\\e\\dst.cfg", FALSE));
  EXPECT_EQ(HostBytes(m.Host("C:\\e\\dst.cfg")), std::string(100000, 'n'));
  EXPECT_EQ(fs::status(m.Host("C:\\e\\dst.cfg")).permissions(), fs::perms(0640));
}

// An entry of two files whose second cannot be placed, and whose first cannot
// then go back either (the medium refuses every rename from the second on):
// the first file's old content is never removed; it stays beside the file
// under the name the failure gives.
TEST(FileReplace, AnOldFileThatCannotGoBackIsKeptBesideItAndNamed) {
  ScratchMachine m;
  m.PutFile("C:\\e\\signCert.der", "old cert");
  m.PutFile("C:\\e\\signPri.key", "old key");
  const fs::path dir = m.Host("C:\\e\\signCert.der").parent_path();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string cert = "new cert", key = "new key";
  plat::WholeFile files[2];
  files[0].dir = files[1].dir = fd;
  files[0].name = "signCert.der";
  files[0].pieces.emplace_back(reinterpret_cast<const uint8_t*>(cert.data()), cert.size());
  files[1].name = "signPri.key";
  files[1].pieces.emplace_back(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  plat::ReplaceFailure r;
  {
    plat::WriteFault fault;
    fault.fail_renames_from = 2;
    nimbra::test::ScopedWriteFault renames(fault);
    r = plat::ReplaceWholeAt(files);
  }
  ::close(fd);
  EXPECT_NE(r.error, 0);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(HostBytes(dir / "signPri.key"), "old key");
  const auto held = nimbra::test::TreeBytes(dir);
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](const auto& f) { return f.second == "old cert"; }))
      << "the old certificate is gone";
  ASSERT_EQ(r.kept.size(), 1u);
  EXPECT_EQ(r.kept[0].index, 0u);
  EXPECT_EQ(HostBytes(dir / r.kept[0].sibling), "old cert");
}

TEST(FileReplace, AWrittenSiblingTakesTheTargetsPlaceAndMode) {
  ScratchMachine m;
  m.PutFile("C:\\e\\banner.gif", "old");
  fs::permissions(m.Host("C:\\e\\banner.gif"), fs::perms(0604));
  m.PutFile("C:\\e\\banner.part", "new");
  ASSERT_TRUE(PlatReplaceFileA("C:\\e\\banner.gif", "C:\\e\\banner.part"));
  EXPECT_EQ(HostBytes(m.Host("C:\\e\\banner.gif")), "new");
  EXPECT_EQ(fs::status(m.Host("C:\\e\\banner.gif")).permissions(), fs::perms(0604));
  EXPECT_FALSE(fs::exists(m.Host("C:\\e\\banner.part")));
  // Only within one folder: a rename elsewhere is no replace.
  m.PutFile("C:\\f\\other.part", "x");
  EXPECT_FALSE(PlatReplaceFileA("C:\\e\\banner.gif", "C:\\f\\other.part"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SAME_DEVICE);
  EXPECT_EQ(HostBytes(m.Host("C:\\e\\banner.gif")), "new");
}

// A writer killed between writing its new content aside and moving it in
// leaves that content (a key, for a key's file) in a temporary sibling: the
// next write in the folder, by any process, removes it. What a live process
// writes, and an old file kept aside, stay.
TEST(FileReplace, WhatAKilledWriterLeftGoesWithTheNextWriteInTheFolder) {
  ScratchMachine m;
  m.PutFile("C:\\e\\signPri.key", "old key");
  const fs::path dir = m.Host("C:\\e\\signPri.key").parent_path();
  const std::string secret = "new private key";
  ASSERT_TRUE(nimbra::test::KillWriterMidway(
      [&] { PlatWriteFileWholeA("C:\\e\\signPri.key", secret.data(), DWORD(secret.size())); }));
  auto held = nimbra::test::TreeBytes(dir);
  ASSERT_TRUE(std::any_of(held.begin(), held.end(), [&](const auto& f) { return f.second == secret; }))
      << "the killed writer left no copy: the test stopped it in the wrong place";
  const std::string live = ".~1.7.tmp", kept = ".~999999.3.old";  // process 1 always runs
  PutHostBytes(dir / live, "a live writer's");
  PutHostBytes(dir / kept, "an old file kept aside");

  ASSERT_TRUE(PlatWriteFileWholeA("C:\\e\\other.txt", "x", 1));
  held = nimbra::test::TreeBytes(dir);
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"signPri.key", "old key"},
                                                      {"other.txt", "x"},
                                                      {live, "a live writer's"},
                                                      {kept, "an old file kept aside"}}));
}

namespace {

// Two files of one folder changed together, stopped after the first is in
// place: by a kill, or by every rename failing from the second on (the way
// back with it). A write of another file in the folder sweeps what dead
// writers left but not the siblings the change's intent names (one holds the
// only old copy of the first file); the next settle puts both files back and
// leaves nothing beside them.
TEST(FilesTogether, AChangeStoppedBetweenItsFilesIsUndoneAndItsSiblingsOutliveTheSweep) {
  struct Case {
    const char* name;
    bool kill;
  } cases[] = {{"a writer killed between the two renames", true},
               {"a second rename failing, and the way back with it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchMachine m;
    m.PutFile("C:\\e\\user.db", "old certificate");
    m.PutFile("C:\\e\\key.db", "old key");
    const fs::path dir = m.Host("C:\\e\\user.db").parent_path();
    const std::string cert = "new certificate", key = "new key";
    const PLAT_WHOLE_FILE files[2] = {{"C:\\e\\user.db", cert.data(), DWORD(cert.size()), PLAT_WHOLE_FILE_SECRET},
                                      {"C:\\e\\key.db", key.data(), DWORD(key.size()), PLAT_WHOLE_FILE_SECRET}};
    if (c.kill) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        plat::WriteFault stop;
        stop.after_swapped = [](size_t index) {
          if (index == 0) ::kill(getpid(), SIGKILL);
        };
        plat::SetWriteFaultForTest(stop);
        PlatWriteFilesTogetherA(files, 2, nullptr);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not stopped between its files";
    } else {
      plat::WriteFault fault;
      fault.fail_renames_from = 2;
      nimbra::test::ScopedWriteFault renames(fault);
      EXPECT_FALSE(PlatWriteFilesTogetherA(files, 2, nullptr));
    }
    EXPECT_EQ(HostBytes(dir / "user.db"), "new certificate") << "stopped in the wrong place";
    EXPECT_EQ(HostBytes(dir / "key.db"), "old key");
    ASSERT_TRUE(PlatWriteFileWholeA("C:\\e\\other.txt", "x", 1));
    auto held = nimbra::test::TreeBytes(dir);
    EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](const auto& f) { return f.second == "old certificate"; }))
        << "the sweep took the only old copy of the first file";
    PlatSettleFilesA("C:\\e\\user.db");
    EXPECT_EQ(nimbra::test::TreeBytes(dir), (std::map<std::string, std::string>{{"user.db", "old certificate"},
                                                                               {"key.db", "old key"},
                                                                               {"other.txt", "x"}}));
    ASSERT_TRUE(PlatWriteFilesTogetherA(files, 2, nullptr));
    EXPECT_EQ(nimbra::test::TreeBytes(dir), (std::map<std::string, std::string>{{"user.db", "new certificate"},
                                                                               {"key.db", "new key"},
                                                                               {"other.txt", "x"}}));
  }
}

}  // namespace
