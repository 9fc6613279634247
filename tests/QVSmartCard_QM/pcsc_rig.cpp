/*
 * Runs a pcscd and a card emulator as child processes for one test and steers them through files
 * in a temporary directory. Start writes the reader configuration, the card configuration and an
 * empty trace, starts pcscd, waits until the census lists the wanted readers, then starts the
 * emulator and waits for the cards. The port list filled on the way links a reader index to the
 * card configuration, the trace and the control file. The socket path has to be in the environment
 * before the first PC/SC call, which is why the constructor sets it.
 */
#include "pcsc_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pcsc_census.h"

namespace fs = std::filesystem;
using nimbra::test::ChildOptions;
using nimbra::test::ChildProcess;
using nimbra::test::WaitUntil;

namespace zrsc_test {
namespace {

// One socket path per test process: pcsc-lite's client reads the variable once.
const std::string& SocketPath() {
  // The static initialiser runs once, so the directory, the variable and the exit handler are set
  // up a single time however often this is called.
  static const std::string path = [] {
    std::string dir = "/tmp/nimbra-pcsc-" + std::to_string(getpid());
    fs::create_directories(dir);
    std::string p = dir + "/pcscd.comm";
    setenv("PCSCLITE_CSOCK_NAME", p.c_str(), 1);
    // The handler builds the path again because atexit takes a plain function, which a capturing
    // lambda can't become. The error_code form keeps a failed removal from throwing during exit.
    std::atexit([] { std::error_code ec; fs::remove_all("/tmp/nimbra-pcsc-" + std::to_string(getpid()), ec); });
    return p;
  }();
  return path;
}

bool PortFree(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  // Only a probe: the port is free again after close, so another process can still take it before
  // pcscd binds it. Start's retries cover that.
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// vpcd serves two readers on a port and the next one.
int PickPortPair() {
  for (int i = 0; i < 50; ++i) {
    int p = nimbra::test::PickFreePort();
    // The upper bound keeps p + 1 a valid port: 65534 passes and pairs with 65535.
    if (p > 0 && p < 65535 && PortFree(p) && PortFree(p + 1)) return p;
  }
  return -1;
}

// pcscd lives in /usr/sbin, which a user's PATH may lack.
std::string PcscdProgram() { return fs::exists("/usr/sbin/pcscd") ? "/usr/sbin/pcscd" : "pcscd"; }

fs::path VpcdDriver() {
  for (const char* p : {"/usr/lib/pcsc/drivers/serial/libifdvpcd.so", "/usr/lib/pcsc/drivers/serial/libifdvpcd.so.0.8"})
    if (fs::exists(p)) return fs::canonical(p);
  return {};
}

}  // namespace

const std::string& UsePrivatePcscd() { return SocketPath(); }

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    // High nibble first: 0x4B gives "4B".
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

PcscRig::PcscRig(std::vector<std::string> friendly_names) : names_(std::move(friendly_names)) { SocketPath(); }

PcscRig::~PcscRig() { Stop(); }

// Stops the emulator before the pcscd it talks to. The reset pointers make a second call do
// nothing, which matters because Start calls this after a failed attempt and the destructor calls
// it again.
void PcscRig::Stop() {
  if (emulator_) emulator_->Stop(std::chrono::milliseconds(0));
  if (pcscd_) pcscd_->Stop(std::chrono::milliseconds(0));
  emulator_.reset();
  pcscd_.reset();
}

std::string PcscRig::Reader(int reader) const {
  // Two readers per entry: reader 3 is names_[1] with " 00 01". An index past the last entry
  // throws from at().
  return names_.at(size_t(reader / 2)) + (reader % 2 ? " 00 01" : " 00 00");
}

bool PcscRig::Start(const std::string& cards_config, int cards) {
  // A port taken between picking and binding makes a reader fail to start: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOnce(cards_config, cards)) return true;
    Stop();
  }
  return false;
}

bool PcscRig::StartOnce(const std::string& cards_config, int cards) {
  fs::path driver = VpcdDriver();
  if (driver.empty()) return false;
  fs::path conf = dir() / "reader.conf.d";
  // A retry must begin with an empty directory: the entries below are appended, so old ones with
  // stale ports would remain.
  fs::remove_all(conf);
  fs::create_directories(conf);
  ports_.clear();
  for (size_t e = 0; e < names_.size(); ++e) {
    int port = PickPortPair();
    if (port < 0) return false;
    ports_.push_back(port);
    ports_.push_back(port + 1);
    // A copy of the driver per entry: one loaded driver serves one port pair.
    fs::path copy = dir() / ("ifdvpcd-" + std::to_string(e) + ".so");
    // Overwriting is needed on a retry, when the copy of the previous attempt is still there.
    fs::copy_file(driver, copy, fs::copy_options::overwrite_existing);
    // One file for all entries: pcscd then starts the readers in this order.
    std::ofstream(conf / "readers", std::ios::app) << "FRIENDLYNAME \"" << names_[e] << "\"\n"
                                                   << "DEVICENAME /dev/null:" << port << "\n"
                                                   << "LIBPATH " << copy.string() << "\n\n";
  }
  std::string text = cards_config;
  for (size_t r = 0; r < ports_.size(); ++r) {
    std::string key = "{R" + std::to_string(r) + "}";
    // The closing brace is part of the key, so {R1} doesn't match inside {R10}. The loop ends
    // because the inserted port number holds no brace.
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), std::to_string(ports_[r]));
  }
  std::ofstream(dir() / "cards.conf") << text;
  std::ofstream(dir() / "trace", std::ios::trunc);

  ChildOptions p;
  p.args = {(nimbra::test::BuildBinDir() / "pcscd_launcher").string(), SocketPath(), PcscdProgram(), "--foreground", "--apdu",
            "--debug", "--config", conf.string()};
  p.stdout_file = dir() / "pcscd.log";
  p.stderr_file = dir() / "pcscd.err";
  pcscd_ = std::make_unique<ChildProcess>(p);
  if (!pcscd_->started()) return false;
  int readers = 0, present = 0;
  const int want_readers = int(ports_.size());
  // The census fails until pcscd answers on its socket, so this polls through its start-up. The
  // emulator is started only when the readers are there.
  if (!WaitUntil([&] { return Census(readers, present) && readers == want_readers; }, std::chrono::seconds(10)))
    return false;

  ChildOptions e;
  e.args = {(nimbra::test::BuildBinDir() / "vcard_emulator").string(), (dir() / "cards.conf").string(),
            (dir() / "trace").string(), (dir() / "control").string()};
  e.stderr_file = dir() / "emulator.err";
  emulator_ = std::make_unique<ChildProcess>(e);
  if (!emulator_->started()) return false;
  return WaitUntil([&] { return Census(readers, present) && present == cards; }, std::chrono::seconds(10));
}

