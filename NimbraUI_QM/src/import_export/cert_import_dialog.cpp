// The certificate import wizard: format and file, the file's password or the
// four DER files, then the import into the medium the caller named. It opens
// on the format page; the introduction is reached with Back. The state, with
// every password, is wiped when the wizard starts and when it returns.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/com.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/secure.h>
#include <plat/shell.h>
#include <plat/system.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <strings.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/digest.h>
#include <tarvok/errors.h>
#include <tarvok/io.h>
#include <tarvok/pkcs12.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "cert_import.h"
#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "import_file.h"
#include "wizard_page.h"

namespace nimui {

// 0 when the name ends in ".rzb" in any letter case (a key-pair file), else -1.
int IsKeyPairFileName(const char* path) {
  // The last dot decides, so "a.RZB" matches and "a.rzb.pfx" does not. A dot in a folder name does
  // no harm: for "C:\x.rzb\file" the text compared is "rzb\file". A null path or a name without a
  // dot gives -1.
  const char* dot = path ? std::strrchr(path, '.') : nullptr;
  return dot && strcasecmp(dot + 1, "rzb") == 0 ? 0 : -1;
}

// 1 with the chosen folder in out when one was chosen and fits size, else 0.
int BrowseImportFolder(HWND owner, const char* title, char* out, int size) {
  // The folder dialog needs COM on this thread. Every path below runs down to the matching
  // CoUninitialize, so there is no early return in between.
  CoInitialize(nullptr);
  char display[MAX_PATH] = "";
  BROWSEINFOA bi{};
  bi.hwndOwner = owner;
  bi.pszDisplayName = display;
  bi.lpszTitle = title;
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_RETURNFSANCESTORS;
  int chosen = 0;
  // A null item means that the user cancelled; out is then left untouched and the answer is 0.
  if (LPITEMIDLIST item = SHBrowseForFolderA(&bi)) {
    char path[MAX_PATH] = "";
    // The strict comparison leaves room for the terminating zero: with size 260 a path of 259
    // characters fits and is copied as 260 bytes. A longer one is refused whole, not cut.
    if (SHGetPathFromIDListA(item, path) && std::strlen(path) < static_cast<size_t>(size)) {
      std::memcpy(out, path, std::strlen(path) + 1);
      chosen = 1;
    }
    // The item list was allocated by the shell and belongs to the caller, so it goes back through
    // the shell's own allocator, whether or not a path came out of it.
    LPMALLOC shell = nullptr;
    if (SUCCEEDED(SHGetMalloc(&shell)) && shell) {
      shell->Free(item);
      shell->Release();
    }
  }
  CoUninitialize();
  return chosen;
}

// 0 when the password opens the stored PKCS #12 file, else the toolkit's code.
int CheckImportPfxPassword(const char* password) {
  // A trial decode: the file is read and opened, and the result is thrown away. ReadPfx reads and
  // decodes the file again at the import, with the password that FileNext stored after this check.
  tarvok::OwnedBin file;
  if (int rc = ReadImportFile(file.get(), ImportState().path); rc != 0) return rc;
  // This only points at the caller's text, without its terminating zero, so the password must
  // outlive the decode call.
  KTO_BIN pw{static_cast<uint32_t>(std::strlen(password)),
             reinterpret_cast<unsigned char*>(const_cast<char*>(password))};
  KTO_PKCS12_BAG chain{};
  const int rc = KTO_PKCS12_DecodePFXEx(&chain, file.get(), &pw, nullptr, nullptr, nullptr, nullptr, nullptr);
  // The decoded bags hold private keys, so the chain is reset before the return, after a failed
  // decode as well.
  KTO_PKCS12_ResetParam(&chain);
  return rc;
}

namespace {

using wizard::Answer;
using wizard::Buttons;
using wizard::Code;
using wizard::SetText;
using wizard::Stay;

// The page ids do not follow the page order: the introduction (5009) comes first and the format
// page (5008) second. The order is set by the ids array in RunImportWizard.
constexpr int kCertImportDialogIntroPage = 5009, kFormatPage = 5008, kCertImportDialogFilePage = 5010, kCertImportDialogFinishPage = 5011;
constexpr int kCertImportDialogText = 3270, kCertImportDialogWizardBitmap = 3107, kCertImportDialogIntroPanel = 3162, kCertImportDialogFinishPanel = 3163;
constexpr int kPfxRadio = 3109, kDerRadio = 3110, kCertImportDialogFileEdit = 3111, kCertImportDialogBrowse = 3113, kFileLabel = 3150;
constexpr int kPartsLabel = 3151, kCertImportDialogSignBox = 3124, kCertImportDialogKmBox = 3116, kPublicRadio = 3145, kPrivateRadio = 3146;
constexpr int kPasswordEdit = 3115, kRowCombo = 3128, kRowEdit = 3129, kRowBrowse = 3130, kDefaultNames = 3152;
// The list's image strip has the same number as the KM box, 3116. One is a bitmap resource and the
// other a dialog control, so the two do not collide.
constexpr int kDerList = 3144, kRowImages = 3116;
constexpr int kCaptionNote = 1369, kCertImportDialogCaptionError = 1216, kCaptionFolder = 1217, kCaptionMissing = 1424;
// The index is shared by these names, the list rows, the combo entries and derPaths: 0 sign
// certificate, 1 sign key, 2 KM certificate, 3 KM key. The tests "row < 2" for the sign part rest
// on this order.
constexpr const char* kDefaultFiles[4] = {"signCert.der", "signPri.key", "kmCert.der", "kmPri.key"};

ImportWizardState& S() { return ImportState(); }

void CertImportDialogWarn(HWND page, int text, int caption = kCaptionNote) { wizard::Warn(page, text, caption); }
void Enable(HWND page, std::initializer_list<int> ids, bool on) {
  for (int id : ids) EnableWindow(GetDlgItem(page, id), on ? TRUE : FALSE);
}

// The buttons are mostly set by the page being left, for the page being entered. Next here turns
// Back on because ImportFormatPage has no PSN_SETACTIVE case of its own. PSN_SETACTIVE here covers
// the first page, which has nothing to go back to.
INT_PTR CALLBACK ImportIntroPage(HWND page, UINT msg, WPARAM, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      SetText(page, kCertImportDialogText, 10149);
      SetText(page, 3271, 10150);
      SetText(page, 3272, 10256);
      ApplyDefaultFont(page);
      return TRUE;
    case WM_PAINT: wizard::Paint(page, kCertImportDialogIntroPanel, kCertImportDialogWizardBitmap); return TRUE;
    case WM_NOTIFY:
      switch (Code(lp)) {
        case PSN_SETACTIVE: Buttons(page, PSWIZB_NEXT); break;
        case PSN_WIZNEXT: Buttons(page, PSWIZB_BACK | PSWIZB_NEXT); break;
        // -2 is the wizard's result for a cancel, set by the same case on each of the four pages.
        // It keeps a cancel apart from -1, a failed import.
        case PSN_RESET: S().result = -2; break;
      }
      Answer(page, 0);
      return TRUE;
  }
  return FALSE;
}

// The format page's PKCS #12 controls on, the DER ones off, or the reverse.
void EnableFormat(HWND page, int format) {
  // The radios that pick the format are not in either list, so the user can switch back at any
  // time.
  const bool pfx = format == kImportPfx;
  Enable(page, {kCertImportDialogFileEdit, kCertImportDialogBrowse, kFileLabel}, pfx);
  Enable(page, {kPublicRadio, kPrivateRadio, kCertImportDialogSignBox, kCertImportDialogKmBox, kPartsLabel}, !pfx);
}

// Moves the page's choices into the shared state and sets the buttons for the file page, or warns
// and keeps the user here.
void FormatNext(HWND page) {
  ImportWizardState& s = S();
  // The parts are read for both formats, though only the DER path uses them. A greyed box still
  // reports its check mark, so after the private radio has disabled the boxes their marks still
  // count. Both checked gives 1 | 2 = 3.
  s.parts = (IsDlgButtonChecked(page, kCertImportDialogSignBox) == BST_CHECKED ? kImportSign : 0) |
            (IsDlgButtonChecked(page, kCertImportDialogKmBox) == BST_CHECKED ? kImportKm : 0);
  if (s.format == kImportDer) {
    // At least one part is required here because the later steps count on it: RowChosen moves to
    // the other part's first row, and ReadDer takes its certificate data from the sign or the KM
    // certificate.
    if (s.parts == 0) return CertImportDialogWarn(page, 10078), Stay(page, kCertImportDialogIntroPage);
    return Buttons(page, PSWIZB_BACK | PSWIZB_NEXT);
  }
  char path[260] = "";
  GetDlgItemTextA(page, kCertImportDialogFileEdit, path, sizeof path);
  int text = 0, caption = kCaptionNote;
  if (!path[0]) text = 10079;
  else if (!wizard::FolderExists(path)) text = 10074, caption = kCaptionFolder;
  if (text) {
    CertImportDialogWarn(page, text, caption);
    // A path accepted on an earlier pass is dropped with the refusal, so the file page and the
    // finish page cannot go on working with it.
    s.path[0] = 0;
    return Stay(page, kCertImportDialogIntroPage);
  }
  plat::FillField(std::span(s.path), path);
  Buttons(page, PSWIZB_BACK | PSWIZB_NEXT);
}

INT_PTR CALLBACK ImportFormatPage(HWND page, UINT msg, WPARAM wp, LPARAM lp) {
  ImportWizardState& s = S();
  switch (msg) {
    case WM_INITDIALOG:
      SetText(page, kCertImportDialogText, 10151);
      SetText(page, kPfxRadio, 1335);
      SetText(page, kFileLabel, 10152);
      SetText(page, kCertImportDialogBrowse, 1329);
      SetText(page, kDerRadio, 1336);
      SetText(page, kPartsLabel, 10078);
      SetText(page, kCertImportDialogSignBox, 1330);
      SetText(page, kCertImportDialogKmBox, 1331);
      SetText(page, kPublicRadio, 1389);
      SetText(page, kPrivateRadio, 1375);
      ApplyDefaultFont(page);
      // The controls are set from the state, which RunImportWizard has preset to PKCS #12, kind 1
      // and the sign part, so those presets are the wizard's defaults.
      CheckDlgButton(page, s.format == kImportDer ? kDerRadio : kPfxRadio, BST_CHECKED);
      EnableFormat(page, s.format);
      CheckDlgButton(page, s.kind == 2 ? kPrivateRadio : kPublicRadio, BST_CHECKED);
      // At most one box is checked at the start, with sign going first; the user may check both
      // afterwards.
      if (s.parts & kImportSign) CheckDlgButton(page, kCertImportDialogSignBox, BST_CHECKED);
      else if (s.parts & kImportKm) CheckDlgButton(page, kCertImportDialogKmBox, BST_CHECKED);
      return TRUE;
    case WM_COMMAND:
      if (HIWORD(wp) != BN_CLICKED) return TRUE;
      switch (LOWORD(wp)) {
        case kPfxRadio:
          s.format = kImportPfx;
          EnableFormat(page, s.format);
          break;
        case kDerRadio:
          s.format = kImportDer;
          EnableFormat(page, s.format);
          break;
        case kCertImportDialogBrowse: {
          char path[260] = "";
          // The chosen path goes into the edit field and not into the state. FormatNext reads the
          // field, so a typed path and a browsed one pass the same checks.
          if (OpenImportFile(page, 1, path, 0) == 0) SetDlgItemTextA(page, kCertImportDialogFileEdit, path);
          break;
        }
        case kPublicRadio:
          s.kind = 1;
          Enable(page, {kCertImportDialogSignBox, kCertImportDialogKmBox}, true);
          break;
        case kPrivateRadio:
          s.kind = 2;
          Enable(page, {kCertImportDialogSignBox, kCertImportDialogKmBox}, false);
          break;
      }
      return TRUE;
    case WM_NOTIFY:
      switch (Code(lp)) {
        case PSN_WIZNEXT: FormatNext(page); break;
        case PSN_WIZBACK: Buttons(page, PSWIZB_NEXT); break;
        case PSN_RESET: s.result = -2; break;
      }
      Answer(page, 0);
      return TRUE;
  }
  return FALSE;
}

HWND List(HWND page) { return GetDlgItem(page, kDerList); }

// The list's second column is the working store of the four DER paths while the file page is open;
// the state gets them when CheckDerFiles accepts them on Next. Text beyond 1,024 characters is cut
// by the buffer.
std::string RowPath(HWND page, int row) {
  char text[1025] = "";
  LVITEMA item{};
  item.iSubItem = 1;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  SendMessageA(List(page), LVM_GETITEMTEXTA, WPARAM(row), LPARAM(&item));
  return text;
}
void SetRowPath(HWND page, int row, const std::string& path) {
  // The message takes a pointer to writable text, hence the copy. The list keeps its own copy, so
  // this one may end with the function.
  std::string text = path;
  LVITEMA item{};
  item.iSubItem = 1;
  item.pszText = text.data();
  SendMessageA(List(page), LVM_SETITEMTEXTA, WPARAM(row), LPARAM(&item));
}
int SelectedRow(HWND page) { return static_cast<int>(SendDlgItemMessageA(page, kRowCombo, CB_GETCURSEL, 0, 0)); }

// Fills the list and the combo in the same order, so that a combo index can be used directly as a
// list row and as an index into derPaths.
void FillRows(HWND page) {
  HWND list = List(page);
  // The strip is cut into images 20 pixels wide. The list is made without LVS_SHAREIMAGELISTS, so
  // it owns the image list and destroys it with itself. When loading fails, the rows just have no
  // picture.
  if (HIMAGELIST images = ImageList_LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(kRowImages), 20, 2, CLR_DEFAULT,
                                               IMAGE_BITMAP, LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT))
    SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(images));
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  InsertListViewColumn(ModuleHandle(), list, 0, LVCFMT_LEFT, 120, UiText(1363).c_str());
  InsertListViewColumn(ModuleHandle(), list, 1, LVCFMT_LEFT, 300, UiText(1364).c_str());
  for (int row = 0; row < 4; ++row) {
    // The captions are four consecutive texts: row 0 takes 1365 and row 3 takes 1368. The string
    // must live through both messages below, which read it through a pointer.
    std::string text = UiText(1365 + row);
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = row;
    item.pszText = text.data();
    // Rows 0 and 2 are certificates and get image 0; rows 1 and 3 are keys and get image 1.
    item.iImage = row % 2;
    SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item));
    SetRowPath(page, row, "");
    SendDlgItemMessageA(page, kRowCombo, CB_ADDSTRING, 0, LPARAM(text.c_str()));
  }
  SendDlgItemMessageA(page, kRowCombo, CB_SETCURSEL, 0, 0);
}

