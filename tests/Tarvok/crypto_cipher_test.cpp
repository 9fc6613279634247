// Ciphers: published vectors (SEED, ARIA, RC5), every cipher id against
// `openssl enc` on the same key, IV and data, and the failure codes.
#include <gtest/gtest.h>

#include <machine_fixture.h>

#include "tarvok_test_util.h"

using namespace tvtest;

namespace {

// Runs one CSP call on byte vectors and returns its code. The result is copied to out on failure
// too, so callers can check that a failed call produced nothing. As out is assigned after the call
// has finished, it may be the same vector as in; the RC5 vector test relies on that.
int Crypt(bool enc, int id, int mode, int padding, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out, int algParam = 0) {
  Bin k(key), i(iv), d(in), o;
  // Value initialization zeroes the fields that are not set below.
  KTO_CIPHER_PARAM p{};
  p.mode = mode;
  p.padding = padding;
  p.algParam = algParam;
  // An empty iv becomes a null pointer, not a buffer of length zero. The ECB tests pass {} for
  // this reason.
  p.iv = iv.empty() ? nullptr : &i;
  int rc = enc ? KTO_CSP_Encrypt(&o, &d, &k, id, &p) : KTO_CSP_Decrypt(&o, &d, &k, id, &p);
  out = o.bytes();
  return rc;
}

// Gives repeatable test bytes, so that keys, IVs and data need no random source. The sum is cut to
// 8 bits: Pattern(3, 2) starts at 2 * 13 + 1 = 27 and gives 27, 56, 85. Seeds that differ by less
// than 256 give different bytes at each position.
Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + seed * 13 + 1);
  return b;
}

}  // namespace

TEST(TarvokCipher, SeedPublishedVectors) {  // RFC 4269, appendix B
  // Columns are key, plain text and cipher text. Every text is exactly one block, so without
  // padding the output is one block as well and can be compared whole.
  const char* v[][3] = {
      {"00000000000000000000000000000000", "000102030405060708090A0B0C0D0E0F", "5EBAC6E0054E166819AFF1CC6D346CDB"},
      {"000102030405060708090A0B0C0D0E0F", "00000000000000000000000000000000", "C11F22F20140505084483597E4370F43"},
      {"4706480851E61BE85D74BFB3FD956185", "83A2F8A288641FB9A4E9A5CC2F131C7D", "EE54D13EBCAE706D226BC3142CD40D4A"},
      {"28DBC3BC49FFD87DCFA509B11D422BE7", "B41E6BE2EBA84A148E2EED84593C5EC7", "9B9B7BFCD1813CB95D0B3618F40F5122"},
  };
  for (auto& t : v) {
    Bytes out;
    ASSERT_EQ(Crypt(true, KTO_CIPHER_SEED, KTO_MODE_ECB, KTO_PAD_NONE, Hex(t[0]), {}, Hex(t[1]), out), 0);
    EXPECT_EQ(out, Hex(t[2])) << t[0];
    ASSERT_EQ(Crypt(false, KTO_CIPHER_SEED, KTO_MODE_ECB, KTO_PAD_NONE, Hex(t[0]), {}, Hex(t[2]), out), 0);
    EXPECT_EQ(out, Hex(t[1]));
  }
}

TEST(TarvokCipher, AriaPublishedVectors) {  // RFC 5794, appendix A
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  // The keys have 16, 24 and 32 bytes under one cipher id, so the key length alone selects the
  // ARIA variant. The expected text is lower case because it is compared with ToHex output as a
  // string.
  const std::pair<const char*, const char*> v[] = {
      {"000102030405060708090a0b0c0d0e0f", "d718fbd6ab644c739da95f3be6451778"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "26449c1805dbe7aa25a468ce263a9e79"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "f92bd7c79fb72e2f2b8f80c1972d24fc"},
  };
  for (auto [key, ct] : v) {
    Bytes out;
    ASSERT_EQ(Crypt(true, KTO_CIPHER_ARIA, KTO_MODE_ECB, KTO_PAD_NONE, Hex(key), {}, plain, out), 0);
    EXPECT_EQ(ToHex(out), ct);
  }
}

