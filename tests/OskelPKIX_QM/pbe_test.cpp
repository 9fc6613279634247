// Password-based keys: private keys that openssl reads and writes, PBKDF1
// decryption against hashlib's derivation, the parameter edge cases, and no
// password left in freed memory.
#include <dlfcn.h>
#include <free_check.h>
#include <tarvok/bin.h>
#include <tarvok/digest.h>
#include <tarvok/errors.h>
#include <tarvok/pkcs5.h>

#include <atomic>

#include "envelope_support.h"

namespace {

// The Nth call from now of the toolkit's final hash step fails (1: the next
// one); 0: none.
std::atomic<int> g_failingFinal{0};

}  // namespace

// The library's calls of the final hash step come here first. A step that
// fails does as the toolkit's own does: it releases the context all the same.
extern "C" __attribute__((visibility("default"))) int KTO_CSP_HashFinal(KTO_HASH_CTX* ctx, KTO_BIN* out) {
  // RTLD_NEXT finds the next definition after this one, the toolkit's own. The static keeps it, so
  // the lookup runs once.
  static auto real = reinterpret_cast<int (*)(KTO_HASH_CTX*, KTO_BIN*)>(dlsym(RTLD_NEXT, "KTO_CSP_HashFinal"));
  // The real step runs even when a failure is to be reported, since it is what releases the
  // context.
  const int rc = real(ctx, out);
  // Counts down one per call and fires when it reaches 0: set to 3, it lets two calls through and
  // fails the third. It then stays at 0, so later calls pass untouched.
  if (int n = g_failingFinal.load(); n > 0 && (g_failingFinal = n - 1) == 0) {
    // The real step has already produced a digest; it is dropped so that the caller gets an error
    // and no usable output.
    KTO_BIN_Reset(out);
    return KTO_ERR_CSP_DIGEST;
  }
  return rc;
}

namespace {

using namespace envelope_test;

constexpr char kPassword[] = "Pbe-Test-Pa55word";

class PbeTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a missing PKI shows up as this
  // message and not as a row of odd decryption errors.
  void SetUp() override { ASSERT_FALSE(pki.user1Key.empty()) << "the openssl PKI could not be made"; }
  const Pki& pki = GetPki();
  // The tests reuse file names such as plain.der, so each one works in a folder of its own.
  nimbra::test::TempDir dir;
  fs::path Path(const std::string& name) const { return dir.path() / name; }
};

// scheme 2 selects PBES2, where pbeAlg names the cipher. With scheme 1, pbeAlg names the whole
// password scheme.
struct Scheme {
  const char* name;
  int pbeAlg, scheme;
  std::vector<std::string> readerArgs;  // what openssl needs to read it
};

class PbeOurKeysTest : public PbeTest, public ::testing::WithParamInterface<Scheme> {};

