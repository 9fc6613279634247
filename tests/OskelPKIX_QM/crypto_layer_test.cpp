// The PKI core's crypto layer: id tables, the cipher record's IV and padding
// rules, the MAC swap and retry, key pairs, raw public keys and signatures,
// each with the layer's result codes and output resets.
#include <gtest/gtest.h>

#include <OskelPKIX_QM.h>
#include <machine_fixture.h>

#include "tarvok_test_util.h"

using namespace tvtest;

namespace {

// A buffer that already holds bytes, to show that a failing call empties it.
struct Filled : Bin {
  // A call that leaves its output alone keeps the word stale, and one that resets it leaves a null
  // data pointer. The tests tell the two apart that way.
  Filled() : Bin(Str("stale")) {}
};

}  // namespace

TEST(OskelCryptoIds, SignatureAndDigestTables) {
  // Pairs of signature id and digest id. Several signature ids share digest 3, and id 9 gives 0,
  // which means no digest step. An unknown id gives -1, so 0 and -1 must not be treated alike.
  const int digestOf[][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 6}, {5, 7}, {6, 8}, {9, 0}, {15, 3}, {16, 3}, {21, 3},
                             {22, 4}, {23, 3}, {24, 4}, {27, 6}, {28, 7}, {29, 8}, {7, -1}, {30, -1}, {0, -1}};
  for (auto [id, digest] : digestOf) EXPECT_EQ(KTO_GetDigestAlgFromSignAlg(id), digest) << id;

  struct Row {
    int digest, kind, sign;
  };
  // The way back needs the key kind as well: digest 3 leads to 3, 15, 16, 21 or 23 for kinds 1, 3,
  // 5, 11 and 12. It is no exact inverse, since digests 5 and 0 both give id 9 for kind 1. A pair
  // without an algorithm gives -1.
  const Row rows[] = {{1, 1, 1},   {2, 1, 2},   {3, 1, 3},   {6, 1, 4},   {7, 1, 5},  {8, 1, 6},   {5, 1, 9},
                      {0, 1, 9},   {3, 11, 21}, {4, 11, 22}, {6, 11, 27}, {7, 11, 28}, {8, 11, 29}, {2, 11, -1},
                      {3, 3, 15},  {4, 3, -1},  {3, 5, 16},  {6, 5, -1},  {3, 12, 23}, {4, 12, 24}, {6, 12, -1},
                      {3, 2, -1},  {3, 0, -1}};
  for (const auto& r : rows) EXPECT_EQ(KTO_GetSignAlgFromDigestIDnKeyID(r.digest, r.kind), r.sign) << r.digest << "," << r.kind;
}

