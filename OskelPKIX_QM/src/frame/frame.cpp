// Entry point, trace sink and KTO_MemFree.
#include "frame/frame.h"

#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/module.h>
#include <tarvok/mem.h>

// Version resource: description "TarvokWeb PKI Module"; the product field
// carries the internal name.
PLAT_MODULE_VERSION(4, 0, 0, 0, "Brenmoor", "TarvokWeb PKI Module", "OskelPKIX_v4");

namespace oskel {
namespace {

// The module path fits in 1,024 bytes, as on Windows (at most 1,023 characters).
std::string RecordModulePath() {
  char buf[1024] = {};
  HMODULE self = PlatModuleFromAddress(reinterpret_cast<const void*>(&RecordModulePath));
  if (self == 0) return {};
  DWORD n = GetModuleFileNameA(self, buf, sizeof(buf));
  if (n == 0 || n >= sizeof(buf)) return {};
  return std::string(buf, n);
}

}  // namespace

const std::string& ModulePath() {
  static const std::string path = RecordModulePath();
  return path;
}

void Trace(int, const char*, int, const char*, ...) {}

// Recorded at load, as the entry point does on process attach.
[[maybe_unused]] const bool module_path_recorded = (ModulePath(), true);

}  // namespace oskel

OSKEL_API int KTO_MemFree(void* p) {
  return plat::Guarded(0, [&]() -> int {
    OSKEL_TRACE(2, "[KTO_MemFree] Start");
    KTO_free(p);
    OSKEL_TRACE(2, "[KTO_MemFree] End");
    return 0;
  });
}