TEST_P(PbeOurKeysTest, OpensslReadsTheKeyWeEncrypt) {
  const Scheme& s = GetParam();
  // The 20 random bytes are stored with the key, and openssl must still be able to read a record
  // that carries them.
  Buf key(pki.user1Key), random(std::string(20, '\x5a')), out;
  ASSERT_EQ(KTO_EncryptPrivateKey(out.get(), nullptr, key.get(), random.get(), nullptr, s.pbeAlg, KTO_KEY_RSA, s.scheme,
                                  kPassword),
            0);
  WriteHost(Path("ours.p8"), out.str());
  std::vector<std::string> args = {"pkcs8", "-inform", "DER", "-in", "ours.p8", "-passin",
                                   std::string("pass:") + kPassword, "-out", "plain.pem"};
  // The extra arguments go last and are empty for ciphers that openssl reads without further
  // options.
  args.insert(args.end(), s.readerArgs.begin(), s.readerArgs.end());
  ASSERT_EQ(Openssl(args, dir.path()), 0);
  // openssl writes the decrypted key as PEM. This step turns it into the traditional DER form that
  // pki.user1Key has, so the two can be compared byte for byte.
  ASSERT_EQ(Openssl({"rsa", "-in", "plain.pem", "-traditional", "-outform", "DER", "-out", "plain.der"}, dir.path()), 0);
  EXPECT_EQ(ReadHost(Path("plain.der")), pki.user1Key);

  // And we read it back with what the record says about the scheme.
  KTO_ENC_PRIVKEY_INFO info{};
  int kind = 0, alg = 0, keyKind = 0;
  ASSERT_EQ(KTO_DecryptPrivateKey(&info, &kind, &alg, &keyKind, out.get(), kPassword), 0);
  EXPECT_EQ(keyKind, KTO_KEY_RSA);
  EXPECT_EQ(alg, s.pbeAlg);
  // PBES2 gives 2 whatever the cipher. Otherwise codes from 31 up are PKCS#12 schemes and give 12,
  // and lower ones give 1: code 41 gives 12, code 4 gives 1.
  EXPECT_EQ(kind, s.scheme == 2 ? 2 : s.pbeAlg >= 31 ? 12 : 1);
  // For PBES2 the record holds 5 here and the cipher comes back through alg, so a caller needs
  // both values.
  EXPECT_EQ(info.pbeAlg, s.scheme == 2 ? 5 : s.pbeAlg);
  ASSERT_NE(info.vidRandom, nullptr);
  EXPECT_EQ(Bytes(*info.vidRandom), random.str());
  // Releases what the call put into info, the key and the random among it.
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
}

// SEED and single DES sit in OpenSSL 3's legacy provider, so those rows bring the arguments for
// it; ARIA and triple DES don't need them. The row names become test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Schemes, PbeOurKeysTest,
    ::testing::Values(Scheme{"Pbes2Seed", 9, 2, Legacy()}, Scheme{"Pbes2Aria", 10, 2, {}},
                      Scheme{"Pkcs12TripleDes", 41, 1, {}}, Scheme{"Pbes1Des", 4, 1, Legacy()}),
    [](const auto& info) { return std::string(info.param.name); });

// args go to openssl when it encrypts; kind and alg are what the library must then report for the
// result.
struct OpensslKey {
  const char* name;
  std::vector<std::string> args;
  int kind, alg;
};

class PbeTheirKeysTest : public PbeTest, public ::testing::WithParamInterface<OpensslKey> {};

TEST_P(PbeTheirKeysTest, WeDecryptTheKeyOpensslEncrypts) {
  const OpensslKey& k = GetParam();
  std::vector<std::string> args = {"pkcs8", "-topk8", "-in", pki.Pem("user1.key").string(), "-outform", "DER",
                                   "-out", "theirs.p8", "-passout", std::string("pass:") + kPassword};
  args.insert(args.end(), k.args.begin(), k.args.end());
  ASSERT_EQ(Openssl(args, dir.path()), 0);
  Buf encrypted(ReadHost(Path("theirs.p8")));
  KTO_ENC_PRIVKEY_INFO info{};
  int kind = 0, alg = 0;
  // The key kind is optional: a null pointer is accepted for it.
  ASSERT_EQ(KTO_DecryptPrivateKey(&info, &kind, &alg, nullptr, encrypted.get(), kPassword), 0);
  EXPECT_EQ(kind, k.kind);
  EXPECT_EQ(alg, k.alg);
  ASSERT_NE(info.privateKey, nullptr);
  EXPECT_EQ(Bytes(*info.privateKey), pki.user1Key);
  // openssl stores no random with the key, so the field stays null even though decryption
  // succeeds.
  EXPECT_EQ(info.vidRandom, nullptr);
  // info is filled again by the wrong-password call below, so its first contents have to be
  // released before that.
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);

  Buf random;
  // The password is right here, so the code tells a record without a random apart from one that
  // can't be opened.
  EXPECT_EQ(KTO_GetVidRandom(random.get(), encrypted.get(), kPassword), KTO_PKCS8_ERR_NO_RANDOM);
  EXPECT_EQ(KTO_DecryptPrivateKey(&info, &kind, &alg, nullptr, encrypted.get(), "wrong password"),
            KTO_PKCS8_ERR_PASSWORD);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
}

