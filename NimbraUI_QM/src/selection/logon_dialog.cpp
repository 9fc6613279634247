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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "balloon.h"
#include "cert_find.h"
#include "court.h"
#include "decoration.h"
#include "device_entry.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"
#include "location_switch.h"
#include "password_dialogs.h"
#include "select_state.h"
#include "selection_dialog.h"
#include "templates.h"

namespace nimui {
namespace {

// Lets the user pick a log-on certificate and gives back its key record in *out. SelectLogOn
// checks the text lengths, fills the static state sucLogOn and either hands over to
// CourtLogOnBranch or runs the modal dialog. There InitDialog settles which locations are offered,
// fills the first list and selects a row; Confirm then fetches that row's record with the
// password, adds the random value for cards and PKCS#11, and caches the key if the options ask for
// it. SelectLogOn maps the end code to its return value after freeing the lists and menus.
constexpr size_t kLogonDialogCaTextMax = 65535, kLogonDialogPathMax = 1023;
constexpr char kMozilla[] = "MozillaWindowClass";

// One set of flags for the process, since the dialog object is rebuilt for each message and could
// not keep them.
SelectionDialogFlags& LogOnFlags() {
  static SelectionDialogFlags flags;
  return flags;
}

// LogOn_DlgProc creates this object anew for each message, so it holds no data of its own. Lasting
// values go to s_, which is sucLogOn, or to f_, which is the static flag set.
class LogOnSelectionDialog final : public SelectionDialog {
 public:
  LogOnSelectionDialog() : SelectionDialog(&sucLogOn, LogOnFlags(), kLogOnKind, -5) {}

 protected:
  void InitDialog(HWND dialog) override {
    SubclassLocationRadios(dialog, kSelectionGroup);
    CreateInfoBalloon(dialog);
    CreateCapslockBalloon(dialog, kSelectionPassword, 10057, 10058);
    FitPasswordRow(dialog, GetAvailableVKey() != 0);
    StartKeyStroke(dialog);
    // The flags are static, so what an earlier run left in them is reset here.
    f_.mouseClickFlag = 0;
    f_.firstPaintFocusRect = 1;
    // Comes before the list set-up, the menus and the first list, because it may rewrite both
    // locationOptions and certLocation, which they read.
    ApplyOffer(dialog);
    DecorateSelectionDialog(dialog, s_);
    SetWindowTextA(dialog, UiText(1219).c_str());
    SetDlgItemTextA(dialog, kSelectionStatus, UiText(10089).c_str());
    SetUpList(dialog, 1221, s_->locationOptions > 0 && (s_->locationOptions & 0x8000));
    // The session's cache: the utility names it from the address and this
    // process's id (the "address:pid" form), the name CacheCertKey fills. The
    // old form has no address, and an empty name would empty every session's
    // cache: without one nothing is deleted.
    if (s_->xaddr && *s_->xaddr) DeleteCacheFile(s_->xaddr, 0);

    // The three menus are built from the options as ApplyOffer left them; for a positive offer
    // that means without bit 0x100.
    CreateSecurityTokenMenu(s_->hInstance, dialog, &s_->securityTokenMenu, &s_->securityTokenPopup,
                            s_->locationOptions);
    CreateStorageTokenMenu(s_->hInstance, dialog, &s_->storageTokenMenu, &s_->storageTokenPopup, s_->locationOptions);
    CreatePhoneMenu(s_->hInstance, dialog, &s_->phoneMenu, &s_->phonePopup, s_->locationOptions, s_->phoneMenuOrder);
    MatchCaptionsToPictures(dialog);
    // If CheckPCSC gives a nonzero value, a start at location 2 moves to location 3, but only when
    // the offer holds 0x80, the bit of location 3 in ApplyOffer's table. Otherwise the start stays
    // at 2.
    if (s_->certLocation == 2 && CheckPCSC() != 0 && s_->locationOptions > 0 && (s_->locationOptions & 0x80))
      s_->certLocation = 3;
    bool any = false;
    // ApplyOffer has enabled the offered radios by now. If none is enabled there is nothing to
    // choose from, and the dialog ends with -8 before a list is read.
    for (int id : kSelectLocationRadios) any = any || IsWindowEnabled(GetDlgItem(dialog, id));
    if (!any) return void(EndDialog(dialog, -8));
    const int end = FirstList(dialog);
    // A nonzero value is the end code: IDOK from the mobile signing, which needs no row, or -5 for
    // used-up token tries.
    if (end) return void(EndDialog(dialog, end));
    // Row 0 is selected and focused so that OK works without a click first. The same bits stand in
    // both fields: stateMask names the bits to change, and state gives their new values.
    if (Rows(dialog) > 0) {
      LVITEMA state{};
      state.stateMask = state.state = LVIS_SELECTED | LVIS_FOCUSED;
      SendDlgItemMessageA(dialog, kCertListId, LVM_SETITEMSTATE, 0, LPARAM(&state));
    }
    FocusCheckedLocation(dialog, 3048, 0);
  }

