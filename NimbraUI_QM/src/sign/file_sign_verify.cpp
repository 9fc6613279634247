// The file sign-and-verify dialog: the caller's files with their signers; it
// opens a file (a signed one's original, an archive's content list), signs
// the files with one chosen certificate, saves a signed file's original and
// views a signer. Signing and extracting are the utility library's.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/shell.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/bin.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "decoration.h"
#include "dialog_helpers.h"
#include "frame.h"
#include "list_menu.h"
#include "list_views.h"
#include "zip_list.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

constexpr int kFileDialog = 5021;
constexpr int kFileSignVerifyStatus = 3015, kFileSignVerifyFileLabel = 3248, kFiles = 3025, kOpen = 3203, kSign = 3184, kSaveOriginal = 3185,
              kSignerLabel = 3250, kSigners = 3024, kView = 3251;
// The context menu has ids of its own; FileProc pairs each with the button that does the same.
constexpr UINT kMenuOpen = 12100, kMenuSign = 12101, kMenuSave = 12102;
// The answer of Do_FileCertSelect after which SignFiles keeps the dialog open when it signs the
// whole list.
constexpr int kNoLocation = -8;
// The first is also the size taken for the caller's error text: EndWithError may fill that many
// bytes, so a caller's buffer must not be smaller.
constexpr int kFileSignVerifyTextBytes = 1024, kOutputBytes = 8192;
constexpr DWORD kListStyle = LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP;

// The first control starts at 44, leaving the top free for the banner painted in WM_PAINT. The
// captions here are replaced from UiText in WM_INITDIALOG.
const DialogControl kFileSignVerifyFileControls[] = {
    {"STATIC", "파일 정보", kFileSignVerifyFileLabel, SS_LEFT, 7, 44, 120, 8},
    {WC_LISTVIEWA, "", kFiles, kListStyle, 7, 54, 346, 70},
    {"BUTTON", "열기", kOpen, BS_PUSHBUTTON | WS_TABSTOP, 191, 128, 50, 14},
    {"BUTTON", "서명", kSign, BS_PUSHBUTTON | WS_TABSTOP, 245, 128, 50, 14},
    {"BUTTON", "원본 파일 저장", kSaveOriginal, BS_PUSHBUTTON | WS_TABSTOP, 299, 128, 54, 14},
    {"STATIC", "서명자", kSignerLabel, SS_LEFT, 7, 146, 120, 8},
    {WC_LISTVIEWA, "", kSigners, kListStyle, 7, 156, 346, 60},
    {"BUTTON", "인증서 보기", kView, BS_PUSHBUTTON | WS_TABSTOP, 299, 220, 54, 14},
    {"STATIC", "", kFileSignVerifyStatus, SS_LEFT, 7, 238, 346, 18},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 303, 260, 50, 14},
};
const DialogTemplate kFileTemplates[] = {
    {kFileDialog, "서명 파일 확인", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 360, 281,
     "굴림", 9, kFileSignVerifyFileControls},
};
PLAT_DIALOG_TEMPLATES(kFileTemplates);

// The state of one run. It lives on the stack of ZRGUI_FileSignVerify for as long as the modal
// dialog is open, and the window reaches it through DWLP_USER.
struct FileDialog {
  FileSessionInfo* session = nullptr;
  // The caller's own array, not a copy: SignFiles writes each outputPath straight into it.
  SignedFileEntry* entries = nullptr;
  int count = 0;
  // This and errText may be null; EndWithError then leaves them out.
  int* errCode = nullptr;
  char* errText = nullptr;
  HIMAGELIST icons = 0;
  // The dialog's own error outputs (save and open report through them).
  int code = 0;
  char text[kFileSignVerifyTextBytes] = "";
};

// Null until WM_INITDIALOG has stored the pointer, and some messages arrive before that, so
// handlers test the result.
FileDialog* FileSignVerifyData(HWND dlg) { return reinterpret_cast<FileDialog*>(GetWindowLongPtrA(dlg, DWLP_USER)); }
void Status(HWND dlg, const char* text) { SetDlgItemTextA(dlg, kFileSignVerifyStatus, text); }
// Starting from -1 makes the search include row 0; the answer is -1 when nothing is selected.
int FirstSelected(HWND list) { return int(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); }
bool IsSigned(const SignedFileEntry& e) { return e.cms.length != 0 && e.cms.data != nullptr; }

