// The column lists: Init, Free, item copies, deletes and adds.
#include <plat/text.h>

#include "cert_lists.h"
#include "helpers/views.h"

#include <plat/guard.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace certmng {
namespace {

// Turns a member's name into its offset in the list struct; the remaining arguments are the rest
// of the Column as they stand.
#define COL(T, f, ...) Column { offsetof(T, f), __VA_ARGS__ }
using K = ColumnKind;
using Z = InitZero;

// Widths are bytes for one item, so the 2048 of a wide column is 1024 WCHARs. ppReservedArr has to
// stay last, because kHardCopyCols leaves it out by position.
const Column kHardCols[] = {
    COL(HardCertDNList, ppDNArr, K::Items, 1024),
    COL(HardCertDNList, ppIssuerDNArr, K::Items, 1024),
    COL(HardCertDNList, ppDNArrW, K::Items, 2048, Z::Prefix8),
    COL(HardCertDNList, ppIssuerDNArrW, K::Items, 2048, Z::Prefix8),
    COL(HardCertDNList, ppCNArr, K::Items, 1024),
    COL(HardCertDNList, ppExpireDateArr, K::Items, 1024),
    COL(HardCertDNList, ppPolicyArr, K::Items, 1024),
    COL(HardCertDNList, pHardCertType, K::Int32, 0),
    COL(HardCertDNList, ppSerialArr, K::Items, 128),
    COL(HardCertDNList, ppReservedArr, K::Items, 128),
};
// CopyItemFromFileCertDNList repeats these widths as plain numbers, so a change here has to be
// made there too. The expiry date takes 128 bytes in this list but 1024 in the hard list.
const Column kFileCols[] = {
    COL(FileCertList, ppDNArr, K::Items, 1024),
    COL(FileCertList, ppIssuerDNArr, K::Items, 1024),
    COL(FileCertList, ppDNArrW, K::Items, 2048, Z::Prefix8),
    COL(FileCertList, ppIssuerDNArrW, K::Items, 2048, Z::Prefix8),
    COL(FileCertList, ppPolicyArr, K::Items, 1024),
    COL(FileCertList, ppExpireDateArr, K::Items, 128),
    COL(FileCertList, ppCertArr, K::Items, 4096),
    COL(FileCertList, pCertLen, K::Int32, 0),
    COL(FileCertList, ppKeyArr, K::Items, 2048, Z::Prefix4, true),
    COL(FileCertList, pKeyLen, K::Int32, 0),
    COL(FileCertList, ppKmCertArr, K::Items, 4096),
    COL(FileCertList, pKmCertLen, K::Int32, 0),
    COL(FileCertList, ppKmKeyArr, K::Items, 2048, Z::Prefix4, true),
    COL(FileCertList, pKmKeyLen, K::Int32, 0),
    COL(FileCertList, ppCaPubsArr, K::Items, 8192),
    COL(FileCertList, pCaPubsLen, K::Int32, 0),
    COL(FileCertList, pHardCertType, K::Int32, 0),
    COL(FileCertList, ppSerialArr, K::Items, 128),
};
// The one table with an Int16 column: code that walks the columns has to go by their kind and not
// take every number cell as 32 bits.
const Column kPemCols[] = {
    COL(FileCertPEMList, ppNameArr, K::Items, 128, Z::Whole),
    COL(FileCertPEMList, ppIssuerNameArr, K::Items, 128, Z::Whole),
    COL(FileCertPEMList, ppCertPEMArr, K::Items, 4096, Z::Whole),
    COL(FileCertPEMList, ppKeyPEMArr, K::Items, 2048, Z::Whole),
    COL(FileCertPEMList, ppExpireDateArr, K::Items, 128, Z::Whole),
    COL(FileCertPEMList, ppLabelArr, K::Items, 1024, Z::Whole),
    COL(FileCertPEMList, ppSerialArr, K::Items, 128),
    COL(FileCertPEMList, ppNickNameArr, K::Items, 128),
    COL(FileCertPEMList, ppIssuerDERArr, K::Items, 1024),
    COL(FileCertPEMList, ppKeyIdArr, K::Items, 41),
    COL(FileCertPEMList, pIssuerDERLen, K::Int16, 0),
};
// ppSubject holds the nick name. Its 128 bytes are the reason the add below refuses names longer
// than 127.
const Column kNickCols[] = {
    COL(HardCertNickNameList, ppSubject, K::Items, 128),
    COL(HardCertNickNameList, ppIssuer, K::Items, 128),
    COL(HardCertNickNameList, ppCNArr, K::Items, 1024),
    COL(HardCertNickNameList, ppExpireDateArr, K::Items, 1024),
    COL(HardCertNickNameList, ppLabelArr, K::Items, 1024),
    COL(HardCertNickNameList, ppSerial, K::Items, 128),
};
#undef COL

// Every column but ppReservedArr (the last one).
const std::span<const Column> kHardCopyCols(kHardCols, std::size(kHardCols) - 1);

// The bank CA whose nick names carry a bracketed suffix.
constexpr std::string_view kBankCa = "\xb1\xe2\xbe\xf7\xc0\xba\xc7\xe0 \xc0\xce\xc1\xf5\xb1\xe2\xb0\xfc";

template <class L>
L* New(const ListLayout& l, int capacity) {
  // The cast is unchecked: L has to be the struct that the layout describes, or the offsets would
  // point at the wrong members.
  return static_cast<L*>(NewList(l, capacity));
}

bool SameNoCase(const char* a, const char* b) { return plat::CompareNoCase(ViewOrEmpty(a), ViewOrEmpty(b)) == 0; }
// Case and length both count here, unlike in SameNoCase.
bool Same(const char* a, const char* b) { return ViewOrEmpty(a) == ViewOrEmpty(b); }

// Rebuilds a list from the items keep() accepts: the new record is sized for
// exactly what is kept, carries every column, and replaces *list.
template <class L, class Keep>
int Rebuild(const ListLayout& l, L** list, Keep keep) {
  L* old = *list;
  // keep() is asked once for each item, from the first to the last. The deletes that stop after
  // one match depend on that order.
  std::vector<int> kept;
  for (int i = 0; i < old->nCount; ++i)
    if (keep(i)) kept.push_back(i);
  // The new list is made before the old one is touched, so a failed allocation leaves *list as it
  // was. When nothing is kept, a list of capacity 0 is asked for; *list is not set to null.
  L* fresh = New<L>(l, static_cast<int>(kept.size()));
  if (!fresh) return -1;
  // k is the new row and kept[k] the old one. If item 1 of four is dropped, kept is 0, 2, 3 and
  // new row 1 receives old item 2.
  for (size_t k = 0; k < kept.size(); ++k) CopyCells(l.columns, fresh, static_cast<int>(k), old, kept[k]);
  fresh->nCount = static_cast<int32_t>(kept.size());
  // Any pointer the caller took from the old list is dead after this, even when no item was
  // dropped.
  FreeList(l, old);
  *list = fresh;
  return 0;
}

// Grows a list by one item: every old item carried whole, the new one at the end.
template <class L>
L* GrowByOne(const ListLayout& l, const L* old) {
  // One more than INT32_MAX would overflow the count.
  if (old->nCount == INT32_MAX) return nullptr;
  L* fresh = New<L>(l, old->nCount + 1);
  if (!fresh) return nullptr;
  for (int i = 0; i < old->nCount; ++i) CopyCells(l.columns, fresh, i, old, i);
  // The count already includes the new last row, whose cells the caller still has to fill. The old
  // list is untouched and stays the caller's to free.
  fresh->nCount = old->nCount + 1;
  return fresh;
}

}  // namespace

