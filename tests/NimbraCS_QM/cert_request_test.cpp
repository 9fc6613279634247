// Certificate request, re-request and renewal through the exports: the real
// dialogs library driven by the test operator, the CMP test CA as the
// authority, the hard disk read back with openssl; and the tables the flows
// decide by.
#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <uac/request_ctx.h>

#include <cstring>
#include <ctime>
#include <functional>

#include "cert_request/renew.h"
#include "cert_request/request_common.h"
#include "cmp_mock.h"
#include "cmp_test_ca.h"
#include "free_check.h"
#include "qv_common/errors.h"
#include "sign_fixture.h"

namespace {

using namespace signtest;
using namespace qvcs::certreq;
using plat::testop::Operator;
using plat::testop::Win;

// ---- The tables ----

TEST(CertRequestTables, EachCaTypeHasItsRowInTheRequestAndTheRenewal) {
  struct Case {
    int caType;
    int requestText, alg, code2, store;
    int renewalText;  // 0: not renewable
  } cases[] = {
      {1, 10193, 4, 1, 1, 10207},     {11, 10193, 4, 1, 1, 10207},    {0x10B, 10193, 4, 1, 1, 10207},
      {12, 10199, 4, 1, 1, 10212},    {3, 10201, 4, 1, 1, 10214},     {14, 10200, 4, 1, 1, 10213},
      {101, 10194, 4, 1, 11, 10208},  {102, 10196, 10, 11, 3, 10210}, {110, 10197, 4, 1, 4, 10211},
      {120, 10257, 4, 1, 11, 10258},  {121, 10257, 10, 11, 3, 10258}, {202, 10198, 41, 11, 3, 0},
      {203, 10228, 4, 1, 11, 10230},  {204, 10229, 4, 1, 11, 10231},  {212, 10197, 41, 11, 3, 10211},
      {213, 10195, 4, 1, 11, 10209},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caType);
    const CaRow* r = FindRow(kRequestRows, c.caType);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.requestText, r->textId);
    EXPECT_EQ(c.alg, r->alg);
    EXPECT_EQ(c.code2, r->code2);
    EXPECT_EQ(c.store, r->storeType);
    const CaRow* n = FindRow(kRenewalRows, c.caType);
    if (!c.renewalText) {
      EXPECT_EQ(nullptr, n);
      continue;
    }
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(c.renewalText, n->textId);
    EXPECT_EQ(c.alg, n->alg);
    EXPECT_EQ(c.code2, n->code2);
  }
  for (int unknown : {0, 5, 99, 200, 255}) {
    EXPECT_EQ(nullptr, FindRow(kRequestRows, unknown)) << unknown;
    EXPECT_EQ(nullptr, FindRow(kRenewalRows, unknown)) << unknown;
  }
  EXPECT_EQ(10197, ElevatedRow(*FindRow(kRequestRows, 203)).textId);
  EXPECT_TRUE(FindRow(kRequestRows, 120)->withCaName);
}

TEST(CertRequestTables, TheProtocolFlagsPassOnlyTheOptionBitsTheRuleNames) {
  const std::pair<int, int> cases[] = {
      {0, 0x1000}, {0x2000, 0x2000}, {0x3000, 0x1000}, {0x1000, 0x1000}, {0x2, 0x1001}, {0x2002, 0x2001},
      {0x1 | 0x4 | 0x100, 0x1000},
  };
  for (auto [option, flags] : cases) EXPECT_EQ(flags, ProtocolFlags(option)) << std::hex << option;
}

