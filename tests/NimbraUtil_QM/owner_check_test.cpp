// The owner check against a certificate whose identify data openssl writes
// from a VID that Python's hashlib computes, keys in `openssl pkcs8 -v2
// seed-cbc` form given their random value by the toolkit, and the envelope
// opened by `openssl cms -decrypt`.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>
#include <tarvok/pkc.h>
#include <tarvok/pkcs8.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "machine_fixture.h"
#include "test_pki.h"
#include "util_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Two lower-case digits a byte, the form Python's hexdigest prints, so the two can be compared as
// strings.
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Loads the expected message by its id in the current language, so the failure cases compare texts
// without spelling them out.
std::string Text(int id) {
  char out[1024] = "";
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, out, sizeof out);
  return out;
}

// The CA, the certificates and the keys are made once and only read by the tests. The user
// certificate carries a VID computed from kIdn and the random value, and the key carries that same
// random value, so the check succeeds only when number, random and certificate belong together.
class OwnerCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new nimbra::test::TempDir;
    auto d = dir->path();
    ca = new nimbra::test::TestCa(d / "ca", "/C=KR/O=TestOrg/CN=VID CA");
    ASSERT_TRUE(ca->ok()) << ca->error();
    random = Bytes(20);
    // Twenty distinct bytes from 0x30 to 0xB5 in steps of 7, so a shifted, shortened or reordered
    // copy cannot compare equal.
    for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(0x30 + 7 * i);
    // VID = SHA-1 (SHA-1 (DER SEQUENCE { PrintableString idn, BIT STRING random })).
    vidHex = utiltest::CaptureOutput({"/usr/bin/python3", "-c",
                                      "import hashlib,sys\n"
                                      "idn=sys.argv[1].encode();r=bytes.fromhex(sys.argv[2])\n"
                                      "def tlv(t,v):return bytes([t,len(v)])+v\n"
                                      "s=tlv(0x30,tlv(0x13,idn)+tlv(0x03,b'\\0'+r))\n"
                                      "print(hashlib.sha1(hashlib.sha1(s).digest()).hexdigest())",
                                      kIdn, Hex(random)});
    // Cuts the line feed that print adds: a SHA-1 value is 40 hex digits.
    vidHex.resize(40);
    nimbra::test::IssueOptions o;
    // Written as openssl configuration lines, where each bracketed entry opens the section that a
    // SEQUENCE above it names. The hash ends up as an OCTET STRING beside its algorithm, and
    // realName is what the check returns as the identity.
    o.extensions = {"subjectAltName = otherName:1.2.410.200004.10.1.1;SEQUENCE:idData", "[idData]",
                    "realName = UTF8:Hong Gildong", "userInfos = SEQUENCE:userInfos", "[userInfos]",
                    "info = SEQUENCE:userInfo", "[userInfo]", "virtualID = SEQUENCE:vid", "[vid]",
                    "hashAlg = SEQUENCE:alg", "vid = FORMAT:HEX,OCT:" + vidHex, "[alg]", "algorithm = OID:sha1"};
    user = new nimbra::test::IssuedCert(ca->Issue("/C=KR/O=TestOrg/OU=people/CN=vid user", o));
    // Issued by the same CA but without the extension, for the case where the certificate has no
    // identify data.
    plain = new nimbra::test::IssuedCert(ca->Issue("/C=KR/O=TestOrg/OU=people/CN=no vid"));
    ASSERT_FALSE(user->der.empty());
    std::string p8 = (d / "user.p8").string();
    utiltest::CaptureOutput({"openssl", "pkcs8", "-topk8", "-v2", "seed-cbc", "-provider", "legacy", "-provider",
                             "default", "-in", user->key_pem.string(), "-passout", "pass:" + std::string(kPassword),
                             "-outform", "DER", "-out", p8});
    Bytes bare = nimbra::test::ReadBytes(p8);
    // The toolkit adds the random value as the key's randomNum attribute.
    tarvok::OwnedBin in(bare);
    KTO_BIN pw{static_cast<uint32_t>(std::strlen(kPassword)),
               reinterpret_cast<uint8_t*>(const_cast<char*>(kPassword))};
    // The key is decoded, given the random value and encoded again under the same password. The
    // structure is reset only after the encoding, which still needs its contents.
    KTO_ENC_PRIVKEY_INFO info{};
    ASSERT_EQ(KTO_PKCS8_DecodeEncPrivKeyInfo(&info, in.get(), &pw), 0);
    info.vidRandom = KTO_BIN_New();
    KTO_BIN_Set(info.vidRandom, random.data(), uint32_t(random.size()));
    tarvok::OwnedBin out;
    ASSERT_EQ(KTO_PKCS8_EncodeEncPrivKeyInfo(out.get(), &info, &pw), 0);
    KTO_PKCS8_ResetEncPrivKeyInfo(&info);
    key = Bytes(out.view().begin(), out.view().end());
    // The key as openssl wrote it, without the random value, serves the cases that must fail for
    // lack of one.
    bareKey = bare;
  }
  static void TearDownTestSuite() {
    delete user;
    delete plain;
    delete ca;
    delete dir;
  }
  // Holds the call's outputs as copies, so the tests need not free anything. The code starts at
  // -77, which shows afterwards whether the call wrote to it.
  struct Result {
    int rc = 0, code = -77;
    Bytes random, vid;
    bool vidTouched = false;
    std::string identity, message;
  };
  // Runs the owner check and gathers its outputs. An empty keyData is passed as a null pointer,
  // which is how the "no random given" case reaches the call.
  static Result Identify(int location, const Bytes& cert, const Bytes& keyData, const char* password,
                         const char* idn) {
    Result r;
    void* rnd = nullptr;
    // An address that no allocation returns. If it is still there afterwards, the call left the
    // output alone, which a null start value could not tell from a null result.
    void* vid = reinterpret_cast<void*>(0x1);
    int rndLen = 0, vidLen = -1;
    char identity[512] = {0}, message[1024] = {0};
    r.rc = ZRQV_IdenfityVID(0, location, cert.data(), int(cert.size()), keyData.empty() ? nullptr : keyData.data(),
                            int(keyData.size()), password, idn, &rnd, &rndLen, &vid, &vidLen, identity, &r.code,
                            message);
    if (rnd) r.random.assign(static_cast<uint8_t*>(rnd), static_cast<uint8_t*>(rnd) + rndLen);
    r.vidTouched = vid != reinterpret_cast<void*>(0x1);
    if (r.vidTouched && vid) r.vid.assign(static_cast<uint8_t*>(vid), static_cast<uint8_t*>(vid) + vidLen);
    ZRQV_Free(rnd);
    // Freed only when the call replaced the marker, since 0x1 was never allocated.
    if (r.vidTouched) ZRQV_Free(vid);
    r.identity = identity;
    r.message = message;
    return r;
  }

  static constexpr const char* kPassword = "vid-pass-1";
  static constexpr const char* kIdn = "8001011234567";
  static inline nimbra::test::TempDir* dir;
  static inline nimbra::test::TestCa* ca;
  static inline nimbra::test::IssuedCert *user, *plain;
  static inline Bytes random, key, bareKey;
  static inline std::string vidHex;
  nimbra::test::ScratchMachine m;
};

