// The identification-number envelope: openssl opens ours (pkeyutl for the
// session key, enc for the structure), the VID agrees with hashlib, and the
// short and empty cases give their codes.
#include <tarvok/mem.h>

#include "envelope_support.h"

namespace {

using namespace envelope_test;

constexpr char kIdn[] = "8001011234567";
const std::string kRandom = "random-of-twenty-b!!";

// Each test gets its own folder and a freshly made server key, so the envelopes differ from run to
// run and can't be compared with fixed bytes. The tests check them by opening them instead.
class IdnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 1,024-bit server key, as the format expects.
    ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "server.key", "-out", "server.crt",
                       "-subj", "/CN=server", "-outform", "DER"},
                      dir.path()),
              0);
    // The opening calls are given the key in the traditional PKCS#1 DER form; server.key stays as
    // it is for openssl's pkeyutl.
    ASSERT_EQ(Openssl({"rsa", "-in", "server.key", "-traditional", "-outform", "DER", "-out", "server.der"}, dir.path()), 0);
    cert = ReadHost(dir.path() / "server.crt");
    key = ReadHost(dir.path() / "server.der");
  }
  // Copies the envelope's hex text by its length and frees the library's buffer. A failed call is
  // recorded but doesn't stop the test here, and a null text comes back as an empty string.
  std::string Seal(const char* idn) {
    Buf random(kRandom), c(cert);
    KTO_IDN_ENVELOPE env{};
    EXPECT_EQ(KTO_CMS_EnvIDNandRandom(idn, random.get(), c.get(), &env), 0);
    std::string text = env.text ? std::string(env.text, env.length) : "";
    KTO_free(env.text);
    return text;
  }
  // VID = SHA-1 (SHA-1 (DER SEQUENCE { PrintableString idn, BIT STRING random })).
  std::string HashlibVid(const std::string& idn) {
    std::string out;
    // A BIT STRING's content starts with a byte that counts its unused bits, hence the zero byte
    // before the random. The library has to hash exactly this encoding or the VIDs differ.
    std::string der = Seq(Tlv(0x13, idn) + Tlv(0x03, std::string(1, '\0') + kRandom));
    EXPECT_EQ(nimbra::test::RunProgram({"/usr/bin/python3", "-c",
                                        "import hashlib,sys\nd=bytes.fromhex(sys.argv[1])\n"
                                        "print(hashlib.sha1(hashlib.sha1(d).digest()).hexdigest())",
                                        Hex(der)},
                                       &out),
              0);
    // A SHA-1 digest prints as 40 hex digits; the cut drops the newline that print adds.
    return Unhex(out.substr(0, 40));
  }
  nimbra::test::TempDir dir;
  std::string cert, key;
};

TEST_F(IdnTest, OpensslOpensTheEnvelope) {
  std::string bytes = Unhex(Seal(kIdn));
  ASSERT_GT(bytes.size(), 128u);
  // An RSA block is as long as the modulus, so 1,024 bits give 128 bytes, or 256 hex digits of the
  // text. What follows is the encrypted structure.
  WriteHost(dir.path() / "ek.bin", bytes.substr(0, 128));
  WriteHost(dir.path() / "pdu.enc", bytes.substr(128));
  ASSERT_EQ(Openssl({"pkeyutl", "-decrypt", "-inkey", "server.key", "-in", "ek.bin", "-out", "sk.bin"}, dir.path()), 0);
  std::string sessionKey = ReadHost(dir.path() / "sk.bin");
  ASSERT_EQ(sessionKey.size(), 16u);
  // The IV is 32 hex zeros, which makes one 16-byte SEED block.
  std::vector<std::string> enc = {"enc", "-d", "-seed-cbc", "-K", Hex(sessionKey), "-iv", std::string(32, '0'),
                                  "-in", "pdu.enc", "-out", "pdu.der"};
  for (auto& a : Legacy()) enc.push_back(a);
  ASSERT_EQ(Openssl(enc, dir.path()), 0);
  EXPECT_EQ(ReadHost(dir.path() / "pdu.der"), Seq(Tlv(0x13, kIdn) + Tlv(0x03, std::string(1, '\0') + kRandom)));
}

