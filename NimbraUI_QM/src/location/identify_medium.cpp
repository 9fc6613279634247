// The identification dialog's first medium: the media the option bits offer,
// the medium it opens on, and the first list in the caller's list mode (only
// the caller's certificate in mode 1).
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/comctl.h>
#include <plat/text.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "decoration.h"
#include "device_entry.h"
#include "frame.h"
#include "identify_dialog.h"
#include "list_views.h"
#include "location_switch.h"
#include "select_state.h"
#include "dialog_helpers.h"

namespace nimui {
namespace {

// Prepares the dialog's opening state: it settles which media are offered, moves the location to a
// usable one, builds the menus, checks the radio and fills the certificate list. Disk lists are
// fetched here, device lists come from shared command handlers. The selection state carries the
// location, the offer bits and the fetched lists from step to step. The order matters: the bits
// must be final before the menus are built from them, and the location must be final before its
// list is filled.
constexpr int kLocationControls[] = {3020, 3048, 3021, 3049, 3022, 3050, 3169, 3170, 3171, 3172, 1020, 1018};

void IdentifyMediumEnable(HWND dialog, std::initializer_list<int> ids) {
  for (int id : ids) EnableWindow(GetDlgItem(dialog, id), TRUE);
}

// Row -1 in the message means all rows, so the first send clears every selection and focus mark. A
// row out of range, such as 0 in an empty list, then leaves nothing selected.
void Select(HWND list, int row) {
  LVITEMA state{};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&state));
  if (row < 0 || row >= ListRowCount(list)) return;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&state));
}

bool Given(const char* text) { return text && *text; }

// The caller's certificate: subject and issuer DN equal byte for byte.
bool IsCallers(const SelectUserCertState* s, const char* subjectDN, const char* issuerDN) {
  return Given(s->subject) && Given(s->issuer) && subjectDN && issuerDN && std::strcmp(subjectDN, s->subject) == 0 &&
         std::strcmp(issuerDN, s->issuer) == 0;
}

// The subject's cn (else ou) shown for a matched-only row; device rows of the
// bank CA carry the subject's id beside it.
std::string RowName(const SelectUserCertState* s, bool device) {
  return DeviceSubjectName(s->subject, device ? s->issuer : "", true);
}

// Name, issuer and subject are taken from the caller's own DNs, which equal the entry's because
// IsCallers matched them; only policy and expiry come from the entry.
void AddOnly(HWND list, const SelectUserCertState* s, const char* policy, const char* validTo, bool device) {
  const std::string name = RowName(s, device), issuer = IssuerName(s->issuer);
  SetListViewItem(list, policy, name.c_str(), validTo, issuer.c_str(), s->subject, 0);
  Select(list, 0);
}

void NoneFound(HWND dialog) {
  SendDlgItemMessageA(dialog, kCertListId, LVM_DELETEALLITEMS, 0, 0);
  WarningBox(dialog, UiText(20126).c_str(), 1216);
}

template <class L>
int FindInDnList(const L* l, const SelectUserCertState* s) {
  if (!l) return -1;
  for (int i = 0; i < l->nCount; ++i)
    if (IsCallers(s, l->ppDNArr[i], l->ppIssuerDNArr[i])) return i;
  return -1;
}

// The entry of the caller's certificate in the national list, then the
// private-CA list; one row, or text 20126 and an empty list.
template <class L>
void ShowMatchedDisk(HWND dialog, const SelectUserCertState* s, const L* national, const L* privateCa) {
  HWND list = GetDlgItem(dialog, kCertListId);
  // When both lists hold the certificate, the national entry is the one shown.
  for (const L* l : {national, privateCa}) {
    const int i = FindInDnList(l, s);
    if (i >= 0) return AddOnly(list, s, l->ppPolicyArr[i], l->ppExpireDateArr[i], false);
  }
  NoneFound(dialog);
}

// Mode 1 on a device: the first entry whose DNs equal the caller's.
template <class L>
void ShowMatchedDevice(HWND dialog, const SelectUserCertState* s, const L* l) {
  HWND list = GetDlgItem(dialog, kCertListId);
  // The shared handler has filled the list by now, so its rows go before the single match is
  // added.
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  if (l)
    for (int i = 0; i < l->nCount && i < int(std::size(l->szSubjectDN)); ++i)
      if (IsCallers(s, l->szSubjectDN[i], l->szIssuerDN[i]))
        return AddOnly(list, s, l->szPolicy[i], l->szExpireDate[i], true);
  NoneFound(dialog);
}

struct Listing {
  int code = 0;
  char text[1024] = "";
};

