// The certificate export wizard: new password, file and parts, then the
// export. It opens on the password page; the introduction is reached with
// Back. The state, with the new password, is wiped when the wizard starts and
// when it returns.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/secure.h>
#include <plat/shell.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <span>
#include <string>

#include "cert_export.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "password_rule.h"
#include "wizard_page.h"

namespace nimui {
namespace {

// Runs a four-page property sheet that collects what ExportPFX needs and calls it when the user
// presses Finish. The page procedures pass nothing to each other directly; they share g_state,
// where the password page leaves the new password, the file page leaves the path and the parts,
// and the finish page reads them all. RunExportWizard has to store the certificate there before
// the sheet starts, because the file page reads it while initialising. As the state is one global,
// two wizards can't run at the same time.
constexpr int kIntroPage = 4056, kPasswordPage = 5005, kFilePage = 5006, kFinishPage = 5007;
constexpr int kText = 3270, kNewEntry = 4093, kRepeatEntry = 4094, kFileEdit = 4095, kBrowse = 3045;
constexpr int kSignBox = 308, kKmBox = 3167, kIntroPanel = 3160, kFinishPanel = 3161, kWizardBitmap = 3107;
constexpr int kCaptionError = 1216, kCaptionDone = 1369;

// data and keyPassword are borrowed from the caller and must stay valid until the sheet closes.
// newPassword has room to spare, since CheckEntries accepts at most 56 characters.
struct ExportWizardState {
  HINSTANCE module = 0;
  const CertKeyDerData* data = nullptr;
  const char* keyPassword = nullptr;
  int parts = kExportSign;
  char path[260] = "";
  char replaceAgreed[260] = "";  // an existing file the save dialog has asked about
  char newPassword[128] = "";
};
ExportWizardState g_state;

void ZeroState() {
  // The wipe clears the whole object, and the assignment then restores the defaults that aren't
  // zero, such as parts, which goes back to kExportSign.
  plat::Wipe(&g_state, sizeof g_state);
  g_state = ExportWizardState{};
}

using wizard::Answer;
using wizard::Buttons;
using wizard::Code;
using wizard::SetText;
void Warn(HWND page, int text, int caption = kCaptionError, UINT icon = MB_ICONWARNING) {
  wizard::Warn(page, text, caption, icon);
}
void Paint(HWND page, int panel) { wizard::Paint(page, panel, kWizardBitmap); }

INT_PTR CALLBACK ExportIntroPage(HWND page, UINT msg, WPARAM, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      SetText(page, kText, 10142);
      SetText(page, 3271, 10143);
      SetText(page, 3272, 10144);
      ApplyDefaultFont(page);
      return TRUE;
    case WM_PAINT: Paint(page, kIntroPanel); return TRUE;
    case WM_NOTIFY:
      // Nothing precedes this page, so Back is off while it shows; leaving with Next turns it on
      // again.
      if (Code(lp) == PSN_SETACTIVE) Buttons(page, PSWIZB_NEXT);
      if (Code(lp) == PSN_WIZNEXT) Buttons(page, PSWIZB_BACK | PSWIZB_NEXT);
      Answer(page, 0);
      return TRUE;
  }
  return FALSE;
}

// The text for a password the rule refuses; results the rule table does not
// name take the texts of the lengths and classes they stand for.
int RuleText(int rule) {
  switch (rule) {
    case kRuleRun: return 10063;
    case kRuleClasses: return 10070;
    case kRuleShorterThan10: return 10245;
    case kRuleShorterThan8: return 10244;
    case kRuleShorterThan9: return 10269;
    default: return 10270;
  }
}

constexpr int kExportRepeatLevel = 4;

// 0 when the two entries make an acceptable new password, else the text to show.
int CheckEntries(const char* entry, const char* repeat) {
  const size_t n = std::strlen(entry);
  // Tested before the length, so an empty field gets its own text instead of the one for a wrong
  // length.
  if (n == 0 || repeat[0] == 0) return 10062;
  // Lengths 8 and 56 pass, 7 and 57 don't. The count is in bytes, so a character of two bytes
  // counts twice.
  if (n < 8 || n > 56) return 10067;
  // Runs are judged at length 4, as in the recovery dialog, whatever the
  // process's repeat_level says.
  if (int rule = CheckPasswordRule(entry, PasswordLevel(), kExportRepeatLevel); rule != kRuleAccepted)
    return RuleText(rule);
  // Compared last, so faults of the first entry are reported before a mismatch: "abc" with "abd"
  // yields 10067 for the length, not 10064.
  if (std::strcmp(entry, repeat) != 0) return 10064;
  return 0;
}

INT_PTR CALLBACK ExportPasswordPage(HWND page, UINT msg, WPARAM, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      SetText(page, kText, 10145);
      SetText(page, 3046, 1236);
      SetText(page, 3273, 1318);
      ApplyDefaultFont(page);
      if (wizard::KeyStrokeProtected()) InitSecKeyStroke(page, 2, kNewEntry, kRepeatEntry);
      return TRUE;
    case WM_DESTROY:
      // Covers a sheet closed while this page still holds the keystroke protection, for instance
      // by Cancel, where neither Next nor Back has released it.
      if (wizard::KeyStrokeProtected()) ReleaseSecKeyStroke();
      return FALSE;
    case WM_NOTIFY:
      switch (Code(lp)) {
        case PSN_SETACTIVE:
          // WM_INITDIALOG comes once for the page, but activation comes at each visit, so with
          // this option the protection is released and set up afresh here.
          if (wizard::KeyStrokeOption4()) {
            ReleaseSecKeyStroke();
            InitSecKeyStroke(page, 2, kNewEntry, kRepeatEntry);
          }
          // Both entries start empty at each visit; a user who comes back to this page has to type
          // the password again.
          SetDlgItemTextA(page, kNewEntry, "");
          SetDlgItemTextA(page, kRepeatEntry, "");
          SetFocus(GetDlgItem(page, kNewEntry));
          break;
        case PSN_WIZNEXT: {
          // Zeroed and one byte longer than the limit given to ReadPassword, so the text stays
          // terminated even when 128 bytes are read. The buffers wipe themselves at the end of the
          // case.
          plat::SecureBytes entry(129, 0), repeat(129, 0);
          wizard::ReadPassword(page, kNewEntry, reinterpret_cast<char*>(entry.data()), 128);
          wizard::ReadPassword(page, kRepeatEntry, reinterpret_cast<char*>(repeat.data()), 128);
          const char* e = reinterpret_cast<const char*>(entry.data());
          if (int text = CheckEntries(e, reinterpret_cast<const char*>(repeat.data())); text != 0) {
            Warn(page, text);
            // Drops a password accepted on an earlier pass, so a refused entry can't leave the old
            // one in force.
            plat::Wipe(g_state.newPassword, sizeof g_state.newPassword);
            // Next is still under way here. With the sheet moved to the preceding page and the
            // notification answered with 0, the advance starts from there and lands on this page
            // again.
            SendMessageA(GetParent(page), PSM_SETCURSELID, 0, kIntroPage);
            Buttons(page, PSWIZB_BACK | PSWIZB_NEXT);
            // The fields are emptied and the protection released now; PSN_SETACTIVE sets it up
            // again when the page returns.
            if (wizard::KeyStrokeOption4()) {
              ReleaseSecKeyStroke();
              SetDlgItemTextA(page, kNewEntry, "");
              SetDlgItemTextA(page, kRepeatEntry, "");
              SetFocus(GetDlgItem(page, kNewEntry));
            }
          } else {
            plat::FillField(std::span(g_state.newPassword), e);
            // Released on leaving, because the following pages have no password fields.
            if (wizard::KeyStrokeProtected()) ReleaseSecKeyStroke();
          }
          break;
        }
        case PSN_WIZBACK:
          Buttons(page, PSWIZB_NEXT);
          if (wizard::KeyStrokeProtected()) ReleaseSecKeyStroke();
          break;
      }
      Answer(page, 0);
      return TRUE;
  }
  return FALSE;
}