  void Destroy(HWND dialog) override {
    RestoreLocationRadios(dialog);
    // Releases what InitDialog started; both steps are conditional, as the key protection and the
    // virtual keyboard need not be in use.
    if (SelectionKeyStrokeActive(f_)) ReleaseSecKeyStroke();
    if (GetAvailableVKey()) FinalVirKeyBrd();
    f_.firstPaintFocusRect = 0;
  }

  // A Mozilla-family browser in front keeps the dialog above it.
  void Shown(HWND dialog) override {
    if (CheckValidWebBrowser(GetForegroundWindow(), kMozilla, "") > 0)
      SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    FocusCheckedLocation(dialog, 3048, 0);
  }

  // 1018 and 1020 are not in this set; Intercepted below treats them by the state of the arrow
  // keys.
  bool MouseOnly(int id) const override {
    switch (id) {
      case 3020: case 3048: case 3213: case 3021: case 3049: case 3214: case 3022: case 3050: case 3215:
      case 3169: case 3170: case 3216: case 3171: case 3172: case 3217:
        return true;
      default:
        return false;
    }
  }

  // The cloud radio and its picture act on a click alone, not on an arrow key.
  bool Intercepted(HWND, int id, LPARAM) override {
    // GetKeyState gives a negative value while a key is down, because the top bit is set. With an
    // arrow key down the command is reported as dealt with, so moving through the radio group does
    // not start the cloud action.
    return (id == 1018 || id == 1020) && (GetKeyState(VK_LEFT) < 0 || GetKeyState(VK_RIGHT) < 0 ||
                                          GetKeyState(VK_UP) < 0 || GetKeyState(VK_DOWN) < 0);
  }

  // Storage-token PIN tries used up end the dialog.
  bool OwnCommand(HWND dialog, int id) override {
    if (id != 3050 && id != 3022 && id != 1192) return false;
    // Both handlers report used-up PIN tries as -3. The dialog ends with -5 instead, because -3 as
    // an end code already stands for used-up password tries. Other results leave the dialog open.
    if ((id == 1192 ? OnDlgCommandUSBToken(dialog, s_, kLogOnKind) : OnDlgCommandStorageToken(dialog, s_, kLogOnKind)) == -3) {
      FreeLocationBitmaps(&s_->buttonImages);
      EndDialog(dialog, -5);
    }
    return true;
  }

  void Find(HWND dialog) override {
    char error[1024] = "";
    // No password buffer is passed, since a record that is found ends the dialog at once; the
    // identification dialog needs the password for its VID check.
    const int result = OnCommandFind(dialog, error, nullptr, s_);
    if (result == 0) return void(EndDialog(dialog, IDOK));
    AfterFailedFind(dialog, result, error, {.freeWhenPositive = false, .showInStatus = true, .triesUsedUp = -3});
  }

 private:
  // Each store gets a Listing of its own, so that the error text of one cannot appear in the box
  // of another.
  struct Listing {
    int code = 0;
    char text[1024] = "";
  };

  // Serves as the insert position too: the row count is the index of the first free row.
  static int Rows(HWND dialog) { return ListRowCount(GetDlgItem(dialog, kCertListId)); }

