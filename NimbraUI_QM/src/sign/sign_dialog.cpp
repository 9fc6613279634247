// The signing certificate selection dialog: the two exports, the set-up and
// tear-down around the modal run, the cache fast path, and Sign_DlgProc.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <string>

#include "balloon.h"
#include "cert_find.h"
#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"
#include "location_switch.h"
#include "password_dialogs.h"
#include "select_state.h"
#include "selection_dialog.h"
#include "sign_dialog.h"
#include "sign_html.h"
#include "templates.h"
#include "zrqv_log.h"

namespace nimui {
namespace {

// Longest texts accepted, terminator not counted: a path of 1,023 characters passes, one of 1,024
// gives -7. The plain strcpy calls in SelectCertSign rest on these limits, so each must stay below
// the size of its field in the state block.
constexpr size_t kSignDialogCaTextMax = 65535, kSignDialogPathMax = 1023;

WORD g_language = 0;

bool OnScreenKeyboard() { return GetAvailableVKey() != 0; }

// The signing dialog's answers to the shared dialog frame. Sign_DlgProc builds a new object for
// each message, so a data member added here would be lost at once; whatever must last goes in
// sucSign or in the SignModule() flags.
class SignSelectionDialog final : public SelectionDialog {
 public:
  SignSelectionDialog() : SelectionDialog(&sucSign, SignModule(), kSignKind, -6) {}

 protected:
  // The order counts: controls and options first, then the HTML content, and the medium last, as
  // its listing may prompt the user.
  void InitDialog(HWND dialog) override {
    SetUp(dialog);
    // EndDialog only marks the dialog for closing and the code runs on, so the return is what
    // keeps the first medium from being listed.
    if (HtmlSetUp(dialog, s_) != 0) return void(EndDialog(dialog, -5));
    // The first medium and its list once the content to be signed is on
    // screen: its listing may ask for a PIN. No medium left: -8, raised once
    // the set-up has run on.
    if (const int end = SetUpFirstMedium(dialog, s_)) EndDialog(dialog, end);
    HtmlKeepBodyCopy(s_);
  }

  // Undoes what SetUp started, while the dialog's controls still exist.
  void Destroy(HWND dialog) override {
    HtmlDestroy(dialog);
    if (IsSecKeyAvailable() && IsKeyStrokeAvailable(unsigned(f_.savedKeyStrokeOption)) && !IsZRNullKey())
      ReleaseSecKeyStroke();
    if (OnScreenKeyboard()) FinalVirKeyBrd();
    RestoreLocationRadios(dialog);
    f_.firstPaintFocusRect = 0;
  }

  // True means the message is dealt with and *result holds its answer; false leaves *result
  // untouched.
  bool OtherMessage(HWND dialog, UINT msg, WPARAM wp, LPARAM lp, INT_PTR* result) override {
    switch (msg) {
      case WM_TIMER: *result = HtmlTimer(dialog, wp); return true;
      // A zero answer means no brush, which leaves the control's colours to the system.
      case WM_CTLCOLORSTATIC: case WM_CTLCOLOREDIT: {
        INT_PTR brush = 0;
        *result = HtmlCtlColor(dialog, HDC(wp), HWND(lp), &brush) ? brush : FALSE;
        return true;
      }
      default: return false;
    }
  }

  void PaintBackground(HWND dialog) override {
    if (!HtmlExportActive()) {
      PaintBanner(dialog, s_->bannerPath);
      return;
    }
    // The HTML templates have no banner.
    PAINTSTRUCT ps;
    // The empty pair marks the window as painted; without it the area would stay invalid and
    // WM_PAINT would keep coming.
    BeginPaint(dialog, &ps);
    EndPaint(dialog, &ps);
  }

  void Shown(HWND dialog) override {
    // The password field is asked for only if the caller wants it and the secure keyboard is
    // either absent or has a non-zero option. With focusPassword 1, the keyboard present and
    // option 0, the last argument is false.
    FocusCheckedLocation(dialog, 3048, s_->focusPassword && (!IsSecKeyAvailable() || GetSecKeyStrokeOpt() != 0));
  }

  // The elevated CSP server is let go; one that cannot be released is
  // logged, and the dialog ends anyway so the user is never held in it.
  void ReleaseCspOnCancel() override {
    // The release sits in the condition itself, so it runs only after the first two tests pass;
    // keep it last.
    if (CheckVista(1) == 1 && GetpICSPSvr() && CSPVistaSvrUnInitialize() != 0)
      ZRQV_LOG(ZRQV_WARN, "[Sign_DlgProc] the elevated CSP server could not be released at cancel");
  }

