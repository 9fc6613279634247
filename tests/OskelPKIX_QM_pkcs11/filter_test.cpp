// The acceptable-CA filter on certificates made by openssl with chosen
// issuers, policies and issue dates, and its text helpers.
#include <gtest/gtest.h>
#include <tarvok/asn1.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "pkcs11/filter.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace oskel::p11;

using nimbra::test::ReadText;

// Self-issued certificates: the issuer is the subject chosen here, the
// not-before the date chosen, with certificate policy 1.2.3.4.
class Certs {
 public:
  // Prepares a small openssl CA directory and a single RSA key with its request. Make later signs
  // that same request again and again, replacing only subject and start date, so key generation
  // happens once per instance.
  Certs() {
    dir_ = tmp_.path();
    std::string d = dir_.string();
    // openssl ca reads its database and serial number from files and stops if they don't exist, so
    // an empty index and a first serial must be in place before Make runs.
    std::ofstream(dir_ / "index.txt").close();
    std::ofstream(dir_ / "serial") << "1000\n";
    fs::create_directories(dir_ / "new");
    // unique_subject = no lets one subject be issued twice, as TestCA is with start dates
    // 2010-01-01 and 2009-12-31. Every name field is optional because some subjects have no CN.
    std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca = my\n[my]\ndatabase = " << d << "/index.txt\n"
                                   << "new_certs_dir = " << d << "/new\nserial = " << d << "/serial\n"
                                   << "default_md = sha256\npolicy = any\nunique_subject = no\nemail_in_dn = no\n"
                                   << "[any]\ncommonName = optional\norganizationName = optional\n"
                                   << "organizationalUnitName = optional\ncountryName = optional\n"
                                   << "[ext]\ncertificatePolicies = 1.2.3.4\nkeyUsage = digitalSignature\n";
    // -nodes leaves the key unencrypted, so no later signing stops for a passphrase. If openssl
    // fails, ok_ stays false and SetUp ends each test of the fixture.
    ok_ = Run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/k.pem", "-subj", "/CN=x",
               "-out", d + "/r.csr"}) == 0;
  }
  bool ok() const { return ok_; }
  // DER of a self-issued certificate; subject as "/CN=..", start as YYYYMMDDhhmmssZ.
  std::string Make(const std::string& subject, const std::string& start) {
    // Tests ask for the same certificate repeatedly; the pair of subject and start date identifies
    // it. A failed attempt returns an empty string and isn't stored, so a later call tries again.
    std::string key = subject + "@" + start;
    auto it = made_.find(key);
    if (it != made_.end()) return it->second;
    // The number of certificates made so far gives the file name. Each success adds a map entry,
    // so names of finished certificates don't collide.
    std::string d = dir_.string(), out = d + "/c" + std::to_string(made_.size());
    // -selfsign makes the issuer equal the subject, which is how a test picks its issuer.
    // -preserveDN keeps the name's fields in the order given rather than the order of the policy
    // section.
    if (Run({"openssl", "ca", "-batch", "-config", d + "/ca.cnf", "-selfsign", "-keyfile", d + "/k.pem", "-in",
             d + "/r.csr", "-subj", subject, "-startdate", start, "-enddate", "20351231000000Z", "-extensions", "ext",
             "-notext", "-preserveDN", "-out", out + ".pem"}) != 0 ||
        Run({"openssl", "x509", "-in", out + ".pem", "-outform", "DER", "-out", out + ".der"}) != 0)
      return {};
    return made_[key] = ReadText(out + ".der");
  }

 private:
  static int Run(const std::vector<std::string>& a) { return nimbra::test::RunProgram(a); }
  nimbra::test::TempDir tmp_;
  fs::path dir_;
  bool ok_ = false;
  std::map<std::string, std::string> made_;
};

Certs* g_certs = nullptr;

