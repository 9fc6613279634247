// The court IC card dialogs: the court CA test, the card read that tells a
// corporate card from a personal one, the PIN check of personal cards, and
// one dialog procedure in three flavours (sign, renew, log-on) on templates
// 5034 and 5036. The card's password and PIN live in wiping buffers and are
// wiped on every way out.
#include "court.h"

#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <QVSmartCard_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "balloon.h"
#include "decoration.h"
#include "device_entry.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "password_dialogs.h"
#include "select_state.h"
#include "selection_dialog.h"
#include "zrqv_log.h"

namespace nimui {
namespace {

// Reads the court list from an IC card, tells a corporate card from a personal one by the first
// entry, and asks for the certificate password in a modal dialog that fetches the key record. An
// export fills a static state block, CheckCompany_Personal4Court loads the list into it, and
// RunCourtDialog hands the block to the dialog procedure through g_run. Confirm then writes the
// record through the state's ppCertKeyDerData, and Finish copies the results out before it frees
// the lists. The automatic signing export takes its password as an argument and fetches the record
// without a dialog. The list must be loaded before a dialog runs or a record is fetched, because
// both work on entry 0.
constexpr int kCourtDialogsPassword = 3217, kChange = 3, kChangeCorporate = 3247;
constexpr int kNameField = 3222, kUnitField = 3221;
constexpr int kRepName = 3182, kCorpName = 3220, kRepTitle = 3219, kValidity = 3218;
constexpr int kRandomBuffer = 40;
constexpr int kCourtCaType = 1;  // filter mode of the court listing
constexpr size_t kCaTextMax = 65535, kPathMax = 1023;
constexpr UINT kAllowInput = 1100;  // WM_NB_ALLOW_INPUT

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// ---- templates ----
constexpr DWORD kCourtDialogsStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
constexpr DWORD kCourtDialogsEdit = ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;

// The controls both templates share. CHANGE is the id of the password change button, the one
// control of this group that differs between the two dialogs.
#define NIMUI_COURT_LOWER(CHANGE)                                                                      \
  {"STATIC", "인증서 암호", 3246, SS_LEFT, 12, 112, 60, 8},                                            \
  {"EDIT", "", kCourtDialogsPassword, kCourtDialogsEdit, 76, 110, 150, 13},                                                    \
  {"BUTTON", "암호 변경", CHANGE, BS_PUSHBUTTON | WS_TABSTOP, 12, 132, 60, 15},                        \
  {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 120, 132, 50, 15},                           \
  {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 176, 132, 50, 15}

// Labels and values come in pairs: InitDialog fills the empty labels, and ShowDetails fills the
// fields beside them from the card.
const DialogControl kPersonal[] = {
    {"BUTTON", "사용자 정보", 3241, BS_GROUPBOX, 7, 7, 226, 90},
    {"STATIC", "", 3242, SS_LEFT, 14, 22, 60, 8},
    {"STATIC", "", kNameField, SS_LEFT, 76, 22, 150, 8},
    {"STATIC", "", 3243, SS_LEFT, 14, 40, 60, 8},
    {"STATIC", "", kUnitField, SS_LEFT, 76, 40, 150, 8},
    NIMUI_COURT_LOWER(kChange),
};
const DialogControl kCorporate[] = {
    {"BUTTON", "사용자 정보", 3241, BS_GROUPBOX, 7, 7, 226, 90},
    {"STATIC", "", 3242, SS_LEFT, 14, 22, 60, 8},
    {"STATIC", "", kRepName, SS_LEFT, 76, 22, 150, 8},
    {"STATIC", "", 3243, SS_LEFT, 14, 38, 60, 8},
    {"STATIC", "", kCorpName, SS_LEFT, 76, 38, 150, 8},
    {"STATIC", "", 3244, SS_LEFT, 14, 54, 60, 8},
    {"STATIC", "", kRepTitle, SS_LEFT, 76, 54, 150, 8},
    {"STATIC", "", 3245, SS_LEFT, 14, 70, 60, 8},
    {"STATIC", "", kValidity, SS_LEFT, 76, 70, 150, 8},
    NIMUI_COURT_LOWER(kChangeCorporate),
};
// Both dialogs have the same size, so the shared lower controls fit either one.
const DialogTemplate kCourtTemplates[] = {
    {kCourtPersonalDialog, "인증서 암호 입력", kCourtDialogsStyle, 0, 0, 240, 154, "굴림", 9, kPersonal},
    {kCourtCorporateDialog, "인증서 암호 입력", kCourtDialogsStyle, 0, 0, 240, 154, "굴림", 9, kCorporate},
};
PLAT_DIALOG_TEMPLATES(kCourtTemplates);

// ---- the dialogs ----
enum class Flavour { Sign, Renew, LogOn };

// What the running dialog needs to know. DialogBoxParamA gets 0 as its parameter, so the procedure
// and its helpers read this instead.
struct CourtRun {
  Flavour flavour = Flavour::Sign;
  SelectUserCertState* s = nullptr;
  WORD language = 0;
  int keyStrokeOption = 0;
  // True only while InitSecKeyStroke is in force for the password field. It decides how Confirm
  // reads the field and whether WM_DESTROY has anything to release.
  bool protectedEntry = false;
};
// Filled just before the modal call and reset right after it, so one court dialog can run at a
// time.
CourtRun g_run;

bool IsLogOn() { return g_run.flavour == Flavour::LogOn; }

// Copies the library's text into a string and releases the original, so callers own nothing. A
// null or empty DN and a missing attribute all give an empty string.
std::string RdnField(const char* dn, const char* attr) {
  if (!dn || !*dn) return {};
  char* v = ZRQV_GetRDNField(dn, attr, 1);
  std::string out = v ? v : "";
  ZRQV_Free(v);
  return out;
}
// The entry's name: its cn, else its ou.
std::string NameOrUnit(const char* dn) {
  std::string cn = RdnField(dn, "cn");
  return cn.empty() ? RdnField(dn, "ou") : cn;
}

void CourtDialogsSetText(HWND dialog, int id, int textId) { SetDlgItemTextA(dialog, id, UiText(textId).c_str()); }

// One filled field of the four is enough. The widths only bound the scan: a field counts as soon
// as its first byte is not zero, so both sets of widths give the same answer for the same
// certificate.
bool Corporate(const KTO_CERT_INFO_EX& info, bool logOnWidths) {
  const size_t a = logOnWidths ? 20 : 200, corp = logOnWidths ? 180 : 200;
  return strnlen(info.registeredNumber, std::min(a, sizeof info.registeredNumber)) ||
         strnlen(info.representativeName, std::min(a, sizeof info.representativeName)) ||
         strnlen(info.representativeTitle, std::min(a, sizeof info.representativeTitle)) ||
         strnlen(info.corporationName, std::min(corp, sizeof info.corporationName));
}

// Stops at the width when the field has no terminator, so the read stays inside the array.
std::string Bounded(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// The subject's cn up to and including its first ')', the whole cn without one.
std::string PersonalName(const char* subjectDN) {
  // For a cn of "AB(12)34" the bracket is at index 5, so six characters are kept: "AB(12)".
  std::string cn = RdnField(subjectDN, "cn");
  const size_t close = cn.find(')');
  return close == std::string::npos ? cn : cn.substr(0, close + 1);
}

// Ends and restarts the key protection on the password field after a wrong password, for option 4
// only. The caller empties the field first.
void RestartProtection(HWND dialog) {
  if (!g_run.protectedEntry || g_run.keyStrokeOption != 4) return;
  ReleaseSecKeyStroke();
  InitSecKeyStroke(dialog, 1, kCourtDialogsPassword);
}

// Parses entry 0 again and fills the title and the fields of the card's kind. Without a list, or
// when the certificate does not parse, the fields stay blank and the dialog stays open.
void ShowDetails(HWND dialog, SelectUserCertState* s) {
  SmartCardCertList* list = s->item.sccl;
  if (!list) return;
  auto info = std::make_unique<KTO_CERT_INFO_EX>();
  std::memset(info.get(), 0, sizeof *info);
  const int rc = KTO_ExtractCertInfoEx(0, nullptr, list->certDER[0], list->nCertLen[0], 1, info.get());
  if (rc != 0) {
    const char* reason = KTO_GetErrReason(rc, 1);
    MessageBoxA(dialog, reason ? reason : "", UiText(1216).c_str(), MB_OK | MB_ICONWARNING);
    return;
  }
  // Both this test and the one that chose the template look at entry 0, so the fields filled below
  // are the ones the dialog has.
  const bool corporate = Corporate(*info, IsLogOn());
  int title = 1285;
  if (g_run.flavour == Flavour::Renew) title = 1284;
  // Log-on has a title for each kind of card; signing and renewal use one title for both.
  if (IsLogOn()) title = corporate ? 1282 : 1283;
  SetWindowTextA(dialog, UiText(title).c_str());
  if (corporate) {
    const std::string validity = Bounded(info->info.notBefore, 10) + " ~ " + Bounded(info->info.notAfter, 10);
    SetDlgItemTextA(dialog, kRepName, Bounded(info->representativeName, sizeof info->representativeName).c_str());
    SetDlgItemTextA(dialog, kCorpName, Bounded(info->corporationName, sizeof info->corporationName).c_str());
    SetDlgItemTextA(dialog, kRepTitle, Bounded(info->representativeTitle, sizeof info->representativeTitle).c_str());
    SetDlgItemTextA(dialog, kValidity, validity.c_str());
  } else {
    SetDlgItemTextA(dialog, kNameField, PersonalName(list->szSubjectDN[0]).c_str());
    SetDlgItemTextA(dialog, kUnitField, RdnField(list->szSubjectDN[0], "ou").c_str());
  }
  // The parsed copy holds the holder's details, so it is cleared before the memory goes back.
  plat::Wipe(info.get(), sizeof *info);
}

// Prepares texts, fonts and key protection first and touches the card last, so the controls are
// ready when ShowDetails writes to them.
void InitDialog(HWND dialog) {
  SelectUserCertState* s = g_run.s;
  s->hDlg = dialog;
  // Covers both templates; ids the current one lacks are skipped by the GetDlgItem test. The
  // personal dialog's change button is not listed and keeps its template text.
  const std::pair<int, int> texts[] = {{3241, 1288}, {3242, 1289}, {3243, 1276}, {3244, 1290}, {3245, 1291},
                                       {3246, 1292}, {IDOK, 1107},  {IDCANCEL, 1108}, {kChangeCorporate, 1204}};
  for (auto [id, text] : texts)
    if (GetDlgItem(dialog, id)) CourtDialogsSetText(dialog, id, text);
  ApplyDefaultFont(dialog);
  for (int id : {3241, 3242, 3243, 3244, 3245, 3246, 3182, 3220, 3219, 3218, IDOK, IDCANCEL, kChangeCorporate,
                 kChange, kNameField, kUnitField, kCourtDialogsPassword})
    if (HWND c = GetDlgItem(dialog, id)) ApplyDefaultFont(c);
  if (g_run.flavour == Flavour::Sign) CreateCapslockBalloon(dialog, kCourtDialogsPassword, 10057, 10058);
  if (IsLogOn()) CreateCapslockBalloon(dialog, kCourtDialogsPassword, 449, 450);
  g_run.protectedEntry = false;
  if (IsSecKeyAvailable() && !IsZRNullKey()) {
    g_run.keyStrokeOption = GetSecKeyStrokeOpt();
    // Log-on starts the protection only when the configured option is also available. The other
    // flavours start it without that test.
    if (!IsLogOn() || IsKeyStrokeAvailable(unsigned(g_run.keyStrokeOption))) {
      InitSecKeyStroke(dialog, 1, kCourtDialogsPassword);
      g_run.protectedEntry = true;
    }
  }
  // These dialogs work on the card alone. Finish reports this location to the caller, and Confirm
  // tests the cache mask against the same value.
  s->certLocation = 2;
  // A renewal offers no password change. Each template has only one of the two buttons; for the
  // other id EnableWindow gets a null handle and does nothing.
  if (g_run.flavour == Flavour::Renew)
    for (int id : {kChange, kChangeCorporate}) EnableWindow(GetDlgItem(dialog, id), FALSE);
  if (IsLogOn()) {
    // Posted rather than sent, so this initialisation does not wait for the parent to handle it.
    PostMessageA(GetParent(dialog), kAllowInput, 0, 0);
    // The session's cache, named from the address and this process's id. The
    // older form has no address, and an empty name would empty every
    // session's cache: without one nothing is deleted.
    if (s->xaddr && *s->xaddr) DeleteCacheFile(s->xaddr, 0);
  }
  if (CheckPCSC() != 0) {
    // Signing and renewal end at once with -4. Log-on stays open with empty details.
    if (!IsLogOn()) EndDialog(dialog, -4);
    return;
  }
  ShowDetails(dialog, s);
}

// The card's random value into the record's 40-byte buffer; a longer value
// is not copied (it would not fit the record callers read).
void StoreRandom(CertKeyDerData* record, const unsigned char* data, int length) {
  // Accepts 1 to 40 bytes. For any other length, or without a record or buffer, the record keeps
  // what it had, nRandomLen included.
  if (!record || !record->pRandom || length <= 0 || length > kRandomBuffer) return;
  std::memcpy(record->pRandom, data, size_t(length));
  record->nRandomLen = length;
}

// Reads the password, fetches the record of entry 0 and ends the dialog with IDOK. A wrong
// password (-2) is counted and may be tried again up to the limit; any other failure shows the
// library's text and leaves the dialog open without counting.
void Confirm(HWND dialog) {
  SelectUserCertState* s = g_run.s;
  SmartCardCertList* list = s->item.sccl;
  if (!list) return;
  char user[128] = "", issuerName[128] = "", dn[1024] = "";
  plat::FillField(std::span(user), NameOrUnit(list->szSubjectDN[0]), plat::Overflow::Cut);
  plat::FillField(std::span(issuerName), NameOrUnit(list->szIssuerDN[0]), plat::Overflow::Cut);
  // The length is bounded at 1024 because the list's field may be full and have no terminator.
  plat::FillField(std::span(dn), std::string_view(list->szSubjectDN[0], strnlen(list->szSubjectDN[0], 1024)),
                  plat::Overflow::Cut);
  plat::SecretBuffer<128> pwd;
  HWND field = GetDlgItem(dialog, kCourtDialogsPassword);
  // While protection runs, the password has to be fetched through it; otherwise the field's own
  // text is read.
  if (g_run.protectedEntry)
    GetSecPassword(field, pwd.data(), pwd.size());
  else
    GetWindowTextA(field, pwd.data(), pwd.size());
  // Both sources fill a raw buffer; this makes it a proper C string before it is used as one.
  pwd.Terminate();

  CertKeyDerData** out = s->ppCertKeyDerData;
  int code = 0;
  char text[1024] = "";
  int result = -1;
  {
    // The card's first entry is the one shown: that entry, not another of its names.
    const EntryPin pin({kRowFromList, 0});
    result = GetCertKeyDerData_ICCARD(user, issuerName, dn, pwd.data(), list, out, &code, text);
  }
  // The caller may pass no output pointer. The record is then null, and the steps below that need
  // one are skipped.
  CertKeyDerData* record = out ? *out : nullptr;
  if (result < 0) {
    pwd.Wipe();
    // A failed read may still have produced a record. It is freed and the caller's pointer
    // cleared, so that no dangling pointer is left behind.
    if (record) {
      ZRQV_FreeCertKeyDerData(record);
      *out = nullptr;
    }
    if (result == -2) {
      MessageBoxA(dialog, UiText(20350).c_str(), UiText(IsLogOn() ? 1424 : 1216).c_str(), MB_OK | MB_ICONWARNING);
    } else {
      MessageBoxA(dialog, text, IsLogOn() ? "" : UiText(1216).c_str(), MB_OK | MB_ICONWARNING);
      return;
    }
    // With a limit of 3, the first two wrong passwords empty the field for another try and the
    // third ends the dialog. A limit of 0 ends it at the first.
    if (++s->certPasswordFailCount >= s->limitCertPassword) {
      FreeLocationBitmaps(&s->buttonImages);
      EndDialog(dialog, IsLogOn() ? -3 : -2);
      return;
    }
    SetDlgItemTextA(dialog, kCourtDialogsPassword, "");
    RestartProtection(dialog);
    return;
  }
  if (record) {
    if (g_run.flavour == Flavour::Sign && result > 0 && s->needRandom == 1 && list->nExtraLen[0] > 0)
      StoreRandom(record, list->extraDER[0], 20);
    // Log-on passes the length the card gave, so StoreRandom drops a value of more than 40 bytes.
    if (IsLogOn() && list->nExtraLen[0] > 0) StoreRandom(record, list->extraDER[0], list->nExtraLen[0]);
    const bool signCache = g_run.flavour == Flavour::Sign && (s->opOption & SECOPT_SIGN_CACHE_CERT);
    // Both bits are required: 0x40 alone gives 0x40, not 0x60, and nothing is cached. 0x40 is also
    // the bit passed on as useCache when the card is read.
    const bool logOnCache = IsLogOn() && (s->opOption & 0x60) == 0x60;
    if ((signCache || logOnCache) && IsSecOptAppliedCertLocation(s->cacheLocationMask, 2)) {
      // The record carries the password only during the cache call. The wipe below runs whether or
      // not anything was cached.
      plat::FillField(std::span(record->szPassword), pwd.data(), plat::Overflow::Cut);
      if (signCache)
        SetCacheInfoPID(s, record->szSubjectDN, record->szIssuerDN, 1, s->pidFlag);
      else
        CacheCertKey(s, record->szSubjectDN, record->szIssuerDN);
    }
    // The password leaves the dialog only through the cache.
    plat::Wipe(record->szPassword, sizeof record->szPassword);
  }
  pwd.Wipe();
  FreeLocationBitmaps(&s->buttonImages);
  EndDialog(dialog, IDOK);
}

// Asks for the old and the new password and has the card library change it for entry 0. Anything
// but 1 from the prompt means no change is tried. The dialog's own password field is not touched.
void ChangePassword(HWND dialog) {
  SelectUserCertState* s = g_run.s;
  plat::SecretBuffer<128> oldPwd, newPwd;
  if (ChangePasswordForCourt(g_run.language, dialog, oldPwd.data(), newPwd.data()) != 1 || !s->item.sccl) return;
  int code = 0;
  char text[1024] = "";
  const int rc =
      ZRQV_ChangePwd_ICCard4Court(0, s->item.sccl->szSubjectDN[0], s->item.sccl, oldPwd.data(), newPwd.data(), &code, text);
  // Wiped before the message box, which would otherwise keep both passwords in memory until the
  // user closes it.
  oldPwd.Wipe();
  newPwd.Wipe();
  if (rc != 0)
    MessageBoxA(dialog, UiText(20351).c_str(), UiText(1424).c_str(), MB_OK | MB_ICONWARNING);
  else
    MessageBoxA(dialog, UiText(10251).c_str(), UiText(IsLogOn() ? 1369 : 1424).c_str(), MB_OK | MB_ICONINFORMATION);
}

// Valid only while RunCourtDialog has g_run filled, since the handlers use its state pointer
// without a check.
INT_PTR CALLBACK CourtDialogProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  SelectUserCertState* s = g_run.s;
  switch (msg) {
    // FALSE keeps the system from setting the default focus; WM_SHOWWINDOW places it instead.
    case WM_INITDIALOG: InitDialog(dialog); return FALSE;
    case WM_SHOWWINDOW:
      // Focus goes to the password field except when the protection runs with option 0.
      if (!(g_run.protectedEntry && g_run.keyStrokeOption == 0)) SetFocus(GetDlgItem(dialog, kCourtDialogsPassword));
      return FALSE;
    case WM_PAINT: PaintBanner(dialog, s->bannerPath); return TRUE;
    case WM_DRAWITEM: return DrawLocationButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lp), int(wp), s);
    case WM_DESTROY:
      if (g_run.protectedEntry) ReleaseSecKeyStroke();
      // Cleared with the release, so the protection is not released a second time.
      g_run.protectedEntry = false;
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDOK: Confirm(dialog); return TRUE;
        case IDCANCEL:
          FreeLocationBitmaps(&s->buttonImages);
          EndDialog(dialog, IDCANCEL);
          return TRUE;
        case kChange: case kChangeCorporate:
          // WM_COMMAND can arrive without a click, so the disabled state set for renewal is
          // checked here as well.
          if (IsWindowEnabled(GetDlgItem(dialog, LOWORD(wp)))) ChangePassword(dialog);
          return TRUE;
        default: return FALSE;
      }
    default: return FALSE;
  }
}