// Each layout gives the record's size, where its two counters lie and its columns, which lets the
// same list functions serve all four structs.
const ListLayout kHardCertDNLayout{sizeof(HardCertDNList), offsetof(HardCertDNList, nCount),
                                   offsetof(HardCertDNList, nMaxCount), kHardCols};
const ListLayout kFileCertLayout{sizeof(FileCertList), offsetof(FileCertList, nCount),
                                 offsetof(FileCertList, nMaxCount), kFileCols};
const ListLayout kFileCertPEMLayout{sizeof(FileCertPEMList), offsetof(FileCertPEMList, nCount),
                                    offsetof(FileCertPEMList, nMaxCount), kPemCols};
const ListLayout kNickNameLayout{sizeof(HardCertNickNameList), offsetof(HardCertNickNameList, nCount),
                                 offsetof(HardCertNickNameList, nMaxCount), kNickCols};

// Overwrites one row and does not raise nCount. The caller keeps di and si within their lists and
// sets the count.
int CopyItemFromHardCertDNList(HardCertDNList** dst, int di, HardCertDNList** src, int si) {
  if (!dst || !*dst || !src || !*src) return -1;
  CopyCells(kHardCopyCols, *dst, di, *src, si);
  return 0;
}

HardCertDNList* TakeItemsFromHardCertDNLists(std::span<HardCertDNList* const> lists) {
  // NewListTaking works on any layout and so wants untyped pointers. As in the single copy,
  // ppReservedArr is not among the columns passed.
  std::vector<void*> sources(lists.begin(), lists.end());
  return static_cast<HardCertDNList*>(NewListTaking(kHardCertDNLayout, sources, kHardCopyCols));
}

