// The identification dialog: the two exports, the set-up and tear-down around
// the modal run over sucIdentify, and Identify_DlgProc.
#include "identify_dialog.h"

#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/bin.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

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
namespace {

// Runs the identification dialog as one modal call. SelectCertIdentify checks the texts, fills the
// static state sucIdentify from its arguments, opens the dialog, then copies the results out and
// releases what the state holds. In between, Identify_DlgProc forwards messages to an
// IdentifySelectionDialog, whose Confirm and Find lead to the VID check and whose command 1197
// leads to the mobile signing. Results travel through the state and the code given to EndDialog,
// which the closing switch turns into the return value. The state is a single object, so a second
// run inside the first would overwrite it.
constexpr size_t kIdentifyDialogCaTextMax = 65535, kFieldMax = 1023;

// The mobile signing service: the record it fills carries the random value
// and the certificate; no VID check runs (the server compares).
void MobileSign(HWND dialog, SelectUserCertState* s) {
  s->mobiSignData = "";
  s->mobiSignMode = 1;
  if (OnDlgCommandMPhoneMobiSign(dialog, s, 2, s->ppCertKeyDerData) != 0) return;
  CertKeyDerData* record = s->ppCertKeyDerData ? *s->ppCertKeyDerData : nullptr;
  if (!record) return;
  // The value is copied because SelectCertIdentify takes it from r4vidOut and not from the record.
  if (record->nRandomLen > 0 && record->pRandom) {
    s->r4vidOut = static_cast<unsigned char*>(std::malloc(size_t(record->nRandomLen)));
    if (!s->r4vidOut) return;
    std::memcpy(s->r4vidOut, record->pRandom, size_t(record->nRandomLen));
    s->r4vidOutLen = record->nRandomLen;
  }
  // The returned certificate goes into the record's own buffer (4,096 bytes),
  // zero-filled behind it; one that does not fit is not taken.
  const KTO_BIN* cert = record->pRelayResult1;
  // The length must stay below 4096 so that at least one zero byte follows the data: 4095 bytes
  // are taken, while 4096 leave the record's certificate as it was.
  if (cert && cert->data && cert->length > 0 && cert->length < 4096 && record->pCert) {
    std::memset(record->pCert, 0, 4096);
    std::memcpy(record->pCert, cert->data, cert->length);
    record->nCertLen = int32_t(cert->length);
  }
  FreeLocationBitmaps(&s->buttonImages);
  EndDialog(dialog, IDOK);
}

// An object lives for a single message only. A value that must last through the dialog belongs in
// s_ or f_, which refer to static storage, and not in a member here.
class IdentifySelectionDialog final : public SelectionDialog {
 public:
  IdentifySelectionDialog() : SelectionDialog(&sucIdentify, IdentifyModule(), kIdentifyKind, -4) {}

 protected:
  void InitDialog(HWND dialog) override {
    SubclassLocationRadios(dialog, kSelectionGroup);
    // The flags are static and keep their values from the previous run. This one is cleared before
    // StartKeyStroke; the VID check later compares it with 4.
    f_.savedKeyStrokeOption = 0;
    StartKeyStroke(dialog);
    f_.mouseClickFlag = 0;
    f_.virtualKeyboardUsed = 0;
    f_.firstPaintFocusRect = 1;
    FitPasswordRow(dialog, GetAvailableVKey() != 0);
    DecorateSelectionDialog(dialog, s_);
    SetWindowTextA(dialog, UiText(1218).c_str());
    SetDlgItemTextA(dialog, kSelectionStatus, UiText(10087).c_str());
    // The same test picks the template in SelectCertIdentify, and the two must stay alike so that
    // list and template agree. A negative option value counts as no options, even with bit 0x8000
    // set.
    SetUpList(dialog, 1221, s_->locationOptions > 0 && (s_->locationOptions & 0x8000));
    // The first list may already settle the run: a nonzero code closes the dialog during its
    // initialization, and 0 leaves it open.
    if (const int end = SetUpIdentifyMedium(dialog, s_)) {
      if (end == -4) FreeLocationBitmaps(&s_->buttonImages);
      EndDialog(dialog, end);
    }
  }

