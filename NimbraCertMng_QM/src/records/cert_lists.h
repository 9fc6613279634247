// The layouts of the four column lists, for the exports and the white-box tests.
#pragma once
#include <NimbraCertMng_QM.h>

#include <span>

#include "column_list.h"

namespace certmng {

extern const ListLayout kHardCertDNLayout;
extern const ListLayout kFileCertLayout;
extern const ListLayout kFileCertPEMLayout;
extern const ListLayout kNickNameLayout;

// Copies one item between two lists (every column but the reserved one).
int CopyItemFromHardCertDNList(HardCertDNList** dst, int di, HardCertDNList** src, int si);
// One list of the lists' items in turn, as a list of their total count with
// each item copied in would be, without copying (the sources' slots are left
// empty: free them after). Null when it cannot be made (sources untouched).
HardCertDNList* TakeItemsFromHardCertDNLists(std::span<HardCertDNList* const> lists);
// Copies one item: key-management and CA columns only when their source length is not 0.
int CopyItemFromFileCertDNList(FileCertList** dst, int di, FileCertList** src, int si);

}  // namespace certmng
