#include "free_check.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <plat/secure.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern "C" void __libc_free(void*);
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

// The sanitizers' allocator hooks (<sanitizer/allocator_interface.h>), weak:
// present only when the program runs under a sanitizer's allocator, whose
// malloc and free win over ours. Its free hook sees a block before the block
// goes to quarantine, still readable.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*)) __attribute__((weak));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));

namespace {

// Plain static storage: nothing here may allocate, free() runs inside it.
char g_secret[256];
std::atomic<size_t> g_len{0};
std::atomic<size_t> g_hits{0};
std::atomic<size_t> g_first{0};
std::atomic<bool> g_ignoring{false};
std::atomic<pthread_t> g_ignored{};

void CheckBlock(const void* p, size_t size) {
  size_t len = g_len.load(std::memory_order_acquire);
  if (!len) return;
  if (g_ignoring.load(std::memory_order_acquire) && pthread_equal(pthread_self(), g_ignored.load())) return;
  if (size >= len && memmem(p, size, g_secret, len)) {
    size_t zero = 0;
    g_first.compare_exchange_strong(zero, size);
    g_hits.fetch_add(1);
  }
}

void Check(void* p) {
  if (g_len.load(std::memory_order_acquire)) CheckBlock(p, malloc_usable_size(p));
}

// A block handed out while a checker lives starts zeroed from `from` on, so
// that a hit is a copy written while it lived, never what an earlier owner of
// the memory left there.
void* Fresh(void* p, size_t from = 0) {
  if (p && g_len.load(std::memory_order_acquire)) {
    size_t size = malloc_usable_size(p);
    if (size > from) std::memset(static_cast<char*>(p) + from, 0, size - from);
  }
  return p;
}

// The same two jobs as hooks of a sanitizer's allocator. Its realloc hands
// out the new block (the malloc hook) before it copies the old one in.
void SanitizerMallocHook(const volatile void* p, size_t size) {
  if (p && g_len.load(std::memory_order_acquire)) std::memset(const_cast<void*>(p), 0, size);
}
void SanitizerFreeHook(const volatile void* p) {
  if (p && g_len.load(std::memory_order_acquire))
    CheckBlock(const_cast<const void*>(p), __sanitizer_get_allocated_size(p));
}

// True when this process's free() is the checker's: the object that holds the
// free() the process resolves is this library (a plain address comparison
// would go through the same lookup and always agree).
bool OwnsFree() {
  Dl_info theirs{}, ours{};
  void* f = dlsym(RTLD_DEFAULT, "free");
  if (!f || !dladdr(f, &theirs) || !dladdr(reinterpret_cast<void*>(&CheckBlock), &ours)) return false;
  return theirs.dli_fbase == ours.dli_fbase;
}

// Installed once for the process (the sanitizer keeps a few hook pairs and
// never removes one); they do nothing while no checker lives.
bool SanitizerHooked() {
  static const bool hooked = !OwnsFree() && __sanitizer_install_malloc_and_free_hooks &&
                             __sanitizer_get_allocated_size &&
                             __sanitizer_install_malloc_and_free_hooks(SanitizerMallocHook, SanitizerFreeHook) != 0;
  return hooked;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void free(void* p) {
  if (p) Check(p);
  __libc_free(p);
}

extern "C" __attribute__((visibility("default"))) void* malloc(size_t n) { return Fresh(__libc_malloc(n)); }

extern "C" __attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
  const size_t kept = p && g_len.load(std::memory_order_acquire) ? malloc_usable_size(p) : 0;
  return Fresh(__libc_realloc(p, n), kept);
}

extern "C" __attribute__((visibility("default"))) void* memalign(size_t align, size_t n) {
  return Fresh(__libc_memalign(align, n));
}

extern "C" __attribute__((visibility("default"))) void* aligned_alloc(size_t align, size_t n) {
  return Fresh(__libc_memalign(align, n));
}

extern "C" __attribute__((visibility("default"))) int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = Fresh(__libc_memalign(align, n));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

namespace nimbra::test {

FreeChecker::FreeChecker(std::string_view secret) {
  SanitizerHooked();
  size_t n = secret.size() < sizeof g_secret ? secret.size() : sizeof g_secret - 1;
  std::memcpy(g_secret, secret.data(), n);
  g_hits = 0;
  g_first = 0;
  g_ignoring = false;
  g_len.store(n, std::memory_order_release);
}

FreeChecker::~FreeChecker() {
  g_len.store(0, std::memory_order_release);
  g_ignoring = false;
  plat::Wipe(g_secret, sizeof g_secret);
}

void FreeChecker::IgnoreThread(unsigned long thread) {
  g_ignored = static_cast<pthread_t>(thread);
  g_ignoring.store(true, std::memory_order_release);
}

size_t FreeChecker::hits() const { return g_hits.load(); }
size_t FreeChecker::first_hit_size() const { return g_first.load(); }

bool FreeChecker::available() { return OwnsFree() || SanitizerHooked(); }

}  // namespace nimbra::test
