// Test certificates made by the openssl command line at test time: a CA and
// a leaf with Korean names and the extensions the certificate record shows.
#pragma once
#include <machine_fixture.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_pki.h"

namespace certtest {

// Runs a program with an argument vector; its standard output, or throws.
inline std::string Run(const std::vector<std::string>& args) {
  std::string out;
  if (nimbra::test::RunProgram(args, &out) != 0) throw std::runtime_error("command failed: " + args[0] + " " + args[1]);
  return out;
}

inline std::string ReadAll(const std::filesystem::path& p) { return nimbra::test::ReadText(p); }

inline void WriteAll(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// The CP949 bytes of a UTF-8 text (through iconv, as the system converts).
inline std::string Cp949(const std::string& utf8) {
  std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("cp949-" + std::to_string(getpid()));
  WriteAll(tmp, utf8);
  std::string out = Run({"iconv", "-f", "UTF-8", "-t", "CP949", tmp.string()});
  std::filesystem::remove(tmp);
  return out;
}

// Upper-case "AB:CD" hex as openssl prints it -> lower-case "abcd".
inline std::string PlainHex(std::string s) {
  std::string out;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

// openssl's "key=value\n" answer -> value.
inline std::string Value(const std::string& line) {
  std::string v = line.substr(line.find('=') + 1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

struct Pki {
  std::filesystem::path dir;
  std::string ca_der, leaf_der;
  explicit Pki(std::filesystem::path d) : dir(std::move(d)) {}

  std::filesystem::path P(const std::string& name) const { return dir / name; }
  std::string X509(const std::string& cert, std::vector<std::string> opts) const {
    std::vector<std::string> a = {"openssl", "x509", "-in", P(cert).string(), "-noout"};
    a.insert(a.end(), opts.begin(), opts.end());
    return Run(a);
  }

  // CA: UTF-8 Korean names. Leaf: the subject given as config lines, the
  // leaf extensions as config lines of section "leaf".
  void Make(const std::string& leaf_subject_cnf, const std::string& leaf_ext_cnf, const std::string& serial,
            const std::string& req_opts = "utf8=yes") {
    WriteAll(P("ca.cnf"),
             "[req]\ndistinguished_name=dn\nprompt=no\nutf8=yes\n[dn]\nC=KR\nO=시험기관\nOU=AccreditedCA\nCN=시험CA\n"
             "[v3ca]\nbasicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier=hash\n");
    Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", P("ca.key").string(), "-config",
         P("ca.cnf").string(), "-extensions", "v3ca", "-days", "3650", "-out", P("ca.pem").string()});
    WriteAll(P("leaf.cnf"), "[req]\ndistinguished_name=dn\nprompt=no\n" + req_opts + "\n[dn]\n" +
                                leaf_subject_cnf + "\n" + leaf_ext_cnf + "\n");
    Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", P("leaf.key").string(), "-config",
         P("leaf.cnf").string(), "-out", P("leaf.csr").string()});
    Run({"openssl", "x509", "-req", "-in", P("leaf.csr").string(), "-CA", P("ca.pem").string(), "-CAkey",
         P("ca.key").string(), "-set_serial", serial, "-days", "365", "-extfile", P("leaf.cnf").string(),
         "-extensions", "leaf", "-out", P("leaf.pem").string()});
    Run({"openssl", "x509", "-in", P("ca.pem").string(), "-outform", "DER", "-out", P("ca.der").string()});
    Run({"openssl", "x509", "-in", P("leaf.pem").string(), "-outform", "DER", "-out", P("leaf.der").string()});
    ca_der = ReadAll(P("ca.der"));
    leaf_der = ReadAll(P("leaf.der"));
  }
};

}  // namespace certtest

namespace certtest {
// A self-signed certificate from a whole req config; its DER.
inline std::string SelfSigned(const std::filesystem::path& dir, const std::string& cnf) {
  WriteAll(dir / "self.cnf", cnf);
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "self.key").string(), "-config",
       (dir / "self.cnf").string(), "-outform", "DER", "-out", (dir / "self.der").string()});
  return ReadAll(dir / "self.der");
}
}  // namespace certtest