// Fetches the national store, then the private-CA store. A failed fetch shows its warning and the
// work goes on with the other store. Mode 1 adds no rows on the way and shows just the match at
// the end.
void FillHardDisk(HWND dialog, SelectUserCertState* s) {
  HWND list = GetDlgItem(dialog, kCertListId);
  const int mode = s->isMatchedCertOnly;
  Listing l;
  if (ZRQV_GetAcceptableCertDNListFromHard(1, 2, nullptr, s->strCAList, &s->item.hcl, &l.code, l.text) != 0) {
    WarningBox(dialog, l.text, 1216);
  } else {
    // Takes the list by address and runs in mode 1 as well, so both the display and the match work
    // on what it leaves.
    ZRQV_CheckIdenticalHardCertDNFromList_NPKI(&s->item.hcl);
    if (mode != 1) SetListViewPubItems_HARD_EX(list, s->item.hcl, ListRowCount(list), 1);
  }
  // Mode 2 leaves the private-CA store out.
  if (mode != 2) {
    Listing p;
    if (ZRQV_GetAcceptableCertDNListFromHard_PRI(1, nullptr, s->strCAList, &s->item.hpcl, &p.code, p.text) != 0)
      WarningBox(dialog, p.text, "Warning - TarvokCA");
    else if (mode != 1)
      SetListViewPriItems_HARD_EX(list, nullptr, s->item.hpcl, ListRowCount(list), 1);
  }
  if (mode == 1) ShowMatchedDisk(dialog, s, s->item.hcl, s->item.hpcl);
}

// Stricter than the hard-disk fill: a missing drive or a failure in either fetch ends it after the
// warning, so mode 1 then shows no match even if the first list was fetched.
void FillRemovable(HWND dialog, SelectUserCertState* s) {
  HWND list = GetDlgItem(dialog, kCertListId);
  const int mode = s->isMatchedCertOnly;
  char drive[128] = "";
  ZRQV_Get_RemovableDrive(dialog, 2, drive);
  if (!drive[0]) return WarningBox(dialog, UiText(20014).c_str(), 1424);
  // A drive text longer than its 8-byte cell is not remembered.
  if (!plat::FillField(std::span(s->rememberedDrive), drive, plat::Overflow::Refuse)) s->rememberedDrive[0] = 0;
  Listing l;
  if (ZRQV_GetAcceptableCertKeysFromFile_Drv(drive, 1, 2, nullptr, s->strCAList, &s->item.fcl, &l.code, l.text) != 0)
    return WarningBox(dialog, l.text, 1216);
  // Modes 2 and 3 list nothing on a removable drive.
  if (mode == 0) SetListViewPubItems_FILE_EX(list, s->item.fcl, 0, 1);
  Listing p;
  if (ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv(drive, 1, nullptr, s->strCAList, &s->item.fpcl, &p.code, p.text) !=
      0)
    return WarningBox(dialog, p.text, "Warning - TarvokCA");
  // The row count at this point lets the private-CA rows follow the national ones.
  if (mode == 0) SetListViewPriItems_FILE_EX(list, nullptr, s->item.fpcl, ListRowCount(list), 1);
  if (mode == 1) ShowMatchedDisk(dialog, s, s->item.fcl, s->item.fpcl);
}

// Mode 0 selects the caller's row (by subject DN and issuer name), else row 0.
void SelectCallers(HWND dialog, const SelectUserCertState* s) {
  HWND list = GetDlgItem(dialog, kCertListId);
  // Stays 0 when the caller gave no certificate or no row matches. The first matching row wins.
  int chosen = 0;
  if (Given(s->subject) && Given(s->issuer)) {
    // The list shows issuer names, not DNs, so the caller's issuer DN is reduced the same way
    // before the comparison.
    const std::string issuer = IssuerName(s->issuer);
    for (int r = 0; r < ListRowCount(list); ++r)
      if (ListCellText(list, r, 6) == s->subject && ListCellText(list, r, 5) == issuer) {
        chosen = r;
        break;
      }
  }
  Select(list, chosen);
}

}  // namespace

