// Helpers of the toolkit's crypto suites: hex literals, buffers that free
// themselves, and the openssl command line as the peer.
#pragma once
#include <machine_fixture.h>
#include <Tarvok.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;  // blanks and separators in published vectors
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A KTO_BIN that owns its bytes for the test's lifetime; &bin hands the
// record to a call.
struct Bin : tarvok::OwnedBin {
  Bin() = default;
  explicit Bin(const Bytes& v) : OwnedBin(v) {}
  KTO_BIN* operator&() { return get(); }
  Bytes bytes() const { return Bytes(view().begin(), view().end()); }
};

inline void WriteFile(const std::filesystem::path& p, const Bytes& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Runs a program with an argument vector (no shell); stdout goes to out when
// given. Returns the exit status, or -1 when it did not exit normally.
inline int RunCli(const std::vector<std::string>& args, std::string* out = nullptr) {
  return nimbra::test::RunProgram(args, out);
}

}  // namespace tvtest
