// The attachment check: key fields and blocks made with `openssl enc` (SEED
// through the legacy provider, ARIA, AES) under a zero IV, key material and
// digests from Python's hashlib, the "P5" form from PBKDF1 in hashlib.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <free_check.h>
#include <machine_fixture.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crypto_fixture.h"
#include "qmjSmime/attach_check.h"

namespace {

using namespace qmrtest;
using nimbra::test::TempDir;

const Bytes kContentKey = B("content-key-16b!");

// RFC 4648 Base64, written here so that no engine code makes the fixtures.
std::string B64(const Bytes& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    out += {a[v >> 18], a[(v >> 12) & 63], i + 1 < b.size() ? a[(v >> 6) & 63] : '=', i + 2 < b.size() ? a[v & 63] : '='};
  }
  return out;
}

const char* OpensslCipher(int number) {
  switch (number) {
    case 12: return "-aria-128-cbc";
    case 13: return "-aes-128-cbc";
    default: return "-seed-cbc";
  }
}

// What a sender hands the page: the Base64 header with the key line (and the
// hash line when alg is not 0) and the Base64 block of the attachment digest.
struct Sent {
  std::string header, block;
};
Sent Send(int cipher, int alg, const std::string& password, const std::string& attachment, bool p5 = false) {
  const char* algo = alg == 95 ? "md5" : alg == 96 ? "sha1" : alg == 99 ? "sha256" : nullptr;
  const std::string material = algo ? PyDigest(algo, password) : password;
  Bytes key_field;
  if (p5) {
    const Bytes salt = B("saltsalt"), iv = B("0123456789ABCDEF");
    const Bytes k = Unhex(Python("import hashlib\nt=bytes.fromhex('" + Hex(B(material)) +
                                 "')+b'saltsalt'\nfor _ in range(100): t=hashlib.sha1(t).digest()\nprint(t[:16].hex())"));
    key_field = P5(Pbes2Id(salt, 100, iv), Enc("-seed-cbc", k, kContentKey, Hex(iv)));
  } else {
    const Bytes kek = Unhex(PyDigest("sha1", material).substr(0, 32));
    key_field = Enc(OpensslCipher(cipher), kek, kContentKey);
  }
  const Bytes digest = Unhex(PyDigest("sha256", attachment));
  std::string header = "From: a@b\r\nX-QM_KEY: " + std::to_string(cipher) + ": " + B64(key_field) + "\r\n";
  if (alg) header += "X-QM_ALG: " + std::to_string(alg) + "\r\n";
  return {B64(B(header + "Subject: s\r\n")), B64(Enc(OpensslCipher(cipher), kContentKey, digest))};
}

// The attachment's bytes and their hex text (the toolkit's text form).
const Bytes kBytes = B(std::string("%PDF\0\x01\xff attachment bytes", 22));
const std::string kText = Hex(kBytes);

std::string Read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(QmrAttach, EveryCipherAndPasswordFormChecksAndWritesTheBytes) {
  nimbra::test::ScratchMachine machine;
  struct Case {
    int cipher, alg;
    bool p5;
  } cases[] = {{10, 0, false}, {24, 95, false}, {12, 96, false}, {13, 99, false}, {12, 0, true}, {10, 99, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cipher << "/" << c.alg << (c.p5 ? " P5" : ""));
    Sent s = Send(c.cipher, c.alg, "att pw", kText, c.p5);
    TempDir dir;
    const std::string out = (dir.path() / "a.pdf").string();
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), 0);
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), out.c_str(), kText.c_str(), 0), 0);
    EXPECT_FALSE(std::filesystem::exists(out)) << "mode 0 writes nothing";
    ASSERT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), out.c_str(), kText.c_str(), 1), 0);
    EXPECT_EQ(Read(out), S(kBytes));
  }
}

TEST(QmrAttach, WrongPasswordOrChangedAttachmentFailsAndWritesNothing) {
  nimbra::test::ScratchMachine machine;
  TempDir dir;
  const std::string out = (dir.path() / "a.pdf").string();
  for (int alg : {0, 99}) {
    Sent s = Send(10, alg, "att pw", kText);
    int rc = qmjSaveAttachFile(s.header.c_str(), "att px", s.block.c_str(), out.c_str(), kText.c_str(), 1);
    EXPECT_TRUE(rc == 34310 || rc == -1) << rc;
    std::string changed = kText;
    changed[5] = changed[5] == '0' ? '1' : '0';
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), out.c_str(), changed.c_str(), 1), -1);
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "", s.block.c_str(), out.c_str(), kText.c_str(), 1), -1);
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), nullptr, s.block.c_str(), out.c_str(), kText.c_str(), 1), -1);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST(QmrAttach, HeadersWithoutKeyLineOrWithAnUnknownCipherFailWithTheirCodes) {
  Sent s = Send(10, 0, "att pw", kText);
  const std::string no_key = B64(B("From: a@b\r\nX-QM_ALG: 99\r\n"));
  EXPECT_EQ(qmjSaveAttachFile(no_key.c_str(), "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), 601);
  for (const char* line : {"X-QM_KEY: 11: AAAA\r\n", "X-QM_KEY: -10: AAAA\r\n", "X-QM_KEY: x: AAAA\r\n",
                           "X-QM_KEY: 99999999999999999999: AAAA\r\n"}) {
    const std::string h = B64(B(line));
    EXPECT_EQ(qmjSaveAttachFile(h.c_str(), "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), 201) << line;
  }
  // A key field that is not a key: the content key cannot be decrypted.
  const std::string bad = B64(B("X-QM_KEY: 12: QUJD\r\n"));
  EXPECT_EQ(qmjSaveAttachFile(bad.c_str(), "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), 34310);
  EXPECT_EQ(qmjSaveAttachFile(nullptr, "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), -1);
}

TEST(QmrAttach, HeaderReaderTakesTheNumbersAndTheKeyField) {
  qmj::AttachHeader h = qmj::ReadAttachHeader("A: b\nX-QM_ALG: 96\r\nX-QM_KEY: 24: k3y+/=\r\nC: d");
  EXPECT_TRUE(h.has_key);
  EXPECT_EQ(h.cipher_number, 24);
  EXPECT_EQ(h.key_field, "k3y+/=");
  EXPECT_TRUE(h.has_alg);
  EXPECT_EQ(h.alg_number, 96);
  h = qmj::ReadAttachHeader("X-QM_KEY: 13:abc");
  EXPECT_EQ(h.cipher_number, 13);
  EXPECT_EQ(h.key_field, "abc");
  EXPECT_FALSE(h.has_alg);
  EXPECT_FALSE(qmj::ReadAttachHeader("X-QM_KEY:13: abc").has_key);
}

TEST(QmrAttach, PasswordMaterialAndContentKeyLeaveNoCopyInFreedMemory) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator replaces free()";
  Sent s = Send(13, 99, "att pw", kText);
  // The hex material of SHA-256("att pw") and the content key.
  static char material[65];
  static const char key[] = "content-key-16b!";
  const std::string m = PyDigest("sha256", "att pw");
  std::copy(m.begin(), m.end(), material);
  for (const char* secret : {static_cast<const char*>(material), key}) {
    nimbra::test::FreeChecker check(secret);
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), 0);
    EXPECT_EQ(check.hits(), 0u) << secret << " in a block of " << check.first_hit_size();
  }
}

}  // namespace
