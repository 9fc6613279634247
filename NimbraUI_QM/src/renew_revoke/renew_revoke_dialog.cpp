// The renewal and revocation certificate selection dialogs: the four exports,
// the set-up and tear-down around the modal run, and the one dialog procedure
// both run, told apart by their row of the difference table.
#include "renew_revoke_dialog.h"

#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "cert_find.h"
#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"
#include "location_switch.h"
#include "password_dialogs.h"
#include "select_state.h"
#include "selection_dialog.h"
#include "templates.h"

namespace nimui {

constexpr unsigned LocationBits(std::initializer_list<int> locations) {
  unsigned bits = 0;
  for (int l : locations) bits |= 1u << l;
  return bits;
}

const RenewRevokeKind kRenewKind{
    .dialogKind = 4,             // "it passes dialog kind 4 to the shared operations"
    .pinTriesUsedUp = -7,        // "a used-up token PIN ends it with -7"
    .title = 1225,               // "window title text 1225"
    .status = 10091,             // "status line 3015 text 10091"
    .phone = true,               // "it offers the phone location and the phone menu"
    .offerAllToHardDisk = LocationBits({4, 5, 6, 7, 9, 10}),  // "a start location of 4, 5, 6, 7, 9 or 10 becomes 0"
    .cspPreset = true,           // "ZRGUI_SelectCSP (dialog, argument 17, 0, argument 22)"
    .noDriveCaption = 1424,      // "0: text 20014 under caption 1424"
    .noMemoryCaption = 1216,     // "no memory: text 20016 under caption 1216"
    .focusPinFieldOnRetry = false,       // "below it empty field 3013"
    .destroyChecksVendorOption = true,   // "IsKeyStrokeAvailable for the kept vendor option is true"
    .menusDestroyed = 3,         // "destroy the removable-drive popup menu and the three location menus"
};

const RenewRevokeKind kRevokeKind{
    .dialogKind = 5,             // "it passes dialog kind 5 to the shared operations"
    .pinTriesUsedUp = -3,        // "a used-up token PIN ends it with -3"
    .title = 1226,               // "window title text 1226"
    .status = 10092,             // "status line 3015 text 10092"
    .phone = false,              // "the phone buttons have no command ... and there is no phone menu"
    .offerAllToHardDisk = LocationBits({4, 5, 6, 7}),  // "a start location of 4, 5, 6 or 7 becomes 0 (9 and 10 stay)"
    .cspPreset = false,          // "the CSP choice gets no provider preset"
    .noDriveCaption = 1216,      // "0: text 20014 under caption 1216"
    .noMemoryCaption = 1424,     // "no memory: text 20016 under caption 1424"
    .focusPinFieldOnRetry = true,        // "below it empty field 3013, focus it"
    .destroyChecksVendorOption = false,  // "the kept vendor option is not tested here"
    .menusDestroyed = 2,         // "destroy the removable-drive popup menu and the two location menus"
};

namespace {

constexpr size_t kRenewRevokeDialogCaTextMax = 65535, kRenewRevokeDialogPathMax = 1023;
constexpr char kPhoneSessionAddress[] = "127.0.0.0";

class RenewRevokeSelectionDialog final : public SelectionDialog {
 public:
  explicit RenewRevokeSelectionDialog(const RenewRevokeKind& kind)
      : SelectionDialog(StateOf(kind), FlagsOf(kind), kind.dialogKind, kind.pinTriesUsedUp), which_(kind) {}

 protected:
  void InitDialog(HWND dialog) override {
    SubclassLocationRadios(dialog, kSelectionGroup);
    StartKeyStroke(dialog);
    f_.mouseClickFlag = 0;
    f_.firstPaintFocusRect = 1;
    FitPasswordRow(dialog, GetAvailableVKey() != 0);
    DecorateSelectionDialog(dialog, s_);
    SetWindowTextA(dialog, UiText(which_.title).c_str());
    SetDlgItemTextA(dialog, kSelectionStatus, UiText(which_.status).c_str());
    SetUpList(dialog, 1221, (s_->locationOptions & 0x8000) != 0);
    for (int id : {3224, 1020, 1018}) EnableWindow(GetDlgItem(dialog, id), FALSE);
    // No medium left: -8, raised once the set-up has run on.
    const int end = SetUpRenewRevokeMedium(dialog, s_, which_);
    if (end) EndDialog(dialog, end);
  }

  void Destroy(HWND dialog) override {
    RestoreLocationRadios(dialog);
    const bool vendorOk = !which_.destroyChecksVendorOption || IsKeyStrokeAvailable(unsigned(f_.savedKeyStrokeOption));
    if (KeyStrokeModule() && vendorOk) ReleaseSecKeyStroke();
    if (GetAvailableVKey() != 0) FinalVirKeyBrd();
    f_.firstPaintFocusRect = 0;
  }

  bool ListKeepsDialog() const override { return true; }
  bool PasswordEventClearsStatus() const override { return true; }

  void RestartKeyStroke(HWND dialog) override {
    if (KeyStrokeModule()) SelectionDialog::RestartKeyStroke(dialog);
  }

