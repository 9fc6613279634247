// Enveloped and encrypted data: our messages open in openssl, openssl's open
// here (streamed BER too), password envelopes round-trip, files go through
// the container, and the failures give their codes.
#include <free_check.h>
#include <tarvok/rsa.h>

#include <algorithm>

#include "envelope_support.h"

namespace {

using namespace envelope_test;

// 55 bytes, no whole number of blocks: padding brings it to 56 with 8-byte blocks and to 64 with
// 16-byte ones.
constexpr char kContent[] = "envelope content: 0123456789 abcdefghijklmnopqrstuvwxyz";

// Pairs an Envelope helper with an Open helper, both in memory and both using user 1 unless told
// otherwise. A test may replace either side with openssl, exchanging messages through files in
// dir, or may alter the message between the two. The mode in the flags decides what protects the
// content: 0x01 a recipient's certificate, 0x04 a password, 0x08 a key given directly. The PKI is
// shared by reference, while ctx and dir are new for each test, so a hook set in ctx does not
// reach the next one.
class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pki.user1Cert.empty()) << "the openssl PKI could not be made"; }
  fs::path Path(const std::string& name) const { return dir.path() / name; }

  // Envelopes content in memory; the DER, or "" with *rc set.
  std::string Envelope(int flags, int symType, const std::string& content = kContent, KTO_BIN* secret = nullptr,
                       int keyWrapType = 8, int* rcOut = nullptr, int kindBits = 0) {
    Buf data(content), cert(pki.user1Cert);
    // Passed in password and key modes too, where the message is protected by secret instead.
    KTO_BIN* certs[] = {cert.get()};
    KTO_CMS_DATA in = MemoryData(data.get());
    // Extra bits such as KTO_ENV_FIXED_IV ride on the input's kind, not in flags.
    in.kind |= kindBits;
    KTO_CMS_DATA out{};
    int rc = KTO_EnvelopeData(&out, &ctx, flags, 0, 0, secret, keyWrapType, 1, certs, symType, &in);
    // A caller that asks for the code judges it itself; otherwise a failure is reported here and
    // the result should not be used.
    if (rcOut) *rcOut = rc;
    else EXPECT_EQ(rc, 0);
    // The bytes are copied before the reset frees them.
    std::string der = Bytes(out.data);
    KTO_BIN_Reset(&out.data);
    return der;
  }

  // Opens a message in memory with user 1's key, or a password.
  int Open(const std::string& message, std::string* content, KTO_BIN* password = nullptr, bool user2 = false,
           int* symType = nullptr, int pbkdf1 = 0) {
    Buf msg(message), cert(user2 ? pki.user2Cert : pki.user1Cert), key(user2 ? pki.user2Key : pki.user1Key);
    KTO_CMS_DATA m = MemoryData(msg.get());
    KTO_CMS_DATA out{};
    int type = -1, sym = -1, alg = -1;
    // Certificate, key and password are handed over together, and the message decides which of
    // them is needed. For encrypted data the password argument carries the content key itself.
    int rc = KTO_DeEnvelopeData(&out, &ctx, cert.get(), key.get(), password, &type, &sym, &alg, 0, &m, pbkdf1);
    // Also written when opening fails, so a caller's old text is replaced by whatever came out,
    // normally nothing.
    if (content) *content = Bytes(out.data);
    if (symType) *symType = sym;
    KTO_BIN_Reset(&out.data);
    return rc;
  }

  const Pki& pki = GetPki();
  KTO_CMS_CTX ctx{};
  nimbra::test::TempDir dir;
};

// ---- our messages in openssl ----

struct OurType {
  const char* name;
  int symType;
  // True when openssl has the cipher just in its legacy provider and needs the extra options to
  // decrypt.
  bool legacy;
};

class EnvelopeOursTest : public EnvelopeTest, public ::testing::WithParamInterface<OurType> {};

