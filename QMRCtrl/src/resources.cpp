/*
 * Holds the viewer's dialog as data and gives the rest of the control its module handle, texts and
 * bitmaps.
 */
#include "resources.h"

#include <plat/module.h>
#include <plat/text.h>
#include <plat/user.h>

#include "paths.h"
#include "viewer.h"

namespace qmrctrl {
namespace {

using plat::ui::DialogControl;
using plat::ui::DialogTemplate;

const DialogControl kControls[] = {
    {"BUTTON", "Detail", kBtnDetail, BS_OWNERDRAW, 5, 8, 39, 12},
    {"BUTTON", "Attach", kBtnAttach, BS_OWNERDRAW, 280, 8, 26, 12},
    {"STATIC", "", kStrip, SS_LEFT, 2, 3, 318, 20},
};
const DialogTemplate kTemplates[] = {
    {kTemplate, "", WS_CHILD | WS_CLIPCHILDREN, 0, 0, 322, 26, "System", 9, kControls},
};
PLAT_DIALOG_TEMPLATES(kTemplates);

}  // namespace

// The function's own address identifies the library it lies in, so resources come from there and
// not from the host executable.
HINSTANCE ModuleInstance() { return PlatModuleFromAddress(reinterpret_cast<const void*>(&ModuleInstance)); }

std::string LoadText(int id) {
  // The default title varies by language: 1042 (Korean) gets the first form, any other value the
  // second.
  if (id == 101) return plat::Utf8ToAnsi(ViewerLanguage() == 1042 ? "TarvokVelmoraⓘ" : "TarvokVelmoraII");
  return SharedText(id);
}

HBITMAP LoadStripBitmap(int id) {
  return (HBITMAP)LoadImageA(ModuleInstance(), MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, 0);
}

}  // namespace qmrctrl
