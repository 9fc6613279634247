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

#include "engine_fixture.h"
#include "crypto_fixture.h"
#include "qmjSmime/attach_check.h"
#include "test_pki.h"

namespace {

using namespace qmrtest;
using nimbra::test::TempDir;

// The attachment's bytes and their hex text (the toolkit's text form).
const Bytes kBytes = B(std::string("%PDF\0\x01\xff attachment bytes", 22));
// Derived from kBytes, so it has to stay below it: objects at namespace scope in one file are
// initialised in the order they are defined.
const std::string kText = Hex(kBytes);

using nimbra::test::ReadText;

TEST(QmrAttach, EveryCipherAndPasswordFormChecksAndWritesTheBytes) {
  nimbra::test::ScratchMachine machine;
  struct Case {
    int cipher, alg;
    bool p5;
  } cases[] = {{10, 0, false}, {24, 95, false}, {12, 96, false}, {13, 99, false}, {12, 0, true}, {10, 99, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cipher << "/" << c.alg << (c.p5 ? " P5" : ""));
    SentAttachment s = SendAttachment(c.cipher, c.alg, "att pw", kText, c.p5);
    TempDir dir;
    const std::string out = (dir.path() / "a.pdf").string();
    // Mode 0 only checks, so it is tried with a null output path and with a real one. Mode 1 then
    // gets the same header, block and password, and the file it leaves must hold the raw bytes,
    // not the hex text passed in.
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), 0);
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), out.c_str(), kText.c_str(), 0), 0);
    EXPECT_FALSE(std::filesystem::exists(out)) << "mode 0 writes nothing";
    ASSERT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), out.c_str(), kText.c_str(), 1), 0);
    EXPECT_EQ(ReadText(out), S(kBytes));
  }
}

TEST(QmrAttach, WrongPasswordOrChangedAttachmentFailsAndWritesNothing) {
  nimbra::test::ScratchMachine machine;
  TempDir dir;
  const std::string out = (dir.path() / "a.pdf").string();
  for (int alg : {0, 99}) {
    SentAttachment s = SendAttachment(10, alg, "att pw", kText);
    int rc = qmjSaveAttachFile(s.header.c_str(), "att px", s.block.c_str(), out.c_str(), kText.c_str(), 1);
    // Either code is accepted for a wrong password: 34310 is also what an undecryptable key field
    // gives in the next test, and -1 is what a changed attachment gives just below.
    EXPECT_TRUE(rc == 34310 || rc == -1) << rc;
    std::string changed = kText;
    // Swaps one hex digit for another, so length and alphabet stay right and only the content
    // differs. kText starts with 255044 for "%PD", so digit 5 turns from 4 to 0 and the third byte
    // from 44 to 40.
    changed[5] = changed[5] == '0' ? '1' : '0';
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), out.c_str(), changed.c_str(), 1), -1);
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "", s.block.c_str(), out.c_str(), kText.c_str(), 1), -1);
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), nullptr, s.block.c_str(), out.c_str(), kText.c_str(), 1), -1);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST(QmrAttach, HeadersWithoutKeyLineOrWithAnUnknownCipherFailWithTheirCodes) {
  SentAttachment s = SendAttachment(10, 0, "att pw", kText);
  const std::string no_key = AttachB64(B("From: a@b\r\nX-QM_ALG: 99\r\n"));
  EXPECT_EQ(qmjSaveAttachFile(no_key.c_str(), "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), SMIME_ERR_MIME_PARSE);
  // Each line does carry a key field, so only the cipher number can be at fault: one outside the
  // table of the first test, a negative one, one that is no number, and one too large for an int.
  for (const char* line : {"X-QM_KEY: 11: AAAA\r\n", "X-QM_KEY: -10: AAAA\r\n", "X-QM_KEY: x: AAAA\r\n",
                           "X-QM_KEY: 99999999999999999999: AAAA\r\n"}) {
    const std::string h = AttachB64(B(line));
    EXPECT_EQ(qmjSaveAttachFile(h.c_str(), "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), SMIME_ERR_KEY_EXCHANGE) << line;
  }
  // A key field that is not a key: the content key cannot be decrypted.
  const std::string bad = AttachB64(B("X-QM_KEY: 12: QUJD\r\n"));
  // The first test uses cipher 12 with success, so the number passes and the failure comes from
  // the key field: QUJD is Base64 for just the three bytes ABC.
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
  // No blank after the second colon and no line break at the end of the text: both are allowed.
  // The blank after the first colon is not optional, as the last check shows.
  h = qmj::ReadAttachHeader("X-QM_KEY: 13:abc");
  EXPECT_EQ(h.cipher_number, 13);
  EXPECT_EQ(h.key_field, "abc");
  EXPECT_FALSE(h.has_alg);
  EXPECT_FALSE(qmj::ReadAttachHeader("X-QM_KEY:13: abc").has_key);
}

TEST(QmrAttach, PasswordMaterialAndContentKeyLeaveNoCopyInFreedMemory) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator replaces free()";
  SentAttachment s = SendAttachment(13, 99, "att pw", kText);
  // The hex material of SHA-256("att pw") and the content key.
  static char material[65];
  static const char key[] = "content-key-16b!";
  // This heap copy of the secret lives until the test ends, after both checkers are gone, so its
  // own release is not counted as a hit.
  const std::string m = PyDigest("sha256", "att pw");
  std::copy(m.begin(), m.end(), material);
  for (const char* secret : {static_cast<const char*>(material), key}) {
    nimbra::test::FreeChecker check(secret);
    EXPECT_EQ(qmjSaveAttachFile(s.header.c_str(), "att pw", s.block.c_str(), nullptr, kText.c_str(), 0), 0);
    EXPECT_EQ(check.hits(), 0u) << secret << " in a block of " << check.first_hit_size();
  }
}

}  // namespace