// Runs the dialog for the card kind with passwd_level 0 (corporate) or 10
// (personal), restored afterwards. A dialog that cannot be made gives -4.
INT_PTR RunCourtDialog(Flavour flavour, WORD language, HWND owner, SelectUserCertState* s, int kind) {
  // Starts at 0, which is what gets put back if the lookup leaves it untouched.
  int saved = 0;
  get_ENVNUM("passwd_level", &saved);
  set_ENVNUM("passwd_level", kind == kCourtCorporate ? 0 : 10);
  g_run = CourtRun{flavour, s, language};
  const int id = kind == kCourtCorporate ? kCourtCorporateDialog : kCourtPersonalDialog;
  INT_PTR end = DialogBoxParamA(s->hInstance, MAKEINTRESOURCEA(id), owner, CourtDialogProc, 0);
  set_ENVNUM("passwd_level", saved);
  // Drops the pointer to the state, whose lists the exports free next.
  g_run = CourtRun{};
  // DialogBoxParamA gives -1 when the dialog cannot be created. Left as it is, MapEnd would turn
  // it into the same -1 as a cancel.
  return end == -1 ? -4 : end;
}

// The court list could not be allocated: the text, and the export's -4.
int NoMemory(HWND owner) {
  MessageBoxA(owner, UiText(20016).c_str(), UiText(1216).c_str(), MB_OK | MB_ICONWARNING);
  return -4;
}

