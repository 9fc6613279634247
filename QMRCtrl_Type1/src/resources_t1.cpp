// The control's own resources: dialog template 103 with its document control,
// its title text (the other texts are the second edition's) and the
// title-strip bitmaps 207-209.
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

}  // namespace

HINSTANCE ModuleInstance() { return PlatModuleFromAddress(reinterpret_cast<const void*>(&ModuleInstance)); }

std::string LoadText(int id) {
  if (id == 101) return plat::Utf8ToAnsi(ViewerLanguage() == 1042 ? "TarvokVelmoraⓘ" : "TarvokVelmoraI");
  return SharedText(id);
}

HBITMAP LoadStripBitmap(int id) {
  return (HBITMAP)LoadImageA(ModuleInstance(), MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, 0);
}

}  // namespace qmrctrl
