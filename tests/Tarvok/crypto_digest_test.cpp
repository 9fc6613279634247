// Digests and MACs: the published vectors of the digests we write, and every
// digest and MAC against the openssl command line on the same bytes.
#include <gtest/gtest.h>

#include <machine_fixture.h>

#include "tarvok_test_util.h"

using namespace tvtest;

namespace {

// Hashes data in one call and returns the digest as hex. A failed call is recorded with EXPECT,
// since ASSERT can't be used in a function that returns a value, so the caller carries on and
// compares whatever out then holds.
std::string Digest(int id, const Bytes& data) {
  Bin in(data), out;
  EXPECT_EQ(KTO_CSP_Hash(&out, &in, id), 0) << id;
  return ToHex(out.bytes());
}

const char* kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Eighty characters, which is exactly five 16-byte MD2 blocks, so the padding becomes a whole
// block of its own. With the 64-byte blocks of HAS-160 the same text leaves 16 bytes over.
const char* kDigits80 = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

}  // namespace

TEST(TarvokDigest, Md2PublishedVectors) {  // RFC 1319, appendix A.5
  const std::pair<const char*, const char*> v[] = {
      {"", "8350e5a3e24c153df2275c9f80692773"},
      {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
      {kAlnum, "da33def2a42df13975352846c30338cd"},
      {kDigits80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
  };
  for (auto [msg, md] : v) EXPECT_EQ(Digest(KTO_DIGEST_MD2, Str(msg)), md) << msg;
}

TEST(TarvokDigest, Has160PublishedVectors) {  // TTAS.KO-12.0011 test vectors
  const std::pair<const char*, const char*> v[] = {
      {"", "307964ef34151d37c8047adec7ab50f4ff89762d"},
      {"a", "4872bcbc4cd0f0a9dc7c2f7045e5b43b6c830db8"},
      {"abc", "975e810488cf2a3d49838478124afce4b1c78804"},
      {"message digest", "2338dbc8638d31225f73086246ba529f96710bc6"},
      {"abcdefghijklmnopqrstuvwxyz", "596185c9ab6703d0d0dbb98702bc0f5729cd1d3c"},
      {kAlnum, "cb5d7efbca2f02e0fb7167cabb123af5795764e5"},
      {kDigits80, "07f05c8c0773c55ca3a5a695ce6aca4c438911b5"},
  };
  for (auto [msg, md] : v) EXPECT_EQ(Digest(KTO_DIGEST_HAS160, Str(msg)), md) << msg;
  // A million bytes is exactly 15625 blocks of 64, so this runs the block function many times and
  // ends with a block that is padding only.
  EXPECT_EQ(Digest(KTO_DIGEST_HAS160, Bytes(1000000, 'a')), "d6ad6f0608b878da9b87999c2525cc84f4c9f18d");
}

TEST(TarvokDigest, StreamingEqualsOneShotAcrossBlockBoundaries) {
  Bytes data(1000);
  // Since 7 is odd, the byte values repeat only after 256 positions, so a piece fed twice, dropped
  // or moved changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (int id : {1, 2, 3, 4, 6, 7, 8}) {
    KTO_HASH_CTX* ctx = nullptr;
    ASSERT_EQ(KTO_CSP_HashInit(&ctx, id), 0);
    // off advances by the old step before the next step is worked out. The steps go 1, 4, 13, 40,
    // 121, 102, 45, so pieces start at 0, 1, 5, 18, 58, 179 and fall at uneven places within the
    // blocks. The final + 1 keeps a step from being 0, which would loop forever.
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 % 131 + 1) {
      // The last step can reach past the end of data, so the end of the piece is clamped to
      // data.size().
      Bytes part(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(std::min(off + step, data.size())));
      Bin p(part);
      ASSERT_EQ(KTO_CSP_HashUpdate(ctx, &p), 0);
    }
    Bin out;
    ASSERT_EQ(KTO_CSP_HashFinal(ctx, &out), 0);
    EXPECT_EQ(ToHex(out.bytes()), Digest(id, data)) << id;
    EXPECT_EQ(static_cast<int>(out.get()->length), KTO_CSP_HashLength(id));
  }
  KTO_HASH_CTX* ctx = nullptr;
  EXPECT_EQ(KTO_CSP_HashInit(&ctx, 5), KTO_ERR_CSP_DIGEST_ID);
  Bin in(Str("x")), out;
  EXPECT_EQ(KTO_CSP_Hash(&out, &in, 0), KTO_ERR_CSP_DIGEST_ID);
  // Ids 5 and 9 lie in a gap and just past the end of the ids used above; the one-shot call must
  // refuse them as HashInit refuses 5.
  for (int id : {5, 9}) EXPECT_EQ(KTO_CSP_Hash(&out, &in, id), KTO_ERR_CSP_DIGEST_ID) << "no digest is named " << id;
}