// Copies what the state holds whole; false when a text is too long for its field.
bool FillCommon(SelectUserCertState* s, const char* caList, const char* bannerPath, const char* filePath) {
  // Lengths are checked before anything is written, so a refusal leaves the block as it was. A
  // path of 1023 characters takes 1024 bytes with its terminator.
  if ((caList && std::strlen(caList) > kCaTextMax) || (bannerPath && std::strlen(bannerPath) > kPathMax) ||
      (filePath && std::strlen(filePath) > kPathMax))
    return false;
  // Overwrites pointers without freeing them, so lists from an earlier run must have been released
  // by now. Callers set their own fields after this call, or they would be lost.
  std::memset(s, 0, sizeof *s);
  s->hInstance = ModuleHandle();
  if (caList) std::strcpy(s->strCAList, caList);
  if (filePath) std::strcpy(s->FilePath, filePath);
  if (bannerPath) {
    std::strcpy(s->bannerPath, bannerPath);
    GetSkinFolder(s->skinFolder, bannerPath);
  }
  for (int& sort : s->sortStates) sort = 16;
  s->listIdle = 1;
  return true;
}

// Copies the results out before the lists are freed. The location is 2 once a dialog was
// initialised, even if the user cancelled; if none could be made, the caller gets its own value
// back.
void Finish(SelectUserCertState* s, HWND owner, int* location, char* filePath) {
  if (location) *location = s->certLocation;
  if (filePath && s->FilePath[0]) std::strcpy(filePath, s->FilePath);
  FreeSelectUserCertLists(s);
  RestoreWindowZOrder(owner);
}