TEST(TarvokCipher, Rc5PublishedVectors) {  // RFC 2040, section 9 (RC5-32 CBC)
  struct V {
    int rounds;
    const char *key, *iv, *plain, *cipher;
  };
  // The second and third rows share a cipher text although their keys have one and four zero
  // bytes: RC5 fills the key up with zero bytes to whole 32-bit words, so both become the same
  // word.
  const V v[] = {
      {1, "11", "0000000000000000", "0000000000000000", "2f759fe7ad86a378"},
      {2, "00", "0000000000000000", "0000000000000000", "dca2694bf40e0788"},
      {2, "00000000", "0000000000000000", "0000000000000000", "dca2694bf40e0788"},
      {8, "00", "0000000000000000", "0000000000000000", "dcfe098577eca5ff"},
      {8, "00", "0102030405060708", "1020304050607080", "9646fb77638f9ca8"},
      {12, "00", "0102030405060708", "1020304050607080", "b2b3209db6594da4"},
      {16, "00", "0102030405060708", "1020304050607080", "545f7f32a5fc3836"},
      {8, "01020304", "0000000000000000", "ffffffffffffffff", "8285e7c1b5bc7402"},
      {12, "01020304", "0000000000000000", "ffffffffffffffff", "fc586f92f7080934"},
      {16, "01020304", "0000000000000000", "ffffffffffffffff", "cf270ef9717ff7c4"},
      {12, "0102030405060708", "0000000000000000", "ffffffffffffffff", "e493f1c1bb4d6e8c"},
  };
  for (const auto& t : v) {
    Bytes out;
    // The round count travels in algParam, the last argument of Crypt. The 8-byte IV goes with the
    // 8-byte blocks of RC5-32.
    ASSERT_EQ(Crypt(true, KTO_CIPHER_RC5, KTO_MODE_CBC, KTO_PAD_NONE, Hex(t.key), Hex(t.iv), Hex(t.plain), out, t.rounds), 0);
    EXPECT_EQ(ToHex(out), t.cipher) << "R=" << t.rounds << " key=" << t.key;
    // Here out is both the cipher text going in and the plain text coming back.
    ASSERT_EQ(Crypt(false, KTO_CIPHER_RC5, KTO_MODE_CBC, KTO_PAD_NONE, Hex(t.key), Hex(t.iv), out, out, t.rounds), 0);
    EXPECT_EQ(ToHex(out), t.plain);
  }
  // 16-byte blocks (RC5-64) when the IV has 16 bytes: padded CBC round trip.
  Bytes key = Pattern(16, 1), iv = Pattern(16, 2), data = Pattern(33, 3), ct, pt;
  // No round count is given, so algParam stays 0 for both directions.
  ASSERT_EQ(Crypt(true, KTO_CIPHER_RC5, KTO_MODE_CBC, 0, key, iv, data, ct), 0);
  // This size shows the block length: 33 bytes pad to 48 with 16-byte blocks, but would pad to 40
  // with 8-byte ones.
  EXPECT_EQ(ct.size(), 48u);
  ASSERT_EQ(Crypt(false, KTO_CIPHER_RC5, KTO_MODE_CBC, 0, key, iv, ct, pt), 0);
  EXPECT_EQ(pt, data);
}

