// Password content decryption: keys and bodies from `openssl enc` (SEED
// through the legacy provider, ARIA), password digests and PBKDF keys from
// Python's hashlib, encrypted data from `openssl cms`; the prompt loop
// answered through the test operator.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <free_check.h>
#include <machine_fixture.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <tarvok/asn1.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "engine_fixture.h"
#include "qmjSmime/decrypt.h"
#include "qmjSmime/engine_state.h"
#include "qmjSmime/envelope_decrypt.h"
#include "qmjSmime/mime_entity.h"
#include "qmjUtil/mime_codec.h"

namespace {

using namespace qmrtest;
using plat::testop::Operator;
using plat::testop::Win;

// The blank line ends the header, and the length matters: multi-view drops the last 20 bytes. Of
// these 74 bytes it keeps 54, the 28 of header and separator and "The secret mail body, long".
const std::string kMail = "Content-Type: text/plain\r\n\r\nThe secret mail body, long enough to matter.\r\n";

// An output of the engine, freed with qmjSMIME_free.
struct Out {
  // Starts zeroed, so a call that fails without writing it leaves a null pointer to check. A copy
  // would free the same buffer twice, so helpers take an Out by reference.
  KTO_BIN bin{};
  ~Out() { qmjSMIME_free(bin.data); }
  std::string text() const { return bin.data ? std::string(reinterpret_cast<char*>(bin.data), bin.length) : ""; }
};

// Mode flags set for one test and put back after it.
struct Modes {
  // Both flags live in the one engine state. The destructor writes 0 rather than the earlier
  // values, so keep one Modes at a time and let it outlive the calls that depend on it.
  Modes(int id, int multi) {
    qmj::Engine().id_password_mode = id;
    qmj::Engine().multi_view_mode = multi;
  }
  ~Modes() {
    qmj::Engine().id_password_mode = 0;
    qmj::Engine().multi_view_mode = 0;
  }
};

TEST(QmrPassword, DigestFormsAgreeWithHashlib) {
  struct Case {
    // The 0x40 bit asks for hex instead of Base64 and the rest names the digest: 31 gives MD5 in
    // Base64, 31 | 0x40 (95) gives it in hex. 0 keeps the typed text.
    int code;
    const char* algo;  // null: unchanged
    bool hex;
  } cases[] = {
      {0, nullptr, false},  {31, "md5", false},     {31 | 0x40, "md5", true},       {32, "sha1", false},
      {35, "sha256", false}, {36 | 0x40, "sha384", true}, {37, "sha512", false}, {20 | 0x40, "sha1", true},
  };
  const plat::SecureString typed("correct horse");
  for (const auto& c : cases) {
    plat::SecureString out;
    ASSERT_EQ(qmj::DerivePassword(typed, c.code, out), 0) << c.code;
    std::string want = "correct horse";
    if (c.algo) {
      std::string hex = PyDigest(c.algo, "correct horse");
      // The Base64 is taken over the raw digest bytes, not over their hex text, so the hex from
      // hashlib is turned back into bytes first.
      want = c.hex ? hex : Python("import base64;print(base64.b64encode(bytes.fromhex('" + hex + "')).decode())");
    }
    EXPECT_EQ(std::string(out), want) << c.code;
  }
  // Codes 34 and 38 name toolkit digests 5 and 9, which the toolkit does not know.
  for (int code : {34, 38, 34 | 0x40}) {
    // The hex bit must not hide the unknown digest: 34 | 0x40 is 98 and still has to end in 6010.
    plat::SecureString out;
    EXPECT_EQ(qmj::DerivePassword(typed, code, out), 6010) << code;
  }
}

TEST(QmrPassword, ADigestWithZeroBytesKeepsItsWholeBase64) {
  // A password whose MD5 holds a zero byte, found by hashlib.
  const std::string pw = Python(
      "import hashlib\nfor i in range(100000):\n p='pw%d'%i\n if 0 in hashlib.md5(p.encode()).digest(): print(p); break");
  plat::SecureString out;
  ASSERT_EQ(qmj::DerivePassword(plat::SecureString(pw), 31, out), 0);
  // 16 digest bytes make 24 Base64 characters. Code that treated the digest as a C string would
  // stop at the zero byte and give a shorter text.
  EXPECT_EQ(out.size(), 24u);
  // The password found is "pw" plus digits, so it can sit in the Python literal without escaping.
  EXPECT_EQ(std::string(out), Python("import base64,hashlib;print(base64.b64encode(hashlib.md5(b'" + pw + "').digest()).decode())"));
}

TEST(QmrPassword, P5BlocksAreReadOnlyWithinTheirBounds) {
  // Different sizes and fill bytes, so that swapped or shifted fields show up in the comparison of
  // the well-formed block.
  const Bytes alg(10, 0xA1), key(16, 0xB2);
  struct Case {
    const char* name;
    // Layout: "P5", one length byte, the algorithm, one length byte, the key. Each bad block
    // breaks one rule only. The 128 and 255 byte fields are really there, so just the length value
    // is refused; the others claim 20 bytes where 10 follow, or 17 where 16 follow.
    Bytes block;
    bool ok;
  } cases[] = {
      {"well formed", P5(alg, key), true},
      {"127-byte fields", P5(Bytes(127, 1), Bytes(127, 2)), true},
      {"algorithm length above 127", Cat({B("P5"), {0x80}, Bytes(128, 1), {1, 2}}), false},
      {"key length above 127", Cat({B("P5"), {1, 9}, {0xFF}, Bytes(255, 2)}), false},
      {"algorithm past the end", Cat({B("P5"), {20}, Bytes(10, 1)}), false},
      {"key past the end", Cat({B("P5"), {2, 1, 1}, {17}, Bytes(16, 2)}), false},
      {"no key length", Cat({B("P5"), {2, 1, 1}}), false},
      {"not P5", Cat({B("P4"), {1, 1, 1, 1}}), false},
  };
  for (const auto& c : cases) {
    qmj::P5Block p5;
    EXPECT_EQ(qmj::SplitP5(c.block, p5), c.ok) << c.name;
    if (c.ok && std::string(c.name) == "well formed") {
      EXPECT_EQ(Bytes(p5.algorithm.begin(), p5.algorithm.end()), alg);
      EXPECT_EQ(Bytes(p5.encrypted_key.begin(), p5.encrypted_key.end()), key);
    }
  }
}

// The engine's password data and envelopes over this file's mail unless a
// case names its own content.
struct DigestFixture : PasswordData {
  // The password is the text the engine finally hashes with SHA-1: what was typed for digest code
  // 0, otherwise what DerivePassword makes of it.
  DigestFixture(const std::string& password, const std::string& cli, const std::string& content = kMail)
      : PasswordData(password, cli, content) {}
};
// The flag has to match the mode the envelope is opened in: PBKDF1 with multi-view on, PBKDF2
// without.
Bytes PasswordEnvelope(const std::string& password, bool pbkdf1) { return PasswordEnvelopeDer(password, pbkdf1, kMail); }

TEST(QmrPassword, DecryptDataUnderThePasswordDigest) {
  // The engine sees only the number and openssl only the name, so each pair must mean the same
  // cipher.
  for (auto [cipher, cli] : {std::pair{8, "-seed-cbc"}, {12, "-aria-128-cbc"}}) {
    DigestFixture f("open sesame", cli);
    Bytes pw = B("open sesame"), wrong = B("open sesame!");
    KTO_BIN p = View(pw), w = View(wrong);
    Out out;
    ASSERT_EQ(qmj::DecryptData(View(f.body), View(f.key_info), &p, &out.bin, cipher, nullptr, nullptr), 0) << cli;
    EXPECT_EQ(out.text(), kMail);
    // The engine puts a zero byte behind the content without counting it in the length, so this
    // reads one byte past the counted data on purpose.
    EXPECT_EQ(out.bin.data[out.bin.length], 0);
    Out bad;
    int rc = qmj::DecryptData(View(f.body), View(f.key_info), &w, &bad.bin, cipher, nullptr, nullptr);
    // A wrong password gives a wrong key, which shows only through the garbage it decrypts to, so
    // either failure code is accepted.
    EXPECT_TRUE(rc == 34310 || rc == 34330) << cli << " " << rc;
  }
}

TEST(QmrPassword, DecryptDataRefusesMissingOrMixedCredentials) {
  DigestFixture f("pw", "-seed-cbc");
  Bytes pw = B("pw"), empty;
  KTO_BIN p = View(pw), e = View(empty), cert = View(pw);
  Out out;
  // Three refusals: an empty password, a password together with a certificate, and neither. The
  // bytes behind cert are just the password again, as only its presence matters here. The one Out
  // can serve all three calls because none may write it.
  EXPECT_EQ(qmj::DecryptData(View(f.body), View(f.key_info), &e, &out.bin, 8, nullptr, nullptr), -1);
  EXPECT_EQ(qmj::DecryptData(View(f.body), View(f.key_info), &p, &out.bin, 8, &cert, nullptr), -1);
  EXPECT_EQ(qmj::DecryptData(View(f.body), View(f.key_info), nullptr, &out.bin, 8, nullptr, nullptr), -1);
  EXPECT_EQ(out.bin.data, nullptr);
}

TEST(QmrPassword, P5KeyInfoThroughPbes2OrPbkdf1InMultiView) {
  const Bytes salt = B("saltsalt"), iv = B("0123456789ABCDEF"), cek = B("content-key-16b!");
  const Bytes body = Enc("-seed-cbc", cek, B(kMail));
  // PBKDF2 (HMAC-SHA-1) for the plain view; PBKDF1 (SHA-1, 16 bytes) in multi-view.
  const Bytes k2 = Unhex(Python("import hashlib;print(hashlib.pbkdf2_hmac('sha1',b'pw5',b'saltsalt',100,16).hex())"));
  // PBKDF1 by hand: password and salt are hashed together once and the result 99 times more, then
  // cut to 16 bytes. The password goes in as typed here, while the envelope fixture feeds its
  // SHA-1 digest to the derivation.
  const Bytes k1 = Unhex(Python("import hashlib\nt=b'pw5saltsalt'\nfor _ in range(100): t=hashlib.sha1(t).digest()\nprint(t[:16].hex())"));
  // Salt and count must repeat the literals in the Python lines above, or the derived keys differ.
  // The count is written as a single DER byte, so it has to stay below 128 to remain positive.
  const Bytes alg = Pbes2Id(salt, 100, iv);
  Bytes pw = B("pw5");
  KTO_BIN p = View(pw);
  {
    Bytes info = P5(alg, Enc("-seed-cbc", k2, cek, Hex(iv)));
    Out out;
    ASSERT_EQ(qmj::DecryptData(View(body), View(info), &p, &out.bin, 8, nullptr, nullptr), 0);
    EXPECT_EQ(out.text(), kMail);
    EXPECT_EQ(qmj::DecryptAndCompare(View(body), View(info), &p, 8, nullptr), -1);
  }
  {
    Modes multi(0, 1);
    Bytes info = P5(alg, Enc("-seed-cbc", k1, cek, Hex(iv)));
    Out out;
    ASSERT_EQ(qmj::DecryptData(View(body), View(info), &p, &out.bin, 8, nullptr, nullptr), 0);
    const std::string header = "Content-Type : text/html\n \r\n\r\n";
    // The multi-view result is the 30-byte header, the mail without its last 20 bytes, and one
    // zero byte that does count in the length: 30 + 54 + 1 = 85.
    EXPECT_EQ(out.text(), header + kMail.substr(0, kMail.size() - 20) + std::string(1, '\0'));
    EXPECT_EQ(out.bin.length, header.size() + kMail.size() - 20 + 1);
    // A P5 block that runs past its end gives no key: the content fails.
    Bytes cut = info;
    // The padded content key takes 32 bytes, so the length byte still says 32 while only 31 are
    // left.
    cut.resize(cut.size() - 1);
    Out none;
    EXPECT_EQ(qmj::DecryptData(View(body), View(cut), &p, &none.bin, 8, nullptr, nullptr), 34330);
  }
}

TEST(QmrPassword, JsMultiContentUnderTwentyBytesIsEmpty) {
  // 20 is the border: 19 bytes give nothing at all, while 20 give the header alone, because the
  // last 20 bytes are dropped and nothing remains behind it.
  EXPECT_EQ(qmj::JsMultiForm(B(std::string(19, 'x'))), "");
  EXPECT_EQ(qmj::JsMultiForm(B(std::string(20, 'x'))), "Content-Type : text/html\n \r\n\r\n");
  Modes multi(0, 1);
  DigestFixture f("pw", "-seed-cbc", "short");
  Bytes pw = B("pw");
  KTO_BIN p = View(pw);
  Out out;
  // Too little content is not an error: five bytes still return 0, with an empty result.
  ASSERT_EQ(qmj::DecryptData(View(f.body), View(f.key_info), &p, &out.bin, 8, nullptr, nullptr), 0);
  EXPECT_EQ(out.bin.length, 0u);
}

TEST(QmrPassword, DecryptAndCompareChecksTheBlockOverTheExpectedLength) {
  const Bytes salt = B("saltsalt"), iv = B("0123456789ABCDEF"), cek = B("content-key-16b!");
  const Bytes k1 = Unhex(Python("import hashlib\nt=b'pw5saltsalt'\nfor _ in range(100): t=hashlib.sha1(t).digest()\nprint(t[:16].hex())"));
  // Longer than the 20 bytes expected below: only that many leading bytes are compared, and
  // "-and-more" is ignored.
  const Bytes block = B("0123456789abcdef0123-and-more");
  const Bytes body = Enc("-seed-cbc", cek, block);
  const Bytes p5 = P5(Pbes2Id(salt, 100, iv), Enc("-seed-cbc", k1, cek, Hex(iv)));
  DigestFixture plain("pw5", "-seed-cbc", S(block));
  // The other text differs in its 20th byte only, so a comparison that stopped after the first
  // 16-byte cipher block would wrongly accept it.
  Bytes pw = B("pw5"), empty, expected = B("0123456789abcdef0123"), other = B("0123456789abcdef012X");
  KTO_BIN p = View(pw), e = View(empty), want = View(expected), not_it = View(other);
  EXPECT_EQ(qmj::DecryptAndCompare(View(body), View(p5), &p, 8, &want), 0);  // PBKDF1 without multi-view
  // The same block again with key info that has no P5 wrapper, where the key comes straight from
  // the password's SHA-1.
  EXPECT_EQ(qmj::DecryptAndCompare(View(plain.body), View(plain.key_info), &p, 8, &want), 0);
  EXPECT_EQ(qmj::DecryptAndCompare(View(body), View(p5), &p, 8, &not_it), -1);
  EXPECT_EQ(qmj::DecryptAndCompare(View(body), View(p5), &e, 8, &want), -1);
  EXPECT_EQ(qmj::DecryptAndCompare(View(body), View(p5), nullptr, 8, &want), -1);
}

TEST(QmrPassword, DeEnvelopeDataOpensAPasswordRecipientWithThePasswordDigest) {
  for (bool multi : {false, true}) {
    Modes modes(0, multi ? 1 : 0);
    Bytes der = PasswordEnvelope("envelope pw", multi);
    Bytes pw = B("envelope pw"), wrong = B("envelope px");
    KTO_BIN d = View(der), p = View(pw), w = View(wrong);
    Out out;
    int32_t content = 0, kek = 0;
    ASSERT_EQ(qmj::DeEnvelopeData(&d, &out.bin, &p, nullptr, nullptr, &content, &kek), 0) << multi;
    EXPECT_EQ(content, 8);
    if (multi) {
      // Skips the 30-byte HTML header, which MultiViewGivesTheHtmlForm checks by itself.
      EXPECT_EQ(out.text().substr(30), kMail.substr(0, kMail.size() - 20) + std::string(1, '\0'));
    } else {
      EXPECT_EQ(out.text(), kMail);
    }
    Out bad;
    EXPECT_NE(qmj::DeEnvelopeData(&d, &bad.bin, &w, nullptr, nullptr, &content, &kek), 0) << multi;
    EXPECT_EQ(bad.bin.data, nullptr);
  }
}

// ---- the prompt loop ----

class PromptLoop : public ::testing::Test {
 protected:
  // Answers the next prompts with these passwords (the ID prompt: id too).
  void Answer(std::vector<std::string> passwords, const std::string& id = "") {
    for (const auto& pw : passwords) {
      // Captures copies: the handler runs when the engine opens its dialog, after Answer has
      // returned and its arguments are gone.
      auto type = [pw, id](Win& w) {
        if (!id.empty()) w.Type(3129, id);
        w.Type(3013, pw);
        w.Click(IDOK);
      };
      // The dialog has to fit the mode: 3041 asks for a password alone, 3147 for ID and password,
      // so passing an id goes with id_password_mode 1.
      op.OnDialog(id.empty() ? 3041 : 3147, type);
    }
  }
  int Run(const DigestFixture& f, int32_t hash_alg, Out& out) {
    qmj::PasswordPrompt ask;
    ask.prompt = "Enter it";
    ask.banner = "";
    // Both codes mean SEED, so a fixture handed to Run must be sealed with "-seed-cbc". The codes
    // are passed by address; a case that checks what comes back in them calls
    // DecryptBySymmetricKey itself.
    int32_t content = 8, key = 8;
    KTO_BIN body = View(f.body), info = View(f.key_info);
    return qmj::DecryptBySymmetricKey(ask, &body, &info, &content, &hash_alg, &key, &out.bin);
  }
  nimbra::test::ScratchMachine machine{nimbra::test::MachineSpec{}};
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  int wrong_boxes = 0;
  void CountWrongBoxes() {
    // One registration answers repeated boxes, and a case without any box does not fail for it.
    // The counter is a member, so a case that loops must set it back to 0 in each round.
    op.OnMessageBox(
          plat::Utf8ToAnsi("패스워드가 올바르지 않습니다."),
          [this](Win& w) {
            ++wrong_boxes;
            w.Click(IDOK);
          },
          0)
        .Optional("counts the boxes; each case checks the count");
  }
};

TEST_F(PromptLoop, CancelEndsAtOnceWithoutABox) {
  CountWrongBoxes();
  op.OnDialog(3041, [](Win& w) { w.Click(IDCANCEL); });
  DigestFixture f("right", "-seed-cbc");
  Out out;
  EXPECT_EQ(Run(f, 0, out), SMIME_ERR_PWD_CANCELLED);
  EXPECT_EQ(wrong_boxes, 0);
}

TEST_F(PromptLoop, TheNumberCaptionShowsWhenBothCipherCodesAgree) {
  std::vector<std::string> captions;
  op.OnDialog(3041, [&](Win& w) {
    captions.push_back(w.Caption());
    w.Click(IDCANCEL);
  }, 3);
  DigestFixture f("right", "-seed-cbc");
  KTO_BIN body = View(f.body), info = View(f.key_info);
  // Equal codes alone are not enough: 8 and 8 give the number caption, 8 and 12 the plain one, and
  // -1 and -1 agree but still give the plain one.
  for (auto [content, key] : {std::pair{8, 8}, {8, 12}, {-1, -1}}) {
    qmj::PasswordPrompt ask;
    ask.number_caption = true;
    int32_t c = content, k = key, hash = 0;
    Out out;
    EXPECT_EQ(qmj::DecryptBySymmetricKey(ask, &body, &info, &c, &hash, &k, &out.bin), SMIME_ERR_PWD_CANCELLED);
  }
  const std::string number = plat::Utf8ToAnsi("주민등록(사업자등록)번호 검증");
  const std::string plain = plat::Utf8ToAnsi("메일 확인 비밀번호 입력");
  EXPECT_EQ(captions, (std::vector<std::string>{number, plain, plain}));
}

TEST_F(PromptLoop, ThreeWrongPasswordsShowTwoBoxesThenFail) {
  CountWrongBoxes();
  Answer({"a", "b", "c"});
  DigestFixture f("right", "-seed-cbc");
  Out out;
  // Boxes come only between tries, after "a" and after "b". The third failure returns its code
  // directly.
  EXPECT_EQ(Run(f, 0, out), SMIME_ERR_PWD_WRONG);
  EXPECT_EQ(wrong_boxes, 2);
  EXPECT_EQ(out.bin.data, nullptr);
}

// What a wrong password yields when it slips past the cipher's padding: the
// content decrypts cleanly but is noise (or text that is no MIME entity).
// Each case seals such a content under the typed password, as the slip does;
// real entities in every header shape must still open.
TEST_F(PromptLoop, OnlyAnOpenedMimeEntityCountsAsTheRightPassword) {
  std::string noise;
  // The formula stays within 1 to 255: i = 0 gives 12, i = 1 gives 49. As 37 and 255 share no
  // factor, all 96 bytes differ, and they are the same in every run.
  for (int i = 0; i < 96; ++i) noise.push_back(char((i * 37 + 11) % 255 + 1));  // no NUL, as ParseTree would cut
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"noise", noise},
      {"noise after a field-like start", "X-A: b" + noise},
      {"text without a header", "just words\r\n\r\nand more words\r\n"},
      {"a field name with a control byte", "Conte\x01nt-Type: text/plain\r\n\r\nbody\r\n"},
      {"a continuation before any field", " folded: x\r\n\r\nbody\r\n"},
      {"a header that never ends", "Content-Type: text/plain\r\nbody without a blank line" + noise},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each try types the password that really opens the fixture, so neither the key nor the
    // padding can fail and the refusal has to come from the check on the content.
    DigestFixture f("slipped", "-seed-cbc", c.content);
    wrong_boxes = 0;
    CountWrongBoxes();
    Answer({"slipped", "slipped", "slipped"});
    Out out;
    EXPECT_EQ(Run(f, 0, out), SMIME_ERR_PWD_WRONG);
    EXPECT_EQ(wrong_boxes, 2);
    EXPECT_EQ(out.bin.data, nullptr);
  }
  // Sealed entities in every header shape still open at once.
  const std::string entities[] = {
      "Content-Type: text/plain\n\nLF only\n",
      "Content-Type: multipart/mixed;\r\n\tboundary=\"b\"\r\n\r\n--b\r\n\r\npart\r\n--b--\r\n",
      "Subject: \xb5\xbf\xc0\xc7\r\nContent-Type : text/html\r\n\r\n<p>hi</p>\r\n",
  };
  // Bare LF line ends, a folded field, a space before the colon and bytes above 127 in a value
  // must all stay accepted. Only one answer is queued, so each has to open on the first try.
  for (const auto& content : entities) {
    SCOPED_TRACE(content);
    DigestFixture f("right", "-seed-cbc", content);
    Answer({"right"});
    Out out;
    EXPECT_EQ(Run(f, 0, out), 0);
    EXPECT_EQ(out.text(), content);
  }
}

