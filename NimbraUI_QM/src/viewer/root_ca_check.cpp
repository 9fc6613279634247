// The root certificate's fingerprint, shown for a yes/no answer or compared
// with what the user types from the authority's published value.
#include "root_ca_check.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <oskel/store.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/errors.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <span>

#include "dialog_helpers.h"
#include "frame.h"
#include "lang_texts.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// Has the user confirm a root certificate by its SHA-256 fingerprint. ZRGUI_Verify_RootCA takes
// the given certificate as the root for types 1 and 2, and otherwise follows issuer names through
// the NPKI store to find it. The hash of that root and its name travel in RootArgs to a modal
// dialog, where RootProc either shows the value for a yes/no answer or asks the user to type it.
// The dialog's end code becomes 0 for confirmed, 1 for rejected and 2 for cancelled.
constexpr int kRootDialog = 3098, kTyped = 3221, kRootCaCheckLabel = 3268, kQuestion = 3199, kRootCaCheckGroup = 3267;
// These ids overlap the system's: kNo has the value of IDCANCEL and kCancel that of IDNO. The end
// codes are separate again, as kNo ends with 7 and kCancel with IDCANCEL, so an id must not be
// passed on as an end code.
constexpr int kShown = 3269, kHint = 3222, kYes = 3, kNo = 2, kOk = 1, kCancel = 7;
constexpr int kFingerprintDigest = 6;  // the toolkit's SHA-256

// Holds the controls of both forms on the same spots: kShown over kTyped, and kYes and kNo over
// kOk and kCancel. WM_INITDIALOG hides the set that is not used.
const DialogControl kRootControls[] = {
    {"STATIC", "", kRootCaCheckLabel, SS_LEFT, 7, 7, 246, 24},
    {"BUTTON", "", kRootCaCheckGroup, BS_GROUPBOX, 4, 34, 252, 50},
    {"STATIC", "", kHint, SS_LEFT, 10, 44, 240, 10},
    {"STATIC", "", kShown, SS_LEFT, 10, 58, 240, 20},
    {"EDIT", "", kTyped, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 10, 58, 240, 12},
    {"STATIC", "", kQuestion, SS_LEFT, 7, 90, 246, 10},
    {"BUTTON", "", kYes, BS_DEFPUSHBUTTON | WS_TABSTOP, 147, 106, 50, 14},
    {"BUTTON", "", kNo, BS_PUSHBUTTON | WS_TABSTOP, 203, 106, 50, 14},
    {"BUTTON", "", kOk, BS_PUSHBUTTON | WS_TABSTOP, 147, 106, 50, 14},
    {"BUTTON", "", kCancel, BS_PUSHBUTTON | WS_TABSTOP, 203, 106, 50, 14},
};
const DialogTemplate kRootTemplates[] = {
    {kRootDialog, "최상위 인증기관 확인", WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 0, 0, 260, 127, "굴림", 9,
     kRootControls},
};
PLAT_DIALOG_TEMPLATES(kRootTemplates);

// Lives on the stack of ZRGUI_Verify_RootCA, which is enough because the dialog is modal. RootProc
// changes it through the pointer in DWLP_USER.
struct RootArgs {
  int type = 0;
  std::string dn, fingerprint;
  // Set once the typed value has matched; the next press of kOk then closes the dialog.
  bool confirmedOnce = false;
};

void RootCaCheckHide(HWND dlg, int id) {
  // A hidden control that stays enabled can still be triggered by keyboard, so it is disabled too.
  EnableWindow(GetDlgItem(dlg, id), FALSE);
  ShowWindow(GetDlgItem(dlg, id), SW_HIDE);
}

// Copies the first value of the attribute and frees the library's text; an attribute that is not
// there gives an empty string.
std::string FirstRdn(const std::string& dn, const char* attr) {
  char* v = ZRQV_GetRDNField(dn.c_str(), attr, 1);
  std::string out = v ? v : "";
  ZRQV_Free(v);
  return out;
}

