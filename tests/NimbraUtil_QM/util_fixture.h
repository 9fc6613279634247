// A throwaway machine for the utility library's path and drive tests, with
// the dialogs double placed where the library looks for the real one.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_calls.h"
#include "machine_fixture.h"
#include "test_pki.h"

namespace utiltest {

namespace fs = std::filesystem;
inline constexpr char kActiveX[] = "C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\";

// A tool's standard output; its exit code into *status, else the code must be 0.
inline std::string CaptureOutput(const std::vector<std::string>& args, int* status = nullptr) {
  nimbra::test::ChildOptions o;
  o.args = args;
  o.capture_stdout = true;
  nimbra::test::ChildProcess p(o);
  int rc = p.Wait();
  if (status) *status = rc;
  else EXPECT_EQ(rc, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  return p.Output();
}

class OnMachine {
 public:
  explicit OnMachine(nimbra::test::MachineSpec::Os os = nimbra::test::MachineSpec::Os::Win7)
      : machine(Spec(os)) {
    setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
  }
  ~OnMachine() {
    for (const auto& v : scripted) unsetenv(v.c_str());
    unsetenv("NIMBRA_FAKE_LOG");
  }
  // The dialogs double as "NimbraUI_QM.dll" (or as another module name).
  void PlaceDialogs(const char* fake = "libfake_NimbraUI_QM.so") {
    fs::path to = machine.Host(std::string(kActiveX) + "libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
  }
  void Script(const std::string& name, const std::string& value) {
    scripted.push_back(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  std::string Calls() const { return nimbra::test::CallLog(log); }
  std::string Read(const std::string& winpath) const {
    return nimbra::test::ReadText(machine.Host(winpath));
  }
  bool Exists(const std::string& winpath) const { return fs::exists(machine.Host(winpath)); }
  void MakeDir(const std::string& winpath) const { fs::create_directories(machine.Host(winpath)); }

  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  fs::path log = tmp.path() / "calls.log";

 private:
  static nimbra::test::MachineSpec Spec(nimbra::test::MachineSpec::Os os) {
    nimbra::test::MachineSpec s;
    s.os = os;
    return s;
  }
  std::vector<std::string> scripted;
};

}  // namespace utiltest