TEST_F(PromptLoop, AWrongThenARightPasswordSucceedsInEveryDigestForm) {
  for (int32_t code : {0, 35, 31 | 0x40, 37}) {
    SCOPED_TRACE(code);
    // The mail's key comes from the derived text, as the sender derived it.
    plat::SecureString derived;
    ASSERT_EQ(qmj::DerivePassword(plat::SecureString("right one"), code, derived), 0);
    // Two hashes stack up: code 35 turns the typed text into the Base64 of its SHA-256, and the
    // fixture then takes the SHA-1 of that text and keeps 16 bytes as the key.
    DigestFixture f(std::string(derived), "-seed-cbc");
    wrong_boxes = 0;
    CountWrongBoxes();
    Answer({"wrong one", "right one"});
    Out out;
    EXPECT_EQ(Run(f, code, out), 0);
    EXPECT_EQ(out.text(), kMail);
    EXPECT_EQ(wrong_boxes, 1);
  }
}

TEST_F(PromptLoop, IdModeJoinsIdAndPasswordWithTheFourCharacters) {
  Modes id_mode(1, 0);
  plat::SecureString digest;
  ASSERT_EQ(qmj::DerivePassword(plat::SecureString("B"), 35, digest), 0);
  for (int32_t code : {0, 35}) {
    // The doubled backslashes make the four characters backslash, n, backslash, n, not line
    // breaks. Only the password part is digested; with code 35 the ID and the separator stay as
    // typed.
    DigestFixture f("A\\n\\n" + (code ? std::string(digest) : std::string("B")), "-seed-cbc");
    Answer({"B"}, "A");
    Out out;
    EXPECT_EQ(Run(f, code, out), 0) << code;
    EXPECT_EQ(out.text(), kMail);
  }
}