// A kept engine started again (same digest, another digest, after a
// digest left unfinished) gives the one-shot digest every time.
TEST(TarvokDigest, AKeptEngineStartedAgainGivesTheOneShotDigest) {
  const Bytes a = Str("first message"), b(200, 0x5a);
  tarvok::KeptDigest engine;
  // Sixty-four bytes hold a SHA-512 digest, the longest one in these tests.
  uint8_t out[64];
  EXPECT_FALSE(engine.Finish(out)) << "not started";
  EXPECT_FALSE(engine.Start(5));
  // The order of the runs matters because one engine serves them all: 3 after 3, 3 after an
  // unfinished 3, a change to 4, 4 again, then 2 with an unfinished start, then 6. The data member
  // is a reference, so a and b must outlive the table.
  const struct {
    int id;
    const Bytes& data;
    bool abandonFirst;
  } runs[] = {{3, a, false}, {3, b, false}, {3, a, true}, {4, b, false}, {4, a, false}, {2, b, true}, {6, a, false}};
  for (const auto& r : runs) {
    // Leaves 200 bytes in an engine that is never finished. If the next Start kept any of that
    // state, the digest below would differ from the one-shot result.
    if (r.abandonFirst) {
      ASSERT_TRUE(engine.Start(r.id));
      engine.Update(b);
    }
    ASSERT_TRUE(engine.Start(r.id)) << r.id;
    engine.Update(r.data);
    ASSERT_EQ(static_cast<int>(engine.Size()), KTO_CSP_HashLength(r.id));
    ASSERT_TRUE(engine.Finish(out));
    EXPECT_EQ(ToHex(Bytes(out, out + engine.Size())), Digest(r.id, r.data)) << r.id;
  }
}

