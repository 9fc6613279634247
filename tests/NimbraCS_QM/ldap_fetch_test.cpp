// QV_GetCertFromLdap against a real slapd of the test's own: a user's
// certificate (userCertificate;binary) back as PEM that openssl reads, and a
// trust list signed with openssl cms by a CA the root store holds, imported.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <tarvok/certinfo.h>
#include <tarvok/ctl.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "trust_fixture.h"

namespace {

using namespace trusttest;

// The same name in two spellings: the slash form runs from country to common name and makes the
// CA, while the comma form runs the other way and is the name the CRL is stored under.
const char kRootSubject[] = "/C=KR/O=KISA/OU=Korea Certification Authority Central/CN=KISA RootCA 1";
const char kRootDn[] = "cn=KISA RootCA 1,ou=Korea Certification Authority Central,o=KISA,c=KR";

// Five parties with fixed parts: root is stored and issues the accepted signer, stranger is never
// stored, users issues the directory user and the two roots to be listed, and copier issues the
// look-alike signer. The listed roots start outside the store, so finding one there later proves
// an import.
struct LdapPki {
  TestCa root{PkiDir("ldaproot"), kRootSubject};
  TestCa stranger{PkiDir("ldapstranger"), "/C=KR/O=Other/CN=Other Root"};
  TestCa users{PkiDir("ldapusers"), "/C=KR/O=Dir/CN=Dir CA"};
  TestCa copier{PkiDir("ldapcopier"), "/C=KR/O=Copier/CN=Copier Root"};
  // lookAlike carries the stored signer's subject and serial on a key of its own.
  IssuedCert signer, strangerSigner, user, listedA, listedB, lookAlike;
  std::vector<uint8_t> crl;
  LdapPki() {
    IssueOptions ca;
    ca.ca = true;
    IssueOptions signerSerial = ca;
    // A fixed serial lets two CAs issue certificates that agree in subject and serial and differ
    // in issuer and key, which is the pair the look-alike test needs.
    signerSerial.serial = "5A5A";
    signer = root.Issue("/C=KR/O=KISA/CN=List Signer", signerSerial);
    lookAlike = copier.Issue("/C=KR/O=KISA/CN=List Signer", signerSerial);
    strangerSigner = stranger.Issue("/C=KR/O=Other/CN=List Signer", ca);
    user = users.Issue("/C=KR/O=Dir/CN=Park");
    listedA = users.Issue("/C=KR/O=Dir/CN=Listed Root A", ca);
    listedB = users.Issue("/C=KR/O=Dir/CN=Listed Root B", ca);
    crl = MakeCrl(root);
  }
};
// The keys and certificates are made once, on first use, and shared by every test of the process.
// The object is never deleted, so tests must treat it as read-only; whatever a test changes
// belongs in its own machine, directory or session.
LdapPki& Pki() {
  static LdapPki* p = new LdapPki;
  return *p;
}

struct CertFields {
  std::string subject, serial;
};
// The subject and serial are taken as KTO_ExtractCertInfo writes them, so the pairs a page sends
// and the lookups in the store use one spelling.
CertFields FieldsOf(const std::vector<uint8_t>& der) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  EXPECT_EQ(0, KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, info.get()));
  return {info->subjectDN, info->serial};
}

class LdapFetch : public ::testing::Test {
 protected:
  // The order matters: the storage has to exist before certificates go in, and the root, the
  // signer and the root's CRL are in place before any list is fetched. The directory comes last
  // and offers the same two listed roots twice, once signed by the stored signer and once by the
  // stranger's.
  void SetUp() override {
    ASSERT_TRUE(p_.root.ok() && p_.stranger.ok() && p_.users.ok());
    // Issuing does not stop the run when it fails, so empty encodings are caught here and not as a
    // puzzling failure further on.
    ASSERT_FALSE(p_.signer.der.empty() || p_.user.der.empty() || p_.listedB.der.empty() || p_.crl.empty());
    memset(s_.get(), 0, sizeof *s_);
    MakeStorage(machine_);
    ASSERT_EQ(0, PutToStorage(1, p_.root.cert().der));
    ASSERT_EQ(0, PutToStorage(1, p_.signer.der));
    // The deleter carries the PDU type, since the decoded list has to be freed as the type it was
    // decoded as.
    tarvok::OwnedPdu<KTO_CertificateList> crl{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE_LIST}};
    ASSERT_EQ(0, tarvok::DecodePdu(p_.crl, KTO_PDU_CERTIFICATE_LIST, crl));
    char* storage = ZRQV_Get_CertStorage_Root();
    ASSERT_EQ(0, KTO_PutCrlToStorage(storage, kRootDn, crl.get()));
    ZRQV_Free(storage);

