// A module for the loader tests.
#include <plat/late_call.h>
#include <plat/module.h>

PLAT_MODULE_VERSION(2, 5, 1, 7, "Brenmoor", "Loader test module", "Nimbra");

namespace {
int g_loads = 0;
HMODULE g_self = 0;
struct Counter {
  // Asks its own handle while it loads, as the product's libraries do.
  Counter() {
    ++g_loads;
    g_self = PlatModuleFromAddress(&g_loads);
  }
} g_counter;
}  // namespace

extern "C" __attribute__((visibility("default"))) int TestModAnswer(void) { return 42; }
extern "C" __attribute__((visibility("default"))) int TestModLoads(void) { return g_loads; }

// This copy's own handle as its initialiser found it: the answer a
// neighbour's late call gets from it.
extern "C" __attribute__((visibility("default"))) HMODULE TestModSelf(void) { return g_self; }
// The module `name` this copy's late calls reach, loading none: the one a
// LateModule holds, or (through_call) the one whose TestModSelf a late call ran.
extern "C" __attribute__((visibility("default"))) HMODULE TestModLateNeighbour(const char* name, int through_call) {
  auto none = [](const char*) { return HMODULE{0}; };
  if (through_call) return plat::CallLateBound<HMODULE()>(name, none, "TestModSelf", HMODULE{0});
  return plat::LateModule(name, none).get();
}