INT_PTR CALLBACK RootProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until WM_INITDIALOG has stored the pointer, and some messages arrive before that, so a
  // may be used just in the cases below.
  auto* a = reinterpret_cast<RootArgs*>(GetWindowLongPtrA(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      SetWindowLongPtrA(dlg, DWLP_USER, lp);
      a = reinterpret_cast<RootArgs*>(lp);
      // 256 characters plus the terminator fit the 300-byte buffer read later. The 64 hex digits
      // fit even with a space after each, which makes 128.
      SendDlgItemMessageA(dlg, kTyped, EM_LIMITTEXT, 256, 0);
      SetWindowTextA(dlg, UiText(1280).c_str());
      const int label = a->type == 0 ? 10127 : a->type == 2 ? 10129 : 10130;
      SetDlgItemTextA(dlg, kRootCaCheckLabel, nimbra::texts::Fill(UiText(label), {FirstRdn(a->dn, "cn")}).c_str());
      const std::pair<int, int> texts[] = {{kQuestion, 10232}, {kRootCaCheckGroup, 1322}, {kShown, 10140}, {kHint, 10141},
                                           {kYes, 1323},       {kNo, 1324},     {kOk, 1107},     {kCancel, 1108}};
      ApplyDefaultFont(dlg);
      for (auto [id, text] : texts) {
        SetDlgItemTextA(dlg, id, UiText(text).c_str());
        ApplyDefaultFont(GetDlgItem(dlg, id));
      }
      ApplyDefaultFont(GetDlgItem(dlg, kTyped));
      ApplyDefaultFont(GetDlgItem(dlg, kRootCaCheckLabel));
      // The loop above gave kHint and kShown general texts; each form now replaces the hint, and
      // this one puts the real fingerprint into kShown.
      if (a->type == 0 || a->type == 2) {
        SetDlgItemTextA(dlg, kHint, UiText(10128).c_str());
        for (int id : {kTyped, kOk, kCancel}) RootCaCheckHide(dlg, id);
        SetDlgItemTextA(dlg, kShown, a->fingerprint.c_str());
      } else {
        SetDlgItemTextA(dlg, kHint, UiText(10131).c_str());
        for (int id : {kShown, kYes, kNo}) RootCaCheckHide(dlg, id);
        ShowWindow(GetDlgItem(dlg, kQuestion), SW_HIDE);
      }
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kYes:
          EndDialog(dlg, IDOK);
          return TRUE;
        case kNo:
          EndDialog(dlg, 7);
          return TRUE;
        case kCancel:
          EndDialog(dlg, IDCANCEL);
          return TRUE;
        // Works in two steps: the first press checks the typed value, and after a match the second
        // one ends the dialog.
        case kOk: {
          char typed[300] = "";
          GetDlgItemTextA(dlg, kTyped, typed, sizeof typed);
          // Comes before the tests on the typed text, since that step is already done.
          if (a->confirmedOnce) {
            EndDialog(dlg, IDOK);
            return TRUE;
          }
          // An empty field is no answer, so the dialog simply stays open.
          if (!typed[0]) return TRUE;
          if (!FingerprintMatches(typed, a->fingerprint)) {
            // Yes returns to the field with the typed text still there; No leads to a last message
            // and ends as rejected.
            if (MessageBoxA(dlg, UiText(10132).c_str(), UiText(1424).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES)
              return TRUE;
            MessageBoxA(dlg, UiText(10133).c_str(), UiText(1424).c_str(), MB_OK);
            EndDialog(dlg, 7);
            return TRUE;
          }
          MessageBoxA(dlg, UiText(10134).c_str(), UiText(1369).c_str(), MB_OK);
          // After a match the edit field gives way to the stored fingerprint on the same spot, and
          // kOk gets a new text for the closing press.
          RootCaCheckHide(dlg, kTyped);
          ShowWindow(GetDlgItem(dlg, kShown), SW_SHOW);
          SetDlgItemTextA(dlg, kShown, a->fingerprint.c_str());
          SetDlgItemTextA(dlg, kHint, UiText(10135).c_str());
          SetDlgItemTextA(dlg, kOk, UiText(1112).c_str());
          a->confirmedOnce = true;
          return TRUE;
        }
        default:
          return TRUE;  // Escape: only the dialog's own buttons end it
      }
    default:
      return FALSE;
  }
}

// Returns the code it was given, so a caller can record an error and return in one statement. A
// non-null errorText must have room for 1024 bytes.
int RootCaCheckFail(int code, const char* reason, int* errorCode, char* errorText) {
  if (errorCode) *errorCode = code;
  if (errorText) plat::FillField(std::span(errorText, 1024), reason ? reason : "");
  return code;
}

// Writes two uppercase digits per byte, keeping leading zeros: 0A FF gives "0AFF", and a 32-byte
// digest gives 64 characters.
std::string Hex(const KTO_BIN& bin) {
  std::string out;
  char two[3];
  for (uint32_t i = 0; i < bin.length; ++i) {
    std::snprintf(two, sizeof two, "%02X", bin.data[i]);
    out += two;
  }
  return out;
}