TEST(CertRequestTables, TheRenewalListComesFromTheTypeOrTheAddressAndAMissingOneIsRefused) {
  struct Case {
    int caType;
    const char* address;
    int result;
    const char* list;
  } cases[] = {
      {1, "ca;OtherCA", 0, "yessignCA,yessignCA Class 1"},
      {11, "ca", 0, "yessignCA-TEST"},
      {11, "ca;MyCA", 0, "MyCA"},
      {213, "ca;Court CA,Second", 0, "Court CA,Second"},
      {2, "ca;Ignored", 0, ""},
      {14, "ca", 0, ""},
      {213, "ca", kErrCaList, ""},
      {101, "ca", kErrCaList, ""},
      // An empty list must not widen the dialog's choice.
      {110, "ca", kErrCaList, ""},
      {203, "ca", kErrCaList, ""},
      {204, "ca", kErrCaList, ""},
      {120, "ca;", 0, ""},
      // A list cut at 49 characters would name another, wider filter.
      {213, "ca;0123456789012345678901234567890123456789012345678X", kErrCaList, ""},
      {11, "ca;0123456789012345678901234567890123456789012345678X", kErrCaList, ""},
      {213, "ca;012345678901234567890123456789012345678901234567", 0,
       "012345678901234567890123456789012345678901234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.caType) + " " + c.address);
    std::string text = c.address;
    CaAddress a = SplitAddress(text.data());
    EXPECT_EQ("ca", a.server);
    EXPECT_STREQ("ca", text.c_str()) << "cut in place";
    std::string list = "stale";
    EXPECT_EQ(c.result, BuildCaList(c.caType, a, kRenewalListRule, list));
    if (c.result == 0) {
      EXPECT_EQ(c.list, list);
    }
  }
}

TEST(CertRequestTables, ACaNameIsFilledInAsTextNeverReadAsAFormat) {
  const int tries = 3;
  EXPECT_EQ("CA %s%n: 3 tries, 100%", FillText("CA %s: %d tries, 100%%", "%s%n", &tries));
  EXPECT_EQ("name %d", FillText("name %d", "name", nullptr));
  EXPECT_EQ("x %x %s", FillText("x %x %s %s", "%s", nullptr).substr(0, 7));
  EXPECT_EQ("3 and %d", FillText("%d and %d", nullptr, &tries));
  EXPECT_EQ("trailing %", FillText("trailing %", "n", &tries));
}

// The wrong-password message of the CA types whose wait text carries the
// page's CA name: the tries go into the language text, the name stays text.
TEST(CertRequestTables, TheWrongPasswordMessageKeepsAFormatLikeCaNameAsText) {
  ZRQV_SetLanguage(1033);
  const std::string message = LimitMessage(*FindRow(kRenewalRows, 120), "%s%n", 2);
  EXPECT_EQ("The %s%n certificate is being renewed. Please wait. (Passwords are limited to 2 tries.)", message);
  EXPECT_EQ("The name certificate is being issued. Please wait.", WaitText(*FindRow(kRequestRows, 121), "name"));
  EXPECT_EQ(qvcs::TextOf(10214), LimitMessage(*FindRow(kRenewalRows, 13), "%s%n", 2));
}

TEST(CertRequestTables, RenewalDialogEndsBecomeCodes) {
  const struct {
    int result, caType, code;
  } cases[] = {
      {-1, 1, -1201}, {-2, 1, 128},   {-3, 1, 107},    {-4, 1, -706},  {-6, 203, 148},  {-6, 204, 149},
      {-6, 1, 0},     {-7, 1, -1701}, {-8, 1, -2016},  {-5, 1, -1201}, {-9, 1, -1201},  {1, 1, -1201},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.code, RenewalDialogCode(c.result, c.caType)) << c.result << " " << c.caType;
}

// ---- The flows over the real dialogs and the CMP test CA ----

constexpr WORD kEnglish = 1033;
constexpr int kLocationDialog = 3048, kHardRadio = 3048, kNewPasswordDialog = 3011, kNewEntry = 3013,
              kRepeatEntry = 3014, kRenewDialog = 3016, kRenewPassword = 3013, kRenewOk = 1007, kRenewCancel = 1017;
constexpr char kNewPass[] = "a1b3c5d7";

const nimbra::test::CmpPki& Pki() {
  static nimbra::test::TempDir dir;
  static nimbra::test::CmpPki pki(dir.path());
  return pki;
}

std::string Dates(const fs::path& der) {
  std::string out;
  nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", der.string(), "-noout", "-dates"}, &out);
  auto field = [&](const char* name) {
    const size_t at = out.find(name);
    if (at == std::string::npos) return std::string();
    std::string v = out.substr(at + std::strlen(name) + 1, out.find('\n', at) - at - std::strlen(name) - 1);
    std::tm tm{};
    if (!strptime(v.c_str(), "%b %d %H:%M:%S %Y", &tm)) return std::string();
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  return field("notBefore") + "~" + field("notAfter");
}

// The PKIBody tag of a CMP message: 0xA0 ir, 0xA2 cr, 0xA7 kur.
uint8_t BodyTag(const std::vector<uint8_t>& msg) {
  auto skip = [&](size_t at, size_t& content) {
    size_t len = msg.at(at + 1), head = 2;
    if (len & 0x80) {
      const size_t k = len & 0x7f;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | msg.at(at + 2 + i);
      head += k;
    }
    content = at + head;
    return at + head + len;
  };
  size_t inner = 0, headerContent = 0;
  skip(0, inner);
  return msg.at(skip(inner, headerContent));
}

class CertRequestFlow : public SignFixture {
 protected:
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  HMODULE ui_ = 0;
  std::vector<std::string> boxes_;
  std::unique_ptr<nimbra::test::CmpTestCa> ca_;
  std::string ref_ = "mock", secret_ = "1234-5678";

  void SetUp() override {
    SignFixture::SetUp();
    ASSERT_TRUE(Pki().ok()) << Pki().error;
    ZRQV_SetLanguage(kEnglish);
    fs::create_symlink(nimbra::test::BuildLibDir() / "libNimbraUI_QM.so",
                       machine_.Host(std::string(kActiveX) + "libNimbraUI_QM.so"));
    ui_ = LoadLibraryA((std::string(kActiveX) + "NimbraUI_QM.dll").c_str());
    ASSERT_NE(0u, ui_);
    machine_.PutFile("C:\\Program Files\\Brenmoor\\CertStorage\\root\\testca\\cert.der",
                     std::string(Pki().ca->cert().der.begin(), Pki().ca->cert().der.end()));
    ca_ = std::make_unique<nimbra::test::CmpTestCa>(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, ref_,
                                                    secret_);
    ASSERT_TRUE(ca_->ok());
    ca_->IssueUnderOrganisation("yessign");
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes_.push_back(w.MessageText());
            w.Click(GetDlgItem(w.hwnd, IDOK) ? IDOK : IDNO);
          },
          0);
  }
  void TearDown() override {
    ca_.reset();
    if (ui_) FreeLibrary(ui_);
    SignFixture::TearDown();
  }
  void ChooseHardDisk() {
    op.OnDialog(kLocationDialog, [](Win& w) {
      w.Click(kHardRadio);
      w.Click(IDOK);
    });
  }
  void EnterNewPassword() {
    op.OnDialog(kNewPasswordDialog, [](Win& w) {
      w.Type(kNewEntry, kNewPass);
      w.Type(kRepeatEntry, kNewPass);
      w.Click(IDOK);
    });
  }
  int Request(int caType, int option = 0, int copyToDevice = 0) {
    char address[] = "127.0.0.1;ignored", ref[16], auth[16];
    // The request is protected under the authorisation code, whatever the CA's own secret.
    std::snprintf(ref, sizeof ref, "%s", ref_.c_str());
    std::snprintf(auth, sizeof auth, "%s", secret_.c_str());
    return QV_RequestCertificate(s_.get(), ca_->port(), address, ref, auth, caType, option, nullptr, nullptr,
                                 copyToDevice);
  }
  size_t Ends() {
    size_t n = 0;
    for (const auto& m : Notices()) n += m == "1099";
    return n;
  }
  // The notices since `before` once `ends` 1099s were recorded.
  std::vector<std::string> NoticesSince(size_t before, size_t ends) {
    EXPECT_TRUE(tvn_->WaitForCount({{"channel", "window"}, {"msg", "1099"}}, ends));
    const auto n = Notices();
    return before <= n.size() ? std::vector<std::string>(n.begin() + before, n.end()) : n;
  }
  // Every signCert.der of the machine's hard-disk stores.
  std::vector<fs::path> StoredCerts() {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(machine_.root()))
      if (e.path().filename() == "signCert.der") out.push_back(e.path());
    return out;
  }
  std::string Subject(const fs::path& der) {
    std::string out;
    nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", der.string(), "-noout", "-subject"}, &out);
    return out;
  }
  // The stored private key opens under the new password and belongs to the certificate.
  void ExpectKeyOpens(const fs::path& certDer) {
    const fs::path key = certDer.parent_path() / "signPri.key";
    ASSERT_TRUE(fs::exists(key)) << key;
    std::string fromKey, fromCert;
    // The keys are sealed with SEED, which only the legacy provider knows.
    EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform",
                                           "DER", "-in", key.string(), "-passin", std::string("pass:") + kNewPass,
                                           "-pubout"},
                                          &fromKey));
    nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", certDer.string(), "-noout", "-pubkey"},
                             &fromCert);
    EXPECT_EQ(fromCert, fromKey);
    EXPECT_NE("", fromKey);
  }
};

