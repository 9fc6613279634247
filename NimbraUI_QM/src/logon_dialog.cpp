// The log-on certificate selection dialog: its two exports on sucLogOn, the
// court hand-over, LogOn_DlgProc with its first list, and the OK path that
// fetches the key and fills the session's cache when the options ask for it.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "balloon.h"
#include "cert_find.h"
#include "court.h"
#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"
#include "location_switch.h"
#include "password_dialogs.h"
#include "select_state.h"
#include "templates.h"

namespace nimui {
namespace {

// Runs the modal log-on certificate dialog and turns its end code into the exports' return value.
// SelectLogOn resets the shared state sucLogOn, copies the caller's arguments into it and opens
// the dialog, or hands over to the court branch. At start the dialog works out which locations are
// offered, builds the menus and fills the first list. Later commands switch the location, view or
// find a certificate, or confirm a row. Confirming reads the password, fetches the key record
// through the caller's out pointer and ends the dialog. Since sucLogOn and g_m are process-wide,
// the code relies on one log-on dialog at a time.
constexpr int kLogonDialogList = 3024, kLogonDialogPassword = 3013, kLogonDialogStatus = 3015, kLogonDialogGroup = 3237, kLogOn = 1;
// The longest random value that LogonDialogStoreRandom copies into a record's pRandom.
constexpr int kLogonDialogRandomBuffer = 40;
// Longest lengths, without the terminating null, that SelectLogOn accepts before it copies the
// strings with strcpy into the state.
constexpr size_t kLogonDialogCaTextMax = 65535, kLogonDialogPathMax = 1023;
constexpr char kMozilla[] = "MozillaWindowClass";

// Input state that sucLogOn does not hold; the memset in SelectLogOn leaves it alone, so its
// values carry over from one dialog to the next unless the code here resets them.
struct LogOnModule {
  // Set by WM_MOUSEACTIVATE and used up by the next mouse-only command, which tells a real click
  // from one raised by the keyboard.
  int mouseClickFlag = 0;
  // While set, the password field's content came from the on-screen keyboard and has to be read
  // with GetPwdFromVirKey.
  int virtualKeyboardUsed = 0;
  int firstPaintFocusRect = 0;
  // The value of GetSecKeyStrokeOpt, read after the protection is started;
  // LogonDialogRestartProtection acts on 4 alone.
  int keyStrokeOption = 0;
};
LogOnModule g_m;

// The destructor wipes the password on every way out of LogonDialogConfirm, early returns
// included.
struct LogonDialogPasswordBuffer {
  char text[128] = {};
  ~LogonDialogPasswordBuffer() { plat::Wipe(text, sizeof text); }
};

// The same test guards both reading the password through GetSecPassword and releasing the
// protection in LogonDialogDestroy, so the two stay in step.
bool LogonDialogKeyStrokeActive() {
  return IsSecKeyAvailable() && IsKeyStrokeAvailable(unsigned(g_m.keyStrokeOption)) && !IsZRNullKey();
}

// Releases the protection before starting it again on the password field. It is called after the
// field was emptied, after an empty password was refused and after the on-screen keyboard was
// started; for options other than 4 it does nothing.
void LogonDialogRestartProtection(HWND dialog) {
  if (g_m.keyStrokeOption != 4) return;
  ReleaseSecKeyStroke();
  InitSecKeyStroke(dialog, 1, kLogonDialogPassword);
}

void ErrorBox(HWND dialog, const char* text, const char* caption) {
  MessageBoxA(dialog, text, caption, MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
}

int LogonDialogRows(HWND dialog) { return int(SendDlgItemMessageA(dialog, kLogonDialogList, LVM_GETITEMCOUNT, 0, 0)); }

// The error code and message of one store's listing. Each store gets its own, so the message of
// one cannot show up under the caption of another.
struct LogonDialogListing {
  int code = 0;
  char text[1024] = "";
};

// The radio, the password row, the status text and an empty list for a medium.
void StartFill(HWND dialog, SelectUserCertState* s, int radio, int location, int status) {
  // Sets each of the six location radios explicitly, so the tick of the previous medium goes away
  // whatever it was.
  for (int id : {3048, 3049, 3050, 3170, 3172, 1018})
    CheckDlgButton(dialog, id, id == radio ? BST_CHECKED : BST_UNCHECKED);
  ShowPasswordRow(location, 0, dialog, s->hInstance);
  // From here on OK, Cancel and the list notifications work with this location, even if the
  // listing that follows fails.
  s->certLocation = location;
  SetDlgItemTextA(dialog, kLogonDialogStatus, UiText(status).c_str());
  SendDlgItemMessageA(dialog, kLogonDialogList, LVM_DELETEALLITEMS, 0, 0);
}

// The log-on list of the hard disk: the national, private-CA and key-database
// stores (the other vendor's store is not listed here).
void LogonDialogFillHardDisk(HWND dialog, SelectUserCertState* s) {
  // The three stores are listed independently: a failure shows its own message and the next store
  // is still tried, so the dialog can end up with the rows of one or two of them.
  StartFill(dialog, s, 3048, 0, 1241);
  HWND list = GetDlgItem(dialog, kLogonDialogList);
  LogonDialogListing n, p, k;
  if (ZRQV_GetAcceptableCertDNListFromHard(0, 2, s->caDNList, s->strCAList, &s->item.hcl, &n.code, n.text) != 0) {
    ErrorBox(dialog, n.text, UiText(1216).c_str());
  } else {
    // Runs on the finished list before its rows are made, as the rows are built from the same
    // s->item.hcl.
    ZRQV_CheckIdenticalHardCertDNFromList_NPKI(&s->item.hcl);
    SetListViewPubItems_HARD_EX(list, s->item.hcl, LogonDialogRows(dialog), 1);
  }
  if (ZRQV_GetAcceptableCertDNListFromHard_PRI(0, s->caDNList, s->strCAList, &s->item.hpcl, &p.code, p.text) != 0)
    ErrorBox(dialog, p.text, "Alert - TarvokCA");
  else
    SetListViewPriItems_HARD_EX(list, nullptr, s->item.hpcl, LogonDialogRows(dialog), 1);
  if (ZRQV30_Read_AcceptableNickNames(2, 0, s->caDNList, s->strCAList, &s->item.hcnnl, 0, &k.code, k.text) != 0)
    ErrorBox(dialog, k.text, "Alert - ZRCA");
  else
    SetListViewPriItems_HARD_EX(list, s->item.hcnnl, nullptr, LogonDialogRows(dialog), 1);
}

// The log-on list of a removable drive; the key database's 311 (no database
// on the drive) is silent when the list already has rows.
void LogonDialogFillRemovable(HWND dialog, SelectUserCertState* s) {
  StartFill(dialog, s, 3049, 1, 1242);
  char drive[128] = "";
  // Asks again until a drive is given. Cancel in the message box leaves the dialog open on
  // location 1 with an empty list.
  while (!drive[0]) {
    ZRQV_Get_RemovableDrive(dialog, 2, drive);
    if (drive[0]) break;
    if (MessageBoxA(dialog, UiText(20127).c_str(), UiText(1424).c_str(), MB_OKCANCEL | MB_ICONWARNING) != IDOK) {
      SendDlgItemMessageA(dialog, kLogonDialogList, LVM_DELETEALLITEMS, 0, 0);
      return;
    }
  }
  // A drive text too long for the field is refused rather than cut, and nothing is remembered
  // then; the listing below still uses the full text.
  if (!plat::FillField(std::span(s->rememberedDrive), drive, plat::Overflow::Refuse)) s->rememberedDrive[0] = 0;
  HWND list = GetDlgItem(dialog, kLogonDialogList);
  LogonDialogListing n, p, k;
  if (ZRQV_GetAcceptableCertKeysFromFile_Drv(drive, 0, 2, s->caDNList, s->strCAList, &s->item.fcl, &n.code,
                                             n.text) != 0) {
    ErrorBox(dialog, n.text, UiText(1216).c_str());
    // Unlike on the hard disk, a failure of this first listing ends the fill, and the other two
    // stores of the drive are not read.
    return;
  }
  SetListViewPubItems_FILE_EX(list, s->item.fcl, 0, 1);
  if (ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv(drive, 0, s->caDNList, s->strCAList, &s->item.fpcl, &p.code,
                                                 p.text) != 0)
    ErrorBox(dialog, p.text, "Alert - TarvokCA");
  else
    SetListViewPriItems_FILE_EX(list, nullptr, s->item.fpcl, LogonDialogRows(dialog), 1);
  if (ZRQV30_GetAcceptableCertKeyFromFile(0, s->caDNList, s->strCAList, drive, &s->item.fcpl, &k.code, k.text) !=
      0) {
    if (k.code != 311 || LogonDialogRows(dialog) == 0) ErrorBox(dialog, k.text, "Alert - ZRCA");
  } else {
    SetListViewPriItems_FILE_EX(list, s->item.fcpl, nullptr, LogonDialogRows(dialog), 1);
  }
}

// The offer of argument 15 on the location buttons (log-on's own bit table).
void ApplyOffer(HWND dialog, SelectUserCertState* s) {
  // A reference, so each assignment to loc below changes the start location in the state, which
  // FirstList and the radios then follow.
  int& loc = s->certLocation;
  // No offer, which includes option words with the top bit set, as they were turned into a
  // negative int32_t. The buttons stay as the template has them, and start locations 4 to 7, 9 and
  // 10 fall back to the hard disk.
  if (s->locationOptions <= 0) {
    if (loc == 4 || loc == 5 || loc == 6 || loc == 7 || loc == 9 || loc == 10) loc = 0;
  } else {
    // Everything is switched off first, so a button is enabled only if one of the bits tested
    // below asks for it.
    EnableControls(dialog, {3020, 3021, 3022, 3048, 3049, 3050, 3169, 3170, 3171, 3172, 1018, 1020, 3214}, false);
    ShowWindow(GetDlgItem(dialog, 3214), SW_HIDE);
    // The value 1 offers just the start location, by turning it into its bit. With location 1 the
    // options become 0x20, which enables 3021, 3049 and the arrow 3214; a location outside 0 to 12
    // gives 0x10, the hard disk.
    if (s->locationOptions == 1) {
      static constexpr int kBits[] = {0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400,
                                      0x800, 0x1000, 0x6000, 0x4000, 0x10, 0x8000};
      s->locationOptions = loc >= 0 && loc <= 12 ? kBits[loc] : 0x10;
    }
    const int b = s->locationOptions;
    if (b & 0x10) EnableControls(dialog, {3020, 3048}, true);
    if (b & 0x20) {
      EnableControls(dialog, {3021, 3049, 3214}, true);
      ShowWindow(GetDlgItem(dialog, 3214), SW_SHOW);
    }
    // The storage-token button stands for several locations: 0x40 and 0x80 are 2 and 3 in the
    // table above, and 0x200, 0x400 and 0x800 are 5, 6 and 7. One of these bits is enough to
    // enable it.
    if (b & (0xC0 | 0xE00)) EnableControls(dialog, {3022, 3050}, true);
    if (b & 0x1100) EnableControls(dialog, {3169, 3170}, true);
    if (b & 0x6000) EnableControls(dialog, {3171, 3172}, true);
    if (b & 0x8000) EnableControls(dialog, {1018, 1020}, true);
    if (loc == 4) loc = 0;
    // Cleared after the button tests, so 0x100 still counts for 3169 and 3170 but is gone when the
    // menus are built from the options.
    s->locationOptions &= ~0x100;
  }
  // A start on PKCS#11 needs both the caller's context and an available module; without either the
  // dialog starts on the hard disk.
  if (loc == 8 && (!s->pkcs11Ctx || ZRQV_IsPKCS11Available() < 0)) loc = 0;
  if ((loc == 9 || loc == 10) && ZRQV_IsMobilePhoneAvailable(loc) == 0) loc = 0;
}

// The first list of the start location; the end code to raise, 0 for none.
int FirstList(HWND dialog, SelectUserCertState* s) {
  // Locations without a case, such as 11, start with no list and the dialog stays open.
  switch (s->certLocation) {
    case 0: LogonDialogFillHardDisk(dialog, s); break;
    case 1: LogonDialogFillRemovable(dialog, s); break;
    case 2: OnDlgCommandICCard(dialog, s, kLogOn); break;
    case 3: OnDlgCommandCSP(dialog, s, kLogOn); break;
    case 5: case 6: case 7:
      // Result -3 is turned into end code -5, the same code that LogonDialogCommand gives when the
      // PIN tries are used up.
      if (OnDlgCommandUSBToken(dialog, s, kLogOn) == -3) return -5;
      break;
    case 8: OnDlgCommandPKCS11(dialog, s, kLogOn); break;
    case 12: OnDlgCommandPKCS11(dialog, s, kLogOn, 1); break;
    case 9: OnDlgCommandMobilePhone(dialog, s, kLogOn); break;
    case 10:
      // Here the switch itself can deliver the record into the caller's pointer. On 0 there is
      // nothing left to choose, and the dialog ends with IDOK while it is still being initialised.
      if (OnDlgCommandMPhoneMobiSign(dialog, s, kLogOn, s->ppCertKeyDerData) == 0) return IDOK;
      break;
    default: break;
  }
  return 0;
}

// The order matters: ApplyOffer settles the location and the options that the decoration, the
// column widths, the menus and the first list read. The first row is selected only after the list
// is filled.
void LogonDialogInitDialog(HWND dialog, SelectUserCertState* s) {
  SubclassLocationRadios(dialog, kLogonDialogGroup);
  CreateInfoBalloon(dialog);
  CreateCapslockBalloon(dialog, kLogonDialogPassword, 10057, 10058);
  HWND field = GetDlgItem(dialog, kLogonDialogPassword);
  if (GetAvailableVKey()) {
    RECT rc{}, wr{};
    GetClientRect(field, &rc);
    GetWindowRect(field, &wr);
    POINT at{wr.left, wr.top};
    ScreenToClient(dialog, &at);
    // Narrows the field by 25 pixels to leave room for the keyboard button 1016. The size comes
    // from the client area: 120 by 16 becomes 95 by 20.
    MoveWindow(field, at.x, at.y, rc.right - rc.left - 25, rc.bottom - rc.top + 4, TRUE);
  } else {
    ShowWindow(GetDlgItem(dialog, 1016), SW_HIDE);
    EnableWindow(GetDlgItem(dialog, 1016), FALSE);
  }
  if (IsSecKeyAvailable() && !IsZRNullKey()) {
    InitSecKeyStroke(dialog, 1, kLogonDialogPassword);
    // Read only after InitSecKeyStroke. LogonDialogKeyStrokeActive depends on this value, so
    // before this point it cannot tell whether the protection is running.
    g_m.keyStrokeOption = GetSecKeyStrokeOpt();
  }
  g_m.mouseClickFlag = 0;
  g_m.firstPaintFocusRect = 1;
  ApplyOffer(dialog, s);
  DecorateSelectionDialog(dialog, s);
  SetWindowTextA(dialog, UiText(1219).c_str());
  SetDlgItemTextA(dialog, kLogonDialogStatus, UiText(10089).c_str());
  const bool wide = s->locationOptions > 0 && (s->locationOptions & 0x8000);
  HWND list = GetDlgItem(dialog, kLogonDialogList);
  SetListViewColumn4(s->hInstance, list, 1221, 95, 1222, wide ? 205 : 130, 1223, 75, 1224, wide ? 100 : 80);
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // The session's cache: the utility names it from the address and this
  // process's id (the "address:pid" form), the name CacheCertKey fills. The
  // old form has no address, and an empty name would empty every session's
  // cache: without one nothing is deleted.
  if (s->xaddr && *s->xaddr) DeleteCacheFile(s->xaddr, 0);

  CreateSecurityTokenMenu(s->hInstance, dialog, &s->securityTokenMenu, &s->securityTokenPopup, s->locationOptions);
  CreateStorageTokenMenu(s->hInstance, dialog, &s->storageTokenMenu, &s->storageTokenPopup, s->locationOptions);
  CreatePhoneMenu(s->hInstance, dialog, &s->phoneMenu, &s->phonePopup, s->locationOptions, s->phoneMenuOrder);
  // When CheckPCSC returns nonzero, a start on the IC card moves to location 3, provided the
  // caller's options offer it with 0x80.
  if (s->certLocation == 2 && CheckPCSC() != 0 && s->locationOptions > 0 && (s->locationOptions & 0x80))
    s->certLocation = 3;
  bool any = false;
  for (int id : {3048, 3049, 3050, 3170, 3172, 1018}) any = any || IsWindowEnabled(GetDlgItem(dialog, id));
  // With no location radio enabled the user could choose nothing, so the dialog ends with -8
  // before a list is read.
  if (!any) return void(EndDialog(dialog, -8));
  const int end = FirstList(dialog, s);
  if (end) return void(EndDialog(dialog, end));
  if (LogonDialogRows(dialog) > 0) {
    LVITEMA state{};
    state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageA(list, LVM_SETITEMSTATE, 0, LPARAM(&state));
  }
  FocusCheckedLocation(dialog, 3048, 0);
}

// Also reached when the dialog ends during initialisation, since WM_DESTROY follows every end of
// the dialog.
void LogonDialogDestroy(HWND dialog) {
  RestoreLocationRadios(dialog);
  if (LogonDialogKeyStrokeActive()) ReleaseSecKeyStroke();
  if (GetAvailableVKey()) FinalVirKeyBrd();
  g_m.firstPaintFocusRect = 0;
}

// A value that does not fit is refused whole rather than cut: 40 bytes are copied, 41 leave the
// record as it was. nRandomLen changes only together with the bytes.
void LogonDialogStoreRandom(CertKeyDerData* record, const unsigned char* data, int length) {
  if (!record || !record->pRandom || !data || length <= 0 || length > kLogonDialogRandomBuffer) return;
  std::memcpy(record->pRandom, data, size_t(length));
  record->nRandomLen = length;
}

// OK: the chosen row's key with the password; the cache when asked for.
void LogonDialogConfirm(HWND dialog, SelectUserCertState* s) {
  HWND list = GetDlgItem(dialog, kLogonDialogList);
  char user[128] = "", issuerCN[128] = "", storeType[128] = "", dn[1024] = "";
  const int row = GetListViewSelectedItem(list, nullptr, user, nullptr, nullptr, issuerCN, dn, storeType, sizeof dn);
  // -1 and the other negative results have different notices; in both cases the dialog stays open.
  if (row == -1) return Notice(dialog, 20124);
  if (row < 0) return Notice(dialog, 20019);
  const int loc = s->certLocation;
  LogonDialogPasswordBuffer pwd;
  // Locations 8 and 12 take no password from the field; ZRQV_LoginPKCS11 handles the log-in
  // further down, with this dialog as its window.
  if (loc != 8 && loc != 12) {
    HWND field = GetDlgItem(dialog, kLogonDialogPassword);
    if (LogonDialogKeyStrokeActive() && !g_m.virtualKeyboardUsed) {
      GetSecPassword(field, pwd.text, sizeof pwd.text);
    } else if (g_m.virtualKeyboardUsed) {
      // The on-screen keyboard takes precedence over the protected field, and its flag is used up
      // by this read, so a second OK reads the field the other way unless that keyboard is used
      // again.
      GetPwdFromVirKey(field, pwd.text, sizeof pwd.text);
      g_m.virtualKeyboardUsed = 0;
    } else {
      GetWindowTextA(field, pwd.text, sizeof pwd.text);
    }
    pwd.text[sizeof pwd.text - 1] = 0;
    // Location 3 may go on without a password, as its fetch below is not given one.
    if (!*pwd.text && loc != 3) {
      Notice(dialog, 20125);
      LogonDialogRestartProtection(dialog);
      return;
    }
  }
  CertKeyDerData** out = s->ppCertKeyDerData;
  // Starting at -1 sends a location without a case below into the failure path instead of ending
  // the dialog as a success.
  int code = 0, result = -1;
  char text[1024] = "";
  switch (loc) {
    case 0:
      result = GetCertKeyDerData_HARDEx(user, issuerCN, dn, storeType, 2, pwd.text, s->item.hcl, s->item.hcnnl,
                                        s->item.hpcl, nullptr, out, &code, text);
      break;
    case 1:
      result = GetCertKeyDerData_FILE(user, issuerCN, dn, pwd.text, 2, s->item.fcl, s->item.fcpl, s->item.fpcl, out,
                                      &code, text);
      break;
    case 2: {
      result = GetCertKeyDerData_ICCARD(user, issuerCN, dn, pwd.text, s->item.sccl, out, &code, text);
      CertKeyDerData* record = out ? *out : nullptr;
      if (result >= 0 && record && s->item.sccl) {
        const int e = GetMatchedListIndex_ICCARD(s->item.sccl, record->szSubjectDN, record->szIssuerDN);
        if (e >= 0 && e < 12 && s->item.sccl->nExtraLen[e] > 0) LogonDialogStoreRandom(record, s->item.sccl->extraDER[e], 20);
      }
      break;
    }
    case 3: result = GetCertKeyDerData_CSP(user, issuerCN, dn, s->item.cspl, out, &code, text); break;
    case 4: result = GetCertKeyDerData_VSC(user, issuerCN, dn, nullptr, out, pwd.text, &code, text); break;
    case 5: case 6: case 7:
      result = GetCertKeyDerData_USBToken(user, issuerCN, dn, pwd.text, &s->usbTokenList, out, &code, text);
      break;
    case 8: case 12: {
      // Without a log-in no fetch is tried. The PIN is wiped from the context, a message appears
      // only if the library gave one, and the dialog stays open.
      if (ZRQV_LoginPKCS11(s->pkcs11Ctx, dialog, &code, text) != 0) {
        if (s->pkcs11Ctx) plat::Wipe(s->pkcs11Ctx->szPin, sizeof s->pkcs11Ctx->szPin);
        if (*text) ErrorBox(dialog, text, UiText(1216).c_str());
        return;
      }
      result = GetCertKeyDerData_PKCS11(user, issuerCN, dn, nullptr, &s->pkcs11List, out, &code, text);
      CertKeyDerData* record = out ? *out : nullptr;
      if (result >= 0 && record) {
        unsigned char* value = nullptr;
        int length = 0;
        ZRQV_GetRandomFromPKCS11(s->pkcs11Ctx, record->pSignKeyId, record->nSignKeyIdLen, &value, &length, &code,
                                 text);
        if (value && length > 0) LogonDialogStoreRandom(record, value, length);
        // The value was allocated by the library and is released here; LogonDialogStoreRandom has
        // already made the record's own copy.
        if (value) KTO_MemFree(value);
      }
      break;
    }
    case 9: result = GetCertKeyDerData_MobilePhone(user, issuerCN, dn, pwd.text, &s->phoneList, out, &code, text); break;
    default: break;
  }
  CertKeyDerData* record = out ? *out : nullptr;
  if (result < 0) {
    plat::Wipe(pwd.text, sizeof pwd.text);
    // A failed fetch may have left a record behind. It is freed and the caller's pointer is set to
    // null, so neither a retry nor the caller meets a dangling pointer.
    if (record) {
      ZRQV_FreeCertKeyDerData(record);
      *out = nullptr;
    }
    ErrorBox(dialog, text, UiText(1216).c_str());
    if (result != -2) return;
    // Only -2 counts against the password limit; other failures just return to the dialog. With a
    // limit of 3, the third -2 ends it with -3, while a limit of 0 ends it at the first.
    if (++s->certPasswordFailCount >= s->limitCertPassword) {
      FreeLocationBitmaps(&s->buttonImages);
      EndDialog(dialog, -3);
      return;
    }
    SetDlgItemTextA(dialog, kLogonDialogPassword, "");
    LogonDialogRestartProtection(dialog);
    return;
  }
  // Both bits 0x20 and 0x40 must be set, so 0x20 alone caches nothing, and the location must also
  // be covered by the cache mask.
  if (record && (s->opOption & 0x60) == 0x60 && IsSecOptAppliedCertLocation(s->cacheLocationMask, loc)) {
    // The password reaches the record only for the cache, and leaves it after.
    plat::FillField(std::span(record->szPassword), pwd.text, plat::Overflow::Cut);
    CacheCertKey(s, record->szSubjectDN, record->szIssuerDN);
  }
  if (record) plat::Wipe(record->szPassword, sizeof record->szPassword);
  plat::Wipe(pwd.text, sizeof pwd.text);
  FreeLocationBitmaps(&s->buttonImages);
  EndDialog(dialog, IDOK);
}

// The status line shows text 10158 while the certificate is viewed and then gets its former text
// back, which is why that is read before the first change.
void LogonDialogView(HWND dialog, SelectUserCertState* s) {
  const int row =
      GetListViewSelectedItem(GetDlgItem(dialog, kLogonDialogList), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  if (row < 0) return Notice(dialog, row == -1 ? 20124 : 20019);
  char kept[1024] = "";
  GetDlgItemTextA(dialog, kLogonDialogStatus, kept, sizeof kept);
  SetDlgItemTextA(dialog, kLogonDialogStatus, UiText(10158).c_str());
  OnCommandView(dialog, s);
  SetDlgItemTextA(dialog, kLogonDialogStatus, kept);
}

// Result 0 means that the find has completed the selection, and the dialog ends as after OK.
// Otherwise the message goes to both a box and the status line, and a negative result also frees a
// record left in the caller's pointer.
void LogonDialogFind(HWND dialog, SelectUserCertState* s) {
  char error[1024] = "";
  const int result = OnCommandFind(dialog, error, nullptr, s);
  if (result == 0) return void(EndDialog(dialog, IDOK));
  MessageBoxA(dialog, error, UiText(1216).c_str(), MB_OK);
  SetDlgItemTextA(dialog, kLogonDialogStatus, error);
  if (result < 0 && s->ppCertKeyDerData && *s->ppCertKeyDerData) {
    ZRQV_FreeCertKeyDerData(*s->ppCertKeyDerData);
    *s->ppCertKeyDerData = nullptr;
  }
  // This result shares the failure count with OK: with a limit of 3, two refused passwords there
  // and one here end the dialog.
  if (result == 37752 && ++s->certPasswordFailCount >= s->limitCertPassword) {
    FreeLocationBitmaps(&s->buttonImages);
    EndDialog(dialog, -3);
  }
}

// The icons, radios and arrows of five locations. Radio buttons also send a click when the arrow
// keys move between them, and acting on that would switch the medium, and perhaps ask for a PIN,
// while the user is only passing by.
bool LogonDialogMouseOnly(int id) {
  switch (id) {
    case 3020: case 3048: case 3213: case 3021: case 3049: case 3214: case 3022: case 3050: case 3215:
    case 3169: case 3170: case 3216: case 3171: case 3172: case 3217:
      return true;
    default:
      return false;
  }
}

INT_PTR LogonDialogCommand(HWND dialog, SelectUserCertState* s, WPARAM wp, LPARAM lp) {
  const int id = LOWORD(wp);
  if (LogonDialogMouseOnly(id)) {
    if (!g_m.mouseClickFlag) return TRUE;
    g_m.mouseClickFlag = 0;
  }
  // 1018 and 1020 are not in the mouse-only list, so they answer to other keys too; only a click
  // raised while an arrow key is held down is dropped.
  if ((id == 1018 || id == 1020) && (GetKeyState(VK_LEFT) < 0 || GetKeyState(VK_RIGHT) < 0 ||
                                     GetKeyState(VK_UP) < 0 || GetKeyState(VK_DOWN) < 0))
    return TRUE;
  switch (id) {
    case 3073: LogonDialogView(dialog, s); return TRUE;
    case 3223: OnCommandDel(dialog, s); return TRUE;
    case 3224: LogonDialogFind(dialog, s); return TRUE;
    case 1017: case IDCANCEL:
      // Done before the dialog ends, while s->item.cspl still belongs to the location in force.
      if (s->certLocation == 3) CertKeyDataFree_CSP(s->item.cspl, 0, 0);
      FreeLocationBitmaps(&s->buttonImages);
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    case 1016:
      g_m.virtualKeyboardUsed = StartVirKeyBrdOnEdit(dialog, s, kLogonDialogPassword) == 1;
      LogonDialogRestartProtection(dialog);
      return TRUE;
    case kLogonDialogPassword:
      // Going back to the field by hand discards what the on-screen keyboard entered, so that
      // LogonDialogConfirm does not read typed text as that keyboard's input.
      if (HIWORD(wp) == EN_SETFOCUS && g_m.virtualKeyboardUsed) {
        g_m.virtualKeyboardUsed = 0;
        SetDlgItemTextA(dialog, kLogonDialogPassword, "");
      }
      return TRUE;
    case 3050: case 3022: case 1192:
      // Storage-token PIN tries used up end the dialog.
      if ((id == 1192 ? OnDlgCommandUSBToken(dialog, s, kLogOn) : OnDlgCommandStorageToken(dialog, s, kLogOn)) ==
          -3) {
        FreeLocationBitmaps(&s->buttonImages);
        EndDialog(dialog, -5);
      }
      return TRUE;
    case IDOK: case 1007:
      // While a location radio has the focus, OK means choosing that location. The code then
      // leaves the switch and lets OnLocationCommand handle it, with 1007 passed on as IDOK.
      if (!LocationRadioHasFocus()) {
        LogonDialogConfirm(dialog, s);
        return TRUE;
      }
      break;
    default: break;
  }
  int result = 0;
  // Taken before the call, so that only a failure counted by this command ends the dialog. With a
  // limit of 3, going from 2 to 3 gives -5, while a count that was already 3 and did not change
  // does not.
  const int failsBefore = s->pinFailCount;
  if (!OnLocationCommand(dialog, s, kLogOn, id == 1007 ? IDOK : wp, lp, &result)) return TRUE;
  // The storage-token menu (its arrow, or OK on its radio) can use up the PIN tries too.
  if (PinTriesUsedUpBy(s, failsBefore)) {
    FreeLocationBitmaps(&s->buttonImages);
    EndDialog(dialog, -5);
  } else if (result) {
    EndDialog(dialog, IDOK);
  }
  return TRUE;
}

// Works on sucLogOn directly, so it needs no pointer from DialogBoxParamA. WM_INITDIALOG returns
// FALSE to keep the focus that FocusCheckedLocation has set.
INT_PTR CALLBACK LogOn_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  SelectUserCertState* s = &sucLogOn;
  switch (msg) {
    case WM_INITDIALOG: LogonDialogInitDialog(dialog, s); return FALSE;
    case WM_DESTROY: LogonDialogDestroy(dialog); return FALSE;
    case WM_SHOWWINDOW:
      // SelectLogOn drops a Mozilla window as owner, and without an owner nothing keeps the dialog
      // above the browser; the topmost style does that instead.
      if (CheckValidWebBrowser(GetForegroundWindow(), kMozilla, "") > 0)
        SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      FocusCheckedLocation(dialog, 3048, 0);
      return FALSE;
    case WM_PAINT:
      PaintBanner(dialog, s->bannerPath);
      // Done once, at the first paint, because a rectangle drawn before the controls are painted
      // would be lost.
      if (g_m.firstPaintFocusRect) {
        g_m.firstPaintFocusRect = 0;
        SendMessageA(dialog, kDrawFocusMessage, kLogonDialogGroup, 0);
      }
      return TRUE;
    case WM_MOUSEACTIVATE:
      g_m.mouseClickFlag = 1;
      // A dialog procedure hands back a message result through DWLP_MSGRESULT; 1 is MA_ACTIVATE,
      // which activates the window and still delivers the click.
      SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_DRAWITEM: return DrawLocationButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lp), int(wp), s);
    case WM_NOTIFY:
      OnListViewNotify(dialog, reinterpret_cast<NMHDR*>(lp), int(wp), s->certLocation, nullptr, s);
      return TRUE;
    case kDrawFocusMessage: DrawFocusRectangle(dialog, int(wp)); return TRUE;
    case kEraseFocusMessage: EraseFocusRectangle(dialog, int(wp)); return TRUE;
    case WM_COMMAND: return LogonDialogCommand(dialog, s, wp, lp);
    default: return FALSE;
  }
}

int SelectLogOn(WORD language, HWND owner, CANameNode* caDNList, int limitPassword, int limitPin,
                void* viewerOption, const char* dsIp, const char* bannerPath, char* cspName, CertKeyDerData** out,
                char* filePath, int* location, int cacheLocationMask, unsigned opOption, unsigned locationOptions,
                const char* cachedPin, const char* pinCaption, const char* xaddr, const char* caList,
                KTO_PKCS11_CTX* pkcs11Ctx, const char* providerList2, const char* providerList1,
                int phoneMenuOrder) {
  SelectUserCertState* s = &sucLogOn;
  ZRQV_SetLanguage(language);
  // These checks must stay ahead of the strcpy calls below, which do not check lengths. A null
  // caList is refused with -7, while a null bannerPath is allowed.
  if (!caList || std::strlen(caList) > kLogonDialogCaTextMax || (bannerPath && std::strlen(bannerPath) > kLogonDialogPathMax)) return -7;
  // Drops everything from an earlier call, failure counts included. The pointers stored below are
  // borrowed from the caller and must stay valid until the dialog has ended.
  std::memset(s, 0, sizeof *s);
  s->hInstance = ModuleHandle();
  s->caDNList = caDNList;
  s->limitCertPassword = limitPassword;
  s->limitPinNum = limitPin;
  s->viewerOption = viewerOption;
  s->ds_ip = dsIp;
  if (bannerPath) {
    std::strcpy(s->bannerPath, bannerPath);
    GetSkinFolder(s->skinFolder, bannerPath);
  }
  s->cspName = cspName;
  s->ppCertKeyDerData = out;
  s->certLocation = location ? *location : 0;
  s->cacheLocationMask = cacheLocationMask;
  s->opOption = int32_t(opOption);
  s->locationOptions = int32_t(locationOptions);
  s->icCardOption1 = const_cast<char*>(cachedPin);
  s->icCardOption2 = pinCaption;
  s->icCardLogOnOption = const_cast<char*>(cachedPin);
  s->xaddr = xaddr;
  std::strcpy(s->strCAList, caList);
  s->pkcs11Ctx = pkcs11Ctx;
  s->providerList2 = providerList2;
  s->providerList1 = providerList1;
  s->phoneMenuOrder = phoneMenuOrder;
  s->requestCode = s->dialogKind = kLogOn;
  for (int& sort : s->sortStates) sort = 16;
  s->listIdle = 1;

  // A Mozilla-family browser window is no owner for the dialog.
  if (CheckValidWebBrowser(owner, kMozilla, "") > 0) owner = 0;
  INT_PTR end;
  if (IsCourtCert(caDNList)) {
    end = CourtLogOnBranch(owner, s, language);
  } else {
    const bool wide = int32_t(locationOptions) > 0 && (locationOptions & 0x8000);
    end = DialogBoxParamA(s->hInstance, MAKEINTRESOURCEA(wide ? kSelectDialogCloud : kSelectDialog), owner,
                          LogOn_DlgProc, 0);
  }
  // Written back after a cancel or a failure as well, so the caller learns the last location in
  // force.
  if (location) *location = s->certLocation;
  // The caller's buffer must have room for the whole FilePath; it is left untouched when no path
  // was set.
  if (filePath && s->FilePath[0]) std::strcpy(filePath, s->FilePath);
  FreeSelectUserCertLists(s);
  if (s->driveMenu) DestroyMenu(s->driveMenu);
  for (HMENU menu : {s->securityTokenMenu, s->storageTokenMenu, s->phoneMenu})
    if (menu) DestroyMenu(menu);
  // The state outlives this call, so the destroyed handles are cleared from it.
  s->driveMenu = s->securityTokenMenu = s->storageTokenMenu = s->phoneMenu = 0;
  switch (end) {
    case IDOK: return 0;
    case IDCANCEL: return -1;
    // DialogBoxParamA gives -1 when the dialog cannot be created. That becomes -7, because -1 is
    // what the caller gets for a cancel.
    case -1: return -7;
    case -2: case -3: case -4: case -5: case -8: return int(end);
    // An end code the dialog does not give is no chosen record.
    default: return -1;
  }
}

}  // namespace
}  // namespace nimui

