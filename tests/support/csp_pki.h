// Keys and certificates for the CSP tests, made at test time with the openssl
// CLI: 1,024-bit RSA keys with the private key blob CryptImportKey reads, and
// certificates for them from the house's test CA (or self-signed roots), all
// made once per run (fixture_cache.h). Header-only; every program runs through
// RunProgram.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture_cache.h"
#include "machine_fixture.h"
#include "test_pki.h"

namespace nimbra::test {

class CspPki {
 public:
  CspPki() : ca_(dir_.path() / "ca", "/O=Nimbra Test/CN=Test CA") { EXPECT_TRUE(ca_.ok()) << ca_.error(); }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string CaPem() const { return ca_.cert().cert_pem.string(); }
  std::string Read(const std::string& name) const {
    return nimbra::test::ReadText(dir_.path() / name);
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
  void MakeKey(const std::string& name) {
    MadeOnce("csp-key\n" + name, dir_.path(), [&] {
      return Run({"openssl", "genrsa", "-out", Path(name + ".key"), "1024"}) &&
             Run({"openssl", "rsa", "-in", Path(name + ".key"), "-outform", "MSBLOB", "-out", Path(name + ".blob")});
    });
  }
  // The private key blob for CryptImportKey, marked as a signature key when asked
  // (openssl marks its blobs as exchange keys).
  std::string PrivateBlob(const std::string& name, bool signature) const {
    std::string b = Read(name + ".blob");
    if (signature && b.size() > 8) {
      b[4] = 0x00;  // CALG_RSA_SIGN 0x2400, little-endian
      b[5] = 0x24;
    }
    return b;
  }

  // A certificate <name>.der for key <key> (made when missing): issued by the
  // test CA with the key usage and serial (hex) given, or a self-signed root.
  std::string Cert(const std::string& name, const std::string& subject, const std::string& keyUsage = "digitalSignature",
                   bool selfSigned = false, const std::string& serial = "", const std::string& key = "") {
    std::vector<uint8_t> der;
    if (selfSigned) {
      roots_.push_back(std::make_unique<TestCa>(dir_.path() / ("root-" + name), subject));
      der = roots_.back()->cert().der;
    } else {
      std::string k = key.empty() ? name : key;
      if (!std::filesystem::exists(Path(k + ".key"))) MakeKey(k);
      IssueOptions o;
      o.keyUsage = keyUsage;
      o.serial = serial;
      o.key = Path(k + ".key");
      o.policies = {"1.2.410.200004.5.2.1.1"};
      der = ca_.Issue(subject, o).der;
      EXPECT_FALSE(der.empty()) << ca_.error();
    }
    std::string out(der.begin(), der.end());
    Write(name + ".der", out);
    return out;
  }

 private:
  TempDir dir_;
  TestCa ca_;
  std::vector<std::unique_ptr<TestCa>> roots_;
};

inline std::string Reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

}  // namespace nimbra::test
