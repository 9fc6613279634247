// Signatures and keys: the published KCDSA vectors, KCDSA and DSA round trips,
// RSA against the openssl command line, RSA key transport, key objects.
#include <gtest/gtest.h>

#include <machine_fixture.h>

#include "tarvok_test_util.h"

using namespace tvtest;

namespace {

// Appends a DER length in its shortest form: 20 becomes 14, 129 becomes 81 81 and 257 becomes 82
// 01 01. Two length bytes are the most it writes, so n must not exceed 65535.
void PutLen(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
}

Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  PutLen(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Builds a DER INTEGER from an unsigned big-endian number, which must have at least one byte
// because c[0] is read. DER wants the shortest form that still reads as positive: 00 00 8f loses
// one zero and stays 00 8f, since dropping the second would make it negative.
Bytes Integer(const Bytes& bigEndian) {
  Bytes c = bigEndian;
  while (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) c.erase(c.begin());
  // A set top bit would mark the number as negative. The 128-byte p of kHas160 starts with d7, so
  // it gains a zero byte and is written with length 129.
  if (c[0] & 0x80) c.insert(c.begin(), 0);
  return Tlv(0x02, c);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// TTAK.KO-12.0001 test vectors as published in KISA's KCDSA validation
// report: domain, key, message and the signature (R, S) made with a fixed k.
struct KcdsaVector {
  int signId;
  const char *p, *q, *g, *y, *r, *s;
};

// A 1024-bit p with a 160-bit q; r is 20 bytes, the full length of a HAS-160 digest.
const KcdsaVector kHas160 = {
    KTO_SIGN_KCDSA_HAS160,
    "d7b9afc1 04f4d53f 737db88d 6bf77e12 cd7ec3d7 1cbe3cb7 4cd224bf f348154a fba6bfed 797044df c655dcc2 0c952c0e"
    "c43a97e1 ad67e687 d10729ca f622845d 162afca8 f0248cc4 12b3596c 4c5d3384 f7e25ee6 44ba87bb 09b164fb 465477b8"
    "7fdba5ea a400ffa0 925714ae 19464ffa cead3a97 50d12194 8ab2d8d6 5c82379f",
    "c3ddd371 7bf05b8f 8dd725c1 62f0b943 2c6f77fb",
    "50e414c7 a56892d1 ad633e42 d5cd8346 f2c09808 111c772c c30b0c54 4102c27e 7b5f9bec 57b9df2a 15312891 9d795e46"
    "652b2a07 2e1f2517 f2a3afff 5815253a aefe3572 4cfa1af6 afce3a6b 41e3d0e1 3bed0eff 54383c46 65e69b47 ba79bbc3"
    "339f86b9 be2b5889 4a18b201 afc41fe3 a0d93d31 25efda79 bc50dbbb 2c3ab639",
    "96dce0e7 b2f17009 3d9b51d2 ba782027 33b62c40 6d376975 8b3e0cbb a1ff6c78 727a3570 3cb6bc24 76c3c293 743dfee9"
    "4aa4b9ef a9a17fa6 bf790ac2 5a82c615 23f50aba ac7b6464 7eb15c95 7b07f5ed 7d467243 089f7469 5cd58fbf 57920cc0"
    "c05d4582 9c0a8161 b943f184 51845760 ed096540 e78aa975 0b03d024 48cbf8de",
    "8f996a98 eda57cc8 d88aa6ff dfaea22f 39d7fa8a",
    "541f7dc4 f92c65eb 7f63b6b4 f22177f1 ee2cf339",
};

// A 2048-bit p with a 256-bit q and a 32-byte r. With its leading zero p takes 257 bytes, so
// encoding this domain also uses the two-byte length form in PutLen.
const KcdsaVector kSha256 = {
    KTO_SIGN_KCDSA_SHA256,
    "f4119d06 45045e98 3045e27e 74ec6352 81ed1d9d 3a7053ff e519994b 98671be7 3f044683 6904aea9 b853aa32 a46169cc"
    "4d0106d7 da4b16be 41b5853d 31df183f 4fd3b8f9 81b94269 312fef6f 15ee9e1f da146179 a91daa7e b855d6a8 425fbbab"
    "501c525f 733e0bc2 d3371370 a93b34bf 633d7e8d efa5601f 233a69ac 91050162 f33d57fd bb3fa870 5a4b59a9 76bb4847"
    "8ce6ef8e 170d91f1 9cd36e17 d006855e e6616301 ff9b3c3f 291c3db9 132cebcb 786582a7 5c027bd1 8e568d92 979b0d33"
    "f571871a ca50755b a13a2d66 d7bcaa6c 53767bc7 c25a9967 c033af3a 34b23070 c11b43e6 ceb1c584 7f69db51 f069fb57"
    "5e88dacf d264970b 0b4bdaaa c55ed467",
    "dedc989a d0f984cd 4d3e54bf aebc2dd1 de19152c 49aa526d da4cab54 879ffb2d",
    "cf565bc4 f9628539 bf780966 2cc58dfe 6e8243de e7c3af77 abc65dec 969b77be 8871afa3 4498d376 11c854e0 03c8928c"
    "11c3f27c 18ba1a09 b0628bae d37dc3e9 83026ae7 17cda927 829a7f7b 5aa1aa6c e0112880 61ebeb69 2c7d6843 46c1878c"
    "c4a45067 eb927494 dd3202d6 c8fba6b3 8352d407 858ad3aa 19b3e09f 2b75c849 df191568 0b8d4a35 c0ead2da 4436432f"
    "cdcbbcc4 3b74d12f 266f4ae0 2d2e5538 530ec3ce 15f719d4 e86fdca8 892e0cfd f3e08d40 761b6d65 0b59e132 082bfdff"
    "64106e9b 85501a5c 7a63b85d da266923 cb5703b7 34f0a14c ab930343 0b4a9fc8 66da806a dad3da65 06fc2e32 5a12220f"
    "9593c2e5 f9f00358 5af63940 bb687369",
    "0a78a3c3 376c7169 7c6afc13 dde77bfd bb755517 f2b5ce76 1955d536 5b0e76eb 3ebfacd6 b3514c1d d64b0269 533790c3"
    "72380efc 9bab77f2 55d476a1 3262dd53 8b76c880 bceeade5 989cb259 2692c37c 6dc48bc8 1b556790 88f19fe1 edcaccd7"
    "0f40abd0 79d16f59 1bcce2b3 59151240 df6a5adc 1a8c4e17 e2b78b5a 422f9d5d 7797320e e843e079 5ea691d8 358136d7"
    "71afc16f cdb33c7f 4aa12e6e e47d7ed2 7fd77fd6 6e3c11a2 157a21e5 74cd3281 0f51a74c a2a93a33 b3e5579e 9a1efb06"
    "a006133f ff64af12 230f252b cd40174d abac5120 e01a7578 6d964859 5360bce3 71015ef6 f4ebd843 304d1bf2 a7b763a8"
    "788c4f7f 206da4ec 2e5171dc eeb24fb7",
    "11767369 438be94c 930e9d34 4856057b 65818275 f7fb1efa f248e71f 4af981b7",
    "c2d57c58 8bb2a3f3 cf705162 564b6660 d28a88f9 c732603b 447bf1b1 5801016c",
};

const char* kMessage = "This is a test message for KCDSA usage!";

// The domain is a SEQUENCE of the three INTEGERs p, q and g, in that order.
Bytes Domain(const KcdsaVector& v) { return Tlv(0x30, Concat({Integer(Hex(v.p)), Integer(Hex(v.q)), Integer(Hex(v.g))})); }
// R is a digest and not a number, so it goes into a BIT STRING, where leading zeros survive; the 0
// in front is the count of unused bits. S is a number and is written as an INTEGER. A 20-byte R
// thus starts 03 15 00.
Bytes Signature(const Bytes& r, const Bytes& s) { return Tlv(0x30, Concat({Tlv(0x03, Concat({{0}, r})), Integer(s)})); }

// Returns the library's code unchanged so that callers can tell a mismatch from other errors. With
// hash null the library digests the data itself; otherwise the record carries the ready digest.
// The record holds only pointers to the local Bins, which stay alive until the call returns.
int Verify(const Bytes& sig, const Bytes& data, const Bytes& pub, const Bytes& domain, int id, const Bytes* hash = nullptr) {
  Bin s(sig), d(data), k(pub), dp(domain), h(hash ? *hash : Bytes{});
  KTO_KCDSA_PARAM rec{&dp, &k, hash ? &h : nullptr};
  return KTO_CSP_VerifySignature(&s, &d, &k, id, &rec);
}

}  // namespace

TEST(TarvokKcdsa, PublishedVectorsVerify) {
  for (const KcdsaVector* v : {&kHas160, &kSha256}) {
    const Bytes domain = Domain(*v), pub = Integer(Hex(v->y));
    const Bytes sig = Signature(Hex(v->r), Hex(v->s));
    EXPECT_EQ(Verify(sig, Str(kMessage), pub, domain, v->signId), 0) << v->signId;
    // A changed message, a changed S, or the other digest all fail.
    EXPECT_EQ(Verify(sig, Str("This is a test message for KCDSA usage?"), pub, domain, v->signId), KTO_ERR_CSP_VERIFY);
    Bytes s2 = Hex(v->s);
    // Flips the lowest bit of S, for example 39 to 38 in the HAS-160 vector. The encoding stays
    // well formed and equally long, so the failure must come from the signature check and not from
    // parsing.
    s2.back() ^= 1;
    EXPECT_EQ(Verify(Signature(Hex(v->r), s2), Str(kMessage), pub, domain, v->signId), KTO_ERR_CSP_VERIFY);
    // Only a nonzero result is required here, so the test does not fix which error a wrong digest
    // id produces.
    EXPECT_NE(Verify(sig, Str(kMessage), pub, domain, KTO_SIGN_KCDSA_SHA1), 0);
  }
}

TEST(TarvokKcdsa, ZIsTheLowBlockOfTheDigestsInputAndTheHashCanBeGiven) {
  const Bytes domain = Domain(kHas160), pub = Integer(Hex(kHas160.y));
  Bin p(pub), dp(domain), z;
  ASSERT_EQ(KTO_CSP_KCDSA_ComputeZ(&z, 0, &p, &dp), 0);
  const Bytes y = Hex(kHas160.y);
  // y is 128 bytes in big-endian order, so its low 64 bytes, one HAS-160 block, are bytes 64 to
  // 127.
  EXPECT_EQ(z.bytes(), Bytes(y.end() - 64, y.end()));
  // H = HAS-160(Z || M), handed in ready: the same signature verifies.
  Bytes zm = z.bytes();
  for (char c : std::string(kMessage)) zm.push_back(static_cast<uint8_t>(c));
  Bin in(zm), h;
  ASSERT_EQ(KTO_CSP_Hash(&h, &in, KTO_DIGEST_HAS160), 0);
  Bytes hash = h.bytes();
  // The data is left empty on purpose: the signature can verify only if the digest handed in is
  // really the one used.
  EXPECT_EQ(Verify(Signature(Hex(kHas160.r), Hex(kHas160.s)), {}, pub, domain, KTO_SIGN_KCDSA_HAS160, &hash), 0);
}

TEST(TarvokKcdsa, GeneratedKeysSignAndVerifyWithEveryDigest) {
  Bin params;
  // The size is given in bytes, so 128 asks for a 1024-bit p, and GetKeyLength below reports it in
  // the same unit.
  const int32_t pBytes = 128;
  ASSERT_EQ(KTO_CSP_GenerateParam(&params, KTO_KEY_KCDSA, &pBytes), 0);
  int bytes = 0;
  ASSERT_EQ(KTO_CSP_GetKeyLength(&bytes, KTO_KEY_KCDSA, &params, nullptr), 0);
  EXPECT_EQ(bytes, 128);
  // The first two fields are the size and exponent that the RSA test fills in. They stay 0 here
  // because the size of a KCDSA key follows from the domain in params.
  KTO_KEYGEN_PARAM kg{0, 0, &params};
  Bin priv, pub;
  ASSERT_EQ(KTO_CSP_GenerateKeyPair(&priv, &pub, KTO_KEY_KCDSA, &kg), 0);
  Bin data(Str("signed text"));
  for (int id : {21, 22, 27, 28, 29}) {
    // Signing needs the public key as well as the private one, because the digest covers Z, which
    // is taken from y, ahead of the message.
    KTO_KCDSA_PARAM rec{&params, &pub, nullptr};
    Bin sig;
    // KCDSA receives the message itself, unlike the DSA and RSA tests below, which pass a digest
    // computed beforehand.
    ASSERT_EQ(KTO_CSP_ComputeSignature(&sig, &data, &priv, id, &rec), 0) << id;
    EXPECT_EQ(KTO_CSP_VerifySignature(&sig, &data, &pub, id, &rec), 0) << id;
    Bin other(Str("signed texT"));
    EXPECT_EQ(KTO_CSP_VerifySignature(&sig, &other, &pub, id, &rec), KTO_ERR_CSP_VERIFY) << id;
  }
  // A record without a domain and no record at all must give the same error.
  KTO_KCDSA_PARAM noDomain{nullptr, &pub, nullptr};
  Bin sig;
  EXPECT_EQ(KTO_CSP_ComputeSignature(&sig, &data, &priv, 22, &noDomain), KTO_ERR_CSP_DOMAIN);
  EXPECT_EQ(KTO_CSP_ComputeSignature(&sig, &data, &priv, 22, nullptr), KTO_ERR_CSP_DOMAIN);
}

TEST(TarvokDsa, GeneratedKeysSignAndVerify) {
  Bin params, priv, pub, digest, sig;
  // With no size given the library picks its own default for DSA.
  ASSERT_EQ(KTO_CSP_GenerateParam(&params, KTO_KEY_DSA, nullptr), 0);
  KTO_KEYGEN_PARAM kg{0, 0, &params};
  ASSERT_EQ(KTO_CSP_GenerateKeyPair(&priv, &pub, KTO_KEY_DSA, &kg), 0);
  Bin data(Str("dsa data"));
  ASSERT_EQ(KTO_CSP_Hash(&digest, &data, KTO_DIGEST_SHA1), 0);
  // The input is the finished SHA-1 digest, not the text. No record is passed, so the domain
  // reaches neither this call nor the verification as a separate argument.
  ASSERT_EQ(KTO_CSP_ComputeSignature(&sig, &digest, &priv, KTO_SIGN_DSA_SHA1, nullptr), 0);
  EXPECT_EQ(KTO_CSP_VerifySignature(&sig, &digest, &pub, KTO_SIGN_DSA_SHA1, nullptr), 0);
  // Changes one bit in place; the digest keeps its 20 bytes, so the result is a failed
  // verification and not a length error.
  digest.get()->data[0] ^= 1;
  EXPECT_EQ(KTO_CSP_VerifySignature(&sig, &digest, &pub, KTO_SIGN_DSA_SHA1, nullptr), KTO_ERR_CSP_VERIFY);
}

// Makes a fresh 1024-bit key pair with openssl for each test, since gtest builds a new fixture
// object every time. The PEM files serve the command line, and the DER bytes in priv_ and pub_
// serve the library, so both sides work with the same key.
class TarvokRsa : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunCli({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", Path("key.pem")}), 0);
    // Without -traditional, OpenSSL 3 would wrap the key in PKCS #8; this option gives the bare
    // PKCS #1 RSAPrivateKey.
    ASSERT_EQ(RunCli({"openssl", "rsa", "-in", Path("key.pem"), "-outform", "DER", "-traditional", "-out", Path("key.der")}), 0);
    // Writes the PKCS #1 form, just modulus and exponent, whereas -pubout below adds the algorithm
    // identifier that the -pubin and -verify options expect.
    ASSERT_EQ(RunCli({"openssl", "rsa", "-in", Path("key.pem"), "-RSAPublicKey_out", "-outform", "DER", "-out", Path("pub.der")}), 0);
    ASSERT_EQ(RunCli({"openssl", "rsa", "-in", Path("key.pem"), "-pubout", "-out", Path("pub.pem")}), 0);
    priv_ = ReadFile(dir_.path() / "key.der");
    pub_ = ReadFile(dir_.path() / "pub.der");
    // A fatal failure in SetUp keeps gtest from running the test body, so no test starts with an
    // empty key.
    ASSERT_FALSE(priv_.empty());
    ASSERT_FALSE(pub_.empty());
  }
  std::string Path(const char* name) const { return (dir_.path() / name).string(); }
  nimbra::test::TempDir dir_;
  Bytes priv_, pub_;
};

TEST_F(TarvokRsa, SignaturesAgreeWithOpensslDgst) {
  const Bytes data = Str("RSA signed content");
  WriteFile(dir_.path() / "data", data);
  const std::tuple<int, int, const char*> algs[] = {{KTO_SIGN_RSA_MD5, KTO_DIGEST_MD5, "-md5"},
                                                     {KTO_SIGN_RSA_SHA1, KTO_DIGEST_SHA1, "-sha1"},
                                                     {KTO_SIGN_RSA_SHA256, KTO_DIGEST_SHA256, "-sha256"},
                                                     {KTO_SIGN_RSA_SHA512, KTO_DIGEST_SHA512, "-sha512"}};
  for (auto [id, digestId, flag] : algs) {
    Bin d(data), md, k(priv_), sig, p(pub_);
    ASSERT_EQ(KTO_CSP_Hash(&md, &d, digestId), 0);
    ASSERT_EQ(KTO_CSP_ComputeSignature(&sig, &md, &k, id, nullptr), 0) << flag;
    WriteFile(dir_.path() / "sig", sig.bytes());
    // openssl digests the data file on its own and looks for the digest's identifier inside the
    // signature, so this passes only if the library signed the right digest under the right
    // algorithm.
    EXPECT_EQ(RunCli({"openssl", "dgst", flag, "-verify", Path("pub.pem"), "-signature", Path("sig"), Path("data")}), 0) << flag;
    // And the other way: the command line signs, we verify.
    ASSERT_EQ(RunCli({"openssl", "dgst", flag, "-sign", Path("key.pem"), "-out", Path("sig2"), Path("data")}), 0);
    Bin sig2(ReadFile(dir_.path() / "sig2"));
    EXPECT_EQ(KTO_CSP_VerifySignature(&sig2, &md, &p, id, nullptr), 0) << flag;
    md.get()->data[0] ^= 1;
    EXPECT_EQ(KTO_CSP_VerifySignature(&sig2, &md, &p, id, nullptr), KTO_ERR_CSP_VERIFY) << flag;
  }
  // MD2 has no peer left in OpenSSL 3: a round trip, and the digest length is checked.
  Bin d(data), md, k(priv_), sig, p(pub_);
  ASSERT_EQ(KTO_CSP_Hash(&md, &d, KTO_DIGEST_MD2), 0);
  ASSERT_EQ(KTO_CSP_ComputeSignature(&sig, &md, &k, KTO_SIGN_RSA_MD2, nullptr), 0);
  EXPECT_EQ(KTO_CSP_VerifySignature(&sig, &md, &p, KTO_SIGN_RSA_MD2, nullptr), 0);
  // d holds the 18 bytes of text and not a digest. SHA-1 signatures need exactly 20 bytes, so the
  // call is refused before a signature is made.
  EXPECT_EQ(KTO_CSP_ComputeSignature(&sig, &d, &k, KTO_SIGN_RSA_SHA1, nullptr), KTO_ERR_CSP_ARG);
  EXPECT_EQ(KTO_CSP_ComputeSignature(&sig, &md, &k, 16, nullptr), KTO_ERR_CSP_SIGN_ID);
}

TEST_F(TarvokRsa, RawSignatureIsPkcs1TypeOneOverTheBytes) {
  const Bytes block = Str("twenty raw bytes....");
  Bin in(block), k(priv_), sig;
  ASSERT_EQ(KTO_CSP_ComputeSignature(&sig, &in, &k, KTO_SIGN_RSA_RAW, nullptr), 0);
  WriteFile(dir_.path() / "sig", sig.bytes());
  std::string recovered;
  // verifyrecover without a digest option strips the type 1 padding and returns what was inside.
  // Had the library put a digest identifier in front, the recovered text would be longer than the
  // 20 bytes signed.
  ASSERT_EQ(RunCli({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", Path("pub.pem"), "-in", Path("sig")}, &recovered), 0);
  EXPECT_EQ(recovered, std::string(block.begin(), block.end()));
}

TEST_F(TarvokRsa, KeyTransportBothSchemesWithOpenssl) {
  const Bytes secret = Str("0123456789abcdef");
  WriteFile(dir_.path() / "secret", secret);
  // Ours encrypts, the command line decrypts (PKCS #1 v1.5 and OAEP).
  for (int scheme : {KTO_RSA_SCHEME_PKCS1, KTO_RSA_SCHEME_OAEP}) {
    Bin in(secret), p(pub_), ct;
    ASSERT_EQ(KTO_CSP_PublicEncrypt(&ct, &in, &p, scheme, nullptr), 0);
    WriteFile(dir_.path() / "ct", ct.bytes());
    std::vector<std::string> args = {"openssl", "pkeyutl", "-decrypt", "-inkey", Path("key.pem"), "-in", Path("ct")};
    // pkeyutl uses PKCS #1 v1.5 padding unless told otherwise, so only OAEP needs an option.
    if (scheme == KTO_RSA_SCHEME_OAEP) args.insert(args.end(), {"-pkeyopt", "rsa_padding_mode:oaep"});
    std::string plain;
    ASSERT_EQ(RunCli(args, &plain), 0) << scheme;
    EXPECT_EQ(plain, "0123456789abcdef");
  }
  // The command line encrypts, ours decrypts.
  ASSERT_EQ(RunCli({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", Path("pub.pem"), "-in", Path("secret"), "-out", Path("ct2")}), 0);
  Bin ct(ReadFile(dir_.path() / "ct2")), k(priv_), out;
  ASSERT_EQ(KTO_CSP_PrivateDecrypt(&out, &ct, &k, KTO_RSA_SCHEME_PKCS1, nullptr), 0);
  EXPECT_EQ(out.bytes(), secret);
  // The ciphertext was padded with v1.5, so the OAEP check fails after the RSA step and is
  // reported as a decryption error. An unknown scheme number, as in the next call, has an error of
  // its own.
  EXPECT_EQ(KTO_CSP_PrivateDecrypt(&out, &ct, &k, KTO_RSA_SCHEME_OAEP, nullptr), KTO_ERR_CSP_DECRYPT);
  EXPECT_EQ(KTO_CSP_PrivateDecrypt(&out, &ct, &k, 2, nullptr), KTO_ERR_CSP_SCHEME);
  Bin junk(Str("not a key"));
  // ct merely serves as input here. Its 128 bytes are too many for v1.5 padding under a 1024-bit
  // key, which takes 117 at most, yet the expected code is the one for the unreadable key.
  EXPECT_EQ(KTO_CSP_PublicEncrypt(&out, &ct, &junk, KTO_RSA_SCHEME_PKCS1, nullptr), KTO_ERR_CSP_KEY);
}

TEST_F(TarvokRsa, KeyObjectsHoldModulusAndExponentLeastSignificantFirst) {
  std::string text;
  ASSERT_EQ(RunCli({"openssl", "rsa", "-in", Path("key.pem"), "-noout", "-modulus"}, &text), 0);
  // The tool prints Modulus= followed by the hex digits, most significant first.
  Bytes modulus = Hex(text.substr(text.find('=') + 1));
  ZRC_PKEY_PUBLICKEY* key = ZRC_PKEY_PublicKey_New();
  ASSERT_EQ(ZRC_PKEY_PublicKey_FromBinary(key, KTO_KEY_RSA, pub_.data(), static_cast<int>(pub_.size()), nullptr), 0);
  ASSERT_EQ(KTO_BigInt_GetByteLength(key->num1), 128);
  Bytes le(128);
  ASSERT_EQ(KTO_BigInt_GetByteArray(key->num1, le.data(), 128), 0);
  // The array comes back least significant byte first, so it is reversed before being compared
  // with the big-endian modulus.
  EXPECT_EQ(Bytes(le.rbegin(), le.rend()), modulus);
  // 65537 is 01 00 01, the exponent openssl uses by default, so three bytes are enough.
  EXPECT_EQ(KTO_BigInt_GetByteLength(key->num2), 3);  // 65537
  unsigned char buf[512];
  // len goes in as the room in buf and comes back as the number of bytes written, so it has to be
  // set again before each call.
  int len = sizeof(buf);
  ASSERT_EQ(ZRC_PKEY_PublicKey_ToBinary(key, buf, &len), 0);
  EXPECT_EQ(Bytes(buf, buf + len), pub_) << "the encoding comes back unchanged";
  // The encoding of a 1024-bit key with this exponent takes about 140 bytes, so room for 10 must
  // be refused with the buffer error.
  len = 10;
  EXPECT_EQ(ZRC_PKEY_PublicKey_ToBinary(key, buf, &len), KTO_ERR_CSP_BUFFER);
  ZRC_PKEY_PublicKey_Free(key);
  int bytes = 0;
  Bin p(pub_);
  // Here the length is read from the key with no parameters given; the KCDSA test does the reverse
  // and passes parameters without a key.
  ASSERT_EQ(KTO_CSP_GetKeyLength(&bytes, KTO_KEY_RSA, nullptr, &p), 0);
  EXPECT_EQ(bytes, 128);
}

TEST(TarvokRsaKeys, GeneratedPairIsReadByOpenssl) {
  nimbra::test::TempDir dir;
  // The size is in bytes, so 128 means a 1024-bit modulus; 65537 is the public exponent, and RSA
  // has no domain to pass.
  KTO_KEYGEN_PARAM kg{128, 65537, nullptr};
  Bin priv, pub;
  ASSERT_EQ(KTO_CSP_GenerateKeyPair(&priv, &pub, KTO_KEY_RSA, &kg), 0);
  WriteFile(dir.path() / "k.der", priv.bytes());
  std::string text;
  // -check makes openssl test that the primes, exponents and modulus belong together, which goes
  // further than parsing the DER.
  ASSERT_EQ(RunCli({"openssl", "rsa", "-inform", "DER", "-in", (dir.path() / "k.der").string(), "-check", "-noout"}, &text), 0);
  EXPECT_NE(text.find("RSA key ok"), std::string::npos);
  // Kind 7 names no key type, so the call fails even though the record is a valid one for RSA.
  EXPECT_EQ(KTO_CSP_GenerateKeyPair(&priv, &pub, 7, &kg), KTO_ERR_CSP_KEY_KIND);
}
