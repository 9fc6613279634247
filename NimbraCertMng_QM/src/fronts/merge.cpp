// Merging the layouts' lists and ordering them by the acceptable issuers.
#include "fronts/merge.h"

#include <vector>

#include "binding/binding.h"
#include "fronts/issuer_order.h"
#include "records/cert_lists.h"

namespace certmng::fronts {

namespace {

// Lets MergeAll and Sort be written once for the two list structures. The general form has no
// body, so using them with another list type fails to compile.
template <class L>
struct Ops;
template <>
struct Ops<HardCertDNList> {
  static int Init(int n, HardCertDNList** out) { return ZRQV_InitHardCertDNList(n, out); }
  static void Free(HardCertDNList* l) { ZRQV_FreeHardCertDNList(l); }
  static int Copy(HardCertDNList** d, int di, HardCertDNList** s, int si) {
    return CopyItemFromHardCertDNList(d, di, s, si);
  }
  // The rows change hands: a merged listing of many entries copies none.
  static HardCertDNList* Join(const std::vector<HardCertDNList*>& lists) { return TakeItemsFromHardCertDNLists(lists); }
};
template <>
struct Ops<FileCertList> {
  static int Init(int n, FileCertList** out) { return ZRQV_InitFileCertList(n, out); }
  static void Free(FileCertList* l) { ZRQV_FreeFileCertList(l); }
  static int Copy(FileCertList** d, int di, FileCertList** s, int si) {
    return CopyItemFromFileCertDNList(d, di, s, si);
  }
  // The copy bounds each length by its column and skips unset key-management
  // columns, so these rows are copied.
  static FileCertList* Join(const std::vector<FileCertList*>& lists) {
    // The capacity is the sum of all rows, so lists of 2 and 3 entries get room for 5 and the
    // bound in the loop below is not reached early.
    int total = 0;
    for (FileCertList* l : lists) total += l->nCount;
    FileCertList* merged = nullptr;
    if (Init(total, &merged) != 0 || !merged) return nullptr;
    merged->nCount = 0;
    // The count moves on only after a copy succeeds, so a failed row leaves no gap: the next one
    // is written to the same slot.
    for (FileCertList* l : lists)
      for (int i = 0; i < l->nCount && merged->nCount < merged->nMaxCount; ++i)
        if (Copy(&merged, merged->nCount, &l, i) == 0) ++merged->nCount;
    return merged;
  }
};

template <class L>
int MergeAll(const std::vector<LayoutList<L>>& layouts, L** out, int* errCode, char* errMsg) {
  std::vector<L*> lists;
  for (const auto& layout : layouts) {
    L* l = nullptr;
    int rc = layout(&l);
    // A failing layout does not stop the others, and its result code is not passed up. A list that
    // came with a failure is freed at once and does not join.
    if (rc == 0 && l) {
      lists.push_back(l);
    } else if (l) {
      Ops<L>::Free(l);
    }
  }
  L* merged = Ops<L>::Join(lists);
  // The source lists are freed whether the join worked or not, and only after it, since it reads
  // their rows. For hard-disk lists the rows have by then moved to the merged list.
  for (L* l : lists) Ops<L>::Free(l);
  if (!merged) {
    qvCertMng_SetErrCodeMsg(CERTMNG_ERR_NO_MEMORY, nullptr, errCode, errMsg);
    return -1;
  }
  *out = merged;
  return 0;
}

template <class L>
int Sort(int mode, const CANameNode* names, const char* issuerText, L** list) {
  if (!list || !*list) return -1;
  const std::vector<std::string> order = AcceptableNames(mode, names, issuerText);
  // Without names the caller's list stays untouched and this counts as success.
  if (order.empty()) return 0;
  L* in = *list;
  std::vector<std::string> keys;
  // One key per row, in row order, so the indexes from OrderByNames can be used directly as source
  // rows in Copy.
  for (int i = 0; i < in->nCount; ++i) keys.push_back(IssuerKey(in->ppIssuerDNArr[i]));
  L* result = nullptr;
  // Room for all input rows is enough, because each index comes back at most once. Until this has
  // succeeded the caller's list is not changed.
  if (Ops<L>::Init(in->nCount, &result) != 0 || !result) return -1;
  result->nCount = 0;
  for (int i : OrderByNames(order, keys))
    if (Ops<L>::Copy(&result, result->nCount, &in, i) == 0) ++result->nCount;
  // The old list is released only now, as the copies above read from it. If four rows came in and
  // the names took rows 2 and 0, the caller now holds two rows in that order.
  Ops<L>::Free(in);
  *list = result;
  return 0;
}

}  // namespace

int Merge(const std::vector<LayoutList<HardCertDNList>>& layouts, HardCertDNList** out, int* errCode, char* errMsg) {
  return MergeAll<HardCertDNList>(layouts, out, errCode, errMsg);
}
int Merge(const std::vector<LayoutList<FileCertList>>& layouts, FileCertList** out, int* errCode, char* errMsg) {
  return MergeAll<FileCertList>(layouts, out, errCode, errMsg);
}
int SortByAcceptableIssuers(int mode, const CANameNode* names, const char* issuerText, HardCertDNList** list) {
  return Sort<HardCertDNList>(mode, names, issuerText, list);
}
int SortByAcceptableIssuers(int mode, const CANameNode* names, const char* issuerText, FileCertList** list) {
  return Sort<FileCertList>(mode, names, issuerText, list);
}

}  // namespace certmng::fronts
