// What is about to be signed, who co-signed before, and a signed file's
// details. The caller's texts are only ever shown, never used as formats.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>

#include <cstdio>
#include <ctime>
#include <span>
#include <string>

#include "dialog_helpers.h"
#include "frame.h"
#include "list_views.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// These ids tie three places together: the control tables, the templates and the calls that open a
// dialog or look up a control. An id changed in one place must change in the others.
constexpr int kContentDialog = 3087, kCoSignDialog = 3104, kSignInfoDialogsFileDialog = 3131;
constexpr int kMessage = 3015, kContent = 3060, kSignersLabel = 3204, kSignInfoDialogsView = 3073, kSignInfoDialogsList = 3024;
constexpr int kFileMessage = 3177, kFileName = 3183, kFileSize = 3179, kFileTime = 3180, kSignTime = 3181;
constexpr int kAddSignature = 3257, kSignInfoDialogsSaveOriginal = 3185, kFileView = 3258;
// The message buffer is exactly 4096 bytes, while Caption adds one byte to its limit and so uses
// 51.
constexpr int kSignInfoDialogsCaptionBytes = 50, kMessageBytes = 4096;
constexpr DWORD kSignInfoDialogsListStyle = LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP;
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
constexpr DWORD kReadOnly = ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER;

// The empty texts are filled at WM_INITDIALOG, which also replaces the button captions written
// here with the UiText ones.
const DialogControl kContentControls[] = {
    {"STATIC", "", kMessage, SS_LEFT, 7, 7, 246, 24},
    {"EDIT", "", kContent, kReadOnly, 7, 34, 246, 90},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 147, 130, 50, 14},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 203, 130, 50, 14},
};
const DialogControl kCoSignControls[] = {
    {"STATIC", "", kMessage, SS_LEFT, 7, 7, 246, 24},
    {"EDIT", "", kContent, kReadOnly, 7, 34, 246, 60},
    {"STATIC", "서명자", kSignersLabel, SS_LEFT, 7, 100, 120, 8},
    {WC_LISTVIEWA, "", kSignInfoDialogsList, kSignInfoDialogsListStyle, 7, 110, 246, 60},
    {"BUTTON", "인증서 보기", kSignInfoDialogsView, BS_PUSHBUTTON | WS_TABSTOP, 7, 176, 60, 14},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 147, 176, 50, 14},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 203, 176, 50, 14},
};
// Labels whose ids are plain numbers get their text from the pair table in
// SignInfoDialogsFileProc. There is no IDCANCEL button here, so the procedure handles the close
// box itself.
const DialogControl kSignInfoDialogsFileControls[] = {
    {"STATIC", "", kFileMessage, SS_LEFT, 7, 7, 246, 16},
    {"BUTTON", "파일 정보", 3263, BS_GROUPBOX, 4, 26, 252, 66},
    {"STATIC", "파일명", 3255, SS_LEFT, 10, 38, 60, 8},
    {"EDIT", "", kFileName, ES_AUTOHSCROLL | ES_READONLY, 72, 37, 178, 10},
    {"STATIC", "크기", 3253, SS_LEFT, 10, 51, 60, 8},
    {"STATIC", "", kFileSize, SS_LEFT, 72, 51, 178, 8},
    {"STATIC", "수정한 날짜", 3254, SS_LEFT, 10, 64, 60, 8},
    {"STATIC", "", kFileTime, SS_LEFT, 72, 64, 178, 8},
    {"STATIC", "서명 시간", 3256, SS_LEFT, 10, 77, 60, 8},
    {"STATIC", "", kSignTime, SS_LEFT, 72, 77, 178, 8},
    {"STATIC", "서명자", 3259, SS_LEFT, 7, 98, 120, 8},
    {WC_LISTVIEWA, "", kSignInfoDialogsList, kSignInfoDialogsListStyle, 7, 108, 246, 60},
    {"BUTTON", "인증서 보기", kFileView, BS_PUSHBUTTON | WS_TABSTOP, 7, 174, 56, 14},
    {"BUTTON", "서명 추가", kAddSignature, BS_PUSHBUTTON | WS_TABSTOP, 67, 174, 56, 14},
    {"BUTTON", "원본 저장", kSignInfoDialogsSaveOriginal, BS_PUSHBUTTON | WS_TABSTOP, 127, 174, 56, 14},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 203, 174, 50, 14},
};
const DialogTemplate kSignInfoTemplates[] = {
    {kContentDialog, "전자서명 정보", kDialogStyle, 0, 0, 260, 151, "굴림", 9, kContentControls},
    {kCoSignDialog, "전자서명 정보", kDialogStyle, 0, 0, 260, 197, "굴림", 9, kCoSignControls},
    {kSignInfoDialogsFileDialog, "서명 파일 정보", kDialogStyle, 0, 0, 260, 195, "굴림", 9, kSignInfoDialogsFileControls},
};
PLAT_DIALOG_TEMPLATES(kSignInfoTemplates);

