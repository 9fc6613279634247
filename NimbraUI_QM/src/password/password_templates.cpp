// The templates of the password, PIN and ID dialogs. Their Korean texts stand
// until the dialogs load the caller's language; the top 30 units are left
// free for the banner the dialogs paint.
#include <plat/user.h>

#include "password_dialogs.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// Describes seven dialogs as constant data. Each control array gives class, text, id, style and a
// rectangle in dialog units, and the table at the end joins an array to its dialog id, caption,
// frame size and font. The ids tie a template to the code that runs it, so fields with the same
// role keep the same id across dialogs. The order inside an array matters too, since Windows takes
// the tab order from it.
constexpr DWORD kPasswordTemplatesStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFOREGROUND;
constexpr DWORD kPasswordTemplatesPassword = ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
constexpr DWORD kPlain = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
constexpr DWORD kOwner = BS_OWNERDRAW | WS_TABSTOP;
constexpr DWORD kPasswordTemplatesPrompt = SS_LEFT;

// Y is the one thing that varies between dialogs. The buttons cover 56 to 106 and 114 to 164,
// which leaves 56 units on both sides of a 220 unit frame. The macro ends without a comma, so the
// place that uses it supplies one.
#define NIMUI_OK_CANCEL(Y)                                                   \
  {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 56, (Y), 50, 14}, \
  {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 114, (Y), 50, 14}

const DialogControl kNewPassword[] = {
    {"STATIC", "", kPasswordPrompt, kPasswordTemplatesPrompt, 7, 30, 206, 26},
    {"BUTTON", "인증서 암호", 1001, BS_GROUPBOX, 7, 58, 206, 46},
    {"STATIC", "인증서 암호", 3046, SS_LEFT, 14, 72, 64, 8},
    {"EDIT", "", kNewEntry, kPasswordTemplatesPassword, 80, 70, 126, 12},
    {"BUTTON", "", 1016, kOwner, 190, 70, 16, 12},
    {"STATIC", "암호 확인", 3047, SS_LEFT, 14, 88, 64, 8},
    {"EDIT", "", kRepeatEntry, kPasswordTemplatesPassword, 80, 86, 126, 12},
    {"BUTTON", "", 1017, kOwner, 190, 86, 16, 12},
    NIMUI_OK_CANCEL(110),
};

// Shares the prompt, entry and label ids with kNewPassword, but has no group box and no buttons
// 1016 and 1017; GetDlgItem gives null for those here.
const DialogControl kCourtNewPassword[] = {
    {"STATIC", "", kPasswordPrompt, kPasswordTemplatesPrompt, 7, 30, 206, 26},
    {"STATIC", "새 암호", 3046, SS_LEFT, 14, 62, 64, 8},
    {"EDIT", "", kNewEntry, kPasswordTemplatesPassword, 80, 60, 126, 12},
    {"STATIC", "암호 확인", 3047, SS_LEFT, 14, 78, 64, 8},
    {"EDIT", "", kRepeatEntry, kPasswordTemplatesPassword, 80, 76, 126, 12},
    NIMUI_OK_CANCEL(100),
};

// Has no kRepeatEntry: the password is typed once.
const DialogControl kSingle[] = {
    {"STATIC", "", kPasswordPrompt, kPasswordTemplatesPrompt, 7, 30, 206, 26},
    {"STATIC", "인증서 암호", 3046, SS_LEFT, 14, 62, 64, 8},
    {"EDIT", "", kNewEntry, kPasswordTemplatesPassword, 80, 60, 126, 12},
    NIMUI_OK_CANCEL(84),
};

