// The path validator on arbitrary bytes: the input is split into a
// certificate, a CA certificate and a revocation list, with CRL and ARL checks
// on and no look-ups. Nothing may crash; a valid result needs a path.
#include <Tarvok.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 18)) return 0;
  // Two length bytes tell where the first two parts end.
  size_t a = (size_t(data[0]) << 8 | data[1]) % (size - 2), b = (size_t(data[2]) << 8 | data[3]) % (size - 2);
  if (a > b) std::swap(a, b);
  const uint8_t* p = data + 4;
  size_t n = size - 4;
  a = a > n ? n : a;
  b = b > n ? n : b;
  KTO_BIN cert{uint32_t(a), const_cast<uint8_t*>(p)};
  KTO_BIN ca{uint32_t(b - a), const_cast<uint8_t*>(p + a)};
  KTO_BIN crl{uint32_t(n - b), const_cast<uint8_t*>(p + b)};
  KTO_PVD_OBJECT_LIST caNode{nullptr, &ca}, crlNode{nullptr, &crl}, selfNode{nullptr, &cert};
  KTO_PVD_INPUT in{};
  in.certificate = cert;
  in.caCerts = &caNode;
  in.objects = &selfNode;
  in.revocations = &crlNode;
  KTO_PVD_OPTIONS opt{};
  opt.flags = KTO_PVD_OPT_CHECK_CRL | KTO_PVD_OPT_CHECK_ARL;
  KTO_PVD_RESULT result{};
  int rc = KTO_PVD_VerifyCertPath(&in, &opt, &result);
  if (rc != result.code) std::abort();
  if (rc == 0 && !result.path) std::abort();
  KTO_PVD_CertPathResult_Reset(&result);
  return 0;
}
