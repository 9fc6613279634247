/*
 * Adapts the list, write, delete and read calls of the national, government and defence stores to
 * common signatures and gathers them in one constant table. A caller either walks all rows through
 * Layouts() or asks LayoutForStoreType for the row that a write belongs to, then calls through the
 * row's function pointers. The adapters unpack ListArgs or PutArgs, choose the filtered or plain
 * and the wide or code-page form where a store has both, and hand back the store's result and
 * error outputs unchanged. Cells may be null, so a pointer has to be tested before it is called.
 */
#include "fronts/layouts.h"

#include "gpki/gpki.h"
#include "mpki/mpki.h"
#include "npki/drive_store.h"
#include "npki/npki.h"

namespace certmng::fronts {

namespace {

// Two flags choose among four calls: acceptable selects the filtered form, wide the UTF-16 one.
// The drive and the usage play no part here.
int NationalHardList(const ListArgs& a, HardCertDNList** l) {
  if (a.acceptable)
    return a.wide ? ZRQV_GetAcceptableCertDNListFromHard_CommonW(a.mode, a.names, a.issuerText, l, a.errCode, a.errMsg)
                  : ZRQV_GetAcceptableCertDNListFromHard_Common(a.mode, a.names, a.issuerText, l, a.errCode, a.errMsg);
  return a.wide ? ZRQV_GetCertDNListFromHard_CommonW(l, a.errCode, a.errMsg)
                : ZRQV_GetCertDNListFromHard_Common(l, a.errCode, a.errMsg);
}
// Makes the same four-way choice as the hard-disk listing, with the drive passed first.
int NationalDriveList(const ListArgs& a, FileCertList** l) {
  if (a.acceptable)
    return a.wide ? _NPKI_GetAcceptableCertKeysFromDrvW(a.drive, a.mode, a.names, a.issuerText, l, a.errCode, a.errMsg)
                  : _NPKI_GetAcceptableCertKeysFromDrv(a.drive, a.mode, a.names, a.issuerText, l, a.errCode, a.errMsg);
  return a.wide ? _NPKI_GetCertKeysFromDrvW(a.drive, l, a.errCode, a.errMsg)
                : _NPKI_GetCertKeysFromDrv(a.drive, l, a.errCode, a.errMsg);
}
// The wide name itself decides the form: when wdn is set, dn is not passed on at all, and a null
// wdn falls back to the code-page call.
int NationalDrivePut(const PutArgs& a) {
  return a.wdn ? _NPKI_PutCertKeyToDrvW(a.drive, a.wdn, a.signCert, a.signCertLen, a.signKey, a.signKeyLen, a.kmCert,
                                        a.kmCertLen, a.kmKey, a.kmKeyLen, a.caPubs, a.caPubsLen, a.overwrite, a.errCode,
                                        a.errMsg)
               : _NPKI_PutCertKeyToDrv(a.drive, a.dn, a.signCert, a.signCertLen, a.signKey, a.signKeyLen, a.kmCert,
                                       a.kmCertLen, a.kmKey, a.kmKeyLen, a.caPubs, a.caPubsLen, a.overwrite, a.errCode,
                                       a.errMsg);
}

// The class is a template argument because the table holds plain function pointers, whose
// signature has no place for it. Each class used in the table becomes a function of its own.
template <int kClass>
int GovernmentHardList(const ListArgs& a, HardCertDNList** l) {
  return a.acceptable
             ? ZRQV_GetAcceptableCertDNListFromHard_GPKI(kClass, a.mode, a.names, a.issuerText, l, a.errCode, a.errMsg)
             : ZRQV_GetCertDNListFromHard_GPKI(kClass, l, a.errCode, a.errMsg);
}
// The store call takes the class before the drive.
template <int kClass>
int GovernmentDriveList(const ListArgs& a, FileCertList** l) {
  return a.acceptable ? ZRQV_GetAcceptableCertKeysFromFile_GPKI_Drv(kClass, a.drive, a.mode, a.names, a.issuerText, l,
                                                                    a.errCode, a.errMsg)
                      : ZRQV_GetCertKeysFromFile_GPKI_Drv(kClass, a.drive, l, a.errCode, a.errMsg);
}
// Neither the drive nor the wide name is passed on; the entry is named by dn alone.
int GovernmentHardPut(const PutArgs& a) {
  return ZRQV_PutCertKeyToHard_GPKI(a.dn, a.signCert, a.signCertLen, a.signKey, a.signKeyLen, a.kmCert, a.kmCertLen,
                                    a.kmKey, a.kmKeyLen, a.caPubs, a.caPubsLen, a.overwrite, a.errCode, a.errMsg);
}
int GovernmentDrivePut(const PutArgs& a) {
  return ZRQV_PutCertKeyToFile_GPKI_Drv(a.drive, a.dn, a.signCert, a.signCertLen, a.signKey, a.signKeyLen, a.kmCert,
                                        a.kmCertLen, a.kmKey, a.kmKeyLen, a.caPubs, a.caPubsLen, a.overwrite, a.errCode,
                                        a.errMsg);
}

// The usage goes to the filtered defence calls and to no other layout. It stands between mode and
// names, and as mode and usage are both int, swapping them would still compile.
int DefenceHardList(const ListArgs& a, HardCertDNList** l) {
  return a.acceptable
             ? ZRQV_GetAcceptableCertDNListFromHard_MPKI(a.mode, a.usage, a.names, a.issuerText, l, a.errCode, a.errMsg)
             : ZRQV_GetCertDNListFromHard_MPKI(l, a.errCode, a.errMsg);
}
// Here the drive comes first, then mode and usage in the same order as for the hard disk.
int DefenceDriveList(const ListArgs& a, FileCertList** l) {
  return a.acceptable ? ZRQV_GetAcceptableCertKeysFromFile_MPKI_Drv(a.drive, a.mode, a.usage, a.names, a.issuerText, l,
                                                                    a.errCode, a.errMsg)
                      : ZRQV_GetCertKeysFromFile_MPKI_Drv(a.drive, l, a.errCode, a.errMsg);
}
int DefenceHardPut(const PutArgs& a) {
  return ZRQV_PutCertKeyToHard_MPKI(a.dn, a.signCert, a.signCertLen, a.signKey, a.signKeyLen, a.kmCert, a.kmCertLen,
                                    a.kmKey, a.kmKeyLen, a.caPubs, a.caPubsLen, a.overwrite, a.errCode, a.errMsg);
}
// The wide name is not used, so dn must be filled in even when the caller also has a wdn.
int DefenceDrivePut(const PutArgs& a) {
  return ZRQV_PutCertKeyToFile_MPKI_Drv(a.drive, a.dn, a.signCert, a.signCertLen, a.signKey, a.signKeyLen, a.kmCert,
                                        a.kmCertLen, a.kmKey, a.kmKeyLen, a.caPubs, a.caPubsLen, a.overwrite, a.errCode,
                                        a.errMsg);
}

// The cells are positional and must follow the field order of Layout. Several neighbours have the
// same type, such as the two type numbers, so a swap there would compile unnoticed. The order of
// the rows is also the order in which the lists merge.
constexpr Layout kLayouts[] = {
    {"national", kNationalStoreType, 1, NationalHardList, NationalDriveList, nullptr, NationalDrivePut, nullptr,
     nullptr, nullptr},
    {"government", 3, 6, GovernmentHardList<1>, GovernmentDriveList<1>, GovernmentHardPut, GovernmentDrivePut,
     ZRQV_DeleteCertKeyFromHard_GPKI, ZRQV_DeleteCertKeyFromFile_GPKI_Drv, ZRQV_GetCertKeyDerDataFromHard_GPKI},
    {"government class 2", 0, 0, GovernmentHardList<2>, GovernmentDriveList<2>, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {"defence", 4, 7, DefenceHardList, DefenceDriveList, DefenceHardPut, DefenceDrivePut,
     ZRQV_DeleteCertKeyFromHard_MPKI, ZRQV_DeleteCertKeyFromFile_MPKI_Drv, ZRQV_GetCertKeyDerDataFromHard_MPKI},
};

}  // namespace

// The span covers a constant array with static storage, so it and pointers to its rows stay valid
// for the whole run.
std::span<const Layout> Layouts() { return kLayouts; }

const Layout* LayoutForStoreType(int storeType) {
  // Type 5 is turned into type 1 before the search, because no row carries 5 itself; both end at
  // the national row.
  if (storeType == kLocalLowNationalStoreType) storeType = kNationalStoreType;
  // A row with type 0 is never matched, so a request for 0 gives null and not the second
  // government row. Type 3 therefore finds the class 1 row, the one that has the write calls.
  for (const Layout& l : kLayouts)
    if (l.storeType != 0 && l.storeType == storeType) return &l;
  return nullptr;
}

}  // namespace certmng::fronts
