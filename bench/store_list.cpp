// bench-libs: OskelPKIX_QM Tarvok plat_base plat_machine plat_fs OpenSSL::Crypto
// Listing 1,000 stored certificates (subject and issuer texts, and with the
// optional columns) against raw d2i_X509 over the same files with OpenSSL's
// one-line names. Goal: within 2x.
#include <OskelPKIX_QM.h>

#include "support/cert_corpus.h"

namespace {

const int kCount = nimbra::bench::CorpusSize();
constexpr char kBase[] = "C:\\bench\\CertStorage";

struct Fixture {
  nimbra::bench::ScratchRoot root;
  nimbra::bench::CertMaker certs;
  Fixture() {
    nimbra::bench::MakeFolders({"C:\\bench", kBase, std::string(kBase) + "\\user"});
    for (int i = 0; i < kCount; ++i) {
      std::string folder = std::string(kBase) + "\\user\\u" + std::to_string(i);
      nimbra::bench::MakeFolders({folder});
      certs.Write(i, "Bench", 1, {folder + "\\cert.der"});
    }
    nimbra::bench::WarmUp(certs.files());
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

void BM_KTO_GetCertificateListFromStorage(benchmark::State& state) {
  Get();
  nimbra::bench::Timed(state, "store listing", [&] {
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
  });
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

// The same listing with the optional columns (policy, expiry date) of the
// national form.
void BM_KTO_GetCertificateListFromStorage_NPKI(benchmark::State& state) {
  Get();
  nimbra::bench::Timed(state, "store listing, optional columns", [&] {
    char **subjects = nullptr, **issuers = nullptr, **policies = nullptr, **expiries = nullptr;
    int count = 0;
    if (KTO_GetCertificateListFromStorage_NPKI(kBase, 4, &subjects, &issuers, &policies, &expiries, &count) != 0 ||
        count != kCount)
      state.SkipWithError("listing failed");
    for (char** column : {subjects, issuers, policies, expiries}) {
      for (int i = 0; i < count; ++i) KTO_MemFree(column[i]);
      KTO_MemFree(column);
    }
  });
  state.SetItemsProcessed(int64_t(state.iterations()) * kCount);
}

void BM_OpenSSL_d2i_X509(benchmark::State& state) { nimbra::bench::DecodeWithOpenSSL(state, Get().certs.files()); }

BENCHMARK(BM_KTO_GetCertificateListFromStorage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KTO_GetCertificateListFromStorage_NPKI)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_d2i_X509)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return nimbra::bench::RunAndCompare(argc, argv, "d2i_X509", 2.0); }
