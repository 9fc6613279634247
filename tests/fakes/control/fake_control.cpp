// A control that stands for one the setup registers: its registration entry
// points answer FAKE_REGISTER_RESULT (a failing build answers SELFREG_E_CLASS)
// and unregistering succeeds.
#include <cstdint>

#ifndef FAKE_REGISTER_RESULT
#define FAKE_REGISTER_RESULT 0
#endif

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() { return int32_t(FAKE_REGISTER_RESULT); }
extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() { return 0; }