  // The radio, the password row, the status text and an empty list for a medium.
  void StartFill(HWND dialog, int radio, int location, int status) {
    CheckLocationRadio(dialog, radio);
    ShowPasswordRow(location, 0, dialog, s_->hInstance);
    s_->certLocation = location;
    SetDlgItemTextA(dialog, kSelectionStatus, UiText(status).c_str());
    EmptyCertList(dialog);
  }

  // The log-on list of the hard disk: the national, private-CA and
  // key-database stores (the other vendor's store is not listed here).
  void FillHardDisk(HWND dialog) {
    StartFill(dialog, 3048, 0, 1241);
    HWND list = GetDlgItem(dialog, kCertListId);
    Listing n, p, k;
    // The three stores are read independently: a failure shows a box, and the next store is still
    // tried. Each adds its rows behind those already there, so after 3 national rows the
    // private-CA rows start at index 3.
    if (ZRQV_GetAcceptableCertDNListFromHard(0, 2, s_->caDNList, s_->strCAList, &s_->item.hcl, &n.code, n.text) != 0) {
      WarningBox(dialog, n.text, 1216);
    } else {
      // Gets the address of the list and can change it, so it runs before the rows are made from
      // the list.
      ZRQV_CheckIdenticalHardCertDNFromList_NPKI(&s_->item.hcl);
      SetListViewPubItems_HARD_EX(list, s_->item.hcl, Rows(dialog), 1);
    }
    if (ZRQV_GetAcceptableCertDNListFromHard_PRI(0, s_->caDNList, s_->strCAList, &s_->item.hpcl, &p.code, p.text) != 0)
      WarningBox(dialog, p.text, "Alert - TarvokCA");
    else
      SetListViewPriItems_HARD_EX(list, nullptr, s_->item.hpcl, Rows(dialog), 1);
    if (ZRQV30_Read_AcceptableNickNames(2, 0, s_->caDNList, s_->strCAList, &s_->item.hcnnl, 0, &k.code, k.text) != 0)
      WarningBox(dialog, k.text, "Alert - ZRCA");
    else
      SetListViewPriItems_HARD_EX(list, s_->item.hcnnl, nullptr, Rows(dialog), 1);
  }

  // The log-on list of a removable drive; the key database's 311 (no
  // database on the drive) is silent when the list already has rows.
  void FillRemovable(HWND dialog) {
    StartFill(dialog, 3049, 1, 1242);
    char drive[128] = "";
    // Repeats until a drive is named. OK in the box asks again; Cancel leaves an empty list, with
    // location 1 already set by StartFill.
    while (!drive[0]) {
      ZRQV_Get_RemovableDrive(dialog, 2, drive);
      if (drive[0]) break;
      if (MessageBoxA(dialog, UiText(20127).c_str(), UiText(1424).c_str(), MB_OKCANCEL | MB_ICONWARNING) != IDOK) {
        EmptyCertList(dialog);
        return;
      }
    }
    // A drive text that does not fit is remembered as none, since a shortened one could name
    // another place.
    if (!plat::FillField(std::span(s_->rememberedDrive), drive, plat::Overflow::Refuse)) s_->rememberedDrive[0] = 0;
    HWND list = GetDlgItem(dialog, kCertListId);
    Listing n, p, k;
    if (ZRQV_GetAcceptableCertKeysFromFile_Drv(drive, 0, 2, s_->caDNList, s_->strCAList, &s_->item.fcl, &n.code,
                                               n.text) != 0) {
      // Unlike on the hard disk, a failure of the national store ends the listing here, before the
      // other two stores are tried.
      WarningBox(dialog, n.text, 1216);
      return;
    }
    // The rows start at 0, as StartFill has just emptied the list; the two stores after this one
    // continue at the current row count.
    SetListViewPubItems_FILE_EX(list, s_->item.fcl, 0, 1);
    if (ZRQV_GetAcceptableCertKeysFromFile_PRI_Drv(drive, 0, s_->caDNList, s_->strCAList, &s_->item.fpcl, &p.code,
                                                   p.text) != 0)
      WarningBox(dialog, p.text, "Alert - TarvokCA");
    else
      SetListViewPriItems_FILE_EX(list, nullptr, s_->item.fpcl, Rows(dialog), 1);
    if (ZRQV30_GetAcceptableCertKeyFromFile(0, s_->caDNList, s_->strCAList, drive, &s_->item.fcpl, &k.code, k.text) !=
        0) {
      // With 2 rows listed, code 311 passes without a box. With 0 rows it is shown, as the user
      // would otherwise face an empty list without a reason. Other codes are shown in both cases.
      if (k.code != 311 || Rows(dialog) == 0) WarningBox(dialog, k.text, "Alert - ZRCA");
    } else {
      SetListViewPriItems_FILE_EX(list, s_->item.fcpl, nullptr, Rows(dialog), 1);
    }
  }