// The -v2 rows give kind 2 and the cipher's code; the -v1 row is a PKCS#12 scheme and gives 12 and
// 41. The AES row names HMAC-SHA1 as its PRF while the other -v2 rows leave the PRF to openssl's
// default.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, PbeTheirKeysTest,
    ::testing::Values(OpensslKey{"SeedCbc", {"-v2", "seed-cbc", "-provider", "legacy", "-provider", "default"}, 2, 9},
                      OpensslKey{"Des3", {"-v2", "des3"}, 2, 11}, OpensslKey{"Aria128Cbc", {"-v2", "aria-128-cbc"}, 2, 10},
                      OpensslKey{"Aes256Sha1Prf", {"-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA1"}, 2, 13},
                      OpensslKey{"Pkcs12TripleDes", {"-v1", "PBE-SHA1-3DES"}, 12, 41}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PbeTest, PasswordChangeKeepsKeyAndRandomUnderTheNewPassword) {
  // This random is 21 bytes long, so its length has to be kept as well as its content.
  Buf key(pki.user1Key), random(std::string("vid random 0123456789")), first, second, got;
  ASSERT_EQ(KTO_EncryptPrivateKey(first.get(), nullptr, key.get(), random.get(), nullptr, 9, KTO_KEY_RSA, 2, kPassword), 0);
  ASSERT_EQ(KTO_PasswordChange(second.get(), first.get(), kPassword, "new-password"), 0);
  // The old password must no longer open the new record; the first record is left alone and is
  // used again below.
  EXPECT_EQ(KTO_GetVidRandom(got.get(), second.get(), kPassword), KTO_PKCS8_ERR_PASSWORD);
  ASSERT_EQ(KTO_GetVidRandom(got.get(), second.get(), "new-password"), 0);
  EXPECT_EQ(got.str(), random.str());
  Buf untouched;
  EXPECT_EQ(KTO_PasswordChange(untouched.get(), first.get(), "not it", "new-password"), KTO_PKCS8_ERR_PASSWORD);
  // A wrong old password must leave the output empty, so a caller can't store half a result over a
  // good key.
  EXPECT_EQ(untouched.get()->length, 0u);
}

TEST_F(PbeTest, MissingArgumentsGiveInvalidInput) {
  Buf key(pki.user1Key), out;
  KTO_ENC_PRIVKEY_INFO info{};
  // The four calls lack, in turn, the key, the password, the encrypted record and the structure to
  // fill.
  EXPECT_EQ(KTO_EncryptPrivateKey(out.get(), nullptr, nullptr, nullptr, nullptr, 9, 1, 2, kPassword), 40010);
  EXPECT_EQ(KTO_EncryptPrivateKey(out.get(), nullptr, key.get(), nullptr, nullptr, 9, 1, 2, nullptr), 40010);
  EXPECT_EQ(KTO_DecryptPrivateKey(&info, nullptr, nullptr, nullptr, nullptr, kPassword), 40010);
  EXPECT_EQ(KTO_DecryptPrivateKey(nullptr, nullptr, nullptr, nullptr, key.get(), kPassword), 40010);
}

TEST_F(PbeTest, PasswordPathsLeaveNoPasswordInFreedMemory) {
  // A sanitizer build brings its own free(), so the checker would see no blocks and the test would
  // pass without checking anything.
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is not interposed (sanitizer build)";
  // The secret lies in static storage and is used nowhere else, so the test's own copy never
  // passes through free() and can't cause a hit.
  static const char kSecret[] = "Fr33-Ch3ck-Secret-Pw";
  Buf key(pki.user1Key), random(std::string(20, 'r')), enc, changed, got;
  {
    // The checker watches only within this block. The buffers are declared outside it, so their
    // own release comes after the count has been read. The new password, "other", is not watched.
    nimbra::test::FreeChecker check(kSecret);
    ASSERT_EQ(KTO_EncryptPrivateKey(enc.get(), nullptr, key.get(), random.get(), nullptr, 9, 1, 2, kSecret), 0);
    ASSERT_EQ(KTO_GetVidRandom(got.get(), enc.get(), kSecret), 0);
    ASSERT_EQ(KTO_PasswordChange(changed.get(), enc.get(), kSecret, "other"), 0);
    EXPECT_EQ(check.hits(), 0u) << "first block size " << check.first_hit_size();
  }
}

