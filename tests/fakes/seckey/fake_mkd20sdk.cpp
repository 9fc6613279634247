// An object whose first field is its table of operations, each taking the
// object first: 2nd start, 3rd stop, 4th protect, 5th read.
#include <cstdint>

#include "fake_vendor.h"

namespace {
int Unused(void*) { return 0; }
int Start(void*, const char* path, int a, int b, uint32_t* reserved) {
  fake::Log("start", fake::S(path) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                         std::to_string(reserved[0] + reserved[1] + reserved[2]));
  return fake::Answer("Mkd20_start", 0);
}
int Stop(void*) {
  fake::Log("stop");
  return 0;
}
int Protect(void*, HWND edit) {
  fake::Log("protect", fake::Id(edit));
  return 0;
}
int Read(void*, HWND edit, char* out, int* size) {
  fake::Log("read", fake::Id(edit) + " " + std::to_string(*size));
  fake::OutText("Mkd20_read", out, size_t(*size));
  return 0;
}
void* const kTable[] = {reinterpret_cast<void*>(&Unused), reinterpret_cast<void*>(&Start), reinterpret_cast<void*>(&Stop),
                        reinterpret_cast<void*>(&Protect), reinterpret_cast<void*>(&Read)};
struct Object {
  void* const* table = kTable;
} g_object;
}  // namespace

FAKE_EXPORT void* Mkd20Sdk_GetObject() {
  fake::Log("Mkd20Sdk_GetObject");
  return &g_object;
}
