/*
 * Holds the dialog layouts and message texts in English and Korean and picks between them by the
 * user's language. Macros fix the position and style of the controls, so both languages of a
 * dialog share one layout and differ only in their texts. The control arrays feed two tables of
 * templates, which Template searches by id, and LoadUiString searches the text table the same way.
 * The language is asked for at each lookup and not stored. The tables are constant, so lookups
 * need no lock and returned templates stay valid while the library is loaded.
 */
#include "resources.h"

#include <plat/comctl.h>
#include <plat/module.h>
#include <plat/system.h>
#include <plat/text.h>

#include <stdexcept>

namespace qmrui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// DS_CENTER places the dialog in the middle of the work area, so the 0, 0 position in the
// templates has no effect.
constexpr DWORD kPromptStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
// No caption and no system menu: the user has no close button, and the window stays until code
// destroys it.
constexpr DWORD kInfoStyle = WS_POPUP | WS_BORDER | DS_CENTER;
// ES_AUTOHSCROLL lets the user type past the visible width; without it the field would stop
// accepting characters at its right edge.
constexpr DWORD kPassword = ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
// The default button is the one Enter presses, so a dialog should have just one.
constexpr DWORD kDefault = BS_DEFPUSHBUTTON | WS_TABSTOP;
constexpr DWORD kPush = BS_PUSHBUTTON | WS_TABSTOP;
// Every template uses this face at size 9. Dialog units are derived from the font, so changing the
// face or size rescales every dialog and can make texts wrap differently.
constexpr const char* kFont = "굴림";

// The password prompt: banner frame on top, the key, the prompt, the field.
#define QMRUI_PASSWORD(prompt, ok, cancel)                                  \
  {"STATIC", "", kImageFrame, SS_LEFT, 7, 7, 236, 40, 0, true},                      \
  {"STATIC", "#3115", kKeyBitmap, SS_BITMAP, 9, 54, 21, 20},                \
  {"STATIC", prompt, kPromptText, SS_LEFT, 38, 54, 205, 64},                \
  {"EDIT", "", kPasswordEdit, kPassword, 38, 122, 160, 13},                 \
  {"BUTTON", ok, IDOK, kDefault, 68, 144, 50, 15},                          \
  {"BUTTON", cancel, IDCANCEL, kPush, 132, 144, 50, 15}

// The password layout with a shorter prompt and two labelled fields. The buttons sit 12 units
// lower than there, at 156 instead of 144, and the template is 12 units taller, 178 instead of
// 166; move both together when rows are added. The labels have id -1 because no code addresses
// them.
#define QMRUI_ID_PASSWORD(prompt, idLabel, pwLabel, ok, cancel)             \
  {"STATIC", "", kImageFrame, SS_LEFT, 7, 7, 236, 40, 0, true},                      \
  {"STATIC", "#3115", kKeyBitmap, SS_BITMAP, 9, 54, 21, 20},                \
  {"STATIC", prompt, kPromptText, SS_LEFT, 38, 54, 205, 56},                \
  {"STATIC", idLabel, -1, SS_LEFT, 38, 116, 48, 8},                         \
  {"EDIT", "", kIdEdit, kEdit, 90, 114, 120, 13},                           \
  {"STATIC", pwLabel, -1, SS_LEFT, 38, 134, 48, 8},                         \
  {"EDIT", "", kPasswordEdit, kPassword, 90, 132, 120, 13},                 \
  {"BUTTON", ok, IDOK, kDefault, 68, 156, 50, 15},                          \
  {"BUTTON", cancel, IDCANCEL, kPush, 132, 156, 50, 15}

// WS_GROUP on the first radio button starts the group and WS_GROUP on the OK button ends it, so
// the two choices clear each other and the arrow keys stay between them. SS_NOPREFIX shows an
// ampersand in a file name as it is instead of underlining the next letter.
#define QMRUI_OPEN_SAVE(fileLabel, warning, question, open, save, ok, cancel) \
  {"STATIC", fileLabel, -1, SS_LEFT, 7, 9, 60, 8},                            \
  {"STATIC", "", kFileNameText, SS_LEFT | SS_NOPREFIX, 70, 9, 183, 8},        \
  {"STATIC", warning, -1, SS_LEFT, 7, 26, 246, 26},                           \
  {"STATIC", question, -1, SS_LEFT, 7, 58, 246, 8},                           \
  {"BUTTON", open, kOpenRadio, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 20, 72, 120, 10}, \
  {"BUTTON", save, kSaveRadio, BS_AUTORADIOBUTTON, 20, 86, 120, 10},         \
  {"BUTTON", ok, IDOK, kDefault | WS_GROUP, 75, 110, 50, 15},                 \
  {"BUTTON", cancel, IDCANCEL, kPush, 135, 110, 50, 15}

