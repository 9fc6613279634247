// The medium handlers of the selection dialogs. Each makes its medium current
// (prologue), lists what the certificate manager accepts for the page and
// fills the list (epilogue). A failing store shows its own error and the next
// store is still listed; a medium that is not there shows its install message.
#include "location_switch.h"

#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/shell.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"
#include "select_state.h"

namespace nimui {
namespace {

constexpr int kDriveLabel = 3233, kDriveArrow = 3214;
constexpr int kLocationSwitchErrorCaption = 1216, kNoticeCaption = 1424;
constexpr int kDriveCommand = 11000, kMaxDriveItems = 256, kDriveCell = 8;
// The drive search: one drive holding a certificate folder (a chooser when
// there are several), or every such drive as a list.
constexpr int kDriveSearch = 2, kDriveSearchList = 6;
// The token list's four entries; the listing's PIN buffer holds 128 characters.
constexpr int kUsbTokenSlots = 4, kUsbPinBack = 128;

HWND LocationSwitchList(HWND dialog) { return GetDlgItem(dialog, kCertListId); }
int LocationSwitchRowCount(HWND dialog) { return int(SendMessageA(LocationSwitchList(dialog), LVM_GETITEMCOUNT, 0, 0)); }
int FilterMode(int kind) { return kind != 1 ? 1 : 0; }
int ListMode(const SelectUserCertState* s) { return s->dialogKind == 16 || s->dialogKind == 32 ? 4 : 2; }
bool PrivateCaCode(int code) { return code == 101 || code == 120 || code == 213; }


void ResetSort(SelectUserCertState* s) {
  for (int32_t& v : s->sortStates) v = 16;
}

// The removable disk's caption names its drive only while that medium is in
// force: another medium gives it back the caption the dialog started with.
void PlainDriveLabel(HWND dialog) {
  HWND label = GetDlgItem(dialog, kDriveLabel);
  if (!label) return;
  const std::string plain = UiText(1155);
  char shown[128] = "";
  GetWindowTextA(label, shown, sizeof shown);
  if (plain == shown) return;
  SetWindowTextA(label, plain.c_str());
  FitLocationCaptions(dialog);
}

// Makes the location the medium in force.
void InForce(HWND dialog, SelectUserCertState* s, int location) {
  s->certLocation = location;
  if (location != 1) PlainDriveLabel(dialog);
}

void Prologue(HWND dialog, SelectUserCertState* s, int radio, int location, int status) {
  CheckLocationRadio(dialog, radio);
  FocusCheckedLocation(dialog, radio, s->focusPassword);
  ShowPasswordRow(location, s->dialogKind == 16, dialog, s->hInstance);
  InForce(dialog, s, location);
  ResetSort(s);
  FreeLocationLists(s);
  SetDlgItemTextA(dialog, kSelectionStatus, UiText(status).c_str());
  EmptyCertList(dialog);
}

void LocationSwitchSelectFirstRow(HWND dialog) {
  LVITEMA state{};
  state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(LocationSwitchList(dialog), LVM_SETITEMSTATE, 0, LPARAM(&state));
}

void Epilogue(HWND dialog, const SelectUserCertState* s) {
  LocationSwitchSelectFirstRow(dialog);
  if (s->focusPassword && !(IsSecKeyAvailable() && GetSecKeyStrokeOpt() == 0))
    SetFocus(GetDlgItem(dialog, kSelectionPassword));
}

void FocusPasswordIfAsked(HWND dialog, const SelectUserCertState* s) {
  if (s->focusPassword) SetFocus(GetDlgItem(dialog, kSelectionPassword));
}

// A medium that cannot be used is told; the medium in force stays.
int Unavailable(HWND dialog, const SelectUserCertState* s, int location) {
  DisplayNotAvaliableMsg(dialog, location, s->xaddr);
  TickMediumInForce(dialog, s);
  return -2;
}

struct LocationSwitchListing {
  int code = 0;
  char text[1024] = "";
};

// The drive of a switch: the argument, else the remembered one, else a search
// (mode 2: a drive holding certificates).
std::string FindDrive(HWND dialog, SelectUserCertState* s, const char* drive) {
  if (drive && *drive) return drive;
  if (s->rememberedDrive[0]) return std::string(s->rememberedDrive, strnlen(s->rememberedDrive, sizeof s->rememberedDrive));
  char found[128] = "";
  ZRQV_Get_RemovableDrive(dialog, kDriveSearch, found);
  return found;
}

void Remember(SelectUserCertState* s, const std::string& drive) {
  // The drive must fit its 8-byte cell whole; a longer text is not a drive.
  if (!plat::FillField(std::span(s->rememberedDrive), drive, plat::Overflow::Refuse)) s->rememberedDrive[0] = 0;
  plat::FillField(std::span(s->recoveryDrive), drive);
}

void SetDriveLabel(HWND dialog, const std::string& drive) {
  std::string root = drive.substr(0, drive.find('\\'));
  std::string label = UiText(1439) + " (" + root + ")";
  SetDlgItemTextA(dialog, kDriveLabel, label.c_str());
  FitLocationCaptions(dialog);  // the drive's name makes the caption wider
}

void ShowMenuAtArrow(HWND dialog, HMENU popup, int arrow) {
  RECT rc{};
  GetWindowRect(GetDlgItem(dialog, arrow), &rc);
  TrackPopupMenu(popup, TPM_LEFTALIGN | TPM_TOPALIGN, rc.right, rc.top, 0, dialog, nullptr);
}

}  // namespace

void TickMediumInForce(HWND dialog, const SelectUserCertState* s) {
  CheckLocationRadio(dialog, LocationRadio(s->certLocation));
}

int OnDlgCommandHardDisk(HWND dialog, SelectUserCertState* s, int kind) {
  if (kind == 6) {
    InForce(dialog, s, 0);
    CheckLocationRadio(dialog, 3048);
    return 0;
  }
  Prologue(dialog, s, 3048, 0, 1241);
  const int mode = FilterMode(kind), m = ListMode(s);
  const bool renewal = kind == 4 || kind == 5;
  HWND list = LocationSwitchList(dialog);
  if (!(renewal && PrivateCaCode(s->requestCode))) {
    LocationSwitchListing l;
    if (ZRQV_GetAcceptableCertDNListFromHard(mode, m, s->caDNList, s->strCAList, &s->item.hcl, &l.code, l.text) != 0)
      WarningBox(dialog, l.text, kLocationSwitchErrorCaption);
    else
      SetListViewPubItems_HARD_EX(list, s->item.hcl, LocationSwitchRowCount(dialog), 1);
  }
  if (!renewal || PrivateCaCode(s->requestCode)) {
    LocationSwitchListing l;
    if (ZRQV_GetAcceptableCertDNListFromHard_PRI(mode, s->caDNList, s->strCAList, &s->item.hpcl, &l.code, l.text) != 0)
      MessageBoxA(dialog, l.text, "Warning - TarvokCA", MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    else
      SetListViewPriItems_HARD_EX(list, nullptr, s->item.hpcl, LocationSwitchRowCount(dialog), 1);
  }
  if (kind == 1 || kind == 2) {
    LocationSwitchListing l;
    if (ZRQV30_Read_AcceptableNickNames(2, mode, s->caDNList, s->strCAList, &s->item.hcnnl, 0, &l.code, l.text) != 0)
      MessageBoxA(dialog, l.text, "Warning - ZRCA", MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    else
      SetListViewPriItems_HARD_EX(list, s->item.hcnnl, nullptr, LocationSwitchRowCount(dialog), 1);
  }
  if (!renewal) {
    LocationSwitchListing l;
    if (ZRQV_GetAcceptableCertDNListFromHard_InitechPRI(mode, s->caDNList, s->strCAList, &s->item.hocl, &l.code,
                                                        l.text) != 0)
      MessageBoxA(dialog, l.text, "Warning - Initech CA", MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    else
      SetListViewPriItems_HARD_EX(list, nullptr, s->item.hocl, LocationSwitchRowCount(dialog), 1);
  }
  Epilogue(dialog, s);
  return 0;
}

int OnDlgCommandRemovable(HWND dialog, SelectUserCertState* s, int kind, const char* driveArg) {
  if (kind == 6) {
    InForce(dialog, s, 1);
    CheckLocationRadio(dialog, 3049);
    s->recoveryDrive[0] = 0;
    std::string drive = FindDrive(dialog, s, driveArg);
    if (drive.empty()) {
      WarningBoxText(dialog, 20014, kNoticeCaption);
      FocusPasswordIfAsked(dialog, s);
      return 0;
    }
    Remember(s, drive);
    Prologue(dialog, s, 3049, 1, 1242);
    LocationSwitchSelectFirstRow(dialog);
    SetDriveLabel(dialog, drive);
    return 0;
  }
  Prologue(dialog, s, 3049, 1, 1242);
  std::string drive = FindDrive(dialog, s, driveArg);
  while (drive.empty()) {
    if (MessageBoxA(dialog, UiText(20127).c_str(), UiText(kNoticeCaption).c_str(),
                    MB_OKCANCEL | MB_ICONWARNING | MB_SYSTEMMODAL) != IDOK) {
      EmptyCertList(dialog);
      FocusPasswordIfAsked(dialog, s);
      return 0;
    }
    char found[128] = "";
    ZRQV_Get_RemovableDrive(dialog, kDriveSearch, found);
    drive = found;
  }
  Remember(s, drive);
  const int mode = FilterMode(kind);
  HWND list = LocationSwitchList(dialog);
  LocationSwitchListing l;
  const int rc = ZRQV_GetAcceptableCertKeysFromFile_Drv(drive.c_str(), mode, ListMode(s), s->caDNList, s->strCAList,
                                                        &s->item.fcl, &l.code, l.text);
  EmptyCertList(dialog);
  if (rc != 0) {
    WarningBox(dialog, l.text, kLocationSwitchErrorCaption);
    return 0;
  }
  SetListViewPubItems_FILE_EX(list, s->item.fcl, 0, 1);
  LocationSwitchListing p;
  if (ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv(drive.c_str(), mode, s->caDNList, s->strCAList, &s->item.fpcl,
                                                 &p.code, p.text) != 0)
    MessageBoxA(dialog, p.text, "Warning - TarvokCA", MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
  else
    SetListViewPriItems_FILE_EX(list, nullptr, s->item.fpcl, LocationSwitchRowCount(dialog), 1);
  if (kind == 1 || kind == 2) {
    LocationSwitchListing k;
    if (ZRQV30_GetAcceptableCertKeyFromFile(mode, s->caDNList, s->strCAList, drive.c_str(), &s->item.fcpl, &k.code,
                                            k.text) != 0) {
      if (k.code != 311 || LocationSwitchRowCount(dialog) == 0)
        MessageBoxA(dialog, k.text, "Warning - ZRCA", MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
    } else {
      SetListViewPriItems_FILE_EX(list, s->item.fcpl, nullptr, LocationSwitchRowCount(dialog), 1);
    }
  }
  Epilogue(dialog, s);
  SetDriveLabel(dialog, drive);
  return 0;
}

int OnDlgCommandRemovableMenu(HWND dialog, SelectUserCertState* s, int kind) {
  if (s->driveMenu) DestroyMenu(s->driveMenu);
  s->driveMenu = 0;
  s->driveMenuCount = 0;
  CheckDlgButton(dialog, 3049, BST_CHECKED);
  Prologue(dialog, s, 3049, 1, 1242);
  // The drives the menu offers are those the removable disk's own search
  // finds (holding a certificate folder), so that the menu, the radio, the
  // picture and the first list agree on what is a removable disk. With none
  // the removable disk asks for one, as its radio does.
  char found[256] = "";
  const int count = ZRQV_Get_RemovableDrive(dialog, kDriveSearchList, found);
  if (count <= 0 || !found[0]) return OnDlgCommandRemovable(dialog, s, kind);
  std::vector<std::string> drives;
  std::string_view rest(found, strnlen(found, sizeof found));
  while (!rest.empty() && int(drives.size()) < kMaxDriveItems) {
    const size_t comma = rest.find(',');
    std::string d(rest.substr(0, comma));
    // Each drive text stays within its 8-byte cell; a longer one is no drive.
    if (!d.empty() && d.size() < kDriveCell) drives.push_back(d);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (drives.empty()) return 0;
  if (drives.size() == 1) return OnDlgCommandRemovable(dialog, s, kind, drives[0].c_str());
  std::memset(s->driveTexts, 0, sizeof s->driveTexts);
  s->driveMenu = CreatePopupMenu();
  for (size_t i = 0; i < drives.size(); ++i) {
    plat::FillField(std::span(s->driveTexts[i]), drives[i], plat::Overflow::Refuse);
    SHFILEINFOA info{};
    std::string name = drives[i];
    if (SHGetFileInfoA(drives[i].c_str(), 0, &info, sizeof info, SHGFI_DISPLAYNAME) && info.szDisplayName[0])
      name = info.szDisplayName;
    const bool remembered = std::strncmp(s->rememberedDrive, drives[i].c_str(), kDriveCell) == 0;
    AppendMenuA(s->driveMenu, MF_STRING | (remembered ? MF_CHECKED : 0), UINT_PTR(kDriveCommand + int(i)),
                name.c_str());
  }
  s->driveMenuCount = int(drives.size());
  ShowMenuAtArrow(dialog, s->driveMenu, kDriveArrow);
  return 0;
}

int OnDlgCommandRemovableDrive(HWND dialog, int commandId, int, SelectUserCertState* s, int kind) {
  if (commandId < kDriveCommand || commandId >= kDriveCommand + s->driveMenuCount ||
      s->driveMenuCount > kMaxDriveItems)
    return -1;
  if (!s->driveMenu) return 0;
  const char* cell = s->driveTexts[commandId - kDriveCommand];
  std::string drive(cell, strnlen(cell, kDriveCell));
  plat::FillField(std::span(s->rememberedDrive), drive);
  OnDlgCommandRemovable(dialog, s, kind, drive.c_str());
  return 0;
}

int OnDlgCommandICCard(HWND dialog, SelectUserCertState* s, int kind) {
  if (kind == 6) {
    InForce(dialog, s, 2);
    CheckLocationRadio(dialog, 3050);
    return 0;
  }
  Prologue(dialog, s, 3050, 2, 1243);
  s->item.sccl = static_cast<SmartCardCertList*>(std::calloc(1, sizeof(SmartCardCertList)));
  if (!s->item.sccl) {
    WarningBoxText(dialog, 20016, kNoticeCaption);
    return 0;
  }
  // The log-on dialog reuses the caller's cached-PIN buffer when opOption asks
  // for it: a PIN in it is verified, an empty one receives the typed PIN. The
  // caption and the banner go to the card's PIN prompt, never into the PIN's
  // place, where a caption would be tried as the PIN (spending a try).
  const bool logOn = kind == 1;
  const int flag = logOn ? ((s->opOption >> 6) & 1) : 0;
  const char* password = logOn ? nullptr : s->givenPassword;
  char* pin = logOn ? static_cast<char*>(s->icCardLogOnOption) : s->icCardOption1;
  LocationSwitchListing l;
  const int rc = ZRQV_GetAcceptableCertKeysFromICCard(FilterMode(kind), s->caDNList, s->strCAList, s->item.sccl, flag,
                                                      password, pin, s->icCardOption2, s->bannerPath, s->xaddr, &l.code,
                                                      l.text);
  EmptyCertList(dialog);
  if (rc != 0) {
    WarningBox(dialog, l.text, kLocationSwitchErrorCaption);
    return 0;
  }
  SetListViewICCardItems_EX(LocationSwitchList(dialog), s->item.sccl, 0, 1);
  Epilogue(dialog, s);
  return 0;
}

int OnDlgCommandCSP(HWND dialog, SelectUserCertState* s, int kind) {
  // A system without the CSP services leaves the medium in force as it was:
  // its list, password row and tick.
  if (CheckClientSystemForCSP() == -1) {
    WarningBoxText(dialog, 20017, kLocationSwitchErrorCaption);
    TickMediumInForce(dialog, s);
    return -1;
  }
  ShowPasswordRow(3, s->dialogKind == 16, dialog, s->hInstance);
  EmptyCertList(dialog);
  InForce(dialog, s, 3);
  ResetSort(s);
  if (kind == 6) return 0;
  FreeLocationLists(s);
  SetDlgItemTextA(dialog, kSelectionStatus, UiText(1244).c_str());
  if (!s->cspName || !s->cspName[0]) {
    WarningBoxText(dialog, 20128, kLocationSwitchErrorCaption);
    return -1;
  }
  std::memset(s->cspName, 0, 256);
  ZRGUI_SelectCSP(dialog, s->cspName, 0, s->providerList1);
  LocationSwitchListing l;
  int rc;
  if (CheckVista(1) == 1 && kind == 2) {
    if (!GetpICSPSvr() && CSPVistaSvrInitialize() != 0) return -1;
    ZRQV_InitCSPDNList(&s->item.cspl);
    rc = ZRQV_GetAcceptableCertPriKeyHandlesFromCSP4Vista(s->cspName, 1, s->caDNList, s->strCAList, &s->item.cspl,
                                                          &l.code, l.text);
  } else {
    rc = ZRQV_GetAcceptableCertPriKeyHandlesFromCSP(s->cspName, FilterMode(kind), s->caDNList, s->strCAList,
                                                    &s->item.cspl, &l.code, l.text);
  }
  if (rc != 0 || !s->item.cspl) {
    WarningBox(dialog, l.text, kLocationSwitchErrorCaption);
    return -1;
  }
  SetListViewCSPItems_EX(LocationSwitchList(dialog), s->item.cspl, 0, 1);
  LocationSwitchSelectFirstRow(dialog);
  return s->item.cspl->nCount;
}

int OnDlgCommandUSBToken(HWND dialog, SelectUserCertState* s, int kind) {
  const int b = s->locationOptions;
  const int location = (b & 0x400) ? 6 : (b & 0x800) ? 7 : 5;
  if (kind == 6) {
    InForce(dialog, s, location);
    return 0;
  }
  if (ZRQV_IsUSBTokenAvailable(location) < 0) return Unavailable(dialog, s, location);
  Prologue(dialog, s, 3050, location, 1246);
  HWND wait = ZRGUI_Show_Info(ZRQV_GetLanguage(), dialog, UiText(10088).c_str());
  // With opOption 0x40 the listing hands the token's log-in PIN back here. It
  // goes into the listed entries' PIN slots, which the key cache reads and the
  // state's release wipes, and nowhere else.
  char pinBack[kUsbPinBack + 1] = "";
  LocationSwitchListing l;
  const int rc = ZRQV_GetAcceptableCertKeysFromUSBToken(FilterMode(kind), s->caDNList, s->strCAList, &s->usbTokenList,
                                                        s->opOption, pinBack, location, &l.code, l.text);
  if (rc == 0 && (s->opOption & 0x40) && pinBack[0]) {
    for (int i = 0; i < std::min(int(s->usbTokenList.nCount), kUsbTokenSlots); ++i)
      plat::FillField(s->usbTokenList.szTokenPIN[i], pinBack, plat::Overflow::Refuse, plat::Tail::Zero);
  }
  plat::Wipe(pinBack, sizeof pinBack);
  if (wait) DestroyWindow(wait);
  EmptyCertList(dialog);
  if (rc == -2 && ++s->pinFailCount >= s->limitPinNum && s->limitPinNum > 0) return -3;
  if (rc != 0) {
    WarningBox(dialog, l.text, kLocationSwitchErrorCaption);
    return -1;
  }
  SetListViewUSBTokenItems_EX(LocationSwitchList(dialog), &s->usbTokenList, 0, 1);
  Epilogue(dialog, s);
  return s->usbTokenList.nCount;
}

int OnDlgCommandPKCS11(HWND dialog, SelectUserCertState* s, int kind, int cloud) {
  const int radio = cloud ? 1018 : 3170, location = cloud ? 12 : 8;
  if (kind == 6) {
    CheckLocationRadio(dialog, radio);
    ShowPasswordRow(location, s->dialogKind == 16, dialog, s->hInstance);
    InForce(dialog, s, location);
    return 0;
  }
  const bool available = cloud ? ZRQV_IsSkarvelAvailable() != 0 : ZRQV_IsPKCS11Available() >= 0;
  if (!available) return Unavailable(dialog, s, location);
  Prologue(dialog, s, radio, location, cloud ? 1441 : 1245);
  if (!s->pkcs11Ctx) return -1;
  ZRQV_ClosePKCS11(s->pkcs11Ctx, nullptr, nullptr);
  if (cloud) {
    KTO_PKCS11_PROVIDER_INFO provider{};
    if (ZRQV_GetSkarvelProviderInfo(&provider) != 0 || KTO_PKCS11_SetProvider(s->pkcs11Ctx, &provider) != 0) return -1;
    // The provider copy leaves the initialisation text out, and the cloud
    // module refuses to open without it.
    std::memcpy(s->pkcs11Ctx->szInitData, provider.szInitData, sizeof s->pkcs11Ctx->szInitData);
  }
  LocationSwitchListing l;
  if (ZRQV_OpenPKCS11(s->pkcs11Ctx, dialog, &l.code, l.text) != 0) {
    WarningBox(dialog, l.text, kLocationSwitchErrorCaption);
    return -1;
  }
  if (ZRQV_GetAcceptableCertKeysFromPKCS11(s->pkcs11Ctx, FilterMode(kind), s->caDNList, s->strCAList, &s->pkcs11List,
                                           &l.code, l.text) != 0) {
    WarningBox(dialog, l.text, kLocationSwitchErrorCaption);
    FocusCheckedLocation(dialog, radio, 0);
    return -1;
  }
  SetListViewPKCS11Items_EX(LocationSwitchList(dialog), &s->pkcs11List, 0, 1);
  Epilogue(dialog, s);
  return s->pkcs11List.nCount;
}

int OnDlgCommandMobilePhone(HWND dialog, SelectUserCertState* s, int usage) {
  if (ZRQV_IsMobilePhoneAvailableEx(s->xaddr, 9) == 0) return Unavailable(dialog, s, 9);
  Prologue(dialog, s, 3172, 9, 1247);
  LocationSwitchListing l;
  ZRQV_InitMobilePhone(9, &l.code, l.text);
  const int rc = ZRQV_GetAcceptableCertKeysFromMobilePhone(usage != 1 ? 1 : 0, s->caDNList, s->strCAList,
                                                           &s->phoneList, &l.code, l.text);
  ZRQV_UninitMobilePhone(9);
  EmptyCertList(dialog);
  if (rc == -2) return -1;
  if (rc != 0) {
    WarningBox(dialog, l.text, kLocationSwitchErrorCaption);
    return -1;
  }
  SetListViewMobilePhoneItems_EX(LocationSwitchList(dialog), &s->phoneList, 0, 1);
  Epilogue(dialog, s);
  return s->phoneList.nCount;
}

int OnDlgCommandMPhoneMobiSign(HWND dialog, SelectUserCertState* s, int usage, CertKeyDerData** out) {
  CertKeyDerData** target = out ? out : s->ppCertKeyDerData;
  if (target && !*target) ZRQV_InitCertKeyDerData(target);
  // Asked before the switch: a relay that cannot be used leaves the medium in force.
  if (ZRQV_IsMobilePhoneAvailableEx(s->xaddr, 10) == 0) return Unavailable(dialog, s, 10);
  CheckLocationRadio(dialog, 3172);
  InForce(dialog, s, 10);
  EnableWindow(GetDlgItem(dialog, kSelectionPassword), FALSE);
  EmptyCertList(dialog);
  SetDlgItemTextA(dialog, kSelectionStatus, UiText(10118).c_str());
  LocationSwitchListing l;
  int rc;
  if (usage == 1)
    rc = MPhoneMobiSign_USAGE_LOGIN(int(intptr_t(dialog)), s, 1, &l.code, l.text);
  else if (usage == 2)
    rc = MPhoneMobiSign_USAGE_SIGN(int(intptr_t(dialog)), s, 2, &l.code, l.text);
  else
    return 0;
  if (rc == 0) return 0;
  if (rc == -2) SetDlgItemTextA(dialog, kSelectionStatus, UiText(20195).c_str());
  SetFocus(dialog);
  return -1;
}

}  // namespace nimui
