// Shared set-up of the CMS and container suites: a small RSA PKI made with the
// openssl command line (once per run), a throwaway machine, and the
// helpers to run openssl and to move bytes in and out of KTO_BIN.
#pragma once
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <machine_fixture.h>
#include <plat/bytes.h>
#include <tarvok/bin.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>
#include <plat/machine.h>

#include "child_process.h"
#include "fixture_cache.h"
#include "test_pki.h"

namespace cms_test {

namespace fs = std::filesystem;

// Runs a program with an argument vector (no shell); its exit status, or -1.
inline int RunProgram(std::vector<std::string> a, const fs::path& cwd = {}) { return nimbra::test::RunProgram(a, nullptr, cwd); }

inline std::string ReadHost(const fs::path& p) { return nimbra::test::ReadText(p); }

inline void WriteHost(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A KTO_BIN that owns a copy of some bytes, read back as text.
struct Buf : tarvok::OwnedBin {
  Buf() = default;
  explicit Buf(const std::string& s) : OwnedBin(plat::AsBytes(s)) {}
  std::string str() const { return std::string(reinterpret_cast<const char*>(view().data()), view().size()); }
};

// The PKI: a CA and two users (RSA 2048), as PEM for openssl and DER for the library.
struct Pki {
  fs::path dir;
  std::string caDer, user1Cert, user1Key, user2Cert, user2Key;
  std::string failure;  // why it could not be made (empty when it was)
  fs::path Pem(const std::string& name) const { return dir / name; }
};

// Makes the PKI in dir; on failure, *failure names the openssl command that
// failed, its exit status and what it printed.
inline bool MakePki(const fs::path& dir, std::string* failure) {
  std::string d = dir.string();
  auto run = [&](const std::vector<std::string>& args) {
    fs::path err = dir / "openssl.err";
    nimbra::test::ChildProcess p({.args = args, .stderr_file = err});
    int rc = p.started() ? p.Wait(std::chrono::minutes(10)) : -1;
    if (rc == 0) return true;
    std::string command;
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    *failure = command + " ended with " + std::to_string(rc) + ": " + ReadHost(err);
    return false;
  };
  if (!run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt",
            "-days", "3650", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"}))
    return false;
  WriteHost(dir / "user.ext",
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
            "extendedKeyUsage=emailProtection\nsubjectKeyIdentifier=hash\n");
  for (std::string u : {"user1", "user2"}) {
    std::string subj = u == "user1" ? "/C=KR/O=Test/CN=Test User One" : "/C=KR/O=Test/CN=Test User Two";
    if (!run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + u + ".key", "-out",
              d + "/" + u + ".csr", "-subj", subj}) ||
        !run({"openssl", "x509", "-req", "-in", d + "/" + u + ".csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-days", "825", "-extfile", d + "/user.ext", "-out", d + "/" + u + ".crt"}) ||
        !run({"openssl", "x509", "-in", d + "/" + u + ".crt", "-outform", "DER", "-out", d + "/" + u + ".cer"}) ||
        !run({"openssl", "rsa", "-in", d + "/" + u + ".key", "-traditional", "-outform", "DER", "-out",
              d + "/" + u + ".der"}))
      return false;
  }
  return run({"openssl", "x509", "-in", d + "/ca.crt", "-outform", "DER", "-out", d + "/ca.cer"});
}

// Made once per run (fixture_cache.h), in a folder of this program's own.
inline const Pki& GetPki() {
  static nimbra::test::TempDir own;
  static Pki pki = [] {
    Pki p;
    p.dir = own.path();
    nimbra::test::MadeOnce("cms-test-pki", p.dir, [&] { return MakePki(p.dir, &p.failure); });
    p.caDer = ReadHost(p.dir / "ca.cer");
    p.user1Cert = ReadHost(p.dir / "user1.cer");
    p.user1Key = ReadHost(p.dir / "user1.der");
    p.user2Cert = ReadHost(p.dir / "user2.cer");
    p.user2Key = ReadHost(p.dir / "user2.der");
    if (p.failure.empty() && (p.caDer.empty() || p.user1Key.empty() || p.user2Key.empty()))
      p.failure = "the files in " + p.dir.string() + " are incomplete";
    return p;
  }();
  return pki;
}

// Fails the running test at the cause when the PKI could not be made: call it
// from SetUp, or wrap it in ASSERT_NO_FATAL_FAILURE.
inline void RequirePki() {
  const Pki& p = GetPki();
  ASSERT_TRUE(p.failure.empty()) << "the test PKI could not be made: " << p.failure;
}

// A Windows 7 machine at high integrity: files of the tests are the
// process's own (the elevated route has a suite of its own).
inline nimbra::test::MachineSpec LocalSpec() {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  return spec;
}

inline KTO_CMS_DATA MemoryData(KTO_BIN* bytes, int kind = KTO_CMS_KIND_MEMORY) {
  KTO_CMS_DATA d{};
  d.kind = kind;
  d.contentType = KTO_CMS_TYPE_DATA;
  d.data = *bytes;
  return d;
}

inline KTO_CMS_DATA FileData(const char* path, int kind = KTO_CMS_KIND_FILE) {
  KTO_CMS_DATA d{};
  d.kind = kind;
  d.contentType = KTO_CMS_TYPE_DATA;
  d.path = path;
  return d;
}

}  // namespace cms_test