bool CertExportDialogPresent(const unsigned char* p, int length) { return p && length > 0; }

bool ExistingFile(const char* path) {
  // A directory, or a path whose attributes can't be read, counts as no existing file.
  const DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A typed name of an existing file is replaced only when the user agrees, as
// the save dialog asks for a name chosen there.
bool MayReplace(HWND page, const char* file) {
  // The agreement holds for exactly one spelling, compared byte by byte: after a yes for
  // "C:\a.pfx", typing "c:\A.pfx" asks again.
  if (!ExistingFile(file) || std::strcmp(file, g_state.replaceAgreed) == 0) return true;
  const std::string question = std::string(file) + "\n" + UiText(10073);
  if (MessageBoxA(page, question.c_str(), UiText(1215).c_str(), MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL) != IDYES)
    return false;
  // Remembered so that going Back and pressing Next again with the same name doesn't repeat the
  // question. A later agreement replaces this one.
  plat::FillField(std::span(g_state.replaceAgreed), file);
  return true;
}

void Browse(HWND page) {
  char file[260] = "";
  // The suggested file name is the cn of the subject, or the whole DN when it has no cn. The text
  // returned for cn belongs to this function and is released with ZRQV_Free.
  const char* dn = g_state.data->szSubjectDN;
  if (char* cn = ZRQV_GetRDNField(dn, "cn", 1)) {
    plat::FillField(std::span(file), cn);
    ZRQV_Free(cn);
  } else {
    plat::FillField(std::span(file), dn);
  }
  // Filter pairs, each text NUL-ended, the list ended by a second NUL.
  std::string filter = UiText(1353) + '\0' + UiText(1354) + '\0' + UiText(1355) + '\0' + UiText(1356) + '\0';
  OPENFILENAMEA ofn{};
  ofn.lStructSize = 76;
  ofn.hwndOwner = page;
  // The terminator that c_str adds is the second NUL ending the list. The string has to live until
  // the dialog returns.
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  // Used both ways: it brings in the suggested name and receives the chosen path.
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  // The overwrite prompt is what lets the code below record the user's agreement, so the two
  // belong together. OFN_NOCHANGEDIR keeps browsing from moving the process's current directory.
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  ofn.lpstrDefExt = "pfx";
  // Cancel leaves the stored path and the edit field as they were.
  if (GetSaveFileNameA(&ofn)) {
    plat::FillField(std::span(g_state.path), file);
    SetDlgItemTextA(page, kFileEdit, g_state.path);
    // The save dialog asks before it names an existing file.
    if (ExistingFile(file)) plat::FillField(std::span(g_state.replaceAgreed), file);
  }
  SetFocus(GetDlgItem(page, kFileEdit));
}

using wizard::FolderExists;

INT_PTR CALLBACK ExportFilePage(HWND page, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      SetText(page, kText, 10146);
      SetText(page, 3274, 1327);
      SetText(page, 3275, 1328);
      SetText(page, kBrowse, 1329);
      SetText(page, 3276, 1209);
      SetText(page, kSignBox, 1330);
      SetText(page, kKmBox, 1331);
      ApplyDefaultFont(page);
      const CertKeyDerData* d = g_state.data;
      // The signing box starts ticked when there is a signing certificate, whereas the km box
      // starts clear even when its certificate exists, so exporting that pair is the user's
      // choice.
      if (CertExportDialogPresent(d->pCert, d->nCertLen)) CheckDlgButton(page, kSignBox, BST_CHECKED);
      else EnableWindow(GetDlgItem(page, kSignBox), FALSE);
      if (!CertExportDialogPresent(d->pKmCert, d->nKmCertLen)) EnableWindow(GetDlgItem(page, kKmBox), FALSE);
      // These two radio buttons are in the template but take no part in the choice.
      ShowWindow(GetDlgItem(page, 3212), SW_HIDE);
      ShowWindow(GetDlgItem(page, 3159), SW_HIDE);
      // Posted, not sent, so the save dialog opens after this handler has returned, by the same
      // route as a click on the button.
      PostMessageA(GetDlgItem(page, kBrowse), BM_CLICK, 0, 0);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == kBrowse && HIWORD(wp) == BN_CLICKED) Browse(page);
      return TRUE;
    case WM_NOTIFY:
      switch (Code(lp)) {
        case PSN_SETACTIVE:
          // Shows the path chosen or accepted earlier; with none stored, the text already in the
          // field is kept.
          if (g_state.path[0]) SetDlgItemTextA(page, kFileEdit, g_state.path);
          SetFocus(GetDlgItem(page, kFileEdit));
          break;
        case PSN_WIZNEXT: {
          int text = 0;
          char file[260] = "";
          // The signing part is mandatory: a cleared box is ticked again, the user is told, and
          // the page comes back.
          if (IsDlgButtonChecked(page, kSignBox) != BST_CHECKED) {
            text = 10072;
            CheckDlgButton(page, kSignBox, BST_CHECKED);
          } else {
            // Gives 1 for the signing pair alone and 3 with the km pair.
            g_state.parts = kExportSign | (IsDlgButtonChecked(page, kKmBox) == BST_CHECKED ? kExportKm : 0);
            GetDlgItemTextA(page, kFileEdit, file, sizeof file);
            if (!file[0]) text = 10075;
            else if (!FolderExists(file)) text = 10074;
          }
          if (text) {
            Warn(page, text);
            // With the stored path emptied, PSN_SETACTIVE won't overwrite the field, so the user
            // finds the typed text there to correct.
            g_state.path[0] = 0;
            // As on the password page, the sheet steps back one page so that the pending Next
            // returns here.
            SendMessageA(GetParent(page), PSM_SETCURSELID, 0, kPasswordPage);
            Buttons(page, PSWIZB_BACK | PSWIZB_NEXT);
          } else if (!MayReplace(page, file)) {
            // After a refusal the stored path is kept, so a path set earlier reappears in the
            // field in place of the typed one.
            SendMessageA(GetParent(page), PSM_SETCURSELID, 0, kPasswordPage);
            Buttons(page, PSWIZB_BACK | PSWIZB_NEXT);
          } else {
            // Only a path that passed all checks gets here, and the finish page exports to exactly
            // this text.
            plat::FillField(std::span(g_state.path), file);
            Buttons(page, PSWIZB_BACK | PSWIZB_FINISH);
          }
          break;
        }
      }
      Answer(page, 0);
      return TRUE;
  }
  return FALSE;
}