// Shared by both change dialogs so that ids and positions cannot drift apart. Rows step by 16
// units (60, 76, 92), with each label 2 units below the top of its field.
#define NIMUI_CHANGE_FIELDS                                         \
  {"STATIC", "", kPasswordPrompt, kPasswordTemplatesPrompt, 7, 30, 206, 26},         \
  {"STATIC", "현재 암호", 3228, SS_LEFT, 14, 62, 64, 8},            \
  {"EDIT", "", kOldEntry, kPasswordTemplatesPassword, 80, 60, 126, 12},              \
  {"STATIC", "새 암호", 3046, SS_LEFT, 14, 78, 64, 8},              \
  {"EDIT", "", kChangedEntry, kPasswordTemplatesPassword, 80, 76, 126, 12},          \
  {"STATIC", "새 암호 확인", 3047, SS_LEFT, 14, 94, 64, 8},         \
  {"EDIT", "", kChangedRepeatEntry, kPasswordTemplatesPassword, 80, 92, 126, 12},    \
  NIMUI_OK_CANCEL(116)

const DialogControl kPasswordTemplatesChange[] = {NIMUI_CHANGE_FIELDS};
// For an SS_BITMAP static the text names a bitmap resource, and the # form names it by number. The
// picture covers 5 to 27, just above the prompt at 30.
const DialogControl kCourtChange[] = {
    {"STATIC", "#3175", 3176, SS_BITMAP, 10, 5, 160, 22},
    NIMUI_CHANGE_FIELDS,
};

// The id field uses kPlain so that it can be read while typing; the password field is masked.
const DialogControl kVirtualCard[] = {
    {"STATIC", "", kPasswordPrompt, kPasswordTemplatesPrompt, 7, 30, 206, 26},
    {"STATIC", "아이디", 3279, SS_LEFT, 14, 62, 64, 8},
    {"EDIT", "", kVscId, kPlain, 80, 60, 126, 12},
    {"STATIC", "암호", 3046, SS_LEFT, 14, 78, 64, 8},
    {"EDIT", "", kVscPassword, kPasswordTemplatesPassword, 80, 76, 126, 12},
    NIMUI_OK_CANCEL(100),
};

// Picture 3169 is painted at (15, 15) pixels; the texts stand beside it.
const DialogControl kIdNumber[] = {
    {"STATIC", "", kPasswordPrompt, kPasswordTemplatesPrompt, 40, 8, 173, 26},
    {"STATIC", "주민등록번호", 3046, SS_LEFT, 14, 42, 64, 8},
    {"EDIT", "", kIdEntry, kPlain | ES_PASSWORD, 80, 40, 126, 12},
    NIMUI_OK_CANCEL(62),
};

// Each height is the Y of the button row plus 22: 14 for the button and 8 for the margin, as in
// 110 + 22 = 132 for the first. Move a button row and its height here must follow.
const DialogTemplate kPasswordTemplates[] = {
    {kNewPasswordDialog, "인증서 암호", kPasswordTemplatesStyle, 0, 0, 220, 132, "굴림", 9, kNewPassword},
    {kCourtNewPasswordDialog, "법원 인증서 암호", kPasswordTemplatesStyle, 0, 0, 220, 122, "굴림", 9, kCourtNewPassword},
    {kSinglePasswordDialog, "암호 입력", kPasswordTemplatesStyle, 0, 0, 220, 106, "굴림", 9, kSingle},
    {kChangePasswordDialog, "인증서 암호 변경", kPasswordTemplatesStyle, 0, 0, 220, 138, "굴림", 9, kPasswordTemplatesChange},
    {kCourtChangePasswordDialog, "법원 인증서 암호 변경", kPasswordTemplatesStyle, 0, 0, 220, 138, "굴림", 9, kCourtChange},
    {kVirtualCardDialog, "가상 스마트카드", kPasswordTemplatesStyle, 0, 0, 220, 122, "굴림", 9, kVirtualCard},
    {kIdNumberDialog, "신원 확인", kPasswordTemplatesStyle, 0, 0, 220, 84, "굴림", 9, kIdNumber},
};
PLAT_DIALOG_TEMPLATES(kPasswordTemplates);

}  // namespace
}  // namespace nimui