int SetUpIdentifyMedium(HWND dialog, SelectUserCertState* s) {
  // Both are references into the state, so each correction below is seen by the caller and by the
  // handlers that receive the state.
  int& loc = s->certLocation;
  int& offer = s->locationOptions;
  if (offer <= 0) {
    // Without offer bits the controls stay as they are, and locations 4 to 7 fall back to the hard
    // disk.
    if (loc >= 4 && loc <= 7) loc = 0;
  } else {
    // Everything is switched off first, so only a bit tested below can switch a pair on again.
    for (int id : kLocationControls) EnableWindow(GetDlgItem(dialog, id), FALSE);
    EnableWindow(GetDlgItem(dialog, 3214), FALSE);
    ShowWindow(GetDlgItem(dialog, 3214), SW_HIDE);
    // An offer of exactly 1 stands for the current location alone, whose bit is 0x10 shifted by
    // its number: location 3 gives 0x80, location 8 gives 0x1000. Location 12 has 0x8000, and any
    // other value gets the hard disk's 0x10.
    if (offer == 1) offer = loc >= 1 && loc <= 10 ? 0x10 << loc : loc == 12 ? 0x8000 : 0x10;
    if (offer & 0x10) IdentifyMediumEnable(dialog, {3020, 3048});
    if (offer & 0x20) {
      IdentifyMediumEnable(dialog, {3021, 3049, 3214});
      ShowWindow(GetDlgItem(dialog, 3214), SW_SHOW);
    }
    // Locations 2 and 3 (0x40, 0x80) and 5 to 7 (0x200 to 0x800) share this one pair of controls.
    if ((offer & 0xC0) || (offer & 0xE00)) IdentifyMediumEnable(dialog, {3022, 3050});
    if (offer & 0x1100) IdentifyMediumEnable(dialog, {3169, 3170});
    if (offer & 0x6000) IdentifyMediumEnable(dialog, {3171, 3172});
    if (offer & 0x8000) IdentifyMediumEnable(dialog, {1020, 1018});
    if (loc == 4) loc = 0;
    // Drops the bit of location 4, which was just moved to 0, before the menus are built from the
    // offer.
    offer &= ~0x100;
  }
  if (loc == 8 && (!s->pkcs11Ctx || ZRQV_IsPKCS11Available() < 0)) loc = 0;
  if (loc == 9 && ZRQV_IsMobilePhoneAvailable(9) == 0) loc = 0;

  CreateSecurityTokenMenu(s->hInstance, dialog, &s->securityTokenMenu, &s->securityTokenPopup, offer);
  CreateStorageTokenMenu(s->hInstance, dialog, &s->storageTokenMenu, &s->storageTokenPopup, offer);
  CreatePhoneMenu(s->hInstance, dialog, &s->phoneMenu, &s->phonePopup, offer, s->phoneMenuOrder);
  MatchCaptionsToPictures(dialog);
  // The switch to location 3 happens only if the offer names it with 0x80; without offer bits
  // location 2 stays.
  if (loc == 2 && CheckPCSC() != 0 && offer > 0 && (offer & 0x80)) loc = 3;
  // With no radio enabled the setup ends here, before any list is fetched.
  if (!std::any_of(std::begin(kSelectLocationRadios), std::end(kSelectLocationRadios),
                   [&](int id) { return IsWindowEnabled(GetDlgItem(dialog, id)); }))
    return -8;

  CheckLocationRadio(dialog, LocationRadio(loc));
  ShowPasswordRow(loc, 0, dialog, s->hInstance);
  const int mode = s->isMatchedCertOnly;
  int end = 0;
  switch (loc) {
    case 0: FillHardDisk(dialog, s); break;
    case 1: FillRemovable(dialog, s); break;
    // The devices list through the shared handlers; mode 1 then keeps only
    // the caller's entry.
    case 2:
      OnDlgCommandICCard(dialog, s, kIdentifyKind);
      if (mode == 1) ShowMatchedDevice(dialog, s, s->item.sccl);
      break;
    case 3:
      OnDlgCommandCSP(dialog, s, kIdentifyKind);
      if (mode == 1) ShowMatchedDevice(dialog, s, s->item.cspl);
      break;
    case 5: case 6: case 7:
      // A -3 does not stop the setup: the match is skipped, the remaining steps run, and -4 is
      // returned at the end.
      if (OnDlgCommandUSBToken(dialog, s, kIdentifyKind) == -3) end = -4;
      else if (mode == 1) ShowMatchedDevice(dialog, s, &s->usbTokenList);
      break;
    case 8: case 12:
      OnDlgCommandPKCS11(dialog, s, kIdentifyKind, loc == 12);
      if (mode == 1) ShowMatchedDevice(dialog, s, &s->pkcs11List);
      break;
    case 9:
      OnDlgCommandMobilePhone(dialog, s, kIdentifyKind);
      if (mode == 1) ShowMatchedDevice(dialog, s, &s->phoneList);
      break;
    default: break;
  }
  s->certLocation = loc;
  // In mode 1 the single row was already selected when it was added.
  if (mode != 1 && loc != 10) SelectCallers(dialog, s);
  SendDlgItemMessageA(dialog, kCertListId, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  FocusCheckedLocation(dialog, 3048, 0);
  return end;
}

}  // namespace nimui
