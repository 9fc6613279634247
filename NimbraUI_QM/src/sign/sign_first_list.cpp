// The signing dialog's first medium: which media the option bits offer, the
// medium it opens on, and the first list in the caller's list mode.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/comctl.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoration.h"
#include "device_entry.h"
#include "frame.h"
#include "list_views.h"
#include "location_switch.h"
#include "sign_dialog.h"
#include "dialog_helpers.h"

namespace nimui {
namespace {

constexpr int kSignFirstListLocationControls[] = {3020, 3048, 3021, 3049, 3022, 3050, 3169, 3170, 3171, 3172, 1020, 1018};

void SignFirstListSelect(HWND list, int row) {
  LVITEMA state{};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  state.state = 0;
  SendMessageA(list, LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&state));
  if (row < 0 || row >= ListRowCount(list)) return;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, WPARAM(row), LPARAM(&state));
}

// The name a row shows for a DN: its cn, else its ou.
std::string NameOf(const char* dn) { return IssuerName(dn); }

// Where a row's certificate sits: the medium's list kind (1 the first list,
// 2 the private list, 3 the key database's names) and index, and the serial
// and issuer DN the list holds for it.
struct RowEntry {
  int listKind = 0, index = -1;
  std::string serial;
  bool nickName = false;
  std::string issuerDN;
  bool serialKnown = true;
};

template <class DeviceList>
RowEntry DeviceEntryAt(const DeviceList* l, int capacity, int i) {
  if (!l || i < 0 || i >= std::min<int>(l->nCount, capacity)) return {};
  return {1, i, std::string(plat::FieldText(l->szSerial[i])), false, std::string(plat::FieldText(l->szIssuerDN[i]))};
}

// The row's own entry, as the filler recorded it.
RowEntry FindRowEntry(HWND list, int row, const SelectUserCertState* s) {
  const ListEntry at = ListEntryOf(list, row);
  const int i = at.index;
  auto inDn = [&](const auto* l, int kind) -> RowEntry {
    if (!l || i < 0 || i >= l->nCount || !l->ppIssuerDNArr) return {};
    const char* serial = l->ppSerialArr ? l->ppSerialArr[i] : nullptr;
    return {kind, i, serial ? serial : "", false, l->ppIssuerDNArr[i] ? l->ppIssuerDNArr[i] : "", serial != nullptr};
  };
  switch (s->certLocation) {
    case 0: {
      if (at.listKind == kRowFromList) return inDn(s->item.hcl, 1);
      if (at.listKind == kRowFromPrivateList) return inDn(s->item.hpcl, 2);
      const HardCertNickNameList* n = s->item.hcnnl;
      if (at.listKind == kRowFromNameList && n && n->ppSerial && i >= 0 && i < n->nCount)
        return {3, i, n->ppSerial[i] ? n->ppSerial[i] : "", true, {}};
      return {};
    }
    case 1:
      if (at.listKind == kRowFromList) return inDn(s->item.fcl, 1);
      if (at.listKind == kRowFromPrivateList) return inDn(s->item.fpcl, 2);
      return {};
    case 2: return at.listKind == kRowFromList ? DeviceEntryAt(s->item.sccl, 12, i) : RowEntry{};
    case 3: return at.listKind == kRowFromList ? DeviceEntryAt(s->item.cspl, 12, i) : RowEntry{};
    case 5: case 6: case 7: return at.listKind == kRowFromList ? DeviceEntryAt(&s->usbTokenList, 4, i) : RowEntry{};
    case 8: case 12: return at.listKind == kRowFromList ? DeviceEntryAt(&s->pkcs11List, 12, i) : RowEntry{};
    case 9: return at.listKind == kRowFromList ? DeviceEntryAt(&s->phoneList, 4, i) : RowEntry{};
    default: return {};
  }
}

// The serial test of a row: its own serial, and for a decryption dialog the
// serial of its key-management certificate; key-database rows have only the first.
bool RowSerialMatches(HWND list, int row, const SelectUserCertState* s) {
  const RowEntry e = FindRowEntry(list, row, s);
  if (e.index < 0 || !e.serialKnown) return false;
  if (CheckCertSerial(e.serial.c_str(), s->certSerial)) return true;
  return s->dialogKind == 32 && !e.nickName && CheckCertSerialOfEntry(s, s->certLocation, e.listKind, e.index);
}

