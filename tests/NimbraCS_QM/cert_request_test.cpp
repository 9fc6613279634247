// Certificate request, re-request and renewal through the exports: the real
// dialogs library driven by the test operator, the CMP test CA as the
// authority, the hard disk read back with openssl; and the tables the flows
// decide by.
#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uac/request_ctx.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "cert_request/renew.h"
#include "cert_request/request_common.h"
#include "cert_request_flow.h"
#include "free_check.h"
#include "qv_common/errors.h"
#include "sign_fixture.h"

namespace {

using namespace signtest;
using namespace certreqtest;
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

// While it lives glibc fills every freed block, so a block a later call
// reuses brings back no stale bytes of an earlier run for the check to find.
class FilledFreedBlocks {
 public:
  FilledFreedBlocks() { mallopt(M_PERTURB, 0xA5); }
  ~FilledFreedBlocks() { mallopt(M_PERTURB, 0); }
  FilledFreedBlocks(const FilledFreedBlocks&) = delete;
  FilledFreedBlocks& operator=(const FilledFreedBlocks&) = delete;
};

// The blocks holding secret that libcrypto's own decoder (reading) or
// encoder (writing) frees unwiped for one use of the plain RSA key der: the
// baseline the toolkit's same call adds to a flow's count.
enum class KeyUse { kRead, kWrite };
size_t LibcryptoCopies(std::string_view secret, const std::string& der, KeyUse use) {
  std::optional<nimbra::test::FreeChecker> check;
  if (use == KeyUse::kRead) check.emplace(secret);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
  EXPECT_NE(nullptr, key);
  if (key && use == KeyUse::kWrite) {
    check.emplace(secret);
    unsigned char* out = nullptr;
    const int n = i2d_PrivateKey(key, &out);
    if (n > 0) OPENSSL_clear_free(out, size_t(n));
  }
  const size_t hits = check ? check->hits() : 0;
  check.reset();
  EVP_PKEY_free(key);
  return hits;
}

// A random source whose bytes start over at every Restart: a request's new
// key pair is then the same key in two runs, so the second run knows the
// plain key the first one left (encrypted) on the disk.
// (OpenSSL 3 still takes a RAND_METHOD for its default library context.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class RepeatableRandom {
 public:
  RepeatableRandom() { RAND_set_rand_method(&method_); }
  ~RepeatableRandom() { RAND_set_rand_method(RAND_OpenSSL()); }
  RepeatableRandom(const RepeatableRandom&) = delete;
  RepeatableRandom& operator=(const RepeatableRandom&) = delete;
  void Restart() { counter_ = 0; }

 private:
  // SHA-256 of a running counter.
  static int Bytes(unsigned char* out, int n) {
    while (n > 0) {
      unsigned char block[32];
      const uint64_t c = counter_++;
      unsigned int len = 0;
      EVP_Digest(&c, sizeof c, block, &len, EVP_sha256(), nullptr);
      const int take = n < 32 ? n : 32;
      std::memcpy(out, block, size_t(take));
      out += take;
      n -= take;
    }
    return 1;
  }
  static int Seed(const void*, int) { return 1; }
  static int Add(const void*, int, double) { return 1; }
  static int Status() { return 1; }
  static inline uint64_t counter_ = 0;
  RAND_METHOD method_{Seed, Bytes, nullptr, Add, Bytes, Status};
};
#pragma GCC diagnostic pop

// The protocol client hands the new plain keys to the flow, which encrypts
// them for the medium: no block that held the signing key is freed unwiped
// beyond those libcrypto's own encoder frees when the toolkit encodes it.
TEST_F(CertRequestFlow, NoCopyOfTheNewPlainKeyIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  FilledFreedBlocks filled;
  RepeatableRandom random;
  auto run = [&] {
    ChooseHardDisk();
    EnterNewPassword();
    random.Restart();
    return Request(3);
  };
  ASSERT_EQ(0, run()) << ErrMsg();
  const fs::path stored = StoredCerts().at(0), plain = dir_.path() / "new.der";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform",
                                         "DER", "-in", (stored.parent_path() / "signPri.key").string(), "-passin",
                                         std::string("pass:") + kNewPass, "-traditional", "-outform", "DER", "-out",
                                         plain.string()}));
  const std::string rsa = ReadText(plain);
  ASSERT_GT(rsa.size(), 300u);
  static char secret[32];
  std::memcpy(secret, rsa.data() + rsa.size() / 2 - 16, sizeof secret);
  fs::remove_all(stored.parent_path());
  const size_t baseline = LibcryptoCopies(std::string_view(secret, sizeof secret), rsa, KeyUse::kWrite);
  {
    nimbra::test::FreeChecker check(std::string_view(secret, sizeof secret));
    ASSERT_EQ(0, run()) << ErrMsg();
    EXPECT_LE(check.hits(), baseline) << check.first_hit_size();
  }
  const fs::path again = StoredCerts().at(0).parent_path() / "signPri.key";
  std::string second;
  nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in",
                            again.string(), "-passin", std::string("pass:") + kNewPass, "-traditional", "-outform",
                            "DER"},
                           &second);
  EXPECT_EQ(rsa, second) << "the second run made the same key: the check looked for the right bytes";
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