class Pkcs11Filter : public ::testing::Test {
 protected:
  // The certificates are shared by the whole suite and made here rather than at static
  // initialisation, because the constructor starts openssl processes.
  static void SetUpTestSuite() { g_certs = new Certs(); }
  static void TearDownTestSuite() {
    delete g_certs;
    g_certs = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so a missing openssl shows up here
  // and not as wrong filter results.
  void SetUp() override { ASSERT_TRUE(g_certs->ok()); }
  static std::string Cert(const std::string& subject, const std::string& start = "20100101000000Z") {
    return g_certs->Make(subject, start);
  }
  static int Accepts(int mode, const KTO_PKCS11_ISSUER_NODE* list, const char* ca, const std::string& cert) {
    return isAcceptableCert(mode, list, ca, reinterpret_cast<const unsigned char*>(cert.data()),
                            static_cast<int>(cert.size()));
  }
  // The issuer Name of a certificate, as DER.
  static std::string IssuerDer(const std::string& cert) {
    // The input only borrows the bytes of cert. The issuer is copied into a string before the PDU
    // is freed, since its data belongs to the decoded structure; a certificate that doesn't decode
    // gives an empty string.
    KTO_BIN in{static_cast<uint32_t>(cert.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data()))};
    void* pdu = nullptr;
    if (KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE) != 0) return {};
    auto* c = static_cast<KTO_Certificate*>(pdu);
    std::string der(reinterpret_cast<char*>(c->issuer->der.data), c->issuer->der.length);
    KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
    return der;
  }
};

TEST_F(Pkcs11Filter, ModeOneDecidesByTheIssuerText) {
  const std::string testCA = Cert("/CN=TestCA/O=Test/C=KR"), testCA2 = Cert("/CN=TestCA2/C=KR"),
                    yessign = Cert("/CN=yessignCA-Test/O=yessign/C=KR"), ouOnly = Cert("/OU=Unit Only/O=Org"),
                    noName = Cert("/O=Org only/C=KR"), before = Cert("/CN=TestCA/O=Test/C=KR", "20091231235959Z");
  struct Case {
    const char* ca;
    const std::string& cert;
    int want;
  } cases[] = {
      {"", noName, 1},
      {nullptr, testCA2, 1},
      {"yessign", yessign, 1},
      {"YESSIGN", yessign, 1},
      {"yessignCA", yessign, 0},  // only the name YESSIGN matches by prefix
      {"TestCA", testCA, 1},
      {"testca", testCA, 1},
      {"TestCA", testCA2, 0},
      {"Other, TestCA2", testCA2, 1},
      {" \t TestCA2\r\n ", testCA2, 1},
      {"TestCA:1.2.3.4|2010-01-01", before, 0},
      {"TestCA:1.2.3.4|2010-01-01", testCA, 1},
      {"TestCA:1.2.3.4|2010.1.1", testCA, 1},
      {"TestCA:1.2.3.4|2010-01-02", testCA, 0},
      {"TestCA:1.2.3.4", before, 1},
      {"TestCA:9.9.9", testCA, 0},
      {"TestCA:9.9.9:1.2.3.4", testCA, 1},
      {"TestCA:9.9.9|2000-01-01:1.2.3.4|2011-01-01", testCA, 0},
      {"TestCA:9.9.9,TestCA:1.2.3.4", testCA, 1},  // a later entry of the same name still counts
      {"TestCA:1.2.3.4|2010-02-30", testCA, 0},    // an impossible limit rejects
      {"Unit Only", ouOnly, 1},
      {"Org only", noName, 0},
  };
  for (const Case& c : cases) {
    // An empty certificate from a failed openssl run could otherwise satisfy the rows that want 0.
    ASSERT_FALSE(c.cert.empty());
    EXPECT_EQ(Accepts(1, nullptr, c.ca, c.cert), c.want) << (c.ca ? c.ca : "(null)");
  }
}