TEST_F(OwnerCheck, MatchingIdentityNumber) {
  // At location 0 the data is the encrypted key and the password opens it to reach the random
  // value. At 2, 8 and 12 the caller hands over the random value itself, with an empty password.
  for (auto [location, keyData, password] : {std::tuple{0, key, kPassword}, std::tuple{2, random, ""},
                                             std::tuple{8, random, ""}, std::tuple{12, random, ""}}) {
    Result r = Identify(location, user->der, keyData, password, kIdn);
    EXPECT_EQ(r.rc, 0) << location << " " << r.message;
    EXPECT_EQ(r.random, random);
    EXPECT_EQ(Hex(r.vid), vidHex);
    EXPECT_EQ(r.identity, "Hong Gildong");
  }
}

TEST_F(OwnerCheck, Failures) {
  struct Case {
    const char* what;
    int location;
    Bytes cert, keyData;
    const char* password;
    const char* idn;
    int message;
    bool codeSet;   // the toolkit's code replaces the sentinel
    int code;       // when not the toolkit's: 0, or the sentinel -77 kept
  } cases[] = {
      {"wrong password", 0, user->der, key, "nope", kIdn, 20190, true, 0},
      {"no random in the key", 1, user->der, bareKey, kPassword, kIdn, 20190, true, 0},
      {"no random given", 2, user->der, {}, "", kIdn, 20190, false, 0},
      {"other identity number", 0, user->der, key, kPassword, "8001011234568", 20191, false, -77},
      {"other random", 2, user->der, Bytes(20, 1), "", kIdn, 20191, false, -77},
      {"no identify data", 0, plain->der, key, kPassword, kIdn, 20189, true, 0},
      {"not a certificate", 0, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, key, kPassword, kIdn, 20189, true, 0},
  };
  for (const auto& c : cases) {
    Result r = Identify(c.location, c.cert, c.keyData, c.password, c.idn);
    EXPECT_EQ(r.rc, -1) << c.what;
    EXPECT_FALSE(r.message.empty()) << c.what;
    // The message tells which step failed: 20189 when the certificate yields no identify data,
    // 20190 when no random value is obtained, 20191 when the computed VID differs.
    EXPECT_EQ(r.message, Text(c.message)) << c.what;
    if (c.codeSet) EXPECT_NE(r.code, -77) << c.what;
    else EXPECT_EQ(r.code, c.code) << c.what;
    // A failed check hands out nothing, even in the "other identity number" case, where the random
    // value could be read from the key.
    EXPECT_TRUE(r.random.empty()) << c.what;
    EXPECT_FALSE(r.vidTouched) << c.what;
  }
}

