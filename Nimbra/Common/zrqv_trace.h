// The trace channel of each library that compiles a log module in: the
// library's name (NIMBRA_LIBRARY, which its build gives its sources), or
// "nimbra" in a source built outside a library. Every ZRQV_LOG and ZRQV_VLOG
// line goes to that channel whatever the log level, as the platform's services
// trace: NIMBRA_TRACE=NimbraUtil_QM (or all) shows the lines on standard
// error. The callers pass no password, PIN or key.
#pragma once
#include <plat/trace.h>

#ifndef NIMBRA_LIBRARY
#define NIMBRA_LIBRARY "nimbra"
#endif

namespace zrqv {
// "WARN", "INFO", "TRACE", "DEBUG" for 0 to 3, else "LOG".
inline const char* LogLevelName(int level) {
  switch (level) {
    case 0: return "WARN";
    case 1: return "INFO";
    case 2: return "TRACE";
    case 3: return "DEBUG";
    default: return "LOG";
  }
}
}  // namespace zrqv
