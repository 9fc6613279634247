// The library's start when a process loads it (DLL_PROCESS_ATTACH): the web
// log module is set up under this library's module name (level from the
// session manager's "LogLevel" line, the log folder, the log start).
#include <zrqv_log.h>

namespace {

__attribute__((constructor)) void NimbraCertMngAttach() { zrqv_log_setup("NimbraCertMng"); }

}  // namespace
