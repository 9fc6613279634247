// An IPP printer for print tests: ippeveprinter on a picked loopback port,
// with its own private D-Bus (it will not start without one), keeping every
// PDF it is sent in a spool folder of its own. Both processes are stopped by
// their pids when the object goes. Without a command for its jobs the printer
// "prints" each one by sleeping 5 to 15 seconds: by default a job is done as
// soon as it is kept, and only a test of a busy printer asks for that delay.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace nimbra::test {

class IppPrinter {
 public:
  enum class Jobs { kDoneAtOnce, kSlowAsAPrinter };
  explicit IppPrinter(const std::string& name = "TestPrinter", Jobs jobs = Jobs::kDoneAtOnce);
  ~IppPrinter();
  IppPrinter(const IppPrinter&) = delete;
  IppPrinter& operator=(const IppPrinter&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string uri() const;  // ipp://127.0.0.1:<port>/ipp/print
  const std::filesystem::path& spool() const { return spool_; }

  // Waits until the printer reports "idle" (it takes one job at a time).
  bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The PDF files it has kept, oldest job first.
  std::vector<std::filesystem::path> KeptFiles() const;
  // ipptool's verbose answer to Get-Job-Attributes for the job (every
  // attribute, one "name (type) = value" line each); empty on failure.
  std::string JobAttributes(int job_id) const;
  // ipptool's verbose answer to any test file, with -d name=value definitions.
  std::string Ipptool(const std::string& test_file, const std::vector<std::string>& defines = {}) const;

 private:
  std::filesystem::path dir_, spool_;
  std::unique_ptr<ChildProcess> printer_;
  pid_t bus_pid_ = -1;
  int port_ = 0;
};

}  // namespace nimbra::test