std::vector<std::string> PcscRig::Apdus(int reader) const {
  std::vector<std::string> out;
  std::ifstream in(dir() / "trace");
  std::string port, hex;
  // The trace is read as pairs of port and hex. A negative reader keeps all of them, otherwise the
  // port must equal that reader's.
  while (in >> port >> hex)
    if (reader < 0 || port == std::to_string(ports_.at(size_t(reader)))) out.push_back(hex);
  return out;
}

void PcscRig::ClearTrace() const { std::ofstream(dir() / "trace", std::ios::trunc); }

bool PcscRig::Control(const std::string& op, int reader, bool present) {
  // The temporary stream closes at the end of this statement, so the command is fully on disk
  // before the signal below tells the emulator about it.
  std::ofstream(dir() / "control", std::ios::trunc) << op << " " << Port(reader) << "\n";
  if (!emulator_ || kill(emulator_->pid(), SIGUSR1) != 0) return false;
  // Success is judged by what pcscd reports for this reader, not by the signal having been
  // delivered.
  return WaitUntil([&] { return CardPresent(Reader(reader)) == present; }, std::chrono::seconds(10));
}

bool PcscRig::Pull(int reader) { return Control("pull", reader, false); }
bool PcscRig::Insert(int reader) { return Control("insert", reader, true); }

}  // namespace zrsc_test
