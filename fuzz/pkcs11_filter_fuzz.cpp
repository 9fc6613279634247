// The acceptable-CA filter on arbitrary input: the first byte picks the mode,
// the CA text runs to the first NUL and the rest is taken as a certificate.
// The CA text and DN helpers also run on their own, since a certificate that
// does not decode ends the filter before it reads the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkcs11/filter.h"

using namespace oskel::p11;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int mode = data[0] & 1;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string ca = rest.substr(0, nul);
  std::string cert = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

  CaList list = MakeCaList(ca);
  if (list.size() > kMaxCaEntries) std::abort();
  for (const CaEntry& e : list)
    if (e.oids.size() > kMaxCaOids || e.oids.size() != e.dates.size()) std::abort();
  _ComparePolicyOID2("1.2.410.200004.5.1.1.5, 1.2.3.4", ca, ca, "2010-01-01 00:00:00");
  bool found = false;
  getRDNField(ca.c_str(), "cn", 2, &found);
  GetTimeInt(ca);

  KTO_PKCS11_ISSUER_NODE node{nullptr, static_cast<uint32_t>(cert.size()),
                              reinterpret_cast<unsigned char*>(cert.data())};
  isAcceptableCert(mode, &node, ca.c_str(), reinterpret_cast<const unsigned char*>(cert.data()),
                   static_cast<int>(cert.size()));
  return 0;
}
