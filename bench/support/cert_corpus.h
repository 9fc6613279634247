// What the listing benchmarks share: a throwaway machine root for the run,
// self-signed certificates written as the stores hold them, and the baseline
// every listing is measured against (raw d2i_X509 of the same files with
// OpenSSL's one-line names).
#pragma once
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <plat/fs.h>
#include <plat/machine.h>
#include <plat/winpath.h>
#include <stdlib.h>
#include <tarvok/io.h>

#include "ratio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace nimbra::bench {

// A machine root of this run under /tmp, removed at exit. The libraries read
// the machine when they load, so it is read again here.
class ScratchRoot {
 public:
  explicit ScratchRoot(const char* integrity = nullptr) {
    char tmpl[] = "/tmp/nimbra-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("NIMBRA_SYSROOT", (dir_ + "/root").c_str(), 1);
    if (integrity) setenv("NIMBRA_INTEGRITY", integrity, 1);
    plat::ReloadMachine();
  }
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

 private:
  std::string dir_;
};

// How many certificates a listing benchmark makes: 1,000, or 100 in CTest's
// smoke run (NIMBRA_BENCH_SMOKE), which only shows that every case still runs
// and under the sanitizers spent most of its time making the corpus.
inline int CorpusSize() { return std::getenv("NIMBRA_BENCH_SMOKE") ? 100 : 1000; }

// Creates each folder in turn (parents first).
inline void MakeFolders(std::initializer_list<std::string> folders) {
  for (const auto& f : folders) CreateDirectoryA(f.c_str(), nullptr);
}

// The certificates of one run: "C=KR, O=<org>, CN=Bench User <i>", self-signed
// with one P-256 key, each written to the Windows paths the caller names.
class CertMaker {
 public:
  CertMaker() : key_(EVP_EC_gen("P-256")) {}
  ~CertMaker() { EVP_PKEY_free(key_); }
  CertMaker(const CertMaker&) = delete;
  CertMaker& operator=(const CertMaker&) = delete;

  static std::string CommonName(int i) { return "Bench User " + std::to_string(i); }

  // Writes certificate i to every path of `paths` (a key file may take the same
  // bytes: the listings only look for it) and remembers the first as a host file.
  void Write(int i, const char* org, long days, std::initializer_list<std::string> paths) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
    X509_NAME* name = X509_NAME_new();
    const std::string cn = CommonName(i);
    auto add = [&](const char* field, int type, const std::string& value) {
      X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    };
    add("C", MBSTRING_ASC, "KR");
    add("O", MBSTRING_ASC, org);
    add("CN", MBSTRING_UTF8, cn);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * days);
    X509_set_pubkey(x, key_);
    X509_sign(x, key_, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    KTO_BIN bin{uint32_t(len), der};
    for (const auto& p : paths) KTO_File_WriteBin(p.c_str(), &bin);
    files_.push_back(*plat::HostPath(*paths.begin()));
    OPENSSL_free(der);
    X509_NAME_free(name);
    X509_free(x);
  }

  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  EVP_PKEY* key_;
  std::vector<std::filesystem::path> files_;
};

// Reads every file once, so both sides find them in the page cache.
inline void WarmUp(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    benchmark::DoNotOptimize(bytes.data());
  }
}

// The baseline: every file decoded with d2i_X509, subject and issuer rendered.
inline void DecodeWithOpenSSL(benchmark::State& state, const std::vector<std::filesystem::path>& files) {
  Timed(state, "d2i_X509", [&] {
    std::vector<std::string> subjects, issuers;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string der((std::istreambuf_iterator<char>(in)), {});
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = d2i_X509(nullptr, &p, long(der.size()));
      if (!x) state.SkipWithError("decode failed");
      char buf[512];
      subjects.emplace_back(X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf));
      issuers.emplace_back(X509_NAME_oneline(X509_get_issuer_name(x), buf, sizeof buf));
      X509_free(x);
    }
    benchmark::DoNotOptimize(subjects.data());
  });
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
}

}  // namespace nimbra::bench
