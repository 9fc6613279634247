// Helpers of the password, envelope and identification-number suites: a
// small DER writer for hand-made structures, hex, and openssl runs in a
// scratch folder.
#pragma once
#include <string>
#include <vector>

#include "cms_support.h"

namespace envelope_test {

using namespace cms_test;

inline std::string Tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + content;
}
inline std::string Seq(const std::string& body) { return Tlv(0x30, body); }

inline std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// openssl (with the legacy provider where SEED, DES and RC2 live) in a folder; its status.
inline int Openssl(std::vector<std::string> args, const fs::path& cwd, std::string* out = nullptr) {
  args.insert(args.begin(), "openssl");
  return nimbra::test::RunProgram(args, out, cwd);
}
inline std::vector<std::string> Legacy() { return {"-provider", "legacy", "-provider", "default"}; }

inline std::string Bytes(const KTO_BIN& b) { return b.data ? std::string(reinterpret_cast<char*>(b.data), b.length) : ""; }

}  // namespace envelope_test