  void Destroy(HWND dialog) override {
    RestoreLocationRadios(dialog);
    // Both releases are conditional, since neither the key protection nor the virtual keyboard
    // need be present.
    if (KeyStrokeModule()) ReleaseSecKeyStroke();
    if (GetAvailableVKey() != 0) FinalVirKeyBrd();
    f_.firstPaintFocusRect = 0;
  }

  // Holds 1018, 1020 and 1196 beyond the ids of the log-on dialog's set; log-on tests the arrow
  // keys for 1018 and 1020 in its Intercepted instead.
  bool MouseOnly(int id) const override {
    switch (id) {
      case 3020: case 3048: case 3213: case 3021: case 3049: case 3214: case 3022: case 3050: case 3215:
      case 3169: case 3170: case 3216: case 3171: case 3172: case 3217: case 1018: case 1020: case 1196:
        return true;
      default:
        return false;
    }
  }

  bool Intercepted(HWND dialog, int id, LPARAM) override {
    // The drive handler's 0 is turned into true, which marks the command as dealt with.
    return OnDlgCommandRemovableDrive(dialog, id, 0, s_, kIdentifyKind) == 0;
  }

  bool OwnCommand(HWND dialog, int id) override {
    // Command 1197 is claimed even when MobileSign leaves the dialog open after a failure.
    if (id != 1197) return false;
    MobileSign(dialog, s_);
    return true;
  }

  bool PasswordEventClearsStatus() const override { return true; }

  void Confirm(HWND dialog) override {
    int end = 0;
    // On false the dialog stays open for another try, and end is not used.
    if (ConfirmIdentify(dialog, s_, &end)) EndDialog(dialog, end);
  }

 protected:
  void Find(HWND dialog) override {
    char error[1024] = "";
    plat::SecretBuffer<128> pwd;
    // The find gets a writable password buffer, because the VID check that follows needs the
    // password as well as the record.
    const int result = OnCommandFind(dialog, error, pwd.data(), s_);
    if (result == 0) {
      int end = 0;
      // A refused check leaves the dialog open without going through AfterFailedFind, which is for
      // failures of the find itself.
      if (ConfirmIdentifyFound(dialog, s_, pwd.data(), &end)) EndDialog(dialog, end);
      return;
    }
    // Used-up tries are -2 here, the same end code that Confirm gives; the log-on dialog uses -3
    // for both.
    AfterFailedFind(dialog, result, error, {.freeWhenPositive = false, .showInStatus = true, .triesUsedUp = -2});
  }
};

}  // namespace

// One object for the whole process, created at the first call. The OK path reads the same flags
// through this function.
IdentifyModuleState& IdentifyModule() {
  static IdentifyModuleState state;
  return state;
}

INT_PTR CALLBACK Identify_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  IdentifySelectionDialog selection;
  return selection.Proc(dialog, msg, wp, lp);
}