void RowChosen(HWND page) {
  const int parts = S().parts;
  int row = SelectedRow(page);
  // A row of a part that was not chosen on the format page is refused and the selection moves to
  // the first row of the other part. With parts = 2 (KM only), picking row 1 warns and selects row
  // 2. FormatNext made sure that one part is chosen, so the row moved to is allowed.
  if (!(parts & kImportSign) && (row == 0 || row == 1)) {
    CertImportDialogWarn(page, 10083);
    SendDlgItemMessageA(page, kRowCombo, CB_SETCURSEL, 2, 0);
  } else if (!(parts & kImportKm) && (row == 2 || row == 3)) {
    CertImportDialogWarn(page, 10083);
    SendDlgItemMessageA(page, kRowCombo, CB_SETCURSEL, 0, 0);
  } else {
    SetDlgItemTextA(page, kRowEdit, RowPath(page, row).c_str());
  }
}

void DefaultNames(HWND page) {
  char folder[260] = "";
  if (!BrowseImportFolder(page, UiText(10082).c_str(), folder, sizeof folder)) return;
  const int parts = S().parts;
  // Only rows of the chosen parts are filled. With the sign part alone and the folder "C:\keys",
  // row 0 becomes "C:\keys\signCert.der" and row 1 "C:\keys\signPri.key", while rows 2 and 3 keep
  // their text. Whether the files exist is left to CheckDerFiles.
  for (int row = 0; row < 4; ++row)
    if (parts & (row < 2 ? kImportSign : kImportKm))
      SetRowPath(page, row, std::string(folder) + '\\' + kDefaultFiles[row]);
}