// The PIN of a personal card: 0 verified, else the export's result. The IC
// card library keeps a verified PIN for the read in the dialog.
int CheckPin(WORD language, int pinMode) {
  // With pinMode 2 it is enough that the card connects, and no PIN is asked for. Otherwise the
  // results are -4 for no connection, -1 when no PIN was obtained, -3 when it does not verify and
  // -5 when it is still the initial one.
  if (ZRSC_ConnectCard() != 0) return -4;
  if (pinMode == 2) {
    ZRSC_DisconnectCard();
    return 0;
  }
  plat::SecretBuffer<128> pin;
  int result = 0;
  if (ZRSC_GetPassword4Court(language, pin.data()) != 0) {
    result = -1;
  } else if (ZRSC_VerifyPin(pin.data()) != 0) {
    result = -3;
  } else {
    // Only a six-character PIN equal to the initial one gives -5. If the initial PIN cannot be
    // looked up, a verified PIN passes.
    char initial[64] = "";
    // The card still holds the PIN it was issued with: the caller must have it changed.
    if (ZRQV_GetCourtInitialPin(initial, sizeof initial) == 0 && std::strlen(pin.data()) == 6 &&
        std::strcmp(pin.data(), initial) == 0)
      result = -5;
    plat::Wipe(initial, sizeof initial);
  }
  ZRSC_DisconnectCard();
  // Replaces the PIN the library keeps after every result but 0. That includes -5, although that
  // PIN did verify.
  if (result != 0) ZRSC_SetPassword("");
  return result;
}