  // Medium commands act on a mouse click only; a radio reached with the
  // arrow keys gets the focus without switching. The cloud menu item (1196)
  // is not among them: the arrow that opened its menu has used the click's
  // flag, and a menu pick activates nothing, so it would never act.
  bool MouseOnly(int id) const override {
    switch (id) {
      // SetUpFirstMedium enables these ids by option bit, such as 3020 and 3048 for 0x10 or 1020
      // and 1018 for 0x8000. A new medium's controls belong here too, or the arrow keys would
      // switch to it.
      case 3020: case 3048: case 3213: case 3021: case 3049: case 3214: case 3022: case 3050: case 3215:
      case 3169: case 3170: case 3216: case 3171: case 3172: case 3217: case 1018: case 1020:
        return true;
      default:
        return false;
    }
  }

  void Confirm(HWND dialog) override {
    int end = 0;
    // On false the dialog stays open and the user can try again.
    if (ConfirmSign(dialog, s_, &end)) EndDialog(dialog, end);
  }

  void Find(HWND dialog) override {
    char error[1024] = "";
    const int result = OnCommandFind(dialog, error, nullptr, s_);
    if (result == 0) return void(EndDialog(dialog, IDOK));
    // Nothing is ended here directly; -2, given for used-up tries, is one of the codes
    // SelectCertSign hands on unchanged.
    AfterFailedFind(dialog, result, error, {.freeWhenPositive = true, .showInStatus = false, .triesUsedUp = -2});
  }

 private:
  void SetUp(HWND dialog) {
    SubclassLocationRadios(dialog, kSelectionGroup);
    CreateInfoBalloon(dialog);
    CreateCapslockBalloon(dialog, kSelectionPassword, 10057, 10058);
    StartKeyStroke(dialog);
    FitPasswordRow(dialog, OnScreenKeyboard() && s_->requestCode != 16);
    // The module flags outlive a dialog, so a click left from the previous run must not count in
    // this one.
    f_.mouseClickFlag = 0;
    f_.firstPaintFocusRect = s_->focusPassword == 0;
    DecorateSelectionDialog(dialog, s_);
    HWND field = GetDlgItem(dialog, kSelectionPassword);
    // Kinds are compared whole, not as bits: 16, 32 and 64 have their own titles, while a value
    // such as 48 keeps 1230 and an enabled password field.
    int title = 1230;
    if (s_->dialogKind == 16) {
      title = 1227;
      EnableWindow(field, FALSE);
    } else if (s_->dialogKind == 32) {
      title = 1228;
    } else if (s_->dialogKind == 64) {
      title = 1229;
    }
    SetWindowTextA(dialog, UiText(title).c_str());
    SetDlgItemTextA(dialog, kSelectionStatus, UiText(10093).c_str());
    // The sign is tested first because a negative value such as -1 has bit 0x8000 set as well.
    SetUpList(dialog, 1137, s_->locationOptions > 0 && (s_->locationOptions & 0x8000));
    // The caller's password is used in this mode, so there is nothing to type. SetUpFirstMedium
    // applies the same test again after the list is filled; an empty password counts as none.
    if (s_->isMatchedCertOnly == 1 && s_->givenPassword && *s_->givenPassword) EnableWindow(field, FALSE);
  }

};

}  // namespace

// Built on the first call and shared by every later dialog. SelectCertSign clears sucSign but not
// these flags, so SetUp resets those that must start afresh.
SignModuleState& SignModule() {
  static SignModuleState state;
  return state;
}

// The dialog is started with a zero parameter; its state is reached through sucSign, so one run
// must end before the next begins.
INT_PTR CALLBACK Sign_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  SignSelectionDialog selection;
  return selection.Proc(dialog, msg, wp, lp);
}

