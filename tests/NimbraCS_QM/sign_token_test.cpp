// The token copy of the signing calls (options 0x40 and 0x20): the chosen
// certificate and key land on the first bank's memory token (its driver's
// double over an 8 KiB image) or on the second bank's PKCS#11 token
// (SoftHSM2, its PIN reset by the vendor library's double), and are read back
// there with openssl and pkcs11-tool; the signature still verifies.
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/pkcs8.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "free_check.h"
#include "sign_fixture.h"
#include "token_fixture.h"
#include "seen_texts.h"

namespace signtest {
namespace {

using plat::testop::Win;
using usbtest::Bytes;

constexpr char kKiupFolder[] = "C:\\Program Files\\Brenmoor\\KIUPUSB";
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kTokenLabel[] = "zivi";
// SoftHSM2 keeps the PIN it was made with (the double takes the reset), so the
// second bank's "new" PIN is that one.
constexpr char kBankPin[] = "b-7304";
constexpr char kKeyPassword[] = "Token-Pass77";

class TokenCopy : public SignFixture {
 protected:
  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
    unsetenv("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT_TURN");
    // The first bank's memory token: its driver's double over a blank image.
    Place("libfake_KOOKUSBXP.so", "C:\\Windows\\system32\\libKOOKUSBXP.so");
    std::ofstream(image_, std::ios::binary) << std::string(8192, '\0');
    Env("NIMBRA_FAKE_KOOKUSB_IMAGE", image_.string());
    // The second bank's token: SoftHSM2 under the bank's module name; the
    // vendor library's double takes the PIN reset SoftHSM2 refuses unlogged.
    fs::create_directories(dir_.path() / "tokens");
    std::ofstream(dir_.path() / "softhsm2.conf")
        << "directories.tokendir = " << (dir_.path() / "tokens").string()
        << "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
    Env("SOFTHSM2_CONF", (dir_.path() / "softhsm2.conf").string());
    ASSERT_EQ(0, nimbra::test::RunProgram({"softhsm2-util", "--init-token", "--free", "--label", kTokenLabel,
                                           "--so-pin", "5678", "--pin", kBankPin}));
    fs::path module = machine_.Host(std::string(kKiupFolder) + "\\libnstkiuppkcs#11.so");
    fs::create_directories(module.parent_path());
    fs::copy_file(kSoftHsm, module, fs::copy_options::overwrite_existing);
    Place("libfake_SecureKeyEx.so", std::string(kKiupFolder) + "\\libSecureKeyEx.so");
    // A failed write shows the token's text in a box: answered and kept.
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             boxes_.push_back(w.Caption() + ": " + w.MessageText());
             w.Click(IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
    // The memory token holds a key of up to 998 encrypted bytes: a 1,024-bit one.
    small_ = SignerWithKeyBits("/C=KR/O=Sign Test/OU=people/CN=token signer", 1024);
  }
  void TearDown() override {
    unsetenv("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT_TURN");
    SignFixture::TearDown();
  }
  void Place(const std::string& fake, const std::string& winPath) {
    fs::path to = machine_.Host(winPath);
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / fake, to, fs::copy_options::overwrite_existing);
  }
  // A signer whose key has the given size; its record key is an RSAPrivateKey,
  // as every medium's reader hands it out.
  Signer SignerWithKeyBits(const std::string& subject, int bits) {
    const fs::path pem = pki_ / ("k" + std::to_string(bits) + ".pem"), der = pki_ / ("k" + std::to_string(bits) + ".der");
    EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "genrsa", "-out", pem.string(), std::to_string(bits)}));
    EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "rsa", "-in", pem.string(), "-traditional", "-outform", "DER",
                                           "-out", der.string()}));
    nimbra::test::IssueOptions o;
    o.key = pem;
    Signer s;
    s.cert = ca_->Issue(subject, o);
    EXPECT_FALSE(s.cert.der.empty()) << ca_->error();
    s.keyDer = ReadWhole(der);
    return s;
  }
  Record RecordWithRandom(const Signer& s) {
    Record rec = SoftwareRecord(s);
    for (int i = 0; i < 20; ++i) rec->pRandom[i] = static_cast<unsigned char>(0x40 + i);
    rec->nRandomLen = 20;
    return rec;
  }
  // The new PIN, then the key's password.
  void Answer(const std::string& pin) {
    Env("NIMBRA_FAKE_ZRGUI_Get_PWD", "1");
    Env("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT", pin + "|" + kKeyPassword);
    unsetenv("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT_TURN");
  }
  // The memory token's record at address, opened with openssl under the PIN.
  Bytes MemoryRecord(int address, const std::string& pin) {
    const Bytes mem = nimbra::test::ReadBytes(image_);
    const Bytes sealed = usbtest::ReadRecord(mem, address);
    if (sealed.empty()) return {};
    return usbtest::OpensslSeed(dir_.path(), false, usbtest::OpensslRecordKey(dir_.path(), pin), sealed);
  }
  // CKA_VALUE of the bank token's object, read with pkcs11-tool.
  Bytes BankObject(const std::string& type, const std::string& label) {
    const fs::path out = dir_.path() / "object.out";
    fs::remove(out);
    if (nimbra::test::RunProgram({"pkcs11-tool", "--module", kSoftHsm, "--token-label", kTokenLabel, "--login",
                                  "--pin", kBankPin, "--read-object", "--type", type, "--label", label,
                                  "--output-file", out.string()}) != 0)
      return {};
    return nimbra::test::ReadBytes(out);
  }
  // The token's key opened by openssl under the key's password: true when it
  // is the signer's (same public key as the certificate).
  bool KeyIsSigners(const Bytes& encrypted, const Signer& s) {
    const fs::path in = dir_.path() / "token.p8", plain = dir_.path() / "token.pem";
    WriteBytes(in, std::string(encrypted.begin(), encrypted.end()));
    std::string fromKey, fromCert;
    if (nimbra::test::RunProgram({"openssl", "pkcs8", "-provider", "legacy", "-provider", "default", "-inform", "DER",
                                  "-in", in.string(), "-passin", std::string("pass:") + kKeyPassword, "-out",
                                  plain.string()}) != 0)
      return false;
    nimbra::test::RunProgram({"openssl", "pkey", "-in", plain.string(), "-pubout"}, &fromKey);
    nimbra::test::RunProgram({"openssl", "x509", "-in", s.cert.cert_pem.string(), "-noout", "-pubkey"}, &fromCert);
    return !fromKey.empty() && fromKey == fromCert;
  }
  // The VID random the encrypted key carries (the toolkit's decoder).
  Bytes RandomIn(const Bytes& encrypted) {
    KTO_BIN der{uint32_t(encrypted.size()), const_cast<unsigned char*>(encrypted.data())};
    KTO_BIN password{uint32_t(strlen(kKeyPassword)), reinterpret_cast<unsigned char*>(const_cast<char*>(kKeyPassword))};
    KTO_ENC_PRIVKEY_INFO info{};
    Bytes out;
    if (KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &der, &password) == 0 && info.vidRandom)
      out.assign(info.vidRandom->data, info.vidRandom->data + info.vidRandom->length);
    KTO_PKCS8_ResetEncPrivKeyInfo(&info);
    return out;
  }
  Bytes Random() const {
    Bytes r;
    for (int i = 0; i < 20; ++i) r.push_back(uint8_t(0x40 + i));
    return r;
  }
  Bytes CertOf(const Signer& s) const { return Bytes(s.cert.der.begin(), s.cert.der.end()); }

  fs::path image_ = dir_.path() / "kookusb.bin";
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
  ::nimbra::test::SeenTexts boxes_;
  Signer small_;
};

