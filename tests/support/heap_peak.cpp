/*
 * Measures heap growth from a meter's construction to a call of Growth, by a means chosen at
 * compile time. With AddressSanitizer, hooks keep a running total and its maximum; otherwise the
 * kernel's peak resident size is reset and read again later. The state is global, so two meters
 * alive at once would disturb each other.
 */
#include "heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/allocator_interface.h>
#endif

namespace nimbra::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
std::atomic<long long> g_live{0}, g_peak{0};
std::atomic<bool> g_on{false};

void OnMalloc(const volatile void* p, size_t size) {
  if (!g_on.load(std::memory_order_relaxed) || !p) return;
  const long long now = g_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total or a larger one is stored.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void OnFree(const volatile void* p) {
  if (!g_on.load(std::memory_order_relaxed) || !p) return;
  // Blocks that were allocated before the meter started count from zero: the
  // total may go below zero, which only lowers the live sum, never the peak.
  g_live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
}
bool Hooked() {
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return hooked;
}
#else
long StatusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string want = std::string(key) + ":";
  // A line "VmHWM:   5120 kB" gives 5120: stol skips the blanks and stops before the unit.
  for (std::string line; std::getline(status, line);)
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  return 0;
}
long g_start_kib = 0;
#endif

}  // namespace

HeapPeak::HeapPeak() {
#if defined(__SANITIZE_ADDRESS__)
  Hooked();
  g_live = 0;
  g_peak = 0;
  g_on = true;
#else
  // Free heap pages go back to the kernel before the reset; left resident, they could be reused
  // without raising the peak.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from what is held now
  g_start_kib = StatusKib("VmHWM");
#endif
}

HeapPeak::~HeapPeak() {
#if defined(__SANITIZE_ADDRESS__)
  g_on = false;
#endif
}

size_t HeapPeak::Growth() const {
#if defined(__SANITIZE_ADDRESS__)
  const long long peak = g_peak.load();
  return peak > 0 ? static_cast<size_t>(peak) : 0;
#else
  const long grown = StatusKib("VmHWM") - g_start_kib;
  return grown > 0 ? static_cast<size_t>(grown) * 1024 : 0;
#endif
}

const char* HeapPeak::Method() {
#if defined(__SANITIZE_ADDRESS__)
  return "live heap blocks through the sanitizer's allocation hooks";
#else
  return "the kernel's peak resident size";
#endif
}

}  // namespace nimbra::test