using namespace nimui;

// The two unnamed int parameters are accepted for the signature and ignored.
UI_API int ZRGUI_Select_Cert_LogOnEx(WORD language, HWND owner, CANameNode* caDNList, int limitPassword,
                                     int limitPin, void* viewerOption, const char* dsIp, const char* bannerPath,
                                     char* cspName, CertKeyDerData** out, char* filePath, int* location,
                                     int cacheLocationMask, unsigned opOption, unsigned locationOptions,
                                     const char* cachedPin, const char* pinCaption, const char* xaddr,
                                     const char* caList, KTO_PKCS11_CTX* pkcs11Ctx, int, const char* providerList2,
                                     const char* providerList1, int, int phoneMenuOrder) {
  return plat::Guarded(-1, [&] {
    return SelectLogOn(language, owner, caDNList, limitPassword, limitPin, viewerOption, dsIp, bannerPath, cspName,
                       out, filePath, location, cacheLocationMask, opOption, locationOptions, cachedPin, pinCaption,
                       xaddr, caList, pkcs11Ctx, providerList2, providerList1, phoneMenuOrder);
  });
}

// The shorter form sets the PIN limit to 3 and passes no PKCS#11 context, so in ApplyOffer a start
// location of 8 falls back to the hard disk.
UI_API int ZRGUI_Select_Cert_LogOn(WORD language, HWND owner, CANameNode* caDNList, int limitPassword,
                                   void* viewerOption, const char* dsIp, const char* bannerPath, char* cspName,
                                   CertKeyDerData** out, char* filePath, int* location, int cacheLocationMask,
                                   unsigned opOption, unsigned locationOptions, const char* cachedPin,
                                   const char* pinCaption) {
  return ZRGUI_Select_Cert_LogOnEx(language, owner, caDNList, limitPassword, 3, viewerOption, dsIp, bannerPath,
                                   cspName, out, filePath, location, cacheLocationMask, opOption, locationOptions,
                                   cachedPin, pinCaption, "", "", nullptr, 0, nullptr, nullptr, 0, 0);
}