// ---- PBKDF1 decryption of server data ----

// PBES2-style parameters: PBKDF2 (salt, count) and an encryption scheme.
std::string Pbes2Alg(const std::string& outerOid, const std::string& saltElement, const std::string& schemeOid,
                     const std::string& schemeParams) {
  // The count is 0x0800, or 2,048. Its length is given because the second byte is zero and would
  // end a plain literal. The salt comes as a whole element, so a test can pass something other
  // than an OCTET STRING.
  std::string kdf = Seq(Tlv(0x06, Unhex("2a864886f70d01050c")) + Seq(saltElement + Tlv(0x02, std::string("\x08\x00", 2))));
  // With empty schemeParams the sequence holds the identifier alone, which is how one of the bad
  // cases below is made.
  std::string scheme = Seq(Tlv(0x06, Unhex(schemeOid)) + schemeParams);
  return Seq(Tlv(0x06, Unhex(outerOid)) + Seq(kdf + scheme));
}

// Object identifiers are kept as the hex of their content bytes; Pbes2Alg adds the tag and the
// length.
const std::string kPbes2 = "2a864886f70d01050d";
const std::string kSeedCbc = "2a831a8c9a440104";
const std::string kSalt16 = "0123456789abcdef";
const std::string kIv16 = "IV-of-sixteen-b!";

class Pbkdf1Test : public PbeTest {
 protected:
  // The key as hashlib derives it: SHA-1 a hundred times over password and the first eight salt bytes.
  std::string HashlibKey(const std::string& password, const std::string& salt) {
    std::string out;
    // The password and the salt travel as program arguments, so they must be plain text without
    // zero bytes.
    EXPECT_EQ(nimbra::test::RunProgram(
                  {"/usr/bin/python3", "-c",
                   "import hashlib,sys\nt=sys.argv[1].encode()+sys.argv[2].encode()[:8]\n"
                   "for _ in range(100): t=hashlib.sha1(t).digest()\nprint(t[:16].hex())",
                   password, salt},
                  &out),
              0);
    // The key is the first 16 bytes of the last digest, printed as 32 hex digits; the cut drops
    // the newline.
    return Unhex(out.substr(0, 32));
  }
  // With -K and -iv openssl uses the key as given: it derives nothing itself and writes no salt
  // header, so the file holds only the ciphertext.
  std::string Encrypt(const std::string& cipher, const std::string& key, const std::string& iv, const std::string& plain) {
    WriteHost(Path("plain.bin"), plain);
    std::vector<std::string> args = {"enc", "-" + cipher, "-K", Hex(key), "-iv", Hex(iv), "-in", "plain.bin", "-out", "enc.bin"};
    // Kept in a variable so that begin() and end() belong to the same vector; two calls could give
    // iterators of two different ones.
    auto l = Legacy();
    args.insert(args.end(), l.begin(), l.end());
    EXPECT_EQ(Openssl(args, dir.path()), 0);
    return ReadHost(Path("enc.bin"));
  }
  // Passes the output on even when the call fails, so a test can check that nothing was left in
  // it. A caller that doesn't care about the parsed parameters gets a local structure.
  int Decrypt(const std::string& alg, const std::string& encrypted, const std::string& password, std::string* plain,
              KTO_ENC_PRIVKEY_INFO* info = nullptr) {
    Buf a(alg), e(encrypted), pw(password), out;
    KTO_ENC_PRIVKEY_INFO local{};
    int rc = KTO_PKCS5_PBKDF1_DecryptData(info ? info : &local, out.get(), a.get(), e.get(), pw.get());
    if (plain) *plain = out.str();
    return rc;
  }
};