// Copies one row column by column, with the same duties for the caller as the hard list's copy:
// valid indexes, and nCount set separately.
int CopyItemFromFileCertDNList(FileCertList** dst, int di, FileCertList** src, int si) {
  if (!dst || !*dst || !src || !*src) return -1;
  FileCertList* d = *dst;
  const FileCertList* s = *src;
  auto bytes = [&](unsigned char** dcol, int32_t* dlen, unsigned char* const* scol, const int32_t* slen,
                   size_t width, bool only_when_set) {
    // For the optional parts a source length of 0 leaves the target's bytes and length alone, so a
    // row that is used again keeps its earlier km and CA values.
    if (only_when_set && slen[si] == 0) return;
    // The length is brought into 0 to width: 5000 for a 4096-byte column copies 4096 bytes and
    // stores 4096, and -1 copies nothing and stores 0.
    size_t n = slen[si] < 0 ? 0 : static_cast<size_t>(slen[si]);
    if (n > width) n = width;
    std::memcpy(dcol[di], scol[si], n);
    dlen[di] = static_cast<int32_t>(n);
  };
  // The signing certificate and key have their lengths written even when 0; the three parts after
  // them are skipped when empty.
  bytes(d->ppCertArr, d->pCertLen, s->ppCertArr, s->pCertLen, 4096, false);
  bytes(d->ppKeyArr, d->pKeyLen, s->ppKeyArr, s->pKeyLen, 2048, false);
  bytes(d->ppKmCertArr, d->pKmCertLen, s->ppKmCertArr, s->pKmCertLen, 4096, true);
  bytes(d->ppKmKeyArr, d->pKmKeyLen, s->ppKmKeyArr, s->pKmKeyLen, 2048, true);
  bytes(d->ppCaPubsArr, d->pCaPubsLen, s->ppCaPubsArr, s->pCaPubsLen, 8192, true);
  // Text cells are copied at full width, whatever the length of the text, so both lists need cells
  // of the widths in kFileCols.
  std::memcpy(d->ppDNArr[di], s->ppDNArr[si], 1024);
  std::memcpy(d->ppIssuerDNArr[di], s->ppIssuerDNArr[si], 1024);
  std::memcpy(d->ppDNArrW[di], s->ppDNArrW[si], 2048);
  std::memcpy(d->ppIssuerDNArrW[di], s->ppIssuerDNArrW[si], 2048);
  std::memcpy(d->ppPolicyArr[di], s->ppPolicyArr[si], 1024);
  std::memcpy(d->ppExpireDateArr[di], s->ppExpireDateArr[si], 128);
  d->pHardCertType[di] = s->pHardCertType[si];
  std::memcpy(d->ppSerialArr[di], s->ppSerialArr[si], 128);
  return 0;
}

}  // namespace certmng

using namespace certmng;