// The export's arguments, for the dialog procedure while it is open.
struct SignInfoArgs {
  // The strings are copies, but the pointers below are borrowed. The caller's arrays, certificates
  // and file name must stay valid until the modal dialog returns.
  std::string message, content, caption;
  int count = 0;
  // The co-signing dialog fills certs and the file dialog fills ders. The exports set count to 0
  // when their array is null, so a check against count also covers a missing array.
  KTO_Certificate** certs = nullptr;
  KTO_BIN** ders = nullptr;
  // Runs parallel to ders. The array itself or a single entry may be null, and either leaves the
  // signing time blank.
  const int64_t* const* signingTimes = nullptr;
  const char* viewerAddress = nullptr;
  int viewerOption = 0;
  // file dialog
  const char* fileName = nullptr;
  DWORD fileSize = 0;
  int64_t fileTime = 0;
  // Bit 0x1 disables saving the original and bit 0x2 disables adding a signature.
  int options = 0;
};
// A single copy serves all three exports, so it holds one call's arguments at a time. Each export
// resets it before filling it, and it is cleared again once the dialog has closed.
SignInfoArgs g_args;
// Made when ContentProc initialises and lent to the system by ColorStatic on each paint of the
// content box, so it has to outlive that painting.
HBRUSH g_white = 0;

// Resetting the handle makes a second call harmless, which matters because both the button
// handlers and RunContent call this.
void DropBrush() {
  if (g_white) DeleteObject(g_white);
  g_white = 0;
}

// Null and empty both select the fallback text. The caller's own message is returned at full
// length, and the fallback goes through the fixed buffer.
std::string SignInfoDialogsMessage(const char* given, int fallback) {
  if (given && *given) return given;
  char buf[kMessageBytes] = "";
  plat::FillField(std::span(buf), UiText(fallback));
  return buf;
}

std::string Caption(int id) {
  char buf[kSignInfoDialogsCaptionBytes + 1] = "";
  plat::FillField(std::span(buf), UiText(id));
  return buf;
}

void Fonts(HWND dlg, std::initializer_list<int> ids) {
  ApplyDefaultFont(dlg);
  for (int id : ids) ApplyDefaultFont(GetDlgItem(dlg, id));
}

// Shared by the co-signing and file dialogs, and called before the rows are added so that columns
// and icons are already in place.
void PrepareSignerList(HWND list) {
  SetListViewColumn4(ModuleHandle(), list, 1221, 100, 1222, 88, 1223, 60, 1224, 95);
  HIMAGELIST states = ImageList_LoadImageA(ModuleHandle(), MAKEINTRESOURCEA(3063), 20, 3, CLR_DEFAULT, IMAGE_BITMAP,
                                           LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT);
  // Report view draws its row icons from the small image list. The list style lacks
  // LVS_SHAREIMAGELISTS, so the control destroys the image list with itself and nothing here frees
  // it. If loading fails, the list works without icons.
  if (states) SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, LPARAM(states));
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
}

// The state mask limits the change to selection and focus. On an empty list there is no row 0, so
// nothing gets selected.
void SignInfoDialogsSelectFirstRow(HWND list) {
  LVITEMA item{};
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, 0, LPARAM(&item));
}

