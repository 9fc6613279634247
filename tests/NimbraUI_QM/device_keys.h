// Private keys as the devices store them, made with the toolkit's PKCS #8
// writer so that a random value can ride in the attributes.
#pragma once
#include <OskelPKIX_QM.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/pkcs5.h>
#include <tarvok/pkcs8.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace nimui::test {

// The plain key (RSAPrivateKey DER) encrypted under the password; empty on failure.
inline std::vector<uint8_t> EncryptedPkcs8(const std::vector<uint8_t>& key, const char* password,
                                           const std::vector<uint8_t>* random) {
  KTO_BIN k{uint32_t(key.size()), const_cast<uint8_t*>(key.data())};
  KTO_BIN r{random ? uint32_t(random->size()) : 0u, random ? const_cast<uint8_t*>(random->data()) : nullptr};
  KTO_BIN pw{uint32_t(std::strlen(password)), reinterpret_cast<unsigned char*>(const_cast<char*>(password))};
  KTO_ENC_PRIVKEY_INFO info{};
  info.pbeAlg = KTO_PBE_SHA1_DES;
  info.keyKind = 1;
  info.privateKey = &k;
  info.vidRandom = random ? &r : nullptr;
  tarvok::OwnedBin out;
  if (KTO_PKCS8_EncodeEncPrivKeyInfo(out.get(), &info, &pw) != 0) return {};
  return std::vector<uint8_t>(out.view().begin(), out.view().end());
}

}  // namespace nimui::test