// LBS_SORT orders the names alphabetically, so a list index does not match the position in the
// caller's list. LBS_MULTIPLESEL lets each click switch one name on or off. The folder field is
// read-only, so the user cannot type a path into it.
#define QMRUI_MULTI_SAVE(listLabel, save, cancel, all, group, browse)                                   \
  {"STATIC", listLabel, -1, SS_LEFT, 7, 7, 170, 8},                                                     \
  {"LISTBOX", "", kFileList, LBS_SORT | LBS_MULTIPLESEL | LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP, \
   7, 18, 170, 110},                                                                                    \
  {"BUTTON", save, IDOK, kDefault, 184, 18, 50, 15},                                                    \
  {"BUTTON", cancel, IDCANCEL, kPush, 184, 38, 50, 15},                                                 \
  {"BUTTON", all, kSelectAll, kPush, 184, 58, 50, 15},                                                  \
  {"BUTTON", group, -1, BS_GROUPBOX, 7, 134, 227, 34},                                                  \
  {"EDIT", "", kFolderEdit, ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 14, 148, 160, 13},                \
  {"BUTTON", browse, kBrowse, kPush, 180, 147, 48, 15}

// These controls carry no fixed words, so one array serves both languages. The subject and
// recipients are read-only edits rather than statics, which lets the user scroll through a long
// value and copy it.
#define QMRUI_SECURE_GENERAL                                                           \
  {"STATIC", "", kSentenceText, SS_LEFT | SS_NOPREFIX, 46, 14, 197, 20},               \
  {"STATIC", "", -1, SS_ETCHEDHORZ, 7, 42, 236, 1},                                    \
  {"EDIT", "", kSubjectText, ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 7, 52, 236, 13}, \
  {"EDIT", "", kRecipientsText, ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 7, 70, 236, 13}

// The header lines wrap at the control's edge (no horizontal scrolling), so a
// long line reads whole; the vertical bar reaches every line.
#define QMRUI_SECURE_HEADER(label)                                                     \
  {"STATIC", label, -1, SS_LEFT, 7, 7, 236, 8},                                        \
  {RICHEDIT_CLASSA, "", kHeaderRich, ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER, 7, 18, 236, 200}

// The verdict is a sentence of the validation's message: its text and its
// label wrap within their rows, which are tall enough for the longest one.
#define QMRUI_SECURE_SECURITY(signGroup, signer, result, sigAlg, revoke, no, viewSigner, encGroup, symmetric,    \
                              byCert, cert, viewCert, keyAlg, contentAlg)                                        \
  {"BUTTON", signGroup, kSignGroup, BS_GROUPBOX, 7, 5, 236, 105},                                                \
  {"STATIC", signer, kSignerLabel, SS_LEFT, 14, 19, 100, 8},                                                      \
  {RICHEDIT_CLASSA, "", kSignerRich, ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 116, 17, 120, 13},                 \
  {"STATIC", result, kResultLabel, SS_LEFT, 14, 34, 100, 16},                                                     \
  {"STATIC", "", kResultText, SS_LEFT | SS_NOPREFIX, 116, 34, 120, 32},                                           \
  {"STATIC", sigAlg, kSigAlgLabel, SS_LEFT, 14, 69, 100, 8},                                                      \
  {"STATIC", "", kSigAlgText, SS_LEFT | SS_NOPREFIX, 116, 69, 120, 8},                                            \
  {"STATIC", revoke, kRevokeLabel, SS_LEFT, 14, 81, 100, 8},                                                      \
  {"STATIC", no, kRevokeText, SS_LEFT, 116, 81, 120, 8},                                                          \
  {"BUTTON", viewSigner, kViewSigner, BS_PUSHBUTTON | WS_TABSTOP, 166, 92, 70, 14},                             \
  {"BUTTON", encGroup, kEncryptGroup, BS_GROUPBOX, 7, 113, 236, 107},                                            \
  {"BUTTON", symmetric, kSymmetricRadio, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14, 125, 220, 10},         \
  {"BUTTON", byCert, kCertRadio, BS_AUTORADIOBUTTON, 14, 137, 220, 10},                                          \
  {"STATIC", cert, kCertLabel, SS_LEFT, 14, 152, 100, 8},                                                         \
  {RICHEDIT_CLASSA, "", kRecipientRich, ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 116, 150, 120, 13},             \
  {"BUTTON", viewCert, kViewRecipient, BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, 166, 167, 70, 14},                \
  {"STATIC", keyAlg, kKeyAlgLabel, SS_LEFT, 14, 188, 100, 8},                                                    \
  {"STATIC", "", kKeyAlgText, SS_LEFT | SS_NOPREFIX, 116, 188, 120, 8},                                          \
  {"STATIC", contentAlg, kContentAlgLabel, SS_LEFT, 14, 203, 100, 8},                                            \
  {"STATIC", "", kContentAlgText, SS_LEFT | SS_NOPREFIX, 116, 203, 120, 8}

