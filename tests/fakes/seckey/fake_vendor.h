// What the vendor fakes share: the call record of fake_script.h, the
// control id of a window for the record, and the scripted typed text.
#pragma once
#include <plat/user.h>

#include <string>

#include "fake_script.h"

namespace fake {
inline std::string Id(HWND h) { return std::to_string(GetDlgCtrlID(h)); }
}  // namespace fake
