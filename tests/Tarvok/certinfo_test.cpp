// KTO_ExtractCertInfo(Ex) and KTO_ExtractRDN on certificates made by openssl:
// every text at its byte position of the record.
#include <Tarvok.h>
#include <gtest/gtest.h>
#include <machine_fixture.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "certinfo_openssl.h"

namespace {

using certtest::Cp949;
using certtest::PlainHex;
using certtest::Value;

// The record as callers see it: a byte block of 11,832 (or 19,280) bytes.
struct Record {
  std::vector<char> bytes;
  explicit Record(size_t n) : bytes(n, '\x5a') {}
  KTO_CERT_INFO* info() { return reinterpret_cast<KTO_CERT_INFO*>(bytes.data()); }
  KTO_CERT_INFO_EX* ex() { return reinterpret_cast<KTO_CERT_INFO_EX*>(bytes.data()); }
  std::string Text(size_t offset) const { return std::string(bytes.data() + offset); }
  int32_t Int(size_t offset) const {
    int32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  }
};

const char* kLeafSubject =
    "C=KR\nO=yessign\n1.OU=personal4IB\n2.OU=XYZ\nCN=홍길동()0012345";

const char* kLeafExt = R"([leaf]
keyUsage=critical,digitalSignature,nonRepudiation
authorityKeyIdentifier=keyid
subjectKeyIdentifier=hash
basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth,emailProtection
subjectAltName=email:hong@example.kr,DNS:www.example.kr
certificatePolicies=@pol
authorityInfoAccess=@aia
crlDistributionPoints=URI:ldap://ldap.example.kr:389/cn=dp1p1?certificateRevocationList
2.5.29.9=ASN1:SEQUENCE:sda
[pol]
policyIdentifier=1.2.410.200005.1.1.1
CPS.1="http://www.example.kr/cps.html"
userNotice.1=@notice
[notice]
explicitText="UTF8:이 인증서는 시험용입니다"
[aia]
caIssuers;URI.1=ldap://ldap.example.kr:389/cn=CA,o=X?cACertificate
OCSP;URI.2=http://ocsp.example.kr
[sda]
a1=SEQUENCE:attr_reg
a2=SEQUENCE:attr_name
a3=SEQUENCE:attr_title
a4=SEQUENCE:attr_corp
[attr_reg]
type=OID:2.5.4.5
values=SET:reg_vals
[reg_vals]
v=PRINTABLESTRING:110111-1234567
[attr_name]
type=OID:2.5.4.41
values=SET:name_vals
[name_vals]
v=FORMAT:UTF8,UTF8String:김대표
[attr_title]
type=OID:2.5.4.12
values=SET:title_vals
[title_vals]
v=FORMAT:UTF8,UTF8String:대표이사
[attr_corp]
type=OID:2.5.4.10
values=SET:corp_vals
[corp_vals]
v=FORMAT:UTF8,UTF8String:주식회사 시험
)";

class CertInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new nimbra::test::TempDir();
    pki_ = new certtest::Pki{dir_->path()};
    pki_->Make(kLeafSubject, kLeafExt, "0x80112233");
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static const unsigned char* Der(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

  static nimbra::test::TempDir* dir_;
  static certtest::Pki* pki_;
};
nimbra::test::TempDir* CertInfoTest::dir_ = nullptr;
certtest::Pki* CertInfoTest::pki_ = nullptr;

