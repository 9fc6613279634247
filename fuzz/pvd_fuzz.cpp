// The path validator on arbitrary certificates and revocation lists. The
// input is an option byte (bit 0 CRL check, 1 ARL check, 2 soft fail, 3 names
// only, 4 a policy) and items, each a kind byte, a 2-byte big-endian length
// and its DER: the first is the certificate, then kind 0 a trusted CA, 1 an
// untrusted certificate, 2 a revocation list. No look-ups. Nothing may crash;
// a valid result needs a path.
#include <Tarvok.h>
#include <plat/bytes.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {
struct Lists {
  std::vector<KTO_BIN> bins;
  std::vector<KTO_PVD_OBJECT_LIST> nodes;
  KTO_PVD_OBJECT_LIST* Chain() {
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].object = &bins[i];
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    return nodes.empty() ? nullptr : nodes.data();
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  plat::ByteReader in(data, size);
  uint8_t options = 0;
  if (!in.U8(options)) return 0;
  KTO_PVD_INPUT input{};
  Lists trusted, untrusted, revocations;
  bool first = true;
  for (int items = 0; items < 24 && !in.empty(); ++items) {
    uint8_t kind = 0;
    uint16_t n = 0;
    plat::ByteView der;
    if (!in.U8(kind) || !in.U16BE(n) || !in.Bytes(n, der)) break;
    KTO_BIN bin{uint32_t(der.size()), const_cast<uint8_t*>(der.data())};
    if (first) {
      input.certificate = bin;
      first = false;
      continue;
    }
    Lists& to = kind % 3 == 0 ? trusted : kind % 3 == 1 ? untrusted : revocations;
    to.bins.push_back(bin);
    to.nodes.emplace_back();
  }
  if (first) return 0;
  input.caCerts = trusted.Chain();
  input.objects = untrusted.Chain();
  input.revocations = revocations.Chain();
  input.policy = options & 0x10 ? "any-policy" : nullptr;
  KTO_PVD_OPTIONS opt{};
  opt.flags = 0;
  if (options & 0x01) opt.flags |= KTO_PVD_OPT_CHECK_CRL;
  if (options & 0x02) opt.flags |= KTO_PVD_OPT_CHECK_ARL;
  if (options & 0x04) opt.flags |= KTO_PVD_OPT_SOFT_FAIL;
  if (options & 0x08) opt.flags |= KTO_PVD_OPT_NAME_MATCH;
  KTO_PVD_RESULT result{};
  int rc = KTO_PVD_VerifyCertPath(&input, &opt, &result);
  if (rc != result.code) std::abort();
  if (rc == 0 && !result.path) std::abort();
  KTO_PVD_CertPathResult_Reset(&result);
  return 0;
}