TEST_F(CertRequestFlow, ARequestOnTheHardDiskIsFiledAndItsValidityBecomesTheMessage) {
  ChooseHardDisk();
  EnterNewPassword();
  s_->nErrCode = 77;
  ASSERT_EQ(0, Request(3)) << ErrMsg();
  const auto certs = StoredCerts();
  ASSERT_EQ(1u, certs.size());
  EXPECT_NE(std::string::npos, Subject(certs[0]).find("Issued User")) << Subject(certs[0]);
  ExpectKeyOpens(certs[0]);
  EXPECT_EQ(Dates(certs[0]), ErrMsg());
  EXPECT_EQ(77, QV_LastErrCode(s_.get())) << "the code stays as it was";
  EXPECT_EQ(0, op.HandlersLeft());
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), NoticesSince(0, 1));
}

// The new password passes the dialog, the flow, the key encryption and the
// store: no block that held it is freed unwiped, on success or on a failure
// after the password was entered.
TEST_F(CertRequestFlow, NoCopyOfTheNewPasswordIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  {
    nimbra::test::FreeChecker check(kNewPass);
    ChooseHardDisk();
    EnterNewPassword();
    ASSERT_EQ(0, Request(3)) << ErrMsg();
    EXPECT_EQ(0u, check.hits()) << check.first_hit_size();
  }
  {
    nimbra::test::FreeChecker check(kNewPass);
    ChooseHardDisk();
    EnterNewPassword();
    secret_ = "0000-0000";
    EXPECT_EQ(-1, Request(3));
    EXPECT_EQ(0u, check.hits()) << check.first_hit_size();
  }
}

