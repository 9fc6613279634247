// A software RSA signature leaves no freed block holding the private key.
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/sign.h>

#include <free_check.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

namespace nt = nimbra::test;

TEST(SignWipeTest, RsaSignatureFreesNoBlockHoldingThePrivateKey) {
  if (!nt::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  // Each slice with a key of its own, so that each signature parses its key
  // (parsed keys are kept between calls): the private exponent, a prime, the
  // last CRT coefficient.
  static char slice[32];
  std::vector<uint8_t> digest(32, 0x5c);
  KTO_BIN in{static_cast<uint32_t>(digest.size()), digest.data()};
  const struct {
    int modulusBytes;
    size_t from;  // 0: 40 bytes before the end
    bool reversed;
  } cases[] = {{256, 300, false}, {256, 560, false}, {256, 0, false},   {256, 300, true},
               {256, 560, true},  {256, 0, true},    {128, 160, false}, {128, 160, true}};
  for (const auto& c : cases) {
    tarvok::OwnedBin priv, pub, sig;
    KTO_KEYGEN_PARAM param{c.modulusBytes, 65537, nullptr};
    ASSERT_EQ(KTO_CSP_GenerateKeyPair(priv.get(), pub.get(), KTO_KEY_RSA, &param), 0);
    auto der = priv.view();
    ASSERT_GT(der.size(), size_t(c.modulusBytes) * 2);
    size_t at = c.from ? c.from : der.size() - 40;
    // As the DER holds it, or in the byte order of a big number's words.
    std::memcpy(slice, der.data() + at, sizeof slice);
    if (c.reversed) std::reverse(slice, slice + sizeof slice);
    size_t hits, size;
    {
      nt::FreeChecker check(std::string_view(slice, sizeof slice));
      ASSERT_EQ(KTO_CSP_ComputeSignature(sig.get(), &in, priv.get(), KTO_SIGN_RSA_SHA256, nullptr), 0);
      hits = check.hits();
      size = check.first_hit_size();
    }
    EXPECT_EQ(hits, 0u) << "slice at " << at << (c.reversed ? " (number order)" : "") << ": first block of " << size
                        << " bytes";
  }
}

}  // namespace