TEST_F(IdnTest, OpeningGivesTheNumberTheRandomAndTheVid) {
  KTO_IDN_ENVELOPE env{};
  std::string text = Seal(kIdn);
  // The envelope only points into text, so text must outlive the use of env.
  env.length = static_cast<int32_t>(text.size());
  env.text = text.data();
  Buf k(key), vid;
  char* idn = nullptr;
  KTO_BIN* random = nullptr;
  // The sealed number is not empty, so the number passed here must not come back.
  ASSERT_EQ(KTO_CMS_DecIDNandRandomEx(&env, k.get(), &idn, vid.get(), "ignored", &random), 0);
  ASSERT_NE(idn, nullptr);
  EXPECT_STREQ(idn, kIdn);
  ASSERT_NE(random, nullptr);
  EXPECT_EQ(Bytes(*random), kRandom);
  EXPECT_EQ(vid.str(), HashlibVid(kIdn));
  // Both results belong to the caller, and each has its own release call.
  KTO_free(idn);
  KTO_BIN_Free(random);
}

TEST_F(IdnTest, AnEmptyNumberStandsForTheCallers) {
  std::string text = Seal("");
  KTO_IDN_ENVELOPE env{static_cast<int32_t>(text.size()), text.data()};
  Buf k(key), vid;
  char* idn = nullptr;
  ASSERT_EQ(KTO_CMS_DecIDNandRandom(&env, k.get(), &idn, vid.get(), "7001011234567"), 0);
  EXPECT_STREQ(idn, "7001011234567");
  // The sealed number was empty, yet the VID covers the number that was passed in, together with
  // the sealed random.
  EXPECT_EQ(vid.str(), HashlibVid("7001011234567"));
  KTO_free(idn);
}

TEST_F(IdnTest, ShortMissingAndForeignEnvelopesGiveTheirCodes) {
  Buf k(key), vid;
  char* idn = nullptr;
  // 256 hex digits are 128 bytes: a whole session key block with nothing left over for the
  // structure.
  std::string exactly128(256, 'a');
  KTO_IDN_ENVELOPE shortEnv{256, exactly128.data()};
  EXPECT_EQ(KTO_CMS_DecIDNandRandom(&shortEnv, k.get(), &idn, vid.get(), nullptr), 34284);
  EXPECT_EQ(KTO_CMS_DecIDNandRandom(nullptr, k.get(), &idn, vid.get(), nullptr), 34282);
  // Opened with another key, the session key does not come out.
  ASSERT_EQ(Openssl({"genrsa", "-out", "other.key", "1024"}, dir.path()), 0);
  ASSERT_EQ(Openssl({"rsa", "-in", "other.key", "-traditional", "-outform", "DER", "-out", "other.der"}, dir.path()), 0);
  Buf other(ReadHost(dir.path() / "other.der"));
  std::string text = Seal(kIdn);
  KTO_IDN_ENVELOPE env{static_cast<int32_t>(text.size()), text.data()};
  // The keys are new in each run, so the wrong key need not fail at the same step; either code
  // will do. The number must stay null after this and the two failures above.
  int rc = KTO_CMS_DecIDNandRandom(&env, other.get(), &idn, vid.get(), nullptr);
  EXPECT_TRUE(rc == 34280 || rc == 34330) << rc;
  EXPECT_EQ(idn, nullptr);
  Buf notACert(std::string("not a certificate")), random(kRandom);
  KTO_IDN_ENVELOPE out{};
  EXPECT_EQ(KTO_CMS_EnvIDNandRandom(kIdn, random.get(), notACert.get(), &out), 34090);
}

// The opening side takes the first 128 bytes as the session key: a server key
// of another size would give an envelope no server can open.
TEST_F(IdnTest, AServerKeyOfAnotherSizeThanTheFormatsIsRefused) {
  // 2,048 bits make a 256-byte session key block, which a split at byte 128 would cut in half.
  ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "big.key", "-out", "big.crt", "-subj",
                     "/CN=server", "-outform", "DER"},
                    dir.path()),
            0);
  Buf random(kRandom), big(ReadHost(dir.path() / "big.crt"));
  KTO_IDN_ENVELOPE out{};
  EXPECT_EQ(KTO_CMS_EnvIDNandRandom(kIdn, random.get(), big.get(), &out), 34090);
  // A refusal leaves the zeroed envelope as it was, so there is nothing to free.
  EXPECT_EQ(out.text, nullptr);
  EXPECT_EQ(out.length, 0);
  EXPECT_STREQ(KTO_GetErrReason(34090, 1), "Invalid Recipient Certificate");
}

}  // namespace