    ASSERT_TRUE(dir_.Start());
    // The organisation is added first because LDAP takes an entry only below a parent that exists.
    ASSERT_TRUE(dir_.AddOrganization("Dir"));
    ASSERT_TRUE(dir_.AddEntry("cn=Park,o=Dir,c=KR", "Park", {{"userCertificate;binary", p_.user.der}}));
    ASSERT_TRUE(dir_.AddEntry("cn=Trust,o=Dir,c=KR", "Trust", {{"certificateTrustList", SignedList(p_.signer)}}));
    ASSERT_TRUE(
        dir_.AddEntry("cn=Forged,o=Dir,c=KR", "Forged", {{"certificateTrustList", SignedList(p_.strangerSigner)}}));
  }
  // A trust list of the two listed roots, valid now, signed by openssl cms.
  std::vector<uint8_t> SignedList(const IssuedCert& by) {
    KTO_BIN_LIST* roots = nullptr;
    for (const IssuedCert* c : {&p_.listedA, &p_.listedB}) {
      KTO_BIN b = View(c->der);
      KTO_BIN_LIST_Add(&roots, &b);
    }
    tarvok::OwnedBin body;
    const int64_t now = time(nullptr);
    // The list is valid from an hour ago to a day ahead, so a small clock difference or a slow run
    // does not put it out of date.
    EXPECT_EQ(0, KTO_CTL_Encode(body.get(), now - 3600, now + 86400, roots));
    KTO_BIN_LIST_Free(roots);
    // The counter gives ctl1.der, ctl2.der and so on, so each list has a file of its own; body.der
    // is written afresh for every list.
    const fs::path in = tmp_.path() / "body.der", out = tmp_.path() / ("ctl" + std::to_string(++lists_) + ".der");
    WriteText(in, std::string(body.view().begin(), body.view().end()));
    // -nodetach keeps the list inside the signed message, and -binary stops openssl from
    // translating line ends, which would damage DER content.
    EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-econtent_type",
                                           KTO_CTL_OID, "-in", in.string(), "-signer", by.cert_pem.string(), "-inkey",
                                           by.key_pem.string(), "-outform", "DER", "-out", out.string()}));
    return nimbra::test::ReadBytes(out);
  }
  // QV_GetCertFromLdap's answer text, or "" with rc -1.
  std::string Fetch(const std::string& filter, std::string attributes, int* rc) {
    // The call takes writable char pointers, so each argument gets a local copy that can be passed
    // with data().
    std::string server = dir_.Server(), base = "o=Dir,c=KR", classes = filter;
    char* out = nullptr;
    int outLen = 0;
    *rc = QV_GetCertFromLdap(s_.get(), server.data(), base.data(), classes.data(), attributes.data(), &out, &outLen);
    // The answer's length comes from outLen and not from a terminator, and the block is handed
    // back with KTO_MemFree once copied.
    std::string text = out ? std::string(out, size_t(outLen)) : "";
    if (out) KTO_MemFree(out);
    return text;
  }
  // A hit on subject and serial is not enough: the stored bytes must equal this certificate, so
  // another certificate under the same name does not count.
  bool InRootStore(const IssuedCert& c) {
    const CertFields f = FieldsOf(c.der);
    char* storage = ZRQV_Get_CertStorage_Root();
    tarvok::OwnedBin out;
    const bool found = KTO_GetCertificateFromStorageEx(storage, 1, f.subject.c_str(), f.serial.c_str(), out.get()) == 0 &&
                       Bytes(*out.get()) == c.der;
    ZRQV_Free(storage);
    return found;
  }
  // Appended to the attribute name, this gives
  // "certificateTrustList;subjectA:serialA;subjectB:serialB", which tells the call which roots the
  // page wants.
  std::string ListPairs() {
    std::string pairs;
    for (const IssuedCert* c : {&p_.listedA, &p_.listedB}) {
      const CertFields f = FieldsOf(c->der);
      pairs += ";" + f.subject + ":" + f.serial;
    }
    return pairs;
  }

  LdapPki& p_ = Pki();
  nimbra::test::ScratchMachine machine_{HighMachine()};
  nimbra::test::TempDir tmp_;
  Directory dir_;
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  int lists_ = 0;
};