// Starting from -1 searches from the top, and the result is -1 when no row is selected.
int SignInfoDialogsFirstSelected(HWND list) { return int(SendMessageA(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); }

// The selected row's own signer in the viewer: the row keeps its signer's
// index, so two signers whose names match (a look-alike CA can copy a
// trusted one's) each show their own certificate.
void ViewSelectedSigner(HWND dlg, bool byDer) {
  HWND list = GetDlgItem(dlg, kSignInfoDialogsList);
  const ListEntry entry = ListEntryOf(list, SignInfoDialogsFirstSelected(list));
  const int i = entry.index;
  // The index is checked against count before it reaches the caller's arrays.
  if (entry.listKind != kRowFromList || i < 0 || i >= g_args.count) return;
  if (byDer) {
    KTO_BIN* der = g_args.ders ? g_args.ders[i] : nullptr;
    if (der && der->data && der->length)
      ZRGUI_Show_Certificate(ZRQV_GetLanguage(), dlg, der, g_args.viewerAddress, g_args.viewerOption);
    return;
  }
  // The co-signing dialog holds decoded certificates but the viewer takes DER, so the certificate
  // is encoded again. A null entry, a failed encoding or an empty result opens no viewer.
  tarvok::OwnedBin der;
  if (!g_args.certs || !g_args.certs[i] || KTO_ASN_EncodePDU(der.get(), g_args.certs[i], KTO_PDU_CERTIFICATE) != 0 ||
      der.empty())
    return;
  ZRGUI_Show_Certificate(ZRQV_GetLanguage(), dlg, der.get(), g_args.viewerAddress, g_args.viewerOption);
}

// Colour messages are an exception among dialog messages: the brush is the procedure's direct
// return value. FALSE leaves the control to the default colours.
INT_PTR ColorStatic(HWND dlg, WPARAM wp, LPARAM lp, std::initializer_list<int> transparent) {
  HWND w = HWND(lp);
  if (w == GetDlgItem(dlg, kContent)) {
    SetTextColor(HDC(wp), RGB(0, 0, 0));
    SetBkColor(HDC(wp), RGB(255, 255, 255));
    return INT_PTR(g_white);
  }
  for (int id : transparent)
    if (w == GetDlgItem(dlg, id)) {
      // Without a text background and with the null brush, the label shows the dialog's own
      // background behind it.
      SetBkMode(HDC(wp), TRANSPARENT);
      return INT_PTR(GetStockObject(NULL_BRUSH));
    }
  return FALSE;
}

// The content and co-signing dialogs: OK 1, Cancel 0.
INT_PTR CALLBACK ContentProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // Reads 0 until WM_INITDIALOG has stored the flag, so earlier messages are handled as for the
  // plain content dialog.
  const bool coSign = GetWindowLongPtrA(dlg, DWLP_USER) != 0;
  switch (msg) {
    case WM_INITDIALOG: {
      SetWindowLongPtrA(dlg, DWLP_USER, lp);
      SetDlgItemTextA(dlg, IDOK, UiText(1107).c_str());
      SetDlgItemTextA(dlg, IDCANCEL, UiText(1108).c_str());
      g_white = CreateSolidBrush(RGB(255, 255, 255));
      SetWindowTextA(dlg, g_args.caption.c_str());
      SetDlgItemTextA(dlg, kMessage, g_args.message.c_str());
      SetDlgItemTextA(dlg, kContent, g_args.content.c_str());
      // Tests lp rather than coSign, because coSign was read before the flag was stored and is
      // still false during this message.
      if (!lp) {
        Fonts(dlg, {kMessage, kContent, IDOK, IDCANCEL});
        return TRUE;
      }
      SetDlgItemTextA(dlg, kSignersLabel, UiText(1297).c_str());
      SetDlgItemTextA(dlg, kSignInfoDialogsView, UiText(1104).c_str());
      Fonts(dlg, {kMessage, kContent, kSignersLabel, IDOK, IDCANCEL, kSignInfoDialogsView, kSignInfoDialogsList});
      HWND list = GetDlgItem(dlg, kSignInfoDialogsList);
      PrepareSignerList(list);
      SetListViewCertList(list, g_args.count, g_args.certs, 0);
      SignInfoDialogsSelectFirstRow(list);
      return TRUE;
    }
    // A read-only edit control sends WM_CTLCOLORSTATIC, not WM_CTLCOLOREDIT, so the content box
    // arrives through the first case.
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      return coSign ? ColorStatic(dlg, wp, lp, {kMessage, kSignersLabel}) : ColorStatic(dlg, wp, lp, {kMessage});
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDOK:
          // After this, ColorStatic would return a null brush, which equals FALSE and means
          // default colours, so a late repaint does not use the deleted brush.
          DropBrush();
          EndDialog(dlg, 1);
          return TRUE;
        case IDCANCEL:
          DropBrush();
          EndDialog(dlg, 0);
          return TRUE;
        case kSignInfoDialogsView:
          if (coSign) ViewSelectedSigner(dlg, false);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

// A 64-bit time value as local "%Y-%m-%d %H:%M:%S"; empty when 0 or negative
// (or, for a signing time, when absent).
std::string LocalTime(int64_t t) {
  // The value is taken as seconds since 1970: 86400 is 1970-01-02 00:00:00 in UTC, shifted to the
  // local zone. A value whose year does not fit makes localtime_r fail and also gives an empty
  // text. The usual result needs 20 bytes with its terminator, and a ten-digit year 26, so 32 is
  // enough.
  if (t <= 0) return {};
  const time_t tt = time_t(t);
  struct tm local {};
  if (!localtime_r(&tt, &local)) return {};
  char buf[32] = "";
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// An index out of range, such as -1 for no selection, or a missing time leaves t at 0. LocalTime
// turns that into an empty text, which clears the previous signer's time.
void ShowSigningTime(HWND dlg, int signer) {
  int64_t t = 0;
  if (signer >= 0 && signer < g_args.count && g_args.signingTimes && g_args.signingTimes[signer])
    t = *g_args.signingTimes[signer];
  SetDlgItemTextA(dlg, kSignTime, LocalTime(t).c_str());
}

INT_PTR CALLBACK SignInfoDialogsFileProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      SetWindowTextA(dlg, UiText(1287).c_str());
      // Each pair is a control id and the id of the text it gets.
      const std::pair<int, int> texts[] = {{3263, 1293}, {3255, 1299}, {3253, 1305},          {3254, 1301},
                                           {3256, 1303}, {3259, 1297}, {kAddSignature, 1304}, {kSignInfoDialogsSaveOriginal, 1296},
                                           {kFileView, 1104}, {IDOK, 1107}};
      for (auto [id, text] : texts) SetDlgItemTextA(dlg, id, UiText(text).c_str());
      Fonts(dlg, {3263, 3255, 3253, 3254, 3256, 3259, kAddSignature, kSignInfoDialogsSaveOriginal, kFileView, IDOK, kFileMessage,
                  kFileName, kFileSize, kFileTime, kSignTime, kSignInfoDialogsList});
      SetDlgItemTextA(dlg, kFileMessage, g_args.message.c_str());
      SetDlgItemTextA(dlg, kFileName, g_args.fileName ? g_args.fileName : "");
      char size[48];
      // The largest DWORD gives "4294967295 bytes", 17 bytes with the terminator. The cast makes
      // the argument match %lu whatever type DWORD is.
      std::snprintf(size, sizeof size, "%lu bytes", static_cast<unsigned long>(g_args.fileSize));
      SetDlgItemTextA(dlg, kFileSize, size);
      SetDlgItemTextA(dlg, kFileTime, LocalTime(g_args.fileTime).c_str());
      ShowSigningTime(dlg, 0);
      HWND list = GetDlgItem(dlg, kSignInfoDialogsList);
      PrepareSignerList(list);
      // This dialog has encoded certificates, so the decoded array is null and ders is passed
      // instead.
      SetListViewCertListEx(list, g_args.count, nullptr, g_args.ders, 0);
      SignInfoDialogsSelectFirstRow(list);
      // The bits are independent: 3 disables both buttons. They stay visible, but can no longer be
      // clicked to end the dialog with 2 or 1.
      if (g_args.options & 0x1) EnableWindow(GetDlgItem(dlg, kSignInfoDialogsSaveOriginal), FALSE);
      if (g_args.options & 0x2) EnableWindow(GetDlgItem(dlg, kAddSignature), FALSE);
      return TRUE;
    }
    case WM_SHOWWINDOW:
      if (wp) SetFocus(GetDlgItem(dlg, IDOK));
      return FALSE;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lp);
      // Moving the selection notifies for the row that loses it as well as the one that gains it.
      // The selection is therefore read afresh each time, and the last notification leaves the
      // right time shown.
      if (header->idFrom == UINT_PTR(kSignInfoDialogsList) && header->code == LVN_ITEMCHANGED)
        ShowSigningTime(dlg, SignInfoDialogsFirstSelected(header->hwndFrom));
      return FALSE;
    }
    case WM_SYSCOMMAND:
      // The system uses the low four bits of wParam internally, so they are masked off: 0xF063
      // becomes 0xF060, SC_CLOSE. Left to default handling, closing would arrive as IDCANCEL,
      // which the WM_COMMAND branch below swallows.
      if ((wp & 0xFFF0) == SC_CLOSE) {
        EndDialog(dlg, 0);
        return TRUE;
      }
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDOK:
          // OK and the close box both give 0. The caller acts on 1 (add a signature) or 2 (save
          // the original).
          EndDialog(dlg, 0);
          return TRUE;
        case kAddSignature:
          EndDialog(dlg, 1);
          return TRUE;
        case kSignInfoDialogsSaveOriginal:
          EndDialog(dlg, 2);
          return TRUE;
        case kFileView:
          ViewSelectedSigner(dlg, true);
          return TRUE;
        default:
          return TRUE;  // Escape and the rest: only OK, the buttons and the close box end it
      }
    default:
      return FALSE;
  }
}

