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
#include "sign_dialog.h"
#include "sign_html.h"
#include "templates.h"
#include "zrqv_log.h"

namespace nimui {
namespace {

// Runs the modal dialog in which the user picks a signing certificate, working on the one shared
// state sucSign. Both exports lead to SelectCertSign, which checks text lengths, clears and fills
// the state, tries the cache if asked to, and otherwise opens the dialog. Sign_DlgProc reads
// sucSign and SignModule() and passes each message to a helper, which may end the dialog with a
// code. SelectCertSign then copies the results out, releases lists and menus, and turns that code
// into the return value. Because the state is shared, two runs must not overlap.
constexpr int kSignDialogList = 3024, kSignDialogPassword = 3013, kSignDialogStatus = 3015, kSignDialogGroup = 3237, kSignDialogSign = 2;
// SelectCertSign refuses longer texts up front, and its later strcpy calls depend on that. Each
// limit has to stay below the size of the field it guards, leaving room for the terminator.
constexpr size_t kSignDialogCaTextMax = 65535, kSignDialogPathMax = 1023;

WORD g_language = 0;

bool OnScreenKeyboard() { return GetAvailableVKey() != 0; }

// Prepares the controls before any medium is listed. The order matters in places: the key-stroke
// option is read back after the start, and the password field may be disabled twice for different
// reasons.
void SignDialogInitDialog(HWND dialog, SelectUserCertState* s) {
  SignModuleState& m = SignModule();
  SubclassLocationRadios(dialog, kSignDialogGroup);
  CreateInfoBalloon(dialog);
  CreateCapslockBalloon(dialog, kSignDialogPassword, 10057, 10058);
  if (KeyStrokeModule()) {
    InitSecKeyStroke(dialog, 1, kSignDialogPassword);
    // Kept so that SignDialogDestroy can test the same option at the end and command 1016 can tell
    // whether to restart the protection.
    m.savedKeyStrokeOption = GetSecKeyStrokeOpt();
  }
  HWND field = GetDlgItem(dialog, kSignDialogPassword);
  // With an on-screen keyboard the password field gives up 25 pixels of width, and button 1016
  // stays visible. Otherwise that button is taken away.
  if (OnScreenKeyboard() && s->requestCode != 16) {
    RECT rc{}, wr{};
    GetClientRect(field, &rc);
    GetWindowRect(field, &wr);
    // GetWindowRect gives screen coordinates while MoveWindow wants a child's position relative to
    // its parent's client area, hence the conversion.
    POINT at{wr.left, wr.top};
    ScreenToClient(dialog, &at);
    // The size comes from the client area: a field of 150 by 18 becomes 125 by 22.
    MoveWindow(field, at.x, at.y, rc.right - rc.left - 25, rc.bottom - rc.top + 4, TRUE);
  } else {
    ShowWindow(GetDlgItem(dialog, 1016), SW_HIDE);
    // Disabled as well as hidden, because hiding alone does not stop a control from being
    // triggered by keyboard.
    EnableWindow(GetDlgItem(dialog, 1016), FALSE);
  }
  m.mouseClickFlag = 0;
  // The focus rectangle is requested on the first paint only if the focus is not meant for the
  // password field.
  m.firstPaintFocusRect = s->focusPassword == 0;
  DecorateSelectionDialog(dialog, s);
  int title = 1230;
  if (s->dialogKind == 16) {
    title = 1227;
    EnableWindow(field, FALSE);
  } else if (s->dialogKind == 32) {
    title = 1228;
  } else if (s->dialogKind == 64) {
    title = 1229;
  }
  SetWindowTextA(dialog, UiText(title).c_str());
  SetDlgItemTextA(dialog, kSignDialogStatus, UiText(10093).c_str());
  // The test for a positive value keeps negative options out: -1 has bit 0x8000 set too but does
  // not count as wide.
  const bool wide = s->locationOptions > 0 && (s->locationOptions & 0x8000);
  HWND list = GetDlgItem(dialog, kSignDialogList);
  // The four column widths add up to 475 in the wide layout and to 380 in the other.
  SetListViewColumn4(s->hInstance, list, 1137, 95, 1138, wide ? 205 : 130, 1139, 75, 1140, wide ? 100 : 80);
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // A password supplied by the caller leaves nothing to type in matched-only mode.
  if (s->isMatchedCertOnly == 1 && s->givenPassword && *s->givenPassword) EnableWindow(field, FALSE);
}

// The first medium and its list, once the content to be signed is on screen:
// its listing may ask for a PIN. No medium left: end with -8 once the set-up
// has run on.
void SignDialogFirstMedium(HWND dialog, SelectUserCertState* s) {
  const int end = SetUpFirstMedium(dialog, s);
  // EndDialog only marks the dialog for closing, so the rest of WM_INITDIALOG still runs after it.
  if (end) EndDialog(dialog, end);
}

// Undoes what SignDialogInitDialog set up; it runs on WM_DESTROY, whichever way the dialog was
// ended.
void SignDialogDestroy(HWND dialog) {
  SignModuleState& m = SignModule();
  if (IsSecKeyAvailable() && IsKeyStrokeAvailable(unsigned(m.savedKeyStrokeOption)) && !IsZRNullKey())
    ReleaseSecKeyStroke();
  if (OnScreenKeyboard()) FinalVirKeyBrd();
  RestoreLocationRadios(dialog);
  m.firstPaintFocusRect = 0;
}

// Cancel: on the CSP medium the keys are freed and the elevated server let
// go; a server that cannot be released is logged, and the dialog ends anyway
// so the user is never held in it.
void SignDialogCancel(HWND dialog, SelectUserCertState* s) {
  if (s->certLocation == 3) {
    // The keys are freed before the elevated server is let go, and the server is touched just when
    // CheckVista gives 1 and a server pointer exists.
    CertKeyDataFree_CSP(s->item.cspl, 0, 0);
    if (CheckVista(1) == 1 && GetpICSPSvr() && CSPVistaSvrUnInitialize() != 0)
      ZRQV_LOG(ZRQV_WARN, "[Sign_DlgProc] the elevated CSP server could not be released at cancel");
  }
  FreeLocationBitmaps(&s->buttonImages);
  EndDialog(dialog, IDCANCEL);
}

// Ends the dialog with IDOK when a certificate was found; on failure it shows the error and leaves
// the dialog open until the password limit is reached.
void SignDialogFind(HWND dialog, SelectUserCertState* s) {
  char error[1024] = "";
  const int result = OnCommandFind(dialog, error, nullptr, s);
  if (result == 0) return void(EndDialog(dialog, IDOK));
  MessageBoxA(dialog, error, UiText(1216).c_str(), MB_OK);
  // After a positive error code the record is freed and the caller's pointer cleared, so no freed
  // record is handed back.
  if (result > 0 && s->ppCertKeyDerData && *s->ppCertKeyDerData) {
    ZRQV_FreeCertKeyDerData(*s->ppCertKeyDerData);
    *s->ppCertKeyDerData = nullptr;
  }
  // Just this result counts as a password failure. With a limit of 3 the first two leave the
  // dialog open and the third makes 3 >= 3, ending it with -2; a limit of 0 ends it at the first.
  if (result == 37752 && ++s->certPasswordFailCount >= s->limitCertPassword) {
    FreeLocationBitmaps(&s->buttonImages);
    EndDialog(dialog, -2);
  }
}

void SignDialogView(HWND dialog, SelectUserCertState* s) {
  HWND list = GetDlgItem(dialog, kSignDialogList);
  const int row = GetListViewSelectedItem(list, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  if (row < 0) {
    // -1 and the other negative results have their own texts. The chosen one appears in the
    // message box and stays in the status line.
    const std::string t = UiText(row == -1 ? 20124 : 20019);
    MessageBoxA(dialog, t.c_str(), UiText(1278).c_str(), MB_OK);
    SetDlgItemTextA(dialog, kSignDialogStatus, t.c_str());
    return;
  }
  // The status text is saved around the viewing and put back, so whatever is written there
  // meanwhile does not stay. Up to 1023 bytes are kept.
  char kept[1024] = "";
  GetDlgItemTextA(dialog, kSignDialogStatus, kept, sizeof kept);
  OnCommandView(dialog, s);
  SetDlgItemTextA(dialog, kSignDialogStatus, kept);
}

// Medium commands act on a mouse click only; a radio reached with the arrow
// keys gets the focus without switching. The cloud menu item (1196) is not
// among them: the arrow that opened its menu has used the click's flag, and
// a menu pick activates nothing, so it would never act.
bool SignDialogMouseOnly(int id) {
  switch (id) {
    case 3020: case 3048: case 3213: case 3021: case 3049: case 3214: case 3022: case 3050: case 3215:
    case 3169: case 3170: case 3216: case 3171: case 3172: case 3217: case 1018: case 1020:
      return true;
    default:
      return false;
  }
}

// Handles the dialog's own commands first and passes the rest to OnLocationCommand, whose outcome
// may end the dialog.
INT_PTR SignDialogCommand(HWND dialog, SelectUserCertState* s, WPARAM wp, LPARAM lp) {
  SignModuleState& m = SignModule();
  const int id = LOWORD(wp);
  if (SignDialogMouseOnly(id)) {
    // The flag is set by WM_MOUSEACTIVATE and used up here, so one click allows one medium
    // command. Without a click the command is swallowed.
    if (!m.mouseClickFlag) return TRUE;
    m.mouseClickFlag = 0;
  }
  switch (id) {
    case 3073: SignDialogView(dialog, s); return TRUE;
    case 3223: OnCommandDel(dialog, s); return TRUE;
    case 3224: SignDialogFind(dialog, s); return TRUE;
    case 1017: case IDCANCEL: SignDialogCancel(dialog, s); return TRUE;
    case 1016:
      m.virtualKeyboardUsed = StartVirKeyBrdOnEdit(dialog, s, kSignDialogPassword) == 1;
      // With option 4 the protection is released and started again on the password field after the
      // on-screen keyboard has been used.
      if (m.savedKeyStrokeOption == 4) {
        ReleaseSecKeyStroke();
        InitSecKeyStroke(dialog, 1, kSignDialogPassword);
      }
      return TRUE;
    case kSignDialogPassword:
      // The first time the field gets the focus after on-screen entry, its content is cleared. The
      // flag is dropped first, so this happens once per use.
      if (HIWORD(wp) == EN_SETFOCUS && m.virtualKeyboardUsed) {
        m.virtualKeyboardUsed = 0;
        SetDlgItemTextA(dialog, kSignDialogPassword, "");
      }
      return TRUE;
    case IDOK: case 1007:
      // When a medium radio has the focus, Enter belongs to it: the command leaves the switch and
      // goes to OnLocationCommand instead of signing.
      if (!LocationRadioHasFocus()) {
        int end = 0;
        if (ConfirmSign(dialog, s, &end)) EndDialog(dialog, end);
        return TRUE;
      }
      break;
    default: break;
  }
  int result = 0;
  // Taken before the call so that the check below can tell failures added by this command from
  // earlier ones.
  const int failsBefore = s->pinFailCount;
  // Button 1007 is passed on as IDOK, so both ways to confirm look the same to the medium's code.
  if (OnLocationCommand(dialog, s, kSignDialogSign, id == 1007 ? IDOK : wp, lp, &result)) {
    // Checked before result, so used-up PIN tries end with -6 even if the command also reported a
    // result.
    if (PinTriesUsedUpBy(s, failsBefore)) {
      FreeLocationBitmaps(&s->buttonImages);
      EndDialog(dialog, -6);
      return TRUE;
    }
    if (result) EndDialog(dialog, IDOK);
  }
  return TRUE;
}

}  // namespace

SignModuleState& SignModule() {
  // One instance built on first use. It outlives each dialog, so a flag that must start fresh has
  // to be reset in the set-up.
  static SignModuleState state;
  return state;
}

INT_PTR CALLBACK Sign_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  SelectUserCertState* s = &sucSign;
  SignModuleState& m = SignModule();
  switch (msg) {
    case WM_INITDIALOG:
      SignDialogInitDialog(dialog, s);
      // A failed HTML set-up ends with -5 before any medium is listed, so no PIN is asked for
      // content that cannot be shown.
      if (HtmlSetUp(dialog, s) != 0) {
        EndDialog(dialog, -5);
        return FALSE;
      }
      SignDialogFirstMedium(dialog, s);
      HtmlKeepBodyCopy(s);
      // FALSE tells the dialog manager not to place the focus itself; FocusCheckedLocation does so
      // on WM_SHOWWINDOW.
      return FALSE;
    case WM_DESTROY:
      HtmlDestroy(dialog);
      SignDialogDestroy(dialog);
      return FALSE;
    case WM_TIMER: return HtmlTimer(dialog, wp);
    case WM_CTLCOLORSTATIC: case WM_CTLCOLOREDIT: {
      INT_PTR brush = 0;
      // For the colour messages the dialog procedure returns the brush directly, not through
      // DWLP_MSGRESULT; 0 leaves the default colours.
      return HtmlCtlColor(dialog, HDC(wp), HWND(lp), &brush) ? brush : FALSE;
    }
    case WM_PAINT: {
      if (HtmlExportActive()) {
        // The HTML templates have no banner.
        PAINTSTRUCT ps;
        // The empty paint pair marks the window as drawn. Without it Windows would keep sending
        // WM_PAINT.
        BeginPaint(dialog, &ps);
        EndPaint(dialog, &ps);
      } else {
        PaintBanner(dialog, s->bannerPath);
      }
      if (m.firstPaintFocusRect) {
        // Cleared before the message is sent, so a repaint it causes does not ask for the
        // rectangle again.
        m.firstPaintFocusRect = 0;
        SendMessageA(dialog, kDrawFocusMessage, kSignDialogGroup, 0);
      }
      return TRUE;
    }
    case WM_SHOWWINDOW:
      // The password field is asked for just when the caller wants it and key-stroke protection is
      // either not available or has a nonzero option.
      FocusCheckedLocation(dialog, 3048,
                           s->focusPassword && (!IsSecKeyAvailable() || GetSecKeyStrokeOpt() != 0));
      return FALSE;
    case WM_MOUSEACTIVATE:
      m.mouseClickFlag = 1;
      // A dialog procedure returns this message's result through DWLP_MSGRESULT; 1 is MA_ACTIVATE,
      // so the click activates the window and still reaches the control.
      SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_DRAWITEM: return DrawLocationButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lp), int(wp), s);
    case WM_NOTIFY:
      OnListViewNotify(dialog, reinterpret_cast<NMHDR*>(lp), int(wp), s->certLocation, nullptr, s);
      return TRUE;
    case kDrawFocusMessage: DrawFocusRectangle(dialog, int(wp)); return TRUE;
    case kEraseFocusMessage: EraseFocusRectangle(dialog, int(wp)); return TRUE;
    case WM_COMMAND: return SignDialogCommand(dialog, s, wp, lp);
    default: return FALSE;
  }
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
  // Drops everything an earlier run left, such as failure counts, texts and menu handles. It must
  // come before the fields are filled, and the structure must stay plain data.
  std::memset(s, 0, sizeof *s);
  s->hInstance = ModuleHandle();
  s->certLocation = location ? *location : 0;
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
  // Both fields hold the same number; the on-screen keyboard test reads requestCode, while the
  // title choice reads dialogKind.
  s->requestCode = s->dialogKind = dialogKind;
  s->givenPassword = givenPassword;
  s->locationOptions = locationOptions;
  s->icCardOption1 = icCard1;
  s->icCardOption2 = icCard2;
  s->xaddr = xaddr;
  s->pkcs11Ctx = pkcs11Ctx;
  // Two 4-byte values are read at fixed offsets, so a block must be at least 4116 bytes long.
  // memcpy avoids any need for alignment. Without a block both stay 0, which also leaves the cache
  // path off.
  if (optionBlock) {
    std::memcpy(&s->opOption, static_cast<const char*>(optionBlock) + 4108, 4);
    std::memcpy(&s->cacheLocationMask, static_cast<const char*>(optionBlock) + 4112, 4);
  }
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

  // Tries to answer from the cache without opening the dialog. A hit returns from inside this
  // block; a miss cleans up and goes on to the dialog.
  if (s->opOption & SECOPT_SIGN_CACHE_CERT) {
    int cached = location ? *location : 0;
    if (GetCacheInfoPID(xaddr, s->strCAList, pkcs11Ctx, &cached, out, pidFlag, &s->errorCode, s->errorText) == 0) {
      if (location) *location = cached;
      // Location 8 still needs a PKCS#11 login before the cached record is of use; other locations
      // are done here.
      if (cached != 8) return 0;
      int code = 0;
      char text[1024] = "";
      if (ZRQV_LoginPKCS11(pkcs11Ctx, owner, &code, text) != 0) {
        // The PIN that failed is erased from the caller's context before returning.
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
        // Freed whether or not it was copied, since the library allocated it.
        if (value) KTO_MemFree(value);
      }
      return 0;
    }
    // After a miss any record in *out is released, so the dialog starts with an empty result.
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
  // Blocks until a handler calls EndDialog. No parameter is passed, because Sign_DlgProc takes its
  // state from sucSign.
  const INT_PTR end = DialogBoxParamA(s->hInstance, MAKEINTRESOURCEA(templateId), owner, Sign_DlgProc, 0);

  // Written back on every outcome, so after a cancel the caller still learns the last medium used.
  if (location) *location = s->certLocation;
  // An empty path leaves the caller's text as it was.
  if (filePath && s->FilePath[0]) std::strcpy(filePath, s->FilePath);
  FreeSelectUserCertLists(s);
  if (s->driveMenu) {
    DestroyMenu(s->driveMenu);
    s->driveMenu = 0;
  }
  for (HMENU menu : {s->securityTokenMenu, s->storageTokenMenu, s->phoneMenu})
    if (menu) DestroyMenu(menu);
  // The handles are cleared after the menus are destroyed, so the shared state holds no dead ones.
  s->securityTokenMenu = s->storageTokenMenu = s->phoneMenu = 0;
  RestoreWindowZOrder(owner);

  // IDOK becomes 0 and IDCANCEL becomes -1. DialogBoxParamA itself returns -1 when it fails, so
  // that is moved to -7 to keep it apart from a cancel; the dialog's own codes pass unchanged.
  switch (end) {
    case IDOK: return 0;
    case IDCANCEL: return -1;
    case -8: case -6: case -5: case -4: case -3: case -2: return int(end);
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
  // The fallback given to Guarded is -1, the same number a cancelled dialog returns, so callers
  // cannot tell the two apart.
  return plat::Guarded(-1, [&] {
    return SelectCertSign(language, owner, caList, subject, issuer, certSerial, listMode, needRandom, limitPassword,
                          limitPin, viewerOption, dsIp, bannerPath, cspName, out, filePath, location, dialogKind,
                          givenPassword, locationOptions, icCard1, icCard2, xaddr, pkcs11Ctx, optionBlock,
                          providerList2, providerList1, pidFlag, mobiSignData, focusPassword, mobiSignMode,
                          phoneMenuOrder);
  });
}

// The shorter call ignores its two unnamed pointers and fills in fixed values, among them a PIN
// limit of 3. It passes no option block, so opOption stays 0 and the cache is not consulted.
UI_API int ZRGUI_Select_Cert_Sign(WORD language, HWND owner, const char* caList, const char* subject,
                                  const char* issuer, const char* certSerial, int listMode, int needRandom,
                                  int limitPassword, void* viewerOption, const char* dsIp, const char* bannerPath,
                                  void*, void*, char* cspName, CertKeyDerData** out, char* filePath, int* location,
                                  int dialogKind, const char* givenPassword, int locationOptions, char* icCard1,
                                  const char* icCard2, const char* mobiSignData, int focusPassword) {
  return ZRGUI_Select_Cert_SignEx(language, owner, caList, subject, issuer, certSerial, listMode, needRandom,
                                  limitPassword, 3, viewerOption, dsIp, bannerPath, cspName, out, filePath, location,
                                  dialogKind, givenPassword, locationOptions, icCard1, icCard2, "", nullptr, nullptr,
                                  nullptr, nullptr, 1, mobiSignData, focusPassword, 1, 1);
}