// The selected entry, or null.
SignedFileEntry* SelectedEntry(HWND dlg, FileDialog& d) {
  // The row number serves directly as the entry index, so the list must keep the order of the
  // entries; sorting it would act on the wrong file.
  const int row = FirstSelected(GetDlgItem(dlg, kFiles));
  return row >= 0 && row < d.count ? &d.entries[row] : nullptr;
}

std::string LastComponent(std::string_view path) {
  // The colon counts as a separator for drive-relative paths: "C:a.txt" gives "a.txt". A path
  // ending in a separator gives an empty string.
  const size_t cut = path.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The entry's file name: the name stored in the signed file (it comes from
// the file, so only its last component, and never "." or ".."), else the
// last component of the local path.
std::string FileName(const SignedFileEntry& e) {
  std::string name = LastComponent(plat::FieldText(e.displayName));
  // A stored name such as "docs\.." is cut to ".." and so gives way to the local path's name. The
  // result can still be empty when that path has no last component either.
  if (name.empty() || name == "." || name == "..") name = LastComponent(plat::FieldText(e.path));
  return name;
}

bool HasZipExtension(const std::string& name) {
  // Only the last dot counts: "a.tar.ZIP" passes and "a.zip.exe" does not. The length test is
  // needed because the comparison looks at four characters only and would accept ".zipx".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot);
  return ext.size() == 4 && strncasecmp(ext.c_str(), ".zip", 4) == 0;
}

void SelectFirstRow(HWND list) {
  LVITEMA item{};
  // Only the bits in the mask are changed. The focus goes along with the selection so that the
  // arrow keys start from this row; on an empty list the message has no effect.
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, 0, LPARAM(&item));
}

void ShowSigners(HWND dlg, const SignedFileEntry& e) {
  HWND list = GetDlgItem(dlg, kSigners);
  // The first file's signers are filled in twice while the dialog opens, by the selection notice
  // and by InitSignerList; without emptying the list they would show double.
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  SetListViewSignerInfos(list, e.signerCount, &e.signers, 0);
}

// Runs for each newly selected row, also the one selected during set-up. An unsigned file leaves
// the status line empty; a signed one shows its stored verification result, as nothing is verified
// again here.
void OnFileSelected(HWND dlg, FileDialog& d) {
  SignedFileEntry* e = SelectedEntry(dlg, d);
  if (!e) return;
  Status(dlg, "");
  ShowSigners(dlg, *e);
  if (!IsSigned(*e)) return;
  if (e->verified == 0) {
    // The entry's texts are arguments, never a format.
    std::string text = UiText(20283) + "\r\n[Error Code=" + std::to_string(e->errCode) + "]" +
                       std::string(plat::FieldText(e->errText));
    Status(dlg, text.c_str());
  } else {
    Status(dlg, UiText(380).c_str());
  }
}

// An unsigned file is opened where it lies. For a signed one the original is first extracted into
// the temporary folder and that copy is opened. A zip name leads to the content list instead of
// the shell.
void OpenSelected(HWND dlg, FileDialog& d) {
  SignedFileEntry* e = SelectedEntry(dlg, d);
  if (!e) return;
  Status(dlg, "");
  const std::string name = FileName(*e);
  std::string path(plat::FieldText(e->path));
  if (IsSigned(*e)) {
    char folder[kFileSignVerifyTextBytes] = "";
    GetNimbraTempPath(folder, sizeof folder);
    const std::string target = std::string(folder) + "\\" + name;
    KTO_CMS_CTX ctx{};
    // The progress callback receives no window otherwise; the dialog handle travels to it in
    // userData.
    ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(dlg));
    ctx.progress = &cb_file_cms_progress;
    if (ExtractOrgFile(&ctx, path.c_str(), target.c_str(), &d.code, d.text) != 0) {
      Status(dlg, d.text);
      return;
    }
    // From here on the extracted original stands in for the signed file.
    path = target;
  }
  if (HasZipExtension(name)) {
    ShowZipContents(dlg, path.c_str());
    return;
  }
  OpenWithShell(dlg, path);
}