// The root the store's lists lead to from issuerDn, read from the NPKI store.
int ReadStoredRoot(const std::string& issuerDn, tarvok::OwnedBin& root, std::string& rootDn, int* errorCode,
                   char* errorText) {
  char* npki = ZRQV_Get_NPKI_Root();
  const std::string base = npki ? npki : "";
  ZRQV_Free(npki);
  char **subjects = nullptr, **issuers = nullptr, **policies = nullptr, **expiries = nullptr, **serials = nullptr,
       **keyIds = nullptr;
  int count = 0;
  int rc = KTO_GetCertificateListFromStorage_NPKI_forRootCA(base.c_str(), &subjects, &issuers, &policies, &expiries,
                                                            &serials, &keyIds, &count);
  if (rc != 0) return RootCaCheckFail(rc, KTO_GetErrReason(rc, 1), errorCode, errorText);
  const int at = WalkToRoot(issuerDn, subjects, issuers, count);
  // Copied now, because subjects[at] belongs to the lists freed just below.
  if (at >= 0) rootDn = subjects[at];
  // The six lists run in parallel with count entries each. They are freed before the result is
  // tested, so a failed walk releases them too.
  for (char** list : {subjects, issuers, policies, expiries, serials, keyIds}) {
    for (int i = 0; list && i < count; ++i) KTO_MemFree(list[i]);
    KTO_MemFree(list);
  }
  if (at < 0) return RootCaCheckFail(KTO_STORE_ERR_NO_ENTRY, KTO_GetErrReason(KTO_STORE_ERR_NO_ENTRY, 1), errorCode, errorText);
  rc = KTO_GetCertificateFromStorage_forRootCA3(base.c_str(), FirstRdn(rootDn, "o").c_str(), rootDn.c_str(),
                                                root.get());
  if (rc != 0) return RootCaCheckFail(rc, KTO_GetErrReason(rc, 1), errorCode, errorText);
  return 0;
}

}  // namespace

// Returns the index of the root, or -1. With subjects {R, S} and issuers {R, R}, a start at S
// finds index 1, whose issuer R becomes the next name; R finds index 0, which is its own issuer,
// so 0 is returned.
int WalkToRoot(std::string issuerDn, const char* const* subjects, const char* const* issuers, int count) {
  if (!subjects || !issuers) return -1;
  // The number of hops is limited, so names that lead in a circle, A issued by B and B by A, end
  // with -1 instead of looping forever.
  for (int hop = 0; hop <= count; ++hop) {
    int next = -1;
    // When several entries share a subject, the first one is followed.
    for (int i = 0; i < count && next < 0; ++i)
      if (subjects[i] && plat::CompareNoCase(subjects[i], issuerDn) == 0) next = i;
    if (next < 0) return -1;
    if (issuers[next] && plat::CompareNoCase(issuers[next], issuerDn) == 0) return next;
    if (!issuers[next]) return -1;
    issuerDn = issuers[next];
  }
  return -1;
}

bool FingerprintMatches(std::string_view typed, std::string_view fingerprint) {
  std::string compact;
  // Just spaces are dropped and case is ignored: "ab cd" matches "ABCD", while "AB:CD" keeps its
  // colon and does not.
  for (char c : typed)
    if (c != ' ') compact += c;
  // An empty input is refused outright, so it cannot match an empty fingerprint.
  return !compact.empty() && plat::CompareNoCase(compact, fingerprint) == 0;
}

std::string Fingerprint(const KTO_BIN& cert) {
  tarvok::OwnedBin digest;
  // A failed hash gives an empty string, which FingerprintMatches accepts for no input.
  if (KTO_Hash(digest.get(), &cert, kFingerprintDigest) != 0) return {};
  return Hex(*digest.get());
}

}  // namespace nimui

UI_API int ZRGUI_Verify_RootCA(WORD language, HWND owner, const unsigned char* certificate, int length, int type,
                               int* errorCode, char* errorText) {
  ZRQV_SetLanguage(language);
  if (!certificate || length <= 0) return nimui::RootCaCheckFail(-1, "", errorCode, errorText);
  auto info = std::make_unique<KTO_CERT_INFO>();
  int rc = KTO_ExtractCertInfo(0, nullptr, certificate, length, 1, info.get());
  if (rc != 0) return nimui::RootCaCheckFail(rc, KTO_PKC_GetErrorReason(rc, 1), errorCode, errorText);
  tarvok::OwnedBin root;
  nimui::RootArgs args;
  args.type = type;
  // For types 1 and 2 the certificate passed in is taken as the root itself, and its issuer name
  // is shown, which for a self-issued root equals the subject. For other types its issuer is just
  // the start of the walk.
  if (type == 1 || type == 2) {
    root.Set(std::span(certificate, size_t(length)));
    args.dn = plat::FieldText(info->issuerDN);
  } else {
    rc = nimui::ReadStoredRoot(std::string(plat::FieldText(info->issuerDN)), root, args.dn, errorCode, errorText);
    if (rc != 0) return rc;
  }
  tarvok::OwnedBin digest;
  // Hashes the root chosen above, which for a stored root is not the certificate the caller
  // passed.
  rc = KTO_Hash(digest.get(), root.get(), nimui::kFingerprintDigest);
  if (rc != 0) return nimui::RootCaCheckFail(rc, KTO_GetErrReason(rc, 1), errorCode, errorText);
  args.fingerprint = nimui::Hex(*digest.get());
  const INT_PTR end = DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kRootDialog), owner,
                                      &nimui::RootProc, LPARAM(&args));
  if (owner) nimui::RestoreWindowZOrder(owner);
  switch (end) {
    case IDOK:
      return 0;
    case 7:
      return 1;
    case IDCANCEL:
      return 2;
    // Covers end codes RootProc does not give, such as the -1 DialogBoxParamA returns when the
    // dialog cannot be created.
    default:
      return -1;
  }
}
