// Message boxes by text id and the two modeless information windows.
#pragma once
#include <plat/base.h>

namespace qmrui {

int ShowMessage(HWND owner, unsigned text_id, UINT style);
// The new window, or 0 for a null or empty text. Info2 steps its progress
// control every 10 ms from a thread of its own until the window goes.
HWND ShowInfo2(HWND owner, const char* text);
HWND ShowInfo3(HWND owner, const char* text);

}  // namespace qmrui
