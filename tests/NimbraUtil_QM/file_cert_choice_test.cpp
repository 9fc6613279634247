// The file jobs' certificate choice against a dialogs double that records
// its arguments and hands back a record: the argument lists, the purposes by
// medium, the serial rule, the result codes and the signing-cache bit.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <tarvok/bin.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_pki.h"
#include "util_fixture.h"
#include "file_jobs/file_cert_choice.h"

namespace {

namespace fs = std::filesystem;

// Pins the matching rule: items are split at commas, blanks around them are ignored and letter
// case does not count, but an item has to match in full, so 1001 is not found in "11001,20021". An
// empty serial matches nothing, not even the empty item after the comma in "1001,".
TEST(SerialList, ASerialCountsOnlyAsAWholeItem) {
  struct {
    const char* list;
    const char* serial;
    bool listed;
  } cases[] = {
      {"1001,2002", "2002", true}, {"1001, 2002 ", "2002", true}, {"ab12", "AB12", true},
      {"11001,20021", "1001", false}, {"1001", "100", false},     {"", "1001", false},
      {"1001,", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(util::SerialListed(c.list, c.serial), c.listed) << c.list << " / " << c.serial;
}

// Prepares two certificates with keys, "sign" with serial 1001 and "km" with serial 2002, and
// tells the dialogs double where they are. The session s_ holds pointers to the fixture's own
// arrays and blocks, so a test changes serials_ or block_ in place and the next choice sees it.
class CertChoice : public ::testing::Test, public utiltest::OnMachine {
 protected:
  CertChoice() {
    PlaceDialogs("libfake_NimbraUI_QM_choice.so");
    MakeCert("sign", "1001");
    MakeCert("km", "2002");
    Bytes("sign.key", "SIGNKEY");
    Bytes("km.key", "KMKEY");
    Bytes("random", "RANDOM0123456789ABCD");
    Script("NIMBRA_FAKE_CHOICE_CERT", (tmp.path() / "sign.der").string());
    Script("NIMBRA_FAKE_CHOICE_KEY", (tmp.path() / "sign.key").string());
    Script("NIMBRA_FAKE_CHOICE_KMCERT", (tmp.path() / "km.der").string());
    Script("NIMBRA_FAKE_CHOICE_KMKEY", (tmp.path() / "km.key").string());
    Script("NIMBRA_FAKE_CHOICE_RANDOM", (tmp.path() / "random").string());
    s_.langID = 1042;
    s_.xaddr = xaddr_;
    s_.caList = ca_;
    s_.serialList = serials_;
    s_.storePath = store_;
    s_.secOption = &block_;
    s_.keyRandom = &random_;
  }
  ~CertChoice() override {
    // Releases what the choices put into the three blobs; random_ is filled through s_.keyRandom
    // and not through an argument.
    KTO_BIN_Reset(&cert_);
    KTO_BIN_Reset(&key_);
    KTO_BIN_Reset(&random_);
  }
  void MakeCert(const std::string& name, const std::string& serial) {
    auto key = tmp.path() / (name + ".pem"), der = tmp.path() / (name + ".der");
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        key.string(), "-subj", "/CN=" + name, "-days", "30", "-set_serial",
                                        "0x" + serial, "-outform", "DER", "-out", der.string()}),
              0);
  }
  void Bytes(const std::string& name, const std::string& bytes) { std::ofstream(tmp.path() / name) << bytes; }
  std::string Read(const std::string& name) {
    return nimbra::test::ReadText(tmp.path() / name);
  }
  // Goes by the stored length, because a blob may hold zero bytes and need not end with one.
  static std::string Str(const KTO_BIN& b) { return std::string(reinterpret_cast<const char*>(b.data), b.length); }
  // The recorded arguments of the last choice, split at "|".
  std::vector<std::string> LastArgs(const std::string& entry) {
    std::string calls = Calls(), line;
    // rfind picks the latest call when a test makes several. The blank after the name keeps
    // ZRGUI_Select_Cert_SignEx from matching a call of ZRGUI_Select_Cert_SignEx4Court.
    size_t at = calls.rfind(entry + " ");
    if (at == std::string::npos) return {};
    line = calls.substr(at + entry.size() + 1, calls.find('\n', at) - at - entry.size() - 1);
    std::vector<std::string> out;
    for (size_t p = 0;;) {
      size_t bar = line.find('|', p);
      // Empty fields are kept, so "a||b" gives three items and positions stay true. Argument n of
      // the dialog is element n - 1.
      out.push_back(line.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
      if (bar == std::string::npos) return out;
      p = bar + 1;
    }
  }

  char xaddr_[32] = "site:443:p,1";
  char ca_[32] = "CA1";
  char serials_[64] = "1001";
  char store_[64] = "0;";
  FileSecOption block_{0x30, 0, 0};
  FileSessionInfo s_{};
  KTO_BIN cert_{}, key_{}, random_{};
  int code_ = 0;
  char text_[1024] = {0};
};

TEST_F(CertChoice, TheSigningChoiceHandsTheDialogItsThirtyTwoArgumentsInOrder) {
  s_.matchMode = 1;
  s_.pinRetryLimit = 5;
  s_.pwdRetryLimit = 0;  // taken as 3
  s_.signOption = 0x400 | 0x8000;
  s_.certLocation = 0;
  ASSERT_EQ(Do_FileCertSelect(&cert_, &key_, 0, &s_, &code_, text_), 0);
  auto a = LastArgs("ZRGUI_Select_Cert_SignEx");
  ASSERT_EQ(a.size(), 32u) << Calls();
  // The numbers count from 1. Arguments without an entry are not compared. Argument 20 is the
  // storage mask in decimal: 0x30 is 48.
  const std::vector<std::pair<int, std::string>> want = {
      {1, "1042"}, {3, "CA1"},  {4, "(null)"}, {6, "1001"},  {7, "1"},  {8, "1"},    {9, "3"},  {10, "5"},
      {11, "null"}, {12, "(null)"}, {14, "ptr"}, {15, "ptr"}, {16, "0;"}, {17, "ptr"}, {18, "0"}, {20, "48"},
      {21, "null"}, {22, ""},   {23, "site:443:p,1"}, {25, "ptr"}, {28, "1"}, {29, "null"}, {30, "1"},
      {31, "1"},   {32, "0"}};
  for (const auto& [n, v] : want) EXPECT_EQ(a[n - 1], v) << "argument " << n;
  EXPECT_EQ(Str(cert_), Read("sign.der"));
  EXPECT_EQ(Str(key_), "SIGNKEY");
  EXPECT_EQ(Str(random_), "RANDOM0123456789ABCD");
}

TEST_F(CertChoice, PurposesTakeTheirPairByMediumAndSerial) {
  struct {
    int purpose, location;
    const char* serials;
    int result;
    const char* cert;  // file name of the certificate handed back, or ""
    const char* key;
    int mask;  // the storage mask the dialog was given
    int purposeArg;
  } cases[] = {
      {0, 0, "", 0, "sign.der", "SIGNKEY", 0x30, 0},
      {1, 0, "", 0, "km.der", "", 0x30, 16},
      {2, 0, "2002", 0, "km.der", "KMKEY", 0x30, 32},
      {2, 0, "1001", 0, "sign.der", "SIGNKEY", 0x30, 32},  // the signing pair even though a km pair exists
      {2, 0, "20021,1", -3, "", "", 0x30, 32},            // a serial is matched whole, never as a part
      {0, 3, "", 0, "sign.der", "", 0x30, 0},               // CSP: the handles, no key bytes
      {2, 3, "2002", 0, "km.der", "", 0x30, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "purpose " << c.purpose << " location " << c.location << " " << c.serials);
    std::strcpy(serials_, c.serials);
    // The blobs and handles are emptied each round, so what is found afterwards comes from this
    // row's choice and not from the one before.
    KTO_BIN_Reset(&cert_);
    KTO_BIN_Reset(&key_);
    s_.signCspProv = s_.signCspKey = s_.kmCspProv = s_.kmCspKey = 0;
    Script("NIMBRA_FAKE_CHOICE_LOCATION", std::to_string(c.location));
    Script("NIMBRA_FAKE_CHOICE_SIGNPROV", "11");
    Script("NIMBRA_FAKE_CHOICE_SIGNKEY", "12");
    Script("NIMBRA_FAKE_CHOICE_KMPROV", "13");
    Script("NIMBRA_FAKE_CHOICE_KMKEY_HANDLE", "14");
    code_ = 0;
    EXPECT_EQ(Do_FileCertSelect(&cert_, &key_, c.purpose, &s_, &code_, text_), c.result);
    if (c.result == -3) {
      EXPECT_EQ(code_, ZRQV_ERR_NOT_A_RECIPIENT);
    }
    if (*c.cert) {
      EXPECT_EQ(Str(cert_), Read(c.cert));
    }
    EXPECT_EQ(Str(key_), c.key);
    auto a = LastArgs("ZRGUI_Select_Cert_SignEx");
    ASSERT_EQ(a.size(), 32u);
    // Element 17 is argument 18, which tells the dialog the purpose: 0, 1 and 2 are passed on as
    // 0, 16 and 32.
    EXPECT_EQ(a[17], std::to_string(c.purposeArg));
    // The medium chosen in the dialog is written back to the session.
    EXPECT_EQ(s_.certLocation, c.location);
    if (c.location == 3 && c.purpose == 0) {
      EXPECT_EQ(s_.signCspProv, 11u);
      EXPECT_EQ(s_.signCspKey, 12u);
      EXPECT_EQ(s_.kmCspProv, 13u);
      EXPECT_EQ(s_.kmCspKey, 14u);
    }
    // Purpose 2 at location 3 fills in the km handle and leaves the signing provider at 0, whereas
    // purpose 0 above brings back both pairs.
    if (c.location == 3 && c.purpose == 2) {
      EXPECT_EQ(s_.kmCspProv, 13u);
      EXPECT_EQ(s_.signCspProv, 0u);
    }
  }
}

TEST_F(CertChoice, RecipientAndDecryptionChoicesOfferOnlyLocalMedia) {
  // A mask of 0 means all local media, 0x10F0. The second mask is 0xF2F0, from which 0x200,
  // 0x2000, 0x4000 and 0x8000 are dropped, again leaving 0x10F0. Purpose 0 passes either mask on
  // as it is.
  for (auto [mask, want] : {std::pair{0, 0x10F0}, std::pair{0x10F0 | 0x200 | 0x2000 | 0x4000 | 0x8000, 0x10F0}}) {
    block_.storageMask = mask;
    Do_FileCertSelect(&cert_, &key_, 1, &s_, &code_, text_);
    EXPECT_EQ(LastArgs("ZRGUI_Select_Cert_SignEx")[19], std::to_string(want));
    Do_FileCertSelect(&cert_, &key_, 0, &s_, &code_, text_);
    EXPECT_EQ(LastArgs("ZRGUI_Select_Cert_SignEx")[19], std::to_string(mask)) << "signing keeps the mask";
  }
}

TEST_F(CertChoice, DialogResultsMapToTheirErrors) {
  struct {
    int answer, result, code;
  } cases[] = {{-1, -1, 141}, {-2, -2, 128}, {-6, -6, 600}, {-8, -8, 163}, {-5, -1, 141}};
  // The answer -5 has no result of its own here: it comes back as -1 with code 141, just like -1.
  // No certificate may be left behind after a failed choice.
  for (const auto& c : cases) {
    Script("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx", std::to_string(c.answer));
    code_ = 0;
    EXPECT_EQ(Do_FileCertSelect(&cert_, &key_, 0, &s_, &code_, text_), c.result) << c.answer;
    EXPECT_EQ(code_, c.code) << c.answer;
    EXPECT_EQ(cert_.length, 0u);
  }
  struct {
    int answer, code;
  } court[] = {{-1, 141}, {-2, 128}, {-3, 107}, {-4, 144}, {-5, 145}};
  // The court dialog's answers are returned unchanged, and -5 has a code of its own, 145, unlike
  // in the ordinary choice above.
  for (const auto& c : court) {
    Script("NIMBRA_FAKE_ZRGUI_Select_Cert_SignEx4Court", std::to_string(c.answer));
    code_ = 0;
    EXPECT_EQ(Do_FileCertSelect4Court(&cert_, &key_, 0, &s_, 1, &code_, text_), c.answer);
    EXPECT_EQ(code_, c.code);
  }
}

TEST_F(CertChoice, TheCourtChoiceHandsItsTwentyEightArgumentsAndSoftwareKeys) {
  s_.signOption = 0x400;
  s_.pinRetryLimit = 4;
  s_.certLocation = 3;  // handles are not the court card's: the key bytes come back
  Script("NIMBRA_FAKE_CHOICE_LOCATION", "3");
  ASSERT_EQ(Do_FileCertSelect4Court(&cert_, &key_, 0, &s_, 7, &code_, text_), 0);
  auto a = LastArgs("ZRGUI_Select_Cert_SignEx4Court");
  ASSERT_EQ(a.size(), 28u) << Calls();
  const std::vector<std::pair<int, std::string>> want = {{1, "1042"}, {6, "1001"}, {8, "1"},  {9, "4"},  {10, "0"},
                                                         {17, "0"},   {19, "0"},   {21, ""},  {22, "site:443:p,1"},
                                                         {27, "7"},   {28, "(null)"}};
  // Argument 27 is the 7 given to Do_FileCertSelect4Court, and argument 9 is the PIN limit of 4.
  for (const auto& [n, v] : want) EXPECT_EQ(a[n - 1], v) << "argument " << n;
  EXPECT_EQ(Str(key_), "SIGNKEY");
  EXPECT_EQ(Str(random_), "RANDOM0123456789ABCD");
}

TEST_F(CertChoice, TheSameSignerAsksAgainOnceAndSeveralSignersTurnTheCacheOff) {
  block_.opOption = SECOPT_SIGN_CACHE_CERT | 0x1;
  // code_ is input as well as output: a 403 left by the previous attempt says that this signer has
  // already signed, so the dialog has to ask again and not reuse the cached certificate.
  code_ = 403;
  ASSERT_EQ(Do_FileCertSelect(&cert_, &key_, 0, &s_, &code_, text_), 0);
  // The dialog saw the bit off, and it is on again afterwards.
  EXPECT_EQ(block_.opOption, SECOPT_SIGN_CACHE_CERT | 0x1);
  // With several signers the cache bit stays off after the call, since a cached certificate would
  // answer for the next signer too. The unrelated bit 0x1 must survive.
  s_.signOption = FILE_SIGN_MULTI_CERT;
  ASSERT_EQ(Do_FileCertSelect(&cert_, &key_, 0, &s_, &code_, text_), 0);
  EXPECT_EQ(block_.opOption, 0x1);
}

}  // namespace