  // Location commands act on a mouse click only; a radio reached with the
  // arrow keys gets the focus without switching.
  bool MouseOnly(int id) const override {
    switch (id) {
      case 3020: case 3048: case 3021: case 3049: case 3022: case 3050: case 3169: case 3170:
      case 3213: case 3214: case 3215: case 3216:
        return true;
      case 3171: case 3172: case 3217: return which_.phone;
      default: return false;
    }
  }

  INT_PTR Command(HWND dialog, WPARAM wp, LPARAM lp) override {
    const int id = LOWORD(wp);
    if (OnDlgCommandRemovableDrive(dialog, id, int(lp), s_, which_.dialogKind) == 0) return TRUE;
    if (id == 3169 || id == 3170 || (which_.phone && id == 1193)) s_->xaddr = kPhoneSessionAddress;
    if (DroppedWithoutClick(dialog, id)) return TRUE;
    switch (id) {
      case IDOK: case 1007: {
        if (const int arrow = ArrowForFocus()) {
          Route(dialog, arrow == 3213 ? 3048 : arrow, lp);
        } else {
          int end = 0;
          if (ConfirmRenewRevoke(dialog, s_, which_, &end)) EndDialog(dialog, end);
        }
        return TRUE;
      }
      case 1016: StartOnScreenKeyboard(dialog); return TRUE;
      case 1017: case IDCANCEL: Cancel(dialog); return TRUE;
      case kSelectionPassword: PasswordFieldEvent(dialog, wp); return TRUE;
      case 3073: View(dialog); return TRUE;
      case 3223: OnCommandDel(dialog, s_); return TRUE;
      // The cloud item is never offered here: its location has no fetch.
      case 1196: return TRUE;
      case 1192: case 1194: case 1195: case 32007:
      case 3020: case 3048: case 3021: case 3049: case 3022: case 3050: case 3169: case 3170:
      case 3213: case 3214: case 3215: case 3216:
        Route(dialog, id == 3213 ? 3048 : id, lp);
        return TRUE;
      case 1193: case 1197: case 3171: case 3172: case 3217:
        if (which_.phone) Route(dialog, id, lp);
        return TRUE;
      default: return TRUE;
    }
  }

 private:
  // The arrow whose menu OK runs for a focused radio; 0 for the OK path.
  int ArrowForFocus() const {
    switch (GetDlgCtrlID(GetFocus())) {
      case 3048: return 3213;
      case 3049: return 3214;
      case 3050: return 3215;
      case 3170: return 3216;
      case 3172: return which_.phone ? 3217 : 0;
      default: return 0;
    }
  }

  // One location command; the mobile signing service's record or used-up
  // PIN tries end the dialog.
  void Route(HWND dialog, int id, LPARAM lp) { RouteLocation(dialog, WPARAM(id), lp); }

  const RenewRevokeKind& which_;
};

}  // namespace

RenewRevokeFlags& FlagsOf(const RenewRevokeKind& kind) {
  static RenewRevokeFlags renew, revoke;
  return &kind == &kRenewKind ? renew : revoke;
}

SelectUserCertState* StateOf(const RenewRevokeKind& kind) { return &kind == &kRenewKind ? &sucRenew : &sucRevoke; }

INT_PTR CALLBACK Renew_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  RenewRevokeSelectionDialog selection(kRenewKind);
  return selection.Proc(dialog, msg, wp, lp);
}

INT_PTR CALLBACK Revoke_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  RenewRevokeSelectionDialog selection(kRevokeKind);
  return selection.Proc(dialog, msg, wp, lp);
}

