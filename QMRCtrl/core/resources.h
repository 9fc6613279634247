// A viewer control's own resources, as the viewer core reaches them: each
// deliverable that links the core defines these (the second edition and the
// plug-in in QMRCtrl/src/resources.cpp, the first edition in its own): dialog
// template 103, its texts (Korean and English by the system language) and the
// title-strip bitmaps 207-209.
#pragma once
#include <plat/gdi.h>

#include <string>

namespace qmrctrl {

HINSTANCE ModuleInstance();
// Text of the control's string table in the viewer's language (code page).
std::string LoadText(int id);
// The texts every viewer control has under the same id (all but its title,
// 101); empty for another id.
std::string SharedText(int id);
// A new bitmap of the control's own (the caller deletes it), or 0.
HBITMAP LoadStripBitmap(int id);

}  // namespace qmrctrl