  // The offer of argument 15 on the location buttons (log-on's own bit table).
  void ApplyOffer(HWND dialog) {
    SelectUserCertState* s = s_;
    int& loc = s->certLocation;
    // A value of 0 or below means that no offer was given: no button is changed, and the start
    // locations 4 to 7, 9 and 10 fall back to 0.
    if (s->locationOptions <= 0) {
      if (loc == 4 || loc == 5 || loc == 6 || loc == 7 || loc == 9 || loc == 10) loc = 0;
    } else {
      // These are switched off first, so that a button ends up enabled only through a bit tested
      // below.
      EnableControls(dialog, {3020, 3021, 3022, 3048, 3049, 3050, 3169, 3170, 3171, 3172, 1018, 1020, 3214}, false);
      ShowWindow(GetDlgItem(dialog, 3214), SW_HIDE);
      // The value 1 stands for the start location alone, and the table gives the bits for it.
      // Location 3 gives 0x80, which enables 3022 and 3050; location 9 gives 0x6000, which enables
      // 3171 and 3172. A location outside 0 to 12 gives 0x10, the hard disk.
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
      // One pair of buttons serves several locations: the combined mask 0xEC0 covers the table's
      // bits for 2, 3, 5, 6 and 7.
      if (b & (0xC0 | 0xE00)) EnableControls(dialog, {3022, 3050}, true);
      if (b & 0x1100) EnableControls(dialog, {3169, 3170}, true);
      if (b & 0x6000) EnableControls(dialog, {3171, 3172}, true);
      if (b & 0x8000) EnableControls(dialog, {1018, 1020}, true);
      if (loc == 4) loc = 0;
      // Cleared only after the buttons are set: 0x100 has its effect on 3169 and 3170 above, but
      // code that reads the options later no longer sees it.
      s->locationOptions &= ~0x100;
    }
    // A start at location 8 needs the caller's context and an answer of 0 or more from
    // ZRQV_IsPKCS11Available; if either is missing, the dialog starts with the hard disk.
    if (loc == 8 && (!s->pkcs11Ctx || ZRQV_IsPKCS11Available() < 0)) loc = 0;
    if ((loc == 9 || loc == 10) && ZRQV_IsMobilePhoneAvailable(loc) == 0) loc = 0;
  }

  // The first list of the start location; the end code to raise, 0 for none.
  int FirstList(HWND dialog) {
    SelectUserCertState* s = s_;
    switch (s->certLocation) {
      case 0: FillHardDisk(dialog); break;
      case 1: FillRemovable(dialog); break;
      case 2: OnDlgCommandICCard(dialog, s, kLogOnKind); break;
      case 3: OnDlgCommandCSP(dialog, s, kLogOnKind); break;
      case 5: case 6: case 7:
        if (OnDlgCommandUSBToken(dialog, s, kLogOnKind) == -3) return -5;
        break;
      case 8: OnDlgCommandPKCS11(dialog, s, kLogOnKind); break;
      case 12: OnDlgCommandPKCS11(dialog, s, kLogOnKind, 1); break;
      case 9: OnDlgCommandMobilePhone(dialog, s, kLogOnKind); break;
      case 10:
        // The signing is given the record slot itself, so there is no row to confirm and IDOK ends
        // the dialog straight from InitDialog.
        if (OnDlgCommandMPhoneMobiSign(dialog, s, kLogOnKind, s->ppCertKeyDerData) == 0) return IDOK;
        break;
      default: break;
    }
    return 0;
  }

