// The library's start when a process loads it: the web log module is set up
// under this library's module name.
#include <zrqv_log.h>

namespace {

__attribute__((constructor)) void NimbraSSLAttach() { zrqv_log_setup("NimbraSSL"); }

}  // namespace