TEST_F(CertRequestFlow, AHardDiskRequestOffersTheDeviceCopyWhenAsked) {
  ChooseHardDisk();
  EnterNewPassword();
  ASSERT_EQ(0, Request(3, 0, 1)) << ErrMsg();
  EXPECT_EQ((std::vector<std::string>{qvcs::TextOf(10227)}), boxes_) << "declined: the request still succeeds";
  EXPECT_EQ(Dates(StoredCerts().at(0)), ErrMsg());
}

TEST_F(CertRequestFlow, AReRequestRunsTheCertRequestWithoutNoticesOrDeviceOffer) {
  ChooseHardDisk();
  EnterNewPassword();
  char address[] = "127.0.0.1", ref[] = "mock", auth[] = "1234-5678";
  ASSERT_EQ(0, QV_ReRequestCertificate(s_.get(), ca_->port(), address, ref, auth, 2, 0, nullptr, nullptr))
      << ErrMsg();
  const auto requests = ca_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(0xA2, BodyTag(requests[0])) << "a cr";
  ASSERT_EQ(1u, StoredCerts().size());
  EXPECT_EQ(Dates(StoredCerts()[0]), ErrMsg());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(Notices().empty());
}

TEST_F(CertRequestFlow, TheRequestsRefusalsGiveTheirCodesAndStillEndTheNotices) {
  struct Case {
    const char* name;
    std::function<void()> script;
    int caType;
    int code;
    int option = 0;
  } cases[] = {
      {"location cancelled", [&] { op.OnDialog(kLocationDialog, [](Win& w) { w.Click(IDCANCEL); }); }, 3, -2017},
      {"password cancelled",
       [&] {
         ChooseHardDisk();
         op.OnDialog(kNewPasswordDialog, [](Win& w) { w.Click(IDCANCEL); });
       },
       3, -1200},
      {"unknown CA type", [&] { ChooseHardDisk(); }, 99, -2008},
      {"CA refuses the authorisation code", [&] {
         ChooseHardDisk();
         EnterNewPassword();
         secret_ = "0000-0000";
       },
       3, -1300},
      // The root's fingerprint is not confirmed, and the question after it is answered No.
      {"root CA refused",
       [&] {
         ChooseHardDisk();
         EnterNewPassword();
       },
       11, -1301, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    secret_ = "1234-5678";
    c.script();
    const size_t before = Notices().size(), ends = Ends();
    EXPECT_EQ(-1, Request(c.caType, c.option));
    EXPECT_EQ(c.code, QV_LastErrCode(s_.get())) << ErrMsg();
    EXPECT_EQ(0, op.HandlersLeft());
    EXPECT_TRUE(StoredCerts().empty());
    EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), NoticesSince(before, ends + 1));
  }
  EXPECT_EQ(qvcs::TextOf(20291), boxes_.empty() ? "" : boxes_.back());
  EXPECT_EQ(qvcs::TextOf(20290), [&] {
    ChooseHardDisk();
    Request(99);
    return ErrMsg();
  }());
}

