// Shared by the CSP suites: a machine at high integrity (the in-process
// route), containers holding keys of the test PKI, and byte helpers.
#pragma once
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <machine_fixture.h>
#include <tarvok/bin.h>
#include <csp_pki.h>

#include <string>
#include <vector>
#include <plat/machine.h>

namespace csp_test {

using nimbra::test::Reversed;

inline nimbra::test::MachineSpec HighSpec() {
  nimbra::test::MachineSpec spec;
  spec.integrity = plat::kIntegrityHigh;
  return spec;
}

// A container of the provider holding the PKI key <key> as its signature key.
inline void PutContainer(const nimbra::test::CspPki& pki, const std::string& key, const char* container,
                         const char* provider = MS_ENHANCED_PROV_A, const std::string& cert = "") {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, container, provider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << container;
  std::string blob = pki.PrivateBlob(key, true);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k));
  if (!cert.empty()) {
    ASSERT_TRUE(CryptSetKeyParam(k, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(cert.data()), 0));
  }
  CryptDestroyKey(k);
  CryptReleaseContext(prov, 0);
}

inline std::string Str(const KTO_BIN& b) { return b.data ? std::string(reinterpret_cast<char*>(b.data), b.length) : ""; }

struct Bin {
  KTO_BIN b{};
  Bin() = default;
  explicit Bin(const std::string& s) { KTO_BIN_Set(&b, s.data(), uint32_t(s.size())); }
  ~Bin() { KTO_BIN_Reset(&b); }
  KTO_BIN* get() { return &b; }
  std::string str() const { return Str(b); }
};

}  // namespace csp_test
