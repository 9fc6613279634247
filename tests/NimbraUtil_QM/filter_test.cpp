// The acceptable-certificate filter over certificates made at test time.
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"
#include "texts/util_internal.h"

namespace {

using nimbra::test::IssueOptions;
using nimbra::test::TestCa;

// The DER of a certificate's subject Name, read with OpenSSL.
std::vector<uint8_t> SubjectDer(const std::vector<uint8_t>& cert) {
  // d2i_X509 moves the pointer it is given, so it gets the copy p and the caller's vector is left
  // alone.
  const unsigned char* p = cert.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(cert.size())), X509_free);
  if (!x) return {};
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(x.get()), &out);
  // With out null, i2d allocates the buffer, which OPENSSL_free releases below. On failure n is
  // not positive and the range collapses to an empty vector.
  std::vector<uint8_t> der(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return der;
}

// The temporary folder is declared first, so it is destroyed last, after the CAs whose directories
// lie under it.
struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<TestCa> ca1, ca10, yessign;
  std::vector<uint8_t> ca1_name, ca10_name, yessign_name;
  // Certificates by name.
  std::vector<uint8_t> plain, p123, p124_two, early, on_day, yes_p, no_cn, bad;
};

// Shared by the Filter tests, which only read it. It is built once because making CAs and issuing
// certificates for each test would repeat the same work.
Pki* g_pki = nullptr;

class Filter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_pki = new Pki;
    Pki& k = *g_pki;
    // CA1 is a prefix of CA10, so a comparison by substring instead of by whole name gives a wrong
    // answer in the table below.
    k.ca1 = std::make_unique<TestCa>(k.tmp.path() / "ca1", "/C=KR/O=test/CN=CA1");
    k.ca10 = std::make_unique<TestCa>(k.tmp.path() / "ca10", "/C=KR/O=test/CN=CA10");
    k.yessign = std::make_unique<TestCa>(k.tmp.path() / "yes", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    auto issue = [](TestCa& ca, const std::string& subj, IssueOptions o = {}) { return ca.Issue(subj, o).der; };
    const std::string user = "/C=KR/O=yessign/OU=personal4IB/OU=XYZ/CN=홍길동()0012345";
    k.plain = issue(*k.ca1, user);
    k.p123 = issue(*k.ca1, user, {.policies = {"1.2.3"}});
    k.p124_two = issue(*k.ca1, user, {.policies = {"1.2.3", "1.2.4"}});
    // The two start dates lie on either side of the filter date 2015-01-01. Both are at 00:00 UTC,
    // which is 09:00 of the same day in Korea, so the expected answers do not depend on which of
    // the two zones the filter compares in.
    k.early = issue(*k.ca1, user, {.startdate = "141231000000Z", .enddate = "301231000000Z", .policies = {"1.2.3"}});
    k.on_day = issue(*k.ca1, user, {.startdate = "150101000000Z", .enddate = "301231000000Z", .policies = {"1.2.3"}});
    k.yes_p = issue(*k.yessign, user, {.policies = {"1.2.410.200005.1.1.1"}});
    TestCa no_cn(k.tmp.path() / "nocn", "/C=KR/O=nameless");
    // This CA is local to the set-up, and just the certificate it issued is kept. If the CA could
    // not be made the vector stays empty, which the test that needs it asserts against.
    k.no_cn = no_cn.ok() ? no_cn.Issue(user).der : std::vector<uint8_t>{};
    k.bad = k.plain;
    // Half of the bytes are gone while the outer DER length still announces all of them, so
    // decoding must fail.
    k.bad.resize(k.bad.size() / 2);
    // A CA's subject Name is the issuer Name of what it issues, so these are the Names a list has
    // to hold for a match.
    k.ca1_name = SubjectDer(k.ca1->cert().der);
    k.ca10_name = SubjectDer(k.ca10->cert().der);
    k.yessign_name = SubjectDer(k.yessign->cert().der);
  }
  static void TearDownTestSuite() {
    delete g_pki;
    g_pki = nullptr;
  }
  void SetUp() override {
    // Checked before each test because the suite set-up does not assert. A fatal failure here
    // keeps the test body from running on a half-built fixture.
    for (TestCa* ca : {g_pki->ca1.get(), g_pki->ca10.get(), g_pki->yessign.get()})
      ASSERT_TRUE(ca->ok()) << ca->error();  // the fixture, not the filter, failed
    ASSERT_FALSE(g_pki->p124_two.empty());
  }
};

// A CA name list over DER Names kept alive for the call.
struct NameList {
  std::vector<KTO_BIN> bins;
  std::vector<CANameNode> nodes;
  // Takes pointers because the bins refer to the bytes of the Names without copying them. The
  // vectors passed in must outlive the list and stay unchanged.
  explicit NameList(std::vector<std::vector<uint8_t>*> names) {
    bins.reserve(names.size());
    nodes.resize(names.size());
    for (auto* n : names) bins.push_back(KTO_BIN{static_cast<uint32_t>(n->size()), n->data()});
    // Linking waits until both vectors have their final size, since a later reallocation would
    // leave the stored addresses dangling. Two names give nodes[0] -> nodes[1] -> null.
    for (size_t i = 0; i < nodes.size(); ++i) nodes[i] = {&bins[i], i + 1 < nodes.size() ? &nodes[i + 1] : nullptr};
  }
  CANameNode* head() { return nodes.empty() ? nullptr : nodes.data(); }
};

