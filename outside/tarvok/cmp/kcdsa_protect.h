// Message protection by a KCDSA old key. OpenSSL signs protection only with
// keys it knows, so it builds such a message unprotected and the toolkit
// signs it on its way out (RFC 4210 5.1.3.3): kcdsa1WithSHA1 as the
// header's protectionAlg, the signature over ProtectedPart, the old
// certificate first in extraCerts.
#pragma once
#include "cmp/kcdsa_request.h"

#include <vector>

namespace tarvok::cmp {

// The signed form of an unprotected PKIMessage (any protection it holds is
// replaced). 0, a signing code of KcdsaSign, or 42001 for a message that is
// not a PKIMessage.
int ProtectWithKcdsa(Bytes message, const KcdsaKey& key, Bytes certDer, std::vector<uint8_t>& out);

}  // namespace tarvok::cmp