// QV_SignDataEx with 0x40 and 0x20: the new PIN and the key's password are
// asked in turn, the token is reset with the PIN and holds the certificate
// and the key encrypted under the password (with the VID random); the text
// is signed after the copy.
TEST_F(TokenCopy, TheChosenKeyLandsOnTheBankTokenAndStillSigns) {
  // The PKCS#11 token has room for a 2,048-bit key too.
  const Signer big = SignerWithKeyBits("/C=KR/O=Sign Test/OU=people/CN=big signer", 2048);
  struct Case {
    int option;
    const char* pin;
    const Signer* signer;
  } cases[] = {{0x40, "Kb-Pin-2468", &small_}, {0x20, kBankPin, &small_}, {0x20, kBankPin, &big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + " " + c.signer->cert.cert_pem.stem().string());
    fs::remove(log_);
    Choose(0, RecordWithRandom(*c.signer), 0);
    Answer(c.pin);
    blocktest::Out out;
    ASSERT_EQ(0, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "copied", "", c.option | 0x100, "", 3, nullptr,
                             &out.p, &out.n))
        << ErrMsg();
    EXPECT_EQ("copied", CmsVerify(Unbase64(std::string(out.p, size_t(out.n)), dir_.path())));
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    const auto asked = Logged("ZRGUI_Get_PWD");
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ("3", asked[0][2]);  // the token's new PIN
    EXPECT_EQ("0", asked[1][2]);  // the key's password
    Bytes cert, key;
    if (c.option == 0x40) {
      cert = MemoryRecord(5000, c.pin);
      key = MemoryRecord(4000, c.pin);
    } else {
      cert = BankObject("cert", "yessignSignCert");
      key = BankObject("data", "yessignSignPri");
      const std::string calls = ReadText(log_);
      EXPECT_NE(std::string::npos, calls.find(std::string("D_InitPIN ") + c.pin)) << calls;
    }
    EXPECT_EQ(CertOf(*c.signer), cert);
    EXPECT_TRUE(KeyIsSigners(key, *c.signer));
    EXPECT_EQ(Random(), RandomIn(key));
  }
}