TEST_F(PromptLoop, AnEnvelopedMailGoesThroughTheEnvelopeOnEveryTry) {
  CountWrongBoxes();
  Answer({"wrong", "envelope pw"});
  Bytes der = PasswordEnvelope("envelope pw", false);
  qmj::PasswordPrompt ask;
  int32_t content = 8, key = 8, hash = 0;
  KTO_BIN body = View(der);
  Out out;
  // No key info is given because the envelope carries its own encrypted content key.
  ASSERT_EQ(qmj::DecryptBySymmetricKey(ask, &body, nullptr, &content, &hash, &key, &out.bin), 0);
  EXPECT_EQ(out.text(), kMail);
  // The 8 passed in is replaced by -1 on this path, although DeEnvelopeData reports 8 for such an
  // envelope when called directly.
  EXPECT_EQ(content, -1);
  EXPECT_EQ(wrong_boxes, 1);
}

TEST_F(PromptLoop, MultiViewGivesTheHtmlForm) {
  Modes multi(0, 1);
  DigestFixture f("right", "-seed-cbc");
  Answer({"right"});
  Out out;
  ASSERT_EQ(Run(f, 0, out), 0);
  EXPECT_EQ(out.text().substr(0, 30), "Content-Type : text/html\n \r\n\r\n");
}

}  // namespace