// Each row of the chosen parts must name a file that exists; a good path is
// stored.
int CheckDerFiles(HWND page) {
  ImportWizardState& s = S();
  // The first bad row ends the check with its own warning. Good rows before it are already in the
  // state by then, which does no harm, as the page is not left and the next try writes them again.
  for (int row = 0; row < 4; ++row) {
    if (!(s.parts & (row < 2 ? kImportSign : kImportKm))) continue;
    const std::string path = RowPath(page, row);
    if (path.empty()) return CertImportDialogWarn(page, 10079), -1;
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
      return wizard::Warn(page, UiText(10074) + "\n" + path, kCaptionMissing), -1;
    // The size is tested now so that the user hears of it on this page. ReadImportFile can still
    // refuse the file at the import if it has grown since.
    if (ImportFileTooLarge(path.c_str()))
      return wizard::Warn(page, UiText(10126) + "\n" + path, kCertImportDialogCaptionError), -1;
    plat::FillField(std::span(s.derPaths[row]), path);
  }
  return 0;
}

// With both parts, the sign and KM certificates must name the same subject.
int CheckDerPairSubjects(HWND page) {
  // The import takes the subject from one certificate only: ReadDer reads the sign certificate's
  // data when that part is chosen, and both pairs are stored under that name. Without this check a
  // KM pair of another subject would be filed under the signer's name.
  ImportWizardState& s = S();
  if ((s.parts & (kImportSign | kImportKm)) != (kImportSign | kImportKm)) return 0;
  tarvok::OwnedBin sign, km;
  auto a = std::make_unique<KTO_CERT_INFO>(), b = std::make_unique<KTO_CERT_INFO>();
  std::string text;
  // Reads the paths that CheckDerFiles has just stored, 0 and 2 being the certificates.
  int rc = ReadImportFile(sign.get(), s.derPaths[0]);
  if (rc == 0) rc = ReadImportFile(km.get(), s.derPaths[2]);
  if (rc != 0) {
    // Reading and parsing fail with codes of different toolkit modules, so each has its own text
    // function.
    text = KTO_IO_GetErrorReason(rc, 1);
  } else {
    rc = KTO_ExtractCertInfo(0, nullptr, sign.get()->data, int(sign.get()->length), 1, a.get());
    if (rc == 0) rc = KTO_ExtractCertInfo(0, nullptr, km.get()->data, int(km.get()->length), 1, b.get());
    // Both certificates were read well when the subjects are compared, so rc is still 0 and must
    // be set to -1 for a mismatch. Letter case is ignored, as it is when StoreType looks up a
    // subject.
    if (rc != 0) text = KTO_PKC_GetErrorReason(rc, 1);
    else if (strcasecmp(a->subjectDN, b->subjectDN) != 0) text = UiText(10080), rc = -1;
  }
  if (!text.empty()) wizard::Warn(page, text, kCertImportDialogCaptionError);
  return rc;
}

