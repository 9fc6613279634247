// The objects the elevated server program serves.
#pragma once
#include <uac/interfaces.h>

namespace uac {
// A new IUAC broker or ICSPSvr object for the class id, or null.
IUnknown* MakeServer(const CLSID& clsid);
}  // namespace uac
