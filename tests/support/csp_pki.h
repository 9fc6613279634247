// A small test PKI made at test time with the openssl CLI: RSA keys, a CA,
// certificates with chosen subject, key usage and serial, and the key blob
// forms CryptoAPI reads. Header-only; every program runs through RunProgram.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace nimbra::test {

class TestPki {
 public:
  TestPki() { MakeKey("ca"); Run({"openssl", "req", "-x509", "-new", "-key", Path("ca.key"), "-subj", "/CN=Test CA/O=Nimbra Test", "-days", "30", "-out", Path("ca.pem"), "-outform", "PEM"}); }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }
  bool Run(const std::vector<std::string>& args, std::string* out = nullptr) const {
    int rc = RunProgram(args, out);
    EXPECT_EQ(rc, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    return rc == 0;
  }

  // A 1,024-bit RSA key <name>.key (PEM) and its private key blob <name>.blob.
  void MakeKey(const std::string& name, int bits = 1024) {
    Run({"openssl", "genrsa", "-out", Path(name + ".key"), std::to_string(bits)});
    Run({"openssl", "rsa", "-in", Path(name + ".key"), "-outform", "MSBLOB", "-out", Path(name + ".blob")});
  }
  // The private key blob for CryptImportKey, marked as a signature key when asked.
  std::string PrivateBlob(const std::string& name, bool signature) const {
    std::string b = Read(name + ".blob");
    if (signature && b.size() > 8) {
      b[4] = 0x00;  // CALG_RSA_SIGN 0x2400, little-endian
      b[5] = 0x24;
    }
    return b;
  }

  // A certificate <name>.der for key <key> (made when missing), issued by the CA
  // (or self-signed) with the subject, key usage and serial given.
  std::string Cert(const std::string& name, const std::string& subject, const std::string& keyUsage = "digitalSignature",
                   bool selfSigned = false, const std::string& serial = "", const std::string& key = "") {
    std::string k = key.empty() ? name : key;
    if (!std::filesystem::exists(Path(k + ".key"))) MakeKey(k);
    Write(name + ".ext", "keyUsage=critical," + keyUsage + "\ncertificatePolicies=1.2.410.200004.5.2.1.1\n");
    std::vector<std::string> args;
    if (selfSigned) {
      args = {"openssl", "req", "-x509", "-new", "-key", Path(k + ".key"), "-subj", subject, "-days", "30",
              "-addext", "keyUsage=critical," + keyUsage, "-out", Path(name + ".der"), "-outform", "DER"};
      if (!serial.empty()) args.insert(args.end(), {"-set_serial", serial});
    } else {
      Run({"openssl", "req", "-new", "-key", Path(k + ".key"), "-subj", subject, "-out", Path(name + ".csr")});
      args = {"openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
              "-days", "30", "-extfile", Path(name + ".ext"), "-out", Path(name + ".der"), "-outform", "DER"};
      args.insert(args.end(), {"-set_serial", serial.empty() ? std::to_string(++serial_) : serial});
    }
    Run(args);
    return Read(name + ".der");
  }

 private:
  TempDir dir_;
  int serial_ = 1000;
};

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::string Reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

}  // namespace nimbra::test