TEST_F(LdapFetch, AUsersCertificateComesBackAsPemThatOpensslReads) {
  int rc = 0;
  const std::string pem = Fetch("cn=Park", "userCertificate;binary", &rc);
  ASSERT_EQ(0, rc) << s_->szErrMsg;
  const fs::path in = tmp_.path() / "park.pem", der = tmp_.path() / "park.der";
  WriteText(in, pem);
  // openssl turns the PEM back into DER, so the comparison is byte for byte and does not depend on
  // line breaks or the PEM header.
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "x509", "-in", in.string(), "-outform", "DER", "-out", der.string()}));
  EXPECT_EQ(p_.user.der, nimbra::test::ReadBytes(der));

  // A name the directory does not hold gives -1 with code -2011 and no text, apart from the -2012
  // of a list that is refused.
  EXPECT_EQ("", Fetch("cn=Nobody", "userCertificate;binary", &rc));
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(-2011, s_->nErrCode);
}

TEST_F(LdapFetch, ASignedTrustListsRootsAreImportedOnce) {
  int rc = 0;
  // The forged list has to be tried while the listed roots are still absent. Once they are stored
  // the same request answers "OK", as the last step shows, and would prove nothing about the
  // signer.
  EXPECT_EQ("", Fetch("cn=Forged", "certificateTrustList" + ListPairs(), &rc)) << "a signer outside the root store";
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(-2012, s_->nErrCode);
  EXPECT_FALSE(InRootStore(p_.listedA));

  EXPECT_EQ("OK", Fetch("cn=Trust", "certificateTrustList" + ListPairs(), &rc)) << s_->szErrMsg;
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(InRootStore(p_.listedA));
  EXPECT_TRUE(InRootStore(p_.listedB));
  // Now every listed root is stored: the forged list is not even fetched.
  EXPECT_EQ("OK", Fetch("cn=Forged", "certificateTrustList" + ListPairs(), &rc));
}

}  // namespace

namespace {

// A page names the directory: a list signed by a certificate that copies the
// stored signer's subject and serial, under another root the machine holds,
// adds no root and is answered as a failure.
TEST_F(LdapFetch, AListUnderACopyOfTheSignersNameAddsNoRoot) {
  ASSERT_FALSE(p_.lookAlike.der.empty());
  // The copier's root is stored as well, so the look-alike signer does chain to a root the machine
  // holds. The refusal therefore cannot be put down to an unknown root.
  ASSERT_EQ(0, PutToStorage(1, p_.copier.cert().der));
  ASSERT_TRUE(dir_.AddEntry("cn=Copy,o=Dir,c=KR", "Copy", {{"certificateTrustList", SignedList(p_.lookAlike)}}));
  int rc = 0;
  EXPECT_EQ("", Fetch("cn=Copy", "certificateTrustList" + ListPairs(), &rc));
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(-2012, s_->nErrCode);
  // Code -2012 also answers the stranger's list, so the inner code in the message is checked to
  // show that the signer was the reason.
  EXPECT_NE(std::string(s_->szErrMsg).find("[Error Code] " + std::to_string(KTO_CTL_ERR_SIGNER)), std::string::npos)
      << s_->szErrMsg;
  EXPECT_FALSE(InRootStore(p_.listedA));
  EXPECT_FALSE(InRootStore(p_.listedB));
}

}  // namespace
