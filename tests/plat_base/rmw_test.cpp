// Processes sharing one machine root (the browser process, the broker, the
// session manager) change one profile file and one registry key at once:
// every change of each survives.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/registry.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "machine_fixture.h"

using nimbra::test::ScratchMachine;

namespace {

constexpr int kWriters = 2;
constexpr int kChanges = 60;
constexpr char kIni[] = "C:\\conf\\shared.ini";
constexpr char kKey[] = "Software\\Brenmoor\\Shared";

// Writer and index together give each change its own name, such as w0_5 and w1_5. The writers
// never set the same name, so a missing one means an update was lost, not replaced.
std::string Name(int writer, int i) { return "w" + std::to_string(writer) + "_" + std::to_string(i); }

// One writer's changes, in a process of its own; its exit status counts the failures.
int Writer(int writer) {
  HKEY key = 0;
  if (RegCreateKeyA(HKEY_CURRENT_USER, kKey, &key) != ERROR_SUCCESS) return 100;
  int failed = 0;
  for (int i = 0; i < kChanges; ++i) {
    const std::string name = Name(writer, i);
    if (!WritePrivateProfileStringA("Shared", name.c_str(), "1", kIni)) ++failed;
    // The value is the loop index, so the final check can tell a wrong value from a right one, not
    // just a missing name.
    DWORD v = DWORD(i);
    if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS) ++failed;
  }
  RegCloseKey(key);
  // Each turn can add two failures, so 60 turns give at most 120, which fits in the eight bits an
  // exit status keeps.
  return failed;
}

}  // namespace

TEST(ReadModifyWrite, TwoProcessesChangingOneFileAndOneKeyKeepEachOthersChanges) {
  ScratchMachine m;
  ASSERT_TRUE(CreateDirectoryA("C:\\conf", nullptr));
  // Written before the fork, so both writers begin with a file that already holds a value neither
  // of them touches.
  ASSERT_TRUE(WritePrivateProfileStringA("Shared", "seed", "1", kIni));
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child here, without the destructor of m or the exit handlers copied from the
    // parent; falling through would run the rest of the test in the child too.
    if (pid == 0) _exit(Writer(w));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "changes that reported failure";
  }
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, kKey, &key), ERROR_SUCCESS);
  int lost_ini = 0, lost_reg = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kChanges; ++i) {
      const std::string name = Name(w, i);
      if (GetPrivateProfileIntA("Shared", name.c_str(), 0, kIni) != 1) ++lost_ini;
      DWORD v = 0, size = 4;
      if (RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
          v != DWORD(i))
        ++lost_reg;
    }
  RegCloseKey(key);
  EXPECT_EQ(lost_ini, 0);
  EXPECT_EQ(lost_reg, 0);
  EXPECT_EQ(GetPrivateProfileIntA("Shared", "seed", 0, kIni), 1u);
}
