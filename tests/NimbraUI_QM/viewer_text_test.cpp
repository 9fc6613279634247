// The viewer's texts that need no window: the PC time line (UTC + 9), the
// validation flags by issuer kind, the bank name from a test BankCode.tbl,
// the validation of a certificate whose chain is not in the stores, and of
// one of every issuer class under its stored root.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "test_pki.h"
#include "trust_fixture.h"
#include "viewer_text.h"

namespace fs = std::filesystem;

namespace {

TEST(ViewerText, PcTimeIsUtcPlusNine) {
  struct Case {
    std::time_t utc;
    const char* shown;
  };
  const Case cases[] = {
      {1781555400, "2026-06-16 05:30:00"},  // 2026-06-15 20:30:00 UTC: the next day
      {1798761599, "2027-01-01 08:59:59"},  // the last second of 2026 UTC
      {1781481600, "2026-06-15 09:00:00"},  // midnight UTC
  };
  for (const Case& c : cases) EXPECT_EQ(nimui::PcTimeText(c.utc), c.shown) << c.utc;
}

// The validity texts are UTC; the page shows them in the PC time's zone.
TEST(ViewerText, ValidityTimesAreShownInThePcTimesZone) {
  const struct {
    const char* utc;
    const char* shown;
  } cases[] = {
      {"2026-06-15 20:30:00", "2026-06-16 05:30:00"},  // into the next day
      {"2026-12-31 15:00:00", "2027-01-01 00:00:00"},  // into the next year
      {"2024-02-28 18:00:00", "2024-02-29 03:00:00"},  // a leap day
      {"2049-12-31 23:59:59", "2050-01-01 08:59:59"},
      {"", ""},                                        // anything else as it stands
      {"2026-06-15", "2026-06-15"},
      {"2026-06-15 20:30:00Z", "2026-06-15 20:30:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(nimui::KoreanTimeOf(c.utc), c.shown) << c.utc;
  EXPECT_EQ(nimui::KoreanTimeOf(nullptr), "");
  // The details list names the zone, in the page's language; a text it did
  // not convert names none.
  EXPECT_EQ(nimui::ValidityWithZone("2026-06-15 20:30:00", false), "2026-06-16 05:30:00 (KST, UTC+9)");
  EXPECT_EQ(nimui::ValidityWithZone("2026-06-15 20:30:00", true),
            "2026-06-16 05:30:00" + plat::Utf8ToAnsi(" (한국 표준시)"));
  EXPECT_EQ(nimui::ValidityWithZone("2026-06-15", false), "2026-06-15");
  EXPECT_EQ(nimui::ValidityWithZone(nullptr, true), "");
}

TEST(ViewerText, VerifyFlagsByIssuerKind) {
  struct Case {
    int kind;
    int withoutAddress, withAddress;
  };
  // With an address too the CAs' lists (0x04) are asked.
  const Case cases[] = {{0, 0x802C, 0x802C}, {6, 0x10C, 0x10C}, {7, 0x10C, 0x10C}, {1, 0x0C, 0x0C}, {8, 0x0C, 0x0C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(nimui::ViewerVerifyFlags(c.kind, false), c.withoutAddress);
    EXPECT_EQ(nimui::ViewerVerifyFlags(c.kind, true), c.withAddress);
  }
}

class BankName : public ::testing::Test {
 protected:
  void SetUp() override {
    char pf[1024] = "";
    GetProgramFilesDir(pf);
    fs::path file = machine.Host(std::string(pf) + "\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\BankCode.tbl");
    fs::create_directories(file.parent_path());
    // "기업은행" and "국민은행" in CP949.
    std::ofstream(file, std::ios::binary) << "[0003]\r\nname=\xB1\xE2\xBE\xF7\xC0\xBA\xC7\xE0\r\n"
                                          << "[0004]\r\nname=\xB1\xB9\xB9\xCE\xC0\xBA\xC7\xE0\r\n";
  }
  nimbra::test::ScratchMachine machine;
};

TEST_F(BankName, SectionFromTheFourCharactersAfterTheLastParenthesis) {
  struct Case {
    const char* dn;
    int size, result;
    std::string name;
  };
  const std::string ibk = "\xB1\xE2\xBE\xF7\xC0\xBA\xC7\xE0";
  const Case cases[] = {
      {"cn=hong()0003,ou=x,c=KR", 32, 0, ibk},
      {"cn=hong(a)b)00049999,c=KR", 32, 0, "\xB1\xB9\xB9\xCE\xC0\xBA\xC7\xE0"},  // the last ")", four characters
      {"ou=hong()0003,c=KR", 32, 0, ibk},                                      // no cn: the ou
      {"cn=hong()0099,c=KR", 32, 0, ""},                                       // no such section
      {"cn=hong0003,c=KR", 32, -1, "untouched"},
      {"c=KR", 32, -1, "untouched"},
      {"cn=hong()0003,c=KR", 6, 0, ibk.substr(0, 4)},  // cut between characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dn);
    char out[64] = "untouched";
    EXPECT_EQ(GetBankName(c.dn, out, c.size), c.result);
    EXPECT_EQ(std::string(out), c.name);
  }
}

TEST(ViewerVerify, UnknownChainIsReportedWithItsMessage) {
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=Nowhere/CN=Nowhere CA");
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto issued = ca.Issue("/C=KR/O=Nowhere/CN=hong");
  ASSERT_FALSE(issued.der.empty());
  tarvok::OwnedPdu<KTO_Certificate> cert;
  ASSERT_EQ(tarvok::DecodePdu(issued.der, KTO_PDU_CERTIFICATE, cert), 0);
  // openssl agrees that the chain is not trusted without its CA.
  std::string said;
  EXPECT_NE(nimbra::test::RunProgram({"openssl", "verify", issued.cert_pem.string()}, &said), 0) << said;
  char* storage = ZRQV_Get_CertStorage_Root();
  char* npki = ZRQV_Get_NPKI_Root();
  char text[1024] = "left over";
  int kind = VerifyViewedCertificate(storage, npki, cert.get(), nullptr, 0, text);
  EXPECT_TRUE(kind == 1 || kind == 2) << kind;
  EXPECT_NE(std::string(text), "") << "the validation's message is shown";
  EXPECT_NE(std::string(text), "left over");
  char again[1024] = "";
  EXPECT_EQ(VerifyViewedCertificate(storage, npki, cert.get(), "ldap.example:389", 0, again), kind);
  ZRQV_Free(storage);
  ZRQV_Free(npki);
  char none[1024] = "x";
  EXPECT_EQ(VerifyViewedCertificate(nullptr, nullptr, nullptr, nullptr, 0, none), -1);
  EXPECT_STREQ(none, "");
}

// The flags of each issuer kind carry its revocation rules: a certificate of
// every kind under its stored root (with the root's CRL) shows as valid,
// looked up with and without a directory address.
TEST(ViewerVerify, ACertificateOfEveryIssuerClassIsValidUnderItsStoredRoot) {
  char valid[1024] = "";
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, 10123, 0, valid, sizeof valid);
  ASSERT_STRNE(valid, "");
  for (const trusttest::ClassSigner& r : trusttest::GetClassPki().Signers()) {
    SCOPED_TRACE(r.name);
    trusttest::StorageMachine machine;
    auto cert = r.DecodedUser();
    ASSERT_TRUE(cert);
    char* storage = ZRQV_Get_CertStorage_Root();
    char* npki = ZRQV_Get_NPKI_Root();
    char text[1024] = "";
    EXPECT_NE(VerifyViewedCertificate(storage, npki, cert.get(), nullptr, 0, text), 0) << "no root stored yet";
    ASSERT_EQ(r.StoreRootWithCrl(), 0);
    for (const char* address : {static_cast<const char*>(nullptr), "ldap.example:389"}) {
      EXPECT_EQ(VerifyViewedCertificate(storage, npki, cert.get(), address, 0, text), 0) << text;
      EXPECT_STREQ(text, valid);
    }
    ZRQV_Free(storage);
    ZRQV_Free(npki);
  }
}

// Each way a path fails reads on the viewer's page as what happened, in the
// page's language, with the error kind (its red header) for every invalid one.
TEST(ViewerVerify, EachCertificateReadsAsWhatHappenedInThePagesLanguage) {
  const nimbra::test::VerdictPki& pki = nimbra::test::GetVerdictPki();
  ASSERT_EQ(pki.error, "");
  trusttest::StorageMachine machine;
  ASSERT_EQ(trusttest::StoreVerdictPki(pki), 0);
  char* storage = ZRQV_Get_CertStorage_Root();
  char* npki = ZRQV_Get_NPKI_Root();
  const WORD before = ZRQV_GetLanguage();
  for (WORD language : {WORD(1042), WORD(1033)}) {
    ZRQV_SetLanguage(language);
    for (const nimbra::test::Verdict& v : pki.cases) {
      SCOPED_TRACE(v.name + (language == 1042 ? " (Korean)" : " (English)"));
      tarvok::OwnedPdu<KTO_Certificate> cert;
      ASSERT_EQ(tarvok::DecodePdu(v.cert.der, KTO_PDU_CERTIFICATE, cert), 0);
      // The viewer has the certificate alone: no list a signature carried.
      const nimbra::test::Message& m = nimbra::test::MessageOf(v.bare);
      char expected[1024] = "";
      ZRQV_LoadString(language, 0, m.textId, 0, expected, sizeof expected);
      // A directory address the viewer was given changes nothing it says.
      for (const char* address : {static_cast<const char*>(nullptr), "ldap.invalid:389"}) {
        SCOPED_TRACE(address ? address : "no address");
        char text[1024] = "";
        EXPECT_EQ(VerifyViewedCertificate(storage, npki, cert.get(), address, 0, text), m.messageClass);
        EXPECT_STREQ(text, expected);
        EXPECT_NE(std::string(text).find(language == 1042 ? m.korean : m.english), std::string::npos) << text;
      }
    }
  }
  ZRQV_Free(storage);
  ZRQV_Free(npki);
  ZRQV_SetLanguage(before);
}

// A CA its root revoked on a list this machine does not hold, where the one
// list of the root it holds does not cover a CA: a delta list alone, a list
// of end certificates only, one of another distribution point, one of some
// reasons only, one with a critical extension nobody processes. Each CA is
// of an accredited class (no soft fail) and keeps a current list that
// clears its person. Made once per program.
struct CaRow {
  std::string name;
  std::unique_ptr<nimbra::test::TestCa> root;
  std::unique_ptr<nimbra::test::SubCa> ca;
  nimbra::test::IssuedCert person;
  std::vector<uint8_t> rootList, caList;
};
const std::vector<CaRow>& CaRows() {
  static nimbra::test::TempDir dir;
  static const std::vector<CaRow> rows = [] {
    const std::string point = "URI:http://crl.viewer.example/";
    const struct {
      const char *name, *caSubject;
      nimbra::test::CrlExtensions rootList;
    } kinds[] = {
        {"a delta list alone", "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA", {"05", {"2.5.29.27 = critical,ASN1:INTEGER:1"}}},
        {"a list of end certificates only", "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1",
         {"", {"issuingDistributionPoint = critical,@idp", "[idp]", "onlyuser = TRUE"}}},
        {"a list of another distribution point", "/C=KR/O=CrossCert/OU=AccreditedCA/CN=CrossCertCA2",
         {"", {"issuingDistributionPoint = critical,@idp", "[idp]", "fullname = " + point + "dp2"}}},
        {"a list of some reasons only", "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA-TEST",
         {"", {"issuingDistributionPoint = critical,@idp", "[idp]", "onlysomereasons = keyCompromise"}}},
        {"a list with a critical extension nobody processes", "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA-Test Class 1",
         {"", {"1.3.6.1.4.1.55555.7.1 = critical,ASN1:NULL"}}},
    };
    std::vector<CaRow> out;
    int n = 0;
    for (const auto& k : kinds) {
      CaRow r;
      r.name = k.name;
      const std::string i = std::to_string(++n);
      r.root = std::make_unique<nimbra::test::TestCa>(dir.path() / ("root" + i), "/C=KR/O=Viewer/CN=Viewer Root " + i);
      if (!r.root->ok()) break;
      r.ca = std::make_unique<nimbra::test::SubCa>(dir.path() / ("ca" + i), *r.root, k.caSubject);
      r.person = r.ca->ca.Issue("/C=KR/O=Viewer/CN=Viewer Person " + i);
      if (r.ca->cert.der.empty() || r.person.der.empty()) break;
      // The list the machine holds is made first; the one that names the CA is held by no one.
      r.rootList = nimbra::test::MakeCrl(*r.root, {}, k.rootList);
      r.caList = nimbra::test::MakeCrl(r.ca->ca);
      if (r.rootList.empty() || r.caList.empty() || !r.root->Revoke(r.ca->cert)) break;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rows;
}

std::string SubjectDnText(const std::vector<uint8_t>& der) {
  tarvok::OwnedPdu<KTO_Certificate> cert;
  char* text = nullptr;
  std::string out;
  if (tarvok::DecodePdu(der, KTO_PDU_CERTIFICATE, cert) == 0 && KTO_ExtractRDN(0, cert->subject, &text) == 0 && text)
    out = text;
  KTO_MemFree(text);
  return out;
}

// Whatever directory address the viewer is given (it asks none itself), a
// person under such a CA reads as its CA's list not being there to clear
// it, a warning: never "valid".
TEST(ViewerVerify, APersonOfACaWhoseListCannotBeReadIsNeverValid) {
  ASSERT_EQ(CaRows().size(), 5u) << "openssl failed to make the CAs";
  char valid[1024] = "";
  ZRQV_LoadString(ZRQV_GetLanguage(), 0, 10123, 0, valid, sizeof valid);
  for (const CaRow& r : CaRows()) {
    SCOPED_TRACE(r.name);
    trusttest::StorageMachine machine;
    ASSERT_EQ(trusttest::PutToStorage(1, r.root->cert().der), 0);
    ASSERT_EQ(trusttest::PutToStorage(2, r.ca->cert.der), 0);
    ASSERT_EQ(trusttest::PutCrlToStorage(SubjectDnText(r.root->cert().der), r.rootList), 0);
    ASSERT_EQ(trusttest::PutCrlToStorage(SubjectDnText(r.ca->cert.der), r.caList), 0);
    tarvok::OwnedPdu<KTO_Certificate> cert;
    ASSERT_EQ(tarvok::DecodePdu(r.person.der, KTO_PDU_CERTIFICATE, cert), 0);
    char* storage = ZRQV_Get_CertStorage_Root();
    char* npki = ZRQV_Get_NPKI_Root();
    for (const char* address : {static_cast<const char*>(nullptr), "ldap.invalid:389"}) {
      SCOPED_TRACE(address ? address : "no address");
      char text[1024] = "";
      EXPECT_EQ(VerifyViewedCertificate(storage, npki, cert.get(), address, 0, text), 1) << text;
      EXPECT_STRNE(text, valid);
    }
    ZRQV_Free(storage);
    ZRQV_Free(npki);
    // The sheet a person opens from a dialog with a directory address says the same.
    plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
    std::string general;
    op.OnSheetPage(3064, [&](plat::testop::Win& w) {
      general = w.Text(3071);
      w.Click(IDOK);
    });
    KTO_BIN der{uint32_t(r.person.der.size()), const_cast<uint8_t*>(r.person.der.data())};
    EXPECT_EQ(ZRGUI_Show_Certificate(ZRQV_GetLanguage(), 0, &der, "ldap.invalid:389", 0), 0);
    EXPECT_NE(general, "") << "the sheet was shown";
    EXPECT_EQ(general.find(valid), std::string::npos) << general;
  }
}

}  // namespace

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(ViewerText, AuthorityKeyRowAddsTheIssuerAndSerialLines) {
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca(tmp.path() / "ca", "/C=KR/O=Nowhere/CN=Nowhere CA");
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto full = ca.Issue("/C=KR/CN=hong", {.extensions = {"authorityKeyIdentifier = keyid:always,issuer:always"}});
  auto plain = ca.Issue("/C=KR/CN=kim", {.extensions = {"authorityKeyIdentifier = keyid:always"}});
  ASSERT_FALSE(full.der.empty());
  ASSERT_FALSE(plain.der.empty());
  std::string serial;
  ASSERT_EQ(nimbra::test::RunProgram({"openssl", "x509", "-in", ca.cert().cert_pem.string(), "-noout", "-serial"},
                                     &serial),
            0);
  serial = Lower(serial.substr(serial.find('=') + 1));
  while (!serial.empty() && std::isspace(static_cast<unsigned char>(serial.back()))) serial.pop_back();

  auto row = [](const nimbra::test::IssuedCert& c, int size) {
    KTO_BIN der{uint32_t(c.der.size()), const_cast<uint8_t*>(c.der.data())};
    std::string out(size_t(size), '\0');
    BuildAuthorityKeyText(&der, out.data(), size);
    return std::string(out.c_str());
  };
  const std::string keyOnly = row(plain, 4096);
  ASSERT_FALSE(keyOnly.empty());
  EXPECT_EQ(keyOnly.find('\n'), std::string::npos) << keyOnly;
  const std::string all = row(full, 4096);
  const size_t issuerAt = all.find("\r\n[IssuerDN] "), serialAt = all.find("\r\n[Serial] ");
  ASSERT_NE(issuerAt, std::string::npos) << all;
  ASSERT_NE(serialAt, std::string::npos) << all;
  EXPECT_LT(issuerAt, serialAt);
  EXPECT_NE(all.substr(issuerAt).find("Nowhere CA"), std::string::npos) << all;
  EXPECT_EQ(all.substr(serialAt + 11), serial);
  EXPECT_EQ(row(full, 9), all.substr(0, 8)) << "cut to the buffer";

  char untouched[16] = "as it was";
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01};
  KTO_BIN bad{sizeof junk, const_cast<uint8_t*>(junk)};
  BuildAuthorityKeyText(&bad, untouched, sizeof untouched);
  EXPECT_STREQ(untouched, "as it was");
}

}  // namespace
