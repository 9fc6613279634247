// bench-libs: NimbraCertMng_QM_static OskelPKIX_QM Tarvok plat_base plat_machine plat_fs OpenSSL::Crypto
// The hard-disk front-end's merged list of 1,000 entries across the layouts
// (national under Program Files and LocalLow, government Class1 and Class2,
// defence),
// against raw d2i_X509 of the same certificate files with OpenSSL's one-line
// names, in the same run. Goal: within 2x.
#include <NimbraCertMng_QM.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <plat/fs.h>
#include <plat/machine.h>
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

struct Fixture {
  std::vector<std::filesystem::path> files;
  std::string dir;
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Fixture() {
    // A throwaway machine root of this run; high integrity writes under Program Files.
    char tmpl[] = "/tmp/nimbra-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("NIMBRA_SYSROOT", (dir + "/root").c_str(), 1);
    setenv("NIMBRA_INTEGRITY", "0x3000", 1);
    plat::ReloadMachine();  // the library's load already read the default machine
    char profile[MAX_PATH] = "";
    SHGetFolderPathA(0, CSIDL_PROFILE, 0, 0, profile);
    const std::string roots[2] = {"C:\\Program Files\\NPKI", std::string(profile) + "\\AppData\\LocalLow\\NPKI"};
    for (const std::string& p : {std::string(profile) + "\\AppData", std::string(profile) + "\\AppData\\LocalLow"})
      CreateDirectoryA(p.c_str(), nullptr);
    for (const auto& r : roots)
      for (const std::string& part : {r, r + "\\yessign", r + "\\yessign\\USER"}) CreateDirectoryA(part.c_str(), 0);
    const std::string gov[2] = {"C:\\GPKI\\Certificate\\Class1", "C:\\GPKI\\Certificate\\Class2"};
    for (const std::string& part : {std::string("C:\\GPKI"), std::string("C:\\GPKI\\Certificate"), gov[0], gov[1]})
      CreateDirectoryA(part.c_str(), nullptr);
    for (const char* part : {"C:\\Program Files\\MPKI", "C:\\Program Files\\MPKI\\USER"})
      CreateDirectoryA(part, nullptr);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    for (int i = 0; i < kCount; ++i) {
      X509* x = X509_new();
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
      X509_NAME* name = X509_NAME_new();
      std::string cn = "Bench User " + std::to_string(i);
      X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KR"), -1, -1, 0);
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("yessign"), -1, -1, 0);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0);
      X509_set_subject_name(x, name);
      X509_set_issuer_name(x, name);
      X509_gmtime_adj(X509_getm_notBefore(x), 0);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400L * (1 + i % 400));
      X509_set_pubkey(x, key);
      X509_sign(x, key, EVP_sha256());
      unsigned char* der = nullptr;
      int len = i2d_X509(x, &der);
      KTO_BIN bin{uint32_t(len), der};
      // Half national (both roots), three in ten government (both classes),
      // two in ten defence.
      std::string cert;
      if (i % 10 < 5) {
        std::string folder = roots[i % 2] + "\\yessign\\USER\\cn=" + cn + ",o=yessign,c=KR";
        CreateDirectoryA(folder.c_str(), nullptr);
        cert = folder + "\\signCert.der";
        KTO_File_WriteBin((folder + "\\signPri.key").c_str(), &bin);
      } else if (i % 10 < 8) {
        std::string stem = gov[i % 2] + "\\user" + std::to_string(i);
        cert = stem + "_sig.cer";
        KTO_File_WriteBin((stem + "_sig.key").c_str(), &bin);
      } else {
        std::string folder = "C:\\Program Files\\MPKI\\USER\\cn=" + cn + ",o=yessign,c=KR";
        CreateDirectoryA(folder.c_str(), nullptr);
        cert = folder + "\\signCert.der";
        KTO_File_WriteBin((folder + "\\signPri.key").c_str(), &bin);
      }
      KTO_File_WriteBin(cert.c_str(), &bin);
      files.push_back(*plat::HostPath(cert));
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

template <int (*List)(HardCertDNList**, int*, char*)>
void BM_MergedList(benchmark::State& state) {
  Get();
  for (auto _ : state) {
    HardCertDNList* list = nullptr;
    int code = 0;
    char text[1024] = "";
    if (List(&list, &code, text) != 0 || list->nCount != kCount) state.SkipWithError("listing failed");
    ZRQV_FreeHardCertDNList(list);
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

BENCHMARK(BM_MergedList<ZRQV_GetCertDNListFromHard>)->Name("HardMergedList")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_d2i_X509)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