// The whole run of one identification dialog; the exports only convert.
int SelectCertIdentify(WORD language, HWND owner, const char* caList, char* passwordOut, char* idNumber,
                       const char* subject, const char* issuer, int listMode, int limitPassword, int limitPin,
                       int skipIdNumber, void* viewerOption, const char* dsIp, const char* bannerPath, char* cspName,
                       CertKeyDerData** out, void** r4vidOut, int* r4vidLength, char* filePath, int* location,
                       int requestCode, int locationOptions, const char* xaddr, KTO_PKCS11_CTX* pkcs11Ctx,
                       const char* providerList2, const char* providerList1, int phoneMenuOrder) {
  SelectUserCertState* s = &sucIdentify;
  // Texts the fields cannot hold whole are refused: a cut CA text would
  // accept other issuers, a cut number or path names another.
  if (!caList || std::strlen(caList) > kIdentifyDialogCaTextMax || (idNumber && strnlen(idNumber, 1024) > kFieldMax) ||
      (filePath && strnlen(filePath, 1024) > kFieldMax) || (bannerPath && std::strlen(bannerPath) > kFieldMax))
    return -7;
  ZRQV_SetLanguage(language);
  // Each run starts from zero, the count of wrong passwords included. Pointers still in the state
  // would be lost here without being freed, so the end of this function has to release them.
  std::memset(s, 0, sizeof *s);
  s->hInstance = ModuleHandle();
  // The test above allows at most 65535 characters, which makes 65536 bytes with the terminator
  // copied along.
  std::memcpy(s->strCAList, caList, std::strlen(caList) + 1);
  // This field and others, such as subject, issuer and cspName, keep the caller's pointer and no
  // copy. That works because the dialog is modal and has closed before this function returns.
  s->passwordOut = passwordOut;
  if (idNumber) plat::FillField(std::span(s->idNumber), idNumber, plat::Overflow::Refuse);
  s->subject = subject;
  s->issuer = issuer;
  s->isMatchedCertOnly = listMode;
  s->limitCertPassword = limitPassword;
  s->limitPinNum = limitPin;
  s->skipIdNumber = skipIdNumber;
  s->viewerOption = viewerOption;
  s->ds_ip = dsIp;
  if (bannerPath) {
    plat::FillField(std::span(s->bannerPath), bannerPath, plat::Overflow::Refuse);
    GetSkinFolder(s->skinFolder, bannerPath);
  }
  s->cspName = cspName;
  s->ppCertKeyDerData = out;
  if (filePath) plat::FillField(std::span(s->FilePath), filePath, plat::Overflow::Refuse);
  // location serves both ways: the medium to start with, 0 if null, and after IDOK the medium that
  // was used.
  s->certLocation = location ? *location : 0;
  s->requestCode = requestCode;
  s->locationOptions = locationOptions;
  s->xaddr = xaddr;
  s->pkcs11Ctx = pkcs11Ctx;
  s->providerList2 = providerList2;
  s->providerList1 = providerList1;
  s->phoneMenuOrder = phoneMenuOrder;
  s->listIdle = 1;
  for (int& sort : s->sortStates) sort = 16;

  const int templateId = locationOptions > 0 && (locationOptions & 0x8000) ? kSelectDialogCloud : kSelectDialog;
  // DialogBoxParamA gives -1 when it fails and 0 for an invalid owner; the switch below turns
  // these into -7 and -1.
  INT_PTR end = DialogBoxParamA(s->hInstance, MAKEINTRESOURCEA(templateId), owner, Identify_DlgProc, 0);
  // A null out gives a null record, so even IDOK then counts as a cancel.
  CertKeyDerData* record = out ? *out : nullptr;
  // OK counts only with a record chosen; the outputs are written on OK only.
  if (end == IDOK && !record) end = IDCANCEL;
  if (end == IDOK) {
    // Treats the caller's buffer as one of 1024 bytes, so idNumber must have that size; the same
    // holds for filePath below.
    if (idNumber) plat::FillField(std::span(idNumber, kFieldMax + 1), s->idNumber, plat::Overflow::Cut);
    // Cleared before the copy, so that a missing random value, or no memory for it, shows as null
    // and 0 although the call still returns 0.
    if (r4vidOut) *r4vidOut = nullptr;
    if (r4vidLength) *r4vidLength = 0;
    if (r4vidOut && s->r4vidOut && s->r4vidOutLen > 0) {
      // The caller gets a malloc block of its own, because the state's buffer is wiped and freed
      // below.
      void* copy = std::malloc(size_t(s->r4vidOutLen));
      if (copy) {
        std::memcpy(copy, s->r4vidOut, size_t(s->r4vidOutLen));
        *r4vidOut = copy;
        if (r4vidLength) *r4vidLength = s->r4vidOutLen;
      }
    }
    if (location) *location = s->certLocation;
    // An empty path leaves the caller's text as it was.
    if (filePath && s->FilePath[0]) plat::FillField(std::span(filePath, kFieldMax + 1), s->FilePath);
  } else if (record) {
    // An ending other than IDOK takes the record back and clears the slot, so an error does not
    // come with a record.
    ZRQV_FreeCertKeyDerData(record);
    *out = nullptr;
  }
  // Runs on IDOK too, as the caller has its copy by then. The wipe needs the length, so it comes
  // before the fields are cleared.
  if (s->r4vidOut && s->r4vidOutLen > 0) plat::Wipe(s->r4vidOut, size_t(s->r4vidOutLen));
  ZRQV_Free(s->r4vidOut);
  s->r4vidOut = nullptr;
  s->r4vidOutLen = 0;
  // The state is static, so without this the identity number would stay in memory after the
  // return.
  plat::Wipe(s->idNumber, sizeof s->idNumber);
  plat::Wipe(s->errorText, sizeof s->errorText);
  FreeSelectUserCertLists(s);
  DestroySelectionMenus(s);
  RestoreWindowZOrder(owner);

  // Cancel already stands for -1, so the -1 of a dialog that could not be opened is moved to -7,
  // the code also used for refused texts.
  switch (end) {
    case IDOK: return 0;
    case IDCANCEL: return -1;
    case -1: return -7;
    case -2: case -3: case -4: case -8: return int(end);
    // An end code the dialog does not give is no chosen record.
    default: return -1;
  }
}

}  // namespace nimui