TEST_F(Pkcs11Filter, ModeZeroDecidesByTheIssuerListAndNarrowsByPolicy) {
  const std::string testCA = Cert("/CN=TestCA/O=Test/C=KR"), lower = Cert("/CN=testca/O=Test/C=KR"),
                    before = Cert("/CN=TestCA/O=Test/C=KR", "20091231235959Z"), noName = Cert("/O=Org only/C=KR");
  // The list nodes point into these strings, so they must stay alive and unchanged while the nodes
  // are in use.
  std::string exact = IssuerDer(testCA), other = IssuerDer(lower), none = IssuerDer(noName);
  KTO_PKCS11_ISSUER_NODE empty{nullptr, 0, nullptr};
  KTO_PKCS11_ISSUER_NODE second{nullptr, uint32_t(exact.size()), reinterpret_cast<unsigned char*>(exact.data())};
  // The list starts with the non-matching name and reaches the exact one through its next pointer,
  // so acceptance shows that the search goes past the first node.
  KTO_PKCS11_ISSUER_NODE first{&second, uint32_t(other.size()), reinterpret_cast<unsigned char*>(other.data())};
  KTO_PKCS11_ISSUER_NODE withEmpty{&second, 0, nullptr};
  KTO_PKCS11_ISSUER_NODE onlyOther{nullptr, uint32_t(other.size()), reinterpret_cast<unsigned char*>(other.data())};
  KTO_PKCS11_ISSUER_NODE noNameNode{nullptr, uint32_t(none.size()), reinterpret_cast<unsigned char*>(none.data())};
  // The issuer must be in the list first; the CA text can then only narrow the result. Text that
  // doesn't mention the CA leaves it accepted, even for the early certificate, while TestCAx
  // contains the name without being an entry for it and rejects.
  struct Case {
    const char* name;
    const KTO_PKCS11_ISSUER_NODE* list;
    const char* ca;
    const std::string& cert;
    int want;
  } cases[] = {
      {"found second", &first, nullptr, testCA, 1},
      {"a node without bytes is passed over", &withEmpty, "", testCA, 1},
      {"names differing in letter case", &onlyOther, nullptr, testCA, 0},
      {"empty list", nullptr, nullptr, testCA, 0},
      {"only an empty node", &empty, nullptr, testCA, 0},
      {"policy and date accepted", &first, "TestCA:1.2.3.4|2010-01-01", testCA, 1},
      {"issued too early", &first, "TestCA:1.2.3.4|2010-01-01", before, 0},
      {"CA text without this CA", &first, "Other:9.9", before, 1},
      {"CA named, not as an entry", &first, "TestCAx", testCA, 0},
      {"issuer without cn and ou passes the policy step", &noNameNode, "X:9.9.9", noName, 1},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.cert.empty());
    EXPECT_EQ(Accepts(0, c.list, c.ca, c.cert), c.want) << c.name;
  }
  // The list and certificate are ones that mode 0 accepts, so the mode alone causes the rejection.
  EXPECT_EQ(Accepts(2, &first, "", testCA), 0) << "other modes accept nothing";
  // An empty CA text accepts any issuer in mode 1, which leaves the undecodable input as the
  // reason for 0.
  EXPECT_EQ(Accepts(1, nullptr, "", "not a certificate"), 0);
}

TEST(Pkcs11FilterText, RdnFields) {
  bool found = false;
  // The number passed to getRDNField counts occurrences of the attribute from 1. For cn, A is the
  // first and F the second, because the entry with E begins with a blank.
  const char* dn = "cn=A,ou=B,ou=C,o=D, cn=E,cn=F";
  EXPECT_EQ(getRDNField(dn, "ou", 2, &found), "C");
  EXPECT_TRUE(found);
  EXPECT_EQ(getRDNField(dn, "CN", 1, &found), "A");
  EXPECT_EQ(getRDNField(dn, "cn", 2, &found), "F") << "a blank after the comma hides the attribute";
  getRDNField(dn, "c", 1, &found);
  EXPECT_FALSE(found) << "the attribute length must match";
  getRDNField(dn, "cn", 0, &found);
  EXPECT_FALSE(found);
  getRDNField(nullptr, "cn", 1, &found);
  EXPECT_FALSE(found);
  // Only a comma ends a value, so a multi-valued RDN comes back whole, plus sign included.
  EXPECT_EQ(getRDNField("cn=a+ou=b,o=c", "cn", 1, &found), "a+ou=b");
}