// OK and Cancel give 1 and 0; other dialog results pass unchanged.
int RunContent(HWND parent, int templateId, bool coSign) {
  // Blocks until ContentProc ends the dialog. The last argument arrives as lp in WM_INITDIALOG,
  // and -1 comes back if the dialog cannot be created.
  const INT_PTR rc = DialogBoxParamA(ModuleHandle(), MAKEINTRESOURCEA(templateId), parent, &ContentProc,
                                     LPARAM(coSign ? 1 : 0));
  DropBrush();
  // Drops the borrowed pointers, which the caller may free once the export returns.
  g_args = {};
  return int(rc);
}

}  // namespace
}  // namespace nimui

// Gives 1 for OK, 0 for Cancel. The language is set before the fallback message and caption are
// looked up, and null content shows an empty box.
UI_API int ZRGUI_Sign_Info(WORD language, HWND parent, const char* message, const char* content) {
  ZRQV_SetLanguage(language);
  nimui::g_args = {};
  nimui::g_args.message = nimui::SignInfoDialogsMessage(message, 10124);
  nimui::g_args.content = content ? content : "";
  nimui::g_args.caption = nimui::Caption(1279);
  return nimui::RunContent(parent, nimui::kContentDialog, false);
}

// Differs from ZRGUI_Sign_Info by its signer list and viewer arguments. Null certs give an empty
// list, whatever count says.
UI_API int ZRGUI_SignAdd_Info(WORD language, HWND parent, const char* message, int count, KTO_Certificate** certs,
                              const char* content, const char* viewerAddress, int viewerOption) {
  ZRQV_SetLanguage(language);
  nimui::g_args = {};
  nimui::g_args.message = nimui::SignInfoDialogsMessage(message, 10124);
  nimui::g_args.content = content ? content : "";
  nimui::g_args.caption = nimui::Caption(1281);
  nimui::g_args.count = certs ? count : 0;
  nimui::g_args.certs = certs;
  nimui::g_args.viewerAddress = viewerAddress;
  nimui::g_args.viewerOption = viewerOption;
  return nimui::RunContent(parent, nimui::kCoSignDialog, true);
}

