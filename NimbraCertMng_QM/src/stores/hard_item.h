// What the hard-disk listings of the file stores share: one certificate as
// the next item of a HardCertDNList, and a list made from one walk.
#pragma once
#include <NimbraCertMng_QM.h>
#include <tarvok/bin.h>

#include <vector>

namespace certmng {

// Adds the certificate at the list's count with its record texts (user name,
// expiry, policy, serial), subject and issuer, and the store type. False when
// the list is full or the certificate does not decode (the item stays free).
bool AddCertItem(HardCertDNList* list, const unsigned char* der, int len, int storeType);

// What one walk of a store folder found: the entries the list's capacity
// counts, and the certificates its items come from, in walk order. A listing
// that walks once reads and judges each certificate once.
struct WalkedEntries {
  int counted = 0;
  std::vector<tarvok::OwnedBin> certs;
};
// A new list of the counted capacity holding the certificates as items of the
// store type, ordered by expiry. 0, or -1 with 122 reported.
int ListWalked(const WalkedEntries& walked, int storeType, HardCertDNList** out, int* errCode, char* errMsg);

}  // namespace certmng