INT_PTR CALLBACK ExportFinishPage(HWND page, UINT msg, WPARAM, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      SetText(page, kText, 10147);
      ApplyDefaultFont(page);
      return TRUE;
    case WM_PAINT: Paint(page, kFinishPanel); return TRUE;
    case WM_NOTIFY:
      // The export runs while the sheet is still open, before RunExportWizard wipes the state. The
      // answer is 0 for success and failure alike, so the wizard closes after either message.
      if (Code(lp) == PSN_WIZFINISH) {
        if (ExportPFX(g_state.data, g_state.keyPassword, g_state.path, g_state.newPassword, g_state.parts) == 0)
          Warn(page, 10077, kCaptionDone, 0);
        else Warn(page, 10076, kCaptionError, MB_ICONERROR);
      }
      if (Code(lp) == PSN_WIZBACK) Buttons(page, PSWIZB_BACK | PSWIZB_NEXT);
      Answer(page, 0);
      return TRUE;
  }
  return FALSE;
}

// Returns 0 for a finished, failed or cancelled export and for a null certificate; the outcome is
// shown to the user and not passed to the caller.
int RunExportWizard(HWND parent, CertKeyDerData* certificate, const char* keyPassword) {
  // Chosen before the first UiText call, so the caption and the pages come out in one language.
  if (ZRQV_GetLanguage() == 0) ZRQV_SetLanguage(GetSystemDefaultLangID());
  InitCommonControls();
  char caption[128] = "";
  plat::FillField(std::span(caption), UiText(1215));
  ZeroState();
  g_state.module = ModuleHandle();
  g_state.data = certificate;
  g_state.keyPassword = keyPassword;
  g_state.parts = kExportSign;
  // The pages use g_state.data without testing it, so a null certificate must end here.
  if (!certificate) return 0;

  // Entries of the two arrays belong together by index. The order matters too: the pages step back
  // by naming the page before them, so moving a page means changing those ids as well.
  const int ids[4] = {kIntroPage, kPasswordPage, kFilePage, kFinishPage};
  DLGPROC const procs[4] = {&ExportIntroPage, &ExportPasswordPage, &ExportFilePage, &ExportFinishPage};
  wizard::Run(parent, caption, ids, procs);
  ZeroState();
  return 0;
}

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;
constexpr DWORD kPage = WS_CHILD | DS_CONTROL;
constexpr DWORD kPassword = ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;