TEST_F(CertInfoTest, EveryTextAtItsBytePosition) {
  Record rec(11832);
  const std::string& der = pki_->leaf_der;
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, Der(der), static_cast<int>(der.size()), 1, rec.info()), 0);

  EXPECT_EQ(rec.Int(4), 3);
  EXPECT_EQ(Value(pki_->X509("leaf.pem", {"-serial"})), "80112233");
  EXPECT_EQ(rec.Text(12), "0080112233");  // the INTEGER's content octets, leading 00 kept
  EXPECT_EQ(rec.Text(53), "sha256WithRSAEncryption");
  EXPECT_EQ(rec.Text(103), Cp949("cn=시험CA,ou=AccreditedCA,o=시험기관,c=KR"));
  std::string start = Value(pki_->X509("leaf.pem", {"-startdate", "-dateopt", "iso_8601"}));
  std::string end = Value(pki_->X509("leaf.pem", {"-enddate", "-dateopt", "iso_8601"}));
  EXPECT_EQ(rec.Text(1127) + "Z", start);
  EXPECT_EQ(rec.Text(1177) + "Z", end);
  EXPECT_EQ(rec.Text(1227), Cp949("cn=홍길동()0012345,ou=XYZ,ou=personal4IB,o=yessign,c=KR"));
  EXPECT_EQ(rec.Text(2251), "rsaEncryption");
  EXPECT_EQ(rec.Int(3328), 256);
  EXPECT_EQ(rec.Text(2301).substr(0, 8), "3082010a");  // RSAPublicKey DER

  auto last_line = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') + 1);
  };
  std::string ca_ski = PlainHex(last_line(pki_->X509("ca.pem", {"-ext", "subjectKeyIdentifier"})));
  std::string leaf_ski = PlainHex(last_line(pki_->X509("leaf.pem", {"-ext", "subjectKeyIdentifier"})));
  ASSERT_EQ(ca_ski.size(), 40u);
  EXPECT_EQ(rec.Text(3332), leaf_ski);
  EXPECT_EQ(rec.Text(4356), ca_ski);
  EXPECT_EQ(rec.Text(4516), "digitalSignature, nonRepudiation");
  EXPECT_EQ(rec.Text(4824), "1.2.410.200005.1.1.1");
  EXPECT_EQ(rec.Text(5848), "http://www.example.kr/cps.html");
  EXPECT_EQ(rec.Text(6049), Cp949("이 인증서는 시험용입니다"));
  EXPECT_EQ(rec.Text(6250), "email:hong@example.kr, DNS:www.example.kr");
  EXPECT_EQ(rec.Text(7389), "");
  EXPECT_EQ(rec.Text(8413), "CA:FALSE");
  EXPECT_EQ(rec.Text(8493), "clientAuth, emailProtection");
  // Only CA-issuer locations, in the line form directory lookups parse.
  EXPECT_EQ(rec.Text(9517), "URL=ldap://ldap.example.kr:389/cn=CA,o=X?cACertificate\n");
  EXPECT_EQ(rec.Text(10541), "URL=ldap://ldap.example.kr:389/cn=dp1p1?certificateRevocationList\n");
  // Bytes between the texts stay zero (the record is zeroed first).
  EXPECT_EQ(rec.bytes[1127 - 1], 0);
  EXPECT_EQ(rec.bytes[11831], 0);
}

TEST_F(CertInfoTest, CaRecordShowsItsConstraintsAndUsages) {
  Record rec(11832);
  const std::string& der = pki_->ca_der;
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, Der(der), static_cast<int>(der.size()), 1, rec.info()), 0);
  EXPECT_EQ(rec.Text(8413), "CA:TRUE, pathlen:0");
  EXPECT_EQ(rec.Text(4516), "keyCertSign, cRLSign");
  EXPECT_EQ(rec.Text(103), rec.Text(1227));
  EXPECT_EQ(rec.Text(4356), "");  // no authority key identifier
}

TEST_F(CertInfoTest, ExtendedRecordCarriesTheCourtAttributes) {
  Record rec(19280);
  const std::string& der = pki_->leaf_der;
  ASSERT_EQ(KTO_ExtractCertInfoEx(0, nullptr, Der(der), static_cast<int>(der.size()), 1, rec.ex()), 0);
  EXPECT_EQ(rec.Text(1227), Cp949("cn=홍길동()0012345,ou=XYZ,ou=personal4IB,o=yessign,c=KR"));
  EXPECT_EQ(rec.Text(11832), "110111-1234567");
  EXPECT_EQ(rec.Text(11852), Cp949("김대표"));
  EXPECT_EQ(rec.Text(11872), Cp949("대표이사"));
  EXPECT_EQ(rec.Text(11892), Cp949("주식회사 시험"));

  Record plain(19280);
  const std::string& ca = pki_->ca_der;
  ASSERT_EQ(KTO_ExtractCertInfoEx(0, nullptr, Der(ca), static_cast<int>(ca.size()), 1, plain.ex()), 0);
  EXPECT_EQ(plain.Text(11832), "");
  EXPECT_EQ(plain.Text(11892), "");
}