const DialogControl kSecureGeneral[] = {QMRUI_SECURE_GENERAL};
// The header and security pages use the rich edit class, which exists only once its library is
// loaded. InitCommonControls does not register it, and creating a page before it is loaded fails.
const DialogControl kSecureHeaderEn[] = {QMRUI_SECURE_HEADER("a Internet foreword of this message :")};
const DialogControl kSecureHeaderKo[] = {QMRUI_SECURE_HEADER("이 메세지의 인터넷 머리글 :")};
// The fourteen texts fill the macro's parameters by position. Swapping two of them still compiles
// and only puts the wrong label on a control, so compare the order with the parameter list when
// editing.
const DialogControl kSecuritySecurityEn[] = {QMRUI_SECURE_SECURITY(
    " Digital signature ", "Signer name :", "Result of verifying signature :", "Signature algorithm :",
    "Certficate revokation :", "No", "View certificiate", "Encryption ", "Encryption with symmetric key.",
    "Encryption with receiver's certificate.", "Certificate :", "View certificate", "Key encryption algorithm  :",
    "Content encryption algorithm :")};
const DialogControl kSecuritySecurityKo[] = {QMRUI_SECURE_SECURITY(
    " 디지털 서명 ", "서명자 이름 :", "서명확인 성공 :", "서명 알고리즘 :", "인증서 해지 확인 :", "아니오",
    "인증서 보기", " 암호화 ", "대칭키를 사용하여 암호화", "수신자의 인증서를 사용하여 암호화", "인증서 이름 :",
    "인증서 보기", "키 암호 알고리즘 :", "내용 암호 알고리즘 :")};
// The pages are child windows, unlike the popup dialogs, so each needs a parent window to be
// created in.
constexpr DWORD kPageStyle = WS_CHILD | WS_CAPTION;

// Only a default: Start in prompts.cpp replaces it when the caller passes a prompt that is not
// empty. The line breaks count towards the 64 units of height the layout gives this text.
const DialogControl kPasswordEn[] = {QMRUI_PASSWORD(
    "This is enveloped mail with password registered before.\n\nIf  you want to open the mail, please enter the password.",
    "OK", "Cancel")};
// Not a translation of the English text: it also tells the user what to type, the first six digits
// of the resident number or, for a business, its ten-digit number. A change to one language
// therefore has to be considered separately for the other.
const DialogControl kPasswordKo[] = {QMRUI_PASSWORD(
    "   이 메일은 암호화된 메일 입니다. \n\n   이 메일을 확인 하시려면 패스워드를 입력해주세요. \n\n  주민번호 앞6자리(생년월일)를 입력하세요. \n\n ※개인/법인 사업자는 사업자번호 10자리를 입력하세요.",
    "확인", "취소")};
// With style 1 this text is shown even when the caller passes a prompt, because that argument is
// then taken as a picture's path.
const DialogControl kIdPasswordEn[] = {QMRUI_ID_PASSWORD(
    "This is enveloped mail with user id and password registered before.\n\nIf  you want to open the mail, please enter the user id and password.",
    "ID : ", "Password :", "OK", "Cancel")};
const DialogControl kIdPasswordKo[] = {QMRUI_ID_PASSWORD(
    "이 메일은 고객께서 미리 등록하신 아이디와 비밀번호로 암호화 되어 발송된 암호메일입니다.\n\n메일을 확인하시려면 아이디와 비밀번호를 입력하여 주십시오. ",
    "아이디", "비밀번호 ", "확인", "취소")};
