// A throwaway machine with the phone-transfer library's double bound from its
// system folder (scripted through the environment) and the utility library's
// double in the ActiveX folder, which carries the reports.
#pragma once
#include <NimbraCertMng_QM.h>
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <qvUACWrapper_QM.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_calls.h"
#include "machine_fixture.h"

namespace phonetest {

class PhoneMachine : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  std::filesystem::path log = tmp.path() / "calls.log";
  int code = 0;
  char text[1024] = "";

  void SetUp() override {
    ClearMPhoneData(nullptr, 9);
    setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
    std::filesystem::path util =
        machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUtil_QM.so");
    std::filesystem::create_directories(util.parent_path());
    std::filesystem::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUtil_QM.so", util);
  }
  void TearDown() override {
    ZRQV_UninitMobilePhone(9);
    for (const char* v : {"NIMBRA_FAKE_LOG", "NIMBRA_FAKE_PHONE_CERT", "NIMBRA_FAKE_PHONE_KEY", "NIMBRA_FAKE_Tranx2PC",
                          "NIMBRA_FAKE_Tranx2Phone", "NIMBRA_FAKE_GetKey"})
      unsetenv(v);
  }
  // The files whose bytes the phone gives as its certificate and its key.
  void Holds(const std::filesystem::path& cert, const std::filesystem::path& key) {
    setenv("NIMBRA_FAKE_PHONE_CERT", cert.c_str(), 1);
    setenv("NIMBRA_FAKE_PHONE_KEY", key.c_str(), 1);
  }
  void Install(const char* fake) {
    char system[MAX_PATH] = {0};
    ASSERT_TRUE(qvSHGetFolderPath(0, CSIDL_SYSTEM, 0, 0, system));
    std::filesystem::path to = machine.Host(std::string(system) + "\\libUbiKeyWin32.so");
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(nimbra::test::BuildFakesDir() / fake, to,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The phone library's calls (the utility library's left out).
  std::string Calls() {
    std::string all;
    for (const std::string& line : nimbra::test::CallLines(log))
      if (line.rfind("ZRQV_", 0) != 0) all += line + "\n";
    std::filesystem::remove(log);
    return all;
  }
};

}  // namespace phonetest
