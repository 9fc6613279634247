// The dialog templates and bitmaps of the library, registered under its own
// module, and the module handle its dialogs open them with.
#pragma once
#include <plat/user.h>

namespace zrsc {
constexpr int kPinDialog = 101;
constexpr int kBannerPinDialog = 103;
constexpr int kReaderDialog = 5041;
constexpr int kReaderImages = 3129;
HINSTANCE SelfModule();
}  // namespace zrsc