// A null list becomes a null head, which is how a case asks for a call without any name list.
int Accept(int mode, NameList* list, const char* text, const std::vector<uint8_t>& cert) {
  return ZRQV_IsAcceptableCert(mode, list ? list->head() : nullptr, text, cert.data(), static_cast<int>(cert.size()));
}

TEST_F(Filter, DecidesAsTheModeAndTheIssuerTextSay) {
  Pki& k = *g_pki;
  // The last list holds the matching Name in its second node, so the filter must walk past the
  // first one to accept.
  NameList ca1({&k.ca1_name}), yes({&k.yessign_name}), ca10_then_ca1({&k.ca10_name, &k.ca1_name});
  struct Case {
    const char* name;
    int mode;
    NameList* list;
    const char* text;
    const std::vector<uint8_t>* cert;
    int want;
  };
  // Mode 1 decides by the issuer text, mode 0 by the name list, which the text may narrow. With
  // CA1 listed, "CA1:9.9:1.2.3" accepts p123 because one of its policies holds, while "CA10:1.2.3"
  // refuses: the pre-check finds "CA1" inside the text, but no entry has that name. "ca1:9.9"
  // accepts because the case-sensitive pre-check misses it and nothing is narrowed.
  const Case cases[] = {
      {"issuer text mode, empty text accepts a decodable certificate", 1, nullptr, "", &k.plain, 1},
      {"issuer text mode, null text accepts too", 1, nullptr, nullptr, &k.plain, 1},
      {"an undecodable certificate is refused even then", 1, nullptr, "", &k.bad, 0},
      {"name list mode, null list refuses", 0, nullptr, nullptr, &k.plain, 0},
      {"name list mode, matching Name and no text accepts", 0, &ca1, nullptr, &k.plain, 1},
      {"name list mode, matching Name and empty text accepts", 0, &ca10_then_ca1, "", &k.plain, 1},
      {"a CA the text does not mention is not narrowed", 0, &ca1, "CA2:1.2.3", &k.plain, 1},
      {"CA1 inside CA10's entry is refused", 0, &ca1, "CA10:1.2.3", &k.plain, 0},
      {"name list narrowed by a policy that holds", 0, &ca1, "CA1:9.9:1.2.3", &k.p123, 1},
      {"name list narrowed by a policy that does not hold", 0, &ca1, "CA1:9.9", &k.p123, 0},
      {"the name list's pre-check is case-sensitive", 0, &ca1, "ca1:9.9", &k.p123, 1},
      {"yessign prefix in issuer text mode", 1, nullptr, "yessign:1.2.410.200005.1.1.1", &k.yes_p, 1},
      {"yessign prefix needs the policy", 1, nullptr, "yessign:1.2.3", &k.yes_p, 0},
      {"yessign neither covers nor narrows in name list mode", 0, &yes, "yessign:1.2.3", &k.yes_p, 1},
      {"issuer text by name, case ignored", 1, nullptr, " other , ca1 ", &k.plain, 1},
      {"issuer text with no matching entry", 1, nullptr, "CA10,CA2", &k.plain, 0},
      {"a date before the validity start holds", 1, nullptr, "CA1:1.2.3|2015-01-01", &k.on_day, 1},
      {"a date after the validity start fails", 1, nullptr, "CA1:1.2.3|2015-01-01", &k.early, 0},
      {"dates split by dots or blanks", 1, nullptr, "CA1:1.2.3|2015.01 01", &k.on_day, 1},
      {"29 February 2015 never holds", 1, nullptr, "CA1:1.2.3|2015-02-29", &k.on_day, 0},
      {"month 13 never holds", 1, nullptr, "CA1:1.2.3|2015-13-01", &k.on_day, 0},
      {"a date of two parts never holds", 1, nullptr, "CA1:1.2.3|2015-01", &k.on_day, 0},
      {"the second of two policies matches", 1, nullptr, "CA1:1.2.4", &k.p124_two, 1},
      {"policies compare exactly", 1, nullptr, "CA1:1.2", &k.p124_two, 0},
      {"an issuer without cn and ou: issuer text refuses", 1, nullptr, "nameless", &k.no_cn, 0},
      {"any other mode refuses", 2, nullptr, "", &k.plain, 0},
  };
  for (const Case& c : cases) {
    // The trace puts the row's name in a failure message, and EXPECT lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Accept(c.mode, c.list, c.text, *c.cert), c.want);
  }
}