TEST_P(EnvelopeOursTest, OpensslOpensOurEnvelopedAndEncryptedData) {
  const OurType& t = GetParam();
  WriteHost(Path("env.der"), Envelope(0x01, t.symType));
  std::vector<std::string> args = {"cms", "-decrypt", "-inform", "DER", "-in", "env.der", "-recip",
                                   pki.Pem("user1.crt").string(), "-inkey", pki.Pem("user1.key").string(), "-out", "env.txt"};
  // Legacy names the default provider as well, since openssl no longer loads it by itself once a
  // provider is named.
  if (t.legacy) for (auto& a : Legacy()) args.push_back(a);
  ASSERT_EQ(Openssl(args, dir.path()), 0);
  EXPECT_EQ(ReadHost(Path("env.txt")), kContent);

  std::string key(16, '\x42');
  // Type 2 is triple DES and takes 24 key bytes; the other two types here take 16.
  if (t.symType == 2) key = std::string(24, '\x42');
  Buf secret(key);
  WriteHost(Path("enc.der"), Envelope(0x08, t.symType, kContent, secret.get()));
  // openssl wants the key in hex, while the library was given the raw bytes.
  args = {"cms", "-EncryptedData_decrypt", "-inform", "DER", "-in", "enc.der", "-secretkey", Hex(key), "-out", "enc.txt"};
  if (t.legacy) for (auto& a : Legacy()) args.push_back(a);
  ASSERT_EQ(Openssl(args, dir.path()), 0);
  EXPECT_EQ(ReadHost(Path("enc.txt")), kContent);
}

