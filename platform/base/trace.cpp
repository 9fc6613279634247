// Trace channels named by NIMBRA_TRACE (see plat/trace.h).
#include <plat/trace.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace plat {

namespace {

struct Channels {
  bool all = false;
  std::vector<std::string> names;
};

// Parsed once, at the first query: the static's initialiser runs a single time even with several
// threads, so later changes to the variable go unnoticed.
const Channels& Named() {
  static const Channels c = [] {
    Channels r;
    const char* v = std::getenv("NIMBRA_TRACE");
    std::string spec = v ? v : "";
    size_t at = 0;
    // With "a, b" (size 4) the pieces are "a" at 0 and " b" at 2, trimmed to "b"; then at becomes
    // 5 and the loop ends. Empty pieces are dropped.
    while (at <= spec.size()) {
      size_t end = spec.find(',', at);
      if (end == std::string::npos) end = spec.size();
      std::string name = spec.substr(at, end - at);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      if (name == "all") r.all = true;
      else if (!name.empty()) r.names.push_back(name);
      at = end + 1;
    }
    return r;
  }();
  return c;
}

}  // namespace

bool TraceOn(const char* channel) {
  const Channels& c = Named();
  if (c.all) return true;
  for (const auto& n : c.names)
    if (channel && n == channel) return true;
  return false;
}

void TraceLine(const char* channel, const char* format, ...) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "[nimbra:%s] ", channel ? channel : "?");
  if (n < 0) return;
  // snprintf returns the length it wanted, not what it stored, so a long channel name is cut to
  // 1022 here. That keeps one byte free for the newline, which overwrites the terminating null.
  size_t used = std::min<size_t>((size_t)n, sizeof line - 2);
  va_list ap;
  va_start(ap, format);
  int m = std::vsnprintf(line + used, sizeof line - used - 1, format, ap);
  va_end(ap);
  if (m > 0) used = std::min(used + (size_t)m, sizeof line - 2);
  line[used++] = '\n';
  // One write per line, so lines of several threads do not interleave.
  ssize_t ignored = write(STDERR_FILENO, line, used);
  (void)ignored;
}

}  // namespace plat
