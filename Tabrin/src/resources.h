// The print manager's resources: the hidden browser window (200), the printer
// choice (206) with its controls, and the printer icons.
#pragma once
#include <plat/user.h>

namespace tabrin {

enum : int {
  kBrowserWindow = 200,
  kPrinterDialog = 206,
  kPrinterList = 202,
  kPrintButton = 2002,
  kCancelButton = 2003,
  kDefaultPrinterIcon = 2002,
  kPrinterIcon = 2003,
  kBrowserControl = 1,
};

HINSTANCE ModuleHandle();

}  // namespace tabrin
