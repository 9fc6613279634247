// One source for both collector fakes (FAKE_I3GManager or FAKE_nplogcollectorw).
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Fakes two collector libraries, chosen per build by macro, that share the mode text in
// NIMBRA_FAKE_HWINFO. Each entry point logs its input before it may block at the gate, so a test
// can see the call arrive while it is held, and the result then goes into the caller's buffer.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string Mode() {
  const char* m = std::getenv("NIMBRA_FAKE_HWINFO");
  return m ? m : "";
}

void Log(const std::string& line) {
  const char* path = std::getenv("NIMBRA_FAKE_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// "slow": blocks until the test opens the gate.
void Gate() {
  const char* fd = std::getenv("NIMBRA_FAKE_HWINFO_GATE");
  if (!fd) return;
  // poll does not consume the byte, so an opened gate stays open for later calls; a negative
  // return, as after a signal, waits again.
  pollfd p{std::atoi(fd), POLLIN, 0};
  while (poll(&p, 1, -1) < 0) {
  }
}

// The text after "text:" (or after "slow:").
std::string Text(const std::string& mode) {
  size_t colon = mode.find(':');
  return colon == std::string::npos ? std::string() : mode.substr(colon + 1);
}

}  // namespace

#ifdef FAKE_I3GManager
FAKE_EXPORT int GetInterezenHwData(void* record) {
  auto* r = static_cast<uint8_t*>(record);
  auto get = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
  };
  auto put = [&](size_t at, uint32_t v) { std::memcpy(r + at, &v, 4); };
  char line[96];
  std::snprintf(line, sizeof line, "in %08x %u %08x", get(20), get(1048), get(3108));
  Log(line);
  std::string mode = Mode();
  if (mode.rfind("slow", 0) == 0) Gate();
  if (mode == "fail") return 0;
  if (mode == "zero") return put(1056, 0), 1;
  // Claims five bytes but leaves the text area as the caller passed it.
  if (mode == "empty") return put(1056, 5), 1;
  if (mode == "long") {
    std::memset(r + 1060, 'A', 2100);
    return put(1056, 2100), 1;
  }
  // No terminator is written; the count at 1056 alone gives the length, 3 for "text:abc".
  std::string text = Text(mode);
  std::memcpy(r + 1060, text.data(), text.size());
  put(1056, static_cast<uint32_t>(text.size()));
  return 1;
}
#endif

#ifdef FAKE_nplogcollectorw
namespace {
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
  return out;
}
}  // namespace

FAKE_EXPORT int Invoker1(char16_t* result, const char16_t* command, const char16_t* argument) {
  // The result buffer is read before it is written, so the caller must pass it initialised.
  Log(Narrow(command) + "=" + Narrow(argument) + (result[0] ? " (result not empty)" : ""));
  std::string cmd = Narrow(command), mode = Mode();
  if (cmd != "initKFTCLog") return 0;
  if (mode.rfind("slow", 0) == 0) Gate();
  std::string text = Text(mode);
  // Korean text arrives as UTF-16: "한" (U+D55C) marks a non-ASCII character.
  size_t n = 0;
  for (char c : text) {
    // Stops at 259 characters to keep the last of 260 places for the terminator.
    if (n + 1 >= 260) break;
    result[n++] = c == '#' ? u'\uD55C' : static_cast<char16_t>(c);
  }
  result[n] = 0;
  return 1;
}
#endif
