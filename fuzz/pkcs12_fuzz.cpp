// PKCS #12 files from outside (the find button, the import wizard): the
// decoder must refuse or read any bytes, whatever nesting, schemes and counts
// they carry.
#include <tarvok/pkcs12.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned char password[] = "fuzz-password";
  KTO_BIN in{static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
  KTO_BIN pw{sizeof(password) - 1, password};
  KTO_PKCS12_BAG chain{};
  if (KTO_PKCS12_DecodePFXEx(&chain, &in, &pw, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
    KTO_ENC_PRIVKEY_INFO key{};
    KTO_PKCS8_DecodePrivKeyInfo(&key, &chain.privateKey);
    KTO_PKCS8_ResetEncPrivKeyInfo(&key);
  }
  KTO_PKCS12_ResetParam(&chain);
  return 0;
}