TEST_F(Pbkdf1Test, DecryptsWithTheHundredIterationKeyWhateverTheCountSays) {
  // The parameters name 2,048 iterations and a 16-byte salt: only 100 and the first 8 count.
  std::string key = HashlibKey("server password", kSalt16);
  // The data is encrypted under the 100-round key, so a library that followed the 2,048 in the
  // parameters would not get the text back.
  std::string enc = Encrypt("seed-cbc", key, kIv16, "content key bytes!");
  std::string alg = Pbes2Alg(kPbes2, Tlv(0x04, kSalt16), kSeedCbc, Tlv(0x04, kIv16));
  std::string plain;
  KTO_ENC_PRIVKEY_INFO info{};
  ASSERT_EQ(Decrypt(alg, enc, "server password", &plain, &info), 0);
  EXPECT_EQ(plain, "content key bytes!");
  // 5 stands for PBES2 and 9 for SEED-CBC, the same codes that the private key calls report.
  EXPECT_EQ(info.pbeAlg, 5);
  EXPECT_EQ(info.schemeFlag, 1);
  EXPECT_EQ(info.kdfFlag, 1);
  EXPECT_EQ(info.cipherCode, 9);
  // All inputs are fixed, so the wrong password gives the same wrong key, and so the same code, in
  // every run.
  EXPECT_EQ(Decrypt(alg, enc, "wrong password", nullptr), 37131);
}

// A final hash step that fails ends the derivation with its code; the context
// it released is not released again (the sanitizers' build would stop there).
TEST_F(Pbkdf1Test, AFinalHashStepThatFailsEndsTheDerivation) {
  std::string key = HashlibKey("server password", kSalt16);
  std::string enc = Encrypt("seed-cbc", key, kIv16, "content key bytes!");
  std::string alg = Pbes2Alg(kPbes2, Tlv(0x04, kSalt16), kSeedCbc, Tlv(0x04, kIv16));
  std::string plain;
  for (int nth : {1, 50, 100}) {  // the derivation's first step, one midway, its last
    SCOPED_TRACE(nth);
    // Set just before the call, so the count starts with the derivation's own first hash step; the
    // hashing and encrypting above ran in other programs.
    g_failingFinal = nth;
    EXPECT_EQ(Decrypt(alg, enc, "server password", &plain), KTO_PKCS5_ERR_KDF);
    // A value above 0 would mean that fewer than nth steps ran, and it would also make a later
    // call fail. The row for 100 thus shows that the derivation makes at least 100 steps.
    EXPECT_EQ(g_failingFinal, 0) << "the failing step was reached";
    EXPECT_EQ(plain, "");
  }
  // The counter is spent, so the same input must decrypt again: the failures left nothing behind
  // that spoils a later call.
  ASSERT_EQ(Decrypt(alg, enc, "server password", &plain), 0);
  EXPECT_EQ(plain, "content key bytes!");
}

TEST_F(Pbkdf1Test, TripleDesTakesTheSixteenBytesAsATwoKeyKeyAndRc2VersionFiftyEightIs128Bits) {
  std::string key = HashlibKey("pw", kSalt16);
  std::string iv8 = "8bytesIV";
  std::string plain;
  // des-ede-cbc is the two-key form with a 16-byte key, just what the derivation gives. Its blocks
  // are 8 bytes long, hence the shorter IV.
  std::string enc = Encrypt("des-ede-cbc", key, iv8, "two-key triple DES");
  ASSERT_EQ(Decrypt(Pbes2Alg(kPbes2, Tlv(0x04, kSalt16), "2a864886f70d0307", Tlv(0x04, iv8)), enc, "pw", &plain), 0);
  EXPECT_EQ(plain, "two-key triple DES");
  enc = Encrypt("rc2-cbc", key, iv8, "RC2 with 128 effective bits");
  // RC2's parameters are a sequence of a version and the IV, not a bare IV. The version is a code
  // for the key bits and not their number: 0x3a is 58, which means 128 bits.
  std::string rc2Params = Seq(Tlv(0x02, "\x3a") + Tlv(0x04, iv8));
  ASSERT_EQ(Decrypt(Pbes2Alg(kPbes2, Tlv(0x04, kSalt16), "2a864886f70d0302", rc2Params), enc, "pw", &plain), 0);
  EXPECT_EQ(plain, "RC2 with 128 effective bits");
}

