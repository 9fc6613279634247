// Secure overwrite: every pass seen, the file keeps its name and length.
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <plat/machine.h>

#include "machine_fixture.h"
#include "overwrite/overwrite.h"
#include "test_pki.h"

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
  void SetUp() override {
    certmng::SetPassObserver([this](int fill) { passes.emplace_back(fill, ReadText(host)); });
  }
  void TearDown() override { certmng::SetPassObserver(nullptr); }
  std::filesystem::path host;
};

TEST_F(Overwrite, SevenPassesLeaveTheLengthAndNoneOfTheOldBytes) {
  std::string old(2000, '\x01');
  machine.PutFile("C:\\store\\signPri.key", old);
  host = machine.Host("C:\\store\\signPri.key");
  ASSERT_EQ(qvCertMng_Cert_FileWriteEx("C:\\store\\signPri.key"), 0);
  ASSERT_EQ(passes.size(), 7u);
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