TEST(Pkcs11FilterText, Dates) {
  // 1900 is divisible by 100 but not by 400 and has no 29 February; 2000 is divisible by 400 and
  // has one. Years before 1900 are refused.
  struct Case {
    int y, m, d, want;
  } cases[] = {{1900, 2, 29, -1}, {2000, 2, 29, 0}, {2004, 2, 29, 0}, {2001, 2, 29, -1}, {2001, 2, 28, 0},
               {2010, 4, 31, -1}, {2010, 5, 31, 0}, {1899, 12, 31, -1}, {2010, 13, 1, -1}, {2010, 0, 1, -1},
               {2010, 1, 0, -1}};
  for (const Case& c : cases) EXPECT_EQ(CheckDateFormat(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;

  int64_t day = GetTimeInt("2008-01-01");
  // -1 is the error result, so comparing the other spellings with it would prove nothing.
  ASSERT_NE(day, -1);
  // Dot, dash, blank and tab all separate fields, a run of them counts as one, leading zeros may
  // be missing and a time of day is ignored.
  for (const char* same : {"2008.01.01", "2008 1 1", "2008\t01\t01", "2008-01-01 23:59:59", "2008--01--01"})
    EXPECT_EQ(GetTimeInt(same), day) << same;
  EXPECT_EQ(GetTimeInt("2008-01-02") - day, 86400);
  for (const char* bad : {"2008-01", "2008-02-30", "", "20a8-01-01", "1899-12-31"}) EXPECT_EQ(GetTimeInt(bad), -1) << bad;

  // An empty limit accepts any issue date. Otherwise whole days are compared, and the limit day
  // itself is accepted from its first second to its last.
  EXPECT_EQ(_CompareIssueDate("2009-12-31 10:00:00", ""), 1);
  EXPECT_EQ(_CompareIssueDate("2010-01-01 00:00:00", "2010-01-01"), 1);
  EXPECT_EQ(_CompareIssueDate("2010-01-01 23:59:59", "2010-01-01"), 1);
  EXPECT_EQ(_CompareIssueDate("2009-12-31 23:59:59", "2010-01-01"), 0);
  EXPECT_EQ(_CompareIssueDate("2011-01-01", "2010-01-01"), 0) << "a not-before text without a blank";
}

TEST(Pkcs11FilterText, CaListAndItsLimits) {
  // Empty policies and empty entries are dropped and blanks and line ends around fields are
  // trimmed, so this text gives three entries: A, B and C.
  CaList list = MakeCaList(" A:1.2|2008-01-01:: 3.4 ,, \r\nB , C:5.6|");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "A");
  EXPECT_EQ(list[0].oids, (std::vector<std::string>{"1.2", "3.4"}));
  // dates runs parallel to oids, with an empty string where a policy has no date. Here 3.4 has
  // none, so its slot is empty rather than absent.
  EXPECT_EQ(list[0].dates, (std::vector<std::string>{"2008-01-01", ""}));
  EXPECT_EQ(list[1].name, "B");
  EXPECT_TRUE(list[1].oids.empty());
  EXPECT_EQ(list[2].oids, (std::vector<std::string>{"5.6"}));

  // Both texts offer 600 items against a limit of 512, one for entries and one for policies within
  // an entry; the surplus is dropped.
  std::string many, oids = "X";
  for (int i = 0; i < 600; ++i) many += "N" + std::to_string(i) + ",";
  for (int i = 0; i < 600; ++i) oids += ":1." + std::to_string(i);
  EXPECT_EQ(MakeCaList(many).size(), 512u);
  EXPECT_EQ(MakeCaList(oids)[0].oids.size(), 512u);

  // Fields over 255 characters never match (rather than being cut to a prefix).
  CaEntry e{"X", {"1.2." + std::string(260, '3')}, {""}};
  // The two policies differ in length but agree in their first 255 characters, so cutting both to
  // that size would make them match.
  EXPECT_EQ(_ComparePolicyOID("1.2." + std::string(300, '3'), e, "2010-01-01 00:00:00"), 0);
  // The padded date is 260 characters long. Its readable part, 2008-01-01, would accept this
  // certificate, so only the length causes the rejection.
  CaEntry dated{"X", {"1.2"}, {"2008-01-01" + std::string(250, ' ')}};
  EXPECT_EQ(_ComparePolicyOID("1.2", dated, "2010-01-01 00:00:00"), 0);
  CaEntry plain{"X", {}, {}};
  // An entry without policies accepts without looking at the date, which here isn't one.
  EXPECT_EQ(_ComparePolicyOID("", plain, "x"), 1);
}

TEST(Pkcs11FilterText, TrimHelpers) {
  std::string s = " \t a b \r\n";
  // trim removes blanks and line ends at the end only; the leading ones remain until trim_leading.
  trim(s);
  EXPECT_EQ(s, " \t a b");
  trim_leading(s);
  EXPECT_EQ(s, "a b");
  reverse(s);
  EXPECT_EQ(s, "b a");
}

}  // namespace