// The result of New is stored before it is tested, so a failed allocation leaves *out null along
// with the -1.
#define INIT_EXPORT(name, Type, layout)                                   \
  CERTMNG_API int name(int capacity, Type** out) {                        \
    return plat::Guarded(-1, [&] {                                        \
      if (!out) return -1;                                                \
      *out = New<Type>(layout, capacity);                                 \
      return *out ? 0 : -1;                                               \
    });                                                                   \
  }
// The pointer comes by value: the caller's own variable still holds the old address afterwards and
// must not be used again.
#define FREE_EXPORT(name, Type, layout)                                   \
  CERTMNG_API int name(Type* list) {                                      \
    FreeList(layout, list);                                               \
    return 0;                                                             \
  }

// Type and layout have to belong together on each of these lines, as the compiler does not check
// the pair.
INIT_EXPORT(ZRQV_InitHardCertDNList, HardCertDNList, kHardCertDNLayout)
INIT_EXPORT(ZRQV_InitFileCertList, FileCertList, kFileCertLayout)
INIT_EXPORT(ZRQV_InitFileCertPEMList, FileCertPEMList, kFileCertPEMLayout)
INIT_EXPORT(ZRQV30_InitHardCertNickNameList, HardCertNickNameList, kNickNameLayout)
FREE_EXPORT(ZRQV_FreeHardCertDNList, HardCertDNList, kHardCertDNLayout)
FREE_EXPORT(ZRQV_FreeFileCertList, FileCertList, kFileCertLayout)  // the key columns are wiped
FREE_EXPORT(ZRQV_FreeFileCertPEMList, FileCertPEMList, kFileCertPEMLayout)

FREE_EXPORT(ZRQV30_FreeHardCertNickNameList, HardCertNickNameList, kNickNameLayout)

CERTMNG_API int ZRQV_DeleteItemFromHardCertDNList(const char* subject, const char* issuer, int storeType,
                                                  HardCertDNList** list, int mode) {
  return plat::Guarded(-1, [&] {
    if (!list || !*list) return -1;
    // The test below reads the old list through l, which is valid because Rebuild frees that list
    // only after its last keep() call.
    const HardCertDNList* l = *list;
    bool armed = true;
    return Rebuild(kHardCertDNLayout, list, [&](int i) {
      // True keeps the item. Mode 1 drops the first match only, mode 2 the matches of storeType,
      // and other modes every match. From A, B, A, deleting A leaves B, A in mode 1 and B in mode
      // 0.
      if (!armed || !SameNoCase(l->ppDNArr[i], subject) || !SameNoCase(l->ppIssuerDNArr[i], issuer)) return true;
      if (mode == 2) return l->pHardCertType[i] != storeType;
      if (mode == 1) armed = false;
      return false;
    });
  });
}

CERTMNG_API int ZRQV_DeleteItemFromFileCertDNList(const char* subject, const char* issuer, FileCertList** list,
                                                  int mode) {
  return plat::Guarded(-1, [&] {
    if (!list || !*list) return -1;
    const FileCertList* l = *list;
    bool armed = true;
    return Rebuild(kFileCertLayout, list, [&](int i) {
      // The subject has to match in case here, which the hard list's delete does not ask; the
      // issuer still matches in either case.
      if (!armed || !Same(l->ppDNArr[i], subject) || !SameNoCase(l->ppIssuerDNArr[i], issuer)) return true;
      if (mode == 1) armed = false;
      return false;
    });
  });
}

CERTMNG_API int ZRQV_DeleteItemFromFilePemCertList(const char* name, const char* issuerName,
                                                   FileCertPEMList** list) {
  return plat::Guarded(-1, [&] {
    if (!list || !*list) return -1;
    const FileCertPEMList* l = *list;
    // There is no mode, so every item with this name and issuer goes. The call returns 0 even when
    // none matched.
    return Rebuild(kFileCertPEMLayout, list, [&](int i) {
      return !(Same(l->ppNameArr[i], name) && SameNoCase(l->ppIssuerNameArr[i], issuerName));
    });
  });
}