TEST_F(CertInfoTest, RdnOfTheDecodedCertificateMatchesTheRecord) {
  Record rec(11832);
  const std::string& der = pki_->leaf_der;
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, Der(der), static_cast<int>(der.size()), 1, rec.info()), 0);
  KTO_BIN in{static_cast<uint32_t>(der.size()), const_cast<unsigned char*>(Der(der))};
  void* pdu = nullptr;
  ASSERT_EQ(KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE), 0);
  auto* cert = static_cast<KTO_Certificate*>(pdu);
  char* subject = nullptr;
  char* issuer = nullptr;
  ASSERT_EQ(KTO_ExtractRDN(0, cert->subject, &subject), 0);
  ASSERT_EQ(KTO_ExtractRDN(0, cert->issuer, &issuer), 0);
  EXPECT_EQ(std::string(subject), rec.Text(1227));
  EXPECT_EQ(std::string(issuer), rec.Text(103));
  KTO_free(subject);
  KTO_free(issuer);
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
}

TEST_F(CertInfoTest, ReadsTheCertificateFromAWindowsPath) {
  nimbra::test::ScratchMachine machine;
  machine.PutFile("C:\\certs\\signCert.der", pki_->leaf_der);
  Record rec(11832);
  ASSERT_EQ(KTO_ExtractCertInfo(0, "C:\\certs\\signCert.der", nullptr, 0, 1, rec.info()), 0);
  EXPECT_EQ(rec.Text(12), "0080112233");
  EXPECT_EQ(KTO_ExtractCertInfo(0, "C:\\certs\\missing.der", nullptr, 0, 1, rec.info()), KTO_ASN_ERR_FILE);
  EXPECT_EQ(rec.Text(12), "");
}

// Names in the string types Korean certificates use.
TEST(CertInfoNames, StringTypesBecomeCodePage949) {
  nimbra::test::TempDir dir;
  struct Case {
    const char* what;
    std::string cnf;
    std::string subject;  // expected DN text
  } cases[] = {
      {"BMPString",
       "[req]\ndistinguished_name=dn\nprompt=no\nutf8=yes\nstring_mask=MASK:0x800\n[dn]\nO=테스트\nCN=홍길동\n",
       Cp949("cn=홍길동,o=테스트")},
      {"T61String with CP949 bytes",
       "[req]\ndistinguished_name=dn\nprompt=no\nstring_mask=nombstr\n[dn]\nC=KR\nCN=" + Cp949("김철수") + "\n",
       Cp949("cn=김철수,c=KR")},
      {"UTF8String outside CP949, multi-valued RDN, id and email",
       "[req]\ndistinguished_name=dn\nprompt=no\nutf8=yes\n[dn]\nO=가😀나\nCN=a\n+UID=bank01\nemailAddress=x@y.kr\n",
       Cp949("email=x@y.kr,cn=a+id=bank01,o=가?나")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string der = certtest::SelfSigned(dir.path(), c.cnf);
    Record rec(11832);
    ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, reinterpret_cast<const unsigned char*>(der.data()),
                                  static_cast<int>(der.size()), 1, rec.info()),
              0);
    EXPECT_EQ(rec.Text(1227), c.subject);
    EXPECT_EQ(rec.Text(103), c.subject);
  }
}