// Ends the dialog with the error in the status line and the caller's outputs.
void EndWithError(HWND dlg, FileDialog& d, int code, const char* text) {
  // EndDialog only marks the dialog as finished and returns, so callers must return right after
  // this. The -1 becomes the result of ZRGUI_FileSignVerify.
  Status(dlg, text);
  if (d.errCode) *d.errCode = code;
  if (d.errText) plat::FillField(std::span(d.errText, kFileSignVerifyTextBytes), text);
  EndDialog(dlg, -1);
}

// Asks for a certificate, signs the range with it and ends the dialog with 0. Only
// ZRQV_ERR_SAME_SIGNER leads to another round with a new choice; other signing errors end the
// dialog with -1.
void SignFiles(HWND dlg, FileDialog& d) {
  Status(dlg, "");
  // With bit 0x80 only the selected row is signed, otherwise the whole list.
  const bool selectedOnly = (d.session->signOption & 0x80) != 0;
  int first = 0, last = d.count;
  if (selectedOnly) {
    const int row = FirstSelected(GetDlgItem(dlg, kFiles));
    if (row < 0 || row >= d.count) return;
    // last is exclusive: row 2 gives the range 2 to 3, which is one file.
    first = row;
    last = row + 1;
  }
  for (;;) {
    // Declared inside the loop so that the certificate and key of a refused round are gone before
    // the next choice.
    tarvok::OwnedBin cert, key;
    int code = 0;
    char text[kFileSignVerifyTextBytes] = "";
    const int chosen = Do_FileCertSelect(cert.get(), key.get(), 0, d.session, &code, text);
    if (chosen != 0) {
      // The dialog stays open only when the whole list was to be signed; with a single selected
      // file the same answer ends it with the error.
      if (!selectedOnly && chosen == kNoLocation) {
        Status(dlg, text);
        return;
      }
      EndWithError(dlg, d, code, text);
      return;
    }
    bool failed = false;
    // Stops at the first failure. A new round begins at first again, so files signed before the
    // clash are signed anew, from their original path, with the newly chosen certificate.
    for (int i = first; i < last && !failed; ++i) {
      // The utility library may write up to 8,192 bytes; the entry keeps the
      // path only when it fits its 260 bytes whole.
      char output[kOutputBytes] = "";
      failed = Do_FileSign(d.session, d.entries[i].path, output, cert.get(), key.get(), &code, text) != 0;
      if (!failed) plat::FillField(std::span(d.entries[i].outputPath), output, plat::Overflow::Refuse);
    }
    if (!failed) {
      EndDialog(dlg, 0);
      return;
    }
    if (code != ZRQV_ERR_SAME_SIGNER) {
      EndWithError(dlg, d, code, text);
      return;
    }
    MessageBoxA(dlg, text, UiText(1424).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
  }
}

void SaveOriginal(HWND dlg, FileDialog& d) {
  SignedFileEntry* e = SelectedEntry(dlg, d);
  if (!e) return;
  Status(dlg, "");
  if (!IsSigned(*e)) {
    // An unsigned file holds no original to extract, which is reported as error 404.
    ZRQV_SetErrCodeMsg(404, nullptr, &d.code, d.text);
    Status(dlg, d.text);
    return;
  }
  char path[kFileSignVerifyTextBytes] = "";
  // The buffer goes in with the suggested name and comes back with the chosen path.
  plat::FillField(std::span(path), FileName(*e));
  if (!Do_GetFilePath(0, dlg, 3, 0, nullptr, path)) {
    // CommDlgExtendedError is 0 when the user just closed the file dialog, giving 143; another
    // value means the dialog itself failed, giving 142.
    ZRQV_SetErrCodeMsg(CommDlgExtendedError() != 0 ? 142 : 143, nullptr, &d.code, d.text);
    Status(dlg, d.text);
    return;
  }
  KTO_CMS_CTX ctx{};
  ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(dlg));
  ctx.progress = &cb_file_cms_progress;
  if (ExtractOrgFile(&ctx, e->path, path, &d.code, d.text) != 0) Status(dlg, d.text);
}