// Turns the dialog's end code into the export's result: IDOK becomes 0 and IDCANCEL -1, while -2
// to -5 pass unchanged. -6 is a result of renewal only, so signing gives -1 for it.
int MapEnd(INT_PTR end, bool renewal) {
  switch (end) {
    case IDOK: return 0;
    case IDCANCEL: return -1;
    case -2: case -3: case -4: case -5: return int(end);
    case -6: return renewal ? -6 : -1;
    // An end code the dialogs do not give is no chosen record.
    default: return -1;
  }
}

}  // namespace

// Decodes each name, renders it as text and puts it to the global test. A node that is empty or
// fails to decode or render is skipped and the search goes on; an empty list gives false.
bool IsCourtCert(const CANameNode* list) {
  for (const CANameNode* node = list; node; node = node->next) {
    if (!node->name) continue;
    void* pdu = nullptr;
    if (KTO_ASN_DecodePDU(&pdu, node->name, 175) != 0 || !pdu) continue;
    char* text = nullptr;
    const int rc = KTO_ExtractRDN(0, static_cast<const KTO_Name*>(pdu), &text);
    // Released before the result is checked, so a failed rendering does not leak it. The number
    // must match the one used for decoding.
    KTO_ASN_FreePDU(pdu, 175);
    if (rc != 0 || !text) continue;
    // The leading :: picks the library's function; without it the name would resolve to this
    // namespace's own.
    const bool court = ::IsCourtCert(text, nullptr) == 1;
    KTO_free(text);
    if (court) return true;
  }
  return false;
}