// The two frames only mark where Paint draws the caller's pictures, the image in the upper one and
// the prompt picture in the lower one. There is no prompt text control, which is why Start must
// not treat the prompt as text for this style.
const DialogControl kImagePassword[] = {
    {"STATIC", "", kImageFrame, SS_LEFT, 7, 7, 232, 44, 0, true},
    {"STATIC", "", kImageFrame2, SS_LEFT, 7, 53, 232, 90, 0, true},
    {"EDIT", "", kPasswordEdit, kPassword, 7, 150, 170, 13},
    {"BUTTON", "확인", IDOK, kDefault, 182, 149, 57, 15},
};
const DialogControl kOpenSaveEn[] = {QMRUI_OPEN_SAVE(
    "File to be opend :",
    "Some files may be infected or do injury your system.\nPlease check this file is safe.",
    "Select 1 file job among following", "Open", "Save in disk", "OK", "Cancel")};
const DialogControl kOpenSaveKo[] = {QMRUI_OPEN_SAVE(
    "여는파일 :",
    "일부 파일이 바이러스에 감염 되었거나 사용자의 시스템을 손상시킬수 있습니다. 이 파일을 사용하기에 안전한지 확인하십시오.",
    "원하는 파일 작업을 선택하십시오.", "열기", "디스크에 저장", "확인", "취소")};
const DialogControl kMultiSaveEn[] = {
    QMRUI_MULTI_SAVE("Attached file list to be saved :", "Save", "Cancel", "Select all", " Location ", "Search...")};
const DialogControl kMultiSaveKo[] = {
    QMRUI_MULTI_SAVE("저장할 첨부 파일 :", "저장", "취소", "모두선택", "저장위치", "찾아보기 ...")};
// The etched frame keeps a margin of 4 units on each side: 4 + 317 + 4 gives the template's width
// of 325, and 4 + 29 + 4 its height of 37. Resize the frame and the template together.
const DialogControl kInfo2[] = {
    {"STATIC", "", -1, SS_ETCHEDFRAME, 4, 4, 317, 29},
    {"STATIC", "", kPromptText, SS_CENTER | SS_NOPREFIX, 10, 14, 305, 10},
};
// The progress class must be registered before this window is created, or creation fails; ShowInfo
// calls InitCommonControls first for that reason. The frame leaves the same margin of 4 units,
// within 182 by 95.
const DialogControl kInfo3[] = {
    {"STATIC", "", -1, SS_ETCHEDFRAME, 4, 4, 174, 87},
    {"STATIC", "", kPromptText, SS_LEFT | SS_NOPREFIX, 10, 10, 162, 50},
    {"msctls_progress32", "", kProgressBar, WS_BORDER, 10, 70, 162, 10},
};

// Has no row for the image prompt, which Template takes from the Korean table on every machine.
// Any other id needs a row in both tables, or Template throws for users of the language that lacks
// it.
const DialogTemplate kEnglish[] = {
    {kPasswordDialog, "Enter the password for opening mail.", kPromptStyle, 0, 0, 250, 166, kFont, 9, kPasswordEn},
    {kIdPasswordDialog, "Input ID/Password", kPromptStyle, 0, 0, 250, 178, kFont, 9, kIdPasswordEn},
    {kOpenSaveDialog, "Waring(Open an attached file)", kPromptStyle, 0, 0, 260, 132, kFont, 9, kOpenSaveEn},
    {kMultiSaveDialog, "Save attached file", kPromptStyle, 0, 0, 241, 175, kFont, 9, kMultiSaveEn},
    {kInfo2Window, "", kInfoStyle, 0, 0, 325, 37, kFont, 9, kInfo2},
    {kInfo3Window, "", kInfoStyle, 0, 0, 182, 95, kFont, 9, kInfo3},
    {kSecureGeneralPage, "Gerneral", kPageStyle, 0, 0, 250, 226, kFont, 9, kSecureGeneral},
    {kSecureHeaderPage, "In detail", kPageStyle, 0, 0, 250, 226, kFont, 9, kSecureHeaderEn},
    {kSecureSecurityPage, "Security", kPageStyle, 0, 0, 250, 226, kFont, 9, kSecuritySecurityEn},
};
// The order of rows does not matter, as the search goes by id and the first match wins. Sizes
// match the English rows, because both languages use the same layouts.
const DialogTemplate kKorean[] = {
    {kPasswordDialog, "메일 확인 비밀번호 입력", kPromptStyle, 0, 0, 250, 166, kFont, 9, kPasswordKo},
    {kIdPasswordDialog, "메일 확인 아이디, 비밀번호 입력", kPromptStyle, 0, 0, 250, 178, kFont, 9, kIdPasswordKo},
    {kImagePasswordDialog, "메일 확인 비밀번호 입력", kPromptStyle, 0, 0, 246, 170, kFont, 9, kImagePassword},
    {kOpenSaveDialog, "첨부파일 열기경고", kPromptStyle, 0, 0, 260, 132, kFont, 9, kOpenSaveKo},
    {kMultiSaveDialog, "첨부파일 저장", kPromptStyle, 0, 0, 241, 175, kFont, 9, kMultiSaveKo},
    {kInfo2Window, "", kInfoStyle, 0, 0, 325, 37, kFont, 9, kInfo2},
    {kInfo3Window, "", kInfoStyle, 0, 0, 182, 95, kFont, 9, kInfo3},
    {kSecureGeneralPage, "일반", kPageStyle, 0, 0, 250, 226, kFont, 9, kSecureGeneral},
    {kSecureHeaderPage, "자세히", kPageStyle, 0, 0, 250, 226, kFont, 9, kSecureHeaderKo},
    {kSecureSecurityPage, "보안", kPageStyle, 0, 0, 250, 226, kFont, 9, kSecuritySecurityKo},
};

