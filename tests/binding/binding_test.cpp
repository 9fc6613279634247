// Windows binds each import to one named DLL; our libraries must behave so on
// ELF, where a name is looked up across the process. Both libraries are loaded
// into the global scope, the harshest case: without local binding the second
// one's calls would reach the first.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace {

using Fn = int (*)();

void* Load(const char* name) {
  std::string path = (nimbra::test::BuildLibDir() / ("lib" + std::string(name) + ".so")).string();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
    exit(2);
  }
  return h;
}

int Call(void* h, const char* name) {
  auto fn = reinterpret_cast<Fn>(dlsym(h, name));
  if (!fn) {
    fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
    exit(2);
  }
  return fn();
}

// Runs in a child (each order needs a fresh process); exits 0 when every call
// reached the side it means, else names the first that did not.
void LoadInOrderAndCall(const std::vector<const char*>& order) {
  void* left = nullptr;
  void* right = nullptr;
  for (std::string side : order) {
    void*& slot = side == "left" ? left : right;
    slot = Load(("bind_" + side).c_str());
  }
  void* caller_left = Load("bind_caller_left");
  void* caller_right = Load("bind_caller_right");
  struct Check {
    const char* what;
    int got, want;
  } checks[] = {
      {"left's own call", Call(left, "BindOwnSide"), 1},
      {"right's own call", Call(right, "BindOwnSide"), 2},
      {"left by module handle", Call(left, "BindSide"), 1},
      {"right by module handle", Call(right, "BindSide"), 2},
      {"the caller linked against left", Call(caller_left, "BindCallerLeft"), 1},
      {"the caller linked against right", Call(caller_right, "BindCallerRight"), 2},
  };
  for (const auto& c : checks) {
    if (c.got != c.want) {
      fprintf(stderr, "%s reached side %d\n", c.what, c.got);
      exit(1);
    }
  }
  exit(0);
}

TEST(Binding, EachCallerReachesTheLibraryItMeansInEitherLoadOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::vector<const char*>> orders = {{"left", "right"}, {"right", "left"}};
  for (const auto& order : orders) {
    SCOPED_TRACE(std::string(order[0]) + " loaded first");
    EXPECT_EXIT(LoadInOrderAndCall(order), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
