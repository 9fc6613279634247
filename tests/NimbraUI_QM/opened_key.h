// An imported key opened with a password: its protection scheme and its
// plain key, or the decoder's failure.
#pragma once
#include <tarvok/bin.h>
#include <tarvok/pkcs8.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace importtest {

struct Opened {
  int rc = -1, pbe = 0;
  std::vector<uint8_t> key;
};

inline Opened Open(const uint8_t* der, int len, const char* password) {
  Opened o;
  KTO_BIN in{uint32_t(len), const_cast<uint8_t*>(der)};
  KTO_BIN pw{uint32_t(std::strlen(password)), reinterpret_cast<uint8_t*>(const_cast<char*>(password))};
  KTO_ENC_PRIVKEY_INFO info{};
  o.rc = KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &in, &pw);
  if (o.rc == 0) {
    o.pbe = info.pbeAlg;
    o.key.assign(info.privateKey->data, info.privateKey->data + info.privateKey->length);
  }
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return o;
}

}  // namespace importtest