// The side panels draw only their edge, so the picture the page paints under them stays.
const DialogControl kIntro[] = {
    {"STATIC", "", kIntroPanel, SS_ETCHEDFRAME, 0, 0, 80, 180},
    {"STATIC", "", kText, SS_LEFT, 90, 10, 200, 24},
    {"STATIC", "", 3271, SS_LEFT, 90, 40, 200, 40},
    {"STATIC", "", 3272, SS_LEFT, 90, 150, 200, 12},
};
// Captions are empty because the page fills them in WM_INITDIALOG, in the language then set.
const DialogControl kPasswordControls[] = {
    {"STATIC", "", kText, SS_LEFT, 10, 10, 280, 24},         {"STATIC", "", 3046, SS_LEFT, 10, 52, 80, 8},
    {"EDIT", "", kNewEntry, kPassword, 100, 50, 150, 12},    {"STATIC", "", 3273, SS_LEFT, 10, 72, 80, 8},
    {"EDIT", "", kRepeatEntry, kPassword, 100, 70, 150, 12},
};
const DialogControl kFileControls[] = {
    {"STATIC", "", kText, SS_LEFT, 10, 10, 280, 24},
    {"STATIC", "", 3274, SS_LEFT, 10, 42, 80, 8},
    {"EDIT", "", kFileEdit, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 10, 54, 220, 12},
    {"BUTTON", "", kBrowse, BS_PUSHBUTTON | WS_TABSTOP, 236, 53, 54, 14},
    {"STATIC", "", 3275, SS_LEFT, 10, 76, 280, 8},
    {"BUTTON", "", 3276, BS_GROUPBOX, 10, 88, 280, 50},
    {"BUTTON", "", kSignBox, BS_AUTOCHECKBOX | WS_TABSTOP, 20, 102, 120, 10},
    {"BUTTON", "", kKmBox, BS_AUTOCHECKBOX | WS_TABSTOP, 20, 118, 120, 10},
    {"BUTTON", "", 3212, BS_AUTORADIOBUTTON, 150, 102, 10, 10},
    {"BUTTON", "", 3159, BS_AUTORADIOBUTTON, 150, 118, 10, 10},
};
const DialogControl kFinish[] = {
    {"STATIC", "", kFinishPanel, SS_ETCHEDFRAME, 0, 0, 80, 180},
    {"STATIC", "", kText, SS_LEFT, 90, 10, 200, 40},
};
// The ids must match those RunExportWizard passes to wizard::Run.
const DialogTemplate kExportTemplates[] = {
    {kIntroPage, "", kPage, 0, 0, 300, 180, "굴림", 9, kIntro},
    {kPasswordPage, "", kPage, 0, 0, 300, 180, "굴림", 9, kPasswordControls},
    {kFilePage, "", kPage, 0, 0, 300, 180, "굴림", 9, kFileControls},
    {kFinishPage, "", kPage, 0, 0, 300, 180, "굴림", 9, kFinish},
};
PLAT_DIALOG_TEMPLATES(kExportTemplates);

}  // namespace
}  // namespace nimui

UI_API int ZRGUI_Cert_Export(HWND parent, CertKeyDerData* certificate, const char* keyPassword) {
  try {
    return nimui::RunExportWizard(parent, certificate, keyPassword);
  } catch (...) {
    // An exception skips the wipe at the end of RunExportWizard, so it is repeated here; letting
    // the exception out would carry it across the exported interface.
    nimui::ZeroState();
    return 0;
  }
}
