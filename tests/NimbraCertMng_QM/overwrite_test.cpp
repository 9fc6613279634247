// Secure overwrite: every pass seen and flushed to the disk, the file keeps
// its name and length.
#include <NimbraCertMng_QM.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <plat/machine.h>

#include "machine_fixture.h"
#include "overwrite/overwrite.h"
#include "test_pki.h"

namespace {

// The file whose flushes are counted: every fsync of this program passes
// through the one below, as a trace of the system calls would show them.
std::atomic<dev_t> g_watchedDev{0};
std::atomic<ino_t> g_watchedIno{0};
std::atomic<int> g_watchedFlushes{0};

void CountFlush(int fd) {
  struct stat st {};
  if (g_watchedIno != 0 && fstat(fd, &st) == 0 && st.st_ino == g_watchedIno && st.st_dev == g_watchedDev)
    ++g_watchedFlushes;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  CountFlush(fd);
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  CountFlush(fd);
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}

namespace {

using nimbra::test::ReadText;

class Overwrite : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine{[] {
    nimbra::test::MachineSpec s;
    s.integrity = plat::kIntegrityHigh;
    return s;
  }()};
  std::vector<std::pair<int, std::string>> passes;
  std::vector<int> flushedBy;  // the file's flushes when each pass had ended
  void SetUp() override {
    certmng::SetPassObserver([this](int fill) {
      passes.emplace_back(fill, ReadText(host));
      flushedBy.push_back(g_watchedFlushes);
    });
  }
  void TearDown() override {
    certmng::SetPassObserver(nullptr);
    g_watchedIno = 0;
  }
  void Watch() {
    struct stat st {};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    g_watchedDev = st.st_dev;
    g_watchedIno = st.st_ino;
    g_watchedFlushes = 0;
  }
  std::filesystem::path host;
};

TEST_F(Overwrite, SevenPassesLeaveTheLengthAndNoneOfTheOldBytes) {
  std::string old(2000, '\x01');
  machine.PutFile("C:\\store\\signPri.key", old);
  host = machine.Host("C:\\store\\signPri.key");
  Watch();
  ASSERT_EQ(qvCertMng_Cert_FileWriteEx("C:\\store\\signPri.key"), 0);
  ASSERT_EQ(passes.size(), 7u);
  // Each pass reached the disk before the next began, the last before the
  // call returned (its caller deletes the file right after).
  EXPECT_EQ(flushedBy, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  const int fills[] = {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(passes[i].first, fills[i]);
    EXPECT_EQ(passes[i].second, std::string(2000, static_cast<char>(fills[i])));
  }
  std::string last = ReadText(host);
  EXPECT_EQ(last.size(), 2000u);
  EXPECT_EQ(last, passes[6].second);
  EXPECT_NE(last.find_first_not_of('\x01'), std::string::npos);
  // The UTF-16 form reaches the same file.
  passes.clear();
  ASSERT_EQ(qvCertMng_Cert_FileWriteExW(u"C:\\store\\signPri.key"), 0);
  EXPECT_EQ(passes.size(), 7u);
}

TEST_F(Overwrite, EmptyMissingAndReadOnlyFiles) {
  machine.PutFile("C:\\store\\empty.der", "");
  host = machine.Host("C:\\store\\empty.der");
  EXPECT_EQ(qvCertMng_Cert_FileWriteEx("C:\\store\\empty.der"), 0);
  EXPECT_EQ(ReadText(host), "");

  passes.clear();
  EXPECT_EQ(qvCertMng_Cert_FileWriteEx("C:\\store\\missing.der"), -1);
  EXPECT_FALSE(std::filesystem::exists(machine.Host("C:\\store\\missing.der")));
  EXPECT_TRUE(passes.empty());

  machine.PutFile("C:\\store\\ro.der", "keep me");
  host = machine.Host("C:\\store\\ro.der");
  ASSERT_EQ(chmod(host.c_str(), 0444), 0);
  EXPECT_EQ(qvCertMng_Cert_FileWriteEx("C:\\store\\ro.der"), -1);
  EXPECT_EQ(ReadText(host), "keep me");
  EXPECT_EQ(qvCertMng_Cert_FileWriteEx(nullptr), -1);
}

}  // namespace
