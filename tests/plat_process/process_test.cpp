// Starting machine-root programs with an argument vector, and reaching a
// running process by id: its image name, and ending it.
#include <gtest/gtest.h>

#include <plat/process.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "machine_fixture.h"

namespace {

namespace fs = std::filesystem;

// True once the process has ended (its pidfd turns readable).
bool Ended(DWORD pid) {
  // A pidfd names the process itself, so the wait can't slip to another process that later gets
  // the same id. An open that fails counts as ended, as it does once the process has been reaped.
  int fd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  // Waits at most 20 seconds; on a timeout poll returns 0, so the answer is false.
  bool ended = poll(&p, 1, 20000) == 1;
  close(fd);
  return ended;
}

class PlatProcess : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;

  // A copy of a host program as a machine-root program.
  void PutProgram(const std::string& winpath, const fs::path& from) {
    fs::path host = machine_.Host(winpath);
    fs::copy_file(from, host, fs::copy_options::overwrite_existing);
    fs::permissions(host, fs::perms::owner_all);
  }
};

TEST_F(PlatProcess, StartedProgramGetsItsArgumentsAsTheyStand) {
  nimbra::test::TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  // The script writes to a .tmp name and renames it at the end, so once the test sees args.txt its
  // content is complete.
  machine_.PutFile("C:\\Tools\\echo args.exe",
                   "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + out.string() + ".tmp\"; mv \"" + out.string() + ".tmp\" \"" +
                       out.string() + "\"\n");
  fs::permissions(machine_.Host("C:\\Tools\\echo args.exe"), fs::perms::owner_all);
  // The first word stands for the program and is not among the arguments the script prints. Quotes
  // join two words into one argument, while $(id) and ;rm must arrive literally, which shows that
  // no shell expanded the line.
  char cmd[] = "\"echo args\" plain \"two words\" $(id) ;rm";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA("c:\\tools\\ECHO ARGS.exe", cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_NE(0u, pi.dwProcessId);
  EXPECT_EQ(pi.dwProcessId, GetProcessId(pi.hProcess));
  ASSERT_TRUE(nimbra::test::WaitUntil([&] { return fs::exists(out); }));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // printf repeats its format for each argument, so four arguments give four pieces, each closed
  // by a bar.
  EXPECT_EQ("plain|two words|$(id)|;rm|", text.str());
  EXPECT_TRUE(CloseHandle(pi.hProcess));
  EXPECT_TRUE(CloseHandle(pi.hThread));
}

TEST_F(PlatProcess, RefusedStarts) {
  machine_.PutFile("C:\\Tools\\data.exe", "not runnable");
  machine_.PutFile("C:\\Tools\\script.bat", "#!/bin/sh\n");
  // The batch file gets its execute permission, so a missing one can't explain its refusal.
  fs::permissions(machine_.Host("C:\\Tools\\script.bat"), fs::perms::owner_all);
  struct Case {
    const char* app;
    DWORD error;
  } cases[] = {{"C:\\Tools\\missing.exe", ERROR_FILE_NOT_FOUND},
               {"C:\\Tools\\script.bat", ERROR_FILE_NOT_FOUND},
               {"C:\\Tools\\data.exe", ERROR_ACCESS_DENIED},
               {"", ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    PROCESS_INFORMATION pi{};
    // Clears the error so a code left by the previous case can't pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessA(c.app, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_EQ(0u, pi.hProcess);
  }
}

TEST_F(PlatProcess, OpenedByIdItNamesItsImageAndEnds) {
  PutProgram("C:\\Tools\\Napper.exe", "/bin/sleep");
  // Sleeps for 600 seconds unless ended, so the process is still running while it is opened and
  // named.
  char cmd[] = "Napper.exe 600";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA("C:\\Tools\\Napper.exe", cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pi.dwProcessId);
  ASSERT_NE(0u, h);
  char name[64] = {};
  // Napper.exe has 10 characters; the count leaves out the closing zero. In the 5-byte buffer
  // below, 4 characters and the zero fit, so the name is cut to Napp.
  EXPECT_EQ(10u, GetModuleBaseNameA(h, 0, name, sizeof name));
  EXPECT_STREQ("Napper.exe", name);
  char small[5] = {};
  EXPECT_EQ(4u, GetModuleBaseNameA(h, 0, small, sizeof small));
  EXPECT_STREQ("Napp", small);
  EXPECT_TRUE(TerminateProcess(h, 1));
  EXPECT_TRUE(Ended(pi.dwProcessId));
  // Once the process is gone its handles reach nothing.
  ASSERT_TRUE(nimbra::test::WaitUntil([&] { return GetModuleBaseNameA(h, 0, name, sizeof name) == 0; }));
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
  CloseHandle(h);
  CloseHandle(pi.hProcess);
  // An ended process can't be opened by its old id either.
  EXPECT_EQ(0u, OpenProcess(PROCESS_TERMINATE, FALSE, pi.dwProcessId));
  EXPECT_EQ(0u, OpenProcess(PROCESS_TERMINATE, FALSE, 0));
  EXPECT_FALSE(TerminateProcess(0, 1));
}

}  // namespace
