// Password-based decryption over a whole AlgorithmIdentifier: keys derived by
// Python's hashlib (PBKDF2, PBKDF1), bodies encrypted by `openssl enc`.
#include <gtest/gtest.h>

#include <machine_fixture.h>

#include "tarvok_test_util.h"

using namespace tvtest;

namespace {

// Builds one DER element: tag, length, content. Below 128 the length is a single byte; otherwise
// 82 and two bytes follow, so 300 becomes 82 01 2C. Content must stay below 65536 bytes, as higher
// length bits would be dropped.
Bytes ParamTlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 128) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Joins finished elements in the order given, which is the order they have inside the surrounding
// SEQUENCE.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Takes the toolkit's own number for an identifier, not its dotted form. The result is used
// without a null check, so the number must be one the toolkit knows.
Bytes Oid(int number) {
  const KTO_OID* o = KTO_ASN_GetOID(number);
  return ParamTlv(0x06, Bytes(o->data, o->data + o->length));
}
// Writes two content bytes whatever the value: 2048 becomes 02 02 08 00. Values must stay at or
// below 32767, beyond which the top bit would make the INTEGER negative.
Bytes Int(int v) { return ParamTlv(0x02, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }

// Strips the newline that print adds, so that the callers can hand the result to Hex as digits
// only.
std::string Python(const std::string& code) {
  std::string out;
  EXPECT_EQ(RunCli({"/usr/bin/python3", "-c", code}, &out), 0) << code;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// -K and -iv give the key and IV directly, so openssl derives nothing and writes no salt header:
// the result is the bare ciphertext with its padding. The bytes are read before dir goes out of
// scope.
Bytes OpensslEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
  nimbra::test::TempDir dir;
  WriteFile(dir.path() / "plain", data);
  EXPECT_EQ(RunCli({"openssl", "enc", cipher, "-e", "-K", ToHex(key), "-iv", ToHex(iv), "-in",
                    (dir.path() / "plain").string(), "-out", (dir.path() / "cipher").string(), "-provider", "legacy",
                    "-provider", "default"}),
            0);
  return ReadFile(dir.path() / "cipher");
}

// out is replaced on every call, after a failure too, so a test must not expect an earlier
// plaintext to survive. info may be null when the caller does not need the recognized algorithm.
int Decrypt(const Bytes& alg, const Bytes& enc, const std::string& password, Bytes& out, KTO_ENC_PRIVKEY_INFO* info) {
  Bin a(alg), e(enc), p(Str(password)), o;
  int rc = KTO_PKCS5_DecryptDataEx(info, &o, &a, &e, &p);
  out = o.bytes();
  return rc;
}

}  // namespace

TEST(TarvokPkcs5, DecryptsOverAWholeAlgorithmIdentifier) {
  const Bytes salt = Hex("0102030405060708a1a2a3a4a5a6a7a8"), iv = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes data = Str("the content-encryption key and a little more");
  struct Case {
    const char* name;
    int cipherOid;
    const char* cli;
    int code;
  } cases[] = {{"SEED", 269, "-seed-cbc", KTO_PBES2_SEED}, {"ARIA", 258, "-aria-128-cbc", KTO_PBES2_ARIA128}};
  for (const auto& c : cases) {
    // The key is derived independently of the toolkit: 2048 rounds and 16 bytes, the key size of
    // both SEED and ARIA-128.
    const Bytes key = Hex(Python("import hashlib;print(hashlib.pbkdf2_hmac('sha1',b'secret',bytes.fromhex('" +
                                 ToHex(salt) + "'),2048,16).hex())"));
    ASSERT_EQ(key.size(), 16u) << c.name;
    // The parameters hold only salt and iteration count. With no PRF named, PBKDF2 means
    // HMAC-SHA1, which is why the key above is derived with sha1.
    const Bytes kdf = ParamTlv(0x30, Cat({Oid(67), ParamTlv(0x30, Cat({ParamTlv(0x04, salt), Int(2048)}))}));
    const Bytes scheme = ParamTlv(0x30, Cat({Oid(c.cipherOid), ParamTlv(0x04, iv)}));
    // The whole is an identifier followed by a SEQUENCE of two parts, key derivation first and
    // cipher second; the cipher part carries the IV.
    const Bytes alg = ParamTlv(0x30, Cat({Oid(66), ParamTlv(0x30, Cat({kdf, scheme}))}));
    const Bytes enc = OpensslEnc(c.cli, key, iv, data);
    KTO_ENC_PRIVKEY_INFO info{};
    Bytes plain;
    ASSERT_EQ(Decrypt(alg, enc, "secret", plain, &info), 0) << c.name;
    EXPECT_EQ(plain, data) << c.name;
    EXPECT_EQ(info.pbeAlg, KTO_PBE_PBES2);
    EXPECT_EQ(info.cipherCode, c.code) << c.name;
    // One letter in another case gives another key. Any error code will do. A wrong key can
    // produce valid padding by chance, but all inputs are fixed, so the outcome is the same on
    // each run.
    EXPECT_NE(Decrypt(alg, enc, "Secret", plain, nullptr), 0) << c.name;
  }
}