int SelectCertRenewRevoke(const RenewRevokeKind& kind, const RenewRevokeArgs& a) {
  // A CA text or banner path its field cannot hold whole is refused: a cut
  // CA text accepts other issuers, a cut path names another file.
  if (!a.caList || std::strlen(a.caList) > kRenewRevokeDialogCaTextMax || (a.bannerPath && std::strlen(a.bannerPath) > kRenewRevokeDialogPathMax))
    return -1;
  SelectUserCertState* s = StateOf(kind);
  ZRQV_SetLanguage(a.language);
  std::memset(s, 0, sizeof *s);
  s->hInstance = ModuleHandle();
  std::memcpy(s->strCAList, a.caList, std::strlen(a.caList) + 1);
  s->ppCertKeyDerData = a.out;
  CertKeyDerData* const given = a.out ? *a.out : nullptr;
  s->limitCertPassword = a.limitPassword;
  s->limitPinNum = a.limitPin;
  if (a.bannerPath) {
    plat::FillField(std::span(s->bannerPath), a.bannerPath);
    GetSkinFolder(s->skinFolder, a.bannerPath);
  }
  s->requestCode = a.caType;
  s->dialogKind = kind.dialogKind;
  s->certLocation = a.location ? *a.location : 0;
  s->viewerOption = a.viewerPointer;
  s->ds_ip = static_cast<const char*>(a.viewerPointer);
  s->subject = a.subject;
  s->issuer = a.issuer;
  s->certSerial = a.certSerial;
  s->isMatchedCertOnly = a.listMode;
  s->cspName = a.cspName;
  s->locationOptions = a.locationOptions;
  s->pinOut = a.pinOut;
  s->pkcs11Ctx = a.pkcs11Ctx;
  s->providerList2 = a.providerList;
  s->providerList1 = kind.cspPreset ? a.cspPreset : nullptr;
  s->phoneMenuOrder = a.phoneMenuOrder;
  s->listIdle = 1;
  for (int32_t& sort : s->sortStates) sort = 16;

  const int templateId = (a.locationOptions & 0x8000) ? kSelectDialogCloud : kSelectDialog;
  const INT_PTR end = DialogBoxParamA(s->hInstance, MAKEINTRESOURCEA(templateId), a.owner,
                                      &kind == &kRenewKind ? Renew_DlgProc : Revoke_DlgProc, 0);

  if (a.location) *a.location = s->certLocation;
  // The drive goes out only for the removable disk, within the caller's 10 bytes.
  if (s->certLocation == 1 && a.driveOut && s->recoveryDrive[0])
    plat::FillField(std::span(a.driveOut, 10), plat::FieldText(s->recoveryDrive), plat::Overflow::Refuse);
  FreeSelectUserCertLists(s);
  DestroySelectionMenus(s, kind.menusDestroyed);
  RestoreWindowZOrder(a.owner);

  int result = -1;
  switch (end) {
    // OK means a filled record: an OK that fetched nothing is no choice.
    case IDOK: result = a.out && *a.out ? 0 : -1; break;
    case IDCANCEL: result = -1; break;
    case -2: case -8: result = int(end); break;
    default: result = end == kind.pinTriesUsedUp ? int(end) : -1; break;
  }
  // A result below 0 hands nothing out: a record a medium made during the
  // run (the mobile signing service makes a blank one before it asks) goes.
  if (result < 0 && a.out && *a.out != given) {
    ZRQV_FreeCertKeyDerData(*a.out);
    *a.out = given;
  }
  return result;
}

}  // namespace nimui

using namespace nimui;

UI_API int ZRGUI_Select_Cert_RenewEx(WORD language, HWND owner, const char* caList, const char* subject,
                                     const char* issuer, const char* certSerial, int listMode, int limitPassword,
                                     int limitPin, void* viewerPointer, int, const char* bannerPath,
                                     CertKeyDerData** out, int* location, int caType, char* pinOut, char* cspName,
                                     char* driveOut, int locationOptions, KTO_PKCS11_CTX* pkcs11Ctx,
                                     const char* providerList, const char* cspPreset, int phoneMenuOrder) {
  return plat::Guarded(-1, [&] {
    return SelectCertRenewRevoke(kRenewKind, {language, owner, caList, subject, issuer, certSerial, listMode,
                                              limitPassword, limitPin, viewerPointer, bannerPath, out, location,
                                              caType, pinOut, cspName, driveOut, locationOptions, pkcs11Ctx,
                                              providerList, cspPreset, phoneMenuOrder});
  });
}

UI_API int ZRGUI_Select_Cert_Renew(WORD language, HWND owner, const char* caList, int limitPassword,
                                   void* viewerPointer, int viewerInt, const char* bannerPath, CertKeyDerData** out,
                                   int* location, int caType, char* pinOut, char* cspName, char* driveOut) {
  return ZRGUI_Select_Cert_RenewEx(language, owner, caList, nullptr, nullptr, nullptr, 0, limitPassword, 3,
                                   viewerPointer, viewerInt, bannerPath, out, location, caType, pinOut, cspName,
                                   driveOut, 0, nullptr, nullptr, nullptr, 0);
}

UI_API int ZRGUI_Select_Cert_RevokeEx(WORD language, HWND owner, const char* caList, const char* subject,
                                      const char* issuer, const char* certSerial, int listMode, int limitPassword,
                                      int limitPin, void* viewerPointer, int, const char* bannerPath,
                                      CertKeyDerData** out, int* location, int caType, char* pinOut, char* cspName,
                                      char* driveOut, int locationOptions, KTO_PKCS11_CTX* pkcs11Ctx, const char*,
                                      const char*) {
  return plat::Guarded(-1, [&] {
    return SelectCertRenewRevoke(kRevokeKind, {language, owner, caList, subject, issuer, certSerial, listMode,
                                               limitPassword, limitPin, viewerPointer, bannerPath, out, location,
                                               caType, pinOut, cspName, driveOut, locationOptions, pkcs11Ctx,
                                               nullptr, nullptr, 0});
  });
}

UI_API int ZRGUI_Select_Cert_Revoke(WORD language, HWND owner, const char* caList, int limitPassword,
                                    void* viewerPointer, int viewerInt, const char* bannerPath, CertKeyDerData** out,
                                    int* location, int caType, char* pinOut, char* cspName, char* driveOut) {
  return ZRGUI_Select_Cert_RevokeEx(language, owner, caList, nullptr, nullptr, nullptr, 0, limitPassword, 3,
                                    viewerPointer, viewerInt, bannerPath, out, location, caType, pinOut, cspName,
                                    driveOut, 0, nullptr, nullptr, nullptr);
}
