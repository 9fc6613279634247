// Private keys are kept parsed between calls, a few at a time: signing and
// decrypting with more keys than are kept, and coming back to an evicted
// one, must always use the key the caller passed.
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/rsa.h>
#include <tarvok/sign.h>

#include <vector>

namespace {

struct Pair {
  tarvok::OwnedBin priv, pub;
};

TEST(KeyCacheTest, EveryCallUsesItsOwnKeyAcrossEvictions) {
  std::vector<Pair> keys(6);
  KTO_KEYGEN_PARAM param{};
  param.modulusBytes = 128;
  param.publicExponent = 65537;
  for (auto& k : keys) ASSERT_EQ(KTO_CSP_GenerateKeyPair(k.priv.get(), k.pub.get(), KTO_KEY_RSA, &param), 0);
  std::vector<uint8_t> digest(32, 0x5c);
  KTO_BIN in{static_cast<uint32_t>(digest.size()), digest.data()};
  // Round-robin twice over more keys than the cache holds, then the first again.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i <= keys.size(); ++i) {
      Pair& k = keys[i % keys.size()];
      tarvok::OwnedBin sig, plain, secret;
      ASSERT_EQ(KTO_CSP_ComputeSignature(sig.get(), &in, k.priv.get(), KTO_SIGN_RSA_SHA256, nullptr), 0);
      EXPECT_EQ(KTO_CSP_VerifySignature(sig.get(), &in, k.pub.get(), KTO_SIGN_RSA_SHA256, nullptr), 0) << i;
      Pair& other = keys[(i + 1) % keys.size()];
      EXPECT_NE(KTO_CSP_VerifySignature(sig.get(), &in, other.pub.get(), KTO_SIGN_RSA_SHA256, nullptr), 0) << i;
      ASSERT_EQ(KTO_CSP_PublicEncrypt(secret.get(), &in, k.pub.get(), KTO_RSA_SCHEME_PKCS1, nullptr), 0);
      ASSERT_EQ(KTO_CSP_PrivateDecrypt(plain.get(), secret.get(), k.priv.get(), KTO_RSA_SCHEME_PKCS1, nullptr), 0);
      EXPECT_EQ(std::vector<uint8_t>(plain.view().begin(), plain.view().end()), digest) << i;
    }
  }
}

}  // namespace