// ---- the message paths under a password ----

namespace {

namespace fs = std::filesystem;


// Takes whole mails through the message functions and a CSMIME, with the inherited handlers still
// answering the prompts. Results are then read from the object's fields as well as from the
// returned text.
class PasswordMail : public PromptLoop {
 protected:
  // An engine-data mail of the media type with the key header "code:key info".
  std::string Mail(const std::string& type, const std::string& code, const DigestFixture& f) {
    return "Content-Type: " + type + "\r\nX-QM_KEY: " + code + ":" + B64(f.key_info) + "\r\n\r\n" + B64(f.body) + "\r\n";
  }
  std::string Open(CSMIME& obj, const std::string& mail) {
    // The mail is needed twice: the media type is looked up in WorkText, the parts come from the
    // parsed tree. ParseTree takes a C string, which works because the key info and body are in
    // Base64 and hold no zero byte.
    obj.WorkText = mail;
    qmj::CMimeEntity e;
    e.ParseTree(mail.c_str());
    return qmj::DecryptEncData(obj, e, false, 0);
  }
  void PlaceChoice(const fs::path& cert, const fs::path& key) {
    fs::path to = machine.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\libNimbraUI_QM.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_NimbraUI_QM_choice.so", to,
                  fs::copy_options::overwrite_existing);
    // The environment belongs to the whole process, so the destructor clears both variables again;
    // otherwise a later test would still find this choice.
    setenv("NIMBRA_FAKE_CHOICE_CERT", cert.c_str(), 1);
    setenv("NIMBRA_FAKE_CHOICE_KEY", key.c_str(), 1);
  }
  ~PasswordMail() override {
    unsetenv("NIMBRA_FAKE_CHOICE_CERT");
    unsetenv("NIMBRA_FAKE_CHOICE_KEY");
  }
};