// The whole run of one signing dialog over sucSign; the exports only convert.
int SelectCertSign(WORD language, HWND owner, const char* caList, const char* subject, const char* issuer,
                   const char* certSerial, int listMode, int needRandom, int limitPassword, int limitPin,
                   void* viewerOption, const char* dsIp, const char* bannerPath, char* cspName,
                   CertKeyDerData** out, char* filePath, int* location, int dialogKind, const char* givenPassword,
                   int locationOptions, char* icCard1, const char* icCard2, const char* xaddr,
                   KTO_PKCS11_CTX* pkcs11Ctx, const void* optionBlock, const char* providerList2,
                   const char* providerList1, int pidFlag, const char* mobiSignData, int focusPassword,
                   int mobiSignMode, int phoneMenuOrder) {
  SelectUserCertState* s = &sucSign;
  // Texts the fields cannot hold whole are refused: a cut CA text would
  // accept other issuers, a cut path names another file.
  if ((caList && std::strlen(caList) > kSignDialogCaTextMax) || (filePath && std::strlen(filePath) > kSignDialogPathMax) ||
      (bannerPath && std::strlen(bannerPath) > kSignDialogPathMax))
    return -7;
  s->hInstance = ModuleHandle();
  g_language = language;
  ZRQV_SetLanguage(language);
  // Drops everything the last run left, list pointers included, so the lists must already be freed
  // by then. It also clears hInstance, which is why that is set after it.
  std::memset(s, 0, sizeof *s);
  s->hInstance = ModuleHandle();
  // Without a location the dialog starts on medium 0, the hard disk.
  s->certLocation = location ? *location : 0;
  // The caller's pointers are kept, not copied, so these texts must stay valid until the modal run
  // is over.
  s->subject = subject;
  s->issuer = issuer;
  s->certSerial = certSerial;
  s->isMatchedCertOnly = listMode;
  s->needRandom = needRandom;
  s->limitCertPassword = limitPassword;
  s->limitPinNum = limitPin;
  s->viewerOption = viewerOption;
  s->ds_ip = dsIp;
  s->cspName = cspName;
  s->ppCertKeyDerData = out;
  s->requestCode = s->dialogKind = dialogKind;
  s->givenPassword = givenPassword;
  s->locationOptions = locationOptions;
  s->icCardOption1 = icCard1;
  s->icCardOption2 = icCard2;
  s->xaddr = xaddr;
  s->pkcs11Ctx = pkcs11Ctx;
  // Must come before the cache test: opOption is zero after the memset and nothing else here sets
  // it.
  ReadSelectionOptionBlock(optionBlock, s);
  s->providerList2 = providerList2;
  s->providerList1 = providerList1;
  s->pidFlag = pidFlag;
  s->mobiSignData = mobiSignData;
  s->focusPassword = focusPassword;
  s->mobiSignMode = mobiSignMode;
  s->phoneMenuOrder = phoneMenuOrder;
  if (caList) std::strcpy(s->strCAList, caList);
  if (filePath) std::strcpy(s->FilePath, filePath);
  if (bannerPath) {
    std::strcpy(s->bannerPath, bannerPath);
    GetSkinFolder(s->skinFolder, bannerPath);
  }

  // On a cache hit the call returns without showing a dialog. Only medium 8 needs more: a token
  // login and, if asked for, a fresh random value.
  if (s->opOption & SECOPT_SIGN_CACHE_CERT) {
    int cached = location ? *location : 0;
    if (GetCacheInfoPID(xaddr, s->strCAList, pkcs11Ctx, &cached, out, pidFlag, &s->errorCode, s->errorText) == 0) {
      // Written before the login, so the caller sees medium 8 even when the login then fails with
      // -2.
      if (location) *location = cached;
      if (cached != 8) return 0;
      int code = 0;
      char text[1024] = "";
      if (ZRQV_LoginPKCS11(pkcs11Ctx, owner, &code, text) != 0) {
        // A PIN that failed to log in is not left in the caller's context.
        if (pkcs11Ctx) plat::Wipe(pkcs11Ctx->szPin, sizeof pkcs11Ctx->szPin);
        return -2;
      }
      CertKeyDerData* record = out ? *out : nullptr;
      if (needRandom == 1 && record) {
        unsigned char* value = nullptr;
        int length = 0;
        ZRQV_GetRandomFromPKCS11(pkcs11Ctx, record->pSignKeyId, record->nSignKeyIdLen, &value, &length, &code, text);
        // A value longer than the record's 40-byte buffer is not copied.
        if (value && length > 0 && length <= 40 && record->pRandom) {
          std::memcpy(record->pRandom, value, size_t(length));
          record->nRandomLen = length;
        }
        // The buffer is ours to free whether or not it was copied.
        if (value) KTO_MemFree(value);
      }
      return 0;
    }
    // After a miss the dialog must start with no record. On entry *out must therefore be null or a
    // record that this call can free.
    if (out && *out) {
      ZRQV_FreeCertKeyDerData(*out);
      *out = nullptr;
    }
    int code = 0;
    char text[1024] = "";
    if (pkcs11Ctx && !HtmlExportActive()) ZRQV_ClosePKCS11(pkcs11Ctx, &code, text);
  }

  s->listIdle = 1;
  for (int& sort : s->sortStates) sort = 16;
  const int templateId = SignTemplate(locationOptions, kSelectDialog, kSelectDialogCloud);
  // Blocks until EndDialog and returns its code.
  const INT_PTR end = DialogBoxParamA(s->hInstance, MAKEINTRESOURCEA(templateId), owner, Sign_DlgProc, 0);

  // Written back on cancel too, and possibly changed by the set-up: a caller who passes 4 gets 0
  // if no other medium is chosen.
  if (location) *location = s->certLocation;
  // Copied without a length, so the caller's buffer must have room for a full path; an empty
  // result leaves its text as it was.
  if (filePath && s->FilePath[0]) std::strcpy(filePath, s->FilePath);
  FreeSelectUserCertLists(s);
  DestroySelectionMenus(s);
  RestoreWindowZOrder(owner);

  switch (end) {
    case IDOK: return 0;
    case IDCANCEL: return -1;
    // Among these, -8 means no medium was left, -5 that the HTML set-up failed, and -3 that the
    // card refused the caller's PIN.
    case -8: case -6: case -5: case -4: case -3: case -2: return int(end);
    // DialogBoxParamA gives -1 when the dialog cannot be created; passed on as it is, it would
    // read as a cancel.
    case -1: return -7;
    // An end code the dialog does not give is no chosen record.
    default: return -1;
  }
}

}  // namespace nimui