// Replaces the state's list with a fresh read and classifies entry 0. A list that was allocated
// stays in the state even on failure, so the caller still has to release it.
int CheckCompany_Personal4Court(SelectUserCertState* s, int* kind, int useCache, int* error) {
  *kind = 0;
  *error = 0;
  if (s->item.sccl) {
    plat::Wipe(s->item.sccl, sizeof *s->item.sccl);
    std::free(s->item.sccl);
  }
  // Zeroed memory makes nCount 0 if the read fills in nothing, which the test below treats as
  // unreadable.
  s->item.sccl = static_cast<SmartCardCertList*>(std::calloc(1, sizeof(SmartCardCertList)));
  // The comma stores the code in *error first and then returns -1; the other failure exits use the
  // same form.
  if (!s->item.sccl) return *error = kCourtNoMemory, -1;
  const int rc = ZRQV_GetAcceptableCertKeysFromICCard4Court(
      kCourtCaType, nullptr, s->strCAList, s->item.sccl, useCache, s->givenPassword, s->icCardOption1,
      s->icCardOption2, s->bannerPath, s->xaddr, &s->errorCode, s->errorText);
  if (rc < 0 || s->item.sccl->nCount <= 0) return *error = kCourtUnreadable, -1;
  auto info = std::make_unique<KTO_CERT_INFO_EX>();
  std::memset(info.get(), 0, sizeof *info);
  if (KTO_ExtractCertInfoEx(0, nullptr, s->item.sccl->certDER[0], s->item.sccl->nCertLen[0], 1, info.get()) != 0)
    return *error = kCourtUnreadable, -1;
  *kind = Corporate(*info, true) ? kCourtCorporate : kCourtPersonal;
  plat::Wipe(info.get(), sizeof *info);
  return 0;
}