TEST(CertInfoNames, LongTextsAreCutWithoutSplittingACharacter) {
  nimbra::test::TempDir dir;
  std::string korean;
  for (int i = 0; i < 12; ++i) korean += "가나다라마";  // 60 characters, 120 CP949 bytes
  std::string ascii(60, 'y');
  // The Korean value comes last in the text, across the 1,023-byte limit;
  // one more ASCII byte in front moves the limit by half a character.
  std::vector<size_t> sizes;
  for (std::string cn : {"a", "ab"}) {
    std::string cnf = "[req]\ndistinguished_name=dn\nprompt=no\nutf8=yes\n[dn]\n0.OU=" + korean + "\n";
    std::string full = "cn=" + cn;
    for (int i = 1; i <= 15; ++i) {
      cnf += std::to_string(i) + ".OU=" + ascii + "\n";
      full += ",ou=" + ascii;
    }
    cnf += "CN=" + cn + "\n";
    full += Cp949(",ou=" + korean);
    std::string der = certtest::SelfSigned(dir.path(), cnf);
    Record rec(11832);
    ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, reinterpret_cast<const unsigned char*>(der.data()),
                                  static_cast<int>(der.size()), 1, rec.info()),
              0);
    std::string got = rec.Text(1227);
    ASSERT_GT(full.size(), 1023u);
    EXPECT_EQ(got, full.substr(0, got.size()));
    sizes.push_back(got.size());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{1022, 1023}));
}

// The decoder and the record reader share OpenSSL's parse of the last few
// certificates: going round more certificates than are kept, each record
// still carries its own certificate's texts.
TEST(CertInfoShared, EveryCertificateGetsItsOwnRecordAcrossMoreCertificatesThanAreKept) {
  nimbra::test::TempDir dir;
  certtest::Run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", (dir.path() / "k.pem").string()});
  std::vector<std::string> certs;
  for (int i = 0; i < 20; ++i) {
    certtest::Run({"openssl", "req", "-x509", "-new", "-key", (dir.path() / "k.pem").string(), "-subj",
         "/CN=Shared " + std::to_string(i), "-outform", "DER", "-out", (dir.path() / "c.der").string()});
    certs.push_back(certtest::ReadAll(dir.path() / "c.der"));
    ASSERT_FALSE(certs.back().empty());
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < certs.size(); ++i) {
      KTO_BIN der{static_cast<uint32_t>(certs[i].size()),
                  reinterpret_cast<unsigned char*>(const_cast<char*>(certs[i].data()))};
      void* pdu = nullptr;
      ASSERT_EQ(KTO_ASN_DecodePDU(&pdu, &der, KTO_PDU_CERTIFICATE), 0);
      KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
      Record rec(11832);
      ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, der.data, static_cast<int>(der.length), 1, rec.info()), 0);
      EXPECT_EQ(rec.Text(1227), "cn=Shared " + std::to_string(i)) << "round " << round;
    }
  }
}

TEST(CertInfoErrors, RefusedInputsLeaveAZeroedRecord) {
  const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  struct Case {
    const char* what;
    const unsigned char* der;
    int len;
    int mode;
    int expect;
  } cases[] = {
      {"not a certificate", garbage, sizeof(garbage), 1, KTO_ASN_ERR_DECODE},
      {"truncated", garbage, 3, 1, KTO_ASN_ERR_DECODE},
      {"no input", nullptr, 0, 1, KTO_ASN_ERR_INVALID_ARGUMENT},
      {"zero length", garbage, 0, 1, KTO_ASN_ERR_INVALID_ARGUMENT},
      {"unknown mode", garbage, sizeof(garbage), 2, KTO_ASN_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record rec(11832);
    EXPECT_EQ(KTO_ExtractCertInfo(0, nullptr, c.der, c.len, c.mode, rec.info()), c.expect);
    EXPECT_EQ(std::count(rec.bytes.begin(), rec.bytes.end(), 0), 11832);
  }
  EXPECT_EQ(KTO_ExtractCertInfo(0, nullptr, garbage, sizeof(garbage), 1, nullptr), KTO_ASN_ERR_INVALID_ARGUMENT);
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(KTO_ExtractRDN(0, nullptr, &text), KTO_ASN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(text, nullptr);
  KTO_Name bad{{sizeof(garbage), const_cast<unsigned char*>(garbage)}};
  EXPECT_EQ(KTO_ExtractRDN(0, &bad, &text), KTO_ASN_ERR_NAME);
}

}  // namespace
