// The templates of the recovery dialog and of its card password dialog. Their
// Korean texts stand until the dialogs load the caller's language; the top 40
// units of 5025 are left free for the banner it paints.
#include <plat/comctl.h>
#include <plat/user.h>

#include "recover_dialog.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

constexpr DWORD kRecoverTemplatesStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
// The pictures under the target radios only show the media: a click on one
// does nothing, so Tab does not stop on them (the radios above choose).
constexpr DWORD kRecoverTemplatesOwner = BS_OWNERDRAW;
constexpr DWORD kRecoverTemplatesRadio = BS_AUTORADIOBUTTON | WS_TABSTOP;
constexpr DWORD kRecoverTemplatesList = LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP;
constexpr DWORD kRecoverTemplatesPassword = ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;

const DialogControl kRecoverTemplatesRecover[] = {
    {"STATIC", "", 3027, SS_BITMAP, 7, 7, 237, 30, 0, true},
    {"STATIC", "등록된 인증서", kRecoverLabel, SS_LEFT, 7, 42, 237, 10},
    {WC_LISTVIEWA, "", 3024, kRecoverTemplatesList, 7, 54, 237, 84},
    {"BUTTON", "인증서 보기", 3073, BS_PUSHBUTTON | WS_TABSTOP, 194, 142, 50, 14},
    {"BUTTON", "저장 위치", kRecoverGroup, BS_GROUPBOX, 7, 160, 237, 58},
    {"BUTTON", "하드 디스크", 3048, kRecoverTemplatesRadio | WS_GROUP, 14, 170, 60, 10},
    {"BUTTON", "이동식 디스크", 3049, kRecoverTemplatesRadio, 90, 170, 70, 10},
    {"BUTTON", "IC카드", 3050, kRecoverTemplatesRadio, 170, 170, 60, 10},
    {"BUTTON", "", 3020, kRecoverTemplatesOwner | WS_GROUP, 24, 184, 24, 22},  // the radios' group ends
    {"BUTTON", "", 3021, kRecoverTemplatesOwner, 100, 184, 24, 22},
    {"BUTTON", "", 3214, kRecoverTemplatesOwner, 124, 184, 10, 22},
    {"BUTTON", "", 3022, kRecoverTemplatesOwner, 180, 184, 24, 22},
    {"BUTTON", "", 3169, kRecoverTemplatesOwner, 0, 0, 0, 0, 0, true},
    {"BUTTON", "", 3170, kRecoverTemplatesRadio, 0, 0, 0, 0, 0, true},
    {"BUTTON", "", 3171, kRecoverTemplatesOwner, 0, 0, 0, 0, 0, true},
    {"BUTTON", "", 3172, kRecoverTemplatesRadio, 0, 0, 0, 0, 0, true},
    {"STATIC", "", 3015, SS_CENTER, 7, 222, 237, 8},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 70, 236, 50, 15},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 130, 236, 50, 15},
};

const DialogControl kRecoverPassword[] = {
    {"STATIC", "", kRecoverPrompt, SS_LEFT, 7, 7, 206, 26},
    {"STATIC", "현재 암호", 0, SS_LEFT, 14, 40, 64, 8},
    {"EDIT", "", kRecoverOld, kRecoverTemplatesPassword, 80, 38, 126, 12},
    {"STATIC", "새 암호", 3046, SS_LEFT, 14, 56, 64, 8},
    {"EDIT", "", kRecoverNew, kRecoverTemplatesPassword, 80, 54, 126, 12},
    {"STATIC", "새 암호 확인", 3047, SS_LEFT, 14, 72, 64, 8},
    {"EDIT", "", kRecoverRepeat, kRecoverTemplatesPassword, 80, 70, 126, 12},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 56, 92, 50, 14},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 114, 92, 50, 14},
};

const DialogTemplate kRecoverTemplates[] = {
    {kRecoverDialog, "인증서 복구", kRecoverTemplatesStyle, 0, 0, 251, 258, "굴림", 9, kRecoverTemplatesRecover},
    {kRecoverPasswordDialog, "IC카드 인증서 암호", kRecoverTemplatesStyle | DS_SETFOREGROUND, 0, 0, 220, 114, "굴림", 9,
     kRecoverPassword},
};
PLAT_DIALOG_TEMPLATES(kRecoverTemplates);

}  // namespace
}  // namespace nimui