// What the token refuses ends the call with -752 and nothing signed: the
// memory token's key record has no room for a 2,048-bit key (the token's text
// shown in the box first); a refused reset and a PIN not entered end it
// before anything is written.
TEST_F(TokenCopy, ATokenThatRefusesEndsTheCallBeforeSigning) {
  struct Case {
    const char* name;
    int option;
    bool bigKey, pinEntered, resetRefused;
    int code;
    bool box;
  } cases[] = {
      {"a key larger than the memory token's record", 0x40, true, true, false, -752, true},
      {"the second bank's reset refused", 0x20, false, true, true, -752, false},
      {"no new PIN entered", 0x40, false, false, false, -1200, false},
  };
  const Signer big = SignerWithKeyBits("/C=KR/O=Sign Test/OU=people/CN=big signer", 2048);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    Choose(0, RecordWithRandom(c.bigKey ? big : small_), 0);
    Answer("Kb-Pin-1357");
    if (!c.pinEntered) Env("NIMBRA_FAKE_ZRGUI_Get_PWD", "0");
    Env("NIMBRA_FAKE_D_InitPIN", c.resetRefused ? "0" : "1");
    blocktest::Out out;
    EXPECT_EQ(-1, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "refused", "", c.option, "", 3, nullptr, &out.p,
                              &out.n));
    EXPECT_EQ(c.code, LastCode()) << ErrMsg();
    EXPECT_EQ(nullptr, out.p);
    ASSERT_EQ(c.box ? 1u : 0u, boxes_.size());
    if (c.box) {
      EXPECT_EQ(0u, boxes_[0].find("Certificate Save error: ")) << boxes_[0];
    }
    EXPECT_TRUE(MemoryRecord(4000, "Kb-Pin-1357").empty());
    EXPECT_TRUE(BankObject("data", "yessignSignPri").empty());
  }
}

