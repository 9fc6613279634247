// bench-libs: NimbraCertMng_QM_static OskelPKIX_QM Tarvok plat_base plat_machine plat_fs OpenSSL::Crypto
// Listing 1,000 national-layout entries (500 under each root) with the plain
// listing of both forms, against raw d2i_X509 of the same certificate files
// with OpenSSL's one-line names, in the same run. Goal: within 2x.
#include <NimbraCertMng_QM.h>

#include "npki/npki.h"
#include "support/cert_corpus.h"

namespace {

const int kCount = nimbra::bench::CorpusSize();

struct Fixture {
  // High integrity writes under Program Files.
  nimbra::bench::ScratchRoot root{"0x3000"};
  nimbra::bench::CertMaker certs;
  Fixture() {
    char profile[MAX_PATH] = "";
    SHGetFolderPathA(0, CSIDL_PROFILE, 0, 0, profile);
    const std::string roots[2] = {"C:\\Program Files\\NPKI", std::string(profile) + "\\AppData\\LocalLow\\NPKI"};
    nimbra::bench::MakeFolders({std::string(profile) + "\\AppData", std::string(profile) + "\\AppData\\LocalLow"});
    for (const auto& r : roots) nimbra::bench::MakeFolders({r, r + "\\yessign", r + "\\yessign\\USER"});
    for (int i = 0; i < kCount; ++i) {
      std::string folder =
          roots[i % 2] + "\\yessign\\USER\\cn=" + nimbra::bench::CertMaker::CommonName(i) + ",o=yessign,c=KR";
      nimbra::bench::MakeFolders({folder});
      certs.Write(i, "yessign", 1 + i % 400, {folder + "\\signCert.der", folder + "\\signPri.key"});
    }
    nimbra::bench::WarmUp(certs.files());
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

void BM_NpkiList(benchmark::State& state, int (*List)(HardCertDNList**, int*, char*), const char* name) {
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

BENCHMARK_CAPTURE(BM_NpkiList, CodePage, certmng::ZRQV_GetCertDNListFromHard_Common, "national list, code page")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NpkiList, Utf16, certmng::ZRQV_GetCertDNListFromHard_CommonW, "national list, UTF-16")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_d2i_X509)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return nimbra::bench::RunAndCompare(argc, argv, "d2i_X509", 2.0); }
