// A private pcscd with vpcd readers and our card emulator, for one test.
// pcscd listens on a socket of this process's own (PCSCLITE_CSOCK_NAME), each
// reader entry gets its own copy of the vpcd driver and a pair of ports picked
// free, so nothing here meets the machine's own pcscd or a fixed port. Tests
// that use it take the CTest resource lock "pcscd".
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "machine_fixture.h"
#include "pcsc_census.h"

namespace zrsc_test {

// Points this process's PC/SC client at the private pcscd's socket; call it
// before anything here talks PC/SC (pcsc-lite reads the setting once). The
// socket's path.
const std::string& UsePrivatePcscd();

// Hex of a stored stream (what the emulator's "data" line takes).
std::string Hex(const std::vector<uint8_t>& bytes);

class PcscRig {
 public:
  // One reader entry per friendly name; each gives two readers, "<name> 00 00"
  // and "<name> 00 01".
  explicit PcscRig(std::vector<std::string> friendly_names = {"Virtual Reader"});
  ~PcscRig();

  // The emulator's configuration uses {R0}, {R1}, ... for the ports of the
  // readers in order (entry e slot s is reader 2e+s). Starts pcscd and the
  // emulator and waits until `cards` readers hold a card. False on failure.
  bool Start(const std::string& cards_config, int cards);
  std::string Reader(int reader) const;
  int Port(int reader) const { return ports_.at(size_t(reader)); }

  // The APDUs the cards received since the last Clear (upper-case hex),
  // those of one reader when given.
  std::vector<std::string> Apdus(int reader = -1) const;
  void ClearTrace() const;
  // Takes a card out or puts it back, and waits until pcscd has seen it.
  bool Pull(int reader);
  bool Insert(int reader);
  const std::filesystem::path& dir() const { return tmp_.path(); }

 private:
  bool StartOnce(const std::string& cards_config, int cards);
  bool Control(const std::string& op, int reader, bool present);
  void Stop();

  std::vector<std::string> names_;
  std::vector<int> ports_;
  nimbra::test::TempDir tmp_;
  std::unique_ptr<nimbra::test::ChildProcess> pcscd_, emulator_;
};

}  // namespace zrsc_test