TEST_F(PasswordMail, KeyHeaderCodesPickTheCipherForPasswordData) {
  struct Case {
    const char* code;
    const char* cli;
    // The header's code is not always the engine's number: 24 and 10 both end as cipher 8, while
    // 12 stays 12. The result is stored for the content and the key alike.
    int cipher;
  } cases[] = {{"24", "-seed-cbc", 8}, {"10", "-seed-cbc", 8}, {"12", "-aria-128-cbc", 12}};
  for (const Case& c : cases) {
    DigestFixture f("right", c.cli);
    Answer({"right"});
    CSMIME obj;
    EXPECT_EQ(Open(obj, Mail("application/x-pwd", c.code, f)), kMail) << c.code;
    EXPECT_EQ(obj.Result, 0);
    EXPECT_EQ(obj.ContentEncAlg, c.cipher);
    EXPECT_EQ(obj.KeyEncAlg, c.cipher);
    EXPECT_EQ(obj.SymKeyDecrypted, 1);
    EXPECT_EQ(obj.BannerPath, nullptr);
  }
}

TEST_F(PasswordMail, ACancelledPromptLeavesAnEmptyTextAndItsCode) {
  op.OnDialog(3041, [](Win& w) { w.Click(IDCANCEL); });
  DigestFixture f("right", "-seed-cbc");
  CSMIME obj;
  EXPECT_EQ(Open(obj, Mail("application/x-pwd", "24", f)), "");
  EXPECT_EQ(obj.Result, SMIME_ERR_PWD_CANCELLED);
  // Set even though nothing was decrypted, so this field tells that the password path was taken;
  // success has to be read from Result.
  EXPECT_EQ(obj.SymKeyDecrypted, 1);
}

