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
#include "templates.h"

namespace nimui {
namespace {

constexpr int kIdentifyDialogList = 3024, kIdentifyDialogPassword = 3013, kIdentifyDialogStatus = 3015, kGroup = 3237, kIdentify = 3;
// The longest texts accepted, without their terminators: 1023 characters fill a 1,024-byte field.
constexpr size_t kIdentifyDialogCaTextMax = 65535, kFieldMax = 1023;

// Prepares the controls in dependency order and opens the storage medium last, since that step can
// end the dialog. Also resets the IdentifyModule fields, which outlive a single run and would
// otherwise carry over from the previous dialog.
void IdentifyDialogInitDialog(HWND dialog, SelectUserCertState* s) {
  IdentifyModuleState& m = IdentifyModule();
  SubclassLocationRadios(dialog, kGroup);
  m.savedKeyStrokeOption = 0;
  if (KeyStrokeModule()) {
    // The key stroke protection is attached to the password field only when its module is there;
    // Destroy releases it under the same test.
    InitSecKeyStroke(dialog, 1, kIdentifyDialogPassword);
    m.savedKeyStrokeOption = GetSecKeyStrokeOpt();
  }
  m.mouseClickFlag = 0;
  m.virtualKeyboardUsed = 0;
  m.firstPaintFocusRect = 1;
  HWND field = GetDlgItem(dialog, kIdentifyDialogPassword);
  // With a virtual keyboard the password field gives up 25 pixels on its right; without one,
  // button 1016, which starts it, is hidden and disabled. The size comes from the client area, so
  // 4 is added to the height: a 120 by 14 client area becomes a field of 95 by 18.
  if (GetAvailableVKey() != 0) {
    RECT rc{}, wr{};
    GetClientRect(field, &rc);
    GetWindowRect(field, &wr);
    POINT at{wr.left, wr.top};
    // GetWindowRect gives screen coordinates, but MoveWindow places a child relative to its
    // parent's client area.
    ScreenToClient(dialog, &at);
    MoveWindow(field, at.x, at.y, rc.right - rc.left - 25, rc.bottom - rc.top + 4, TRUE);
  } else {
    ShowWindow(GetDlgItem(dialog, 1016), SW_HIDE);
    EnableWindow(GetDlgItem(dialog, 1016), FALSE);
  }
  DecorateSelectionDialog(dialog, s);
  SetWindowTextA(dialog, UiText(1218).c_str());
  SetDlgItemTextA(dialog, kIdentifyDialogStatus, UiText(10087).c_str());
  // The sign test matters: a negative value such as -1 has bit 0x8000 set too and must not count.
  // SelectCertIdentify picks the cloud template by the same condition, so the two must change
  // together or the column widths no longer match the template.
  const bool wide = s->locationOptions > 0 && (s->locationOptions & 0x8000);
  HWND list = GetDlgItem(dialog, kIdentifyDialogList);
  SetListViewColumn4(s->hInstance, list, 1221, 95, 1222, wide ? 205 : 130, 1223, 75, 1224, wide ? 100 : 80);
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // A nonzero result is the dialog's end code. EndDialog during WM_INITDIALOG closes the dialog
  // before it is shown, and SelectCertIdentify maps the code for its caller.
  if (const int end = SetUpIdentifyMedium(dialog, s)) {
    if (end == -4) FreeLocationBitmaps(&s->buttonImages);
    EndDialog(dialog, end);
  }
}

// Undoes IdentifyDialogInitDialog under the same module tests. It runs at WM_DESTROY, when the
// child controls still exist and the location radios can be given back their own procedures.
void Destroy(HWND dialog) {
  RestoreLocationRadios(dialog);
  if (KeyStrokeModule()) ReleaseSecKeyStroke();
  if (GetAvailableVKey() != 0) FinalVirKeyBrd();
  IdentifyModule().firstPaintFocusRect = 0;
}

// For location 3 the CSP list held in the current item is released here, before the end code
// IDCANCEL is set.
void Cancel(HWND dialog, SelectUserCertState* s) {
  if (s->certLocation == 3) CertKeyDataFree_CSP(s->item.cspl, 0, 0);
  FreeLocationBitmaps(&s->buttonImages);
  EndDialog(dialog, IDCANCEL);
}

void NoticeBox(HWND dialog, int text) {
  const std::string t = UiText(text);
  MessageBoxA(dialog, t.c_str(), UiText(1278).c_str(), MB_OK);
  SetDlgItemTextA(dialog, kIdentifyDialogStatus, t.c_str());
}

// With no usable selection only a notice appears: text 20124 for -1, text 20019 for other negative
// results. The status line is saved around the viewer call and put back, so looking at a
// certificate does not lose the message shown before.
void IdentifyDialogView(HWND dialog, SelectUserCertState* s) {
  const int row = GetListViewSelectedItem(GetDlgItem(dialog, kIdentifyDialogList), nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, 0);
  if (row < 0) return NoticeBox(dialog, row == -1 ? 20124 : 20019);
  char kept[1024] = "";
  GetDlgItemTextA(dialog, kIdentifyDialogStatus, kept, sizeof kept);
  OnCommandView(dialog, s);
  SetDlgItemTextA(dialog, kIdentifyDialogStatus, kept);
}

void IdentifyDialogFind(HWND dialog, SelectUserCertState* s) {
  char error[1024] = "";
  // The destructor wipes the found password on each way out of the function, including an early
  // return or an exception.
  struct Password {
    char text[128] = {};
    ~Password() { plat::Wipe(text, sizeof text); }
  } pwd;
  const int result = OnCommandFind(dialog, error, pwd.text, s);
  // Finding a certificate does not end the dialog by itself: ConfirmIdentifyFound decides that and
  // gives the end code. When it returns false the user can go on choosing.
  if (result == 0) {
    int end = 0;
    if (ConfirmIdentifyFound(dialog, s, pwd.text, &end)) EndDialog(dialog, end);
    return;
  }
  MessageBoxA(dialog, error, UiText(1216).c_str(), MB_OK);
  SetDlgItemTextA(dialog, kIdentifyDialogStatus, error);
  // Clearing the pointer after the free keeps SelectCertIdentify from taking the record as chosen
  // or freeing it a second time.
  if (result < 0 && s->ppCertKeyDerData && *s->ppCertKeyDerData) {
    ZRQV_FreeCertKeyDerData(*s->ppCertKeyDerData);
    *s->ppCertKeyDerData = nullptr;
  }
  // Only result 37752 counts as a failed try. The counter is raised before the comparison, so with
  // a limit of 3 the third failure ends the dialog with -2.
  if (result == 37752 && ++s->certPasswordFailCount >= s->limitCertPassword) {
    FreeLocationBitmaps(&s->buttonImages);
    EndDialog(dialog, -2);
  }
}

// The mobile signing service: the record it fills carries the random value
// and the certificate; no VID check runs (the server compares).
void MobileSign(HWND dialog, SelectUserCertState* s) {
  s->mobiSignData = "";
  s->mobiSignMode = 1;
  if (OnDlgCommandMPhoneMobiSign(dialog, s, 2, s->ppCertKeyDerData) != 0) return;
  CertKeyDerData* record = s->ppCertKeyDerData ? *s->ppCertKeyDerData : nullptr;
  if (!record) return;
  if (record->nRandomLen > 0 && record->pRandom) {
    // The state owns this copy. SelectCertIdentify hands the caller a further copy, then wipes and
    // frees this one. If the allocation fails the dialog stays open.
    s->r4vidOut = static_cast<unsigned char*>(std::malloc(size_t(record->nRandomLen)));
    if (!s->r4vidOut) return;
    std::memcpy(s->r4vidOut, record->pRandom, size_t(record->nRandomLen));
    s->r4vidOutLen = record->nRandomLen;
  }
  // The returned certificate goes into the record's own buffer (4,096 bytes),
  // zero-filled behind it; one that does not fit is not taken.
  const KTO_BIN* cert = record->pRelayResult1;
  // The strict limit lets at most 4,095 bytes in, so at least one zero byte follows the
  // certificate.
  if (cert && cert->data && cert->length > 0 && cert->length < 4096 && record->pCert) {
    std::memset(record->pCert, 0, 4096);
    std::memcpy(record->pCert, cert->data, cert->length);
    record->nCertLen = int32_t(cert->length);
  }
  FreeLocationBitmaps(&s->buttonImages);
  EndDialog(dialog, IDOK);
}

// Controls whose commands count only after a mouse click in the dialog. WM_MOUSEACTIVATE sets the
// flag and Command uses it up, so a command from one of these ids without a click behind it is
// swallowed.
bool MouseOnly(int id) {
  switch (id) {
    case 3020: case 3048: case 3213: case 3021: case 3049: case 3214: case 3022: case 3050: case 3215:
    case 3169: case 3170: case 3216: case 3171: case 3172: case 3217: case 1018: case 1020: case 1196:
      return true;
    default:
      return false;
  }
}

// Offers each command first to the removable drive menu, where 0 means it was taken, then to the
// dialog's own buttons, and last to the location switch. Every path returns TRUE.
INT_PTR Command(HWND dialog, SelectUserCertState* s, WPARAM wp, LPARAM lp) {
  IdentifyModuleState& m = IdentifyModule();
  const int id = LOWORD(wp);
  if (OnDlgCommandRemovableDrive(dialog, id, 0, s, kIdentify) == 0) return TRUE;
  if (MouseOnly(id)) {
    if (!m.mouseClickFlag) return TRUE;
    m.mouseClickFlag = 0;
  }
  switch (id) {
    case 3073: IdentifyDialogView(dialog, s); return TRUE;
    case 3223: OnCommandDel(dialog, s); return TRUE;
    case 3224: IdentifyDialogFind(dialog, s); return TRUE;
    case 1017: case IDCANCEL: Cancel(dialog, s); return TRUE;
    case 1197: MobileSign(dialog, s); return TRUE;
    case 1016:
      m.virtualKeyboardUsed = StartVirKeyBrdOnEdit(dialog, s, kIdentifyDialogPassword) == 1;
      RestartIdentifyKeyStroke(dialog);
      return TRUE;
    case kIdentifyDialogPassword:
      // The first time the field gets the focus after virtual keyboard input, its text is emptied
      // so that typing starts afresh. The flag is cleared first, so this happens once. Any
      // notification from the field, focus or change, also blanks the status line.
      if (HIWORD(wp) == EN_SETFOCUS && m.virtualKeyboardUsed) {
        m.virtualKeyboardUsed = 0;
        SetDlgItemTextA(dialog, kIdentifyDialogPassword, "");
      }
      SetDlgItemTextA(dialog, kIdentifyDialogStatus, "");
      return TRUE;
    case IDOK: case 1007:
      // OK confirms the choice only when no location radio has the focus. Otherwise it leaves the
      // switch and goes to OnLocationCommand, where 1007 is passed on as IDOK, so Enter on a radio
      // picks that location.
      if (!LocationRadioHasFocus()) {
        int end = 0;
        if (ConfirmIdentify(dialog, s, &end)) EndDialog(dialog, end);
        return TRUE;
      }
      break;
    default: break;
  }
  int result = 0;
  // Taken before the call so that PinTriesUsedUpBy can tell failures of this switch from earlier
  // ones.
  const int failsBefore = s->pinFailCount;
  if (OnLocationCommand(dialog, s, kIdentify, id == 1007 ? IDOK : wp, lp, &result)) {
    if (result) EndDialog(dialog, IDOK);
    // A storage-token switch whose PINs ran out ends the dialog.
    if (PinTriesUsedUpBy(s, failsBefore)) {
      FreeLocationBitmaps(&s->buttonImages);
      EndDialog(dialog, -4);
    }
  }
  return TRUE;
}

// Works through pointers to the members so that each handle is also cleared in the state, not just
// in a copy. It must run before the next dialog zeroes the state, or the menus would leak.
void FreeMenus(SelectUserCertState* s) {
  for (HMENU* menu : {&s->driveMenu, &s->securityTokenMenu, &s->storageTokenMenu, &s->phoneMenu}) {
    if (*menu) DestroyMenu(*menu);
    *menu = 0;
  }
}

}  // namespace

// One instance for the process, built at first use. It is separate from sucIdentify, so the memset
// at the start of a run does not touch it.
IdentifyModuleState& IdentifyModule() {
  static IdentifyModuleState state;
  return state;
}

// Takes its state from the global sucIdentify, not from lp, so only one identification dialog may
// run at a time in the process.
INT_PTR CALLBACK Identify_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  SelectUserCertState* s = &sucIdentify;
  IdentifyModuleState& m = IdentifyModule();
  switch (msg) {
    // FALSE tells the dialog manager not to set the default focus; FocusCheckedLocation is called
    // at WM_SHOWWINDOW instead.
    case WM_INITDIALOG: IdentifyDialogInitDialog(dialog, s); return FALSE;
    case WM_DESTROY: Destroy(dialog); return FALSE;
    case WM_PAINT:
      PaintBanner(dialog, s->bannerPath);
      // The focus rectangle can be drawn only once the window has been painted, so the first
      // WM_PAINT does it and clears the flag.
      if (m.firstPaintFocusRect) {
        m.firstPaintFocusRect = 0;
        SendMessageA(dialog, kDrawFocusMessage, kGroup, 0);
      }
      return TRUE;
    case WM_SHOWWINDOW: FocusCheckedLocation(dialog, 3048, 0); return FALSE;
    case WM_MOUSEACTIVATE:
      m.mouseClickFlag = 1;
      // 1 is MA_ACTIVATE: the window is activated and the click still reaches the control. A
      // dialog procedure has to return such a value through DWLP_MSGRESULT.
      SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 1);
      return TRUE;
    case WM_DRAWITEM: return DrawLocationButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lp), int(wp), s);
    case WM_NOTIFY:
      OnListViewNotify(dialog, reinterpret_cast<NMHDR*>(lp), int(wp), s->certLocation, nullptr, s);
      return TRUE;
    case kDrawFocusMessage: DrawFocusRectangle(dialog, int(wp)); return TRUE;
    case kEraseFocusMessage: EraseFocusRectangle(dialog, int(wp)); return TRUE;
    case WM_COMMAND: return Command(dialog, s, wp, lp);
    default: return FALSE;
  }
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
  // Drops everything from the last run without freeing it, which is why the end of this function
  // releases the lists, menus and buffers. The refusals above come first and leave the state
  // alone.
  std::memset(s, 0, sizeof *s);
  s->hInstance = ModuleHandle();
  std::memcpy(s->strCAList, caList, std::strlen(caList) + 1);
  // This and the other pointers are borrowed, not copied; they need to stay valid only until the
  // modal dialog returns.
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
  INT_PTR end = DialogBoxParamA(s->hInstance, MAKEINTRESOURCEA(templateId), owner, Identify_DlgProc, 0);
  // Read after the dialog, because its handlers fill *out. With out null there is never a record,
  // so even an OK becomes a cancel and returns -1. On any other end a record found here is freed
  // and *out set to null.
  CertKeyDerData* record = out ? *out : nullptr;
  // OK counts only with a record chosen; the outputs are written on OK only.
  if (end == IDOK && !record) end = IDCANCEL;
  if (end == IDOK) {
    // The caller's idNumber and filePath buffers must have room for 1,024 bytes, as these writes
    // may use all of it.
    if (idNumber) plat::FillField(std::span(idNumber, kFieldMax + 1), s->idNumber, plat::Overflow::Cut);
    // Cleared first, so a missing random value or a failed allocation reaches the caller as null
    // and 0. A copy that is handed out comes from malloc and belongs to the caller.
    if (r4vidOut) *r4vidOut = nullptr;
    if (r4vidLength) *r4vidLength = 0;
    if (r4vidOut && s->r4vidOut && s->r4vidOutLen > 0) {
      void* copy = std::malloc(size_t(s->r4vidOutLen));
      if (copy) {
        std::memcpy(copy, s->r4vidOut, size_t(s->r4vidOutLen));
        *r4vidOut = copy;
        if (r4vidLength) *r4vidLength = s->r4vidOutLen;
      }
    }
    if (location) *location = s->certLocation;
    // An empty path in the state leaves the caller's text unchanged.
    if (filePath && s->FilePath[0]) plat::FillField(std::span(filePath, kFieldMax + 1), s->FilePath);
  } else if (record) {
    ZRQV_FreeCertKeyDerData(record);
    *out = nullptr;
  }
  // The random value and the identity number are wiped on every end of the dialog, but only after
  // the outputs above were copied from them.
  if (s->r4vidOut && s->r4vidOutLen > 0) plat::Wipe(s->r4vidOut, size_t(s->r4vidOutLen));
  ZRQV_Free(s->r4vidOut);
  s->r4vidOut = nullptr;
  s->r4vidOutLen = 0;
  plat::Wipe(s->idNumber, sizeof s->idNumber);
  plat::Wipe(s->errorText, sizeof s->errorText);
  FreeSelectUserCertLists(s);
  FreeMenus(s);
  RestoreWindowZOrder(owner);

  // Turns end codes into results: IDOK (1) becomes 0 and IDCANCEL (2) becomes -1.
  // DialogBoxParamA's own -1 for a dialog that could not be created becomes -7, so it is not
  // mistaken for a cancel.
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

// The shorter form: it fixes the PIN limit at 3 and passes location options 0, which selects the
// plain template, with no token context or provider lists.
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
