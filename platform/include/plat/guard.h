// The export guard: every extern "C" entry point runs its body through Guarded
// so that no C++ exception (bad_alloc above all) crosses into a C caller; the
// caller gets the export's own failure value instead. Header-only.
#pragma once
#include <type_traits>
#include <utility>

namespace plat {

namespace detail {
template <class R, class F>
using GuardedResult = std::conditional_t<std::is_void_v<R>, std::invoke_result_t<F&>, R>;
}  // namespace detail

// The result type is the body's unless named (Guarded<char*>(nullptr, ...)):
// the failure value converts to it, so a 64-bit result is never cut to the
// type of a literal -1.
template <class R = void, class F, class E>
detail::GuardedResult<R, F> Guarded(E&& on_error, F&& body) noexcept {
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
