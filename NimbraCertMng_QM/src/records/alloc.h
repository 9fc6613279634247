// Allocation of the records this library hands out. They are released with
// free() by callers that follow the system's rules, so they come from the C
// allocator; the hooks let tests fail an allocation at a chosen point and count
// what stays allocated.
#pragma once
#include <cstddef>

namespace certmng {

struct AllocHooks {
  void* (*alloc)(size_t);  // zeroed memory or null
  void (*release)(void*);
};

void* Alloc(size_t n);  // zeroed
void Release(void* p);
// Replaces the hooks (null restores calloc/free); returns the previous ones.
AllocHooks SetAllocHooks(const AllocHooks* hooks);

}  // namespace certmng
