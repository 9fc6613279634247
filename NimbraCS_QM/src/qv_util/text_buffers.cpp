// Releasing what the exports hand out, and text conversion between code
// pages and UTF-16.
#include <NimbraCS_QM.h>
#include <plat/guard.h>
#include <tarvok/mem.h>

#include <cstring>

namespace {

// 949 when the machine has it, else 932, else its ANSI code page.
UINT PageOf(int codePage) {
  // Zero and negative values both mean that a page is picked here, so CP_ACP, whose value is 0,
  // cannot be asked for by number.
  if (codePage > 0) return static_cast<UINT>(codePage);
  CPINFO info;
  if (GetCPInfo(949, &info)) return 949;
  if (GetCPInfo(932, &info)) return 932;
  return GetACP();
}

}  // namespace

// Counterpart of the KTO_calloc calls in the exports: a buffer they return goes back through here,
// not through the caller's own free.
QVCS_API void QV_Free(void* p) { KTO_free(p); }

QVCS_API void QVCS_Free(void* p) {
  if (p) KTO_free(p);
}

QVCS_API char* QVCS_ToMultiChar(const WCHAR* text, int codePage) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    if (!text) return nullptr;
    const UINT cp = PageOf(codePage);
    // Measuring pass: with a length of -1 the count n includes the terminating zero, so "abc"
    // gives 4 and the buffer below gets 5 zeroed bytes.
    int n = WideCharToMultiByte(cp, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    auto* out = static_cast<char*>(KTO_calloc(1, static_cast<size_t>(n) + 1));
    if (!out) return nullptr;
    WideCharToMultiByte(cp, 0, text, -1, out, n, nullptr, nullptr);
    return out;
  });
}

QVCS_API WCHAR* QVCS_ToWideChar(const char* text, int codePage) {
  return plat::Guarded<WCHAR*>(nullptr, [&]() -> WCHAR* {
    if (!text) return nullptr;
    const UINT cp = PageOf(codePage);
    int n = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    auto* out = static_cast<WCHAR*>(KTO_calloc(static_cast<size_t>(n) + 1, sizeof(WCHAR)));
    if (!out) return nullptr;
    MultiByteToWideChar(cp, 0, text, -1, out, n);
    return out;
  });
}

QVCS_API char* xOLE2T(const WCHAR* text) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    if (!text) return nullptr;
    const size_t len = static_cast<size_t>(lstrlenW(text));
    // Two bytes for each UTF-16 unit, as a double-byte page may need, plus two. The explicit
    // length means no terminator is converted; the zeroed last byte, kept out of the limit,
    // supplies it. Three units give 8 bytes, of which 7 may be written.
    const size_t size = len * 2 + 2;
    auto* out = static_cast<char*>(KTO_calloc(1, size));
    if (!out) return nullptr;
    WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(len), out, static_cast<int>(size - 1), nullptr, nullptr);
    return out;
  });
}
