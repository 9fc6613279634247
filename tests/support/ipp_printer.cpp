/*
 * Runs a real IPP printer as a child process beside a private message bus, and queries it by
 * running ipptool on small test files. The constructor writes those files, starts the bus, whose
 * address the printer needs, then tries ports until a printer reports idle. If a step fails, port_
 * stays 0 and started() is false. Ipptool carries all queries and returns text only when the test
 * passed, so the waits treat a non-empty answer as success.
 */
#include "ipp_printer.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "machine_fixture.h"

namespace nimbra::test {
namespace {

// mkdtemp replaces the X's in tmpl in place, so tmpl then holds the real name; an empty path means
// failure.
std::filesystem::path MakeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbra-ipp-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// ipptool fills $uri from the address on its command line and $job_id from the definition
// JobAttributes passes.
constexpr const char* kJobTest = R"({
  NAME "Get-Job-Attributes"
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job_id
  ATTR keyword requested-attributes all
  STATUS successful-ok
}
)";

// The EXPECT line makes ipptool fail unless the printer is idle, so a busy printer gives an empty
// answer, like one that cannot be reached.
constexpr const char* kStateTest = R"({
  NAME "Get-Printer-Attributes"
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes printer-state
  STATUS successful-ok
  EXPECT printer-state WITH-VALUE 3
}
)";

}  // namespace

IppPrinter::IppPrinter(const std::string& name, Jobs jobs) {
  dir_ = MakeDir();
  if (dir_.empty()) return;
  spool_ = dir_ / "spool";
  std::filesystem::create_directories(spool_);
  std::ofstream(dir_ / "job.test") << kJobTest;
  std::ofstream(dir_ / "state.test") << kStateTest;

  // The bus forks away and prints its address and pid.
  ChildProcess bus({.args = {"dbus-daemon", "--session", "--print-address=1", "--print-pid=1", "--fork"},
                    .capture_stdout = true});
  // With --fork the started process exits once the daemon runs, so this wait is short and the
  // daemon is known only by its printed pid.
  if (bus.Wait() != 0) return;
  std::istringstream lines(bus.Output());
  std::string address, pid;
  std::getline(lines, address);
  std::getline(lines, pid);
  if (address.empty() || pid.empty()) return;
  bus_pid_ = std::atoi(pid.c_str());

  // The picked port may be taken before the printer binds it: a few tries.
  for (int attempt = 0; attempt < 5 && !port_; ++attempt) {
    int port = PickFreePort();
    std::vector<std::string> args = {"ippeveprinter", "-k", "-d", spool_.string(), "-p", std::to_string(port),
                                      "-f", "application/pdf", "-r", "off"};
    // A command that ends at once completes the job; the spooled file stays (-k).
    if (jobs == Jobs::kDoneAtOnce) args.insert(args.end(), {"-c", "/bin/true"});
    args.push_back(name);
    auto child = std::make_unique<ChildProcess>(ChildOptions{
        .args = args,
        .env = {{"DBUS_SYSTEM_BUS_ADDRESS", address}},
        .stderr_file = dir_ / "ippeveprinter.log",
        .die_with_parent = true});
    if (!child->started()) continue;
    // Set before the wait below, because Ipptool builds its address from port_.
    port_ = port;
    printer_ = std::move(child);
    // The wait also ends when the printer dies, for instance because its port was taken, hence the
    // second Running() check.
    if (WaitUntil([&] { return !printer_->Running() || !Ipptool((dir_ / "state.test").string()).empty(); }) &&
        printer_->Running())
      break;
    printer_.reset();
    // Back to 0, so that the loop tries again and started() stays false after the last failed
    // attempt.
    port_ = 0;
  }
}

IppPrinter::~IppPrinter() {
  // The printer goes before the bus it is connected to and before the folder that holds its spool
  // and log.
  printer_.reset();  // its own process group, stopped and reaped
  if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string IppPrinter::uri() const { return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print"; }

std::string IppPrinter::Ipptool(const std::string& test_file, const std::vector<std::string>& defines) const {
  std::vector<std::string> args = {"ipptool", "-tv", "-T", "10"};
  for (const std::string& d : defines) {
    args.push_back("-d");
    args.push_back(d);
  }
  args.push_back(uri());
  args.push_back(test_file);
  std::string out;
  // A non-zero exit status, a failed expectation included, discards the output.
  return RunProgram(args, &out) == 0 ? out : std::string();
}

bool IppPrinter::WaitIdle(std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return !Ipptool((dir_ / "state.test").string()).empty(); }, timeout);
}

std::vector<std::filesystem::path> IppPrinter::KeptFiles() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With ec a spool folder that cannot be read gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(spool_, ec))
    if (e.path().extension() == ".pdf") files.push_back(e.path());
  // "<job id>-<name>.pdf": by job id.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // atoi stops at the dash, so "2-a.pdf" sorts before "10-b.pdf", which text order would
    // reverse.
    return std::atoi(a.filename().c_str()) < std::atoi(b.filename().c_str());
  });
  return files;
}

std::string IppPrinter::JobAttributes(int job_id) const {
  return Ipptool((dir_ / "job.test").string(), {"job_id=" + std::to_string(job_id)});
}

}  // namespace nimbra::test