// For DER files the paths and subjects are checked and no password is taken here; where the import
// needs the key's password it asks for it itself. For a PKCS #12 or key-pair file the password is
// checked as far as it can be and then stored.
void FileNext(HWND page) {
  ImportWizardState& s = S();
  if (s.format == kImportDer) {
    // The order matters: the first check stores the paths that the second one reads.
    if (CheckDerFiles(page) == 0 && CheckDerPairSubjects(page) == 0) return Buttons(page, PSWIZB_BACK | PSWIZB_FINISH);
    return Stay(page, kFormatPage);
  }
  // The typed password stays in this buffer until it has been accepted. Its 128 bytes match the
  // state's filePassword field.
  plat::SecureBytes entry(128, 0);
  char* password = reinterpret_cast<char*>(entry.data());
  wizard::ReadPassword(page, kPasswordEdit, password, 128);
  int text = 0;
  // From cheap to costly: the size first, as the trial decode would read the whole file, then an
  // empty password, then the decode. A key-pair file is not a PKCS #12 file and skips the decode;
  // its password is used in ImportKeyPairFile.
  if (ImportFileTooLarge(s.path)) text = 10126;
  else if (!password[0]) text = 10062;
  else if (IsKeyPairFileName(s.path) != 0 && CheckImportPfxPassword(password) != 0) text = 10081;
  if (text == 0) {
    plat::FillField(std::span(s.filePassword), password);
    return Buttons(page, PSWIZB_BACK | PSWIZB_FINISH);
  }
  CertImportDialogWarn(page, text);
  // The user may have come back with Back after an accepted password; that older one must not stay
  // in the state after a refusal.
  plat::Wipe(s.filePassword, sizeof s.filePassword);
  Stay(page, kFormatPage);
  if (wizard::KeyStrokeOption4()) {
    // The key-stroke protection is ended and started again before the field is emptied and
    // focused, so the next attempt begins with a new session.
    ReleaseSecKeyStroke();
    InitSecKeyStroke(page, 1, kPasswordEdit);
    SetDlgItemTextA(page, kPasswordEdit, "");
    SetFocus(GetDlgItem(page, kPasswordEdit));
  }
}

