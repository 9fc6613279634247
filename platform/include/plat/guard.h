// The export guard: every extern "C" entry point runs its body through Guarded
// so that no C++ exception (bad_alloc above all) crosses into a C caller; the
// caller gets the export's own failure value instead. Header-only.
#pragma once
#include <type_traits>
#include <utility>

namespace plat {

template <class R, class F>
R Guarded(R on_error, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return on_error;
  }
}

// For void exports.
template <class F>
void GuardedVoid(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
  }
}

}  // namespace plat
