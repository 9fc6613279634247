// A certificate request's key pair: the private key waits in the key file
// under its key id (no nick name yet), the page gets the public key.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <plat/guard.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>

#include <cstring>
#include <vector>

#include "keydb/protect.h"

namespace certmng::keydb {

namespace {

constexpr char kRequestLabel[] = "PUBLIC KEY INFO";
// What the web security API gives for the text (4,096 characters, terminator included).
constexpr size_t kRequestOut = 4096;

void Tlv(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> body) {
  out.push_back(tag);
  size_t n = body.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, uint8_t(n)});
  } else {
    out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
  }
  out.insert(out.end(), body.begin(), body.end());
}

// SubjectPublicKeyInfo { rsaEncryption with NULL parameters, BIT STRING of the RSAPublicKey }.
std::vector<uint8_t> RsaSpki(std::span<const uint8_t> rsaPublicKey) {
  static const uint8_t kAlgorithm[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                       0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
  std::vector<uint8_t> bits{0x00};  // no unused bits
  bits.insert(bits.end(), rsaPublicKey.begin(), rsaPublicKey.end());
  std::vector<uint8_t> body(std::begin(kAlgorithm), std::end(kAlgorithm));
  Tlv(body, 0x03, bits);
  std::vector<uint8_t> spki;
  Tlv(spki, 0x30, body);
  return spki;
}

int CreateRequest(int bits, const char* password, char* out, int bank) {
  if (!password || !out) return -1;
  tarvok::OwnedBin pub, priv;
  if (KTO_GenerateKeyPair(pub.get(), priv.get(), nullptr, KTO_KEY_RSA, bits) != 0 || pub.empty() || priv.empty())
    return -1;
  if (pub.view().size() > 0xfff0) return -1;
  std::vector<uint8_t> spki = RsaSpki(pub.view());
  auto id = KeyIdOfSpki(spki);
  if (!id) return -1;
  KTO_BIN der{static_cast<uint32_t>(spki.size()), spki.data()};
  tarvok::OwnedBin pem;
  if (KTO_BinToPem(&der, kRequestLabel, pem.get()) != 0 || pem.empty()) return -1;
  // A text the caller's buffer cannot hold is refused before the key is stored.
  if (pem.view().size() >= kRequestOut) return -1;
  if (ZRQV30_Write_Private_Key(priv.get(), password, id->data(), bank) != 0) return -1;
  std::memcpy(out, pem.view().data(), pem.view().size());
  out[pem.view().size()] = 0;
  return 0;
}

}  // namespace

}  // namespace certmng::keydb

CERTMNG_API int ZRQV30_CreateCertReq(int bits, const char* password, char* out, int bank) {
  return plat::Guarded(-1, [&] { return certmng::keydb::CreateRequest(bits, password, out, bank); });
}