// The front end gives up on the mail while its prompt is up (its window
// goes): the wrong password's box still closes, but no further prompt comes
// and the mail ends as cancelled.
TEST_F(PasswordMail, AGiveUpDuringThePromptsEndsThemBeforeTheNext) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  op.OnDialog(3041, [&](Win& w) {
    w.Type(3013, "wrong");
    // Set before the click, while the dialog is still up: the typed password is still tried and
    // its box still shown, and the flag takes effect before the next prompt.
    cancel->store(true);
    w.Click(IDOK);
  });
  int boxes = 0;
  op.OnMessageBox(plat::Utf8ToAnsi("패스워드가 올바르지 않습니다."), [&](Win& w) {
    ++boxes;
    w.Click(IDOK);
  });
  DigestFixture f("right", "-seed-cbc");
  CSMIME obj;
  obj.Cancel = cancel;
  EXPECT_EQ(Open(obj, Mail("application/x-pwd", "24", f)), "");
  EXPECT_EQ(obj.Result, SMIME_ERR_PWD_CANCELLED);
  EXPECT_EQ(boxes, 1);
}

TEST_F(PasswordMail, PasswordEnvelopesAskAndOpen) {
  Answer({"envelope pw"});
  Bytes der = PasswordEnvelope("envelope pw", false);
  CSMIME obj;
  EXPECT_EQ(qmj::DecryptEnvelopedMessage(obj, B64(der), false, 0, false), kMail);
  EXPECT_EQ(obj.Result, 0);
  EXPECT_EQ(obj.MessageType, SMIME_PLAIN | ENVELOPED);
  EXPECT_EQ(obj.SymKeyDecrypted, 1);
  // A password recipient has no certificate to record, unlike the certificate mail below, which
  // leaves one entry.
  EXPECT_TRUE(obj.RecipientInfos.empty());
}