INSTANTIATE_TEST_SUITE_P(Types, EnvelopeOursTest,
                         ::testing::Values(OurType{"TripleDes", 2, false}, OurType{"Seed", 8, true},
                                           OurType{"Aria", 9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- openssl's messages here ----

struct TheirMessage {
  const char* name;
  // Added after the recipient, so cipher, padding, streaming and provider options can vary by
  // case.
  std::vector<std::string> args;
  int symType;
};

class EnvelopeTheirsTest : public EnvelopeTest, public ::testing::WithParamInterface<TheirMessage> {};

TEST_P(EnvelopeTheirsTest, WeOpenWhatOpensslEnvelopes) {
  const TheirMessage& m = GetParam();
  WriteHost(Path("plain.txt"), kContent);
  // -keyopt applies to the -recip before it.
  std::vector<std::string> args = {"cms", "-encrypt", "-binary", "-in", "plain.txt", "-outform", "DER", "-out", "msg.der",
                                   "-recip", pki.Pem("user1.crt").string()};
  args.insert(args.end(), m.args.begin(), m.args.end());
  ASSERT_EQ(Openssl(args, dir.path()), 0);
  std::string content;
  int sym = 0;
  ASSERT_EQ(Open(ReadHost(Path("msg.der")), &content, nullptr, false, &sym), 0);
  EXPECT_EQ(content, kContent);
  // The cipher reported must be the number the library uses when it envelopes itself, so 8 for
  // SEED and 9 for ARIA.
  EXPECT_EQ(sym, m.symType);
}

// The OAEP cases change how the content key is wrapped. The streamed one also changes the
// encoding, to indefinite lengths with the cipher text in pieces.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, EnvelopeTheirsTest,
    ::testing::Values(TheirMessage{"TripleDes", {"-des3"}, 2},
                      TheirMessage{"Seed", {"-seed-cbc", "-provider", "legacy", "-provider", "default"}, 8},
                      TheirMessage{"Aria", {"-aria-128-cbc"}, 9},
                      TheirMessage{"AriaOaep", {"-aria-128-cbc", "-keyopt", "rsa_padding_mode:oaep"}, 9},
                      TheirMessage{"SeedOaepStreamed",
                                   {"-seed-cbc", "-stream", "-keyopt", "rsa_padding_mode:oaep", "-provider", "legacy",
                                    "-provider", "default"},
                                   8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnvelopeTest, WeOpenOpensslEncryptedDataStreamedOrNot) {
  WriteHost(Path("plain.txt"), kContent);
  std::string key = "0123456789abcdef";
  for (bool stream : {false, true}) {
    std::vector<std::string> args = {"cms", "-EncryptedData_encrypt", "-binary", "-aria-128-cbc", "-secretkey", Hex(key),
                                      "-in", "plain.txt", "-outform", "DER", "-out", "enc.der"};
    // Streaming writes indefinite lengths, so the opener cannot know the size of the content in
    // advance.
    if (stream) args.push_back("-stream");
    ASSERT_EQ(Openssl(args, dir.path()), 0);
    // The same 16 bytes openssl got in hex, handed over through the password argument.
    Buf password(key);
    std::string content;
    ASSERT_EQ(Open(ReadHost(Path("enc.der")), &content, password.get()), 0) << "streamed " << stream;
    EXPECT_EQ(content, kContent);
  }
}

TEST_F(EnvelopeTest, ContentUnderACipherTheTableLacksIsRefused) {
  WriteHost(Path("plain.txt"), kContent);
  ASSERT_EQ(Openssl({"cms", "-encrypt", "-aes128", "-in", "plain.txt", "-outform", "DER", "-out", "aes.der",
                     pki.Pem("user1.crt").string()},
                    dir.path()),
            0);
  // The recipient and the key are right, so the cipher is what gets refused. KTO_EnvelopeData
  // gives the same code for a type it does not know.
  EXPECT_EQ(Open(ReadHost(Path("aes.der")), nullptr), 34060);
}

// ---- round trips and codes ----

TEST_F(EnvelopeTest, EveryTypeRoundTripsForCertificatesAndUnderAKey) {
  for (int type : {1, 2, 3, 4, 8, 9}) {
    std::string content;
    ASSERT_EQ(Open(Envelope(0x01, type), &content), 0) << "type " << type;
    EXPECT_EQ(content, kContent);
    // The key has to fit the cipher: 8 bytes for type 1, 24 for type 2, 16 for the others. A wrong
    // length is refused with 34050.
    Buf key(std::string(type == 1 ? 8 : type == 2 ? 24 : 16, '\x17'));
    ASSERT_EQ(Open(Envelope(0x08, type, kContent, key.get()), &content, key.get()), 0) << "type " << type;
    EXPECT_EQ(content, kContent);
  }
}

TEST_F(EnvelopeTest, PasswordEnvelopesRoundTripAndRefuseAWrongPassword) {
  // Key-wrap type 9 derives the key from the password; type 8 takes a
  // 16-byte password as the key itself.
  for (auto [wrap, password] : {std::pair{9, std::string("any length password")}, {8, std::string("sixteen byte pw!")}}) {
    // The wrong password has 16 characters too, so with wrap type 8 it has a usable length and
    // fails in the unwrapping, not in a length check made beforehand.
    Buf pw(password), wrong(std::string("another password"));
    std::string message = Envelope(0x04, 8, kContent, pw.get(), wrap);
    std::string content;
    ASSERT_EQ(Open(message, &content, pw.get()), 0) << "wrap " << wrap;
    EXPECT_EQ(content, kContent);
    // A wrong password is refused. Neither wrap carries a check value beyond
    // CBC padding, and the salt and IV are fresh each time: about one unwrap
    // in 256 ends in valid padding and is caught by the key's length instead.
    int refused = Open(message, nullptr, wrong.get());
    EXPECT_TRUE(refused == 34310 || refused == 34050) << "wrap " << wrap << ": " << refused;
    // No password at all has a code of its own, apart from that for a wrong one.
    EXPECT_EQ(Open(message, nullptr, nullptr), 34300);
    Buf m(message);
    KTO_EnvelopedData ed{};
    int mode = 0;
    EXPECT_EQ(KTO_CMS_DecodeEnveloped(&ed, &mode, m.get()), 0);
    // The decoder tells a password envelope from the message alone and gives the mode it was made
    // with.
    EXPECT_EQ(mode, 4);
  }
}

TEST_F(EnvelopeTest, PasswordEnvelopesLeaveNoPasswordInFreedMemory) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is not interposed (sanitizer build)";
  // 16 characters, so the same text can serve as the key itself with wrap type 8. It lies in
  // static storage and is not freed.
  static const char kSecret[] = "Fr33Ch3ck-16byte";
  for (int wrap : {9, 8}) {
    Buf pw{std::string(kSecret)};
    // Created after pw and therefore destroyed before it, so freeing pw itself is not counted.
    // What is counted are blocks freed while enveloping and opening.
    nimbra::test::FreeChecker check(kSecret);
    std::string message = Envelope(0x04, 8, kContent, pw.get(), wrap);
    std::string content;
    ASSERT_EQ(Open(message, &content, pw.get()), 0);
    EXPECT_EQ(check.hits(), 0u) << "wrap " << wrap << ", first block size " << check.first_hit_size();
  }
}

// The context's hook decrypts the content key in place of the toolkit.
int HookDecrypt(KTO_CMS_CTX*, KTO_BIN* contentKey, KTO_BIN* encryptedKey, KTO_BIN*, int mode, void* param) {
  auto* record = static_cast<KTO_CMS_KEYTRANS_PARAM*>(param);
  // Anything but scheme 5 with the expected digest, mask function and empty label gives -77, which
  // then fails the test's ASSERT on the result.
  if (mode != 5 || !record || record->digestId != 3 || record->mgf != 1 || record->mgfSameDigest != 1 ||
      record->labelLength != 0)
    return -77;
  // The test gives the library an empty key, so the hook has to fetch the private key itself.
  Buf key(GetPki().user1Key);
  // The same digest for the hash and for the mask function, as the record's mgfSameDigest says.
  KTO_RSA_OAEP_PARAM oaep{3, 3, nullptr};
  return KTO_CSP_PrivateDecrypt(contentKey, encryptedKey, key.get(), 5, &oaep);
}

TEST_F(EnvelopeTest, TheDecryptKeyHookGetsSchemeFiveAndItsRecord) {
  std::string message = Envelope(0x01, 9);
  ctx.decryptKey = &HookDecrypt;
  // With noKey empty, the content can come out just through the hook. The certificate is still
  // passed along with the message.
  Buf msg(message), cert(pki.user1Cert), noKey;
  KTO_CMS_DATA m = MemoryData(msg.get()), out{};
  ASSERT_EQ(KTO_DeEnvelopeData(&out, &ctx, cert.get(), noKey.get(), nullptr, nullptr, nullptr, nullptr, 0, &m, 0), 0);
  EXPECT_EQ(Bytes(out.data), kContent);
  KTO_BIN_Reset(&out.data);
}

TEST_F(EnvelopeTest, WrongRecipientAndDamagedMessagesFail) {
  std::string message = Envelope(0x01, 8);
  // The OAEP-wrapped key does not come out under user 2's key.
  EXPECT_EQ(Open(message, nullptr, nullptr, /*user2=*/true), 6072);
  // The outer length still promises the 20 bytes that were cut off, so decoding fails before a key
  // is used.
  EXPECT_EQ(Open(message.substr(0, message.size() - 20), nullptr), 34210);
  EXPECT_EQ(Open("not a message", nullptr), 34210);
  Buf empty;
  KTO_CMS_DATA m = MemoryData(empty.get());
  KTO_CMS_DATA out{};
  // Neither certificate nor key is given, yet the empty message is what gets reported: decoding
  // comes first.
  EXPECT_EQ(KTO_DeEnvelopeData(&out, &ctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &m, 0), 34210);
  Buf msg(message);
  m = MemoryData(msg.get());
  // The message is now valid, so the missing certificate and key are noticed.
  EXPECT_EQ(KTO_DeEnvelopeData(&out, &ctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &m, 0), 34100);
}

// Changes by delta the length of the message's last element and of every
// element around it (the encrypted content closes each of them), keeping the
// number of length octets; the bytes themselves are left as they are.
std::string GrowLastElement(std::string der, long delta) {
  size_t pos = 0, end = der.size();
  while (pos < end) {
    // Bit 0x20 of the tag marks an element made of other elements; without it the walk has reached
    // the bottom.
    const bool constructed = der[pos] & 0x20;
    size_t at = pos + 1, n = 1;
    size_t len = static_cast<unsigned char>(der[at]);
    // Long form: the low bits give the number of length octets that follow. For 82 01 30, n is 3
    // and len is 0x130 = 304.
    if (len & 0x80) {
      n = 1 + (len & 0x7f);
      len = 0;
      for (size_t i = 1; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[at + i]);
    }
    // Calculated as signed because delta may be negative: 304 - 1 gives 303, or 0x12F.
    size_t grown = static_cast<size_t>(static_cast<long>(len) + delta);
    if (n == 1) {
      EXPECT_LT(grown, 0x80u);
      der[at] = static_cast<char>(grown);
    } else {
      // The new length must fit the octets already there. With n = 3 there are two, so it must be
      // below 0x10000; otherwise bytes would have to move.
      EXPECT_LT(grown >> (8 * (n - 1)), 1u);
      // Fills the octets from the last one back, low byte first, and keeps leading zeros when the
      // value shrinks.
      for (size_t i = n - 1; i >= 1; --i, grown >>= 8) der[at + i] = static_cast<char>(grown & 0xff);
    }
    if (!constructed) break;
    // On to the last child.
    size_t child = at + n, last = child;
    // Uses the length from before the change, because the children still lie where they were.
    const size_t stop = std::min(end, at + n + len);
    while (child < stop) {
      last = child;
      // Reads the child's header without changing it: h is the size of tag and length, l the size
      // of the content. Together they lead to the next child.
      size_t l = static_cast<unsigned char>(der[child + 1]), h = 2;
      if (l & 0x80) {
        h = 2 + (l & 0x7f);
        l = 0;
        for (size_t i = 2; i < h; ++i) l = (l << 8) | static_cast<unsigned char>(der[child + i]);
      }
      child += h + l;
    }
    // Goes down into the last child, whose end coincides with the end of its parent, so its length
    // has to change by the same amount.
    pos = last;
  }
  return der;
}

TEST_F(EnvelopeTest, EncryptedContentWhoseLengthLiesOrBreaksTheBlocksIsRefused) {
  // Padding makes 304 bytes, or 0x130. Even with 0x1000 added this is 0x1130, which still fits two
  // length octets.
  const std::string content(300, 'c');
  const std::string message = Envelope(0x01, 9, content);
  ASSERT_FALSE(message.empty());
  // ARIA: 304 bytes of cipher text, every length in two octets.
  struct Case {
    const char* what;
    std::string message;
    int code;
  } cases[] = {
      {"claims 16 bytes more than it holds", GrowLastElement(message, 16), 34210},
      {"claims 4 KiB more", GrowLastElement(message, 0x1000), 34210},
      {"one byte short of a block", GrowLastElement(message, -1).substr(0, message.size() - 1), 6026},
      {"empty", GrowLastElement(message, -304).substr(0, message.size() - 304), 6026},
      {"a byte after it", message + '\0', 34210},
  };
  for (const Case& c : cases) {
    // Preset so that the empty string below proves the refused call gave back no content, not even
    // a part of it.
    std::string opened = "untouched";
    EXPECT_EQ(Open(c.message, &opened), c.code) << c.what;
    EXPECT_EQ(opened, "") << c.what;
  }
  std::string opened;
  // The unchanged message opens, so the refusals above come from the changes made to it.
  ASSERT_EQ(Open(message, &opened), 0);
  EXPECT_EQ(opened, content);
}

// A large file in one read.
std::string ReadWhole(const fs::path& p) {
  std::string bytes(fs::file_size(p), '\0');
  std::ifstream(p, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TEST_F(EnvelopeTest, SixtyFourMebibytesOpenByteForByteAsOpensslOpensThem) {
  std::string big(64u << 20, '\0');
  // The first part repeats after 256 bytes; the second changes with each 4 KiB, so neighbouring
  // pages differ and a swapped or repeated one shows. Byte 0 is 7, byte 4096 is 7 ^ 1 = 6.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + 7) ^ (i >> 12));
  WriteHost(Path("big.der"), Envelope(0x01, 9, big));
  ASSERT_EQ(Openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", "big.der", "-recip",
                     pki.Pem("user1.crt").string(), "-inkey", pki.Pem("user1.key").string(), "-out", "big.out"},
                    dir.path()),
            0);
  std::string ours;
  ASSERT_EQ(Open(ReadWhole(Path("big.der")), &ours), 0);
  const std::string theirs = ReadWhole(Path("big.out"));
  // Sizes first, because they are short to print when they differ.
  ASSERT_EQ(ours.size(), theirs.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not try to print 64 MiB.
  EXPECT_TRUE(ours == theirs);
  EXPECT_TRUE(ours == big);
}

TEST_F(EnvelopeTest, EnvelopeChecksComeInTheirOrder) {
  Buf data{std::string(kContent)};
  KTO_CMS_DATA in = MemoryData(data.get()), out{};
  Buf secret24(std::string(24, 'k'));
  // Several calls here have more than one thing wrong, and the code shows which check comes first.
  // Mode 1 with the extra bit 0x100 gives 34350 although no certificates are given either.
  EXPECT_EQ(KTO_EnvelopeData(&out, &ctx, 0x101, 0, 0, nullptr, 8, 1, nullptr, 8, &in), 34350);
  EXPECT_EQ(KTO_EnvelopeData(&out, &ctx, 0x02, 0, 0, nullptr, 8, 1, nullptr, 8, &in), 34030);
  // Password mode without a password.
  EXPECT_EQ(KTO_EnvelopeData(&out, &ctx, 0x04, 0, 0, nullptr, 8, 1, nullptr, 8, &in), 34050);
  // Cipher type 5 is unknown and the key is missing too; the cipher is reported, so types are
  // checked before the secret.
  EXPECT_EQ(KTO_EnvelopeData(&out, &ctx, 0x08, 0, 0, nullptr, 8, 1, nullptr, 5, &in), 34060);
  // The same with an unknown key-wrap type, which shares the code of the unknown cipher.
  EXPECT_EQ(KTO_EnvelopeData(&out, &ctx, 0x08, 0, 0, nullptr, 7, 1, nullptr, 8, &in), 34060);
  // Another mode byte builds nothing, and says so.
  EXPECT_EQ(KTO_EnvelopeData(&out, &ctx, 0x10, 0, 0, nullptr, 8, 1, nullptr, 8, &in), 34030);
  // 24 bytes for a cipher that takes 16: the length must match exactly, a longer key is not cut.
  EXPECT_EQ(KTO_EnvelopeData(&out, &ctx, 0x08, 0, 0, secret24.get(), 8, 1, nullptr, 8, &in), 34050);
  // None of the refused calls may leave output behind.
  EXPECT_EQ(out.data.length, 0u);
}

TEST_F(EnvelopeTest, FixedIvIsSixteenBytesEvenForDes) {
  Buf msg(Envelope(0x01, 1, kContent, nullptr, 8, nullptr, KTO_ENV_FIXED_IV));
  KTO_EnvelopedData ed{};
  int mode = 0;
  ASSERT_EQ(KTO_CMS_DecodeEnveloped(&ed, &mode, msg.get()), 0);
  EXPECT_EQ(mode, 1);
  // The parameter is an octet string of 16 bytes although a DES block has 8. A shorter value would
  // change the message format, and the opening below shows that the longer one is accepted.
  EXPECT_EQ(Bytes(ed.content.contentEncryptionAlgorithm.parameters), Tlv(0x04, "8642097531864209"));
  // Frees what the decoder filled in.
  KTO_CMS_EnvelopedData_Reset(&ed);
  std::string content;
  ASSERT_EQ(Open(msg.str(), &content), 0);
  EXPECT_EQ(content, kContent);
}

TEST_F(EnvelopeTest, DecodeEnvelopedReportsABareEncryptedDataAsModeEight) {
  Buf key(std::string(16, 'k'));
  std::string ci = Envelope(0x08, 8, kContent, key.get());
  // The ContentInfo's [0] holds the bare EncryptedData.
  size_t at = ci.find(std::string("\xa0", 1), 2);
  ASSERT_NE(at, std::string::npos);
  // Steps over the [0] tag and its length: 2 bytes in the short form, 3 when the length starts
  // with 0x81.
  std::string bare = ci.substr(at + (static_cast<unsigned char>(ci[at + 1]) & 0x80 ? 2 + (ci[at + 1] & 0x7f) : 2));
  Buf b(bare);
  KTO_EnvelopedData ed{};
  int mode = 0;
  ASSERT_EQ(KTO_CMS_DecodeEnveloped(&ed, &mode, b.get()), 0);
  EXPECT_EQ(mode, 8);
  std::string content;
  // The opener takes the bare structure too, without the ContentInfo around it.
  ASSERT_EQ(Open(bare, &content, key.get()), 0);
  EXPECT_EQ(content, kContent);
}

TEST_F(EnvelopeTest, PasswordEnvelopeOpensThroughPbkdf1WhenTheServerDerivedThatWay) {
  // A server's message: the content key under PBES2-style parameters whose key
  // is PBKDF1's; made here with hashlib and openssl enc.
  std::string salt = "saltsalt", iv = "0123456789ABCDEF", contentKey = "content-key-16b!";
  std::string derived;
  // Hashes password and salt, then the result again, 100 rounds in all, and keeps the first 16 of
  // SHA-1's 20 bytes.
  ASSERT_EQ(nimbra::test::RunProgram({"/usr/bin/python3", "-c",
                                      "import hashlib\nt=b'server pw'+b'saltsalt'\n"
                                      "for _ in range(100): t=hashlib.sha1(t).digest()\nprint(t[:16].hex())"},
                                     &derived),
            0);
  WriteHost(Path("ck.bin"), contentKey);
  // The 32 hex digits are the 16-byte key; substr drops the line end that print added. CBC padding
  // turns the 16-byte content key into 32 bytes in ek.bin.
  std::vector<std::string> enc = {"enc", "-seed-cbc", "-K", derived.substr(0, 32), "-iv", Hex(iv), "-in", "ck.bin", "-out", "ek.bin"};
  for (auto& a : Legacy()) enc.push_back(a);
  ASSERT_EQ(Openssl(enc, dir.path()), 0);
  WriteHost(Path("content.txt"), kContent);
  std::vector<std::string> encContent = {"enc", "-seed-cbc", "-K", Hex(contentKey), "-iv", Hex(iv), "-in", "content.txt", "-out", "ec.bin"};
  for (auto& a : Legacy()) encContent.push_back(a);
  ASSERT_EQ(Openssl(encContent, dir.path()), 0);
  // 0x64 is 100 and has to agree with the rounds in the script, just as the salt does.
  std::string kdf = Seq(Tlv(0x06, Unhex("2a864886f70d01050c")) + Seq(Tlv(0x04, salt) + Tlv(0x02, "\x64")));
  std::string params = Seq(kdf + Seq(Tlv(0x06, Unhex("2a831a8c9a440104")) + Tlv(0x04, iv)));
  // The recipient's part: version 0, the key-wrapping parameters and the wrapped content key. The
  // zero is built with a count because the literal "\0" would become an empty string.
  std::string pwri = Tlv(0xa3, Tlv(0x02, std::string(1, '\0')) + Seq(Tlv(0x06, Unhex("2a864886f70d01050d")) + params) +
                                   Tlv(0x04, ReadHost(Path("ek.bin"))));
  // The content's own cipher and IV. Tag 0x80 holds the cipher text in one piece, not in streamed
  // parts.
  std::string eci = Seq(Tlv(0x06, Unhex("2a864886f70d010701")) + Seq(Tlv(0x06, Unhex("2a831a8c9a440104")) + Tlv(0x04, iv)) +
                        Tlv(0x80, ReadHost(Path("ec.bin"))));
  std::string message = Seq(Tlv(0x06, Unhex("2a864886f70d010703")) +
                            Tlv(0xa0, Seq(Tlv(0x02, "\x03") + Tlv(0x31, pwri) + eci)));
  Buf pw(std::string("server pw"));
  std::string content;
  // The final 1 chooses PBKDF1 for the password; the key in ek.bin was wrapped under that
  // derivation.
  ASSERT_EQ(Open(message, &content, pw.get(), false, nullptr, /*pbkdf1=*/1), 0);
  EXPECT_EQ(content, kContent);
}

TEST_F(EnvelopeTest, FilesGoThroughTheContainerBothWays) {
  nimbra::test::ScratchMachine machine(LocalSpec());
  // 100000 is exactly 6250 blocks of 16, so padding adds a whole block and the opener has to
  // remove it again.
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  machine.PutFile("C:\\data\\plain.txt", big);
  Buf cert(pki.user1Cert), key(pki.user1Key);
  KTO_BIN* certs[] = {cert.get()};
  for (int mode : {0x01, 0x08}) {
    Buf secret(std::string(16, 's'));
    KTO_CMS_DATA in = FileData("C:\\data\\plain.txt");
    KTO_CMS_DATA out = FileData("C:\\data\\plain.env");
    // Mode 1 gets no secret and relies on the certificate, mode 8 uses the secret. The opening
    // call below is given the matching one.
    ASSERT_EQ(KTO_EnvelopeData(&out, &ctx, mode, 0, 0, mode == 8 ? secret.get() : nullptr, 8, 1, certs, 8, &in), 0);
    KTO_CMS_DATA message = FileData("C:\\data\\plain.env");
    KTO_CMS_DATA opened = FileData("C:\\data\\opened.txt");
    int type = 0, sym = 0;
    ASSERT_EQ(KTO_DeEnvelopeData(&opened, &ctx, cert.get(), key.get(), mode == 8 ? secret.get() : nullptr, &type, &sym,
                                 nullptr, 0, &message, 0),
              0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(sym, 8);
    EXPECT_EQ(ReadHost(machine.Host("C:\\data\\opened.txt")), big) << "mode " << mode;
  }
  KTO_CMS_DATA missing = FileData("C:\\data\\none.env"), opened = FileData("C:\\data\\x.txt");
  // An input file that does not exist has its own code, apart from the 34210 for a message that
  // cannot be decoded.
  EXPECT_EQ(KTO_DeEnvelopeData(&opened, &ctx, cert.get(), key.get(), nullptr, nullptr, nullptr, nullptr, 0, &missing, 0),
            34340);
}

TEST_F(EnvelopeTest, DetachedContentOpensWithTheDigestOrTheFixedIv) {
  std::string sessionKey = "detached-key-16b";
  WriteHost(Path("key.bin"), sessionKey);
  // The session key is wrapped once, with pkeyutl's default padding, and serves both passes of the
  // loop.
  ASSERT_EQ(Openssl({"pkeyutl", "-encrypt", "-certin", "-inkey", pki.Pem("user1.crt").string(), "-in", "key.bin", "-out",
                     "ek.bin"},
                    dir.path()),
            0);
  std::string digestIv;
  ASSERT_EQ(nimbra::test::RunProgram(
                {"/usr/bin/python3", "-c", "import hashlib\nprint(hashlib.sha256(b'detached-key-16b').hexdigest()[:32])"},
                &digestIv),
            0);
  WriteHost(Path("content.txt"), kContent);
  // With flags 0 the IV comes from the session key's digest, with 0x2000 it is the fixed one. No
  // IV is passed to the call, so the flag has to match how the content was encrypted.
  for (auto [flags, iv] : {std::pair{0u, digestIv.substr(0, 32)}, {0x2000u, Hex("8642097531864209")}}) {
    std::vector<std::string> enc = {"enc", "-seed-cbc", "-K", Hex(sessionKey), "-iv", iv, "-in", "content.txt", "-out", "ec.bin"};
    for (auto& a : Legacy()) enc.push_back(a);
    ASSERT_EQ(Openssl(enc, dir.path()), 0);
    Buf ec(ReadHost(Path("ec.bin"))), ek(ReadHost(Path("ek.bin"))), key(pki.user1Key), out;
    ASSERT_EQ(KTO_DeEnvelopeDataDetached(out.get(), ec.get(), ek.get(), key.get(), flags), 0) << flags;
    EXPECT_EQ(out.str(), kContent);
  }
}

}  // namespace
