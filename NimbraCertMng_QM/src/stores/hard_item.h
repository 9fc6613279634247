// What the hard-disk listings of the file stores share: one certificate as
// the next item of a HardCertDNList.
#pragma once
#include <NimbraCertMng_QM.h>

namespace certmng {

// Adds the certificate at the list's count with its record texts (user name,
// expiry, policy, serial), subject and issuer, and the store type. False when
// the list is full or the certificate does not decode (the item stays free).
bool AddCertItem(HardCertDNList* list, const unsigned char* der, int len, int storeType);

}  // namespace certmng
