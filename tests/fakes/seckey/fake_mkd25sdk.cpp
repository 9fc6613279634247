// An object whose operations take the object first: 1st start, 2nd stop,
// 3rd protect, 5th read.
#include "fake_vendor.h"

namespace {
int Start(void*, int a, int b) {
  fake::Log("start", std::to_string(a) + " " + std::to_string(b));
  return fake::Answer("Mkd25_start", 0);
}
int Stop(void*) {
  fake::Log("stop");
  return 0;
}
int Protect(void*, HWND edit) {
  fake::Log("protect", fake::Id(edit));
  return 0;
}
int Unused(void*) { return 0; }
// Takes the buffer's capacity from *size and writes no length back through it.
int Read(void*, HWND edit, char* out, int* size) {
  fake::Log("read", fake::Id(edit) + " " + std::to_string(*size));
  fake::OutText("Mkd25_read", out, size_t(*size));
  return 0;
}
// Callers pick an operation by its position, so Unused has to stay in fourth place to keep Read
// fifth.
void* const kTable[] = {reinterpret_cast<void*>(&Start), reinterpret_cast<void*>(&Stop), reinterpret_cast<void*>(&Protect),
                        reinterpret_cast<void*>(&Unused), reinterpret_cast<void*>(&Read)};
struct Object {
  // Has to remain the first field, because callers find the table through the object's first
  // pointer.
  void* const* table = kTable;
} g_object;
}  // namespace

FAKE_EXPORT void* Mkd25Sdk_GetObjectA() {
  fake::Log("Mkd25Sdk_GetObjectA");
  return &g_object;
}
