// bench-libs: OskelPKIX_QM Tarvok plat_base plat_machine plat_fs OpenSSL::Crypto
// Listing 1,000 stored certificates (subject and issuer texts) against raw
// d2i_X509 over the same files with OpenSSL's one-line names. Goal: within 2x.
#include <OskelPKIX_QM.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <plat/fs.h>
#include <plat/winpath.h>
#include <stdlib.h>
#include <tarvok/io.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kCount = 1000;
constexpr char kBase[] = "C:\\bench\\CertStorage";

struct Fixture {
  std::vector<std::filesystem::path> files;
  std::string dir;
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Fixture() {
    // A throwaway machine root of this run.
    char tmpl[] = "/tmp/nimbra-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("NIMBRA_SYSROOT", (dir + "/root").c_str(), 1);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    CreateDirectoryA("C:\\bench", nullptr);
    CreateDirectoryA(kBase, nullptr);
    CreateDirectoryA((std::string(kBase) + "\\user").c_str(), nullptr);
    for (int i = 0; i < kCount; ++i) {
      X509* x = X509_new();
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
      X509_NAME* name = X509_NAME_new();
      X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KR"), -1, -1, 0);
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
      std::string cn = "Bench User " + std::to_string(i);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0);
      X509_set_subject_name(x, name);
      X509_set_issuer_name(x, name);
      X509_gmtime_adj(X509_getm_notBefore(x), 0);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400);
      X509_set_pubkey(x, key);
      X509_sign(x, key, EVP_sha256());
      unsigned char* der = nullptr;
      int len = i2d_X509(x, &der);
      std::string folder = std::string(kBase) + "\\user\\u" + std::to_string(i);
      CreateDirectoryA(folder.c_str(), nullptr);
      KTO_BIN bin{uint32_t(len), der};
      KTO_File_WriteBin((folder + "\\cert.der").c_str(), &bin);
      files.push_back(*plat::HostPath(folder + "\\cert.der"));
      OPENSSL_free(der);
      X509_NAME_free(name);
      X509_free(x);
    }
    EVP_PKEY_free(key);
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

void BM_KTO_GetCertificateListFromStorage(benchmark::State& state) {
  Get();
  for (auto _ : state) {
    char **subjects = nullptr, **issuers = nullptr;
    int count = 0;
    if (KTO_GetCertificateListFromStorage(kBase, 4, &subjects, &issuers, &count) != 0 || count != kCount)
      state.SkipWithError("listing failed");
    for (int i = 0; i < count; ++i) {
      KTO_MemFree(subjects[i]);
      KTO_MemFree(issuers[i]);
    }
    KTO_MemFree(subjects);
    KTO_MemFree(issuers);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_OpenSSL_d2i_X509(benchmark::State& state) {
  const auto& files = Get().files;
  for (auto _ : state) {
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
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

BENCHMARK(BM_KTO_GetCertificateListFromStorage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_d2i_X509)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