// Bit 6 of opOption becomes useCache: 0x60 gives 1, 0x20 gives 0. The end code is returned
// unmapped, and the list stays in the state after the return.
int CourtLogOnBranch(HWND owner, SelectUserCertState* s, WORD language) {
  int kind = 0, error = 0;
  if (CheckCompany_Personal4Court(s, &kind, (s->opOption >> 6) & 1, &error) != 0)
    return error == kCourtNoMemory ? NoMemory(owner) : -4;
  return int(RunCourtDialog(Flavour::LogOn, language, owner, s, kind));
}

}  // namespace nimui

using namespace nimui;

// Runs the signing dialog, after a PIN check for personal cards. The CA list and both paths are
// copied into the state; the other texts are borrowed pointers and must stay valid until the call
// ends.
UI_API int ZRGUI_Select_Cert_SignEx4Court(WORD language, HWND owner, const char* caList, const char* subject,
                                          const char* issuer, const char* certSerial, int listMode, int needRandom,
                                          int limitPassword, int, const char* dsIp, const char* bannerPath,
                                          char* cspName, CertKeyDerData** out, char* filePath, int* location,
                                          int dialogKind, const char* cachedPassword, int, const char* cachedPin,
                                          const char* pinPrompt, const char* xaddr, KTO_PKCS11_CTX* pkcs11Ctx,
                                          void* optionBlock, const char* text25, const char* text26, int pinMode,
                                          const char*) {
  return plat::Guarded(-1, [&]() -> int {
    ZRQV_SetLanguage(language);
    SelectUserCertState* s = &sucSign;
    if (!FillCommon(s, caList, bannerPath, filePath)) return -4;
    s->subject = subject;
    s->issuer = issuer;
    s->certSerial = certSerial;
    s->isMatchedCertOnly = listMode;
    s->needRandom = needRandom;
    s->limitCertPassword = limitPassword;
    s->ds_ip = dsIp;
    s->cspName = cspName;
    s->ppCertKeyDerData = out;
    s->certLocation = location ? *location : 0;
    s->requestCode = s->dialogKind = dialogKind;
    s->givenPassword = cachedPassword;
    s->icCardOption1 = const_cast<char*>(cachedPin);
    s->icCardOption2 = pinPrompt;
    s->xaddr = xaddr;
    s->pkcs11Ctx = pkcs11Ctx;
    s->providerList2 = text25;
    s->providerList1 = text26;
    // Must follow FillCommon, which zeroes the block, and come before opOption is used for the
    // card read.
    ReadSelectionOptionBlock(optionBlock, s);
    int kind = 0, error = 0;
    if (CheckCompany_Personal4Court(s, &kind, (s->opOption >> 6) & 1, &error) != 0) {
      FreeSelectUserCertLists(s);
      return error == kCourtNoMemory ? NoMemory(owner) : -4;
    }
    // A corporate card goes straight to the dialog. For a personal one, any PIN result but 0 ends
    // the call before a dialog opens.
    if (kind == kCourtPersonal) {
      const int pin = CheckPin(language, pinMode);
      if (pin != 0) {
        FreeSelectUserCertLists(s);
        return pin;
      }
    }
    const INT_PTR end = RunCourtDialog(Flavour::Sign, language, owner, s, kind);
    Finish(s, owner, location, filePath);
    return MapEnd(end, false);
  });
}