// Both texts are UTF-8 and are converted to the ANSI code page when loaded, so they must not be
// handed to the ANSI window functions directly.
struct Text {
  unsigned id;
  const char* english;  // null: the English table has no text
  const char* korean;
};
// Callers of the message box export pass these ids as plain numbers, so an id must keep its
// meaning once it is in use. Ids need not be consecutive, but a repeated one would hide the later
// row.
const Text kTexts[] = {
    {103, "Enter the password.", "비밀번호를 입력하여 주십시오."},
    {106, "Enter the ID.", "아이디를 입력하여 주십시오."},
    {107, nullptr, "허용된 패스워드 길이를 초과 하였습니다."},
    {165, "Search folder", "폴더 찾아보기"},
    {505, "Password is wrong.", "패스워드가 올바르지 않습니다."},
    {508, "Fail to open a file.", "파일열기에 실패했습니다."},
    {509, "Fail to write a file.", "파일에 쓰기가 실패했습니다."},
    {528, "Certificate already exists in that location.\n\nOverwrite?",
     "해당 위치에 이미 파일이 존재합니다.\n\n덮어쓰시겠습니까?"},
    {535, "Security Information", "보안정보 보기"},
    {536, "This is signed mail.", "이 메일은 서명된 메일입니다."},
    {537, "This is enveloped mail.", "이 메일은 암호화된 메일 입니다."},
    {538, "This is signed and envelped mail.", "이 메일은 서명되고 암호화된 메일입니다."},
    {539, "This is not signed/envloed mail.", "이 메일은 서명/암호 되지 않은 메일입니다."},
    {558, "Selected file to be saved.", "저장할 파일을 선택하여 주십시오."},
    {559, "This is data encrypted mail.", " 이 메일은 데이타 암호 메일입니다."},
};

}  // namespace

// This is the user's regional setting, not a property of the machine, so two users of one computer
// can get different languages. Only this exact id counts as Korean; any other value selects
// English.
bool MachineIsKorean() { return GetUserDefaultLangID() == 1042; }

// The reference points into a constant table, so RunDialog can hand its address to the worker
// thread without a copy.
const plat::ui::DialogTemplate& Template(int id) {
  bool korean = MachineIsKorean() || id == kImagePasswordDialog;
  for (const DialogTemplate& t : korean ? std::span<const DialogTemplate>(kKorean) : std::span<const DialogTemplate>(kEnglish))
    if (t.id == id) return t;
  // An unknown id is a programming error, not a user's: the exception passes up to the guard in
  // the export, which gives the caller its failure value.
  throw std::logic_error("no such template");
}

std::string LoadUiString(unsigned id) {
  bool korean = MachineIsKorean();
  for (const Text& t : kTexts)
    if (t.id == id) {
      // A null text becomes an empty string here instead of reaching the conversion.
      const char* text = korean ? t.korean : t.english;
      return text ? plat::Utf8ToAnsi(text) : std::string();
    }
  // An unknown id gives the same empty string as a row without a text in this language, so a
  // caller cannot tell the two apart.
  return {};
}

// Converted once, on the first call; the language rules guarantee that this is done only once even
// if several threads call together. Later calls return the same string, so callers may use its
// c_str() without keeping a copy.
const std::string& BoxCaption() {
  static const std::string caption = plat::Utf8ToAnsi("TarvokVelmoraⓘ");
  return caption;
}

// The address of a table inside this library identifies its module, which gives the library's own
// handle and not that of the program that loaded it. Any object with static storage defined here
// would serve as well.
HINSTANCE ModuleHandle() { return PlatModuleFromAddress(static_cast<const void*>(&kKorean)); }

}  // namespace qmrui
