// The flat device lists: wiping the IC card list and removing items. Each list
// is described once as a table of its per-item columns.
#include <NimbraCertMng_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>

#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "alloc.h"

namespace certmng {
namespace {

enum class Cell { Text, Bytes, Int };
// One per-item array inside a flat record. Element i starts at offset + width * i, so no pointers
// are followed and the record can be cleared as one block.
struct FlatColumn {
  size_t offset;      // of element 0
  size_t width;       // of one element
  Cell kind;
  size_t len_offset;  // Bytes: the int32 length column
};

#define TEXT(T, f) FlatColumn{offsetof(T, f), sizeof(T::f[0]), Cell::Text, 0}
// A Bytes entry only reads its length column to bound the copy. The length itself travels through
// its own INT entry, so each BYTES needs a matching INT in the table, or kept items would end up
// with length 0.
#define BYTES(T, f, len) FlatColumn{offsetof(T, f), sizeof(T::f[0]), Cell::Bytes, offsetof(T, len)}
// The width is the element's own size, so handles and other integers are copied whole whatever
// their type.
#define INT(T, f) FlatColumn{offsetof(T, f), sizeof(T::f[0]), Cell::Int, 0}

// Subject and issuer must stay at positions 0 and 1, since the delete code addresses them by
// index. Fields that exist once per record, such as the card PIN, are not listed and have to be
// carried over separately.
constexpr FlatColumn kSmartCardCols[] = {
    TEXT(SmartCardCertList, szSubjectDN),  TEXT(SmartCardCertList, szIssuerDN),
    BYTES(SmartCardCertList, certDER, nCertLen), INT(SmartCardCertList, nCertLen),
    BYTES(SmartCardCertList, keyDER, nKeyLen),   INT(SmartCardCertList, nKeyLen),
    BYTES(SmartCardCertList, kmCertDER, nKmCertLen), INT(SmartCardCertList, nKmCertLen),
    BYTES(SmartCardCertList, kmKeyDER, nKmKeyLen),   INT(SmartCardCertList, nKmKeyLen),
    BYTES(SmartCardCertList, extraDER, nExtraLen),   INT(SmartCardCertList, nExtraLen),
    INT(SmartCardCertList, nCertForm),     TEXT(SmartCardCertList, szCertPassword),
    TEXT(SmartCardCertList, szExpireDate), TEXT(SmartCardCertList, szPolicy),
    TEXT(SmartCardCertList, szSerial),
};
// Positions 0 and 1 are the names DeleteInPlace compares.
constexpr FlatColumn kUsbCols[] = {
    TEXT(USBTokenCertList, szSubjectDN),  TEXT(USBTokenCertList, szIssuerDN),
    BYTES(USBTokenCertList, certDER, nCertLen), INT(USBTokenCertList, nCertLen),
    BYTES(USBTokenCertList, keyDER, nKeyLen),   INT(USBTokenCertList, nKeyLen),
    BYTES(USBTokenCertList, kmCertDER, nKmCertLen), INT(USBTokenCertList, nKmCertLen),
    BYTES(USBTokenCertList, kmKeyDER, nKmKeyLen),   INT(USBTokenCertList, nKmKeyLen),
    TEXT(USBTokenCertList, szReserved),   TEXT(USBTokenCertList, szTokenPIN),
    TEXT(USBTokenCertList, szExpireDate), TEXT(USBTokenCertList, szPolicy),
    TEXT(USBTokenCertList, szSerial),     INT(USBTokenCertList, nReserved),
};
// Besides the names at 0 and 1, position 2 must remain the certificate bytes:
// ZRQV_DeleteItemAtFromPKCS11 passes that index as certCol.
constexpr FlatColumn kPkcs11Cols[] = {
    TEXT(PKCS11CertList, szSubjectDN),  TEXT(PKCS11CertList, szIssuerDN),
    BYTES(PKCS11CertList, certDER, nCertLen),       INT(PKCS11CertList, nCertLen),
    BYTES(PKCS11CertList, keyId, nKeyIdLen),        INT(PKCS11CertList, nKeyIdLen),
    BYTES(PKCS11CertList, kmCertDER, nKmCertLen),   INT(PKCS11CertList, nKmCertLen),
    BYTES(PKCS11CertList, kmKeyId, nKmKeyIdLen),    INT(PKCS11CertList, nKmKeyIdLen),
    BYTES(PKCS11CertList, certId, nCertIdLen),      INT(PKCS11CertList, nCertIdLen),
    INT(PKCS11CertList, nReserved),     TEXT(PKCS11CertList, szReserved),
    TEXT(PKCS11CertList, szExpireDate), TEXT(PKCS11CertList, szPolicy),
    TEXT(PKCS11CertList, szSerial),
};
// Position 2 is the signing certificate, which ZRQV_DeleteItemAtFromCSPList compares. A per-item
// column added to the record needs an entry here too, or a delete would zero it for the kept
// items.
constexpr FlatColumn kCspCols[] = {
    TEXT(CSPDNList, szSubjectDN), TEXT(CSPDNList, szIssuerDN),
    BYTES(CSPDNList, signCertDER, nSignCertLen),         INT(CSPDNList, nSignCertLen),
    BYTES(CSPDNList, signContainer, nSignContainerLen),  INT(CSPDNList, nSignContainerLen),
    INT(CSPDNList, hSignKey), INT(CSPDNList, hSignProv),
    BYTES(CSPDNList, kmCertDER, nKmCertLen),             INT(CSPDNList, nKmCertLen),
    BYTES(CSPDNList, kmContainer, nKmContainerLen),      INT(CSPDNList, nKmContainerLen),
    INT(CSPDNList, hKmKey), INT(CSPDNList, hKmProv),
    TEXT(CSPDNList, szExpireDate), TEXT(CSPDNList, szPolicy), TEXT(CSPDNList, szSerial),
};
#undef TEXT
#undef BYTES
#undef INT

unsigned char* At(void* list, const FlatColumn& c, int i) {
  return static_cast<unsigned char*>(list) + c.offset + c.width * static_cast<size_t>(i);
}
const unsigned char* At(const void* list, const FlatColumn& c, int i) {
  return static_cast<const unsigned char*>(list) + c.offset + c.width * static_cast<size_t>(i);
}

// A text of a fixed-width element: it ends at its first zero or at the width.
std::string_view TextAt(const void* list, const FlatColumn& c, int i) {
  const char* s = reinterpret_cast<const char*>(At(list, c, i));
  // The bounded length keeps a text that fills its whole element, with no terminator, from running
  // into the next one.
  return {s, strnlen(s, c.width)};
}

// Copies item si of src into item di of dst: texts up to their width less one
// byte and terminated, byte columns by their lengths, ints as they are.
void CopyItem(std::span<const FlatColumn> cols, void* dst, int di, const void* src, int si) {
  for (const FlatColumn& c : cols) {
    unsigned char* d = At(dst, c, di);
    const unsigned char* s = At(src, c, si);
    switch (c.kind) {
      case Cell::Text:
        plat::FillField({reinterpret_cast<char*>(d), c.width},
                        plat::FieldText(reinterpret_cast<const char*>(s), c.width));
        break;
      case Cell::Bytes: {
        int32_t len;
        // Reads the source item's length from its own column, at four bytes per item.
        std::memcpy(&len, static_cast<const unsigned char*>(src) + c.len_offset + 4 * static_cast<size_t>(si), 4);
        // Clamps the length to the element: for a width of 100, -5 gives 0 and 150 gives 100.
        // Bytes of the destination past n are not touched, so callers pass a zeroed record.
        size_t n = len < 0 ? 0 : static_cast<size_t>(len) < c.width ? static_cast<size_t>(len) : c.width;
        std::memcpy(d, s, n);
        break;
      }
      case Cell::Int: std::memcpy(d, s, c.width); break;
    }
  }
}

// Bounds a stored count by the array size n: with n = 12, a count of 15 gives 12 and -1 gives 0.
int Items(int32_t count, int n) { return count < 0 ? 0 : count > n ? n : count; }

struct Freer {
  void operator()(void* p) const { Release(p); }
};

// Removes in place every item drop(i) names; the kept items move to the
// front, the rest of the record is zero.
template <class L, size_t N, class Drop>
int RemoveInPlace(L* list, const FlatColumn (&cols)[N], int n, Drop drop) {
  if (!list) return -1;
  // The scratch record lives on the heap and goes back through Release on every exit. If it cannot
  // be allocated, the list is still unchanged.
  std::unique_ptr<L, Freer> scratch(static_cast<L*>(Alloc(sizeof(L))));
  if (!scratch) return -1;
  std::memset(scratch.get(), 0, sizeof(L));
  int kept = 0;
  // drop reads the list itself, so this pass must finish before the list is cleared. With three
  // items and item 1 dropped, items 0 and 2 land at 0 and 1.
  for (int i = 0; i < Items(list->nCount, n); ++i)
    if (!drop(i)) CopyItem(cols, scratch.get(), kept++, list, i);
  // Clears the whole record, including fields the column table does not name, so no bytes of a
  // removed item stay behind the kept ones.
  std::memset(list, 0, sizeof(L));
  for (int k = 0; k < kept; ++k) CopyItem(cols, list, k, scratch.get(), k);
  list->nCount = kept;
  plat::Wipe(scratch.get(), sizeof(L));  // it held keys
  return 0;
}

// Every item whose subject and issuer equal the given ones (case ignored).
template <class L, size_t N>
int DeleteInPlace(const char* subject, const char* issuer, L* list, const FlatColumn (&cols)[N], int n) {
  std::string_view subj = subject ? subject : "", iss = issuer ? issuer : "";
  // Finding no match still returns 0, with the items kept in their order. A null name is compared
  // as an empty text, not as a wildcard.
  return RemoveInPlace(list, cols, n, [&](int i) {
    return plat::CompareNoCase(TextAt(list, cols[0], i), subj) == 0 &&
           plat::CompareNoCase(TextAt(list, cols[1], i), iss) == 0;
  });
}

// The one item at index, when it still holds exactly these certificate bytes
// (column certCol): a certificate and its renewal share their names, and an
// index that no longer names that certificate removes nothing (-1).
template <class L, size_t N>
int DeleteAtInPlace(int index, const unsigned char* cert, int certLen, L* list, const FlatColumn (&cols)[N], int n,
                    size_t certCol) {
  // The index is checked against the bounded count before it is used to address any column.
  if (!list || !cert || certLen <= 0 || index < 0 || index >= Items(list->nCount, n)) return -1;
  const FlatColumn& c = cols[certCol];
  int32_t len = 0;
  std::memcpy(&len, reinterpret_cast<const unsigned char*>(list) + c.len_offset + 4 * static_cast<size_t>(index), 4);
  // Equal lengths and the width check come first, so memcmp stays inside the element.
  if (len != certLen || static_cast<size_t>(certLen) > c.width || std::memcmp(At(list, c, index), cert, size_t(certLen)) != 0)
    return -1;
  // Dropping by position leaves a second item with the same bytes in place.
  return RemoveInPlace(list, cols, n, [&](int i) { return i == index; });
}

}  // namespace
}  // namespace certmng

