/*
 * Calls a certificate-reading function of the library, copies the buffers it hands out into a
 * SetRead and gives them back with ZRSC_Free, so tests compare plain values. A second helper
 * filters traced APDUs.
 */
#include "card_fixture.h"

namespace zrsc_test {

SetRead ReadWith(int (*fn)(int, unsigned char**, int*, unsigned char**, int*, unsigned char**, int*), bool with_random) {
  SetRead r;
  unsigned char *cert = nullptr, *key = nullptr, *random = nullptr;
  int cert_len = 0, key_len = 0, random_len = 0;
  r.rc = with_random ? fn(0, &cert, &cert_len, &key, &key_len, &random, &random_len)
                     : fn(0, &cert, &cert_len, &key, &key_len, nullptr, nullptr);
  if (cert) r.cert.assign(cert, cert + cert_len);
  if (key) r.key.assign(key, key + key_len);
  // The flag tells a random value of length zero from none handed out.
  if (random) {
    r.random.assign(random, random + random_len);
    r.random_read = true;
  }
  ZRSC_Free(cert);
  ZRSC_Free(key);
  ZRSC_Free(random);
  return r;
}

SetRead ReadNpki(bool with_random) { return ReadWith(ZRSC_GetCertKeyByIndex, with_random); }

std::vector<std::string> WithPrefix(const std::vector<std::string>& apdus, const std::string& prefix) {
  std::vector<std::string> out;
  // A command shorter than the prefix compares unequal and is skipped.
  for (const auto& a : apdus)
    if (a.compare(0, prefix.size(), prefix) == 0) out.push_back(a);
  return out;
}

}  // namespace zrsc_test
