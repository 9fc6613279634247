// Linked into the WebKit test programs. WebKit's side in the test process
// probes the GL drivers through libglvnd and unloads them again; what a driver
// still points at from its globals then has no root, and the leak checker at
// exit reports it from an "<unknown module>" no suppression can name. Opened
// here for the process's life, the drivers stay mapped and their globals stay
// roots. (These programs keep the sanitizer's fast unwinding: a slow unwind at
// every allocation was most of their time.)
#include <dlfcn.h>

#if defined(__SANITIZE_ADDRESS__)
namespace {
[[gnu::constructor]] void KeepGlDrivers() {
  for (const char* driver : {"libGLX_mesa.so.0", "libEGL_mesa.so.0"}) dlopen(driver, RTLD_LAZY | RTLD_NODELETE);
}
}  // namespace
#endif
