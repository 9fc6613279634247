// Shared by the connection and the forwarders of the bridge; not exported.
#pragma once
#include <plat/com.h>

#include <mutex>

// The interfaces as the elevated servers define them.
#include <uac/interfaces.h>

namespace qvuac {

using uac::ICSPSvr;
using uac::IUAC;

IUAC* Broker();
ICSPSvr* CspServer();

inline void EnsureInterfaces() {
  static std::once_flag once;
  std::call_once(once, [] { uac::RegisterInterfaces(); });
}

}  // namespace qvuac