TEST_F(PasswordMail, CertificateDataAsksTheNumberAfterTheChoice) {
  nimbra::test::TempDir dir;
  // Plain words rather than DER are enough: the case only compares the certificate's bytes, and
  // the content opens with the typed number.
  std::ofstream(dir.path() / "c", std::ios::binary) << "certificate bytes";
  std::ofstream(dir.path() / "k", std::ios::binary) << "key bytes";
  PlaceChoice(dir.path() / "c", dir.path() / "k");
  std::vector<std::string> captions, prompts;
  op.OnDialog(3041, [&](Win& w) {
    captions.push_back(w.Caption());
    prompts.push_back(w.Text(3015));
    w.Type(3013, "8001011234567");
    w.Click(IDOK);
  });
  DigestFixture f("8001011234567", "-seed-cbc");
  CSMIME obj;
  std::string mail = Mail("application/x-cert; info=\"a$b$1#2#3$\";", "24", f);
  EXPECT_EQ(Open(obj, mail), kMail);
  EXPECT_EQ(obj.Result, 0);
  ASSERT_EQ(obj.RecipientInfos.size(), 1u);
  EXPECT_EQ(S(Bytes(obj.RecipientInfos[0].Cert.view().begin(), obj.RecipientInfos[0].Cert.view().end())),
            "certificate bytes");
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_EQ(captions[0], plat::Utf8ToAnsi("주민등록(사업자등록)번호 검증"));
  // Without a prompt of the mail's own, the identification-number sentence.
  EXPECT_EQ(prompts[0], plat::Utf8ToAnsi("본인 확인을 위하여 주민(외국인, 법인)등록번호를 입력해주십시오.('-' 없이)"));

  // The media type is looked up in the received text, not in the entity.
  CSMIME other;
  other.WorkText = "Content-Type: text/plain\r\n\r\nhello\r\n";
  qmj::CMimeEntity e;
  // The tree is parsed from the same certificate mail as above, so the differing WorkText alone
  // causes the refusal.
  e.ParseTree(mail.c_str());
  EXPECT_EQ(qmj::DecryptEncData(other, e, false, 0), "");
  EXPECT_EQ(other.Result, SMIME_ERR_MIME_PARSE);
  EXPECT_TRUE(other.RecipientInfos.empty());
}