INT_PTR CALLBACK ImportFilePage(HWND page, UINT msg, WPARAM wp, LPARAM lp) {
  ImportWizardState& s = S();
  switch (msg) {
    case WM_INITDIALOG:
      SetText(page, 3142, 1335);
      SetText(page, 3141, 10153);
      SetText(page, 3135, 1336);
      SetText(page, 3136, 10154);
      SetText(page, kDefaultNames, 1337);
      SetDlgItemTextA(page, kRowBrowse, (" ...   " + UiText(1390)).c_str());
      SetText(page, 3137, 1364);
      SetText(page, 3138, 1327);
      ApplyDefaultFont(page);
      // Paired with the release in WM_DESTROY, which is made under the same condition.
      if (wizard::KeyStrokeProtected()) InitSecKeyStroke(page, 1, kPasswordEdit);
      FillRows(page);
      return TRUE;
    case WM_DESTROY:
      if (wizard::KeyStrokeProtected()) ReleaseSecKeyStroke();
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kRowCombo:
          if (HIWORD(wp) == CBN_SELCHANGE) RowChosen(page);
          break;
        case kRowEdit:
          // The flag tells the user's typing from text set by the program: SetDlgItemTextA raises
          // EN_CHANGE too. Only a change made while the field has the focus is written to the
          // selected row.
          if (HIWORD(wp) == EN_SETFOCUS) s.editFocus = 1;
          if (HIWORD(wp) == EN_KILLFOCUS) s.editFocus = 0;
          if (HIWORD(wp) == EN_CHANGE && s.editFocus) {
            char text[1025] = "";
            GetDlgItemTextA(page, kRowEdit, text, sizeof text);
            SetRowPath(page, SelectedRow(page), text);
          }
          break;
        case kRowBrowse:
          if (HIWORD(wp) == BN_CLICKED) {
            char path[260] = "";
            // The row is fixed before the file dialog opens, and the answer goes to that same row.
            const int row = SelectedRow(page);
            if (OpenImportFile(page, 2, path, row) == 0) {
              SetDlgItemTextA(page, kRowEdit, path);
              // Written to the list directly, because the change of the edit field above is made
              // without the focus and the EN_CHANGE case passes it over.
              SetRowPath(page, row, path);
            }
          }
          break;
        case kDefaultNames:
          if (HIWORD(wp) == BN_CLICKED) DefaultNames(page);
          break;
      }
      return TRUE;
    case WM_NOTIFY:
      switch (Code(lp)) {
        case PSN_SETACTIVE: {
          // Done on every entry and not in WM_INITDIALOG: the page is made once, but the user can
          // go back and change the format.
          const bool pfx = s.format == kImportPfx;
          Enable(page, {3141, 3142, kPasswordEdit}, pfx);
          Enable(page, {kRowCombo, kRowEdit, kRowBrowse, kDefaultNames, 3135, 3136, 3137, 3138, kDerList}, !pfx);
          break;
        }
        case PSN_WIZNEXT: FileNext(page); break;
        case PSN_WIZBACK: Buttons(page, PSWIZB_BACK | PSWIZB_NEXT); break;
        case PSN_RESET: s.result = -2; break;
      }
      Answer(page, 0);
      return TRUE;
  }
  return FALSE;
}

