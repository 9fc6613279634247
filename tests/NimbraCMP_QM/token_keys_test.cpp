// Token key pairs of the CMP operations on SoftHSM2 and the token callbacks:
// the encoded public keys match what pkcs11-tool reads, signatures verify
// with openssl, openssl's encryption opens through the decryption callback.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <tarvok/mem.h>

#include "cmp_keys/callbacks.h"
#include "cmp_keys/media_keys.h"
#include "softhsm_support.h"

namespace {

using namespace nimbra::cmp;

// Bits of a DER RSAPublicKey, 0 when it is not one.
int RsaBits(const KTO_BIN& der) {
  // d2i_PublicKey moves the pointer it is given past the bytes it reads, so it gets a copy and
  // der.data keeps pointing at the start of the buffer its owner must still reset.
  const unsigned char* p = der.data;
  EVP_PKEY* k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.length));
  int bits = k ? EVP_PKEY_get_bits(k) : 0;
  // EVP_PKEY_free accepts null, so the failed parse needs no branch of its own.
  EVP_PKEY_free(k);
  return bits;
}

// Inside this namespace the fixture's name hides the toolkit's own TokenKeys, which is why the
// first test spells out nimbra::cmp::TokenKeys for its key set.
class TokenKeys : public Pkcs11SoftHsm {
 protected:
  std::string Path(const std::string& n) { return (work_.path() / n).string(); }
  // The toolkit's public key and the token's own copy of it, both as PEM text.
  std::string OurPem(const KTO_BIN& pub, const std::string& name) {
    WriteFile(Path(name + ".der"), std::string(reinterpret_cast<char*>(pub.data), pub.length));
    // The toolkit's DER is a bare RSAPublicKey, which openssl reads only with -RSAPublicKey_in;
    // -pubout rewrites it as the general public key form. The result is the path of the PEM file,
    // not its text, because later openssl commands take it as a key file.
    EXPECT_EQ(0, Peer({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", Path(name + ".der"), "-pubout",
                       "-out", Path(name + ".pem")}));
    return Path(name + ".pem");
  }
  // Unlike OurPem this returns the PEM text itself. Both sides are written by openssl in the same
  // form, so equal keys give equal strings.
  std::string TokenPem(const KTO_BIN& id, const std::string& name) {
    std::string hex;
    char b[3];
    // The comma keeps both steps in the loop body. Each byte becomes two digits with its leading
    // zero, 0x0a giving "0a", and b has room for those and the terminator.
    for (uint32_t i = 0; i < id.length; ++i) snprintf(b, sizeof b, "%02x", id.data[i]), hex += b;
    EXPECT_EQ(0, Peer(Tool({"--read-object", "--type", "pubkey", "--id", hex, "-o", Path(name + ".tok")})));
    EXPECT_EQ(0, Peer({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", Path(name + ".tok"), "-out",
                       Path(name + ".tok.pem")}));
    return ReadFile(Path(name + ".tok.pem"));
  }
};

TEST_F(TokenKeys, ReRequestKeysMatchTheTokenAndTheCallbacksUseThem) {
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  TokenKeyRequest req;
  req.token = &ctx;
  nimbra::cmp::TokenKeys keys;
  int code = 0;
  char text[1024] = {};
  ASSERT_EQ(0, MakeTokenKeys(req, keys, &code, text)) << code << " " << text;
  EXPECT_EQ(1024, RsaBits(*keys.signPublic.get()));
  EXPECT_EQ(20u, keys.random.view().size());
  EXPECT_EQ(kAlgRsa, keys.kmKeyID);
  std::string signPem = OurPem(*keys.signPublic.get(), "sign");
  EXPECT_EQ(ReadFile(signPem), TokenPem(*keys.signId.get(), "sign"));

  std::string data = "request body";
  // in only borrows the string's bytes, so data must outlive the call and in is not reset; sig
  // starts empty, is filled by the callback and is released below.
  KTO_BIN in{uint32_t(data.size()), reinterpret_cast<unsigned char*>(data.data())}, sig{};
  ASSERT_EQ(0, signPKCS11_callback(&sig, &in, 7, 1));
  EXPECT_EQ(ctx.hPubKey, Keys().signPub);
  WriteFile(Path("data"), data);
  WriteFile(Path("sig"), std::string(reinterpret_cast<char*>(sig.data), sig.length));
  EXPECT_EQ(0, Peer({"openssl", "dgst", "-sha256", "-verify", signPem, "-signature", Path("sig"), Path("data")}));
  KTO_BIN_Reset(&sig);

  std::string secret = "wrapped key";
  WriteFile(Path("msg"), secret);
  // With no padding option pkeyutl encrypts RSA with PKCS #1 v1.5, so the decryption callback has
  // to undo that padding to give back the same secret.
  ASSERT_EQ(0, Peer({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", OurPem(*keys.kmPublic.get(), "km"), "-in",
                     Path("msg"), "-out", Path("ct")}));
  std::string ct = ReadFile(Path("ct"));
  KTO_BIN cipher{uint32_t(ct.size()), reinterpret_cast<unsigned char*>(ct.data())}, plain{};
  ASSERT_EQ(0, decryptPKCS11_callback(&plain, &cipher));
  EXPECT_EQ(secret, std::string(reinterpret_cast<char*>(plain.data), plain.length));
  KTO_BIN_Reset(&plain);
}

