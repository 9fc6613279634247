/*
 * Lays out two dialogs as constant tables, the hidden browser window and the printer choice, and
 * passes them to PLAT_DIALOG_TEMPLATES under their numbers from resources.h.
 */
#include "resources.h"

#include <plat/comctl.h>
#include <plat/module.h>

namespace tabrin {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

// Table order is also tab order: list, print, cancel. The frame and the text share the id -1, so
// an id cannot tell them apart.
const DialogControl kChoice[] = {
    {"BUTTON", "프린터 목록", -1, BS_GROUPBOX, 16, 12, 256, 99},
    {WC_LISTVIEWA, "", kPrinterList, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 21, 23,
     245, 82},
    {"STATIC",
     "현재 선택된 프린터를 이용하여 문서를 인쇄합니다.\n프린터 용지 등 프린터 상태가 정상인지 확인하여 주시기 바랍니다.",
     -1, SS_LEFT, 44, 118, 225, 19},
    {"BUTTON", "인쇄", kPrintButton, BS_PUSHBUTTON | WS_TABSTOP, 181, 144, 44, 16},
    {"BUTTON", "취소", kCancelButton, BS_PUSHBUTTON | WS_TABSTOP, 228, 144, 44, 16},
};

const DialogTemplate kTemplates[] = {
    {kBrowserWindow, "출력 문서가 준비되었습니다.", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 271, 59,
     "굴림", 9, {}},
    {kPrinterDialog, "프린터 선택", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 287, 169,
     "굴림", 9, kChoice},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

}  // namespace

// The address of kTemplates stands for the module this code is linked into.
HINSTANCE ModuleHandle() { return PlatModuleFromAddress(static_cast<const void*>(&kTemplates)); }

}  // namespace tabrin
