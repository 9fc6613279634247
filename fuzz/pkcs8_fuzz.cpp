// Password-encrypted private keys from outside (key files, tokens): the
// decoder must refuse or read any bytes, whatever scheme and count they name.
#include <tarvok/pkcs8.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned char password[] = "fuzz-password";
  KTO_BIN in{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
  KTO_BIN pw{sizeof(password) - 1, password};
  KTO_ENC_PRIVKEY_INFO info{};
  KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &in, &pw);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return 0;
}