struct PairCase {
  const char* name;
  // size is in bits, or KTO_CMP_SIZE_PROFILE to let the CA algorithm decide: the table expects
  // 2048 for caAlg 1 and 1024 for caAlg 5.
  int caAlg, keyAlg, size;
  bool withKcdsaEntry, nulls;
  int result;
  int bits;  // of the made key when result is 0
};

class KeyPairCallback : public TokenKeys, public ::testing::WithParamInterface<PairCase> {};

TEST_P(KeyPairCallback, AnswersAsTheTableSays) {
  const PairCase& c = GetParam();
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  ResetTokenState(&ctx);
  KTO_BIN pub{}, params{}, id{}, caParams{}, kcdsa{};
  KTO_BIN_Set(&kcdsa, BuiltInKcdsaParams().data(), uint32_t(BuiltInKcdsaParams().size()));
  // Both choices of the second entry carry the same parameters, so only its kind number, 5 or 2,
  // differs between cases. The list points at kcdsa, which must stay filled until the callback
  // returns.
  KTO_CMP_KEY_PARAM list[4] = {{1, nullptr}, {c.withKcdsaEntry ? 5 : 2, &kcdsa}, {0, nullptr}, {0, nullptr}};
  unsigned long h1 = 0, h2 = 0;
  // The null case drops just the first handle pointer and keeps every other argument, so a refusal
  // can be put down to that pointer.
  int rc = c.nulls ? genKeyPairPKCS11_callback(&ctx, &pub, &params, &id, nullptr, &h2, c.caAlg, c.size, list,
                                               c.keyAlg, &caParams, nullptr, 1)
                   : genKeyPairPKCS11_callback(&ctx, &pub, &params, &id, &h1, &h2, c.caAlg, c.size, list, c.keyAlg,
                                               &caParams, nullptr, 1);
  EXPECT_EQ(c.result, rc);
  if (rc == 0) {
    EXPECT_EQ(c.bits, RsaBits(pub));
    EXPECT_NE(0u, Keys().signPriv);
    EXPECT_GT(id.length, 0u);
  }
  // The checks above are EXPECTs, which do not leave the test, so this runs for refused cases too;
  // buffers never filled are still in their zeroed state.
  for (KTO_BIN* b : {&pub, &params, &id, &caParams, &kcdsa}) KTO_BIN_Reset(b);
}

// Each row's name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyPairCallback,
    ::testing::Values(PairCase{"ProfileSizeRsaCa", 1, 1, KTO_CMP_SIZE_PROFILE, false, false, 0, 2048},
                      PairCase{"ProfileSizeKcdsaCa", 5, 1, KTO_CMP_SIZE_PROFILE, false, false, 0, 1024},
                      PairCase{"AskedSize", 1, 1, 1024, false, false, 0, 1024},
                      PairCase{"KeyAlgorithmThree", 5, 3, 1024, false, false, kErrKeyType, 0},
                      PairCase{"KeyAlgorithmThreeRsaCa", 1, 3, 1024, false, false, kErrKeyType, 0},
                      PairCase{"KcdsaWithoutAKindFiveEntry", 1, 5, 1024, false, false, kErrBadInput, 0},
                      PairCase{"NullHandle", 1, 1, 1024, false, true, kErrBadInput, 0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(TokenKeys, CallbacksRefuseNullsWithoutWritingAndBuiltInParametersAreAValidSet) {
  KTO_BIN data{};
  EXPECT_EQ(kErrBadInput, signPKCS11_callback(nullptr, &data, 7, 1));
  EXPECT_EQ(kErrBadInput, signPKCS11_callback(&data, nullptr, 7, 1));
  EXPECT_EQ(kErrBadInput, decryptPKCS11_callback(nullptr, &data));
  // p of 1,024 bits, q of 160 dividing p - 1, g of order q.
  auto der = BuiltInKcdsaParams();
  ASSERT_EQ(290u, der.size());
  const unsigned char* p = der.data();
  EVP_PKEY* dsa = d2i_KeyParams(EVP_PKEY_DSA, nullptr, &p, long(der.size()));
  ASSERT_NE(nullptr, dsa);
  BIGNUM *P = nullptr, *Q = nullptr, *G = nullptr;
  // The BIGNUM pointers start null, so each call allocates a new number that the test owns and
  // frees at the end.
  ASSERT_TRUE(EVP_PKEY_get_bn_param(dsa, "p", &P) && EVP_PKEY_get_bn_param(dsa, "q", &Q) &&
              EVP_PKEY_get_bn_param(dsa, "g", &G));
  EXPECT_EQ(1024, BN_num_bits(P));
  EXPECT_EQ(160, BN_num_bits(Q));
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* r = BN_new();
  BIGNUM* pm1 = BN_dup(P);
  // The subtraction works on a copy because P itself is still needed as the modulus and for the
  // prime check.
  BN_sub_word(pm1, 1);
  BN_mod(r, pm1, Q, bn);
  EXPECT_TRUE(BN_is_zero(r));
  // A result of one means the order of G divides Q; with Q prime, as checked below, that order can
  // only be 1 or Q.
  BN_mod_exp(r, G, Q, P, bn);
  EXPECT_TRUE(BN_is_one(r));
  // BN_check_prime returns 1 for a prime, 0 for a composite and -1 on error, so a plain truth test
  // would let an error pass.
  EXPECT_EQ(1, BN_check_prime(P, bn, nullptr));
  EXPECT_EQ(1, BN_check_prime(Q, bn, nullptr));
  BN_free(r);
  BN_free(pm1);
  BN_CTX_free(bn);
  BN_free(P);
  BN_free(Q);
  BN_free(G);
  EVP_PKEY_free(dsa);
}

}  // namespace
