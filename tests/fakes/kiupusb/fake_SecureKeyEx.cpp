// Double of SecureKeyEx: the serial is NIMBRA_FAKE_SECUREKEY_SN (0 when unset);
// unlocking answers NIMBRA_FAKE_D_UnlockToken and D_InitPIN (1 by default); the
// PIN given to D_InitPIN is logged (a test PIN).
#include <cstdint>
#include <cstdlib>

#include "fake_script.h"

FAKE_EXPORT int SECUREKey_GetSNEx(void**, uint32_t* serial) {
  fake::Log("SECUREKey_GetSNEx");
  const char* v = std::getenv("NIMBRA_FAKE_SECUREKEY_SN");
  if (serial) *serial = v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
  return 0;
}
FAKE_EXPORT int D_UnlockToken() {
  fake::Log("D_UnlockToken");
  return fake::Answer("D_UnlockToken", 1);
}
FAKE_EXPORT int D_InitPIN(const char* pin) {
  fake::Log("D_InitPIN", fake::S(pin));
  return fake::Answer("D_InitPIN", 1);
}