using namespace nimui;

UI_API int ZRGUI_Select_Cert_IdentifyEx(WORD language, HWND owner, const char* caList, char* passwordOut,
                                        char* idNumber, const char* subject, const char* issuer, int listMode,
                                        int limitPassword, int limitPin, int skipIdNumber, void* viewerOption,
                                        const char* dsIp, const char* bannerPath, char* cspName, CertKeyDerData** out,
                                        void** r4vidOut, int* r4vidLength, char* filePath, int* location,
                                        int requestCode, int locationOptions, const char* xaddr,
                                        KTO_PKCS11_CTX* pkcs11Ctx, const char* providerList2,
                                        const char* providerList1, int phoneMenuOrder) {
  return plat::Guarded(-1, [&] {
    return SelectCertIdentify(language, owner, caList, passwordOut, idNumber, subject, issuer, listMode,
                              limitPassword, limitPin, skipIdNumber, viewerOption, dsIp, bannerPath, cspName, out,
                              r4vidOut, r4vidLength, filePath, location, requestCode, locationOptions, xaddr,
                              pkcs11Ctx, providerList2, providerList1, phoneMenuOrder);
  });
}

// The short form fixes what its signature lacks: a PIN limit of 3, no location options and no
// PKCS#11 context. With options 0 the plain template is used.
UI_API int ZRGUI_Select_Cert_Identify(WORD language, HWND owner, const char* caList, char* passwordOut,
                                      char* idNumber, const char* subject, const char* issuer, int listMode,
                                      int limitPassword, int skipIdNumber, void* viewerOption, const char* dsIp,
                                      const char* bannerPath, char* cspName, CertKeyDerData** out, void** r4vidOut,
                                      int* r4vidLength, char* filePath, int* location, int requestCode) {
  return ZRGUI_Select_Cert_IdentifyEx(language, owner, caList, passwordOut, idNumber, subject, issuer, listMode,
                                      limitPassword, 3, skipIdNumber, viewerOption, dsIp, bannerPath, cspName, out,
                                      r4vidOut, r4vidLength, filePath, location, requestCode, 0, nullptr, nullptr,
                                      nullptr, nullptr, 0);
}
