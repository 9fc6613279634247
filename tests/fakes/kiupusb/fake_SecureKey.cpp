// Double of SecureKey: opening answers NIMBRA_FAKE_SECUREKey_Open (1 opens).
#include "fake_script.h"

// Pretends to open and close a token: both calls are logged, and the handle is a marker, not
// usable memory.
FAKE_EXPORT int SECUREKey_Open(void** handle, int, int) {
  fake::Log("SECUREKey_Open");
  if (handle) *handle = reinterpret_cast<void*>(0x5EC);
  return fake::Answer("SECUREKey_Open", 1);
}
FAKE_EXPORT int SECUREKey_Close(void** handle, int) {
  fake::Log("SECUREKey_Close");
  if (handle) *handle = nullptr;
  return 1;
}
