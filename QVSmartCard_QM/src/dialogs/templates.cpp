/*
 * Holds the layouts of the three dialogs as tables in code and supplies the module handle they are
 * opened with. The dialog procedures find controls by the ids given here, so ids change in both
 * places together.
 */
#include "templates.h"

#include <plat/comctl.h>
#include <plat/module.h>

namespace zrsc {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// Without WS_SYSMENU the PIN dialogs have no close button in the caption; the reader dialog below
// does have that style.
constexpr DWORD kPinStyle = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER | DS_SYSMODAL | DS_SETFOREGROUND;

const DialogControl kPin[] = {
    {"STATIC", "IC카드 암호를 입력하십시오.", 1100, SS_LEFT, 7, 9, 90, 16},
    {"EDIT", "", 1001, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 32, 89, 13},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 102, 12, 36, 16},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 102, 31, 36, 16},
};

// Control 1002 stays empty: PaintBanner draws over it and uses its width and height for
// stretching.
const DialogControl kBannerPin[] = {
    {"STATIC", "", 1002, SS_BITMAP, 7, 6, 205, 44},
    {"STATIC", "IC카드 암호를 입력하십시오.", 1003, SS_LEFT, 7, 57, 205, 14},
    {"EDIT", "", 1001, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 75, 120, 13},
    {"BUTTON", "확인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 137, 74, 36, 16},
    {"BUTTON", "취소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 176, 74, 36, 16},
};

const DialogControl kReader[] = {
    {"STATIC", "IC 카드 리더기 선택", 1004, SS_LEFT, 8, 8, 115, 8},
    {WC_LISTVIEWA, "", 3227, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 8, 19, 195, 124},
    {"STATIC", "", 3165, SS_CENTER, 8, 149, 195, 14},
    {"BUTTON", "확 인", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 49, 170, 50, 16},
    {"BUTTON", "취 소", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 111, 170, 50, 15},
};

const DialogTemplate kTemplates[] = {
    {kPinDialog, "IC카드", kPinStyle, 0, 0, 145, 55, "굴림", 9, kPin},
    {kBannerPinDialog, "IC카드", kPinStyle, 0, 0, 219, 97, "굴림", 9, kBannerPin},
    {kReaderDialog, "IC 카드 리더기 설정", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SYSMODAL, 0, 0,
     211, 193, "굴림", 9, kReader},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

}  // namespace

// Looks the module up by the address of its own table, so the handle belongs to the module holding
// the templates even when another program's process has loaded it.
HINSTANCE SelfModule() { return PlatModuleFromAddress(static_cast<const void*>(&kTemplates)); }

}  // namespace zrsc