TEST(TarvokPkcs5, DecryptsPbkdf1SeedScheme) {
  const Bytes salt = Hex("1122334455667788");
  // PBKDF1 with SHA-1: key = first 16 bytes, IV = SHA-1 of the last 4.
  const Bytes t = Hex(Python(
      "import hashlib\nt=b'pw'+bytes.fromhex('" + ToHex(salt) +
      "')\nfor i in range(1000): t=hashlib.sha1(t).digest()\nprint(t.hex())"));
  ASSERT_EQ(t.size(), 20u);
  const Bytes key(t.begin(), t.begin() + 16);
  // SHA-1 gives 20 bytes; the first 32 hex digits are the 16 bytes a SEED IV needs.
  const Bytes iv = Hex(Python("import hashlib;print(hashlib.sha1(bytes.fromhex('" + ToHex(Bytes(t.begin() + 16, t.end())) +
                              "')).hexdigest()[:32])"));
  // Exactly one block, so the padding adds a full second one and the ciphertext is 32 bytes long.
  const Bytes data = Str("0123456789abcdef");
  const Bytes enc = OpensslEnc("-seed-cbc", key, iv, data);
  const Bytes alg = ParamTlv(0x30, Cat({Oid(279), ParamTlv(0x30, Cat({ParamTlv(0x04, salt), Int(1000)}))}));
  KTO_ENC_PRIVKEY_INFO info{};
  Bytes plain;
  ASSERT_EQ(Decrypt(alg, enc, "pw", plain, &info), 0);
  EXPECT_EQ(plain, data);
  EXPECT_EQ(info.pbeAlg, KTO_PBE_SHA1_SEED);
}

TEST(TarvokPkcs5, RefusesMalformedIdentifiersAndArguments) {
  // One whole cipher block, so the length of the body is no reason for a refusal below.
  const Bytes enc(16, 0x55);
  Bytes plain;
  const Bytes good = ParamTlv(0x30, Cat({Oid(279), ParamTlv(0x30, Cat({ParamTlv(0x04, Bytes(8, 1)), Int(10)}))}));
  Bytes trailing = good;
  trailing.push_back(0);
  // The parameters without the identifier and SEQUENCE around them: an OCTET STRING stands where
  // an identifier has to come.
  const Bytes bareParams = ParamTlv(0x30, Cat({ParamTlv(0x04, Bytes(8, 1)), Int(10)}));
  // Correctly built, with a NULL as parameter, but with an identifier that is not accepted as an
  // encryption scheme. It therefore gets the scheme error and not the parameter error.
  const Bytes otherScheme = ParamTlv(0x30, Cat({Oid(77), ParamTlv(0x05, {})}));
  EXPECT_EQ(Decrypt(trailing, enc, "pw", plain, nullptr), KTO_PKCS5_ERR_PARAMETERS);
  EXPECT_EQ(Decrypt(bareParams, enc, "pw", plain, nullptr), KTO_PKCS5_ERR_PARAMETERS);
  EXPECT_EQ(Decrypt(otherScheme, enc, "pw", plain, nullptr), KTO_PKCS5_ERR_SCHEME);
  // The identifier is good here; the empty password alone causes the refusal.
  EXPECT_EQ(Decrypt(good, enc, "", plain, nullptr), KTO_PKCS5_ERR_ARGUMENT);
  Bin a(good), e(enc), p(Str("pw")), o;
  EXPECT_EQ(KTO_PKCS5_DecryptDataEx(nullptr, &o, &a, nullptr, &p), KTO_PKCS5_ERR_ARGUMENT);
}
