// CA classification: the DN tables, the issuer's PKI from the stores and from
// the issuer's directory, and the inspections of one certificate.
#include <ctime>

#include "trust_fixture.h"

namespace {

using namespace trusttest;

const char kRoot1[] = "cn=KISA RootCA 1,ou=Korea Certification Authority Central,o=KISA,c=KR";
const char kRoot4[] = "cn=KISA RootCA 4,ou=Korea Certification Authority Central,o=KISA,c=KR";
const char kTest4[] = "cn=KISA Test RootCA 4,ou=Korea Certification Authority Central,o=KISA,c=KR";
const char kTest5[] = "cn=Kisa Test RootCA 5,ou=Korea Certification Authority Central,o=KISA,c=KR";
const char kGpki[] = "cn=GPKIRootCA,ou=GPKI,o=Government of Korea,c=KR";
const char kGpki1[] = "cn=GPKIRootCA1,ou=GPKI,o=Government of Korea,c=KR";
// "등기CA" under the court administration office, in code page 949.
const char kCourt[] = "cn=\xb5\xee\xb1\xe2" "CA,ou=\xb9\xfd\xbf\xf8\xc7\xe0\xc1\xa4\xc3\xb3,o=\xb4\xeb\xb9\xfd\xbf\xf8,c=kr";

TEST(CaCertType, ByTheDnTables) {
  struct Case {
    const char* subject;
    const char* issuer;
    int type;
  } cases[] = {
      {kRoot1, kRoot1, 1},
      {"CN=KISA ROOTCA 4,OU=KOREA CERTIFICATION AUTHORITY CENTRAL,O=KISA,C=KR", kRoot4, 1},  // case ignored
      {kTest4, kTest4, 257},
      {kTest5, kTest5, 1},  // the second test root counts as a real one
      {kGpki1, kGpki1, 2},
      {"cn=yessignCA Class 1,ou=AccreditedCA,o=yessign,c=kr", kRoot4, 10},
      {kRoot1, kRoot4, 10},  // two different roots: issued, not self-signed
      {kTest4, kTest5, 10},
      {"cn=CA131000001,ou=GPKI,o=Government of Korea,c=KR", kGpki, 20},
      {"cn=x,c=KR", "cn=y,c=KR", 100},
      {kRoot1, nullptr, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(GetCACertType(c.subject, c.issuer), c.type) << c.subject;

  for (int t : {1, 2, 257, 258}) EXPECT_EQ(IsRootCertType(t), 1) << t;
  for (int t : {0, 10, 20, 100}) EXPECT_EQ(IsRootCertType(t), 0) << t;
  for (int t : {2, 258}) EXPECT_EQ(IsGPKIRootCertType(t), 1) << t;
  for (int t : {1, 257, 20}) EXPECT_EQ(IsGPKIRootCertType(t), 0) << t;
  for (int t : {10, 20}) EXPECT_EQ(IsPublicCACertType(t), 1) << t;
  for (int t : {1, 2, 100}) EXPECT_EQ(IsPublicCACertType(t), 0) << t;
}

TEST(IssuerCaType, ByKindAndTablesWithoutACertificate) {
  nimbra::test::ScratchMachine machine;  // empty stores
  struct Case {
    const char* dn;
    int kind;
    int type;
  } cases[] = {
      {"anything", 12, 9}, {nullptr, 12, 9}, {kRoot1, 11, 0}, {kRoot1, 4, 7}, {kRoot1, 3, 6},
      {"x", 1, 1}, {"x", 2, 1}, {"x", 5, 1}, {nullptr, 0, 0}, {"", 0, 0},
      {kTest5, 0, 1},
      {kGpki1, 0, 6},
      {"cn=MMACA001,ou=MPKI,o=Government of Korea,c=KR", 0, 7},
      {"CN=SIGNKOREA CA2,OU=ACCREDITEDCA,O=SIGNKOREA,C=KR", 0, 1},
      {"cn=CA130000031T,ou=GPKI,o=Government of Korea,c=KR", 0, 6},
      {kCourt, 0, 8},
      {"cn=Root CA,ou=MPKI,o=Ministry of National Defense,c=KR", 0, 0},  // the defence root is no defence CA
      {"cn=Unknown CA,o=Nowhere,c=KR", 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZRQV_GetIssuerCAType(c.dn, nullptr, 0, c.kind), c.type) << (c.dn ? c.dn : "(null)") << " " << c.kind;
}

// The certificates of the store and directory cases: a root of the government
// table, CAs below it, and users below those.
struct Pki {
  TestCa gpki1{PkiDir("gpki1"), "/C=KR/O=Government of Korea/OU=GPKI/CN=GPKIRootCA1"};
  TestCa court{PkiDir("court"), "/C=kr/O=대법원/OU=법원행정처/CN=등기CA"};
  TestCa plain{PkiDir("plain"), "/C=KR/O=Alpha/CN=Plain Root"};
  SubCa storeCa{PkiDir("storeca"), gpki1, "/C=KR/O=Beta/CN=Store CA"};
  TestCa npkiRoot{PkiDir("npkiroot"), "/C=KR/O=Gamma/CN=Gamma Root"};
};
Pki& GetPki() {
  static Pki* p = new Pki;
  return *p;
}

TEST(IssuerCaType, FromTheCertificate) {
  nimbra::test::ScratchMachine machine;
  Pki& p = GetPki();
  ASSERT_TRUE(p.court.ok()) << p.court.error();
  IssuedCert courtUser = p.court.Issue("/C=KR/CN=Court User");
  IssuedCert cinema = p.court.Issue("/C=KR/dnQualifier=abc/CN=Cinema");
  ASSERT_FALSE(cinema.der.empty());
  EXPECT_EQ(ZRQV_GetIssuerCAType(nullptr, courtUser.der.data(), int(courtUser.der.size()), 0), 8);
  // The certificate's issuer wins over the DN argument.
  EXPECT_EQ(ZRQV_GetIssuerCAType(kRoot1, courtUser.der.data(), int(courtUser.der.size()), 0), 8);
  EXPECT_EQ(ZRQV_GetIssuerCAType(nullptr, cinema.der.data(), int(cinema.der.size()), 0), 0);
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(ZRQV_GetIssuerCAType(kRoot1, junk, sizeof junk, 0), 0);
}

TEST(IssuerCaType, FromTheLocalStores) {
  nimbra::test::ScratchMachine machine(HighMachine());
  MakeStorage(machine);
  Pki& p = GetPki();
  ASSERT_TRUE(p.storeCa.ca.ok() && !p.storeCa.cert.der.empty());
  IssuedCert underStore = p.storeCa.ca.Issue("/C=KR/CN=Store User");
  IssuedCert underPlain = p.plain.Issue("/C=KR/CN=Plain User");
  IssuedCert underNpki = p.npkiRoot.Issue("/C=KR/CN=Gamma User");
  auto type = [](const IssuedCert& c) { return ZRQV_GetIssuerCAType(nullptr, c.der.data(), int(c.der.size()), 0); };
  EXPECT_EQ(type(underStore), 0);
  EXPECT_EQ(type(underPlain), 0);
  EXPECT_EQ(type(underNpki), 0);

  // A CA of the CA store is classified by the root above it.
  ASSERT_EQ(PutToStorage(2, p.storeCa.cert.der), 0);
  EXPECT_EQ(type(underStore), 6);
  EXPECT_EQ(ZRQV_GetIssuerCAType("cn=Store CA,o=Beta,c=KR", nullptr, 0, 0), 6);
  // An issuer in the root store is nothing the tables name.
  ASSERT_EQ(PutToStorage(1, p.plain.cert().der), 0);
  EXPECT_EQ(type(underPlain), 0);
  // A root CA of the national store, in the folder of its organisation.
  char* npki = ZRQV_Get_NPKI_Root();
  std::string folder = std::string(npki) + "\\Gamma\\";
  ZRQV_Free(npki);
  machine.PutFile(folder + "gamma_1.der", std::string(p.npkiRoot.cert().der.begin(), p.npkiRoot.cert().der.end()));
  EXPECT_EQ(type(underNpki), 1);
  EXPECT_EQ(ZRQV_GetIssuerCAType("cn=Gamma Root,o=Gamma,c=KR", nullptr, 0, 0), 1);
}

// The issuer's certificate comes from the directory its certificate names, and
// is stored only when a stored root vouches for it now.
TEST(IssuerCaType, FromTheIssuersDirectory) {
  nimbra::test::ScratchMachine machine(HighMachine());
  MakeStorage(machine);
  Pki& p = GetPki();
  Directory dir;
  ASSERT_TRUE(dir.Start());
  const std::string aia = "authorityInfoAccess = caIssuers;URI:ldap://" + dir.Server() + "/";
  IssueOptions user;
  user.extensions = {aia};

  SubCa fetched(PkiDir("fetched"), p.gpki1, "/C=KR/O=Fetch/CN=Fetched CA");
  // Same name and issuer name, but signed by a root of the same name the store does not hold.
  TestCa otherGpki1(PkiDir("othergpki1"), "/C=KR/O=Government of Korea/OU=GPKI/CN=GPKIRootCA1");
  SubCa forged(PkiDir("forged"), otherGpki1, "/C=KR/O=Fetch/CN=Forged CA");
  IssueOptions past;
  past.ca = true;
  past.startdate = "200101000000Z";
  past.enddate = "210101000000Z";
  SubCa expired(PkiDir("expired"), p.gpki1, "/C=KR/O=Fetch/CN=Expired CA", past);
  TestCa selfSigned(PkiDir("selfsigned"), "/C=KR/O=Fetch/CN=Self CA");
  // Under the stored root too, but not what the entry is asked for: another
  // CA's certificate, and a certificate of the asked name that is no CA.
  TestCa swapped(PkiDir("swapped"), "/C=KR/O=Fetch/CN=Swapped CA");
  SubCa elsewhere(PkiDir("elsewhere"), p.gpki1, "/C=KR/O=Fetch/CN=Elsewhere CA");
  TestCa leaf(PkiDir("leafca"), "/C=KR/O=Fetch/CN=Leaf CA");
  IssueOptions noCa;
  noCa.key = leaf.cert().key_pem;
  IssuedCert leafCert = p.gpki1.Issue("/C=KR/O=Fetch/CN=Leaf CA", noCa);
  ASSERT_TRUE(fetched.ca.ok() && !fetched.cert.der.empty() && !forged.cert.der.empty() &&
              !expired.cert.der.empty() && selfSigned.ok() && swapped.ok() && !elsewhere.cert.der.empty() &&
              leaf.ok() && !leafCert.der.empty());

  ASSERT_TRUE(dir.AddOrganization("Fetch"));
  ASSERT_TRUE(dir.AddEntry("cn=Fetched CA,o=Fetch,c=KR", "Fetched CA", {{"cACertificate;binary", fetched.cert.der}}));
  ASSERT_TRUE(dir.AddEntry("cn=Forged CA,o=Fetch,c=KR", "Forged CA", {{"cACertificate;binary", forged.cert.der}}));
  ASSERT_TRUE(dir.AddEntry("cn=Expired CA,o=Fetch,c=KR", "Expired CA", {{"cACertificate;binary", expired.cert.der}}));
  ASSERT_TRUE(dir.AddEntry("cn=Self CA,o=Fetch,c=KR", "Self CA", {{"cACertificate;binary", selfSigned.cert().der}}));
  ASSERT_TRUE(dir.AddEntry("cn=Swapped CA,o=Fetch,c=KR", "Swapped CA", {{"cACertificate;binary", elsewhere.cert.der}}));
  ASSERT_TRUE(dir.AddEntry("cn=Leaf CA,o=Fetch,c=KR", "Leaf CA", {{"cACertificate;binary", leafCert.der}}));
  ASSERT_EQ(PutToStorage(1, p.gpki1.cert().der), 0);

  auto type = [](const IssuedCert& c) { return ZRQV_GetIssuerCAType(nullptr, c.der.data(), int(c.der.size()), 0); };
  IssuedCert forgedUser = forged.ca.Issue("/C=KR/CN=Forged User", user);
  IssuedCert expiredUser = expired.ca.Issue("/C=KR/CN=Expired User", user);
  IssuedCert selfUser = selfSigned.Issue("/C=KR/CN=Self User", user);
  IssuedCert fetchedUser = fetched.ca.Issue("/C=KR/CN=Fetched User", user);
  IssuedCert noLocation = fetched.ca.Issue("/C=KR/CN=Lost User");

  // Classified by the root's name, never stored.
  EXPECT_EQ(type(forgedUser), 1);
  EXPECT_FALSE(InStorage(2, "cn=Forged CA,o=Fetch,c=KR"));
  EXPECT_EQ(type(expiredUser), 1);
  EXPECT_FALSE(InStorage(2, "cn=Expired CA,o=Fetch,c=KR"));
  EXPECT_EQ(type(selfUser), 0);
  EXPECT_EQ(type(noLocation), 0);
  EXPECT_FALSE(InStorage(2, "cn=Fetched CA,o=Fetch,c=KR"));
  // Verified under the stored root, yet another name or no CA: not stored.
  EXPECT_EQ(type(swapped.Issue("/C=KR/CN=Swapped User", user)), 1);
  EXPECT_FALSE(InStorage(2, "cn=Elsewhere CA,o=Fetch,c=KR"));
  EXPECT_FALSE(InStorage(2, "cn=Swapped CA,o=Fetch,c=KR"));
  EXPECT_EQ(type(leaf.Issue("/C=KR/CN=Leaf User", user)), 1);
  EXPECT_FALSE(InStorage(2, "cn=Leaf CA,o=Fetch,c=KR"));

  // GPKIRootCA1 gives 1 when its CA is fetched, 6 once that CA is stored.
  EXPECT_EQ(type(fetchedUser), 1);
  EXPECT_TRUE(InStorage(2, "cn=Fetched CA,o=Fetch,c=KR"));
  EXPECT_EQ(type(fetchedUser), 6);
}

TEST(CertInspection, AkiFieldsAndIssuerKinds) {
  nimbra::test::ScratchMachine machine;
  Pki& p = GetPki();
  IssueOptions full;
  full.extensions = {"authorityKeyIdentifier = keyid:always,issuer:always"};
  IssuedCert withIssuer = p.plain.Issue("/C=KR/CN=Full AKI", full);
  IssuedCert privateCa = p.plain.Issue("/C=KR/UID=user01/CN=Private User");
  ASSERT_FALSE(withIssuer.der.empty() || privateCa.der.empty());
  KTO_BIN der = View(withIssuer.der);

  char out[64];
  ASSERT_EQ(ZRQV_GetAKIExtField(&der, nullptr, 1, out, sizeof out), 0);
  EXPECT_EQ(strlen(out), 40u);  // SHA-1 key identifier, lower-case hex
  EXPECT_EQ(std::string(out).find_first_not_of("0123456789abcdef"), std::string::npos);
  char cut[5];
  ASSERT_EQ(ZRQV_GetAKIExtField(&der, nullptr, 1, cut, sizeof cut), 0);
  EXPECT_EQ(std::string(cut), std::string(out, 4));
  ASSERT_EQ(ZRQV_GetAKIExtField(&der, nullptr, 2, out, sizeof out), 0);
  KTO_CERT_INFO rootInfo;
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, p.plain.cert().der.data(), int(p.plain.cert().der.size()), 1, &rootInfo), 0);
  EXPECT_STREQ(out, rootInfo.serial);
  strcpy(out, "untouched");
  EXPECT_EQ(ZRQV_GetAKIExtField(&der, nullptr, 3, out, sizeof out), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(ZRQV_GetAKIExtField(&der, nullptr, 4, out, sizeof out), -1);
  KTO_BIN rootDer = View(p.plain.cert().der);  // self-signed: keyid only
  EXPECT_EQ(ZRQV_GetAKIExtField(&rootDer, nullptr, 3, out, sizeof out), -1);
  EXPECT_EQ(ZRQV_GetAKIExtField(nullptr, nullptr, 1, out, sizeof out), -1);

  tarvok::OwnedPdu<KTO_Certificate> decoded{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
  ASSERT_EQ(tarvok::DecodePdu(withIssuer.der, KTO_PDU_CERTIFICATE, decoded), 0);
  EXPECT_EQ(ZRQV_GetAKIExtField(nullptr, decoded.get(), 2, out, sizeof out), 0);

  KTO_BIN priv = View(privateCa.der);
  EXPECT_EQ(ZRQV_IsZRCA(nullptr, &priv, nullptr, 1), 1);
  EXPECT_EQ(ZRQV_IsZRCA("cn=a,id=x,c=KR", nullptr, nullptr, 0), 1);
  EXPECT_EQ(ZRQV_IsZRCA(nullptr, &der, nullptr, 1), 0);
  EXPECT_EQ(ZRQV_IsZRCA(nullptr, nullptr, decoded.get(), 2), 0);
  EXPECT_EQ(ZRQV_IsZRCA("cn=a,id=x", nullptr, nullptr, 3), 0);
  EXPECT_EQ(ZRQV_IsDCinema("cn=a,dnQualifier=x,c=KR", nullptr, nullptr, 0), 1);
  EXPECT_EQ(ZRQV_IsDCinema(nullptr, nullptr, nullptr, 0), 0);

  // Path rules apply to an issued certificate, not to a private CA's or a self-signed one.
  EXPECT_EQ(ZRQV_IsRFC3280Available(&der, nullptr, 1), 1);
  EXPECT_EQ(ZRQV_IsRFC3280Available(nullptr, decoded.get(), 2), 1);
  EXPECT_EQ(ZRQV_IsRFC3280Available(&priv, nullptr, 1), 0);
  EXPECT_EQ(ZRQV_IsRFC3280Available(&rootDer, nullptr, 1), 0);
  EXPECT_EQ(ZRQV_IsRFC3280Available(nullptr, nullptr, 2), 0);
  EXPECT_EQ(ZRQV_IsRFC3280Available(nullptr, nullptr, 7), 1);
}

TEST(CertInspection, ValidityIncludesBothEnds) {
  Pki& p = GetPki();
  IssueOptions utc, generalized;
  utc.startdate = "300101000000Z";
  utc.enddate = "301231235959Z";
  generalized.startdate = "20491231000000Z";
  generalized.enddate = "20600101000000Z";
  IssuedCert a = p.plain.Issue("/C=KR/CN=UTC Times", utc);
  IssuedCert b = p.plain.Issue("/C=KR/CN=Generalized Times", generalized);
  ASSERT_FALSE(a.der.empty() || b.der.empty());
  KTO_BIN da = View(a.der), db = View(b.der);
  const int64_t from = 1893456000, to = 1924991999;  // 2030-01-01 00:00:00, 2030-12-31 23:59:59 UTC
  EXPECT_EQ(ZRQV_CheckCertValidityTime(&da, from - 1), -1);
  EXPECT_EQ(ZRQV_CheckCertValidityTime(&da, from), 0);
  EXPECT_EQ(ZRQV_CheckCertValidityTime(&da, to), 0);
  EXPECT_EQ(ZRQV_CheckCertValidityTime(&da, to + 1), -1);
  EXPECT_EQ(ZRQV_CheckCertValidityTime(&da, 0), -1);  // now lies before it
  const int64_t to2 = 2840140800;  // 2060-01-01 00:00:00 UTC
  EXPECT_EQ(ZRQV_CheckCertValidityTime(&db, to2), 0);
  EXPECT_EQ(ZRQV_CheckCertValidityTime(&db, to2 + 1), -1);
  KTO_BIN dc = View(p.plain.cert().der);
  EXPECT_EQ(ZRQV_CheckCertValidityTime(&dc, 0), 0);
  EXPECT_EQ(ZRQV_CheckCertValidityTime(nullptr, 0), -1);
}

}  // namespace