  // OK: the chosen row's key with the password; the cache when asked for.
  void Confirm(HWND dialog) override {
    SelectUserCertState* s = s_;
    HWND list = GetDlgItem(dialog, kCertListId);
    char user[128] = "", issuerCN[128] = "", storeType[128] = "", dn[1024] = "";
    const int row = GetListViewSelectedItem(list, nullptr, user, nullptr, nullptr, issuerCN, dn, storeType, sizeof dn);
    if (row == -1) return Notice(dialog, 20124);
    if (row < 0) return Notice(dialog, 20019);
    const int loc = s->certLocation;
    plat::SecretBuffer<128> pwd;
    // Locations 8 and 12 log in through ZRQV_LoginPKCS11 instead. The fetch of location 3 takes no
    // password, so among the locations that read the field it alone accepts an empty one.
    if (loc != 8 && loc != 12) {
      ReadSelectionPassword(dialog, f_, pwd);
      if (pwd.empty() && loc != 3) {
        Notice(dialog, 20125);
        RestartKeyStroke(dialog);
        return;
      }
    }
    CertKeyDerData** out = s->ppCertKeyDerData;
    int code = 0, result = -1;
    char text[1024] = "";
    // The fetch and the card's random value take the row's own entry, found
    // again and checked now: an old certificate and its renewal show the
    // same texts.
    const ListEntry entry = ListEntryOf(list, row);
    // Held until Confirm returns, so it also covers the lookup of the card's random value after
    // the fetch.
    const EntryPin pin(entry);
    switch (loc) {
      case 0:
        // hcnnl is passed along because the log-on list shows rows of the key database too; the
        // identification dialog passes null in its place.
        result = GetCertKeyDerData_HARDEx(user, issuerCN, dn, storeType, 2, pwd.data(), s->item.hcl, s->item.hcnnl,
                                          s->item.hpcl, nullptr, out, &code, text);
        break;
      case 1:
        result = GetCertKeyDerData_FILE(user, issuerCN, dn, pwd.data(), 2, s->item.fcl, s->item.fcpl, s->item.fpcl, out,
                                        &code, text);
        break;
      case 2: {
        result = GetCertKeyDerData_ICCARD(user, issuerCN, dn, pwd.data(), s->item.sccl, out, &code, text);
        CertKeyDerData* record = out ? *out : nullptr;
        if (result >= 0 && record && s->item.sccl) {
          // A row that names its entry gives the index directly. If it names none, the entry is
          // looked up by the DNs of the fetched record; a row from another list gives -1 and
          // therefore no random value.
          const int e = entry.listKind == 0 ? GetMatchedListIndex_ICCARD(s->item.sccl, record->szSubjectDN,
                                                                         record->szIssuerDN)
                        : entry.listKind == kRowFromList ? entry.index
                                                         : -1;
          // The index must be below both the list's count and 12: with nCount 3 the last usable
          // entry is 2, with nCount 15 it is 11. An entry without extra data is passed over, and
          // the record goes on without a random value.
          if (e >= 0 && e < std::min<int>(s->item.sccl->nCount, 12) && s->item.sccl->nExtraLen[e] > 0)
            StoreRecordRandom(record, s->item.sccl->extraDER[e], 20);
        }
        break;
      }
      case 3: result = GetCertKeyDerData_CSP(user, issuerCN, dn, s->item.cspl, out, &code, text); break;
      case 4: result = GetCertKeyDerData_VSC(user, issuerCN, dn, nullptr, out, pwd.data(), &code, text); break;
      case 5: case 6: case 7:
        result = GetCertKeyDerData_USBToken(user, issuerCN, dn, pwd.data(), &s->usbTokenList, out, &code, text);
        break;
      case 8: case 12: {
        // The log-in has to come first, as the fetch below gets a null password. On failure the
        // PIN is wiped from the context, and a box appears only if the call gave a text.
        if (ZRQV_LoginPKCS11(s->pkcs11Ctx, dialog, &code, text) != 0) {
          if (s->pkcs11Ctx) plat::Wipe(s->pkcs11Ctx->szPin, sizeof s->pkcs11Ctx->szPin);
          if (*text) WarningBox(dialog, text, 1216);
          return;
        }
        result = GetCertKeyDerData_PKCS11(user, issuerCN, dn, nullptr, &s->pkcs11List, out, &code, text);
        CertKeyDerData* record = out ? *out : nullptr;
        if (result >= 0 && record) {
          unsigned char* value = nullptr;
          int length = 0;
          // Uses the key id of the record just fetched, so it has to follow the fetch. A missing
          // value is not an error: the record goes on without one.
          ZRQV_GetRandomFromPKCS11(s->pkcs11Ctx, record->pSignKeyId, record->nSignKeyIdLen, &value, &length, &code,
                                   text);
          if (value && length > 0) StoreRecordRandom(record, value, length);
          if (value) KTO_MemFree(value);
        }
        break;
      }
      case 9: result = GetCertKeyDerData_MobilePhone(user, issuerCN, dn, pwd.data(), &s->phoneList, out, &code, text); break;
      default: break;
    }
    CertKeyDerData* record = out ? *out : nullptr;
    if (result < 0) {
      pwd.Wipe();
      // A record that a failed fetch left in *out is freed and the slot cleared, so neither the
      // next attempt nor the caller meets it.
      if (record) {
        ZRQV_FreeCertKeyDerData(record);
        *out = nullptr;
      }
      WarningBox(dialog, text, 1216);
      // Only -2 counts as a wrong password. Other failures return here and touch neither the count
      // nor the password field.
      if (result != -2) return;
      // The count is raised before it is compared: with a limit of 5, the fifth wrong password
      // ends the dialog with -3. It starts at 0 because SelectLogOn zeroes the state.
      if (++s->certPasswordFailCount >= s->limitCertPassword) {
        FreeLocationBitmaps(&s->buttonImages);
        EndDialog(dialog, -3);
        return;
      }
      SetDlgItemTextA(dialog, kSelectionPassword, "");
      RestartKeyStroke(dialog);
      return;
    }
    // Both bits of 0x60 must be set: with 0x20 alone the masked value is 0x20, and nothing is
    // cached. The location mask must cover the medium as well.
    if (record && (s->opOption & 0x60) == 0x60 && IsSecOptAppliedCertLocation(s->cacheLocationMask, loc)) {
      // The password reaches the record only for the cache, and leaves it after.
      plat::FillField(std::span(record->szPassword), pwd.data(), plat::Overflow::Cut);
      CacheCertKey(s, record->szSubjectDN, record->szIssuerDN);
    }
    // Runs whether or not the key was cached, and after CacheCertKey, so the record reaches the
    // caller without a password.
    if (record) plat::Wipe(record->szPassword, sizeof record->szPassword);
    pwd.Wipe();
    FreeLocationBitmaps(&s->buttonImages);
    EndDialog(dialog, IDOK);
  }

};

INT_PTR CALLBACK LogOn_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  LogOnSelectionDialog selection;
  return selection.Proc(dialog, msg, wp, lp);
}

// Returns 0 for a chosen certificate, -1 for a cancel, -7 for a refused text or a dialog that
// could not be opened, and otherwise the negative end code of the dialog.
int SelectLogOn(WORD language, HWND owner, CANameNode* caDNList, int limitPassword, int limitPin,
                void* viewerOption, const char* dsIp, const char* bannerPath, char* cspName, CertKeyDerData** out,
                char* filePath, int* location, int cacheLocationMask, unsigned opOption, unsigned locationOptions,
                const char* cachedPin, const char* pinCaption, const char* xaddr, const char* caList,
                KTO_PKCS11_CTX* pkcs11Ctx, const char* providerList2, const char* providerList1,
                int phoneMenuOrder) {
  SelectUserCertState* s = &sucLogOn;
  ZRQV_SetLanguage(language);
  // The plain strcpy calls for these two texts further down rely on this test. A longer text ends
  // the call with -7 before the state is touched.
  if (!caList || std::strlen(caList) > kLogonDialogCaTextMax || (bannerPath && std::strlen(bannerPath) > kLogonDialogPathMax)) return -7;
  // Also sets the count of wrong passwords back to 0. Pointers in the state are dropped without
  // being freed, so the lists and menus of a run must be released before it returns.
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
  // The state keeps the caller's pointer and no copy, here and in icCardLogOnOption, so both
  // fields name the same text. It has to stay valid until the dialog has closed.
  s->icCardOption1 = const_cast<char*>(cachedPin);
  s->icCardOption2 = pinCaption;
  s->icCardLogOnOption = const_cast<char*>(cachedPin);
  s->xaddr = xaddr;
  std::strcpy(s->strCAList, caList);
  s->pkcs11Ctx = pkcs11Ctx;
  s->providerList2 = providerList2;
  s->providerList1 = providerList1;
  s->phoneMenuOrder = phoneMenuOrder;
  s->requestCode = s->dialogKind = kLogOnKind;
  for (int& sort : s->sortStates) sort = 16;
  s->listIdle = 1;

  // A Mozilla-family browser window is no owner for the dialog.
  if (CheckValidWebBrowser(owner, kMozilla, "") > 0) owner = 0;
  INT_PTR end;
  // A court list takes its own branch in place of the dialog, but on the same state and with an
  // end code that goes through the same switch.
  if (IsCourtCert(caDNList)) {
    end = CourtLogOnBranch(owner, s, language);
  } else {
    // Compared as a signed number, as in InitDialog: a value with the top bit set, such as
    // 0x80008000, counts as no offer and gets the plain template.
    const bool wide = int32_t(locationOptions) > 0 && (locationOptions & 0x8000);
    end = DialogBoxParamA(s->hInstance, MAKEINTRESOURCEA(wide ? kSelectDialogCloud : kSelectDialog), owner,
                          LogOn_DlgProc, 0);
  }
  // Written whatever the end code is, so after a cancel the caller sees the location last in use.
  // The identification dialog writes it on IDOK only.
  if (location) *location = s->certLocation;
  if (filePath && s->FilePath[0]) std::strcpy(filePath, s->FilePath);
  FreeSelectUserCertLists(s);
  DestroySelectionMenus(s);
  // Cancel already stands for -1, so the -1 that DialogBoxParamA gives on failure is moved to -7.
  // The 0 it gives for an invalid owner falls to the default case.
  switch (end) {
    case IDOK: return 0;
    case IDCANCEL: return -1;
    case -1: return -7;
    case -2: case -3: case -4: case -5: case -8: return int(end);
    // An end code the dialog does not give is no chosen record.
    default: return -1;
  }
}

}  // namespace
}  // namespace nimui

using namespace nimui;

// The two unnamed int arguments are accepted and ignored; the others go to SelectLogOn unchanged.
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

// The short form sets a PIN limit of 3 and passes no PKCS#11 context, so a start at location 8
// falls back to the hard disk in ApplyOffer. It may not pass null for caList, as SelectLogOn
// answers that with -7.
UI_API int ZRGUI_Select_Cert_LogOn(WORD language, HWND owner, CANameNode* caDNList, int limitPassword,
                                   void* viewerOption, const char* dsIp, const char* bannerPath, char* cspName,
                                   CertKeyDerData** out, char* filePath, int* location, int cacheLocationMask,
                                   unsigned opOption, unsigned locationOptions, const char* cachedPin,
                                   const char* pinCaption) {
  return ZRGUI_Select_Cert_LogOnEx(language, owner, caDNList, limitPassword, 3, viewerOption, dsIp, bannerPath,
                                   cspName, out, filePath, location, cacheLocationMask, opOption, locationOptions,
                                   cachedPin, pinCaption, "", "", nullptr, 0, nullptr, nullptr, 0, 0);
}