// The caller's certificate in a row: its subject DN (without regard to case)
// and its issuer's whole DN, not the issuer's name, which a certificate of
// another CA (or a look-alike CA) can share, and its serial where the caller
// gives serials. A key-database row holds no DN and is known by its names.
bool RowIsCallers(HWND list, int row, const SelectUserCertState* s) {
  if (!s->subject || !*s->subject || !s->issuer || !*s->issuer) return false;
  const std::string dn = ListCellText(list, row, 6), issuerName = ListCellText(list, row, 5);
  if (!EqualNoCase(issuerName, NameOf(s->issuer))) return false;
  if (s->certSerial && *s->certSerial && !RowSerialMatches(list, row, s)) return false;
  const RowEntry e = FindRowEntry(list, row, s);
  if (!dn.empty()) return EqualNoCase(dn, s->subject) && e.index >= 0 && EqualNoCase(e.issuerDN, s->issuer);
  const std::string user = ListCellText(list, row, 2);
  const std::string wanted = user.find('[') != std::string::npos ? DeviceSubjectName(s->subject, s->issuer, true)
                                                                   : NameOf(s->subject);
  return EqualNoCase(user, wanted);
}

// The key-management certificate's serial text, empty when it cannot be read.
std::string KmSerial(const unsigned char* der, int length) {
  if (!der || length <= 0 || der[0] == 0) return {};
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, der, length, 1, info.get()) != 0) return {};
  return std::string(plat::FieldText(info->serial));
}

template <class DeviceList>
std::string DeviceKmSerial(const DeviceList* l, int capacity, int index) {
  if (!l || index < 0 || index >= std::min<int>(l->nCount, capacity)) return {};
  return KmSerial(l->kmCertDER[index], std::min<int>(l->nKmCertLen[index], int(sizeof l->kmCertDER[index])));
}

// The stored record of a hard-disk entry, freed at once after its
// key-management serial is read.
std::string HardKmSerial(const SelectUserCertState* s, int listKind, int index) {
  const HardCertDNList* l = listKind == 1 ? s->item.hcl : listKind == 2 ? s->item.hpcl : nullptr;
  if (!l || index < 0 || index >= l->nCount) return {};
  CertKeyDerData* record = nullptr;
  int code = 0;
  char text[1024] = "";
  int rc;
  if (listKind == 1) {
    const int type = l->pHardCertType ? l->pHardCertType[index] : 1;
    const int caType = ZRQV_GetIssuerCAType(l->ppIssuerDNArr[index], nullptr, 0, type);
    rc = ZRQV_GetCertKeyDerDataFromHardEx(&caType, l->ppDNArr[index], l->ppDNArrW ? l->ppDNArrW[index] : nullptr, type,
                                          &record, &code, text);
  } else {
    rc = ZRQV_GetCertKeyDerDataFromHard_PRI(l->ppDNArr[index], &record, &code, text);
  }
  std::string serial = rc >= 0 && record ? KmSerial(record->pKmCert, record->nKmCertLen) : std::string();
  ZRQV_FreeCertKeyDerData(record);
  return serial;
}

void DeleteRow(HWND list, int row) { SendMessageA(list, LVM_DELETEITEM, WPARAM(row), 0); }

