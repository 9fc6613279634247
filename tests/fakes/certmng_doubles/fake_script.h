// The script and record of a double: answers come from the environment
// (NIMBRA_FAKE_<export>, NIMBRA_FAKE_<export>_OUT for a text it writes back),
// calls are appended to the file NIMBRA_FAKE_LOG names. Environment and file
// outlive the library, which the code under test may load and free per call.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake {

inline int Answer(const char* name, int fallback) {
  std::string key = std::string("NIMBRA_FAKE_") + name;
  const char* v = std::getenv(key.c_str());
  return v ? std::atoi(v) : fallback;
}

// Copies the scripted out-text into out (size bytes, terminated); false when none.
inline bool OutText(const char* name, char* out, size_t size) {
  std::string key = std::string("NIMBRA_FAKE_") + name + "_OUT";
  const char* v = std::getenv(key.c_str());
  if (!v || !out || !size) return false;
  std::snprintf(out, size, "%s", v);
  return true;
}

// As OutText, for a dialog answered several times: the scripted text holds
// answers separated by "|", taken in turn (the last one repeats).
inline bool NextOutText(const char* name, char* out, size_t size) {
  std::string key = std::string("NIMBRA_FAKE_") + name + "_OUT";
  std::string turn = key + "_TURN";
  const char* v = std::getenv(key.c_str());
  if (!v || !out || !size) return false;
  const char* t = std::getenv(turn.c_str());
  int n = t ? std::atoi(t) : 0;
  setenv(turn.c_str(), std::to_string(n + 1).c_str(), 1);
  std::string all(v), pick;
  size_t start = 0;
  for (int i = 0;; ++i) {
    size_t bar = all.find('|', start);
    pick = all.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (i == n || bar == std::string::npos) break;
    start = bar + 1;
  }
  std::snprintf(out, size, "%s", pick.c_str());
  return true;
}

inline void Log(const char* name, const std::string& args = "") {
  const char* path = std::getenv("NIMBRA_FAKE_LOG");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::string(name) + (args.empty() ? "" : " " + args) + "\n";
  ssize_t r = write(fd, line.data(), line.size());
  (void)r;
  close(fd);
}

inline std::string S(const char* s) { return s ? s : "(null)"; }

// A record the test made in this process, handed out once by a fetch:
// NIMBRA_FAKE_RECORD holds its address ("%p"); the fetch's caller owns it then.
template <class T>
inline void HandRecord(T** out) {
  const char* v = std::getenv("NIMBRA_FAKE_RECORD");
  if (!v || !out) return;
  *out = reinterpret_cast<T*>(std::strtoull(v, nullptr, 16));
  unsetenv("NIMBRA_FAKE_RECORD");
}

}  // namespace fake
