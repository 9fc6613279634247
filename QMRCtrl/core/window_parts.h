// Pieces of the viewers' windows: the title strip's painting, the owner-drawn
// buttons' bitmaps and the thread's Ctrl+A hook.
#pragma once
#include <plat/gdi.h>
#include <plat/user.h>

#include <string>

namespace qmrctrl {

// The strip (this module's bitmaps 209, 208, 207 banded over it) with the
// title drawn centred on one line.
void PaintTitleStrip(HWND strip, const std::string& title);
// A button bitmap of the viewer dialogs library stretched over the item.
void DrawButtonBitmap(const DRAWITEMSTRUCT* d, int bitmap_id);
// Ctrl+A would select the whole host page: a keyboard hook on the calling
// thread swallows it (once per module); the remove takes it off again.
void InstallSelectAllHook();
void RemoveSelectAllHook();

}  // namespace qmrctrl
