// The layouts of the four column lists, for the exports and the white-box tests.
#pragma once
#include <NimbraCertMng_QM.h>

#include "column_list.h"

namespace certmng {

extern const ListLayout kHardCertDNLayout;
extern const ListLayout kFileCertLayout;
extern const ListLayout kFileCertPEMLayout;
extern const ListLayout kNickNameLayout;

// Copies one item between two lists (every column but the reserved one).
int CopyItemFromHardCertDNList(HardCertDNList** dst, int di, HardCertDNList** src, int si);
// Copies one item: key-management and CA columns only when their source length is not 0.
int CopyItemFromFileCertDNList(FileCertList** dst, int di, FileCertList** src, int si);

}  // namespace certmng