// The elevated form as the broker runs it: the outcome lands in the request
// record, the failures of the flow as the elevated failure.
TEST_F(CertRequestFlow, TheElevatedFormWritesItsOutcomeIntoTheRecord) {
  QVRequestCtx ctx{};
  char address[] = "127.0.0.1", ref[] = "mock", auth[] = "1234-5678", profile[] = "C:\\Users\\user";
  EXPECT_EQ(-1, QV_RequestCertificate4Vista(&ctx, ca_->port(), address, ref, auth, 99, profile, 0, nullptr, nullptr,
                                            0, 0));
  EXPECT_EQ(-2008, ctx.nErrCode);
  EXPECT_EQ(qvcs::TextOf(20290), ctx.szErrMsg);

  op.OnDialog(kNewPasswordDialog, [](Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(-1, QV_RequestCertificate4Vista(&ctx, ca_->port(), address, ref, auth, 3, profile, 0, nullptr, nullptr,
                                            0, 0));
  EXPECT_EQ(-160, ctx.nErrCode) << "a cancelled password is the elevated failure";
  EXPECT_EQ(qvcs::TextOf(20121), ctx.szErrMsg);

  EnterNewPassword();
  ctx = QVRequestCtx{};
  ASSERT_EQ(0, QV_RequestCertificate4Vista(&ctx, ca_->port(), address, ref, auth, 3, profile, 0, nullptr, nullptr, 0,
                                           0))
      << ctx.szErrMsg;
  ASSERT_EQ(1u, StoredCerts().size());
  EXPECT_EQ(Dates(StoredCerts()[0]), ctx.szErrMsg);
  EXPECT_EQ(0, op.HandlersLeft());
  EXPECT_TRUE(Notices().empty()) << "the elevated form sends no notices";
}

TEST_F(CertRequestFlow, ARenewalUpdatesTheHeldCertificateOnItsMedium) {
  ChooseHardDisk();
  EnterNewPassword();
  ASSERT_EQ(0, Request(3)) << ErrMsg();
  const fs::path first = StoredCerts().at(0);
  const std::string firstDates = Dates(first);
  std::string before;
  nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", first.string(), "-noout", "-pubkey"}, &before);

  // The key update is signed with the old key and answered under the server's signature.
  nimbra::test::CmpTestCa signedCa(Pki().ca->cert().cert_pem, Pki().ca->cert().key_pem, "", "",
                                   Pki().server.cert_pem, Pki().server.key_pem);
  ASSERT_TRUE(signedCa.ok());
  signedCa.IssueUnderOrganisation("yessign");
  op.OnDialog(kRenewDialog, [](Win& w) {
    w.Type(kRenewPassword, kNewPass);
    w.Click(kRenewOk);
  });
  EnterNewPassword();
  const size_t noticesBefore = Notices().size(), ends = Ends();
  char address[] = "127.0.0.1";
  ASSERT_EQ(0, QV_RenewCertificate(s_.get(), signedCa.port(), address, nullptr, 0, 0, 3, 3)) << ErrMsg();
  EXPECT_EQ(0xA7, BodyTag(signedCa.Requests().at(0))) << "a kur";
  const auto certs = StoredCerts();
  ASSERT_EQ(1u, certs.size()) << "the renewed certificate replaces the old one";
  std::string after;
  nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", certs[0].string(), "-noout", "-pubkey"},
                           &after);
  EXPECT_NE(before, after) << "a new key";
  ExpectKeyOpens(certs[0]);
  EXPECT_EQ(Dates(certs[0]), ErrMsg());
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), NoticesSince(noticesBefore, ends + 1));
}