using namespace certmng;

// Wipes in place and does not release the record. Names, certificates, keys and passwords of the
// counted items are cleared, while the count keeps its value.
CERTMNG_API int ZRQV_FreeSmartCardCertList(SmartCardCertList* list) {
  if (!list) return 0;
  for (int i = 0; i < Items(list->nCount, 12); ++i) {
    plat::Wipe(list->szSubjectDN[i], sizeof list->szSubjectDN[i]);
    plat::Wipe(list->szIssuerDN[i], sizeof list->szIssuerDN[i]);
    plat::Wipe(list->certDER[i], sizeof list->certDER[i]);
    plat::Wipe(list->keyDER[i], sizeof list->keyDER[i]);
    plat::Wipe(list->kmCertDER[i], sizeof list->kmCertDER[i]);
    plat::Wipe(list->kmKeyDER[i], sizeof list->kmKeyDER[i]);
    plat::Wipe(list->extraDER[i], sizeof list->extraDER[i]);
    plat::Wipe(list->szCertPassword[i], sizeof list->szCertPassword[i]);
  }
  // The PIN belongs to the record rather than to an item, so it is wiped even when the count is 0.
  plat::Wipe(list->szCardPIN, sizeof list->szCardPIN);
  return 0;
}

// Unlike the in-place deletes, this leaves the source as it is and hands back a newly allocated
// record, which the caller then owns. On failure *out is not written.
CERTMNG_API int ZRQV_DeleteItemFromICCARDCertDNList(const char* subject, const char* issuer,
                                                    const SmartCardCertList* list, SmartCardCertList** out) {
  return plat::Guarded(-1, [&] {
    if (!list || !out) return -1;
    auto* fresh = static_cast<SmartCardCertList*>(Alloc(sizeof(SmartCardCertList)));
    if (!fresh) return -1;
    std::memset(fresh, 0, sizeof *fresh);
    std::string_view subj = subject ? subject : "", iss = issuer ? issuer : "";
    int kept = 0;
    for (int i = 0; i < Items(list->nCount, 12); ++i) {
      // Matches by substring and with case: "cn=a" also matches an item holding "cn=ab". Both
      // names must be found, and an empty or null one is found in every item, so two nulls remove
      // them all.
      bool match = TextAt(list, kSmartCardCols[0], i).find(subj) != std::string_view::npos &&
                   TextAt(list, kSmartCardCols[1], i).find(iss) != std::string_view::npos;
      if (!match) CopyItem(kSmartCardCols, fresh, kept++, list, i);
    }
    fresh->nCount = kept;
    // These fields stand outside the column table, so CopyItem does not bring them along.
    fresh->bCardConnected = list->bCardConnected;
    std::memcpy(fresh->szCardPIN, list->szCardPIN, sizeof fresh->szCardPIN);
    *out = fresh;
    return 0;
  });
}

