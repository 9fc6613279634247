// Expiry order of the items a drive listing added.
#include <algorithm>
#include <numeric>
#include <vector>

#include "drives/fillers.h"
#include "npki/listing.h"

namespace certmng {

// Reorders, in place, the slots from first up to nCount and leaves earlier slots alone. It sorts
// slot indexes instead of the items, then applies that single order to each parallel column, so
// one index still describes one entry throughout. Fewer than two added items need no work, and
// items that expire together keep their listing order.
void OrderFileBatch(FileCertList* list, int first) {
  const int n = list->nCount - first;
  if (n < 2) return;
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), first);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return npki::ExpiresBefore(list->ppExpireDateArr[a], list->ppExpireDateArr[b]);
  });
  // Every column's item buffers move together: permute the item pointers.
  auto permute = [&](auto* column) {
    if (!column) return;
    std::vector<std::remove_reference_t<decltype(column[0])>> moved;
    // With first 2 and order 4, 2, 3, slots 2 to 4 receive old items 4, 2, 3; collecting into
    // moved first keeps a source from being overwritten before it is read.
    for (int i : order) moved.push_back(column[i]);
    std::copy(moved.begin(), moved.end(), column + first);
  };
  permute(list->ppDNArr);
  permute(list->ppIssuerDNArr);
  permute(list->ppDNArrW);
  permute(list->ppIssuerDNArrW);
  permute(list->ppPolicyArr);
  permute(list->ppExpireDateArr);
  permute(list->ppCertArr);
  permute(list->pCertLen);
  permute(list->ppKeyArr);
  permute(list->pKeyLen);
  permute(list->ppKmCertArr);
  permute(list->pKmCertLen);
  permute(list->ppKmKeyArr);
  permute(list->pKmKeyLen);
  permute(list->ppCaPubsArr);
  permute(list->pCaPubsLen);
  permute(list->pHardCertType);
  permute(list->ppSerialArr);
}

}  // namespace certmng