struct BadParams {
  const char* name;
  std::string alg;
  std::string password;
  int expected;
};

class Pbkdf1ParamsTest : public Pbkdf1Test, public ::testing::WithParamInterface<BadParams> {};

TEST_P(Pbkdf1ParamsTest, GivesItsCode) {
  // The encrypted bytes are the same single block in each row, so the differing codes come from
  // the parameters or the password. None of them is 37131, the code for a wrong password above.
  EXPECT_EQ(Decrypt(GetParam().alg, std::string(16, 'x'), GetParam().password, nullptr), GetParam().expected);
}

// Rows with 37120 have a known scheme but unusable values: RC5 blocks of 0x0080 = 128 bits, a
// 16-byte IV for DES with its 8-byte blocks, no parameters at all, or a salt of four bytes where
// the derivation takes eight. An empty password counts as a missing argument and gives 37101.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pbkdf1ParamsTest,
    ::testing::Values(
        BadParams{"OuterSchemeNotPbes2", Pbes2Alg("2a864886f70d01050c", Tlv(0x04, kSalt16), kSeedCbc, Tlv(0x04, kIv16)), "pw", 37111},
        BadParams{"UnknownEncryptionScheme", Pbes2Alg(kPbes2, Tlv(0x04, kSalt16), "608648016503040116", Tlv(0x04, kIv16)), "pw", 37112},
        BadParams{"SaltFromAnotherSource", Pbes2Alg(kPbes2, Seq(Tlv(0x06, "\x2a\x03")), kSeedCbc, Tlv(0x04, kIv16)), "pw", 37115},
        BadParams{"Rc5WithSixteenByteBlocks", Pbes2Alg(kPbes2, Tlv(0x04, kSalt16), "2a864886f70d0309",
                                                       Seq(Tlv(0x02, "\x10") + Tlv(0x02, "\x0c") + Tlv(0x02, std::string("\x00\x80", 2)))), "pw", 37120},
        BadParams{"DesWithSixteenByteIv", Pbes2Alg(kPbes2, Tlv(0x04, kSalt16), "2b0e030207", Tlv(0x04, kIv16)), "pw", 37120},
        BadParams{"SchemeWithoutParameters", Pbes2Alg(kPbes2, Tlv(0x04, kSalt16), kSeedCbc, ""), "pw", 37120},
        BadParams{"SaltShorterThanEightBytes", Pbes2Alg(kPbes2, Tlv(0x04, "1234"), kSeedCbc, Tlv(0x04, kIv16)), "pw", 37120},
        BadParams{"EmptyPassword", Pbes2Alg(kPbes2, Tlv(0x04, kSalt16), kSeedCbc, Tlv(0x04, kIv16)), "", 37101}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pbkdf1Test, MissingArgumentsGive37101) {
  Buf b(std::string("x")), out;
  KTO_ENC_PRIVKEY_INFO info{};
  // The other arguments hold a single "x", which is no valid parameter block, so the null check
  // has to come before any parsing to give this code.
  EXPECT_EQ(KTO_PKCS5_PBKDF1_DecryptData(nullptr, out.get(), b.get(), b.get(), b.get()), 37101);
  EXPECT_EQ(KTO_PKCS5_PBKDF1_DecryptData(&info, out.get(), b.get(), nullptr, b.get()), 37101);
}

}  // namespace
