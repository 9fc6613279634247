// Diffie-Hellman domain parameters and key pairs, shared by the key-pair and
// parameter entries of the signature family.
#pragma once
#include "internal/der.h"

#include <vector>

namespace tarvok {

struct DhDomain {
  Bn p, g;
};

// DER SEQUENCE {p, g}, checked (p odd, at least 256 bits; 1 < g < p - 1).
bool dh_domain(Bytes der, DhDomain& d);
int dh_paramgen(int pbytes, std::vector<uint8_t>& der);
int dh_keygen(Bytes params, SecureBytes& privateKey, std::vector<uint8_t>& publicKey);

}  // namespace tarvok
