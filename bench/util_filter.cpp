// bench-libs: NimbraUtil_QM OpenSSL::Crypto
// The acceptable-certificate filter over 1,000 certificates with a page's
// 512-entry issuer text, against parsing the same bytes with d2i_X509.
// Goal: within 2x.
#include <NimbraUtil_QM.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "support/ratio.h"

namespace {

struct Corpus {
  std::vector<std::vector<unsigned char>> certs;
  std::string issuer_text;
  Corpus() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    for (int i = 0; i < 1000; ++i) {
      X509* x = X509_new();
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
      X509_gmtime_adj(X509_getm_notBefore(x), 0);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
      X509_NAME* issuer = X509_get_issuer_name(x);
      std::string ca = "CA" + std::to_string(i % 600);
      X509_NAME_add_entry_by_txt(issuer, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KR"), -1, -1, 0);
      X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ca.c_str()), -1,
                                 -1, 0);
      X509_NAME* subject = X509_get_subject_name(x);
      std::string cn = "user" + std::to_string(i);
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0);
      X509_set_pubkey(x, key);
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
      if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_certificate_policies, "1.2.410.200004.5.2.1.2")) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
      }
      X509_sign(x, key, EVP_sha256());
      unsigned char* der = nullptr;
      int n = i2d_X509(x, &der);
      certs.emplace_back(der, der + n);
      OPENSSL_free(der);
      X509_free(x);
    }
    EVP_PKEY_free(key);
    for (int i = 0; i < 512; ++i)
      issuer_text += (i ? "," : "") + std::string("CA") + std::to_string(i) + ":1.2.410.200004.5.2.1.2|2015-01-01";
  }
};

const Corpus& Data() {
  static const Corpus c;
  return c;
}

void BM_Filter(benchmark::State& state) {
  const Corpus& c = Data();
  int accepted = 0;
  nimbra::bench::Timed(state, "filter", [&] {
    for (const auto& der : c.certs)
      accepted += ZRQV_IsAcceptableCert(1, nullptr, c.issuer_text.c_str(), der.data(), static_cast<int>(der.size()));
  });
  benchmark::DoNotOptimize(accepted);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.certs.size()));
}
BENCHMARK(BM_Filter)->Unit(benchmark::kMillisecond);

void BM_D2iX509(benchmark::State& state) {
  const Corpus& c = Data();
  nimbra::bench::Timed(state, "d2i_X509", [&] {
    for (const auto& der : c.certs) {
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      benchmark::DoNotOptimize(x);
      X509_free(x);
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.certs.size()));
}
BENCHMARK(BM_D2iX509)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return nimbra::bench::RunAndCompare(argc, argv, "d2i_X509", 2.0); }