TEST_F(CertRequestFlow, ARenewalsDialogEndsAndRefusalsGiveTheirCodes) {
  ChooseHardDisk();
  EnterNewPassword();
  ASSERT_EQ(0, Request(3)) << ErrMsg();

  // Without a list field the private-CA type is refused before any notice.
  const size_t before = Notices().size(), ends = Ends();
  char plain[] = "127.0.0.1";
  EXPECT_EQ(-1, QV_RenewCertificate(s_.get(), ca_->port(), plain, nullptr, 0, 0, 213, 3));
  EXPECT_EQ(-2005, QV_LastErrCode(s_.get()));

  // A cancelled dialog.
  op.OnDialog(kRenewDialog, [](Win& w) { w.Click(kRenewCancel); });
  char a1[] = "127.0.0.1";
  EXPECT_EQ(-1, QV_RenewCertificate(s_.get(), ca_->port(), a1, nullptr, 0, 0, 3, 3));
  EXPECT_EQ(-1201, QV_LastErrCode(s_.get()));

  // A cancelled new password after the certificate was unlocked.
  op.OnDialog(kRenewDialog, [](Win& w) {
    w.Type(kRenewPassword, kNewPass);
    w.Click(kRenewOk);
  });
  op.OnDialog(kNewPasswordDialog, [](Win& w) { w.Click(IDCANCEL); });
  char a2[] = "127.0.0.1";
  EXPECT_EQ(-1, QV_RenewCertificate(s_.get(), ca_->port(), a2, nullptr, 0, 0, 3, 3));
  EXPECT_EQ(-1200, QV_LastErrCode(s_.get()));

  // Wrong passwords up to the limit: 128, and the wait text with the tries as the message.
  op.OnDialog(kRenewDialog, [](Win& w) {
    for (int i = 0; i < 2; ++i) {
      w.Type(kRenewPassword, "wrong-1");
      w.Click(kRenewOk);
    }
  });
  char a3[] = "127.0.0.1";
  EXPECT_EQ(-1, QV_RenewCertificate(s_.get(), ca_->port(), a3, nullptr, 0, 0, 3, 2));
  EXPECT_EQ(128, QV_LastErrCode(s_.get()));
  EXPECT_EQ(qvcs::TextOf(10214), ErrMsg());

  EXPECT_EQ(0, op.HandlersLeft());
  EXPECT_EQ((std::vector<std::string>{"1098", "1099", "1098", "1099", "1098", "1099"}),
            NoticesSince(before, ends + 3));
}

}  // namespace