// A copy taken mid-stream finishes on its own input and leaves the original
// able to go on with different input.
TEST(TarvokDigest, CopyCarriesTheStateAndLeavesTheOriginalRunning) {
  // After 100 bytes a digest with 64-byte blocks has one block processed and 36 bytes waiting,
  // while one with 128-byte blocks has all 100 waiting. A copy therefore has to carry both the
  // chaining state and the buffered bytes. Either tail then completes another block.
  Bytes head(100, 'h'), tailA(70, 'a'), tailB(30, 'b');
  auto joined = [&](const Bytes& tail) {
    Bytes all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  for (int id : {1, 2, 3, 4, 6, 7, 8}) {
    SCOPED_TRACE(id);
    KTO_HASH_CTX* ctx = nullptr;
    ASSERT_EQ(KTO_CSP_HashInit(&ctx, id), 0);
    Bin h(head), a(tailA), b(tailB);
    ASSERT_EQ(KTO_CSP_HashUpdate(ctx, &h), 0);
    KTO_HASH_CTX* copy = nullptr;
    ASSERT_EQ(KTO_CSP_HashCopy(&copy, ctx), 0);
    // The copy is fed first and the original second, before either is finished, so a buffer shared
    // by the two would spoil at least one digest.
    ASSERT_EQ(KTO_CSP_HashUpdate(copy, &a), 0);
    ASSERT_EQ(KTO_CSP_HashUpdate(ctx, &b), 0);
    Bin outCopy, outOriginal;
    ASSERT_EQ(KTO_CSP_HashFinal(copy, &outCopy), 0);
    ASSERT_EQ(KTO_CSP_HashFinal(ctx, &outOriginal), 0);
    EXPECT_EQ(ToHex(outCopy.bytes()), Digest(id, joined(tailA)));
    EXPECT_EQ(ToHex(outOriginal.bytes()), Digest(id, joined(tailB)));
  }
  // Starts as a non-null dummy that is never dereferenced, so the null check below proves that the
  // failed copy cleared the output pointer.
  KTO_HASH_CTX* copy = reinterpret_cast<KTO_HASH_CTX*>(1);
  EXPECT_EQ(KTO_CSP_HashCopy(&copy, nullptr), KTO_ERR_CSP_ARG);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(KTO_CSP_HashCopy(nullptr, nullptr), KTO_ERR_CSP_ARG);
}

TEST(TarvokDigest, AgreesWithOpensslDgst) {
  nimbra::test::TempDir dir;
  // One byte more than 4096, so the input ends with a single byte beyond a block boundary for both
  // 64-byte and 128-byte blocks.
  Bytes data(4097);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  WriteFile(dir.path() / "data", data);
  const std::pair<int, const char*> digests[] = {{2, "-md5"}, {3, "-sha1"}, {6, "-sha256"}, {7, "-sha384"}, {8, "-sha512"}};
  for (auto [id, flag] : digests) {
    std::string cli;
    ASSERT_EQ(RunCli({"openssl", "dgst", flag, "-r", (dir.path() / "data").string()}, &cli), 0);
    // With -r the tool prints the hex digest, a space and then the file name, so the text before
    // the first space is the digest.
    EXPECT_EQ(cli.substr(0, cli.find(' ')), Digest(id, data)) << flag;
  }
}

TEST(TarvokMac, HmacAgreesWithOpensslAndRefusesUnknownIds) {
  nimbra::test::TempDir dir;
  Bytes data = Str("The quick brown fox jumps over the lazy dog");
  WriteFile(dir.path() / "data", data);
  const Bytes shortKey = Str("key"), longKey(100, 0x5a);  // a key longer than the block is hashed first
  for (const Bytes* key : {&shortKey, &longKey}) {
    for (auto [id, md] : {std::pair{KTO_MAC_HMAC_SHA1, "SHA1"}, std::pair{KTO_MAC_HMAC_SHA256, "SHA256"}}) {
      Bin d(data), k(*key), out;
      ASSERT_EQ(KTO_CSP_MAC(&out, &d, &k, id, nullptr), 0);
      std::string cli;
      ASSERT_EQ(RunCli({"openssl", "mac", "-digest", md, "-macopt", "hexkey:" + ToHex(*key), "-in", (dir.path() / "data").string(), "HMAC"}, &cli), 0);
      while (!cli.empty() && (cli.back() == '\n' || cli.back() == '\r')) cli.pop_back();
      // openssl mac prints its hex in upper case, while the digests compared here are lower case.
      for (auto& c : cli) c = static_cast<char>(tolower(c));
      EXPECT_EQ(ToHex(out.bytes()), cli) << md << " key " << key->size();
    }
  }
  // RFC 2202 case 2 pins the order of key and data.
  Bin d(Str("what do ya want for nothing?")), k(Str("Jefe")), out;
  ASSERT_EQ(KTO_CSP_MAC(&out, &d, &k, KTO_MAC_HMAC_SHA1, nullptr), 0);
  EXPECT_EQ(ToHex(out.bytes()), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(KTO_CSP_MAC(&out, &d, &k, 13, nullptr), KTO_ERR_CSP_MAC_ID);
}

TEST(TarvokRandom, LengthsAndDistinctValues) {
  Bin a, b;
  ASSERT_EQ(KTO_CSP_GenerateRandom(&a, 32), 0);
  ASSERT_EQ(KTO_CSP_GenerateRandom(&b, 32), 0);
  EXPECT_EQ(a.get()->length, 32u);
  // Two honest 32-byte draws coincide with a chance of 1 in 2^256, so equal values mean a broken
  // generator and not bad luck.
  EXPECT_NE(a.bytes(), b.bytes());
  // Zero is a valid length: the call succeeds and the 32 bytes already in a give way to an empty
  // result. Only a negative length is an argument error.
  EXPECT_EQ(KTO_CSP_GenerateRandom(&a, 0), 0);
  EXPECT_EQ(a.get()->length, 0u);
  EXPECT_EQ(KTO_CSP_GenerateRandom(&a, -1), KTO_ERR_CSP_ARG);
}