void SignFirstListNoneFound(HWND dialog, int text) {
  MessageBoxA(dialog, UiText(text).c_str(), UiText(1216).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
  EnableWindow(GetDlgItem(dialog, kSelectionPassword), TRUE);
}

// Narrows the filled first list to the caller's list mode.
void SignFirstListApplyListMode(HWND dialog, SelectUserCertState* s) {
  HWND list = GetDlgItem(dialog, kCertListId);
  const int mode = s->isMatchedCertOnly;
  const bool disk = s->certLocation == 0 || s->certLocation == 1;
  if (mode == 0) {
    int chosen = 0;
    for (int r = 0; r < ListRowCount(list); ++r)
      if (RowIsCallers(list, r, s)) {
        chosen = r;
        break;
      }
    // Opened on the removable disk as switched to it: its row is chosen, so
    // the password and Enter sign with the certificate the list shows.
    SignFirstListSelect(list, chosen);
    return;
  }
  if (mode == 1) {
    for (int r = ListRowCount(list) - 1; r >= 0; --r) {
      // Walk backwards, then drop all but the first match.
      if (!RowIsCallers(list, r, s)) DeleteRow(list, r);
    }
    while (ListRowCount(list) > 1) DeleteRow(list, 1);
    if (ListRowCount(list) != 1) return SignFirstListNoneFound(dialog, 20126);
    SignFirstListSelect(list, 0);
    return;
  }
  if ((mode == 2 || mode == 3) && s->certSerial && *s->certSerial) {
    for (int r = ListRowCount(list) - 1; r >= 0; --r)
      if (!RowSerialMatches(list, r, s)) DeleteRow(list, r);
    if (ListRowCount(list) == 0) {
      if (mode == 3 && disk) return;
      return SignFirstListNoneFound(dialog, 20129);
    }
    SignFirstListSelect(list, 0);
  }
}

void SignFirstListCheckOnly(HWND dialog, int radio) {
  for (int id : kSelectLocationRadios) SendDlgItemMessageA(dialog, id, BM_SETCHECK, id == radio ? BST_CHECKED : BST_UNCHECKED, 0);
}

void Message(HWND dialog, const char* text) {
  MessageBoxA(dialog, text, UiText(1216).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
}

// The first IC card list. When the dialog reuses the caller's password the
// card is handed the caller's PIN: its refusal (107) ends the dialog with -3,
// any other failure stops silently. False when the set-up stops here.
bool FirstCardList(HWND dialog, SelectUserCertState* s, bool reuse, int* end) {
  SignFirstListCheckOnly(dialog, 3050);
  ShowPasswordRow(2, s->dialogKind == 16 || reuse, dialog, s->hInstance);
  SetDlgItemTextA(dialog, 3015, UiText(1243).c_str());
  HWND list = GetDlgItem(dialog, kCertListId);
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  s->item.sccl = static_cast<SmartCardCertList*>(std::calloc(1, sizeof(SmartCardCertList)));
  if (!s->item.sccl) return Message(dialog, UiText(20016).c_str()), false;
  int code = 0;
  char text[1024] = "";
  const int rc = ZRQV_GetAcceptableCertKeysFromICCard(1, nullptr, s->strCAList, s->item.sccl, reuse ? 1 : 0,
                                                      s->givenPassword, s->icCardOption1, s->icCardOption2,
                                                      s->bannerPath, s->xaddr, &code, text);
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  if (rc != 0) {
    if (!reuse) Message(dialog, text);
    else if (code == 107 && !*end) *end = -3;
    return false;
  }
  SetListViewICCardItems_EX(list, s->item.sccl, 0, 1);
  FocusCheckedLocation(dialog, 3050, s->focusPassword);
  return true;
}

}  // namespace

int CheckCertSerial(const char* serial, const char* list) {
  if (!serial || !list) return 0;
  char copy[1024] = {};
  plat::FillField(std::span(copy), list, plat::Overflow::Cut);
  std::string_view rest(copy);
  for (int tokens = 0; tokens < 20 && !rest.empty(); ++tokens) {
    const size_t comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    if (!token.empty() && EqualNoCase(token, serial)) return 1;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return 0;
}

int CheckCertSerialOfEntry(const SelectUserCertState* s, int medium, int listKind, int index) {
  if (!s || !s->certSerial) return 0;
  std::string serial;
  auto fileKm = [&](const FileCertList* l) -> std::string {
    if (!l || !l->ppKmCertArr || index < 0 || index >= l->nCount) return {};
    return KmSerial(l->ppKmCertArr[index], std::min<int>(l->pKmCertLen[index], 4096));
  };
  switch (medium) {
    case 0: serial = HardKmSerial(s, listKind, index); break;
    case 1: serial = fileKm(listKind == 1 ? s->item.fcl : listKind == 2 ? s->item.fpcl : nullptr); break;
    case 2: serial = DeviceKmSerial(s->item.sccl, 12, index); break;
    case 3: serial = DeviceKmSerial(s->item.cspl, 12, index); break;
    case 5: case 6: case 7: serial = DeviceKmSerial(&s->usbTokenList, 4, index); break;
    case 8: case 12: serial = DeviceKmSerial(&s->pkcs11List, 12, index); break;
    case 9: serial = DeviceKmSerial(&s->phoneList, 4, index); break;
    default: return 0;
  }
  return !serial.empty() && CheckCertSerial(serial.c_str(), s->certSerial);
}

void ApplyFilePathPrefix(char* filePath) {
  const char* semi = std::strchr(filePath, ';');
  if (!semi) return;
  const std::string_view kind(filePath, size_t(semi - filePath));
  if (kind == "TarvokCA") {
    filePath[0] = 0;
  } else if (kind == "ZRCA") {
    std::memmove(filePath, semi + 1, std::strlen(semi + 1) + 1);
  }
}

int SetUpFirstMedium(HWND dialog, SelectUserCertState* s) {
  int& loc = s->certLocation;
  if (s->locationOptions <= 0) {
    if (loc == 5 || loc == 6 || loc == 7 || loc == 9 || loc == 10) loc = 0;
  } else {
    for (int id : kSignFirstListLocationControls) EnableWindow(GetDlgItem(dialog, id), FALSE);
    EnableWindow(GetDlgItem(dialog, 3214), FALSE);
    ShowWindow(GetDlgItem(dialog, 3214), SW_HIDE);
    if (s->locationOptions == 1)
      s->locationOptions = loc >= 0 && loc <= 10 ? 0x10 << loc : loc == 12 ? 0x8000 : 0x10;
    if (s->dialogKind == 64) s->locationOptions = 0x10000030;
    const int b = s->locationOptions;
    if (b & 0x10) EnableControls(dialog, {3020, 3048}, true);
    if (b & 0x20) {
      EnableControls(dialog, {3021, 3049, 3214}, true);
      ShowWindow(GetDlgItem(dialog, 3214), SW_SHOW);
    }
    if (b & (0x40 | 0x80 | 0x200 | 0x400 | 0x800)) EnableControls(dialog, {3022, 3050}, true);
    if (b & (0x100 | 0x1000)) EnableControls(dialog, {3169, 3170}, true);
    if (b & (0x2000 | 0x4000)) EnableControls(dialog, {3171, 3172}, true);
    if (b & 0x8000) EnableControls(dialog, {1020, 1018}, true);
  }
  if (loc == 4) loc = 0;
  if (s->locationOptions > 0) s->locationOptions &= ~0x100;
  if (loc == 8 && (!s->pkcs11Ctx || ZRQV_IsPKCS11Available() < 0)) loc = 0;
  if (loc == 9 && ZRQV_IsMobilePhoneAvailable(9) == 0) loc = 0;

  // The button pictures were loaded with the dialog's decoration.
  CreateSecurityTokenMenu(s->hInstance, dialog, &s->securityTokenMenu, &s->securityTokenPopup, s->locationOptions);
  CreateStorageTokenMenu(s->hInstance, dialog, &s->storageTokenMenu, &s->storageTokenPopup, s->locationOptions);
  CreatePhoneMenu(s->hInstance, dialog, &s->phoneMenu, &s->phonePopup, s->locationOptions, s->phoneMenuOrder);
  MatchCaptionsToPictures(dialog);
  if (loc == 2 && CheckPCSC() != 0 && s->locationOptions > 0 && (s->locationOptions & 0x80)) loc = 3;

  int end = 0;
  if (!std::any_of(std::begin(kSelectLocationRadios), std::end(kSelectLocationRadios),
                   [&](int id) { return IsWindowEnabled(GetDlgItem(dialog, id)); }))
    end = -8;

  const bool reuse = s->isMatchedCertOnly == 1 && s->givenPassword && *s->givenPassword;
  int result = 0;
  switch (loc) {
    case 0: result = OnDlgCommandHardDisk(dialog, s, kSignKind); break;
    case 1: {
      ApplyFilePathPrefix(s->FilePath);
      // The first list asks for a drive once: with none the user is told and
      // may switch media, never held in a prompt to insert one.
      char drive[128] = "";
      ZRQV_Get_RemovableDrive(dialog, 2, drive);
      if (!drive[0]) {
        // The medium's password row as any first medium sets it: its note is
        // the dialog's language's, not the template's own text.
        SignFirstListCheckOnly(dialog, 3049);
        ShowPasswordRow(1, s->dialogKind == 16 || reuse, dialog, s->hInstance);
        Message(dialog, UiText(20014).c_str());
        return end;
      }
      result = OnDlgCommandRemovable(dialog, s, kSignKind, drive);
      break;
    }
    case 2:
      if (!FirstCardList(dialog, s, reuse, &end)) return end;
      break;
    case 3: result = OnDlgCommandCSP(dialog, s, kSignKind); break;
    case 5: case 6: case 7:
      result = OnDlgCommandUSBToken(dialog, s, kSignKind);
      if (result == -3) end = end ? end : -6;
      break;
    case 8: result = OnDlgCommandPKCS11(dialog, s, kSignKind); break;
    case 12: result = OnDlgCommandPKCS11(dialog, s, kSignKind, 1); break;
    case 9: result = OnDlgCommandMobilePhone(dialog, s, kSignKind); break;
    case 10:
      SignFirstListCheckOnly(dialog, 3172);
      if (OnDlgCommandMPhoneMobiSign(dialog, s, kSignKind, s->ppCertKeyDerData) == 0 && !end) end = IDOK;
      return end;
    default:
      SendDlgItemMessageA(dialog, kCertListId, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
      FocusCheckedLocation(dialog, 3048, s->focusPassword);
      return end;
  }
  (void)result;
  SignFirstListApplyListMode(dialog, s);
  if (reuse || s->dialogKind == 16) EnableWindow(GetDlgItem(dialog, kSelectionPassword), FALSE);
  if (s->isMatchedCertOnly == 1 && ListRowCount(GetDlgItem(dialog, kCertListId)) == 0 && !reuse)
    EnableWindow(GetDlgItem(dialog, kSelectionPassword), TRUE);
  SendDlgItemMessageA(dialog, kCertListId, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  return end;
}

}  // namespace nimui