// Whether a key-pair file's records name the entry of its own certificate:
// the key database files the key at the slot of its key id and the
// certificate under its nick name, so a record carrying another entry's id or
// name would replace that entry's key. Both are derived from the certificate
// as the key database derives them (the key id: MD5 of the public key info;
// the nick name: the first cn of subject and issuer); a key record without a
// nick name is linked later by its id.
bool RecordsNameTheirCertificate(const char* pem, const KTO_CERT_INFO& info, const KeyDBCertRecord& cert,
                                 const KeyDBKeyRecord& key) {
  // Any failure to derive the expected id counts as a mismatch. The key info is freed right after
  // hashing, ahead of the tests, so no return below leaks it.
  KTO_BIN* spki = nullptr;
  if (ZRQV30_Get_PubKey(pem, &spki) != 0 || !spki) return false;
  tarvok::OwnedBin id;
  const int rc = KTO_CSP_Hash(id.get(), spki, KTO_DIGEST_MD5);
  KTO_BIN_Free(spki);
  // The length is compared first, so that memcmp cannot read past the end of the digest.
  if (rc != 0 || id.view().size() != sizeof key.keyId ||
      std::memcmp(id.view().data(), key.keyId, sizeof key.keyId) != 0)
    return false;
  using Owned = std::unique_ptr<char, decltype(&ZRQV_Free)>;
  // The fields come back as allocated strings, or null when the name has no cn. The owners free
  // them on every return, and a null counts as an empty name below.
  const Owned subjectCn(ZRQV_GetRDNField(info.subjectDN, "cn", 1), &ZRQV_Free);
  const Owned issuerCn(ZRQV_GetRDNField(info.issuerDN, "cn", 1), &ZRQV_Free);
  // A subject cn "Test User" and an issuer cn "Test CA" give "Test User - Test CA". The separator
  // stays even when one of the two is missing.
  const std::string whole = std::string(subjectCn ? subjectCn.get() : "") + " - " + (issuerCn ? issuerCn.get() : "");
  // The expected name passes through a buffer of the same size as szNick, so the comparison is
  // made in the form that the record's field can hold.
  char nick[sizeof cert.szNick] = {};
  plat::FillField(std::span(nick), whole);
  const std::string_view keyNick = plat::FieldText(key.szNick);
  return plat::FieldText(cert.szNick) == nick && (keyNick.empty() || keyNick == nick);
}

}  // namespace

// A key-pair file into the key database (hard disk) or onto a drive. 0 or -1.
int ImportKeyPairFile() {
  ImportWizardState& s = S();
  tarvok::OwnedBin file;
  // The file must hold at least the two records, which are copied out as they lie: the certificate
  // record, then the key record directly after it. Bytes beyond them are ignored.
  if (ReadImportFile(file.get(), s.path) != 0 ||
      file.get()->length < sizeof(KeyDBCertRecord) + sizeof(KeyDBKeyRecord))
    return -1;
  // The records, the password and the opened certificate are kept together, so that one owner
  // covers everything secret here.
  struct Records {
    KeyDBCertRecord cert;
    KeyDBKeyRecord key;
    char password[128];
    char pem[4096];
  };
  plat::SecretRecord<Records> r;
  if (!r) return -1;
  std::memcpy(&r->cert, file.get()->data, sizeof r->cert);
  std::memcpy(&r->key, file.get()->data + sizeof r->cert, sizeof r->key);
  // The bytes come from a file and need not hold a zero, while the nick name is passed on below as
  // a C string.
  r->cert.szNick[sizeof r->cert.szNick - 1] = 0;
  plat::FillField(std::span(r->password), s.filePassword);
  // Decryption works in place, so it is done on a copy. The record itself keeps the certificate as
  // the file had it, and that form is what gets stored.
  plat::FillField(std::span(r->pem), plat::FieldText(r->cert.szCertPEM));
  // The 37 characters are the whole header line. A certificate under any other header is taken as
  // it is, and the password is then not used.
  if (std::strncmp(r->pem, "-----BEGIN ENCRYPTED CERTIFICATE-----", 37) == 0 &&
      ZRQV30_Decrypt_Cert(r->pem, r->password) != 0)
    return -1;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (ZRQV_ExtractCertInfo(r->pem, info.get()) != 0) return -1;
  // Made before either store is touched, since the records are written as they come from the file.
  if (!RecordsNameTheirCertificate(r->pem, *info, r->cert, r->key)) return -1;

  char text[kImportErrorBytes] = "";
  if (s.location == 0) {
    // A stored entry of the same nick name is replaced only on Yes. The old
    // records and the new ones change places in one change of both files (the
    // old key goes with the certificate it belonged to), so a failure leaves
    // the entry as it was and no restore can take another window's records.
    const bool bridged = CheckVista(1);
    // Declared outside the condition so that the session lasts until the function returns and
    // still covers the write below.
    qvuac::BridgeSession broker;
    if (bridged && !broker.Ensure()) return -1;
    // A non-null answer means that the nick name is taken. The text itself is not needed and is
    // freed before the question is asked.
    if (char* existing = ZRQV30_Read_Cert(2, r->cert.szNick, 0, nullptr, text)) {
      ZRQV_Free(existing);
      if (MessageBoxA(0, UiText(10086).c_str(), UiText(kCertImportDialogCaptionError).c_str(), MB_YESNO | MB_SYSTEMMODAL) != IDYES)
        return -1;
    }
    const int rc = bridged ? ZRQV30_Write_Pair_Block4Vista(&r->cert, &r->key, ZRQV30_PAIR_DROP_OTHER_KEYS, 0, nullptr, text)
                           : ZRQV30_Write_Pair_Block(&r->cert, &r->key, ZRQV30_PAIR_DROP_OTHER_KEYS, 0, nullptr, text);
    // The store's codes are folded into -1. No error text goes to the finish page from here, so it
    // shows its general text 10085.
    return rc == 0 ? 0 : -1;
  }
  if (s.location == 1) {
    // The pair list carries no drive text, so the drive scan decides.
    char drive[128] = "";  // what the drive scan may fill
    // The scan must report 1 and also fill in a drive; otherwise there is nowhere to write to and
    // the import fails.
    if (ZRQV_Get_RemovableDrive(0, 1, drive) != 1 || !drive[0]) return -1;
    int code = 0;
    return ZRQV30_PutCertKeyToFile(drive, info->subjectDN, &r->cert, &r->key, 0, &code, text) == 0 ? 0 : -1;
  }
  wizard::Warn(s.owner, 10159, kCertImportDialogCaptionError);
  return -1;
}

