// OpenSSL's parse of a certificate, remembered for the last few: the same
// signer certificate comes in on every call, a listing step hands the same
// bytes to the PDU decoder and to the certificate-information reader, and
// OpenSSL's parse (which decodes the public key as well) costs more than the
// rest of the decoding. Certificates are public: the parsed certificates are
// kept under the SHA-256 of their bytes.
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
  std::array<X509*, kRemembered> certs{};
  size_t next = 0;
};

Memo& TheMemo() {
  static Memo* m = new Memo;
  return *m;
}

}  // namespace

X509* ParsedCertificate(std::span<const uint8_t> der) {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  const bool hashed = EVP_Digest(der.data(), der.size(), digest.data(), &n, EVP_sha256(), nullptr) == 1;
  Memo& m = TheMemo();
  if (hashed) {
    std::lock_guard<std::mutex> g(m.lock);
    for (size_t i = 0; i < kRemembered; ++i)
      if (m.certs[i] && CRYPTO_memcmp(m.digests[i].data(), digest.data(), digest.size()) == 0) {
        X509_up_ref(m.certs[i]);
        return m.certs[i];
      }
  }
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return nullptr;
  if (hashed && X509_up_ref(x) == 1) {
    std::lock_guard<std::mutex> g(m.lock);
    X509_free(m.certs[m.next]);
    m.digests[m.next] = digest;
    m.certs[m.next] = x;
    m.next = (m.next + 1) % kRemembered;
  }
  return x;
}

bool OpensslAcceptsCertificate(std::span<const uint8_t> der) {
  X509* x = ParsedCertificate(der);
  X509_free(x);
  return x != nullptr;
}

}  // namespace tarvok::asn1
