// Trace channels, one per platform service: base, fs, registry, module,
// system, sync, ipc, com, crypt, user, gdi, comctl. A channel is silent unless the
// environment variable NIMBRA_TRACE names it when the process first traces
// (comma-separated names, or "all"); lines go to stderr as
// "[nimbra:<channel>] <text>". Each library above the platform traces its log
// lines on a channel named after itself (Nimbra/Common/zrqv_trace.h).
//
// Never trace a secret or outside content: no password, PIN or key, no text
// of a password edit, no file or message contents. Trace handles, ids,
// sizes, names of files and codes.
#pragma once
#include <plat/base.h>

namespace plat {

PLAT_CXX bool TraceOn(const char* channel);
PLAT_CXX void TraceLine(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace plat

#define PLAT_TRACE(channel, ...)                                            \
  do {                                                                      \
    if (::plat::TraceOn(channel)) ::plat::TraceLine(channel, __VA_ARGS__); \
  } while (0)
