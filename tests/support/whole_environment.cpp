// Linked into every test program. Cases change the environment while other
// threads of the program run: a case's machine root, a double's scripted
// answer, while the toolkit's thread reads its settings from the environment
// at any event. The C library's setenv grows its variable array with realloc
// and unsetenv shifts it in place, so a getenv on another thread can walk an
// array that was just freed (under the address sanitizer the freed array's
// first word is overwritten at once, and the reader jumps to it). Here every
// change publishes a whole new array and every array and entry ever
// published stays alive, so a reader on any thread always walks one that is
// complete. The cost is a copy of the environment per change.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

std::mutex& Lock() {
  static auto* m = new std::mutex;
  return *m;
}

// What was published once, kept for the program's life (reachable, so the
// leak checker does not count it).
std::vector<void*>& Kept() {
  static auto* kept = new std::vector<void*>;
  return *kept;
}

bool ValidName(const char* name) { return name && *name && !strchr(name, '='); }

bool Names(const char* entry, std::string_view name) {
  return strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

// The current variables with every entry of `name` left out and `add` (when
// given) at the end, published as the new environment. Called under Lock().
int Publish(std::string_view name, char* add) {
  std::vector<char*> next;
  for (char** e = environ; e && *e; ++e)
    if (!Names(*e, name)) next.push_back(*e);
  if (add) next.push_back(add);
  next.push_back(nullptr);
  auto* array = static_cast<char**>(malloc(next.size() * sizeof(char*)));
  if (!array) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(array, next.data(), next.size() * sizeof(char*));
  Kept().push_back(array);
  __atomic_store_n(&environ, array, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int setenv(const char* name, const char* value, int overwrite) {
  if (!ValidName(name)) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(Lock());
  const std::string_view n(name);
  if (!overwrite)
    for (char** e = environ; e && *e; ++e)
      if (Names(*e, n)) return 0;
  const size_t nl = n.size(), vl = strlen(value);
  auto* entry = static_cast<char*>(malloc(nl + vl + 2));
  if (!entry) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(entry, name, nl);
  entry[nl] = '=';
  memcpy(entry + nl + 1, value, vl + 1);
  Kept().push_back(entry);
  return Publish(n, entry);
}

__attribute__((visibility("default"))) int unsetenv(const char* name) {
  if (!ValidName(name)) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(Lock());
  return Publish(name, nullptr);
}

// The string itself becomes the entry, as POSIX has it; a string without '='
// removes the variable, as the C library does.
__attribute__((visibility("default"))) int putenv(char* string) {
  if (!*string || *string == '=') {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(Lock());
  const char* eq = strchr(string, '=');
  if (!eq) return Publish(string, nullptr);
  return Publish(std::string_view(string, size_t(eq - string)), string);
}

__attribute__((visibility("default"))) int clearenv() {
  std::lock_guard<std::mutex> hold(Lock());
  auto* array = static_cast<char**>(calloc(1, sizeof(char*)));
  if (!array) return -1;
  Kept().push_back(array);
  __atomic_store_n(&environ, array, __ATOMIC_RELEASE);
  return 0;
}

}  // extern "C"
