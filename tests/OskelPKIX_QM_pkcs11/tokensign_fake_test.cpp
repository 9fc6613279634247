// KCDSA signatures with a token key, on our fake module (SoftHSM2 has no
// KCDSA): what the token is given to sign must be what a KCDSA signer needs.
#include <OskelPKIX_QM.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/sign.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_p11.h"
#include "machine_fixture.h"
#include "p11_test_support.h"

namespace {

using ::testing::Contains;

constexpr char kModule[] = "C:\\Program Files\\Fake\\fakep11.dll";

std::span<const uint8_t> Span(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A software KCDSA key pair and its public value as a token holds it (big-endian, the width of p).
struct KcdsaKey {
  tarvok::OwnedBin pub, priv, params;
  std::vector<uint8_t> value;
  explicit KcdsaKey(int bits) {
    int32_t pBytes = bits / 8;
    if (KTO_CSP_GenerateParam(params.get(), 11, &pBytes) != 0 ||
        KTO_GenerateKeyPair(pub.get(), priv.get(), params.get(), 11, bits) != 0)
      return;
    ZRC_PKEY_PUBLICKEY* key = ZRC_PKEY_PublicKey_New();
    if (ZRC_PKEY_PublicKey_FromBinary(key, 11, pub.get()->data, int(pub.get()->length), nullptr) == 0) {
      value.resize(size_t(KTO_BigInt_GetByteLength(key->num1)));
      KTO_BigInt_GetByteArray(key->num1, value.data(), int(value.size()));
      std::reverse(value.begin(), value.end());
      // At the width of p, as a token holds it: one key in 256 has a leading zero byte.
      if (value.size() < size_t(pBytes)) value.insert(value.begin(), size_t(pBytes) - value.size(), 0);
    }
    ZRC_PKEY_PublicKey_Free(key);
  }
};

class Pkcs11TokenKcdsa : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_p11_reset();
    p11test::LinkModule(machine_, "C:\\Program Files\\Fake", "fakep11", nimbra::test::BuildLibDir() / "libfakep11.so");
    ctx_ = p11test::ContextFor(kModule);
    ASSERT_EQ(KTO_PKCS11_Initialize(ctx_.get()), 0) << ctx_->nLastError;
  }
  void TearDown() override { KTO_PKCS11_Finalize(ctx_.get()); }

  CK_OBJECT_HANDLE AddPublicKey(const std::vector<uint8_t>& value, std::span<const uint8_t> params) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = 9;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
                        {0x190, const_cast<uint8_t*>(params.data()), params.size()}};
    return fake_p11_add_object(t, 4);
  }

  nimbra::test::ScratchMachine machine_;
  std::unique_ptr<KTO_PKCS11_CTX> ctx_;
};

TEST_F(Pkcs11TokenKcdsa, TheTokenSignsTheHashOfZAndTheData) {
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    KcdsaKey key(bits);
    ASSERT_EQ(key.value.size(), size_t(bits / 8));
    ctx_->hPubKey = AddPublicKey(key.value, key.params.view());
    ctx_->hPrivKey = 7;
    const std::string data = "signed with a KCDSA token key";
    tarvok::OwnedBin in(Span(data));
    for (auto [id, mech] : {std::pair{21, "0x82"}, std::pair{22, "0x81"}, std::pair{27, "0x83"}}) {
      SCOPED_TRACE(id);
      fake_p11_take_log();
      tarvok::OwnedBin sig;
      ASSERT_EQ(KTO_GenSignature_PKCS11(sig.get(), ctx_.get(), in.get(), id, key.params.get()), 0)
          << ctx_->nLastError;
      EXPECT_THAT(p11test::Lines(fake_p11_take_log()), Contains(std::string("C_SignInit mech=") + mech + " key=7"));
      // A software signature over the token's input verifies over the data.
      unsigned long n = 0;
      const unsigned char* h = fake_p11_sign_input(&n);
      tarvok::OwnedBin hash(std::span<const uint8_t>(h, n)), soft;
      ASSERT_EQ(KTO_GenSignatureWithHash(soft.get(), key.priv.get(), key.pub.get(), key.params.get(), hash.get(), id),
                0);
      EXPECT_EQ(KTO_VerifySign(soft.get(), key.pub.get(), key.params.get(), in.get(), id), 0);
      // Verifying on the token builds the same input, with the key's own parameters.
      EXPECT_EQ(KTO_VerifySign_PKCS11(ctx_.get(), id, in.get(), sig.get()), 0) << ctx_->nLastError;
    }
  }
}

TEST_F(Pkcs11TokenKcdsa, PublicValuesBeyond2048BitsAndMissingKeysFail) {
  const std::string data = "x";
  tarvok::OwnedBin in(Span(data)), sig;
  KcdsaKey key(1024);
  ctx_->hPubKey = AddPublicKey(std::vector<uint8_t>(257, 0x11), key.params.view());
  EXPECT_EQ(KTO_GenSignature_PKCS11(sig.get(), ctx_.get(), in.get(), 21, key.params.get()), -1);
  ctx_->hPubKey = 0;  // no public key: the value cannot be exported
  EXPECT_EQ(KTO_GenSignature_PKCS11(sig.get(), ctx_.get(), in.get(), 21, key.params.get()), -1);
  unsigned long n = 0;
  fake_p11_sign_input(&n);
  EXPECT_EQ(n, 0u) << "nothing reached the token";
}

}  // namespace
