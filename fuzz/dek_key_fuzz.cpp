// The DEK-Info key reader of the other vendor's store on arbitrary key files:
// it must never read past its input, and what it accepts is an RSA key.
#include <tarvok/bin.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "initech/initech.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the password's length, the next bytes are the password.
  size_t n = size ? data[0] % 16 : 0;
  if (size < 1 + n) return 0;
  std::string password(reinterpret_cast<const char*>(data + 1), n);
  KTO_BIN in{static_cast<uint32_t>(size - 1 - n), const_cast<uint8_t*>(data + 1 + n)};
  tarvok::OwnedBin out;
  if (certmng::_InitechPRI_DecryptPrivateKey(&in, out.get(), password.c_str()) == 0 && out.empty()) __builtin_trap();
  return 0;
}
