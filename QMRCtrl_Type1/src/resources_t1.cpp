// The control's own resources: dialog template 103 with its document control,
// its texts (Korean and English by the system language) and the title-strip
// bitmaps 207-209.
#include <plat/html.h>
#include <plat/module.h>
#include <plat/text.h>
#include <plat/user.h>

#include "paths.h"
#include "resources.h"
#include "viewer_t1.h"

namespace qmrctrl {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;
using namespace t1;

const DialogControl kControls[] = {
    {PLAT_HTML_CLASS, "", kBrowser, 0, 0, 37, 302, 120},
    {"BUTTON", "Detail", kBtnDetail, BS_OWNERDRAW, 3, 9, 39, 12},
    {"BUTTON", "Print", kBtnPrint, BS_OWNERDRAW, 45, 9, 39, 12},
    {"BUTTON", "Attach", kBtnAttach, BS_OWNERDRAW, 265, 9, 39, 12},
    {"STATIC", "", kStrip, SS_LEFT, 2, 3, 306, 24},
};
const DialogTemplate kTemplates[] = {
    {kTemplate, "", WS_CHILD | WS_CLIPCHILDREN, 0, 0, 355, 229, "System", 9, kControls},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

struct Text {
  int id;
  const char* korean;
  const char* english;
};
const Text kTexts[] = {
    {100, "QMJViewer", "QMJViewer"},
    {101, "TarvokVelmoraⓘ", "TarvokVelmoraI"},
    {200, "첨부 파일 저장 ...", "Save the attached file..."},
    {251, "수신된 메일의 smime_header 혹은 info_msg 가 올바르지 않습니다.", "base64 decoding fail!"},
    {252, "시스템의 자원이 부족하여 메모리 할당에 실패하였습니다.", "memory allocation fail!"},
    {253, "시스템의 자원이 충분하지 않아서 정상적인 동작을 할 수 없습니다.", "insufficient system resource!"},
    {254, "잘못된 메세지가 수신되었습니다.", "received message must be incorrect!"},
    {255, "헤더나 바디의 입력이 없거나 처리되지 않았습니다.", "There is no header/body. Or header/body was not processed."},
    {256, "예", "Yes"},
    {257, "아니오", "No"},
};

}  // namespace

HINSTANCE ModuleInstance() { return PlatModuleFromAddress(reinterpret_cast<const void*>(&ModuleInstance)); }

std::string LoadText(int id) {
  for (const Text& t : kTexts)
    if (t.id == id) return plat::Utf8ToAnsi(ViewerLanguage() == 1042 ? t.korean : t.english);
  return {};
}

HBITMAP LoadStripBitmap(int id) {
  return (HBITMAP)LoadImageA(ModuleInstance(), MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, 0);
}

}  // namespace qmrctrl