UI_API int ZRGUI_FileSign_Info(WORD language, HWND parent, const char* fileName, DWORD fileSize,
                               DWORD timeLow, DWORD timeHigh, const char* message, int count, KTO_BIN** ders,
                               const int64_t* const* signingTimes, const char* viewerAddress, int viewerOption,
                               int options) {
  ZRQV_SetLanguage(language);
  nimui::g_args = {};
  nimui::g_args.message = nimui::SignInfoDialogsMessage(message, 10125);
  nimui::g_args.fileName = fileName;
  nimui::g_args.fileSize = fileSize;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 with low 0
  // gives 4294967296. A high half with its top bit set turns negative, and LocalTime shows that as
  // blank.
  nimui::g_args.fileTime = int64_t((uint64_t(timeHigh) << 32) | timeLow);
  nimui::g_args.count = ders ? count : 0;
  nimui::g_args.ders = ders;
  nimui::g_args.signingTimes = signingTimes;
  nimui::g_args.viewerAddress = viewerAddress;
  nimui::g_args.viewerOption = viewerOption;
  nimui::g_args.options = options;
  const INT_PTR rc = DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(nimui::kSignInfoDialogsFileDialog), parent,
                                     &nimui::SignInfoDialogsFileProc, 0);
  if (parent) nimui::RestoreWindowZOrder(parent);
  nimui::g_args = {};
  return int(rc);
}