TEST_F(OwnerCheck, WithoutIdentityNumberOnlyTheRandom) {
  // With an empty identity number there is no VID to compute or compare. The call still succeeds
  // and returns the random value and the name, but leaves the VID output as it was.
  Result r = Identify(0, user->der, key, kPassword, "");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.random, random);
  EXPECT_FALSE(r.vidTouched);
  EXPECT_EQ(r.identity, "Hong Gildong");
}

TEST_F(OwnerCheck, ExtractRandom) {
  unsigned char out[64];
  // The fill shows whether the first call wrote to the buffer.
  std::memset(out, 0xCC, sizeof out);
  // The length is the buffer's size going in and the value's size coming out. Zero asks for the
  // size alone and gives 20, 19 is one byte short and fails, and 64 gets the bytes.
  int len = 0;
  EXPECT_EQ(ZRQV_ExtractRandom(key.data(), int(key.size()), kPassword, out, &len), 0);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(out[0], 0xCC);  // only the length
  len = 19;
  EXPECT_EQ(ZRQV_ExtractRandom(key.data(), int(key.size()), kPassword, out, &len), -1);
  len = 64;
  ASSERT_EQ(ZRQV_ExtractRandom(key.data(), int(key.size()), kPassword, out, &len), 0);
  EXPECT_EQ(Bytes(out, out + len), random);
  // Set again because the successful call left 20 in it; from here on the buffer is large enough,
  // so the failures come from the other arguments.
  len = 64;
  EXPECT_EQ(ZRQV_ExtractRandom(key.data(), int(key.size()), "nope", out, &len), -1);
  EXPECT_EQ(ZRQV_ExtractRandom(bareKey.data(), int(bareKey.size()), kPassword, out, &len), -1);
  EXPECT_EQ(ZRQV_ExtractRandom(key.data(), int(key.size()), nullptr, out, &len), -1);
  EXPECT_EQ(ZRQV_ExtractRandom(key.data(), 0, kPassword, out, &len), -1);
}

TEST_F(OwnerCheck, EnvelopeOpensWithTheCli) {
  char* hex = nullptr;
  char err[1024] = "";
  const std::string secret = "account 1234-56 transfer";
  ASSERT_EQ(ZRQV_Envelope(user->pem.c_str(), secret.c_str(), &hex, err), 0) << err;
  ASSERT_NE(hex, nullptr);
  // Copied before the library's buffer is released. It goes back through KTO_MemFree, not through
  // the ZRQV_Free used for the owner check's outputs.
  std::string h = hex;
  KTO_MemFree(hex);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The hex is the EnvelopedData; a ContentInfo around it for the CLI.
  auto d = dir->path();
  // The script looks for the envelopedData object identifier in the first 16 bytes and adds the
  // outer ContentInfo only when it is absent, so either form ends up readable by the CLI. Its tlv
  // helper also writes long lengths: 300 bytes become 82 01 2C.
  utiltest::CaptureOutput(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "def tlv(t,v):\n"
       " n=len(v)\n"
       " l=bytes([n]) if n<128 else (lambda b: bytes([0x80|len(b)])+b)(n.to_bytes((n.bit_length()+7)//8,'big'))\n"
       " return bytes([t])+l+v\n"
       "e=bytes.fromhex(sys.argv[1])\n"
       "if bytes.fromhex('06092a864886f70d010703') not in e[:16]:\n"
       " e=tlv(0x30,bytes.fromhex('06092a864886f70d010703')+tlv(0xa0,e))\n"
       "open(sys.argv[2],'wb').write(e)",
       h, (d / "env.der").string()});
  // Decrypting with the user's own certificate and key proves that the envelope was addressed to
  // that certificate, without using the library to read it back.
  std::string opened = utiltest::CaptureOutput({"openssl", "cms", "-decrypt", "-provider", "legacy", "-provider",
                                                "default", "-inform", "DER", "-in", (d / "env.der").string(), "-recip",
                                                user->cert_pem.string(), "-inkey", user->key_pem.string()});
  EXPECT_EQ(opened, secret);

  // A marker again: a failed call must leave the pointer alone and explain itself in err.
  hex = reinterpret_cast<char*>(0x1);
  EXPECT_NE(ZRQV_Envelope("-----BEGIN CERTIFICATE-----\nnot base64\n", "x", &hex, err), 0);
  EXPECT_EQ(hex, reinterpret_cast<char*>(0x1));
  EXPECT_NE(std::string(err), "");
}

}  // namespace
