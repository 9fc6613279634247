// Buffers handed to callers (certificates, keys, random values, texts): the
// library's own heap, released only with ZRSC_Free, which wipes them.
#pragma once
#include <cstddef>

#include <plat/bytes.h>

namespace zrsc {
// n bytes, zero-filled (a zero-length request still gives a buffer); null when out of memory.
unsigned char* Allocate(size_t n);
unsigned char* AllocateCopy(plat::ByteView bytes);
void Release(void* buffer);
}  // namespace zrsc
