// Serving this thread's messages until a condition holds, for tests whose
// windows answer from other threads (a page window, a control's worker).
#pragma once
#include <plat/sync.h>
#include <plat/user.h>

#include <chrono>

namespace nimbra::test {

// False when the condition still fails after `hang`.
template <class F>
inline bool PumpUntil(F done, std::chrono::seconds hang = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + hang;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    if (done()) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return true;
}

}  // namespace nimbra::test
