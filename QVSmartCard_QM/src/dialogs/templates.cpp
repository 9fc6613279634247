#include "templates.h"

#include <plat/module.h>

namespace zrsc {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

constexpr DWORD kPinStyle = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER | DS_SYSMODAL | DS_SETFOREGROUND;

const DialogControl kPin[] = {
    {"STATIC", "IC카드 암호를 입력하십시오.", 1100, SS_LEFT, 7, 9, 90, 16},
    {"EDIT", "", 1001, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 32, 89, 13},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 102, 12, 36, 16},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 102, 31, 36, 16},
};

const DialogControl kBannerPin[] = {
    {"STATIC", "", 1002, SS_BITMAP, 7, 6, 205, 44},
    {"STATIC", "IC카드 암호를 입력하십시오.", 1003, SS_LEFT, 7, 57, 205, 14},
    {"EDIT", "", 1001, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 75, 120, 13},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 137, 74, 36, 16},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 176, 74, 36, 16},
};

const DialogTemplate kTemplates[] = {
    {kPinDialog, "IC카드", kPinStyle, 0, 0, 145, 55, "굴림", 9, kPin},
    {kBannerPinDialog, "IC카드", kPinStyle, 0, 0, 219, 97, "굴림", 9, kBannerPin},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

}  // namespace

HINSTANCE SelfModule() { return PlatModuleFromAddress(static_cast<const void*>(&kTemplates)); }

}  // namespace zrsc