// A CA that issues the signing pair of a two-pair request and refuses the
// key-management one: the issued pair is stored as a one-pair answer would
// be (its key under the new password), and the session names the refused
// half with the CA's answer, in the page's process and in the elevated form.
TEST_F(CertRequestFlow, AHalfRefusedTwoPairRequestStoresTheIssuedSigningPairAndNamesTheRefusal) {
  struct Outcome {
    int rc, code;
    std::string message;
  };
  const struct {
    const char* name;
    std::function<Outcome()> run;
  } cases[] = {
      {"in the page's process",
       [&] {
         ChooseHardDisk();
         const int rc = Request(3);
         return Outcome{rc, LastCode(), ErrMsg()};
       }},
      {"in the elevated form",
       [&] {
         QVRequestCtx ctx{};
         char address[] = "127.0.0.1", ref[] = "mock", auth[] = "1234-5678", profile[] = "C:\\Users\\user";
         const int rc =
             QV_RequestCertificate4Vista(&ctx, ca_->port(), address, ref, auth, 3, profile, 0, nullptr, nullptr, 0, 0);
         return Outcome{rc, ctx.nErrCode, std::string(plat::FieldText(ctx.szErrMsg))};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnterNewPassword();
    ca_->GrantOnly(1);
    const Outcome got = c.run();
    EXPECT_EQ(-1, got.rc);
    EXPECT_EQ(-1322, got.code) << got.message;
    EXPECT_EQ(0u, got.message.rfind(qvcs::TextOf(20370) + "\n\n[Error] [211] ", 0)) << got.message;
    const auto certs = StoredCerts();
    ASSERT_EQ(1u, certs.size());
    ExpectKeyOpens(certs[0]);
    EXPECT_FALSE(fs::exists(certs[0].parent_path() / "kmCert.der"));
    EXPECT_EQ(0, op.HandlersLeft());
    fs::remove_all(certs[0].parent_path());
    ca_->GrantOnly(-1);
  }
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
  nimbra::test::CmpTestCa signedCa(RequestPki().ca->cert().cert_pem, RequestPki().ca->cert().key_pem, "", "");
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

// A key update the CA confirms for the signing certificate and then refuses
// for the key-management one: the CA holds the new signing certificate as
// the user's, so it is stored with its key, and the session names the refusal.
TEST_F(CertRequestFlow, AKeyUpdateRefusedForTheKeyManagementPairStoresTheConfirmedSigningPair) {
  ChooseHardDisk();
  EnterNewPassword();
  ASSERT_EQ(0, Request(3)) << ErrMsg();
  const fs::path first = StoredCerts().at(0);
  ASSERT_TRUE(fs::exists(first.parent_path() / "kmCert.der")) << "a two-pair certificate";
  const std::string oldKmCert = ReadText(first.parent_path() / "kmCert.der");
  std::string before;
  nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", first.string(), "-noout", "-pubkey"}, &before);

  nimbra::test::CmpTestCa signedCa(RequestPki().ca->cert().cert_pem, RequestPki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(signedCa.ok());
  signedCa.IssueUnderOrganisation("yessign");
  signedCa.GrantOnly(1);
  op.OnDialog(kRenewDialog, [](Win& w) {
    w.Type(kRenewPassword, kNewPass);
    w.Click(kRenewOk);
  });
  EnterNewPassword();
  char address[] = "127.0.0.1";
  EXPECT_EQ(-1, QV_RenewCertificate(s_.get(), signedCa.port(), address, nullptr, 0, 0, 3, 3));
  EXPECT_EQ(-1322, LastCode()) << ErrMsg();
  EXPECT_EQ(0u, ErrMsg().rfind(qvcs::TextOf(20370) + "\n\n[Error] [212] ", 0)) << ErrMsg();
  const auto certs = StoredCerts();
  ASSERT_EQ(1u, certs.size());
  std::string after;
  nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", certs[0].string(), "-noout", "-pubkey"},
                           &after);
  EXPECT_NE(before, after) << "the confirmed signing certificate is stored";
  ExpectKeyOpens(certs[0]);
  // The old key-management pair is still in force: it stays, its key under the new password.
  const fs::path entry = certs[0].parent_path();
  ASSERT_TRUE(fs::exists(entry / "kmCert.der"));
  EXPECT_EQ(oldKmCert, ReadText(entry / "kmCert.der"));
  std::string kmFromKey, kmFromCert;
  EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform",
                                         "DER", "-in", (entry / "kmPri.key").string(), "-passin",
                                         std::string("pass:") + kNewPass, "-pubout"},
                                        &kmFromKey));
  EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "x509", "-inform", "DER", "-in", (entry / "kmCert.der").string(),
                                         "-noout", "-pubkey"},
                                        &kmFromCert));
  EXPECT_EQ(kmFromCert, kmFromKey);
  EXPECT_EQ(0, op.HandlersLeft());
}