TEST(TarvokCipher, EveryCipherIdAgreesWithOpensslEnc) {
  nimbra::test::TempDir dir;
  struct Case {
    int id, mode;
    size_t key, iv;
    const char* cli;
  };
  // Each row pairs a cipher id and mode with the option that must give the same bytes. The stream
  // cipher expects OFB output even in the CBC row, so that mode value does not change its result.
  // Key length picks the variant where an id has several: DES3 with 24 bytes is three-key, with 16
  // bytes two-key.
  const Case cases[] = {
      {KTO_CIPHER_AES128, KTO_MODE_CBC, 16, 16, "-aes-128-cbc"},
      {KTO_CIPHER_AES128, KTO_MODE_ECB, 16, 0, "-aes-128-ecb"},
      {KTO_CIPHER_AES128, KTO_MODE_CFB, 16, 16, "-aes-128-cfb"},
      {KTO_CIPHER_AES128, KTO_MODE_OFB, 16, 16, "-aes-128-ofb"},
      {KTO_CIPHER_DES, KTO_MODE_CBC, 8, 8, "-des-cbc"},
      {KTO_CIPHER_RC2, KTO_MODE_CBC, 16, 8, "-rc2-cbc"},
      {KTO_CIPHER_AES128_STREAM, KTO_MODE_CBC, 16, 16, "-aes-128-ofb"},
      {KTO_CIPHER_AES128_STREAM, KTO_MODE_OFB, 16, 16, "-aes-128-ofb"},
      {KTO_CIPHER_SEED, KTO_MODE_CBC, 16, 16, "-seed-cbc"},
      {KTO_CIPHER_SEED, KTO_MODE_OFB, 16, 16, "-seed-ofb"},
      {KTO_CIPHER_DES3, KTO_MODE_CBC, 24, 8, "-des-ede3-cbc"},
      {KTO_CIPHER_DES3, KTO_MODE_CBC, 16, 8, "-des-ede-cbc"},
      {KTO_CIPHER_ARIA, KTO_MODE_CBC, 16, 16, "-aria-128-cbc"},
      {KTO_CIPHER_ARIA, KTO_MODE_CBC, 32, 16, "-aria-256-cbc"},
      {KTO_CIPHER_CAMELLIA128, KTO_MODE_CBC, 16, 16, "-camellia-128-cbc"},
      {KTO_CIPHER_AES, KTO_MODE_CBC, 16, 16, "-aes-128-cbc"},
      {KTO_CIPHER_AES, KTO_MODE_CBC, 32, 16, "-aes-256-cbc"},
      {KTO_CIPHER_CAMELLIA, KTO_MODE_CBC, 16, 16, "-camellia-128-cbc"},
      {KTO_CIPHER_CAMELLIA, KTO_MODE_CBC, 32, 16, "-camellia-256-cbc"},
  };
  // Empty input, a partial last block and whole blocks are the three padding cases. With padded
  // CBC and 16-byte blocks, 0 bytes become 16, 37 become 48 and 64 become 80, since whole blocks
  // gain a full block of padding.
  for (size_t len : {0u, 37u, 64u}) {
    const Bytes data = Pattern(len, 5);
    WriteFile(dir.path() / "plain", data);
    for (const auto& c : cases) {
      // The offset of 100 keeps the IV from repeating the key's bytes. An IV size of 0 gives an
      // empty vector, which Crypt passes on as no IV.
      const Bytes key = Pattern(c.key, c.id), iv = Pattern(c.iv, c.id + 100);
      Bytes ours, back;
      ASSERT_EQ(Crypt(true, c.id, c.mode, 0, key, iv, data, ours), 0) << c.cli;
      // With -K the tool takes the raw key, so no password derivation or salt header gets in the
      // way of a byte comparison. DES, RC2 and SEED live in OpenSSL's legacy provider, and naming
      // one provider stops the default one from loading by itself, so both are named.
      std::vector<std::string> args = {"openssl", "enc", c.cli, "-e", "-K", ToHex(key), "-in", (dir.path() / "plain").string(),
                                       "-out", (dir.path() / "cipher").string(), "-provider", "legacy", "-provider", "default"};
      // The ECB row has no IV, so the option is left out.
      if (c.iv) {
        args.push_back("-iv");
        args.push_back(ToHex(iv));
      }
      ASSERT_EQ(RunCli(args), 0) << c.cli;
      EXPECT_EQ(ours, ReadFile(dir.path() / "cipher")) << c.cli << " " << len;
      ASSERT_EQ(Crypt(false, c.id, c.mode, 0, key, iv, ours, back), 0) << c.cli;
      EXPECT_EQ(back, data) << c.cli;
    }
  }
}

