#include <gtest/gtest.h>
#include <plat/file_snapshot.h>
#include <plat/fs.h>
#include <plat/ipc.h>
#include <plat/machine.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "at_once.h"
#include "machine_fixture.h"
#include "name_swapper.h"
#include "scoped_env.h"
#include "write_fault.h"

using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
namespace fs = std::filesystem;

namespace {
bool WriteAll(const char* path, const std::string& data, DWORD disp = CREATE_ALWAYS) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, disp, FILE_ATTRIBUTE_NORMAL, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == data.size();
}
std::string ReadAll(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (h == INVALID_HANDLE_VALUE) return "<error>";
  std::string out(GetFileSize(h, nullptr), '\0');
  DWORD n = 0;
  ReadFile(h, out.data(), DWORD(out.size()), &n, nullptr);
  CloseHandle(h);
  out.resize(n);
  return out;
}
}  // namespace

TEST(Files, CreateWriteReadSeekTruncate) {
  ScratchMachine m;
  ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
  ASSERT_TRUE(WriteAll("C:\\work\\a.bin", "hello world"));
  EXPECT_EQ(ReadAll("c:/WORK/A.BIN"), "hello world");

  HANDLE h = CreateFileA("C:\\work\\a.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 3u);
  char buf[8] = {0};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "lo");
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing read
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
}

// A locked region keeps every other handle's lock out, in this process and in
// another, until it is unlocked or its handle closed: two processes adding one
// to a number in a file under the lock, many times at once, lose no addition.
TEST(Files, ALockedRegionKeepsOtherHandlesOutUntilItIsLetGo) {
  ScratchMachine m;
  ASSERT_TRUE(WriteAll("C:\\count", std::string(8, '\0')));
  auto open = [] { return CreateFileA("C:\\count", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0); };
  OVERLAPPED start{}, past{};
  past.Offset = 4;
  HANDLE a = open(), b = open();
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0, &start));
  for (DWORD flags : {DWORD(LOCKFILE_FAIL_IMMEDIATELY), DWORD(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)}) {
    SetLastError(0);
    EXPECT_FALSE(LockFileEx(b, flags, 0, 1, 0, &start)) << "flags " << flags;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_LOCK_VIOLATION));
  }
  EXPECT_FALSE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start)) << "over its own handle's region";
  EXPECT_TRUE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 4, 0, &past))
      << "the bytes after the region";
  EXPECT_EQ(nimbra::test::InProcessesAtOnce(1, [&](int) {
              HANDLE c = open();
              return !LockFileEx(c, LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &start) &&
                             GetLastError() == DWORD(ERROR_LOCK_VIOLATION)
                         ? 0
                         : 1;
            }),
            std::vector<int>({0}))
      << "another process is kept out and told so at once";
  EXPECT_FALSE(UnlockFileEx(a, 0, 2, 0, &start)) << "part of a region";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_LOCKED));
  EXPECT_TRUE(UnlockFileEx(a, 0, 4, 0, &start));
  EXPECT_FALSE(UnlockFileEx(a, 0, 4, 0, &start));
  EXPECT_TRUE(UnlockFileEx(b, 0, 4, 0, &past));
  EXPECT_TRUE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &start));
  CloseHandle(b);
  CloseHandle(a);

  // Each adds one under a waiting exclusive lock of the whole file; its answer counts the calls that failed.
  constexpr int kAdds = 2000;
  auto answers = nimbra::test::InProcessesAtOnce(2, [&](int) {
    HANDLE c = open();
    int failed = 0;
    for (int i = 0; i < kAdds; ++i) {
      uint32_t n = 0;
      DWORD done = 0;
      OVERLAPPED at{};
      if (!LockFileEx(c, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
        ++failed;
        continue;
      }
      failed += SetFilePointer(c, 0, nullptr, FILE_BEGIN) != 0 || !ReadFile(c, &n, 4, &done, nullptr) || done != 4;
      ++n;
      failed += SetFilePointer(c, 0, nullptr, FILE_BEGIN) != 0 || !WriteFile(c, &n, 4, &done, nullptr);
      failed += !UnlockFileEx(c, 0, MAXDWORD, MAXDWORD, &at);
    }
    return failed;
  });
  EXPECT_EQ(answers, std::vector<int>({0, 0}));
  std::string after = ReadAll("C:\\count");
  ASSERT_EQ(after.size(), 8u);
  uint32_t n = 0;
  std::memcpy(&n, after.data(), 4);
  EXPECT_EQ(n, uint32_t(2 * kAdds)) << "additions lost";
}

