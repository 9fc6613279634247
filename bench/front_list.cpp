// bench-libs: NimbraCertMng_QM_static OskelPKIX_QM Tarvok plat_base plat_machine plat_fs OpenSSL::Crypto
// The hard-disk front-end's merged list of 1,000 entries across the layouts
// (national under Program Files and LocalLow, government Class1 and Class2,
// defence),
// against raw d2i_X509 of the same certificate files with OpenSSL's one-line
// names, in the same run. Goal: within 2x.
#include <NimbraCertMng_QM.h>

#include "support/cert_corpus.h"

namespace {

using nimbra::bench::CertMaker;

const int kCount = nimbra::bench::CorpusSize();

struct Fixture {
  // High integrity writes under Program Files.
  nimbra::bench::ScratchRoot root{"0x3000"};
  CertMaker certs;
  Fixture() {
    char profile[MAX_PATH] = "";
    SHGetFolderPathA(0, CSIDL_PROFILE, 0, 0, profile);
    const std::string roots[2] = {"C:\\Program Files\\NPKI", std::string(profile) + "\\AppData\\LocalLow\\NPKI"};
    nimbra::bench::MakeFolders({std::string(profile) + "\\AppData", std::string(profile) + "\\AppData\\LocalLow"});
    for (const auto& r : roots) nimbra::bench::MakeFolders({r, r + "\\yessign", r + "\\yessign\\USER"});
    const std::string gov[2] = {"C:\\GPKI\\Certificate\\Class1", "C:\\GPKI\\Certificate\\Class2"};
    nimbra::bench::MakeFolders({"C:\\GPKI", "C:\\GPKI\\Certificate", gov[0], gov[1]});
    nimbra::bench::MakeFolders({"C:\\Program Files\\MPKI", "C:\\Program Files\\MPKI\\USER"});
    for (int i = 0; i < kCount; ++i) {
      const std::string dn = "cn=" + CertMaker::CommonName(i) + ",o=yessign,c=KR";
      const long days = 1 + i % 400;
      // Half national (both roots), three in ten government (both classes),
      // two in ten defence.
      if (i % 10 < 5) {
        std::string folder = roots[i % 2] + "\\yessign\\USER\\" + dn;
        nimbra::bench::MakeFolders({folder});
        certs.Write(i, "yessign", days, {folder + "\\signCert.der", folder + "\\signPri.key"});
      } else if (i % 10 < 8) {
        std::string stem = gov[i % 2] + "\\user" + std::to_string(i);
        certs.Write(i, "yessign", days, {stem + "_sig.cer", stem + "_sig.key"});
      } else {
        std::string folder = "C:\\Program Files\\MPKI\\USER\\" + dn;
        nimbra::bench::MakeFolders({folder});
        certs.Write(i, "yessign", days, {folder + "\\signCert.der", folder + "\\signPri.key"});
      }
    }
    nimbra::bench::WarmUp(certs.files());
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

void BM_MergedList(benchmark::State& state, int (*List)(HardCertDNList**, int*, char*), const char* name) {
  Get();
  nimbra::bench::Timed(state, name, [&] {
    HardCertDNList* list = nullptr;
    int code = 0;
    char text[1024] = "";
    if (List(&list, &code, text) != 0 || list->nCount != kCount) state.SkipWithError("listing failed");
    ZRQV_FreeHardCertDNList(list);
  });
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_OpenSSL_d2i_X509(benchmark::State& state) { nimbra::bench::DecodeWithOpenSSL(state, Get().certs.files()); }

BENCHMARK_CAPTURE(BM_MergedList, HardMerged, ZRQV_GetCertDNListFromHard, "merged hard-disk list")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_d2i_X509)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return nimbra::bench::RunAndCompare(argc, argv, "d2i_X509", 2.0); }