TEST(TarvokCipher, StreamCipherKeepsLengthAndUndoesItself) {
  // Cipher 6 in mode 4 with a zero IV and zero parameters, as the key
  // protection uses it: encrypting twice gives the input back.
  const Bytes key = Pattern(16, 9), data = Pattern(41, 4);
  Bin k(key), d(data), once, twice;
  KTO_CIPHER_PARAM p{};
  // Mode is the one field set; the null IV pointer left by the initializer stands for a zero IV.
  p.mode = KTO_MODE_OFB;
  ASSERT_EQ(KTO_CSP_Encrypt(&once, &d, &k, KTO_CIPHER_AES128_STREAM, &p), 0);
  EXPECT_EQ(once.get()->length, data.size());
  EXPECT_NE(once.bytes(), data);
  // OFB combines the data with a key stream by XOR. Both calls start from the same key and IV, so
  // the second applies the same stream and cancels the first. A different IV here would leave
  // scrambled data.
  ASSERT_EQ(KTO_CSP_Encrypt(&twice, &once, &k, KTO_CIPHER_AES128_STREAM, &p), 0);
  EXPECT_EQ(twice.bytes(), data);
}

TEST(TarvokCipher, FailureCodes) {
  const Bytes k16 = Pattern(16, 1), iv16 = Pattern(16, 2), data = Pattern(20, 3);
  Bytes out, ct;
  struct Case {
    bool enc;
    int id, mode, padding;
    Bytes key, iv, in;
    int rc;
    const char* what;
  };
  // A working call supplies real cipher text: 20 bytes pad to 32.
  ASSERT_EQ(Crypt(true, KTO_CIPHER_SEED, KTO_MODE_CBC, 0, k16, iv16, data, ct), 0);
  Bytes corrupt = ct;
  // Changing the last byte garbles the last block when decrypted, so its padding no longer fits,
  // while the length stays at whole blocks. The call thus gets past the length check and fails on
  // the padding.
  corrupt.back() ^= 0x5a;
  // The sizes are picked to miss the accepted ones: a key of 20 bytes lies between 16 and 24, and
  // 20 bytes of data are not a multiple of the 16-byte block. The same 20 bytes encrypt without
  // error once padding is on, as the call above shows.
  const Case cases[] = {
      {true, 3, KTO_MODE_CBC, 0, k16, iv16, data, KTO_ERR_CSP_CIPHER_ID, "unknown cipher"},
      {true, KTO_CIPHER_SEED, 9, 0, k16, iv16, data, KTO_ERR_CSP_MODE, "unknown mode"},
      {true, KTO_CIPHER_SEED, KTO_MODE_CBC, 7, k16, iv16, data, KTO_ERR_CSP_PADDING_ID, "unknown padding"},
      {true, KTO_CIPHER_SEED, KTO_MODE_CBC, 0, Pattern(15, 1), iv16, data, KTO_ERR_CSP_KEY_LENGTH, "short key"},
      {true, KTO_CIPHER_ARIA, KTO_MODE_CBC, 0, Pattern(20, 1), iv16, data, KTO_ERR_CSP_KEY_LENGTH, "ARIA key of 20"},
      {true, KTO_CIPHER_SEED, KTO_MODE_CBC, 0, k16, Pattern(8, 2), data, KTO_ERR_CSP_IV_LENGTH, "short IV"},
      {true, KTO_CIPHER_SEED, KTO_MODE_CBC, KTO_PAD_NONE, k16, iv16, data, KTO_ERR_CSP_BLOCKS, "no padding, 20 bytes"},
      {false, KTO_CIPHER_SEED, KTO_MODE_CBC, 0, k16, iv16, Pattern(20, 3), KTO_ERR_CSP_BLOCKS, "cipher text of 20"},
      {false, KTO_CIPHER_SEED, KTO_MODE_CBC, 0, k16, iv16, corrupt, KTO_ERR_CSP_PADDING, "bad padding"},
      {false, KTO_CIPHER_RC5, KTO_MODE_CBC, 0, k16, iv16, corrupt, KTO_ERR_CSP_PADDING, "bad RC5 padding"},
      {true, KTO_CIPHER_AES128_STREAM, KTO_MODE_OFB, 0, Pattern(15, 1), iv16, data, KTO_ERR_CSP_KEY_LENGTH, "stream cipher key"},
      {true, KTO_CIPHER_AES, KTO_MODE_CBC, 0, Pattern(20, 1), iv16, data, KTO_ERR_CSP_KEY_LENGTH, "AES key of 20"},
      {true, 11, KTO_MODE_CBC, 0, k16, iv16, data, KTO_ERR_CSP_CIPHER_ID, "cipher 11 stays unknown"},
  };
  for (const auto& c : cases) {
    // The vector starts non-empty, so the check for emptiness below proves that the call's empty
    // result really replaced it.
    out = {1};
    EXPECT_EQ(Crypt(c.enc, c.id, c.mode, c.padding, c.key, c.iv, c.in, out), c.rc) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  // Without a parameter record: CBC, padding and a zero IV.
  Bin k(k16), d(data), o1, o2;
  ASSERT_EQ(KTO_CSP_Encrypt(&o1, &d, &k, KTO_CIPHER_SEED, nullptr), 0);
  // This spells out the defaults expected of the null parameter record, with the zero IV written
  // as 16 bytes.
  ASSERT_EQ(Crypt(true, KTO_CIPHER_SEED, KTO_MODE_CBC, KTO_PAD_PKCS7, k16, Bytes(16, 0), data, out), 0);
  EXPECT_EQ(o1.bytes(), out);
}

// A key longer than the longest the cipher takes is used by its leading
// bytes, an IV longer than the block by its first block.
TEST(TarvokCipher, LongKeysAndVectorsUseTheirLeadingBytes) {
  const Bytes key40 = Pattern(40, 7), iv32 = Pattern(32, 8), data = Pattern(33, 9);
  struct Case {
    int id;
    // The number of leading key bytes the cipher is expected to use.
    size_t used;
  };
  // RC5 takes all 40 bytes, so for it the row tests just the IV. For DES3, with its 8-byte blocks,
  // both the 32-byte and the 16-byte IV are longer than a block and are cut.
  for (auto [id, used] : {Case{KTO_CIPHER_SEED, 16}, Case{KTO_CIPHER_ARIA, 32}, Case{KTO_CIPHER_AES, 32}, Case{KTO_CIPHER_CAMELLIA, 32},
                          Case{KTO_CIPHER_DES3, 24}, Case{KTO_CIPHER_RC5, 40}}) {
    Bytes whole, lead;
    ASSERT_EQ(Crypt(true, id, KTO_MODE_CBC, 0, key40, iv32, data, whole), 0) << id;
    // The second run gets the key and IV already cut to length; equal output means the first run
    // ignored the rest. The 33 bytes of data span several blocks, so a wrong IV or key would show.
    ASSERT_EQ(Crypt(true, id, KTO_MODE_CBC, 0, Bytes(key40.begin(), key40.begin() + used), Bytes(iv32.begin(), iv32.begin() + 16), data,
                    lead),
              0)
        << id;
    EXPECT_EQ(whole, lead) << id;
  }
}

// A cipher keyed once and run many times gives, run after run, the bytes of
// the CSP calls under the same key and IV, with and without padding; keyed
// again, it follows the new key.
TEST(TarvokCipher, AKeptCipherGivesTheBytesOfTheCspCalls) {
  // The list mixes 8-byte and 16-byte blocks, two-key and three-key DES3, and a 40-byte key for
  // CAMELLIA128, which is longer than that cipher takes and must be cut as in the CSP calls.
  const struct {
    int id;
    size_t keyBytes;
  } ciphers[] = {{KTO_CIPHER_AES, 16},  {KTO_CIPHER_AES, 32},      {KTO_CIPHER_DES3, 24}, {KTO_CIPHER_DES3, 16},
                 {KTO_CIPHER_SEED, 16}, {KTO_CIPHER_ARIA, 32},     {KTO_CIPHER_CAMELLIA128, 40},
                 {KTO_CIPHER_RC2, 16},  {KTO_CIPHER_CAMELLIA, 24}, {KTO_CIPHER_DES, 8}};
  for (const auto& c : ciphers) {
    const std::string where = std::to_string(c.id) + "/" + std::to_string(c.keyBytes);
    const Bytes key1 = Pattern(c.keyBytes, 1), key2 = Pattern(c.keyBytes, 2), iv1 = Pattern(16, 3), iv2 = Pattern(16, 4);
    // Both objects live outside the key loop, so the second key is set on ciphers that have
    // already run.
    tarvok::KeptCipher enc, dec;
    for (const Bytes* key : {&key1, &key2}) {
      ASSERT_EQ(enc.Key(c.id, *key, true), 0) << where;
      ASSERT_EQ(dec.Key(c.id, *key, false), 0) << where;
      // Coming back to iv1 after iv2 shows that a run starts from the IV it is given and not from
      // chaining state left by the run before.
      for (const Bytes* iv : {&iv1, &iv2, &iv1})
        for (bool pad : {true, false})
          for (size_t n : {size_t{0}, size_t{5}, size_t{16}, size_t{77}}) {
            // Without padding the length is rounded down to whole blocks: 77 becomes 72 with
            // 8-byte blocks and 64 with 16-byte ones.
            const Bytes plain = Pattern(pad ? n : n / enc.Block() * enc.Block(), static_cast<int>(n));
            // Lengths 0 and 5 both round down to nothing, which leaves no unpadded case to run.
            if (!pad && plain.empty()) continue;
            Bytes expected;
            ASSERT_EQ(Crypt(true, c.id, KTO_MODE_CBC, pad ? KTO_PAD_PKCS7 : KTO_PAD_NONE, *key, *iv, plain, expected), 0);
            // Padding adds at most one block, so this much room is enough for each length.
            Bytes got(plain.size() + enc.Block());
            // Run returns the number of bytes written, or -1 when it refuses. The sign must be
            // checked before the cast to size_t, which would turn -1 into a huge size.
            const long m = enc.Run(*iv, plain, got.data(), pad);
            ASSERT_GE(m, 0) << where;
            got.resize(static_cast<size_t>(m));
            EXPECT_EQ(ToHex(got), ToHex(expected)) << where << " n=" << n << " pad=" << pad;
            Bytes back = got;  // opened in place
            // Input and output are the same buffer, so decryption must cope with overwriting what
            // it reads. The plain text is no longer than the cipher text, so it fits.
            const long k = dec.Run(*iv, back, back.data(), pad);
            ASSERT_GE(k, 0) << where;
            back.resize(static_cast<size_t>(k));
            EXPECT_EQ(back, plain) << where;
          }
    }
  }
}

TEST(TarvokCipher, AKeptCipherRefusesWhatTheCspCallsRefuse) {
  // One object goes through all the steps, and their order matters: the refusals before the first
  // accepted key test the unkeyed state.
  tarvok::KeptCipher c;
  uint8_t out[64];
  const Bytes key = Pattern(16, 1), iv = Pattern(16, 2), block = Pattern(16, 3), odd = Pattern(15, 3);
  EXPECT_EQ(c.Run(iv, block, out, true), -1) << "not keyed";
  EXPECT_EQ(c.Key(99, key, true), KTO_ERR_CSP_CIPHER_ID);
  EXPECT_EQ(c.Key(KTO_CIPHER_SEED, Pattern(8, 1), true), KTO_ERR_CSP_KEY_LENGTH);
  EXPECT_EQ(c.Key(KTO_CIPHER_RC5, key, true), KTO_ERR_CSP_MODE) << "run outside OpenSSL";
  // Three refused keys in a row must leave the object unkeyed.
  EXPECT_FALSE(c.Keyed());
  ASSERT_EQ(c.Key(KTO_CIPHER_SEED, key, true), 0);
  EXPECT_EQ(c.Run(Pattern(8, 2), block, out, true), -1) << "IV too short";
  // The 15 bytes are refused here because padding is off; with padding they could be encrypted.
  EXPECT_EQ(c.Run(iv, odd, out, false), -1) << "not whole blocks, no padding";
  // Keyed again, now for decryption, since the remaining refusals concern cipher text.
  ASSERT_EQ(c.Key(KTO_CIPHER_SEED, key, false), 0);
  EXPECT_EQ(c.Run(iv, odd, out, true), -1) << "decrypting part of a block";
  // Padded cipher text has at least one block, as even empty input encrypts to one, so empty input
  // cannot be valid here.
  EXPECT_EQ(c.Run(iv, {}, out, true), -1) << "decrypting nothing with padding";
  // The block has a valid length but is plain pattern data, not the result of an encryption, so it
  // gets as far as the padding check and fails there.
  EXPECT_EQ(c.Run(iv, block, out, true), -1) << "bad padding";
}