TEST(OskelCryptoDigest, HashAndMakeDigest) {
  Bin in(Str("abc")), out;
  ASSERT_EQ(KTO_Hash(&out, &in, 6), 0);
  EXPECT_EQ(ToHex(out.bytes()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Filled f;
  // Digest id 5 is not computed here. The call fails and also empties the output, so an old digest
  // cannot be mistaken for a new one.
  EXPECT_EQ(KTO_Hash(&f, &in, 5), -2);
  EXPECT_EQ(f.get()->data, nullptr);

  Bin md;
  ASSERT_EQ(KTO_MakeDigest(&md, &in, 22), 0) << "signature id 22 digests with HAS-160";
  EXPECT_EQ(ToHex(md.bytes()), "975e810488cf2a3d49838478124afce4b1c78804");
  Filled untouched;
  // Id 9 maps to digest 0, so the call succeeds without touching the output. A caller cannot tell
  // from the return value alone that a digest was made.
  EXPECT_EQ(KTO_MakeDigest(&untouched, &in, 9), 0) << "no digest step: nothing written";
  EXPECT_EQ(untouched.bytes(), Str("stale"));
  // An unknown signature id fails before the output is reset, unlike KTO_Hash above, which empties
  // it on failure.
  EXPECT_EQ(KTO_MakeDigest(&untouched, &in, 30), -1);
  EXPECT_EQ(untouched.bytes(), Str("stale"));
}

TEST(OskelCryptoMac, InputsSwappedAndOlderIdRetriedWithNewer) {
  // RFC 2202 case 2: the first input is the key.
  Bin key(Str("Jefe")), data(Str("what do ya want for nothing?")), mac;
  ASSERT_EQ(KTO_Mac(&mac, &key, &data, 14), 0);
  EXPECT_EQ(ToHex(mac.bytes()), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(KTO_MacVerify(&mac, &key, &data, 14), 0);

  Bin mac24;
  ASSERT_EQ(KTO_Mac(&mac24, &key, &data, 24), 0);
  // The check under id 14 fails at first and is then repeated with id 24, which matches. The next
  // line shows that the retry does not work the other way round: a value made with 14 fails under
  // 24.
  EXPECT_EQ(KTO_MacVerify(&mac24, &key, &data, 14), 0) << "a value only id 24 produces passes an id-14 check";
  EXPECT_EQ(KTO_MacVerify(&mac, &key, &data, 24), -3);
  Bin wrong(Str("not the mac"));
  EXPECT_EQ(KTO_MacVerify(&wrong, &key, &data, 14), -3);
  Bytes near = mac.bytes();
  near.back() ^= 1;
  // One value has the right length with its last bit changed, the other is a correct value without
  // its last byte. The comparison must cover both the length and every byte.
  Bin lastByte(near), cut(Bytes(near.begin(), near.end() - 1));
  EXPECT_EQ(KTO_MacVerify(&lastByte, &key, &data, 14), -3) << "one bit off in the last byte";
  EXPECT_EQ(KTO_MacVerify(&cut, &key, &data, 14), -3) << "a prefix of the value";
  // A missing value counts as a mismatch, -3, while an unknown MAC id below gives -2. Callers can
  // tell a failed check from a wrong request.
  EXPECT_EQ(KTO_MacVerify(nullptr, &key, &data, 14), -3);
  EXPECT_EQ(KTO_MacVerify(&mac, &key, &data, 99), -2);
  Filled f;
  EXPECT_EQ(KTO_Mac(&f, &key, &data, 99), KTO_ERR_CSP_MAC_ID) << "the toolkit's own code";
  EXPECT_EQ(f.get()->data, nullptr);
}

TEST(OskelCryptoRandom, LengthAndFailure) {
  Bin r;
  ASSERT_EQ(KTO_Random(&r, 20), 0);
  EXPECT_EQ(r.get()->length, 20u);
  Filled f;
  // A negative length must be refused before it is turned into an unsigned size, where it would
  // become huge.
  EXPECT_EQ(KTO_Random(&f, -5), -1);
  EXPECT_EQ(f.get()->data, nullptr);
}

TEST(OskelCryptoCipher, RecordTakesModePaddingAndIvRules) {
  const Bytes key16 = Bytes(16, 0x11), data = Str("layer cipher data");
  Bin k(key16), in(data);

  // An IV longer than the block is cut to the cipher's block size; the record
  // keeps pointing at it.
  Bin iv(Bytes(16, 0x22)), out;
  KTO_CIPHER_PARAM p{};
  p.padding = 1;
  Bin k8(Bytes(8, 0x33));
  // Cipher 4 has 8-byte blocks and the IV has 16 bytes. The cut changes the caller's own IV
  // buffer, whose length is 8 afterwards. The padding of 1 set above is overwritten too.
  ASSERT_EQ(KTO_Encryption(&out, &in, &k8, &p, &iv, 4, 2), 0);
  EXPECT_EQ(iv.get()->length, 8u);
  // The record holds the address of the caller's buffer and not a copy, so the IV must live as
  // long as the record is used.
  EXPECT_EQ(p.iv, iv.get());
  EXPECT_EQ(p.mode, 2);
  EXPECT_EQ(p.padding, 2) << "encryption always sets padding 2";

  Bin iv3(Bytes(16, 0x22));
  KTO_CIPHER_PARAM p3{};
  // The block size is looked up by cipher id. Without a known id there is nothing to cut to, so
  // the IV stays at 16 bytes and the call fails.
  EXPECT_EQ(KTO_Encryption(&out, &in, &k, &p3, &iv3, 3, 2), -3);
  EXPECT_EQ(iv3.get()->length, 16u) << "an id the layer does not know keeps the length";

  // Decryption keeps a padding value the caller set.
  KTO_CIPHER_PARAM pd{};
  pd.padding = 1;
  Bin ct;
  ASSERT_EQ(KTO_Encryption(&ct, &in, &k, nullptr, nullptr, 8, 2), 0);
  Bin pt;
  // The 17 bytes of text were padded to 32. With padding 1 all 32 come back; the zeroed record
  // below gets the default 2 and gives the original 17.
  ASSERT_EQ(KTO_Decryption(&pt, &ct, &k, &pd, nullptr, 8, 2), 0);
  EXPECT_EQ(pd.padding, 1);
  EXPECT_EQ(pt.get()->length, ct.get()->length) << "no padding removed";
  KTO_CIPHER_PARAM pz{};
  ASSERT_EQ(KTO_Decryption(&pt, &ct, &k, &pz, nullptr, 8, 2), 0);
  EXPECT_EQ(pz.padding, 2);
  // That zero vector belongs to the call, so a pointer left in the record would outlive what it
  // points to.
  EXPECT_EQ(pz.iv, nullptr) << "the layer's zero IV does not stay in the record";
  EXPECT_EQ(pt.bytes(), data);

  // A vector the record already holds is used unchanged.
  Bin own(Bytes(16, 0x44)), c1, c2;
  KTO_CIPHER_PARAM pr{};
  pr.iv = own.get();
  ASSERT_EQ(KTO_Encryption(&c1, &in, &k, &pr, nullptr, 8, 2), 0);
  EXPECT_EQ(pr.iv, own.get());
  // The same vector is now passed as an argument. Equal cipher text shows that both ways lead to
  // the same IV.
  ASSERT_EQ(KTO_Encryption(&c2, &in, &k, nullptr, &own, 8, 2), 0);
  EXPECT_EQ(c1.bytes(), c2.bytes());

  // A short IV is never stretched past the caller's bytes: the cipher refuses it.
  Bin shortIv(Bytes(8, 0x55));
  Filled f;
  // Cipher 8 needs 16 bytes and gets 8. Reading a full block would go past the caller's buffer, so
  // the call fails with the length unchanged and the output emptied.
  EXPECT_EQ(KTO_Encryption(&f, &in, &k, nullptr, &shortIv, 8, 2), -3);
  EXPECT_EQ(shortIv.get()->length, 8u);
  EXPECT_EQ(f.get()->data, nullptr);
}

TEST(OskelCryptoCipher, AnIvRecordWithoutBytesIsRefusedNotReadAsZeros) {
  // Content encrypted under its real IV: a decryption handed an empty IV
  // record gives no garbled first block as success, whether the record comes
  // as the argument or in the cipher record; ECB takes no IV and is unmoved.
  const Bytes data = Str("sixteen byte blk and some more after it");
  struct Case {
    const char* name;
    int cipher;
    size_t keyBytes;
  } cases[] = {{"SEED", 8, 16}, {"DES", 4, 8}, {"ARIA", 12, 16}, {"RC5", 7, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The IV has 16 bytes for each cipher, also for those with 8-byte blocks, since the layer cuts
    // it to fit.
    Bin k(Bytes(c.keyBytes, 0x5a)), in(data), iv(Bytes(16, 0x3c)), ct;
    ASSERT_EQ(KTO_Encryption(&ct, &in, &k, nullptr, &iv, c.cipher, 2), 0);
    // Gives the empty record a valid pointer with length 0. That is a different case from passing
    // no IV at all, which stands for the zero vector.
    unsigned char none = 0;
    for (bool inRecord : {false, true}) {
      SCOPED_TRACE(inRecord ? "in the record" : "as the argument");
      // Made anew for each pass, together with the cipher record, so nothing written by one way of
      // passing it reaches the other.
      KTO_BIN empty{0, &none};
      KTO_CIPHER_PARAM p{};
      if (inRecord) p.iv = &empty;
      Filled pt, again;
      EXPECT_EQ(KTO_Decryption(&pt, &ct, &k, &p, inRecord ? nullptr : &empty, c.cipher, 2), -3);
      EXPECT_EQ(pt.get()->data, nullptr);
      // Encryption refuses it as well; otherwise it would produce data that the same arguments
      // could not decrypt.
      EXPECT_EQ(KTO_Encryption(&again, &in, &k, &p, inRecord ? nullptr : &empty, c.cipher, 2), -3);
      EXPECT_EQ(again.get()->data, nullptr);
    }
    KTO_BIN empty{0, &none};
    Bin ecb, back;
    // Mode 1 is ECB, where blocks are not chained. The empty record is ignored there, and the
    // round trip must work.
    ASSERT_EQ(KTO_Encryption(&ecb, &in, &k, nullptr, &empty, c.cipher, 1), 0);
    ASSERT_EQ(KTO_Decryption(&back, &ecb, &k, nullptr, &empty, c.cipher, 1), 0);
    EXPECT_EQ(back.bytes(), data);
  }
}

TEST(OskelCryptoCipher, ZeroIvDefaultMatchesOpensslAndStreamCipherUndoesItself) {
  nimbra::test::TempDir dir;
  const Bytes key(16, 0x61), data = Str("content under the zero vector");
  WriteFile(dir.path() / "plain", data);
  Bin k(key), in(data), ct;
  ASSERT_EQ(KTO_Encryption(&ct, &in, &k, nullptr, nullptr, 8, 2), 0);
  // 32 zero digits are the 16 zero bytes of the IV. Matching openssl shows that a null IV means
  // the zero vector and not a random one.
  ASSERT_EQ(RunCli({"openssl", "enc", "-seed-cbc", "-K", ToHex(key), "-iv", std::string(32, '0'), "-in", (dir.path() / "plain").string(),
                    "-out", (dir.path() / "ct").string(), "-provider", "legacy", "-provider", "default"}),
            0);
  EXPECT_EQ(ct.bytes(), ReadFile(dir.path() / "ct"));

  // Cipher 6, mode 4, a zeroed record and no IV, as the key protection does.
  KTO_CIPHER_PARAM p1{}, p2{};
  Bin once, twice;
  // A stream mode combines the data with a key stream by XOR. The same key and IV give the same
  // stream, so a second encryption restores the text. No padding is added, and the length stays
  // that of the data.
  ASSERT_EQ(KTO_Encryption(&once, &in, &k, &p1, nullptr, 6, 4), 0);
  EXPECT_EQ(once.get()->length, data.size());
  ASSERT_EQ(KTO_Encryption(&twice, &once, &k, &p2, nullptr, 6, 4), 0);
  EXPECT_EQ(twice.bytes(), data);
}

TEST(OskelCryptoRsa, KeyPairTransportAndRawPublicKeys) {
  Bin pub, priv;
  ASSERT_EQ(KTO_GenerateKeyPair(&pub, &priv, nullptr, 1, 1024), 0);
  int bits = 0;
  ASSERT_EQ(KTO_GetPubKeyLength(&bits, 1, &pub, nullptr), 0);
  EXPECT_EQ(bits, 1024);
  EXPECT_EQ(KTO_GetPubKeyLength(&bits, 1, &priv /* not a public key */, nullptr), -1);

  // Key transport with both schemes.
  Bin secret(Str("session key 16 b")), ct, pt;
  // A null scheme selects the default padding and a parameter record selects OAEP. The record is
  // deleted through its real type because deleting a void pointer is undefined; for the null case
  // the delete does nothing.
  for (void* scheme : {static_cast<void*>(nullptr), static_cast<void*>(new KTO_RSA_OAEP_PARAM{})}) {
    ASSERT_EQ(KTO_Public_Encrypt(&ct, &secret, &pub, scheme), 0);
    ASSERT_EQ(KTO_Private_Decrypt(&pt, &ct, &priv, scheme), 0);
    EXPECT_EQ(pt.bytes(), secret.bytes());
    delete static_cast<KTO_RSA_OAEP_PARAM*>(scheme);
  }
  Filled f;
  // The 16-byte secret is not a cipher text for this key, which needs 128 bytes, so decryption
  // fails and the old output is removed.
  EXPECT_EQ(KTO_Private_Decrypt(&f, &secret, &priv, nullptr), -1);
  EXPECT_EQ(f.get()->data, nullptr);

  // Modulus and exponent out, least significant byte first, and back in.
  unsigned char modulus[512], exponent[16];
  int mlen = 0, elen = 0;
  ASSERT_EQ(KTO_RsaPublicKeyInfo(modulus, &mlen, exponent, &elen, &pub), 0);
  EXPECT_EQ(mlen, 128);
  EXPECT_EQ(elen, 3);
  // 65537 is the bytes 01 00 01, which read the same in both directions, so this check does not
  // depend on the byte order.
  EXPECT_EQ(exponent[0] | exponent[1] << 8 | exponent[2] << 16, 65537);
  Bin rebuilt;
  ASSERT_EQ(KTO_GetPubKey_PKCS1(65537, 1024, 1024, modulus, &rebuilt), 0);
  EXPECT_EQ(rebuilt.bytes(), pub.bytes());
  // The third argument is the size of the work buffer. The modulus alone takes 128 bytes, so 64
  // cannot hold the encoding. The key rebuilt before is emptied on this failure.
  EXPECT_EQ(KTO_GetPubKey_PKCS1(65537, 1024, 64, modulus, &rebuilt), -2) << "the work buffer must hold the encoding";
  EXPECT_EQ(rebuilt.get()->data, nullptr);
  EXPECT_EQ(KTO_GetPubKey_PKCS1(65537, 1024, 1024, nullptr, &rebuilt), -1);
  Bin junk(Str("junk"));
  EXPECT_EQ(KTO_RsaPublicKeyInfo(modulus, &mlen, exponent, &elen, &junk), -2);
  // Key kind 2 cannot be generated here. Both outputs still hold the earlier pair, so the null
  // pointer checked next shows that the reset comes before the kind is examined.
  EXPECT_EQ(KTO_GenerateKeyPair(&pub, &priv, nullptr, 2, 1024), -2);
  EXPECT_EQ(pub.get()->data, nullptr) << "outputs are emptied first";
}

TEST(OskelCryptoRsa, SignaturesWithAndWithoutTheDigestStep) {
  Bin pub, priv;
  ASSERT_EQ(KTO_GenerateKeyPair(&pub, &priv, nullptr, 1, 1024), 0);
  Bin data(Str("document")), none;
  // These are the ids that the digest table gives for key kind 1. An empty parameter buffer is
  // accepted for them when signing, and a null one when verifying.
  for (int id : {1, 2, 3, 4, 5, 6, 9}) {
    Bin sig;
    ASSERT_EQ(KTO_GenSignature(&sig, &priv, &pub, &none, &data, id), 0) << id;
    EXPECT_EQ(KTO_VerifySign(&sig, &pub, nullptr, &data, id), 0) << id;
    Bin other(Str("documenT"));
    EXPECT_EQ(KTO_VerifySign(&sig, &pub, nullptr, &other, id), -3) << id;
    // Id 9 signs the data without a digest step, so the calls that take a ready digest do not
    // apply to it; further down they answer -1.
    if (id != 9) {
      Bin md;
      ASSERT_EQ(KTO_MakeDigest(&md, &data, id), 0);
      EXPECT_EQ(KTO_VerifySignWithHash(&sig, &pub, nullptr, &md, id), 0) << id;
      Bin sig2;
      ASSERT_EQ(KTO_GenSignatureWithHash(&sig2, &priv, &pub, nullptr, &md, id), 0);
      EXPECT_EQ(sig2.bytes(), sig.bytes()) << "PKCS #1 v1.5 is deterministic";
    }
  }
  Filled f;
  EXPECT_EQ(KTO_GenSignature(&f, &priv, &pub, nullptr, &data, 16), -1) << "known to the tables, not signable here";
  EXPECT_EQ(f.get()->data, nullptr);
  EXPECT_EQ(KTO_GenSignature(&f, &priv, &pub, nullptr, &data, 7), -1);
  EXPECT_EQ(KTO_VerifySignWithHash(&data, &pub, nullptr, &data, 9), -1);
  EXPECT_EQ(KTO_VerifySignWithHash(&data, &pub, nullptr, &data, 15), -1);
  Filled g;
  // Id 3 expects a 20-byte digest and gets the 8 bytes of the text. This fails in the signing step
  // with -3, while an id that is not supported is turned away with -1.
  EXPECT_EQ(KTO_GenSignatureWithHash(&g, &priv, &pub, nullptr, &data, 3), -3) << "not a SHA-1 digest";
  EXPECT_EQ(g.get()->data, nullptr);
}

TEST(OskelCryptoKcdsa, GeneratedParametersKeysAndSignatures) {
  Bin pub, priv, params;  // params given empty: it receives the generated ones
  ASSERT_EQ(KTO_GenerateKeyPair(&pub, &priv, &params, 11, 1024), 0);
  ASSERT_GT(params.get()->length, 0u);
  int bits = 0;
  // The key length is asked for together with the domain parameters, which for this key kind are
  // kept outside the public key.
  ASSERT_EQ(KTO_GetPubKeyLength(&bits, 11, &pub, &params), 0);
  EXPECT_EQ(bits, 1024);

  Bin data(Str("KCDSA signed"));
  for (int id : {21, 22, 27, 28, 29}) {
    Bin sig;
    ASSERT_EQ(KTO_GenSignature(&sig, &priv, &pub, &params, &data, id), 0) << id;
    EXPECT_EQ(KTO_VerifySign(&sig, &pub, &params, &data, id), 0) << id;
  }
  // A digest made with Z first: the WithHash pair.
  Bin z, zm, h, sig;
  // KCDSA hashes a value Z, derived from the public key and parameters, in front of the data. Here
  // the digest is built by hand as Z followed by the data under digest id 4, the one that belongs
  // to signature id 22.
  ASSERT_EQ(KTO_CSP_KCDSA_ComputeZ(&z, 0, &pub, &params), 0);
  Bytes joined = z.bytes();
  for (uint8_t c : data.bytes()) joined.push_back(c);
  Bin zdata(joined);
  ASSERT_EQ(KTO_Hash(&h, &zdata, 4), 0);
  ASSERT_EQ(KTO_GenSignatureWithHash(&sig, &priv, &pub, &params, &h, 22), 0);
  EXPECT_EQ(KTO_VerifySignWithHash(&sig, &pub, &params, &h, 22), 0);
  // The same signature passes over the plain data, so the call without a ready digest must put Z
  // in front by itself. Callers of the WithHash pair have to do it themselves.
  EXPECT_EQ(KTO_VerifySign(&sig, &pub, &params, &data, 22), 0) << "the same signature over the data";
  EXPECT_EQ(KTO_VerifySignWithHash(&sig, &pub, nullptr, &h, 22), -3) << "no presence check, the toolkit fails";

  // Without domain parameters: -3 and an empty signature.
  Filled f;
  EXPECT_EQ(KTO_GenSignature(&f, &priv, &pub, nullptr, &data, 22), -3);
  EXPECT_EQ(f.get()->data, nullptr);
  Filled g;
  EXPECT_EQ(KTO_GenSignatureWithHash(&g, &priv, &pub, nullptr, &h, 22), -3);
  EXPECT_EQ(g.get()->data, nullptr);
  EXPECT_EQ(KTO_VerifySign(&sig, &pub, nullptr, &data, 22), -3);

  // The public value as a token hands it out (least significant byte first).
  ZRC_PKEY_PUBLICKEY* key = ZRC_PKEY_PublicKey_New();
  ASSERT_EQ(ZRC_PKEY_PublicKey_FromBinary(key, 11, pub.get()->data, static_cast<int>(pub.get()->length), nullptr), 0);
  Bytes value(128);
  // Exports the public value into exactly 128 bytes, the size of the 1024-bit modulus, in the byte
  // order that the rebuilding call expects.
  ASSERT_EQ(KTO_BigInt_GetByteArray(key->num1, value.data(), 128), 0);
  ZRC_PKEY_PublicKey_Free(key);
  Bin rebuilt;
  ASSERT_EQ(KTO_GetPubKey_KCDSA(1024, 1024, value.data(), &rebuilt), 0);
  EXPECT_EQ(rebuilt.bytes(), pub.bytes());
  EXPECT_EQ(KTO_GetPubKey_KCDSA(1024, 1024, nullptr, &rebuilt), -1);

  // Given parameters are used as they are and stay unchanged.
  Bin pub2, priv2;
  Bytes before = params.bytes();
  // The buffer is not empty now, so its parameters are used for the new pair and none are
  // generated. Several keys can share one set this way.
  ASSERT_EQ(KTO_GenerateKeyPair(&pub2, &priv2, &params, 11, 1024), 0);
  EXPECT_EQ(params.bytes(), before);
  Bin bad(Str("not parameters"));
  // Bytes that are not parameters give an error and are not replaced by new ones; only an empty
  // buffer asks for generation. The public key from the call before is emptied.
  EXPECT_EQ(KTO_GenerateKeyPair(&pub2, &priv2, &bad, 11, 1024), -3);
  EXPECT_EQ(pub2.get()->data, nullptr);
}