// Signs in without a dialog, for corporate cards only: a personal card gives -6. A missing or
// wrong password gives -2, and other failures of the key fetch give -5.
UI_API int ZRGUI_Select_Cert_SignExAuto4Court(WORD language, HWND owner, const char* caList, const char* subject,
                                              const char* issuer, const char* certSerial, int listMode,
                                              int needRandom, int limitPassword, int, const char* dsIp,
                                              const char* bannerPath, char* cspName, CertKeyDerData** out,
                                              char* filePath, int* location, int dialogKind, const char* password,
                                              int, const char* cachedPin, const char* pinPrompt, const char* xaddr,
                                              KTO_PKCS11_CTX* pkcs11Ctx, void* optionBlock, const char* text25,
                                              const char* text26, int, const char*) {
  return plat::Guarded(-1, [&]() -> int {
    ZRQV_SetLanguage(language);
    SelectUserCertState* s = &sucSign;
    if (!FillCommon(s, caList, bannerPath, filePath)) return -4;
    s->subject = subject;
    s->issuer = issuer;
    s->certSerial = certSerial;
    s->isMatchedCertOnly = listMode;
    s->needRandom = needRandom;
    s->limitCertPassword = limitPassword;
    s->ds_ip = dsIp;
    s->cspName = cspName;
    s->ppCertKeyDerData = out;
    s->certLocation = location ? *location : 0;
    s->requestCode = s->dialogKind = dialogKind;
    s->givenPassword = password;
    s->icCardOption1 = const_cast<char*>(cachedPin);
    s->icCardOption2 = pinPrompt;
    s->xaddr = xaddr;
    s->pkcs11Ctx = pkcs11Ctx;
    s->providerList2 = text25;
    s->providerList1 = text26;
    ReadSelectionOptionBlock(optionBlock, s);
    if (!password || !*password) return -2;
    int kind = 0, error = 0;
    if (CheckCompany_Personal4Court(s, &kind, (s->opOption >> 6) & 1, &error) != 0) {
      FreeSelectUserCertLists(s);
      return error == kCourtNoMemory ? NoMemory(owner) : -4;
    }
    if (kind != kCourtCorporate) {
      FreeSelectUserCertLists(s);
      return -6;
    }
    // Borrowed from the state. Finish frees it, so everything taken from it must be copied before
    // that call.
    SmartCardCertList* list = s->item.sccl;
    char user[128] = "", issuerName[128] = "";
    plat::FillField(std::span(user), NameOrUnit(list->szSubjectDN[0]), plat::Overflow::Cut);
    plat::FillField(std::span(issuerName), NameOrUnit(list->szIssuerDN[0]), plat::Overflow::Cut);
    int code = 0;
    char text[1024] = "";
    int result = -1;
    {
      const EntryPin pin({kRowFromList, 0});  // the card's first entry, as above
      result = GetCertKeyDerData_ICCARD(user, issuerName, list->szSubjectDN[0], password, list, out, &code, text);
    }
    if (result < 0) {
      if (out && *out) {
        ZRQV_FreeCertKeyDerData(*out);
        *out = nullptr;
      }
      FreeSelectUserCertLists(s);
      return result == -2 ? -2 : -5;
    }
    CertKeyDerData* record = out ? *out : nullptr;
    // The caller gets the record without the password.
    if (record) plat::Wipe(record->szPassword, sizeof record->szPassword);
    if (record && result > 0 && needRandom == 1 && list->nExtraLen[0] > 0) StoreRandom(record, list->extraDER[0], 20);
    // No dialog has set the location here, so it is set by hand for Finish to report.
    s->certLocation = 2;
    Finish(s, owner, location, filePath);
    return 0;
  });
}

// Runs the renewal dialog after checking that the card fits the requested type. It reads no option
// block and passes 0 as useCache, and it has no separate PIN check.
UI_API int ZRGUI_Select_Cert_RenewEx4Court(WORD language, HWND owner, const char* caList, int limitPassword, int,
                                           const char* dsIp, const char* bannerPath, CertKeyDerData** out,
                                           int* location, int caType, int, int, int, int, KTO_PKCS11_CTX* pkcs11Ctx,
                                           const char* text16, const char* text17) {
  return plat::Guarded(-1, [&]() -> int {
    ZRQV_SetLanguage(language);
    SelectUserCertState* s = &sucRenew;
    if (!FillCommon(s, caList, bannerPath, nullptr)) return -4;
    s->limitCertPassword = limitPassword;
    s->ds_ip = dsIp;
    s->ppCertKeyDerData = out;
    s->certLocation = location ? *location : 0;
    s->requestCode = caType;
    s->pkcs11Ctx = pkcs11Ctx;
    s->providerList2 = text16;
    s->providerList1 = text17;
    int kind = 0, error = 0;
    if (CheckCompany_Personal4Court(s, &kind, 0, &error) != 0) {
      FreeSelectUserCertLists(s);
      return error == kCourtNoMemory ? NoMemory(owner) : -4;
    }
    // Type 203 goes with a corporate card and 204 with a personal one. A corporate card with 204,
    // or any other type, gives -6 before a dialog opens.
    if (!((kind == kCourtCorporate && caType == 203) || (kind == kCourtPersonal && caType == 204))) {
      FreeSelectUserCertLists(s);
      return -6;
    }
    const INT_PTR end = RunCourtDialog(Flavour::Renew, language, owner, s, kind);
    Finish(s, owner, location, nullptr);
    return MapEnd(end, true);
  });
}