using namespace nimui;

UI_API int ZRGUI_Select_Cert_SignEx(WORD language, HWND owner, const char* caList, const char* subject,
                                    const char* issuer, const char* certSerial, int listMode, int needRandom,
                                    int limitPassword, int limitPin, void* viewerOption, const char* dsIp,
                                    const char* bannerPath, char* cspName, CertKeyDerData** out, char* filePath,
                                    int* location, int dialogKind, const char* givenPassword, int locationOptions,
                                    char* icCard1, const char* icCard2, const char* xaddr, KTO_PKCS11_CTX* pkcs11Ctx,
                                    void* optionBlock, const char* providerList2, const char* providerList1,
                                    int pidFlag, const char* mobiSignData, int focusPassword, int mobiSignMode,
                                    int phoneMenuOrder) {
  return plat::Guarded(-1, [&] {
    // Neighbouring arguments often share a type, such as the four ints from listMode to limitPin,
    // so a swapped pair would still compile.
    return SelectCertSign(language, owner, caList, subject, issuer, certSerial, listMode, needRandom, limitPassword,
                          limitPin, viewerOption, dsIp, bannerPath, cspName, out, filePath, location, dialogKind,
                          givenPassword, locationOptions, icCard1, icCard2, xaddr, pkcs11Ctx, optionBlock,
                          providerList2, providerList1, pidFlag, mobiSignData, focusPassword, mobiSignMode,
                          phoneMenuOrder);
  });
}

UI_API int ZRGUI_Select_Cert_Sign(WORD language, HWND owner, const char* caList, const char* subject,
                                  const char* issuer, const char* certSerial, int listMode, int needRandom,
                                  int limitPassword, void* viewerOption, const char* dsIp, const char* bannerPath,
                                  void*, void*, char* cspName, CertKeyDerData** out, char* filePath, int* location,
                                  int dialogKind, const char* givenPassword, int locationOptions, char* icCard1,
                                  const char* icCard2, const char* mobiSignData, int focusPassword) {
  // The shorter form fixes what it does not take: a PIN limit of 3, no option block and no token
  // context. Without that context SetUpFirstMedium turns medium 8 into 0. The two unnamed pointers
  // are ignored.
  return ZRGUI_Select_Cert_SignEx(language, owner, caList, subject, issuer, certSerial, listMode, needRandom,
                                  limitPassword, 3, viewerOption, dsIp, bannerPath, cspName, out, filePath, location,
                                  dialogKind, givenPassword, locationOptions, icCard1, icCard2, "", nullptr, nullptr,
                                  nullptr, nullptr, 1, mobiSignData, focusPassword, 1, 1);
}
