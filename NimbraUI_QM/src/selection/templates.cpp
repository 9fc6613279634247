/*
 * Describes the dialogs and pop-up menus of this library as constant tables instead of a resource
 * script. The selection dialogs are put together from macros that take a width W and a downward
 * shift DY, so the plain, cloud and HTML forms share one set of control lines. The macros expand
 * into control arrays, kTemplates ties each array to its dialog id, size and font, and the two
 * PLAT_ macros take the finished tables. The order of the entries matters as much as their
 * positions, since it sets the tab order and where each WS_GROUP begins and ends. ModuleHandle
 * gives callers the module to open these templates from.
 */
#include "templates.h"

#include <plat/comctl.h>
#include <plat/module.h>
#include <plat/user.h>

#include "dialog_helpers.h"

namespace nimui {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;
using plat::ui::MenuItemTemplate;
using plat::ui::MenuTemplate;

// Windows leaves the painting of such a button to the dialog through WM_DRAWITEM, so the entries
// using this style carry no text.
constexpr DWORD kTemplatesOwner = BS_OWNERDRAW | WS_TABSTOP;
// The automatic kind clears the other radios of its group when one is ticked, so a radio placed
// outside the group would keep its tick beside another.
constexpr DWORD kTemplatesRadio = BS_AUTORADIOBUTTON | WS_TABSTOP;
// LVS_SHOWSELALWAYS keeps the chosen row marked while the focus is in the password field;
// LVS_SINGLESEL leaves at most one row to act on.
constexpr DWORD kTemplatesList = LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP;
constexpr DWORD kSelectStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;

// The button uses IDCANCEL, the id Windows also sends for Esc and the close box, so one command
// covers all three.
const DialogControl kProgress[] = {
    {"STATIC", "", 3015, SS_LEFT, 7, 7, 233, 8},
    {"STATIC", "파일명", 3274, SS_LEFT, 7, 26, 70, 8},
    {"STATIC", "", 3197, SS_LEFT, 81, 26, 159, 8},
    {"msctls_progress32", "", 303, WS_BORDER, 7, 39, 233, 9},
    {"STATIC", "", 3198, SS_RIGHT, 107, 53, 133, 8},
    {"BUTTON", "취소", IDCANCEL, BS_DEFPUSHBUTTON | WS_TABSTOP, 190, 74, 50, 15},
};

// The selection dialogs: five location columns of 48 dialog units in 3016
// (the removable disk's radio takes room from the storage token's),
// six in 3012 (the cloud-signing column), everything below 40 units wider.
#define NIMUI_SELECT_BANNER(W) {"STATIC", "", 3027, SS_BITMAP, 7, 7, (W) - 14, 40, 0, true}
// DY moves everything below the banner down (the HTML templates' content box).
// The location radios are one group, made one after the other (the cloud's
// last), so that the arrow keys move among them alone; the pictures, the
// captions and the lower part are groups of their own.
#define NIMUI_SELECT_RADIOS(W, DY)                                                                     \
  {"BUTTON", "인증서 위치", 3237, BS_GROUPBOX, 4, (DY) + 50, (W) - 8, 66},                                   \
  {"BUTTON", "하드 디스크", 3048, kTemplatesRadio | WS_GROUP, 8, (DY) + 60, 46, 10},                                 \
  {"BUTTON", "이동식 디스크", 3049, kTemplatesRadio, 55, (DY) + 60, 54, 10},                                         \
  {"BUTTON", "저장 토큰", 3050, kTemplatesRadio, 110, (DY) + 60, 41, 10},                                            \
  {"BUTTON", "보안 토큰", 3170, kTemplatesRadio, 152, (DY) + 60, 47, 10},                                            \
  {"BUTTON", "휴대폰", 3172, kTemplatesRadio, 200, (DY) + 60, 44, 10}
// WS_GROUP on 3020 closes the radio group, so this block has to follow the last radio. Columns
// repeat every 48 units: pictures at 12, 60, 108, 156 and 204, each with its narrow button 24
// further right. A caption is centred under the pair: the first pair spans 12 to 46 and the
// caption 6 to 52, both with their middle at 29.
#define NIMUI_SELECT_CONTROLS(DY)                                                                      \
  {"BUTTON", "", 3020, kTemplatesOwner | WS_GROUP, 12, (DY) + 73, 24, 22},                                           \
  {"BUTTON", "", 3213, kTemplatesOwner, 36, (DY) + 73, 10, 22, 0, true},                                             \
  {"BUTTON", "", 3021, kTemplatesOwner, 60, (DY) + 73, 24, 22},                                                      \
  {"BUTTON", "", 3214, kTemplatesOwner, 84, (DY) + 73, 10, 22},                                                      \
  {"BUTTON", "", 3022, kTemplatesOwner, 108, (DY) + 73, 24, 22},                                                     \
  {"BUTTON", "", 3215, kTemplatesOwner, 132, (DY) + 73, 10, 22},                                                     \
  {"BUTTON", "", 3169, kTemplatesOwner, 156, (DY) + 73, 24, 22},                                                     \
  {"BUTTON", "", 3216, kTemplatesOwner, 180, (DY) + 73, 10, 22},                                                     \
  {"BUTTON", "", 3171, kTemplatesOwner, 204, (DY) + 73, 24, 22},                                                     \
  {"BUTTON", "", 3217, kTemplatesOwner, 228, (DY) + 73, 10, 22},                                                     \
  {"STATIC", "하드 디스크", 3232, SS_CENTER, 6, (DY) + 99, 46, 8},                                          \
  {"STATIC", "이동식 드라이브", 3233, SS_CENTER, 54, (DY) + 99, 46, 8},                                     \
  {"STATIC", "저장 토큰", 3234, SS_CENTER, 102, (DY) + 99, 46, 8},                                          \
  {"STATIC", "보안 토큰", 3235, SS_CENTER, 150, (DY) + 99, 46, 8},                                          \
  {"STATIC", "휴대폰  ", 3236, SS_CENTER, 198, (DY) + 99, 46, 8}

// Positions count from the right edge, so a wider form stretches the list and the password field
// and moves the buttons. With W = 251 the three list buttons start at 82, 138 and 194, the last
// ending at 244, 7 short of the edge. OK and Cancel start at 70 and 130, as W / 2 is 125 in whole
// numbers. Cancel is 1017, while Esc and the close box send IDCANCEL, so the dialog procedure has
// to know both.
#define NIMUI_SELECT_LOWER(W, DY)                                                                          \
  {"STATIC", "인증서 선택", 1000, SS_LEFT | WS_GROUP, 7, (DY) + 122, 100, 8},                                \
  {WC_LISTVIEWA, "", 3024, kTemplatesList, 7, (DY) + 132, (W) - 14, 84},                                             \
  {"BUTTON", "인증서 보기", 3073, BS_PUSHBUTTON | WS_TABSTOP, (W) - 169, (DY) + 220, 50, 14},               \
  {"BUTTON", "인증서 찾기", 3224, BS_PUSHBUTTON | WS_TABSTOP, (W) - 113, (DY) + 220, 50, 14},               \
  {"BUTTON", "인증서 삭제", 3223, BS_PUSHBUTTON | WS_TABSTOP, (W) - 57, (DY) + 220, 50, 14},                \
  {"STATIC", "인증서 암호는 대소문자를 구분합니다.", 3045, SS_LEFT, 7, (DY) + 241, (W) - 14, 8},            \
  {"STATIC", "인증서 암호", 3044, SS_LEFT, 7, (DY) + 256, 50, 8},                                          \
  {"EDIT", "", 3013, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 60, (DY) + 254, (W) - 101, 13}, \
  {"BUTTON", "", 1016, kTemplatesOwner, (W) - 37, (DY) + 253, 30, 15},                                              \
  {"STATIC", "", 3015, SS_CENTER, 7, (DY) + 274, (W) - 14, 8},                                             \
  {"BUTTON", "확인", 1007, BS_DEFPUSHBUTTON | WS_TABSTOP, (W) / 2 - 55, (DY) + 292, 50, 15},                \
  {"BUTTON", "취소", 1017, BS_PUSHBUTTON | WS_TABSTOP, (W) / 2 + 5, (DY) + 292, 50, 15}

// Has no WS_GROUP of its own: placed straight after NIMUI_SELECT_RADIOS it joins that group as the
// last radio.
#define NIMUI_SELECT_CLOUD_RADIO(DY) {"BUTTON", "Skarvel", 1018, kTemplatesRadio, 248, (DY) + 60, 38, 10}
// The sixth column: 252 is 12 + 5 * 48 and 246 is 6 + 5 * 48. The picture has no narrow button
// beside it, and the caption is 40 wide, ending at 286 inside the group box that ends at 287.
#define NIMUI_SELECT_CLOUD(DY)                                                                         \
  {"BUTTON", "", 1020, kTemplatesOwner, 252, (DY) + 73, 24, 22},                                              \
  {"STATIC", "Skarvel", 3238, SS_CENTER, 246, (DY) + 99, 40, 8}

// The width given to the macros must equal the one in this dialog's kTemplates row, or the
// right-hand controls miss the edge.
const DialogControl kSelect[] = {NIMUI_SELECT_BANNER(251), NIMUI_SELECT_RADIOS(251, 0), NIMUI_SELECT_CONTROLS(0),
                                 NIMUI_SELECT_LOWER(251, 0)};
// The cloud radio stands between the radios and the pictures; after NIMUI_SELECT_CONTROLS it would
// fall into the pictures' group.
const DialogControl kSelectCloud[] = {
    NIMUI_SELECT_BANNER(291),   NIMUI_SELECT_RADIOS(291, 0), NIMUI_SELECT_CLOUD_RADIO(0),
    NIMUI_SELECT_CONTROLS(0),   NIMUI_SELECT_CLOUD(0),       NIMUI_SELECT_LOWER(291, 0),
};
// The HTML signing templates: the content box above, everything else 81 units
// down and no banner.
#define NIMUI_HTML_BOX(W)                                                                              \
  {"STATIC", "전자서명 정보", 1001, SS_LEFT, 7, 7, 100, 8},                                           \
  {"EDIT", "", 1014, ES_MULTILINE | ES_READONLY | WS_BORDER, 7, 18, (W) - 17, 110}
// The shift of 81 puts the group box at 131, just below the content field, which ends at 18 + 110
// = 128.
const DialogControl kHtmlSelect[] = {NIMUI_HTML_BOX(251), NIMUI_SELECT_RADIOS(251, 81), NIMUI_SELECT_CONTROLS(81),
                                     NIMUI_SELECT_LOWER(251, 81)};
const DialogControl kHtmlSelectCloud[] = {
    NIMUI_HTML_BOX(291),         NIMUI_SELECT_RADIOS(291, 81), NIMUI_SELECT_CLOUD_RADIO(81),
    NIMUI_SELECT_CONTROLS(81),   NIMUI_SELECT_CLOUD(81),       NIMUI_SELECT_LOWER(291, 81),
};

// The HTML forms are 396 high, the 315 of the plain ones plus the shift of 81; a change to the
// shift has to be made here too.
const DialogTemplate kTemplates[] = {
    {kProgressDialog, "진행 중...", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 247, 96,
     "굴림", 9, kProgress},
    {kSelectDialog, "인증서 선택", kSelectStyle, 0, 0, 251, 315, "굴림", 9, kSelect},
    {kSelectDialogCloud, "인증서 선택", kSelectStyle, 0, 0, 291, 315, "굴림", 9, kSelectCloud},
    {kHtmlSelectDialog, "인증서 선택", kSelectStyle, 0, 0, 251, 396, "굴림", 9, kHtmlSelect},
    {kHtmlSelectDialogCloud, "인증서 선택", kSelectStyle, 0, 0, 291, 396, "굴림", 9, kHtmlSelectCloud},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

// One pop-up each holding only a separator; the location menus fill them at
// run time and drop the separator.
const MenuItemTemplate kSeparatorOnly[] = {{"", 0, MF_SEPARATOR, {}}};
// A loaded menu is a bar, and only a submenu of it can be shown as a pop-up, hence the outer item,
// whose text is not seen.
const MenuItemTemplate kEmptyPopup[] = {{"POPUP", 0, MF_POPUP, kSeparatorOnly}};
// Menu ids and control ids are separate sets, so kPhoneMenu may share 3170 with a radio of the
// selection dialogs.
const MenuTemplate kMenus[] = {
    {kPhoneMenu, kEmptyPopup},
    {kSecurityTokenMenu, kEmptyPopup},
    {kStorageTokenMenu, kEmptyPopup},
};
PLAT_MENU_TEMPLATES(kMenus);

}  // namespace

// Uses the address of a table inside this library, so the answer is the library's own module and
// not the program that loaded it, where these templates would not be found.
HINSTANCE ModuleHandle() { return PlatModuleFromAddress(static_cast<const void*>(&kTemplates)); }

}  // namespace nimui