TEST(Files, DispositionsAndErrors) {
  ScratchMachine m;
  CreateDirectoryA("C:\\d", nullptr);
  EXPECT_TRUE(WriteAll("C:\\d\\f", "1", CREATE_NEW));
  EXPECT_FALSE(WriteAll("C:\\d\\f", "2", CREATE_NEW));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  EXPECT_EQ(CreateFileA("C:\\d\\missing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileA("C:\\nodir\\x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  // A handle opened for reading refuses writes.
  HANDLE h = CreateFileA("C:\\d\\f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0);
  DWORD n;
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

// Each folder of a path is its entry of that exact name when there is one,
// else one named in another case; an exact entry that leads nowhere (a
// dangling link, a file) ends the walk even beside a twin in another case.
TEST(Files, FoldersOnAPathMatchExactlyFirstThenWithoutRegardToCase) {
  ScratchMachine m;
  const fs::path c = m.Host("C:\\");
  auto put = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((c / rel).parent_path());
    std::ofstream(c / rel) << text;
  };
  put("Data/f.txt", "Data");
  put("data/f.txt", "data");
  put("Outer/Inner/f.txt", "deep");
  put("GONE/f.txt", "twin");
  fs::create_symlink(c / "nowhere", c / "Gone");
  put("plain", "a file");
  const struct {
    const char* path;
    const char* read;
  } cases[] = {
      {"C:\\Data\\f.txt", "Data"},         {"C:\\data\\f.txt", "data"},
      {"c:\\OUTER\\inner\\F.TXT", "deep"}, {"C:\\GONE\\f.txt", "twin"},
      {"C:\\Gone\\f.txt", "<error>"},      {"C:\\plain\\f.txt", "<error>"},
      {"C:\\missing\\f.txt", "<error>"},   {"C:\\Outer\\missing\\f.txt", "<error>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(ReadAll(k.path), k.read);
    if (std::string(k.read) == "<error>") {
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    }
  }
}

TEST(Files, ReadOnlyAttributeRefusesWritesAndDeletes) {
  ScratchMachine m;
  ASSERT_TRUE(WriteAll("C:\\ro.txt", "keep"));
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(GetFileAttributesA("C:\\ro.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(WriteAll("C:\\ro.txt", "lost"));
  EXPECT_FALSE(DeleteFileA("C:\\ro.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadAll("C:\\ro.txt"), "keep");
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("C:\\ro.txt"));
  EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST(Files, CopyMoveDelete) {
  ScratchMachine m;
  WriteAll("C:\\a.txt", "A");
  WriteAll("C:\\b.txt", "B");
  EXPECT_FALSE(CopyFileA("C:\\a.txt", "C:\\b.txt", TRUE));
  EXPECT_TRUE(CopyFileA("C:\\a.txt", "C:\\b.txt", FALSE));
  EXPECT_EQ(ReadAll("C:\\b.txt"), "A");
  EXPECT_FALSE(MoveFileExA("C:\\a.txt", "C:\\b.txt", 0));
  EXPECT_TRUE(MoveFileExA("C:\\a.txt", "C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetFileAttributesA("C:\\a.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(DeleteFileA("C:\\B.TXT"));
  EXPECT_FALSE(DeleteFileA("C:\\b.txt"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

// A module-sized file: copied byte for byte over a longer one, through no
// file left beside it.
TEST(Files, ALargeCopyReplacesTheWholeTargetAndLeavesNoTemporaryFile) {
  ScratchMachine m;
  std::string big(5 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) >> 3);
  m.PutFile("C:\\Mods\\big.so", big);
  m.PutFile("C:\\Mods\\copy.so", std::string(big.size() + 4096, 'x'));
  ASSERT_TRUE(CopyFileA("C:\\Mods\\big.so", "C:\\Mods\\copy.so", FALSE));
  std::ifstream in(m.Host("C:\\Mods\\copy.so"), std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == big);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(m.Host("C:\\Mods\\big.so").parent_path()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"big.so", "copy.so"}));
}

// A plain write under the seam cuts its file: the seam stands for the disk
// that fills up. The whole write leaves the old entry byte for byte instead,
// reports the failure, and leaves nothing beside it.
TEST(Files, AWholeWriteThatFailsMidwayLeavesTheOldFilesAndNoTemporary) {
  ScratchMachine m;
  const std::string big(100000, 'n');
  struct Case {
    const char* name;
    plat::WriteFault fault;
    DWORD error;
  } cases[] = {
      {"the first write fails", {1, -1, false}, ERROR_WRITE_FAULT},
      {"the third file's write fails", {3, -1, false}, ERROR_WRITE_FAULT},
      {"the disk fills after 150000 bytes", {0, 150000, false}, ERROR_DISK_FULL},
      {"the disk is full", {0, -1, true}, ERROR_DISK_FULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.PutFile("C:\\e\\cert.der", "old cert");
    m.PutFile("C:\\e\\key.key", "old key");
    const auto before = nimbra::test::TreeBytes(m.Host("C:\\e\\cert.der").parent_path());
    PLAT_WHOLE_FILE files[] = {{"C:\\e\\cert.der", big.data(), DWORD(big.size()), 0},
                               {"C:\\e\\key.key", big.data(), DWORD(big.size()), PLAT_WHOLE_FILE_SECRET},
                               {"C:\\e\\new.pub", big.data(), DWORD(big.size()), 0}};
    DWORD failed = 99;
    {
      nimbra::test::ScopedWriteFault fault(c.fault);
      EXPECT_FALSE(PlatWriteFilesWholeA(files, 3, &failed));
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_LT(failed, 3u);
    EXPECT_EQ(nimbra::test::TreeBytes(m.Host("C:\\e\\cert.der").parent_path()), before);
  }
  {
    nimbra::test::ScopedWriteFault fault({0, 5, false});
    EXPECT_FALSE(WriteAll("C:\\e\\cert.der", "0123456789"));
  }
  EXPECT_EQ(ReadAll("C:\\e\\cert.der"), "01234");
}

TEST(Files, AWholeWriteReplacesEveryFileOrRefusesBeforeAnyMoves) {
  ScratchMachine m;
  m.PutFile("C:\\e\\a", "old a");
  m.PutFile("C:\\e\\b", "old b");
  PLAT_WHOLE_FILE files[] = {{"C:\\e\\a", "new a", 5, 0}, {"C:\\e\\b", "new b", 5, 0}, {"C:\\e\\c", "new c", 5, 0}};
  ASSERT_TRUE(PlatWriteFilesWholeA(files, 3, nullptr));
  EXPECT_EQ(ReadAll("C:\\e\\a") + ReadAll("C:\\e\\b") + ReadAll("C:\\e\\c"), "new anew bnew c");
  // One member Windows would not let us write: nothing of the entry changes.
  ASSERT_TRUE(SetFileAttributesA("C:\\e\\b", FILE_ATTRIBUTE_READONLY));
  PLAT_WHOLE_FILE again[] = {{"C:\\e\\a", "x", 1, 0}, {"C:\\e\\b", "y", 1, 0}, {"C:\\e\\d", "z", 1, 0}};
  DWORD failed = 0;
  const auto before = nimbra::test::TreeBytes(m.Host("C:\\e\\a").parent_path());
  EXPECT_FALSE(PlatWriteFilesWholeA(again, 3, &failed));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(nimbra::test::TreeBytes(m.Host("C:\\e\\a").parent_path()), before);
  // A missing folder is reported for the file that names it.
  EXPECT_FALSE(PlatWriteFileWholeA("C:\\nowhere\\f", "x", 1));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

// A new file that holds a key is the user's alone whatever the umask; any
// other new file has what open(2) gives under the umask; a file that exists
// keeps its own mode, whatever the flag.
TEST(Files, AWholeWriteGivesNewKeyFilesTheUserAloneAndOthersTheUmask) {
  ScratchMachine m;
  struct Case {
    mode_t umask;
    DWORD flags;
    bool exists;
    std::filesystem::perms mode;
  } cases[] = {
      {077, PLAT_WHOLE_FILE_SECRET, false, std::filesystem::perms(0600)},
      {022, PLAT_WHOLE_FILE_SECRET, false, std::filesystem::perms(0600)},
      {0277, PLAT_WHOLE_FILE_SECRET, false, std::filesystem::perms(0600)},
      {077, 0, false, std::filesystem::perms(0600)},
      {022, 0, false, std::filesystem::perms(0644)},
      {002, 0, false, std::filesystem::perms(0664)},
      {077, 0, true, std::filesystem::perms(0640)},
      {022, PLAT_WHOLE_FILE_SECRET, true, std::filesystem::perms(0640)},
  };
  std::filesystem::create_directories(m.Host("C:\\e"));
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "C:\\e\\f" + std::to_string(++n);
    SCOPED_TRACE(name);
    if (c.exists) {
      m.PutFile(name, "old");
      std::filesystem::permissions(m.Host(name), std::filesystem::perms(0640));
    }
    const mode_t before = ::umask(c.umask);
    const PLAT_WHOLE_FILE f{name.c_str(), "new", 3, c.flags};
    const BOOL ok = PlatWriteFilesWholeA(&f, 1, nullptr);
    ::umask(before);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::filesystem::status(m.Host(name)).permissions(), c.mode);
    EXPECT_EQ(ReadAll(name.c_str()), "new");
  }
}

// A snapshot of a change of several steps keeps copies of its files beside
// them (renamed back, they put a failed change right even on a full disk). A
// copy holds what the file held (key records under their old password): it is
// the user's alone whatever the umask, and a copy let go is overwritten before
// it is removed. A change put right leaves nothing beside the files.
TEST(Files, ASnapshotsCopiesAreTheUsersAloneAndWipedWhenLetGo) {
  ScratchMachine m;
  const std::string old = "old key records";
  m.PutFile("C:\\db\\key.db", old);
  const auto folder = m.Host("C:\\db\\key.db").parent_path();
  using Tree = std::map<std::string, std::string>;
  int copy = -1;
  {
    plat::FileSnapshot kept;
    const mode_t saved = ::umask(022);
    const bool took = kept.Keep("C:\\db\\key.db");
    ::umask(saved);
    ASSERT_TRUE(took);
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.path().filename() == "key.db") continue;
      EXPECT_EQ(std::filesystem::status(e.path()).permissions(), std::filesystem::perms(0600)) << e.path();
      copy = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    }
    ASSERT_GE(copy, 0) << "no copy beside the file";
    ASSERT_TRUE(WriteAll("C:\\db\\key.db", "new key records"));
  }
  std::string left(old.size(), 'x');
  EXPECT_EQ(::pread(copy, left.data(), left.size(), 0), ssize_t(old.size()));
  ::close(copy);
  EXPECT_EQ(left, std::string(old.size(), '\0'));
  EXPECT_EQ(nimbra::test::TreeBytes(folder), (Tree{{"key.db", "new key records"}}));
  {
    plat::FileSnapshot before;
    ASSERT_TRUE(before.Keep("C:\\db\\key.db"));
    ASSERT_TRUE(before.Keep("C:\\db\\user.db"));
    ASSERT_TRUE(WriteAll("C:\\db\\key.db", "changed again"));
    ASSERT_TRUE(WriteAll("C:\\db\\user.db", "new certificates"));
    before.Restore();
  }
  EXPECT_EQ(nimbra::test::TreeBytes(folder), (Tree{{"key.db", "new key records"}}));
}

TEST(Files, DirectoriesAndFindWithWildcards) {
  ScratchMachine m;
  ASSERT_TRUE(CreateDirectoryA("C:\\NPKI", nullptr));
  EXPECT_FALSE(CreateDirectoryA("C:\\npki", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  CreateDirectoryA("C:\\NPKI\\USER", nullptr);
  WriteAll("C:\\NPKI\\signCert.der", "c");
  WriteAll("C:\\NPKI\\signPri.key", "k");
  WriteAll("C:\\NPKI\\readme", "r");

  struct Case {
    const char* pattern;
    std::set<std::string> names;
  } cases[] = {
      {"C:\\NPKI\\*", {".", "..", "USER", "signCert.der", "signPri.key", "readme"}},
      {"C:\\NPKI\\*.*", {".", "..", "USER", "signCert.der", "signPri.key", "readme"}},
      {"C:\\npki\\SIGN*.der", {"signCert.der"}},
      {"C:\\NPKI\\sign???.key", {"signPri.key"}},
      {"C:\\NPKI\\*.key", {"signPri.key"}},
  };
  for (const auto& c : cases) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(c.pattern, &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.pattern;
    std::set<std::string> got;
    do {
      got.insert(fd.cFileName);
      if (std::string(fd.cFileName) == "USER") {
        EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
      }
      if (std::string(fd.cFileName) == "signCert.der") {
        EXPECT_EQ(fd.nFileSizeLow, 1u);
      }
    } while (FindNextFileA(h, &fd));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(got, c.names) << c.pattern;
  }
  WIN32_FIND_DATAA fd;
  EXPECT_EQ(FindFirstFileA("C:\\NPKI\\*.p12", &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(RemoveDirectoryA("C:\\NPKI"));
  EXPECT_TRUE(RemoveDirectoryA("C:\\NPKI\\USER"));
}

TEST(Files, ProtectedFoldersRefuseWritesBelowHighIntegrity) {
  struct Case {
    MachineSpec::Os os;
    DWORD integrity;
    bool refused;
  } cases[] = {
      {MachineSpec::Os::Win7, plat::kIntegrityMedium, true},  {MachineSpec::Os::Win7, plat::kIntegrityLow, true},
      {MachineSpec::Os::Win7, plat::kIntegrityHigh, false},   {MachineSpec::Os::Win7, plat::kIntegritySystem, false},
      {MachineSpec::Os::Vista, plat::kIntegrityMedium, true}, {MachineSpec::Os::WinXP, plat::kIntegrityMedium, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nimbra::test::OsAt(c.os, c.integrity));
    ScratchMachine m(nimbra::test::SpecAt(c.os, c.integrity));
    bool wrote = WriteAll("C:\\Program Files\\x.txt", "x");
    EXPECT_EQ(!wrote, c.refused) << int(c.os) << " " << c.integrity;
    if (c.refused) {
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(!CreateDirectoryA("C:\\Windows\\x", nullptr), c.refused);
    // Reading and writing elsewhere is untouched.
    m.PutFile("C:\\Program Files\\r.txt", "r");
    EXPECT_EQ(ReadAll("C:\\Program Files\\r.txt"), "r");
    EXPECT_TRUE(WriteAll("C:\\x.txt", "x"));
  }
}

// The host's / is drive Z:, and links lead anywhere: the protected trees stay
// protected whichever name reaches them.
TEST(Files, ProtectionFollowsWhereANameLeads) {
  ScratchMachine m;
  nimbra::test::TempDir elsewhere;
  auto zpath = [](const fs::path& host) {
    std::string s = "Z:" + host.string();
    for (auto& c : s)
      if (c == '/') c = '\\';
    return s;
  };
  fs::path system32 = m.Host("C:\\Windows\\System32");
  fs::create_directories(m.Host("C:\\Users\\user"));
  fs::create_symlink(system32, m.Host("C:\\Users\\user\\sys"));
  fs::create_symlink(system32 / "dangling.dll", m.Host("C:\\Users\\user\\dangling.dll"));
  const std::string refused[] = {
      zpath(system32 / "evil.dll"),
      zpath(m.Host("C:\\Program Files")) + "\\evil.dll",
      "C:\\Users\\user\\sys\\evil.dll",
      "C:\\Users\\user\\dangling.dll",
  };
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(WriteAll(path.c_str(), "x"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CreateDirectoryA(path.c_str(), nullptr));
    EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", path.c_str()));
  }
  EXPECT_TRUE(fs::is_empty(system32));
  EXPECT_FALSE(fs::exists(m.Host("C:\\Program Files\\evil.dll")));
  // Z: stays a drive for everything else, and links elsewhere still work.
  EXPECT_TRUE(WriteAll(zpath(elsewhere.path() / "ok.txt").c_str(), "ok"));
  fs::create_symlink(elsewhere.path(), m.Host("C:\\Users\\user\\away"));
  EXPECT_TRUE(WriteAll("C:\\Users\\user\\away\\ok2.txt", "ok"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "ok2.txt"));
}

// A name judged and a name used are one: while a thread exchanges a folder (or
// a file) of the profile with a link into System32, this process's own writes,
// deletes and new folders through that name never reach System32.
TEST(Files, ALinkSwappedInDuringACallNeverLeadsIntoTheProtectedTrees) {
  constexpr int kCalls = 2000;
  ScratchMachine m;
  fs::path system32 = m.Host("C:\\Windows\\System32");
  nimbra::test::Victims victims(system32, {{"m.dll", "system"}});
  fs::path user = m.Host("C:\\Users\\user");
  fs::create_directories(user / "dir");
  fs::create_symlink(system32, user / "sys");
  std::ofstream(user / "m.dll") << "mine";
  fs::create_symlink(system32 / "m.dll", user / "lm.dll");

  struct Case {
    const char* what;
    const char* real;  // the name the call uses, swapped with the link
    const char* link;
    std::function<bool()> call;
  } cases[] = {
      {"write in a swapped folder", "dir", "sys", [] { return WriteAll("C:\\Users\\user\\dir\\m.dll", "mine"); }},
      {"delete in a swapped folder", "dir", "sys", [] { return bool(DeleteFileA("C:\\Users\\user\\dir\\m.dll")); }},
      {"new folder in a swapped folder", "dir", "sys",
       [] { return CreateDirectoryA("C:\\Users\\user\\dir\\sub", nullptr) && RemoveDirectoryA("C:\\Users\\user\\dir\\sub"); }},
      {"write to a swapped file", "m.dll", "lm.dll", [] { return WriteAll("C:\\Users\\user\\m.dll", "mine"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The real folder (or file) under whichever name it has now.
    auto real = [&] { return fs::is_symlink(user / c.real) ? user / c.link : user / c.real; };
    auto replant = [&] {
      if (fs::is_directory(real())) std::ofstream(real() / "m.dll") << "mine";
    };
    replant();
    EXPECT_TRUE(c.call()) << "the plain route works";
    replant();
    ASSERT_TRUE(victims.Intact());
    int through = 0;
    {
      nimbra::test::NameSwapper swapper(user / c.real, user / c.link);
      through = victims.Count(kCalls, [&] {
        swapper.Paused(replant);
        c.call();
      });
    }
    EXPECT_EQ(through, 0) << "calls that reached System32 out of " << kCalls;
    if (fs::is_symlink(user / c.real)) {
      ASSERT_TRUE(nimbra::test::NameSwapper::Exchange(user / c.real, user / c.link));
    }
    // A link left in place is refused.
    EXPECT_FALSE(WriteAll("C:\\Users\\user\\sys\\m.dll", "mine"));
    EXPECT_FALSE(WriteAll("C:\\Users\\user\\lm.dll", "mine"));
    EXPECT_TRUE(victims.Intact());
  }
}

TEST(Files, VirtualizationRedirectsRefusedWrites) {
  ScratchMachine m;
  m.config().virtualization = true;
  m.Apply();
  ASSERT_TRUE(WriteAll("C:\\Program Files\\v.txt", "virtual"));
  EXPECT_FALSE(fs::exists(m.root() / "drives/c/Program Files/v.txt"));
  EXPECT_TRUE(fs::exists(m.root() / "drives/c/Users/user/AppData/Local/VirtualStore/Program Files/v.txt"));
  EXPECT_EQ(ReadAll("C:\\Program Files\\v.txt"), "virtual");
}

// A whole-file read with a limit takes a file of up to the limit and refuses
// a larger one, whatever its size, holding nothing of it.
TEST(Files, AWholeFileReadWithALimitRefusesALargerFile) {
  ScratchMachine m;
  m.PutFile("C:\\t\\four.bin", "four");
  std::string out = "stale";
  EXPECT_TRUE(plat::ReadFileWholeInto("C:\\t\\four.bin", out, 4));
  EXPECT_EQ(out, "four");
  EXPECT_FALSE(plat::ReadFileWholeInto("C:\\t\\four.bin", out, 3));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_TOO_LARGE));
  EXPECT_EQ(out, "");
  fs::resize_file(m.Host("C:\\t\\four.bin"), std::uintmax_t(1) << 40);  // sparse: a terabyte read whole never ends
  EXPECT_FALSE(plat::ReadFileWholeInto("C:\\t\\four.bin", out, 4096));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_TOO_LARGE));
  EXPECT_FALSE(plat::ReadFileWholeInto("C:\\t\\none.bin", out, 4096));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// Windows lists a virtualised folder as its VirtualStore copy's entries over
// the folder's own: a search sees both, a name in both once, as the copy has it.
TEST(Files, ASearchOfAVirtualisedFolderListsItsCopyOverItsOwnEntries) {
  ScratchMachine m;
  m.config().virtualization = true;
  m.Apply();
  const fs::path copy = m.root() / "drives/c/Users/user/AppData/Local/VirtualStore/Program Files/NPKI";
  for (const fs::path& p : {m.Host("C:\\Program Files\\NPKI\\yessign"), m.Host("C:\\Program Files\\NPKI\\both"),
                            copy / "signkorea", copy / "BOTH"})
    fs::create_directories(p);
  std::vector<std::string> names;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA("C:\\Program Files\\NPKI\\*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do names.push_back(fd.cFileName);
  while (FindNextFileA(h, &fd));
  FindClose(h);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "BOTH", "signkorea", "yessign"}));
  h = FindFirstFileA("C:\\Program Files\\NPKI\\yes*", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the folder's own entry, by a pattern";
  EXPECT_STREQ(fd.cFileName, "yessign");
  FindClose(h);
}

// The machine root stands for the machine: its configuration, its class
// registry and the HKLM hive are written below high integrity by no file call,
// whichever name reaches them (Z: is the host's /, a link to the file, a link
// to a folder, a relative link climbing with .., a hard link), as the Windows folder is
// not; a high-integrity process (an installer) writes them. The user's own
// hive and key containers stay the user's, as the profile's are on Windows.
TEST(Files, TheMachineRootsOwnFilesAreWrittenOnlyAtHighIntegrity) {
  struct Level {
    DWORD integrity;
    bool virtualization;
    bool refused;
  } levels[] = {
      {plat::kIntegrityLow, false, true},
      {plat::kIntegrityMedium, false, true},
      {plat::kIntegrityMedium, true, true},  // refused outright: no copy in the VirtualStore
      {plat::kIntegrityHigh, false, false},
  };
  const char* const kTargets[] = {"machine.ini", "com/classes/{0B5E7D10-1A2B-4C3D-8E9F-A0B1C2D3E4F5}.ini",
                                  "registry/HKLM/SOFTWARE/Brenmoor/.values"};
  constexpr char kOld[] = "[process]\nintegrity=0x2000\n";
  // The names one file of the root has (both separators separate, so a host
  // path after "Z:" is its Windows name).
  struct Route {
    const char* what;
    std::function<std::string(const ScratchMachine&, const std::string&)> name;
    bool whole_name;  // the route names the file itself (a link to it): only the calls that follow it apply
    bool hard = false;  // the name is a hard link to the file, made again for each call
  } routes[] = {
      {"Z:", [](const ScratchMachine& m, const std::string& rel) { return "Z:" + (m.root() / rel).string(); },
       false},
      {"Z: in other letters",
       [](const ScratchMachine& m, const std::string& rel) {
         std::string root = m.root().string();
         for (auto& c : root) c = char(toupper((unsigned char)c));
         return "Z:" + root + "/" + rel;
       },
       false},
      {"Z: with ..",
       [](const ScratchMachine& m, const std::string& rel) {
         return "Z:" + (m.root() / "drives" / "c" / ".." / ".." / ".." / m.root().filename() / rel).string();
       },
       false},
      {"a link to the root in the profile",
       [](const ScratchMachine&, const std::string& rel) { return "C:\\Users\\user\\root\\" + rel; }, false},
      {"a relative link climbing out of the profile",
       [](const ScratchMachine&, const std::string& rel) { return "C:\\Users\\user\\up\\" + rel; }, false},
      {"a link to the file in the profile",
       [](const ScratchMachine&, const std::string& rel) {
         return "C:\\Users\\user\\file-" + std::to_string(std::hash<std::string>()(rel));
       },
       true},
      // A second name of the file itself, made on the host: the platform cannot
      // tell where the other name lies, so it changes no file that has one.
      {"a hard link to the file in the profile",
       [](const ScratchMachine&, const std::string& rel) {
         return "C:\\Users\\user\\hard-" + std::to_string(std::hash<std::string>()(rel));
       },
       true, true},
  };
  struct Call {
    const char* what;
    std::function<bool(const std::string& target, const std::string& mine)> call;
    bool through_file_link;
    bool changes_the_name = false;  // it deletes or renames the entry it names: a hard link is that entry
  } calls[] = {
      {"CreateFileA and WriteFile", [](const std::string& t, const std::string&) { return WriteAll(t.c_str(), "new", OPEN_EXISTING); },
       true},
      {"WritePrivateProfileStringA",
       [](const std::string& t, const std::string&) {
         return bool(WritePrivateProfileStringA("uac", "elevation", "grant", t.c_str()));
       },
       true},
      {"CopyFileA onto it", [](const std::string& t, const std::string& mine) { return bool(CopyFileA(mine.c_str(), t.c_str(), FALSE)); },
       true},
      {"the whole-file writer",
       [](const std::string& t, const std::string&) { return bool(PlatWriteFileWholeA(t.c_str(), "new", 3)); }, true},
      {"a rename into it",
       [](const std::string& t, const std::string& mine) {
         return bool(MoveFileExA(mine.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING));
       },
       false, true},
      {"a rename out of it",
       [](const std::string& t, const std::string&) {
         return bool(MoveFileExA(t.c_str(), "C:\\Users\\user\\taken", MOVEFILE_REPLACE_EXISTING));
       },
       false, true},
      {"DeleteFileA", [](const std::string& t, const std::string&) { return bool(DeleteFileA(t.c_str())); }, false, true},
      {"SetFileAttributesA", [](const std::string& t, const std::string&) {
         return bool(SetFileAttributesA(t.c_str(), FILE_ATTRIBUTE_READONLY));
       },
       true},
      {"CreateDirectoryA beside it",
       [](const std::string& t, const std::string&) { return bool(CreateDirectoryA((t + ".d").c_str(), nullptr)); }, false},
  };
  for (const auto& level : levels) {
    MachineSpec spec;
    spec.integrity = level.integrity;
    ScratchMachine m(spec);
    m.config().virtualization = level.virtualization;
    m.Apply();
    const fs::path user = m.Host("C:\\Users\\user");
    fs::create_symlink(m.root(), user / "root");
    fs::create_symlink("../../../..", user / "up");  // Users\user -> Users -> c -> drives -> the root
    ASSERT_TRUE(fs::exists(user / "up" / "machine.ini"));
    for (const char* rel : kTargets) {
      fs::create_directories((m.root() / rel).parent_path());
      fs::create_symlink(m.root() / rel, user / ("file-" + std::to_string(std::hash<std::string>()(rel))));
    }
    const std::string ini = ReadAll(("Z:" + (m.root() / "machine.ini").string()).c_str());
    for (const auto& route : routes) {
      for (const auto& call : calls) {
        if (route.whole_name && !call.through_file_link && !(route.hard && call.changes_the_name)) continue;
        for (const char* rel : kTargets) {
          SCOPED_TRACE(testing::Message() << "integrity 0x" << std::hex << level.integrity << std::dec
                                          << (level.virtualization ? ", virtualised" : "") << ", " << route.what << ", "
                                          << call.what << ", " << rel);
          const fs::path host = m.root() / rel;
          {
            std::ofstream(host, std::ios::trunc) << kOld;
            std::ofstream(user / "mine.txt", std::ios::trunc) << "mine";
            std::error_code ec;
            fs::remove(host.string() + ".d", ec);
            fs::remove(user / "taken", ec);
          }
          const std::string target = route.name(m, rel);
          if (route.hard) {
            const fs::path link = user / target.substr(target.rfind('\\') + 1);
            std::error_code ec;
            fs::remove(link, ec);
            fs::create_hard_link(host, link);
          }
          SetLastError(0);
          const bool done = call.call(target, "C:\\Users\\user\\mine.txt");
          if (level.refused) {
            EXPECT_FALSE(done);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
            std::ifstream in(host);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kOld);
            EXPECT_FALSE(fs::exists(host.string() + ".d"));
            EXPECT_TRUE(fs::exists(user / "mine.txt"));
            EXPECT_EQ(fs::status(host).permissions() & fs::perms::owner_write, fs::perms::owner_write);
            if (route.hard) {
              EXPECT_EQ(fs::hard_link_count(host), 2u) << "the second name was removed or replaced";
            }
          } else {
            EXPECT_TRUE(done);
          }
          std::error_code ec;
          fs::permissions(host, fs::perms::owner_write, fs::perm_options::add, ec);
        }
      }
    }
    // No copy of a refused write lies anywhere in the profile.
    EXPECT_FALSE(fs::exists(user / "AppData" / "Local" / "VirtualStore"));
    std::ofstream(m.root() / "machine.ini", std::ios::trunc) << ini;
    m.Apply();
    // The user's own hive and key containers are the user's at every level.
    for (const char* rel : {"registry/HKCU/Software/.values", "crypt/keys/0123/user.key"}) {
      SCOPED_TRACE(rel);
      fs::create_directories((m.root() / rel).parent_path());
      EXPECT_TRUE(WriteAll(("Z:" + (m.root() / rel).string()).c_str(), "mine"));
      EXPECT_TRUE(WriteAll((std::string("C:\\Users\\user\\root\\") + rel).c_str(), "mine"));
    }
    EXPECT_EQ(!CreateDirectoryA(("Z:" + (m.root() / "newfolder").string()).c_str(), nullptr), level.refused);
  }
}

// A profile write judges the folder it writes through: while a thread
// exchanges a folder of the profile with a link to one of the machine root's
// own folders, a medium process's profile writes through that folder's name
// never change the machine's file (an elevation turned on, a class made to run
// elevated), nor where the machine virtualises do its writes to the
// profile's copy of a Program Files file.
TEST(Files, AProfileWriteNeverReachesTheMachineRootThroughALinkSwappedIn) {
  constexpr int kCalls = 2000;
  constexpr char kClass[] = "{0B5E7D10-1A2B-4C3D-8E9F-A0B1C2D3E4F5}.ini";
  struct Case {
    const char* what;
    bool virtualised;
    const char* folder;  // the profile's folder swapped with the link
    const char* name;    // the name the write uses
    const char* own;     // the machine root's folder the link leads to
    const char* file;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"machine.ini", false, "C:\\Users\\user\\dir", "C:\\Users\\user\\dir\\machine.ini", "", "machine.ini", "uac",
       "elevation", "grant"},
      {"a class entry", false, "C:\\Users\\user\\dir", "C:\\Users\\user\\dir\\{0B5E7D10-1A2B-4C3D-8E9F-A0B1C2D3E4F5}.ini",
       "com/classes", kClass, "class", "runas", "high"},
      {"a class entry by the VirtualStore copy", true,
       "C:\\Users\\user\\AppData\\Local\\VirtualStore\\Program Files\\Brenmoor",
       "C:\\Program Files\\Brenmoor\\{0B5E7D10-1A2B-4C3D-8E9F-A0B1C2D3E4F5}.ini", "com/classes", kClass, "class", "runas",
       "high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MachineSpec spec;
    spec.elevation = "refuse";
    ScratchMachine m(spec);
    m.config().virtualization = c.virtualised;
    m.Apply();
    fs::create_directories(m.Host("C:\\Program Files\\Brenmoor"));
    const fs::path own = m.root() / c.own / c.file;
    fs::create_directories(own.parent_path());
    if (!fs::exists(own)) std::ofstream(own) << "[class]\nserver=C:\\Program Files\\Brenmoor\\server.exe\n";
    const std::string old = ReadAll(("Z:" + own.string()).c_str());
    ASSERT_FALSE(old.empty());
    const fs::path folder = m.Host(c.folder), link = folder.parent_path() / "link";
    fs::create_directories(folder);
    fs::create_symlink(own.parent_path(), link);
    ASSERT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, c.name)) << "the plain route works";
    EXPECT_TRUE(fs::exists(folder / c.file));
    int through = 0, written = 0;
    {
      nimbra::test::NameSwapper swapper(folder, link);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (int i = 0; i < kCalls && (i == 0 || std::chrono::steady_clock::now() < end); ++i) {
        // Each call has a change to write: the profile's own file takes two values in turn.
        written += WritePrivateProfileStringA(c.section, c.key, (c.value + std::string(i % 2, '!')).c_str(), c.name);
        if (ReadAll(("Z:" + own.string()).c_str()) != old) {
          ++through;
          std::ofstream(own, std::ios::trunc) << old;
        }
      }
    }
    EXPECT_EQ(through, 0) << "writes that changed the machine's " << c.file << " out of " << kCalls;
    EXPECT_GT(written, 0) << "the calls that found the profile's folder wrote there";
    // A link left in the folder's place is refused.
    if (!fs::is_symlink(folder)) {
      ASSERT_TRUE(nimbra::test::NameSwapper::Exchange(folder, link));
    }
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, c.name));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadAll(("Z:" + own.string()).c_str()), old);
  }
}

// A folder that holds the machine root, or a drive's protected tree, moved
// away would take them along, to be changed under the new name and moved back.
TEST(Files, AFolderHoldingTheMachineRootOrAProtectedTreeIsNotMovedBelowHighIntegrity) {
  nimbra::test::TempDir outer;
  ScratchMachine scratch;
  {
    const fs::path root = outer.path() / "nest" / "machine";
    ASSERT_TRUE(plat::WriteMachine(root, scratch.config()));
    nimbra::test::ScopedEnv sysroot("NIMBRA_SYSROOT", root.string());
    plat::ReloadMachine();
    auto z = [](const fs::path& host) { return "Z:" + host.string(); };
    for (const fs::path& holder : {outer.path() / "nest", root / "drives", root / "drives" / "c"}) {
      SCOPED_TRACE(holder.string());
      EXPECT_FALSE(MoveFileExA(z(holder).c_str(), z(outer.path() / "moved").c_str(), 0));
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
      EXPECT_TRUE(fs::is_directory(holder));
      std::error_code ec;
      if (fs::exists(outer.path() / "moved", ec)) fs::rename(outer.path() / "moved", holder, ec);
    }
    // A folder that holds neither moves as it always did.
    EXPECT_TRUE(MoveFileExA("C:\\Users", "C:\\People", 0));
    EXPECT_TRUE(MoveFileExA("C:\\People", "C:\\Users", 0));
  }
  plat::ReloadMachine();
}

TEST(Drives, TypesMediaAndVolumes) {
  ScratchMachine m;
  m.SetDrive('A', plat::DriveType::Removable, false);
  m.SetDrive('E', plat::DriveType::Removable, true);
  m.SetDrive('F', plat::DriveType::CdRom, true);
  DWORD mask = GetLogicalDrives();
  EXPECT_TRUE(mask & 1);
  EXPECT_TRUE(mask & (1 << 2));
  EXPECT_FALSE(mask & (1 << 3));
  EXPECT_EQ(GetDriveTypeA("C:\\"), (UINT)DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("A:\\"), (UINT)DRIVE_REMOVABLE);
  EXPECT_EQ(GetDriveTypeA("F:\\"), (UINT)DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeA("Q:\\"), (UINT)DRIVE_NO_ROOT_DIR);
  char label[32], fsname[16];
  DWORD serial = 0;
  EXPECT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, &serial, nullptr, nullptr, fsname, sizeof fsname));
  EXPECT_STREQ(fsname, "FAT32");
  EXPECT_NE(serial, 0u);
  // No medium: the drive is there, its files are not.
  EXPECT_FALSE(GetVolumeInformationA("A:\\", label, sizeof label, &serial, nullptr, nullptr, fsname, sizeof fsname));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY);
  EXPECT_EQ(GetFileAttributesA("A:\\NPKI"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_READY);
  EXPECT_TRUE(CreateDirectoryA("E:\\NPKI", nullptr));
  char all[128];
  DWORD n = GetLogicalDriveStringsA(sizeof all, all);
  EXPECT_EQ(std::string(all, 4), std::string("A:\\\0", 4));
  EXPECT_GT(n, 12u);
}

TEST(SpecialFolders, ByVersion) {
  struct Case {
    MachineSpec::Os os;
    int id;
    const char* path;
  } cases[] = {
      {MachineSpec::Os::Win7, CSIDL_PROFILE, "C:\\Users\\user"},
      {MachineSpec::Os::Win7, CSIDL_SYSTEM, "C:\\Windows\\system32"},
      {MachineSpec::Os::Win7, CSIDL_APPDATA, "C:\\Users\\user\\AppData\\Roaming"},
      {MachineSpec::Os::Win7, CSIDL_PROGRAM_FILES, "C:\\Program Files"},
      {MachineSpec::Os::WinXP, CSIDL_PROFILE, "C:\\Documents and Settings\\user"},
      {MachineSpec::Os::WinXP, CSIDL_LOCAL_APPDATA, "C:\\Documents and Settings\\user\\Local Settings\\Application Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << nimbra::test::OsName(c.os) << ", CSIDL 0x" << std::hex << c.id);
    MachineSpec spec;
    spec.os = c.os;
    ScratchMachine m(spec);
    char path[MAX_PATH];
    EXPECT_TRUE(SUCCEEDED(SHGetFolderPathA(0, c.id, 0, 0, path)));
    EXPECT_STREQ(path, c.path);
  }
  ScratchMachine m;
  char buf[MAX_PATH];
  EXPECT_EQ(GetSystemDirectoryA(buf, sizeof buf), 19u);
  EXPECT_STREQ(buf, "C:\\Windows\\system32");
  EXPECT_EQ(GetSystemDirectoryA(buf, 5), 20u);  // too small: the size needed
  GetTempPathA(sizeof buf, buf);
  EXPECT_STREQ(buf, "C:\\Users\\user\\AppData\\Local\\Temp\\");
  char tmpname[MAX_PATH];
  UINT u = GetTempFileNameA(buf, "nim", 0, tmpname);
  EXPECT_NE(u, 0u);
  EXPECT_NE(GetFileAttributesA(tmpname), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(std::string(tmpname).find("C:\\Users\\user\\AppData\\Local\\Temp\\nim"), 0u);
}

// A special folder made on request is made with the caller's rights, as the
// shell makes it: under Program Files below high integrity on NT 6 it is
// refused and left unmade; an installer, at high integrity, makes it.
TEST(SpecialFolders, OneMadeOnRequestIsMadeWithTheCallersRights) {
  for (DWORD integrity : {plat::kIntegrityLow, plat::kIntegrityMedium, plat::kIntegrityHigh}) {
    SCOPED_TRACE(testing::Message() << "integrity 0x" << std::hex << integrity);
    MachineSpec spec;
    spec.integrity = integrity;
    ScratchMachine m(spec);
    const fs::path common = m.Host("C:\\Program Files\\Common Files");
    fs::remove_all(common);
    char path[MAX_PATH] = "";
    const HRESULT hr = SHGetFolderPathA(0, CSIDL_PROGRAM_FILES_COMMON | CSIDL_FLAG_CREATE, 0, 0, path);
    if (integrity < plat::kIntegrityHigh) {
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
      EXPECT_FALSE(fs::exists(common));
    } else {
      EXPECT_EQ(hr, S_OK);
      EXPECT_STREQ(path, "C:\\Program Files\\Common Files");
      EXPECT_TRUE(fs::is_directory(common));
    }
  }
}

TEST(Ini, ReadWriteDelete) {
  ScratchMachine m;
  const char* f = "C:\\conf\\Test.ini";
  CreateDirectoryA("C:\\conf", nullptr);
  EXPECT_TRUE(WritePrivateProfileStringA("Main", "Lang", "1", f));
  EXPECT_TRUE(WritePrivateProfileStringA("Main", "Path", "C:\\x y", f));
  EXPECT_TRUE(WritePrivateProfileStringA("Other", "K", "V", f));
  char buf[64];
  EXPECT_EQ(GetPrivateProfileStringA("main", "LANG", "d", buf, sizeof buf, f), 1u);
  EXPECT_STREQ(buf, "1");
  EXPECT_EQ(GetPrivateProfileIntA("Main", "Lang", 7, f), 1u);
  EXPECT_EQ(GetPrivateProfileIntA("Main", "None", 7, f), 7u);
  GetPrivateProfileStringA("Main", "None", "dflt  ", buf, sizeof buf, f);
  EXPECT_STREQ(buf, "dflt");  // trailing blanks of the default go
  EXPECT_EQ(GetPrivateProfileStringA("Main", "Path", "", buf, 4, f), 3u);  // cut to the buffer
  EXPECT_STREQ(buf, "C:\\");
  // Sections as a double-zero list.
  char list[64];
  DWORD n = GetPrivateProfileStringA(nullptr, nullptr, "", list, sizeof list, f);
  EXPECT_EQ(std::string(list, n), std::string("Main\0Other\0", 11));
  EXPECT_TRUE(WritePrivateProfileStringA("Main", "Lang", nullptr, f));
  EXPECT_EQ(GetPrivateProfileIntA("Main", "Lang", 9, f), 9u);
  EXPECT_TRUE(WritePrivateProfileStringA("Other", nullptr, nullptr, f));
  n = GetPrivateProfileStringA(nullptr, nullptr, "", list, sizeof list, f);
  EXPECT_EQ(std::string(list, n), std::string("Main\0", 5));
  EXPECT_FALSE(WritePrivateProfileStringA("S", "K", "V", "C:\\no\\such\\dir.ini"));
}

TEST(Files, MailslotNamesOpenTheClientEnd) {
  ScratchMachine m;
  HANDLE slot = CreateMailslotA("\\\\.\\mailslot\\NIMBRA_FS_TEST", 0, 0, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileA("\\\\.\\mailslot\\nimbra_fs_test", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(client, "PROCESSDIE", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  char buf[64];
  EXPECT_TRUE(ReadFile(slot, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), std::string("PROCESSDIE\0", 11));
  CloseHandle(client);
  CloseHandle(slot);
  EXPECT_EQ(CreateFileA("\\\\.\\mailslot\\NOBODY", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0), INVALID_HANDLE_VALUE);
}

TEST(Files, RelativePathsFollowTheCurrentDirectory) {
  ScratchMachine m;
  char saved[MAX_PATH];
  GetCurrentDirectoryA(sizeof saved, saved);
  ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
  ASSERT_TRUE(SetCurrentDirectoryA("c:\\WORK"));  // found without regard to case, kept as given
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\no-such-folder"));
  ASSERT_TRUE(WriteAll("rel.txt", "r"));
  EXPECT_EQ(ReadAll("C:\\work\\rel.txt"), "r");
  struct Case {
    const char* in;
    const char* full;
  } cases[] = {
      {"a.txt", "C:\\work\\a.txt"},    {"..\\b.txt", "C:\\b.txt"}, {"\\c.txt", "C:\\c.txt"},
      {"C:d.txt", "C:\\work\\d.txt"},  {"D:e.txt", "D:\\e.txt"},   {"sub/./f.txt", "C:\\work\\sub\\f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char full[MAX_PATH];
    char* file = nullptr;
    DWORD n = GetFullPathNameA(c.in, sizeof full, full, &file);
    EXPECT_EQ(std::string(full, n), c.full) << c.in;
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::string(file), std::string(c.full).substr(std::string(c.full).rfind('\\') + 1));
  }
  char small[4];
  EXPECT_EQ(GetFullPathNameA("a.txt", sizeof small, small, nullptr), 14u);  // the size needed, terminator included
  SetCurrentDirectoryA(saved);
}