CERTMNG_API int ZRQV_DeleteItemFromUSBToken(const char* subject, const char* issuer, USBTokenCertList* list) {
  // The last argument bounds the item loop and must not exceed the element count of the record's
  // arrays; it is 4 here and 12 for the other lists.
  return plat::Guarded(-1, [&] { return DeleteInPlace(subject, issuer, list, kUsbCols, 4); });
}

CERTMNG_API int ZRQV_DeleteItemFromPKCS11(const char* subject, const char* issuer, PKCS11CertList* list) {
  return plat::Guarded(-1, [&] { return DeleteInPlace(subject, issuer, list, kPkcs11Cols, 12); });
}

// Handles move with their items; releasing them is the caller's.
CERTMNG_API int ZRQV_DeleteItemFromCSPList(const char* subject, const char* issuer, CSPDNList* list) {
  // A removed item's handles are gone from the record afterwards, so a caller that has to release
  // them must read them before this call.
  return plat::Guarded(-1, [&] { return DeleteInPlace(subject, issuer, list, kCspCols, 12); });
}

CERTMNG_API int ZRQV_DeleteItemAtFromPKCS11(int index, const unsigned char* cert, int certLen, PKCS11CertList* list) {
  // The 2 picks certDER in kPkcs11Cols.
  return plat::Guarded(-1, [&] { return DeleteAtInPlace(index, cert, certLen, list, kPkcs11Cols, 12, 2); });
}

CERTMNG_API int ZRQV_DeleteItemAtFromCSPList(int index, const unsigned char* cert, int certLen, CSPDNList* list) {
  // The 2 picks signCertDER in kCspCols, so the key-management certificate is not compared.
  return plat::Guarded(-1, [&] { return DeleteAtInPlace(index, cert, certLen, list, kCspCols, 12, 2); });
}
