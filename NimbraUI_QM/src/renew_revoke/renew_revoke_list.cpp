// The first medium of the renewal and revocation dialogs: the location offer
// and its corrections, the first list of the start location, and the caller's
// list mode (the session's certificate, or serial numbers) over it.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoration.h"
#include "device_entry.h"
#include "frame.h"
#include "list_views.h"
#include "location_switch.h"
#include "renew_revoke_dialog.h"
#include "sign_dialog.h"
#include "dialog_helpers.h"

namespace nimui {
namespace {

// Settles which location the dialog opens on, enables the controls that belong to the offer and
// fills the list for the first time. SetUpRenewRevokeMedium corrects the location and the options
// in the shared state, builds the menus and then calls FillFirstList, which reads the medium into
// lists kept in that state. For a medium with a list, the entries are gathered into a
// RenewRevokeListFirstList, and ApplyListMode either adds the matching ones itself or runs the
// medium's own fill. A nonzero result is an end code for the caller to raise.
constexpr int kRenewRevokeListErrorCaption = 1216, kFilterMode = 1, kRenewRevokeListKeyChoice = 2;
constexpr int kRenewRevokeListLocationControls[] = {3020, 3048, 3021, 3049, 3022, 3050, 3169, 3170, 3172, 3171, 3214};
constexpr int kRenewRevokeListNoCloud = 1 << 28, kRenewRevokeListCloudItem = 1196;
constexpr size_t kDnWidth = 1024, kSerialWidth = 128, kDateWidth = 128;

// These request codes send the hard disk and the removable disk to the _PRI calls, which fill hpcl
// and fpcl instead of hcl and fcl.
bool PrivateCa(int caType) { return caType == 101 || caType == 120 || caType == 213; }
HWND RenewRevokeListList(HWND dialog) { return GetDlgItem(dialog, kCertListId); }
int RenewRevokeListRows(HWND dialog) { return int(SendMessageA(RenewRevokeListList(dialog), LVM_GETITEMCOUNT, 0, 0)); }
void RenewRevokeListEnable(HWND dialog, std::initializer_list<int> ids) {
  for (int id : ids) EnableWindow(GetDlgItem(dialog, id), TRUE);
}


// A caller's DN text within the width of the DN fields it is compared with;
// a text that does not end inside it matches nothing.
std::string_view CallerDn(const char* text) {
  if (!text) return {};
  const std::string_view t = plat::FieldText(text, kDnWidth);
  // A size equal to the width means no end was found inside it: 1023 characters pass, 1024 give an
  // empty view.
  return t.size() < kDnWidth ? t : std::string_view();
}

// One listed certificate as the list modes see it.
struct RenewRevokeListEntry {
  // These are views into the list that was read, not copies. That list must stay alive and
  // unchanged until the rows have been added and the session's row has been found.
  std::string_view subjectDN, issuerDN, serial, validTo, policy;
  int hardType = 0;  // national hard-disk entries: their store type, column 7
  ListEntry entry;   // where it sits, for its row
};

// Which list the first fill read, for the list modes.
struct RenewRevokeListFirstList {
  std::vector<RenewRevokeListEntry> entries;
  bool hardDisk = false;    // rows of modes 1 and 2 go to the top
  bool device = false;      // bank-CA entries show "name[id]"
  bool drivePrivate = false;  // no 20126 message
  bool national = false;    // rows with their store type
};

// A missing column array or a null cell becomes an empty view, so one absent column does not drop
// the entry or shift its index.
std::string_view Column(char** column, int i, size_t width) {
  return column && column[i] ? plat::FieldText(column[i], width) : std::string_view();
}

// For lists that keep one array per column. The entry records the list kind and its index there,
// which ties a row back to its source.
template <class L>
void AddColumnList(const L* l, int listKind, bool withType, RenewRevokeListFirstList* out) {
  if (!l) return;
  // The smaller count bounds the loop: nCount 12 with nMaxCount 10 reads ten entries, and a
  // negative count reads none.
  const int n = std::min(l->nCount, l->nMaxCount);
  for (int i = 0; i < n; ++i)
    out->entries.push_back({Column(l->ppDNArr, i, kDnWidth), Column(l->ppIssuerDNArr, i, kDnWidth),
                            Column(l->ppSerialArr, i, kSerialWidth), Column(l->ppExpireDateArr, i, kDateWidth),
                            Column(l->ppPolicyArr, i, kDnWidth),
                            withType && l->pHardCertType ? l->pHardCertType[i] : 0, {listKind, i}});
}

// For lists with fixed arrays inside the struct. The capacity passed in must not exceed the length
// of those arrays, since it is the upper bound on the index.
template <class L>
void AddDeviceList(const L* l, int capacity, RenewRevokeListFirstList* out) {
  if (!l) return;
  out->device = true;
  // A count of 14 with a capacity of 12 reads twelve entries, and -1 reads none.
  const int n = std::clamp(int(l->nCount), 0, capacity);
  for (int i = 0; i < n; ++i)
    out->entries.push_back({plat::FieldText(l->szSubjectDN[i]), plat::FieldText(l->szIssuerDN[i]),
                            plat::FieldText(l->szSerial[i]), plat::FieldText(l->szExpireDate[i]),
                            plat::FieldText(l->szPolicy[i]), 0, {kRowFromList, i}});
}

// Subject and issuer must both match, without regard to case. The serial number plays no part, so
// two certificates that share both names both match.
bool IsSessionCertificate(const RenewRevokeListEntry& e, const SelectUserCertState* s) {
  return EqualNoCase(e.subjectDN, CallerDn(s->subject)) && EqualNoCase(e.issuerDN, CallerDn(s->issuer));
}

// The row of one entry at row (inserted there), whatever its expiry.
void AddRow(HWND dialog, const RenewRevokeListFirstList& l, const RenewRevokeListEntry& e, int row) {
  // The list calls take C strings and a view need not end in a null, so each text is copied first.
  const std::string dn(e.subjectDN), idn(e.issuerDN), validTo(e.validTo), policy(e.policy);
  const std::string user = l.device ? DeviceSubjectName(dn.c_str(), idn.c_str(), true) : IssuerName(dn.c_str());
  const std::string issuerName = IssuerName(idn.c_str());
  // The OK path reads the store type back from the row for its hard-disk fetch, so national rows
  // go through the call that carries it.
  if (l.national)
    SetListViewItemEx(RenewRevokeListList(dialog), policy.c_str(), user.c_str(), validTo.c_str(), issuerName.c_str(), dn.c_str(),
                      e.hardType, row, e.entry);
  else
    SetListViewItem(RenewRevokeListList(dialog), policy.c_str(), user.c_str(), validTo.c_str(), issuerName.c_str(), dn.c_str(),
                    row, e.entry);
}

void RenewRevokeListNoneFound(HWND dialog, int text) {
  WarningBoxText(dialog, text, kRenewRevokeListErrorCaption);
  EnableWindow(GetDlgItem(dialog, kSelectionPassword), TRUE);
}

// The buffer starts empty and is 1024 bytes with its terminator, so longer cell text comes back
// cut and a failed read gives an empty string.
std::string RenewRevokeListCell(HWND dialog, int row, int column) {
  char text[kDnWidth] = "";
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = int(sizeof text);
  SendMessageA(RenewRevokeListList(dialog), LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
  return std::string(plat::FieldText(text));
}

// The row showing the first entry of the caller's subject and issuer, else 0.
int SessionRow(HWND dialog, const RenewRevokeListFirstList& l, const SelectUserCertState* s) {
  for (const RenewRevokeListEntry& e : l.entries) {
    if (!IsSessionCertificate(e, s)) continue;
    const std::string dn(e.subjectDN), idn(e.issuerDN);
    const std::string issuerName = IssuerName(idn.c_str());
    // The fill decides where an entry lands, so its index is not taken as its row. The cells are
    // compared instead: 6 with the subject DN and 5 with the issuer's display name.
    for (int r = 0; r < RenewRevokeListRows(dialog); ++r)
      if (RenewRevokeListCell(dialog, r, 6) == dn && RenewRevokeListCell(dialog, r, 5) == issuerName) return r;
    // Only the first matching entry is looked for. When no row shows it, row 0 is used without
    // trying a later match.
    return 0;
  }
  return 0;
}

void SelectRow(HWND dialog, int row) {
  LVITEMA state{};
  // Mask 15 covers focused (1), selected (2), cut (4) and drop-highlighted (8), so the last two
  // are cleared while the first two are set.
  state.stateMask = 15;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(RenewRevokeListList(dialog), LVM_SETITEMSTATE, WPARAM(row), LPARAM(&state));
}

// The caller's list mode over the list the first fill read; fill() adds the
// medium's whole list.
template <class Fill>
void ApplyListMode(HWND dialog, SelectUserCertState* s, const RenewRevokeListFirstList& l, Fill fill) {
  int mode = s->isMatchedCertOnly;
  const bool serials = s->certSerial && *s->certSerial;
  // Modes 2 and 3 filter by serial number; with a null or empty serial text they show the whole
  // list.
  if ((mode == 2 || mode == 3) && !serials) mode = 0;
  // Mode 3 shows the whole hard disk, as mode 0 does.
  if (mode == 3 && l.hardDisk) mode = 0;
  int chosen = 0;
  if (mode == 1) {
    const bool given = CallerDn(s->subject).size() && CallerDn(s->issuer).size();
    if (l.hardDisk && !given) {
      // Nothing is listed and nothing said without the session's certificate.
    } else {
      // Only the first match is shown, even when several entries carry the same two names.
      auto it = std::find_if(l.entries.begin(), l.entries.end(),
                             [&](const RenewRevokeListEntry& e) { return IsSessionCertificate(e, s); });
      if (it != l.entries.end()) AddRow(dialog, l, *it, 0);
      if (RenewRevokeListRows(dialog) == 0 && !l.drivePrivate) RenewRevokeListNoneFound(dialog, 20126);
    }
  } else if (mode == 2 || mode == 3) {
    for (const RenewRevokeListEntry& e : l.entries) {
      const std::string serial(e.serial);
      if (!CheckCertSerial(serial.c_str(), s->certSerial)) continue;
      // Hard-disk matches go in at row 0 and so end up reversed: A, B, C show as C, B, A. Other
      // media append and keep the order.
      AddRow(dialog, l, e, l.hardDisk ? 0 : RenewRevokeListRows(dialog));
    }
    // A private-CA drive without a match stays silent in mode 3 but still gets the message in mode
    // 2.
    if (RenewRevokeListRows(dialog) == 0 && !(mode == 3 && l.drivePrivate)) RenewRevokeListNoneFound(dialog, 20129);
  } else {
    // Mode values other than 1, 2 and 3 also end up here.
    fill();
    // The row can be looked up only after the fill, because the search reads the cells. On the
    // hard disk, row 0 stays chosen even when the caller named a certificate.
    if (!l.hardDisk && CallerDn(s->subject).size() && CallerDn(s->issuer).size()) chosen = SessionRow(dialog, l, s);
  }
  SendMessageA(RenewRevokeListList(dialog), LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  if (RenewRevokeListRows(dialog) > 0) SelectRow(dialog, chosen);
  FocusCheckedLocation(dialog, 3048, 0);
}

// One pair serves the successive calls of a fill, so it holds what they last wrote.
struct RenewRevokeListListing {
  int code = 0;
  char text[1024] = "";
};

// Several locations share a radio: 2, 3, 5, 6 and 7 check 3050, while 9 and 10 check 3172. Values
// without a case, 0 and 4 among them, check 3048.
int RenewRevokeListRadioOf(int location) {
  switch (location) {
    case 1: return 3049;
    case 2: case 3: case 5: case 6: case 7: return 3050;
    case 8: return 3170;
    case 9: case 10: return 3172;
    default: return 3048;
  }
}

// The first list of the start location; the end code to raise, or 0.
int FillFirstList(HWND dialog, SelectUserCertState* s, const RenewRevokeKind& kind) {
  HWND list = RenewRevokeListList(dialog);
  const int loc = s->certLocation;
  RenewRevokeListFirstList l;
  RenewRevokeListListing e;
  switch (loc) {
    case 2: {
      // Kept in the state because the OK path fetches from this same list later. It starts zeroed,
      // so its count is 0 before the card is read.
      s->item.sccl = static_cast<SmartCardCertList*>(std::calloc(1, sizeof(SmartCardCertList)));
      if (!s->item.sccl) return WarningBoxText(dialog, 20016, kind.noMemoryCaption), 0;
      const int rc = ZRQV_GetAcceptableCertKeysFromICCard(kFilterMode, nullptr, s->strCAList, s->item.sccl, 0, nullptr,
                                                          nullptr, nullptr, nullptr, s->xaddr, &e.code, e.text);
      // Emptied before rc is tested, so a failed read leaves no old rows to choose from.
      EmptyCertList(dialog);
      if (rc != 0) return WarningBox(dialog, e.text, kRenewRevokeListErrorCaption), 0;
      AddDeviceList(s->item.sccl, 12, &l);
      ApplyListMode(dialog, s, l, [&] { SetListViewICCardItems_EX(list, s->item.sccl, 0, 1); });
      return 0;
    }
    case 3: {
      // The caller's buffer must hold at least 256 bytes. Clearing it first lets an empty first
      // byte after the selection mean that no provider was chosen.
      if (s->cspName) std::memset(s->cspName, 0, 256);
      if (s->cspName) ZRGUI_SelectCSP(dialog, s->cspName, 0, kind.cspPreset ? s->providerList1 : nullptr);
      if (!s->cspName || !s->cspName[0]) return WarningBoxText(dialog, 20128, kRenewRevokeListErrorCaption), 0;
      const int rc = ZRQV_GetAcceptableCertPriKeyHandlesFromCSP(s->cspName, kFilterMode, nullptr, s->strCAList,
                                                                &s->item.cspl, &e.code, e.text);
      EmptyCertList(dialog);
      // A null list counts as a failure even when rc is 0.
      if (rc != 0 || !s->item.cspl) return WarningBox(dialog, e.text, kRenewRevokeListErrorCaption), 0;
      AddDeviceList(s->item.cspl, 12, &l);
      ApplyListMode(dialog, s, l, [&] { SetListViewCSPItems_EX(list, s->item.cspl, 0, 1); });
      return 0;
    }
    case 1: {
      // SelectCertRenewRevoke hands the drive out when this text is not empty, so it is cleared
      // first and stays empty when the search fails.
      std::memset(s->recoveryDrive, 0, sizeof s->recoveryDrive);
      char found[128] = "";
      s->recoveryDriveFound = ZRQV_Get_RemovableDrive(dialog, 2, found);
      // A drive text its fields cannot hold whole is no drive.
      if (s->recoveryDriveFound == 0 || !found[0] ||
          !plat::FillField(std::span(s->rememberedDrive), plat::FieldText(found), plat::Overflow::Refuse)) {
        s->rememberedDrive[0] = 0;
        WarningBoxText(dialog, 20014, kind.noDriveCaption);
        EmptyCertList(dialog);
        return 0;
      }
      plat::FillField(std::span(s->recoveryDrive), plat::FieldText(found));
      int rc;
      // The read fills either fpcl or fcl. The OK path passes both on, and the list kind in each
      // entry tells which one a row came from.
      if (PrivateCa(s->requestCode)) {
        rc = ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv(s->recoveryDrive, kFilterMode, nullptr, s->strCAList,
                                                        &s->item.fpcl, &e.code, e.text);
        // AddColumnList skips a null list, so it can run before rc is tested.
        AddColumnList(s->item.fpcl, kRowFromPrivateList, false, &l);
        l.drivePrivate = true;
      } else {
        rc = ZRQV_GetAcceptableCertKeysFromFile_Drv(s->recoveryDrive, kFilterMode, kRenewRevokeListKeyChoice, nullptr, s->strCAList,
                                                    &s->item.fcl, &e.code, e.text);
        AddColumnList(s->item.fcl, kRowFromList, false, &l);
      }
      if (rc != 0) return WarningBox(dialog, e.text, kRenewRevokeListErrorCaption), 0;
      EmptyCertList(dialog);
      ApplyListMode(dialog, s, l, [&] {
        if (l.drivePrivate)
          SetListViewPriItems_FILE_EX(list, nullptr, s->item.fpcl, 0, 1);
        else if (s->item.fcl && s->item.fcl->nCount > 0)
          SetListViewPubItems_FILE_EX(list, s->item.fcl, 0, 1);
      });
      return 0;
    }
    case 5: case 6: case 7: {
      std::memset(&s->usbTokenList, 0, sizeof s->usbTokenList);
      HWND wait = ZRGUI_Show_Info(ZRQV_GetLanguage(), dialog, UiText(10088).c_str());
      // The token may hand back a PIN here: a wiped buffer of its size.
      char serial[129] = "";
      const int rc = ZRQV_GetAcceptableCertKeysFromUSBToken(kFilterMode, nullptr, s->strCAList, &s->usbTokenList,
                                                            s->opOption, serial, loc, &e.code, e.text);
      // Wiped before rc is looked at, so none of the returns below can skip it.
      plat::Wipe(serial, sizeof serial);
      // The wait window closes before any message box, after a failed read as well as a good one.
      if (wait) DestroyWindow(wait);
      EmptyCertList(dialog);
      if (rc != 0) {
        // The count goes up only for -2, because the second test is not evaluated for other codes.
        // A count of 2 with a limit of 3 becomes 3 and ends the dialog; below the limit it stays
        // open.
        if (rc == -2 && ++s->pinFailCount >= s->limitPinNum) {
          FreeLocationBitmaps(&s->buttonImages);
          return kind.pinTriesUsedUp;
        }
        if (rc == -2) {
          SetDlgItemTextA(dialog, kSelectionPassword, "");
          if (kind.focusPinFieldOnRetry) SetFocus(GetDlgItem(dialog, kSelectionPassword));
          if (IsSecKeyAvailable()) RestartSelectionKeyStroke(dialog, FlagsOf(kind));
        }
        return WarningBox(dialog, e.text, kRenewRevokeListErrorCaption), 0;
      }
      AddDeviceList(&s->usbTokenList, 4, &l);
      ApplyListMode(dialog, s, l, [&] { SetListViewUSBTokenItems_EX(list, &s->usbTokenList, 0, 1); });
      return 0;
    }
    case 8: {
      std::memset(&s->pkcs11List, 0, sizeof s->pkcs11List);
      // The context is closed before it is opened again. The close result is not tested, and the
      // open call reuses the same code and text.
      ZRQV_ClosePKCS11(s->pkcs11Ctx, &e.code, e.text);
      // The read runs only when the open returned 0. Either failure leads to the same box, with
      // the text left in e.
      if (ZRQV_OpenPKCS11(s->pkcs11Ctx, dialog, &e.code, e.text) != 0 ||
          ZRQV_GetAcceptableCertKeysFromPKCS11(s->pkcs11Ctx, kFilterMode, nullptr, s->strCAList, &s->pkcs11List,
                                               &e.code, e.text) != 0) {
        EmptyCertList(dialog);
        return WarningBox(dialog, e.text, kRenewRevokeListErrorCaption), 0;
      }
      EmptyCertList(dialog);
      AddDeviceList(&s->pkcs11List, 12, &l);
      ApplyListMode(dialog, s, l, [&] { SetListViewPKCS11Items_EX(list, &s->pkcs11List, 0, 1); });
      return 0;
    }
    case 9: {
      if (ZRQV_InitMobilePhone(9, &e.code, e.text) != 0) return WarningBox(dialog, e.text, kRenewRevokeListErrorCaption), 0;
      const int rc =
          ZRQV_GetAcceptableCertKeysFromMobilePhone(kFilterMode, nullptr, s->strCAList, &s->phoneList, &e.code, e.text);
      // Runs before rc is tested, so each path after a successful init is paired with this call.
      ZRQV_UninitMobilePhone(9);
      EmptyCertList(dialog);
      // -2 ends the fill without a message and leaves the list empty.
      if (rc == -2) return 0;
      if (rc != 0) return WarningBox(dialog, e.text, kRenewRevokeListErrorCaption), 0;
      AddDeviceList(&s->phoneList, 4, &l);
      ApplyListMode(dialog, s, l, [&] { SetListViewMobilePhoneItems_EX(list, &s->phoneList, 0, 1); });
      return 0;
    }
    case 10:
      EnableWindow(GetDlgItem(dialog, kSelectionPassword), TRUE);
      CheckLocationRadio(dialog, 3172);
      ShowWindow(GetDlgItem(dialog, kSelectionPassword), SW_HIDE);
      // No list is filled here. A return of 0 ends the dialog at once with IDOK, which
      // SelectCertRenewRevoke accepts only if the record is filled; other values leave it open.
      return OnDlgCommandMPhoneMobiSign(dialog, s, 2) == 0 ? IDOK : 0;
    default: {
      CheckLocationRadio(dialog, 3048);
      EmptyCertList(dialog);
      l.hardDisk = true;
      if (PrivateCa(s->requestCode)) {
        if (ZRQV_GetAcceptableCertDNListFromHard_PRI(kFilterMode, nullptr, s->strCAList, &s->item.hpcl, &e.code,
                                                     e.text) != 0)
          return WarningBox(dialog, e.text, "Alert - TarvokCA"), 0;
        AddColumnList(s->item.hpcl, kRowFromPrivateList, false, &l);
        ApplyListMode(dialog, s, l, [&] { SetListViewPriItems_HARD_EX(list, nullptr, s->item.hpcl, 0, 1); });
      } else {
        if (ZRQV_GetAcceptableCertDNListFromHard(kFilterMode, kRenewRevokeListKeyChoice, nullptr, s->strCAList, &s->item.hcl, &e.code,
                                                 e.text) != 0)
          return WarningBox(dialog, e.text, kRenewRevokeListErrorCaption), 0;
        // This call receives the address of the list pointer, so it comes before the entries are
        // gathered. A list changed afterwards would leave their views and indexes stale.
        ZRQV_CheckIdenticalHardCertDNFromList_NPKI(&s->item.hcl);
        AddColumnList(s->item.hcl, kRowFromList, true, &l);
        l.national = true;
        ApplyListMode(dialog, s, l, [&] { SetListViewPubItems_HARD_EX(list, s->item.hcl, RenewRevokeListRows(dialog), 1); });
      }
      return 0;
    }
  }
}

// The storage-token menu without its cloud item: the cloud location has no
// fetch here, and the item would enable the storage-token button whatever
// the offer.
void CreateStorageMenuWithoutCloud(HWND dialog, SelectUserCertState* s) {
  const int options = s->locationOptions;
  // The extra bit is added only to a positive value. On 0 it would give a positive number, and an
  // offer without limits would look like a limited one.
  CreateStorageTokenMenu(s->hInstance, dialog, &s->storageTokenMenu, &s->storageTokenPopup,
                         options > 0 ? options | kRenewRevokeListNoCloud : options);
  HMENU popup = s->storageTokenPopup;
  // GetMenuState returns -1 for an item that does not exist; the button is then left as the menu
  // call set it.
  if (!popup || GetMenuState(popup, UINT(kRenewRevokeListCloudItem), MF_BYCOMMAND) == UINT(-1)) return;
  DeleteMenu(popup, UINT(kRenewRevokeListCloudItem), MF_BYCOMMAND);
  // With one item or none left, arrow 3215 is disabled and hidden. With two or more it stays as it
  // was.
  if (GetMenuItemCount(popup) <= 1) {
    EnableWindow(GetDlgItem(dialog, 3215), FALSE);
    ShowWindow(GetDlgItem(dialog, 3215), SW_HIDE);
  }
}

}  // namespace

int SetUpRenewRevokeMedium(HWND dialog, SelectUserCertState* s, const RenewRevokeKind& kind) {
  // A reference, like b below, so each correction reaches the OK path through the state, and the
  // final location goes back to the caller.
  int& loc = s->certLocation;
  // A location without a fetch here opens on the hard disk.
  if (loc < 0 || loc > 10) loc = 0;
  int& b = s->locationOptions;
  if (b >= 1) {
    // Everything is disabled first, so a control ends up enabled only if one of the option bits
    // below asks for it.
    for (int id : kRenewRevokeListLocationControls) EnableWindow(GetDlgItem(dialog, id), FALSE);
    ShowWindow(GetDlgItem(dialog, 3214), SW_HIDE);
    // The value 1 offers only the start location: location 3 gives 0x10 << 3 = 0x80, and location
    // 0 gives 0x10.
    if (b == 1) b = loc >= 1 && loc <= 10 ? 0x10 << loc : 0x10;
    // Location n has the bit 0x10 << n. So 0xC0 covers 2 and 3, 0xE00 covers 5 to 7, 0x1100 covers
    // 4 and 8, and 0x6000 covers 9 and 10.
    if (b & 0x10) RenewRevokeListEnable(dialog, {3020, 3048});
    if (b & 0x20) {
      RenewRevokeListEnable(dialog, {3021, 3049, 3214});
      ShowWindow(GetDlgItem(dialog, 3214), SW_SHOW);
    }
    if (b & (0xC0 | 0xE00)) RenewRevokeListEnable(dialog, {3022, 3050});
    if (b & 0x1100) RenewRevokeListEnable(dialog, {3169, 3170});
    if (kind.phone && (b & 0x6000)) RenewRevokeListEnable(dialog, {3171, 3172});
    if (loc == 4) loc = 0;
  } else {
    // The range check above keeps loc within 0 to 10, so the shift fits in an unsigned.
    if (kind.offerAllToHardDisk & (1u << loc)) loc = 0;
    // Buttons without a command are not left enabled: revocation's phone
    // buttons stay only for a phone start location.
    if (!kind.phone && loc != 9 && loc != 10)
      for (int id : {3171, 3172, 3217}) EnableWindow(GetDlgItem(dialog, id), FALSE);
  }
  // Cleared only now, so the bit of location 4 could still enable 3169 and 3170 above but does not
  // reach the menus.
  b &= ~0x100;
  // Location 8 needs the caller's context as well as an available PKCS#11 module; without either
  // one the dialog opens on the hard disk.
  if (loc == 8 && (!s->pkcs11Ctx || ZRQV_IsPKCS11Available() < 0)) loc = 0;
  if (loc == 9 && ZRQV_IsMobilePhoneAvailable(9) == 0) loc = 0;

  CreateSecurityTokenMenu(s->hInstance, dialog, &s->securityTokenMenu, &s->securityTokenPopup, b);
  CreateStorageMenuWithoutCloud(dialog, s);
  if (kind.phone) CreatePhoneMenu(s->hInstance, dialog, &s->phoneMenu, &s->phonePopup, b, s->phoneMenuOrder);
  MatchCaptionsToPictures(dialog);
  // When the check gives a nonzero result, location 2 becomes 3, but only if bit 0x80 offers 3.
  // This must come before the radio, the password row and the fill, which all use loc.
  if (loc == 2 && CheckPCSC() != 0 && (b & 0x80)) loc = 3;

  int end = 0;
  // The last radio of the table is not tested, so the result is -8 even if that one alone is
  // enabled.
  if (std::none_of(std::begin(kSelectLocationRadios), std::end(kSelectLocationRadios) - 1,
                   [&](int id) { return IsWindowEnabled(GetDlgItem(dialog, id)); }))
    end = -8;

  CheckLocationRadio(dialog, RenewRevokeListRadioOf(loc));
  ShowPasswordRow(loc, 0, dialog, s->hInstance);
  const int fillEnd = FillFirstList(dialog, s, kind);
  // The fill has run by now even with no medium left, but -8 takes precedence over its code.
  return end ? end : fillEnd;
}

}  // namespace nimui