// A court renewal asks the court dialog, which reads the card itself: with
// no card to read it ends, and the renewal still brackets it with 1098 and
// 1099; without a list field it is refused before any notice.
TEST_F(CertRequestFlow, ACourtRenewalSendsBothNoticesWhenTheCourtDialogEndsIt) {
  for (int caType : {203, 204}) {
    SCOPED_TRACE(caType);
    const size_t before = Notices().size(), ends = Ends();
    char listed[] = "127.0.0.1;Court CA", bare[] = "127.0.0.1";
    EXPECT_EQ(-1, QV_RenewCertificate(s_.get(), ca_->port(), bare, nullptr, 0, 0, caType, 3));
    EXPECT_EQ(-2005, QV_LastErrCode(s_.get()));
    EXPECT_EQ(-1, QV_RenewCertificate(s_.get(), ca_->port(), listed, nullptr, 0, 0, caType, 3));
    EXPECT_EQ(-706, QV_LastErrCode(s_.get())) << "the card could not be read";
    EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), NoticesSince(before, ends + 1));
  }
  EXPECT_TRUE(ca_->Requests().empty());
}

// The held key is opened by the renewal dialog and handed, plain, to the
// key update: no block that held it is freed unwiped, after a renewal or
// after one the authority refuses, beyond those libcrypto's own decoder
// frees when the toolkit reads the key.
TEST_F(CertRequestFlow, NoCopyOfTheHeldPlainKeyIsFreedUnwipedByARenewal) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  FilledFreedBlocks filled;
  ChooseHardDisk();
  EnterNewPassword();
  ASSERT_EQ(0, Request(3)) << ErrMsg();
  // A run from the middle of the held key's private exponent, as openssl reads it under the password.
  const fs::path held = StoredCerts().at(0).parent_path() / "signPri.key", plain = dir_.path() / "held.der";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkey", "-provider", "legacy", "-provider", "default", "-inform",
                                         "DER", "-in", held.string(), "-passin", std::string("pass:") + kNewPass,
                                         "-traditional", "-outform", "DER", "-out", plain.string()}));
  const std::string rsa = ReadText(plain);
  ASSERT_GT(rsa.size(), 300u);
  static char secret[33];
  std::memcpy(secret, rsa.data() + rsa.size() / 2 - 16, 32);
  nimbra::test::CmpTestCa signedCa(RequestPki().ca->cert().cert_pem, RequestPki().ca->cert().key_pem, "", "");
  ASSERT_TRUE(signedCa.ok());
  signedCa.IssueUnderOrganisation("yessign");
  auto renew = [&](int port) {
    op.OnDialog(kRenewDialog, [](Win& w) {
      w.Type(kRenewPassword, kNewPass);
      w.Click(kRenewOk);
    });
    EnterNewPassword();
    char address[] = "127.0.0.1";
    return QV_RenewCertificate(s_.get(), port, address, nullptr, 0, 0, 3, 3);
  };
  const size_t baseline = LibcryptoCopies(std::string_view(secret, 32), rsa, KeyUse::kRead);
  {
    nimbra::test::FreeChecker check(std::string_view(secret, 32));
    // The PBM-only authority refuses a key update signed with the old key.
    EXPECT_EQ(-1, renew(ca_->port()));
    EXPECT_EQ(-1300, QV_LastErrCode(s_.get())) << ErrMsg();
    EXPECT_LE(check.hits(), baseline) << check.first_hit_size();
  }
  {
    nimbra::test::FreeChecker check(std::string_view(secret, 32));
    ASSERT_EQ(0, renew(signedCa.port())) << ErrMsg();
    EXPECT_LE(check.hits(), baseline) << check.first_hit_size();
  }
  EXPECT_EQ(0, op.HandlersLeft());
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
  EXPECT_EQ(boxes_, std::vector<std::string>(2, "The password does not open the private key."))
      << "one box for each wrong password, none for the other ends";

  EXPECT_EQ(0, op.HandlersLeft());
  EXPECT_EQ((std::vector<std::string>{"1098", "1099", "1098", "1099", "1098", "1099"}),
            NoticesSince(before, ends + 3));
}

}  // namespace