// The token's PIN, the key's password and the plain key are wiped before
// their memory goes back, on both tokens.
TEST_F(TokenCopy, NoPinPasswordOrKeyIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  // Short enough that the double's joined answer stays inside its string (no block of its own).
  static const char kPin[] = "b-7304", kPassword[] = "Pw-9c2";
  // A run of the private key's bytes from past the modulus and public exponent.
  const std::string keyPart = small_.keyDer.substr(small_.keyDer.size() / 2, 48);
  for (int option : {0x40, 0x20}) {
    for (std::string_view secret : {std::string_view(kPin), std::string_view(kPassword), std::string_view(keyPart)}) {
      SCOPED_TRACE(std::to_string(option) + " " + std::to_string(secret.size()));
      Choose(0, RecordWithRandom(small_), 0);
      Env("NIMBRA_FAKE_ZRGUI_Get_PWD", "1");
      Env("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT", std::string(kPin) + "|" + kPassword);
      unsetenv("NIMBRA_FAKE_ZRGUI_Get_PWD_OUT_TURN");
      // The doubles log no line (the vendor library's would carry the PIN).
      ScopedEnv quiet("NIMBRA_FAKE_LOG", nullptr);
      nimbra::test::FreeChecker check(secret);
      {
        blocktest::Out out;
        EXPECT_EQ(0, QV_SignData(s_.get(), gate_.c_str(), "", "", 0, "wiped", "", option, "", 3, nullptr, &out.p,
                                 &out.n))
            << ErrMsg();
      }
      EXPECT_EQ(0u, check.hits()) << "block of " << check.first_hit_size();
    }
  }
}

// Multi-sign copies the chosen key once, then signs every item with it.
TEST_F(TokenCopy, MultiSignCopiesOnceThenSignsEveryItem) {
  int handle = 0, count = 0;
  ASSERT_EQ(0, QV_MultiSignInit(s_.get(), &handle));
  for (const char* item : {"first", "second", "third"}) ASSERT_EQ(0, QV_SetMultiSignData(s_.get(), handle, item, &count));
  Choose(0, RecordWithRandom(small_), 0);
  Answer(kBankPin);
  ASSERT_EQ(0, QV_MultiSignEx(s_.get(), gate_.c_str(), handle, "", "", "", 0x20 | 0x100, 0, 0, 3)) << ErrMsg();
  EXPECT_EQ(2u, Logged("ZRGUI_Get_PWD").size());
  EXPECT_EQ(CertOf(small_), BankObject("cert", "yessignSignCert"));
  EXPECT_TRUE(KeyIsSigners(BankObject("data", "yessignSignPri"), small_));
  int index = 0;
  for (const char* item : {"first", "second", "third"}) {
    blocktest::Out out;
    ASSERT_EQ(0, QV_GetMultiSignedData(s_.get(), handle, index++, &out.p)) << ErrMsg();
    EXPECT_EQ(item, CmsVerify(Unbase64(out.p, dir_.path())));
  }
  EXPECT_EQ(0, QV_MultiSignFinal(s_.get(), handle));

  // A refused copy signs nothing.
  ASSERT_EQ(0, QV_MultiSignInit(s_.get(), &handle));
  ASSERT_EQ(0, QV_SetMultiSignData(s_.get(), handle, "never", &count));
  Choose(0, RecordWithRandom(small_), 0);
  Answer(kBankPin);
  Env("NIMBRA_FAKE_D_InitPIN", "0");
  EXPECT_EQ(-1, QV_MultiSignEx(s_.get(), gate_.c_str(), handle, "", "", "", 0x20, 0, 0, 3));
  EXPECT_EQ(-752, LastCode());
  blocktest::Out none;
  EXPECT_EQ(-1, QV_GetMultiSignedData(s_.get(), handle, 0, &none.p));
  EXPECT_EQ(-160, LastCode());  // nothing signed (-552), stored as -160
  QV_MultiSignFinal(s_.get(), handle);
}

}  // namespace
}  // namespace signtest