namespace {

INT_PTR CALLBACK ImportFinishPage(HWND page, UINT msg, WPARAM, LPARAM lp) {
  ImportWizardState& s = S();
  switch (msg) {
    case WM_INITDIALOG:
      SetText(page, kCertImportDialogText, 10155);
      ApplyDefaultFont(page);
      return TRUE;
    case WM_PAINT: wizard::Paint(page, kCertImportDialogFinishPanel, kCertImportDialogWizardBitmap); return TRUE;
    case WM_NOTIFY:
      switch (Code(lp)) {
        case PSN_WIZFINISH: {
          // The import's prompts and warnings use this window as their owner, so it has to be set
          // before either import function runs.
          s.owner = page;
          char error[kImportErrorBytes] = "";
          // The format is tested along with the name because s.path can still hold a key-pair file
          // from an earlier pass when the user went back and switched to DER.
          const int rc =
              IsKeyPairFileName(s.path) == 0 && s.format == kImportPfx ? ImportKeyPairFile() : ImportPFX(error);
          if (rc == 0) {
            wizard::Warn(page, 10084, kCaptionNote, 0);
            s.result = 0;
          } else {
            // The buffer stays empty for most failures, as ImportPFX writes to it in few cases and
            // ImportKeyPairFile does not get it at all; the general text 10085 stands in then.
            wizard::Warn(page, error[0] ? std::string(error) : UiText(10085), kCertImportDialogCaptionError, MB_ICONERROR);
            s.result = -1;
          }
          break;
        }
        case PSN_WIZBACK: Buttons(page, PSWIZB_BACK | PSWIZB_NEXT); break;
        case PSN_RESET: s.result = -2; break;
      }
      Answer(page, 0);
      return TRUE;
  }
  return FALSE;
}

int RunImportWizard(HWND parent, HardCertDNList* hard, FileCertList* pub, FileCertList* pri, FileCertPEMList* pairs,
                    int location) {
  // Language 0 is taken as not yet set, and the system's default is used. This comes before the
  // first UiText call so that the caption is already in that language.
  if (ZRQV_GetLanguage() == 0) ZRQV_SetLanguage(GetSystemDefaultLangID());
  InitCommonControls();
  char caption[128] = "";
  plat::FillField(std::span(caption), UiText(1165));
  // The wipe has to come before the presets, which it would otherwise erase. The PKCS#11 context
  // is a separate object and survives it, so a context handed over before the wizard starts is
  // still there for the import.
  ZeroImportState();
  ImportWizardState& s = S();
  s.parts = kImportSign;
  s.format = kImportPfx;
  s.kind = 1;
  // The lists are borrowed: the state holds just the pointers, and the caller's lists must stay
  // valid until the wizard returns.
  s.hardList = hard;
  s.publicList = pub;
  s.privateList = pri;
  s.pairList = pairs;
  s.location = location;

  // Ids and procedures are matched by index, so a page added or moved must change in both arrays.
  const int ids[4] = {kCertImportDialogIntroPage, kFormatPage, kCertImportDialogFilePage, kCertImportDialogFinishPage};
  DLGPROC const procs[4] = {&ImportIntroPage, &ImportFormatPage, &ImportFilePage, &ImportFinishPage};
  // The result is preset to success: a sheet that never ran imported nothing.
  const bool ran = wizard::Run(parent, caption, ids, procs);
  // Copied out before the wipe below, which would turn a cancel (-2) or a failure (-1) into 0, the
  // value for success.
  const int result = ran ? s.result : -1;
  ZeroImportState();
  return result;
}

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;
constexpr DWORD kCertImportDialogPage = WS_CHILD | DS_CONTROL;
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;

// The side panels draw only their edge, so the picture the page paints under them stays.
const DialogControl kCertImportDialogIntro[] = {
    {"STATIC", "", kCertImportDialogIntroPanel, SS_ETCHEDFRAME, 0, 0, 80, 180},
    {"STATIC", "", kCertImportDialogText, SS_LEFT, 90, 10, 200, 24},
    {"STATIC", "", 3271, SS_LEFT, 90, 40, 200, 40},
    {"STATIC", "", 3272, SS_LEFT, 90, 150, 200, 12},
};
// The two format radios are one group, made one after the other, so that the
// arrow keys move between them (a group is the controls made between two
// WS_GROUP ones) and Tab reaches the checked one; the file row follows them.
const DialogControl kFormatControls[] = {
    {"STATIC", "", kCertImportDialogText, SS_LEFT, 10, 6, 280, 20},
    {"BUTTON", "", kPfxRadio, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 10, 30, 200, 10},
    {"BUTTON", "", kDerRadio, BS_AUTORADIOBUTTON, 10, 78, 200, 10},
    {"STATIC", "", kFileLabel, SS_LEFT | WS_GROUP, 22, 44, 200, 8},
    {"EDIT", "", kCertImportDialogFileEdit, kEdit, 22, 55, 210, 12},
    {"BUTTON", "", kCertImportDialogBrowse, BS_PUSHBUTTON | WS_TABSTOP, 236, 54, 54, 14},
    {"STATIC", "", kPartsLabel, SS_LEFT, 22, 92, 260, 8},
    {"BUTTON", "", kCertImportDialogSignBox, BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP, 22, 104, 120, 10},
    {"BUTTON", "", kCertImportDialogKmBox, BS_AUTOCHECKBOX | WS_TABSTOP, 22, 118, 120, 10},
    {"BUTTON", "", kPublicRadio, BS_AUTORADIOBUTTON | WS_GROUP, 160, 104, 100, 10},
    {"BUTTON", "", kPrivateRadio, BS_AUTORADIOBUTTON, 160, 118, 100, 10},
};
// Both formats share this page: the upper box is for the PKCS #12 password and the lower one for
// the four DER files. PSN_SETACTIVE enables one half and greys the other.
const DialogControl kCertImportDialogFileControls[] = {
    {"BUTTON", "", 3142, BS_GROUPBOX, 6, 4, 288, 40},
    {"STATIC", "", 3141, SS_LEFT, 14, 16, 120, 8},
    {"EDIT", "", kPasswordEdit, kEdit | ES_PASSWORD, 140, 14, 140, 12},
    {"BUTTON", "", 3135, BS_GROUPBOX, 6, 48, 288, 130},
    {"STATIC", "", 3136, SS_LEFT, 14, 58, 270, 8},
    {WC_LISTVIEWA, "", kDerList, LVS_REPORT | LVS_SINGLESEL | WS_BORDER, 14, 70, 270, 50},
    {"STATIC", "", 3137, SS_LEFT, 14, 124, 60, 8},
    {"COMBOBOX", "", kRowCombo, CBS_DROPDOWNLIST | WS_TABSTOP, 80, 122, 140, 60},
    {"BUTTON", "", kDefaultNames, BS_PUSHBUTTON | WS_TABSTOP, 224, 122, 60, 14},
    {"STATIC", "", 3138, SS_LEFT, 14, 142, 60, 8},
    {"EDIT", "", kRowEdit, kEdit, 80, 140, 140, 12},
    {"BUTTON", "", kRowBrowse, BS_PUSHBUTTON | WS_TABSTOP, 224, 139, 60, 14},
};
const DialogControl kCertImportDialogFinish[] = {
    {"STATIC", "", kCertImportDialogFinishPanel, SS_ETCHEDFRAME, 0, 0, 80, 180},
    {"STATIC", "", kCertImportDialogText, SS_LEFT, 90, 10, 200, 40},
};
// The ids tie each template to its entry in the ids array of RunImportWizard.
const DialogTemplate kImportTemplates[] = {
    {kCertImportDialogIntroPage, "", kCertImportDialogPage, 0, 0, 300, 180, "굴림", 9, kCertImportDialogIntro},
    {kFormatPage, "", kCertImportDialogPage, 0, 0, 300, 180, "굴림", 9, kFormatControls},
    {kCertImportDialogFilePage, "", kCertImportDialogPage, 0, 0, 300, 180, "굴림", 9, kCertImportDialogFileControls},
    {kCertImportDialogFinishPage, "", kCertImportDialogPage, 0, 0, 300, 180, "굴림", 9, kCertImportDialogFinish},
};
PLAT_DIALOG_TEMPLATES(kImportTemplates);

}  // namespace
}  // namespace nimui

UI_API int ZRGUI_Cert_Import(HWND parent, HardCertDNList* hard, FileCertList* publicList, FileCertList* privateList,
                             FileCertPEMList* pairList, int location) {
  try {
    return nimui::RunImportWizard(parent, hard, publicList, privateList, pairList, location);
  } catch (...) {
    // An exception leaves RunImportWizard before its closing wipe, so the wipe is made here.
    // Nothing is thrown on to the caller, who gets -1.
    nimui::ZeroImportState();
    return -1;
  }
}

UI_API int ZRGUI_SetP11Ctx(const KTO_PKCS11_CTX* context) {
  KTO_PKCS11_CTX& copy = nimui::ImportP11Context();
  // The old context, which may hold a PIN, is cleared first, so a null argument simply removes it.
  // The copy is bytewise: pointers inside the context are shared with the caller's.
  plat::Wipe(&copy, sizeof copy);
  if (context) std::memcpy(&copy, context, sizeof copy);
  return 0;
}
