// Private keys leave no copies in freed memory: the key's private exponent is
// looked for in every block freed while a key is imported, stored, loaded,
// used and released, in the blob's order and in DER's.
#include <gtest/gtest.h>
#include <plat/crypt.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "csp_pki.h"
#include "free_check.h"
#include "machine_fixture.h"

namespace {

using nimbra::test::FreeChecker;

char g_little[32], g_big[32];

void UseTheKey(std::string& blob) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "secret", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &k));
  CryptDestroyKey(k);
  ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &k));
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
  CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0);
  BYTE sig[128];
  DWORD n = sizeof sig;
  ASSERT_TRUE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig, &n));
  CryptDestroyHash(h);
  CryptDestroyKey(k);
  CryptReleaseContext(prov, 0);
}

TEST(CryptSecrets, KeysLeaveNoCopyOfTheirPrivateExponentInFreedMemory) {
  if (!FreeChecker::available()) GTEST_SKIP() << "another allocator owns free()";
  nimbra::test::ScratchMachine machine;
  nimbra::test::CspPki pki;
  pki.MakeKey("k");
  std::string blob = pki.PrivateBlob("k", true);
  // d, the last 128 bytes of the blob, little-endian: 32 bytes from its middle.
  const size_t d = blob.size() - 128 + 48;
  memcpy(g_little, blob.data() + d, 32);
  std::reverse_copy(g_little, g_little + 32, g_big);
  for (const char* secret : {g_little, g_big}) {
    std::string copy = blob;
    {
      FreeChecker check(std::string_view(secret, 32));
      UseTheKey(copy);
      explicit_bzero(copy.data(), copy.size());
      copy.clear();
      copy.shrink_to_fit();
      EXPECT_EQ(check.hits(), 0u) << "first block " << check.first_hit_size() << " bytes";
    }
    HCRYPTPROV gone = 0;
    CryptAcquireContextA(&gone, "secret", nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
  }
  explicit_bzero(blob.data(), blob.size());
}

}  // namespace