CERTMNG_API int ZRQV30_DeleteItemFromHardCertNickNameList(const char* nickName, const char* issuer,
                                                          HardCertNickNameList** list) {
  return plat::Guarded(-1, [&] {
    if (!list || !*list) return -1;
    const HardCertNickNameList* l = *list;
    // Both texts have to match exactly, the issuer's case included.
    return Rebuild(kNickNameLayout, list,
                   [&](int i) { return !(Same(l->ppSubject[i], nickName) && Same(l->ppIssuer[i], issuer)); });
  });
}

CERTMNG_API int ZRQV_AddItemToHardCertDNList(const char* subject, const char* issuer, const WCHAR* subjectW,
                                             const WCHAR* issuerW, int, HardCertDNList** list) {
  return plat::Guarded(-1, [&] {
    if (!list || !*list) return -1;
    HardCertDNList* old = *list;
    // A pair that is already listed counts as success: the result is 0 and the list is not
    // rebuilt. Both names are compared with case.
    for (int i = 0; i < old->nCount; ++i)
      if (Same(old->ppDNArr[i], subject) && Same(old->ppIssuerDNArr[i], issuer)) return 0;
    HardCertDNList* fresh = GrowByOne(kHardCertDNLayout, old);
    if (!fresh) return -1;
    int last = fresh->nCount - 1;
    // Only the four name columns are filled. The type, serial and other cells of the new row stay
    // as New made them.
    plat::FillField({fresh->ppDNArr[last], 1024}, ViewOrEmpty(subject));
    plat::FillField({fresh->ppIssuerDNArr[last], 1024}, ViewOrEmpty(issuer));
    plat::FillField({fresh->ppDNArrW[last], 1024}, ViewOrEmpty(subjectW));
    plat::FillField({fresh->ppIssuerDNArrW[last], 1024}, ViewOrEmpty(issuerW));
    // Freed only after the new row is filled, since subject or issuer may point into the old list.
    FreeList(kHardCertDNLayout, old);
    *list = fresh;
    return 0;
  });
}

// Returns 0 when the name was added, 1 when the list already has it and -1 on failure. On 0
// nickName is overwritten with the name that was stored.
CERTMNG_API int ZRQV30_AddItemToHardCertNickNameList(int keepSuffix, char* nickName, const char* issuer,
                                                     HardCertNickNameList** list) {
  return plat::Guarded(-1, [&] {
    if (!list || !*list || !nickName) return -1;
    // The name fits the 128-byte column: a longer one is refused rather than
    // stored cut, which would name another entry.
    std::string_view given(nickName);
    // 127 characters and the closing null fill the 128 bytes.
    if (given.size() > 127) return -1;
    std::string full(given);
    std::string chosen = full;
    HardCertNickNameList* old = *list;
    bool bank = ViewOrEmpty(issuer) == kBankCa;
    // The name up to its first "[": "Kim[2]" gives "Kim", and a name without a bracket stays
    // whole.
    std::string base = full.substr(0, full.find('['));
    for (int i = 0; i < old->nCount; ++i) {
      std::string_view subj(old->ppSubject[i]);
      // An exact match of name and issuer is a duplicate for any issuer.
      if (ViewOrEmpty(old->ppIssuer[i]) == ViewOrEmpty(issuer) && subj == full) return 1;
      if (bank) {
        // For the bank CA an entry stored without a bracket also covers the bracketed forms: with
        // "Kim" in the list, "Kim[2]" gives 1. A stored "Kim[1]" does not match this way.
        if (ViewOrEmpty(old->ppIssuer[i]) == kBankCa && subj.find('[') == std::string_view::npos && subj == base)
          return 1;
        if (!keepSuffix) chosen = base;
      }
    }
    HardCertNickNameList* fresh = GrowByOne(kNickNameLayout, old);
    if (!fresh) return -1;
    int last = fresh->nCount - 1;
    plat::FillField({fresh->ppIssuer[last], 128}, ViewOrEmpty(issuer));
    plat::FillField({fresh->ppSubject[last], 128}, chosen);
    // Writes through the caller's pointer, so nickName has to be a writable buffer of 128 bytes,
    // however short the name passed in.
    plat::FillField({nickName, 128}, chosen);
    FreeList(kNickNameLayout, old);
    *list = fresh;
    return 0;
  });
}
