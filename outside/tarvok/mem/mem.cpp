/*
 * The toolkit's C allocation calls over the C heap; a zero size still asks for one byte, so null
 * means failure.
 */
#include <tarvok/mem.h>

#include <plat/large_buffer.h>
#include <plat/secure.h>

#include <cstdlib>

KTO_API void* KTO_malloc(size_t size) {
  void* p = std::malloc(size ? size : 1);
  plat::AdviseLargeBuffer(p, size);  // a message's buffers are written whole right after
  return p;
}

KTO_API void* KTO_calloc(size_t count, size_t size) {
  if (count == 0 || size == 0) return std::calloc(1, 1);
  // calloc itself refuses a count and size whose product overflows.
  return std::calloc(count, size);
}

KTO_API void* KTO_realloc(void* p, size_t size) { return std::realloc(p, size ? size : 1); }

KTO_API void KTO_free(void* p) { std::free(p); }

KTO_API void KTO_cleanse(void* p, size_t n) {
  if (p && n) plat::Wipe(p, n);
}