// A mail's own prompt is cut to 511 bytes where no code page 949 character
// is split; without one the engine's text 303 is asked in the machine's language.
TEST(IdNumberPrompt, CutAtACharacterBoundaryOrTheEngineText) {
  nimbra::test::ScratchMachine korean;  // code page 949
  // Two bytes that must stay together. After 509 letters they fill bytes 510 and 511 and are kept,
  // and the "b" behind them falls away. After 510 letters only the first would fit, so the cut
  // moves back to 510.
  const std::string ga = "\xb0\xa1";  // one double-byte character
  const struct {
    std::string prompt;
    std::string expected;
  } cases[] = {
      {std::string(600, 'a'), std::string(511, 'a')},
      {std::string(510, 'a') + ga, std::string(510, 'a')},  // the lead byte would be byte 511
      {std::string(509, 'a') + ga + "b", std::string(509, 'a') + ga},
      {"short", "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(qmj::IdNumberPrompt(c.prompt.c_str()), c.expected) << c.prompt.size();
  EXPECT_EQ(qmj::IdNumberPrompt(nullptr),
            plat::Utf8ToAnsi("본인 확인을 위하여 주민(외국인, 법인)등록번호를 입력해주십시오.('-' 없이)"));
  nimbra::test::MachineSpec english;
  english.language = 1033;
  // Made while the Korean machine still exists; the prompt has to follow the newer one.
  nimbra::test::ScratchMachine machine(english);
  EXPECT_EQ(qmj::IdNumberPrompt(nullptr),
            "Enter a resident registration [foreigner, corporation]number for  identifying the person himself[herself]. "
            "[exclusive of '-']");
}

// Decrypted text is wiped before its memory goes back, in both result forms.
TEST(QmrPassword, DecryptedTextLeavesNoCopyInFreedMemory) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator replaces free()";
  // Multi-view keeps the first 54 bytes of the mail, and this text ends at byte 48 (28 + 20), so
  // both forms contain it.
  static const char kSecret[] = "The secret mail body";  // within both forms
  for (bool multi : {false, true}) {
    Modes modes(0, multi ? 1 : 0);
    Bytes der = PasswordEnvelope("envelope pw", multi);
    Bytes pw = B("envelope pw");
    KTO_BIN d = View(der), p = View(pw);
    int32_t content = 0, kek = 0;
    // Must come after the envelope is built, because the fixture's own helpers free buffers that
    // hold the plain mail, and those would count as hits.
    nimbra::test::FreeChecker check(kSecret);
    // A bare KTO_BIN instead of an Out: the result has to be freed before the hits are read, not
    // at the end of the scope.
    KTO_BIN out{};
    ASSERT_EQ(qmj::DeEnvelopeData(&d, &out, &p, nullptr, nullptr, &content, &kek), 0) << multi;
    qmj::FreeResult(&out);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(check.hits(), 0u) << multi << ": a block of " << check.first_hit_size();
  }
}

}  // namespace
