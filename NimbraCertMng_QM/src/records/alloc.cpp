/*
 * Sends each record allocation and release through one replaceable pair of functions, held in a
 * global that starts as calloc and free.
 */
#include "alloc.h"

#include <cstdlib>

namespace certmng {
namespace {
// Zero bytes become one, so null still means failure.
void* ZeroAlloc(size_t n) { return std::calloc(1, n ? n : 1); }
AllocHooks g_hooks{ZeroAlloc, std::free};
}  // namespace

void* Alloc(size_t n) { return g_hooks.alloc(n); }
void Release(void* p) {
  if (p) g_hooks.release(p);
}

AllocHooks SetAllocHooks(const AllocHooks* hooks) {
  AllocHooks old = g_hooks;
  g_hooks = hooks ? *hooks : AllocHooks{ZeroAlloc, std::free};
  return old;
}

}  // namespace certmng