void ViewSigner(HWND dlg, FileDialog& d) {
  Status(dlg, "");
  SignedFileEntry* e = SelectedEntry(dlg, d);
  const int j = FirstSelected(GetDlgItem(dlg, kSigners));
  if (!e || j < 0) return;
  const KTO_CMS_SIGNER_INFO* signer = &e->signers;
  // Signers form a chain whose head lies inside the entry, so row 2 is reached in two steps. This
  // relies on the rows following the chain; a chain that is too short ends in null and nothing is
  // shown.
  for (int step = 0; signer && step < j; ++step) signer = signer->next;
  if (!signer) return;
  ZRGUI_Show_Certificate(ZRQV_GetLanguage(), dlg, &signer->certificate, nullptr, 0);
}

void InitFileList(HWND dlg, FileDialog& d) {
  HWND list = GetDlgItem(dlg, kFiles);
  SetListViewColumn4(ModuleHandle(), list, 1428, 100, 1300, 55, 1429, 120, 1430, 75);
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // The count is raised to 1 for an empty list, so that a size of 0 is not asked for.
  d.icons = ImageList_Create(16, 16, ILC_COLOR8 | ILC_MASK, d.count > 0 ? d.count : 1, 1);
  if (d.icons) {
    ImageList_SetBkColor(d.icons, RGB(255, 255, 255));
    for (int i = 0; i < d.count; ++i) {
      SHFILEINFOA info{};
      // SHGFI_USEFILEATTRIBUTES makes the shell choose the icon by the name alone. The name stored
      // in a signed file need not exist on this disk.
      if (SHGetFileInfoA(FileName(d.entries[i]).c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                         SHGFI_ICON | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES)) {
        ImageList_AddIcon(d.icons, info.hIcon);
        // The image list keeps a copy, and the handle from SHGetFileInfoA belongs to the caller.
        DestroyIcon(info.hIcon);
      }
    }
    SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(d.icons));
  }
  SetListViewSignedFiles(dlg, list, d.entries, d.count, 0);
  for (int i = 0; i < d.count; ++i) {
    LVITEMA item{};
    // Only the image is set, so the texts already in the row stay.
    item.mask = LVIF_IMAGE;
    item.iItem = i;
    item.iImage = i;
    SendMessageA(list, LVM_SETITEMA, 0, LPARAM(&item));
  }
  // Sends LVN_ITEMCHANGED back into FileProc at once, before InitSignerList has run.
  SelectFirstRow(list);
  AttachListMenu(list, CreateListMenu({{1294, kMenuOpen}, {1295, kMenuSign}, {1380, kMenuSave}}));
}

void InitSignerList(HWND dlg, FileDialog& d) {
  HWND list = GetDlgItem(dlg, kSigners);
  SetSignerListColumns(ModuleHandle(), list, 1221, 75, 1222, 80, 1223, 75, 1303, 75, 1224, 75);
  // Cuts the bitmap into images 20 pixels wide; CLR_DEFAULT takes the colour of its top left pixel
  // as the transparent one.
  HIMAGELIST states = ImageList_LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(3063), 20, 3, CLR_DEFAULT, IMAGE_BITMAP,
                                           LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT);
  if (states) SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(states));
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // With no files entries may be null, so the first one is touched only when it exists.
  if (d.count > 0) ShowSigners(dlg, d.entries[0]);
  SelectFirstRow(list);
}