// The counterpart of the "nameless" row above: the issuer text cannot name such an issuer, but a
// list compares the whole DER Name and needs neither attribute. The text speaks of CA1, so it does
// not narrow the match.
TEST_F(Filter, AnIssuerWithoutCnAndOuIsAcceptedByItsName) {
  Pki& k = *g_pki;
  ASSERT_FALSE(k.no_cn.empty());
  TestCa nameless(k.tmp.path() / "nocn2", "/C=KR/O=nameless");
  std::vector<uint8_t> name = SubjectDer(nameless.cert().der);
  auto cert = nameless.Issue("/C=KR/CN=user");
  NameList list({&name});
  EXPECT_EQ(Accept(0, &list, "CA1:1.2.3", cert.der), 1);
}

TEST_F(Filter, EachCallReadsTheIssuerTextItIsGiven) {
  Pki& k = *g_pki;
  // One buffer rewritten between calls, and texts that differ only past a
  // prefix: every answer follows the text of its own call.
  char text[64];
  // In the fourth step one fitting CA1 entry is enough, although another CA1 entry asks for a
  // policy the certificate lacks. The last step has no policy and accepts by name.
  const struct {
    const char* text;
    int want;
  } steps[] = {{"CA1:1.2.3", 1}, {"CA1:9.9", 0}, {"CA1:1.2.3", 1}, {"CA1:1.2.3,CA1:9.9", 1}, {"CA1:1.2.3|2099-01-01", 0},
               {"CA2", 0}, {"CA1", 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    // The text lands at the same address in each pass, so an answer remembered by pointer would
    // show up in step two, which wants 0 right after a 1.
    std::snprintf(text, sizeof text, "%s", s.text);
    EXPECT_EQ(Accept(1, nullptr, text, k.p123), s.want);
  }
}

// B is given the policies 0 to 512, which is 513 pairs. ParseIssuerText then stops splitting,
// leaves B without policies and returns the rest as one name, whereas MakeCaList keeps the first
// 512 and goes on to C.
TEST(IssuerText, The513thPairEndsTheParsing) {
  std::string text = "A:1.1,B";
  for (int i = 0; i < 513; ++i) text += ":" + std::to_string(i);
  text += ",C:1.2";
  auto entries = util::ParseIssuerText(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].policies.size(), 1u);
  EXPECT_EQ(entries[1].name, "B");
  EXPECT_TRUE(entries[1].policies.empty());  // accepts by name alone
  EXPECT_EQ(entries[2].name, "C:1.2");       // unsplit: matches no CA name
  auto list = util::MakeCaList(text);
  EXPECT_EQ(list[1].policies.size(), 512u);  // further pairs dropped
  EXPECT_EQ(list[2].name, "C");
  std::string many;
  for (int i = 0; i < 600; ++i) many += "X" + std::to_string(i) + ",";
  // The number of entries has a limit of 512 as well, so the last 88 of the 600 names are dropped.
  EXPECT_EQ(util::ParseIssuerText(many).size(), 512u);
  // The policy of 300 characters is cut to 255.
  EXPECT_EQ(util::MakeCaList(std::string(300, 'p').insert(0, "A:")).at(0).policies[0].size(), 255u);
}

TEST(IssuerText, PolicyListsAndDates) {
  EXPECT_EQ(util::MatchPolicyList("1.2.3, 1.2.4", "1.2.4"), 1);  // the toolkit's join
  EXPECT_EQ(util::MatchPolicyList("1.2.3,1.2.4", "1.2.4"), 1);
  // The wanted policy is compared as it stands: its trailing blank is not trimmed and spoils the
  // match.
  EXPECT_EQ(util::MatchPolicyList("1.2.3", "1.2.3 "), 0);
  EXPECT_EQ(util::MatchPolicyList(nullptr, "1"), 0);
  // 2000 is a leap year as a multiple of 400, and 1900 is not, as a multiple of 100 alone. 31
  // December 1899 is a real day, so it is the year that gets it refused.
  EXPECT_TRUE(util::IsValidCalendarDate(2000, 2, 29));
  EXPECT_FALSE(util::IsValidCalendarDate(1900, 2, 29));
  EXPECT_TRUE(util::IsValidCalendarDate(2016, 2, 29));
  EXPECT_FALSE(util::IsValidCalendarDate(2015, 4, 31));
  EXPECT_FALSE(util::IsValidCalendarDate(1899, 12, 31));
  // An empty filter date sets no limit. The issue date must have a blank after its day part;
  // without one the comparison fails even though 2015 is later than 2014.
  EXPECT_EQ(util::_CompareIssueDate("2015-01-01 00:00:00", ""), 1);
  EXPECT_EQ(util::_CompareIssueDate("2015-01-01", "2014-01-01"), 0);  // no blank: no date
  EXPECT_LT(util::ParseFilterDate("2015-01"), 0);
  // Dates become day numbers counted from 1970-01-01 as 0, which leaves negative values free to
  // mean a malformed date.
  EXPECT_EQ(util::ParseFilterDate("1970-01-02"), 1);
}

}  // namespace
