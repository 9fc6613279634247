// Whether OpenSSL's own parser accepts a certificate, remembered for the
// last few certificates: the same signer certificate comes in on every call,
// and OpenSSL's parse (which decodes the public key as well) costs more than
// the rest of the decoding. Certificates are public: only their SHA-256 is kept.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <mutex>

#include "asn1/pdu_internal.h"

namespace tarvok::asn1 {
namespace {

constexpr size_t kRemembered = 16;

struct Memo {
  std::mutex lock;
  std::array<std::array<unsigned char, 32>, kRemembered> digests{};
  std::array<bool, kRemembered> used{};
  size_t next = 0;
};

Memo& TheMemo() {
  static Memo* m = new Memo;
  return *m;
}

}  // namespace

bool OpensslAcceptsCertificate(std::span<const uint8_t> der) {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  const bool hashed = EVP_Digest(der.data(), der.size(), digest.data(), &n, EVP_sha256(), nullptr) == 1;
  Memo& m = TheMemo();
  if (hashed) {
    std::lock_guard<std::mutex> g(m.lock);
    for (size_t i = 0; i < kRemembered; ++i)
      if (m.used[i] && CRYPTO_memcmp(m.digests[i].data(), digest.data(), digest.size()) == 0) return true;
  }
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return false;
  X509_free(x);
  if (hashed) {
    std::lock_guard<std::mutex> g(m.lock);
    m.digests[m.next] = digest;
    m.used[m.next] = true;
    m.next = (m.next + 1) % kRemembered;
  }
  return true;
}

}  // namespace tarvok::asn1