INT_PTR CALLBACK FileProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  return plat::Guarded(INT_PTR(FALSE), [&]() -> INT_PTR {
    switch (msg) {
      case WM_INITDIALOG: {
        // Must come before InitFileList: its selection notice is handled through this pointer and
        // would be dropped while it is null.
        SetWindowLongPtrA(dlg, DWLP_USER, lp);
        auto& d = *reinterpret_cast<FileDialog*>(lp);
        SetWindowTextA(dlg, UiText(1286).c_str());
        const std::pair<int, int> texts[] = {{kFileSignVerifyFileLabel, 1293}, {kOpen, 1294},         {kSign, 1295},
                                             {kSaveOriginal, 1296}, {kView, 1104}, {kSignerLabel, 1297},
                                             {IDOK, 1107}};
        ApplyDefaultFont(dlg);
        for (auto [id, text] : texts) {
          SetDlgItemTextA(dlg, id, UiText(text).c_str());
          ApplyDefaultFont(GetDlgItem(dlg, id));
        }
        for (int id : {kFileSignVerifyStatus, kFiles, kSigners}) ApplyDefaultFont(GetDlgItem(dlg, id));
        InitFileList(dlg, d);
        InitSignerList(dlg, d);
        // Disabling the button turns off the menu command too, since WM_COMMAND asks the button's
        // state for both.
        if (d.session->verifyOption & 0x10) EnableWindow(GetDlgItem(dlg, kSaveOriginal), FALSE);
        if (d.session->verifyOption & 0x20) EnableWindow(GetDlgItem(dlg, kSign), FALSE);
        return TRUE;
      }
      case WM_PAINT:
        if (FileDialog* d = FileSignVerifyData(dlg); d && d->session->bannerPath) PaintBanner(dlg, d->session->bannerPath);
        return FALSE;
      case WM_NOTIFY: {
        auto* h = reinterpret_cast<NMHDR*>(lp);
        FileDialog* d = FileSignVerifyData(dlg);
        // Notices of the signer list end here; a signer is viewed only through its button.
        if (!d || h->idFrom != UINT_PTR(kFiles)) return FALSE;
        if (h->code == LVN_ITEMCHANGED) {
          auto* change = reinterpret_cast<NMLISTVIEW*>(lp);
          // The notice comes for the row losing the selection as well; only a row that is now
          // selected refreshes the signers and the status line.
          if ((change->uChanged & LVIF_STATE) && (change->uNewState & LVIS_SELECTED)) OnFileSelected(dlg, *d);
        } else if (h->code == LVN_ITEMACTIVATE) {
          OpenSelected(dlg, *d);
        }
        return FALSE;
      }
      case WM_COMMAND: {
        FileDialog* d = FileSignVerifyData(dlg);
        if (!d) return FALSE;
        switch (LOWORD(wp)) {
          case kOpen:
          case kMenuOpen:
            OpenSelected(dlg, *d);
            return TRUE;
          case kSign:
          case kMenuSign:
            // The menu offers what the button offers: not when signing is off.
            if (IsWindowEnabled(GetDlgItem(dlg, kSign))) SignFiles(dlg, *d);
            return TRUE;
          case kSaveOriginal:
          case kMenuSave:
            if (IsWindowEnabled(GetDlgItem(dlg, kSaveOriginal))) SaveOriginal(dlg, *d);
            return TRUE;
          case kView:
            ViewSigner(dlg, *d);
            return TRUE;
          case IDOK:
          case IDCANCEL:
            // Closing gives 0, as a successful signing does, so the caller cannot tell the two
            // apart by the result.
            EndDialog(dlg, 0);
            return TRUE;
          default:
            return FALSE;
        }
      }
      case WM_DESTROY:
        // Undoes the AttachListMenu of InitFileList while the list window still exists.
        DetachListMenu(GetDlgItem(dlg, kFiles));
        return FALSE;
      default:
        return FALSE;
    }
  });
}

}  // namespace
}  // namespace nimui

// Runs the dialog modally over the caller's files and returns 0, or -1 for bad arguments, an error
// that ended it or a dialog that could not be opened. The error outputs are written only by
// EndWithError, so a -1 may leave them untouched.
UI_API int ZRGUI_FileSignVerify(FileSessionInfo* session, SignedFileEntry* entries, int count, int ignored,
                                int* errorCode, char* errorText) {
  (void)ignored;
  return plat::Guarded(-1, [&] {
    if (!session || (!entries && count > 0)) return -1;
    nimui::FileDialog d;
    d.session = session;
    d.entries = entries;
    // A negative count is taken as an empty list, for which entries may be null.
    d.count = count > 0 ? count : 0;
    d.errCode = errorCode;
    d.errText = errorText;
    const INT_PTR rc = DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kFileDialog),
                                       session->hwndOwner, &nimui::FileProc, LPARAM(&d));
    if (d.icons) ImageList_Destroy(d.icons);
    nimui::RestoreWindowZOrder(session->hwndOwner);
    return int(rc);
  });
}
