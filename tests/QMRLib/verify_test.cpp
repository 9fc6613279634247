// Signed mail: `openssl cms -sign -nodetach` under a test CA (good, tampered,
// another CA, self-signed), the signer's record, the sender store checked with
// md5sum of the subject text (filed only for a genuine signer that names the
// sender), and path validation against `openssl verify` and for a signer of
// every issuer class under its stored root.
#include <gtest/gtest.h>

#include <OskelPKIX_QM.h>
#include <oskel/cms.h>
#include <oskel/store.h>
#include <QMRLib.h>
#include <machine_fixture.h>
#include <plat/test_operator.h>
#include <test_pki.h>
#include <trust_fixture.h>
#include <write_fault.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qmjSmime/verify.h"
#include "qmjUtil/mime_codec.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;
using qmrtest::Bytes;
using qmrtest::B64;
using nimbra::test::ReadText;

const std::string kContent = "Content-Type: text/plain\r\n\r\nSigned words.\r\n";


using Obj = qmrtest::SmimeObj;

nimbra::test::IssueOptions Naming(const std::string& email) {
  nimbra::test::IssueOptions o;
  o.extensions = {"subjectAltName = email:" + email};
  return o;
}

// One CA with three senders (two of them one@mail.test's certificates), a
// second CA with one, and a self-signed one@mail.test; made once per run.
struct SenderPki {
  SenderPki() {
    ca = std::make_unique<nimbra::test::TestCa>(dir.path() / "ca", "/C=KR/O=Test/CN=Mail CA");
    other = std::make_unique<nimbra::test::TestCa>(dir.path() / "other", "/C=KR/O=Elsewhere/CN=Other CA");
    self = std::make_unique<nimbra::test::TestCa>(dir.path() / "self",
                                                  "/C=KR/O=Test/CN=Sender One/emailAddress=one@mail.test");
    sender = ca->Issue("/C=KR/O=Test/CN=Sender One", Naming("one@mail.test"));
    sender2 = ca->Issue("/C=KR/O=Test/CN=Sender One Renewed", Naming("one@mail.test"));
    alice = ca->Issue("/C=KR/O=Test/CN=Alice", Naming("alice@mail.test"));
    stranger = other->Issue("/C=KR/O=Elsewhere/CN=Stranger", Naming("one@mail.test"));
  }
  // The DER SignedData of the content, signed by a certificate.
  Bytes Sign(const nimbra::test::IssuedCert& who, const std::string& content = kContent) {
    fs::path in = dir.path() / "content", out = dir.path() / "signed.der";
    std::ofstream(in, std::ios::binary) << content;
    EXPECT_EQ(RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-in", in.string(), "-signer",
                          who.cert_pem.string(), "-inkey", who.key_pem.string(), "-outform", "DER", "-out",
                          out.string()}),
              0);
    return nimbra::test::ReadBytes(out);
  }
  nimbra::test::TempDir dir;
  std::unique_ptr<nimbra::test::TestCa> ca, other, self;
  nimbra::test::IssuedCert sender, sender2, alice, stranger;
};
SenderPki& GetSenderPki() {
  static SenderPki pki;
  return pki;
}

class Verify : public ::testing::Test {
 protected:
  Verify() : machine(Spec()) {}
  static nimbra::test::MachineSpec Spec() {
    nimbra::test::MachineSpec s;
    s.integrity = plat::kIntegrityHigh;  // the sender store lies under Program Files
    return s;
  }
  Obj Mail(const std::string& from, const std::string& extra_headers = "") {
    std::string text = "From: " + from + "\r\n" + extra_headers + "Content-Type: application/pkcs7-mime\r\n\r\nbody\r\n";
    Obj obj(qmjSMIME_createSmimeObj(text.c_str(), 0));
    obj->From = from;
    return obj;
  }
  KTO_CERT_INFO Info(const Bytes& der) {
    KTO_CERT_INFO info{};
    EXPECT_EQ(qmjSMIME_ExtractCertInfo(der.data(), int(der.size()), nullptr, &info), 0);
    return info;
  }
  // The store's folder for a subject text, named as md5sum names its digest.
  fs::path CertFolder(const std::string& subject) {
    std::ofstream(tmp.path() / "subject", std::ios::binary) << subject;
    std::string out;
    EXPECT_EQ(RunProgram({"md5sum", (tmp.path() / "subject").string()}, &out), 0);
    return machine.Host(qmj::SenderStoreFolder() + "\\" + out.substr(0, 32));
  }
  fs::path Index() { return machine.Host(qmj::SenderStoreFolder() + "\\mail_dn.map"); }
  // The mail CA as a trusted root of the machine's certificate store.
  void TrustMailCa() {
    fs::create_directories(machine.Host("C:\\Program Files\\Brenmoor"));
    Bytes ca = GetSenderPki().ca->cert().der;
    KTO_BIN b{uint32_t(ca.size()), ca.data()};
    void* p = nullptr;
    ASSERT_EQ(KTO_ASN_DecodePDU(&p, &b, KTO_PDU_CERTIFICATE), 0);
    EXPECT_EQ(KTO_PutCertificateToStorage("C:\\Program Files\\Brenmoor\\CertStorage", 1,
                                          static_cast<KTO_Certificate*>(p)),
              0);
    KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE);
  }
  std::string Filed(const char* section, const char* email) {
    char value[1024] = {};
    GetPrivateProfileStringA(section, email, "", value, sizeof value,
                             (qmj::SenderStoreFolder() + "\\mail_dn.map").c_str());
    return value;
  }

  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
};

TEST_F(Verify, AGoodSignatureRecordsTheSignerAndFilesAGenuineSender) {
  SenderPki& pki = GetSenderPki();
  TrustMailCa();
  Obj obj = Mail("\"One\" <one@mail.test>");
  std::string content = qmj::VerifySignedMessage(*obj, B64(pki.Sign(pki.sender)), true);
  EXPECT_EQ(content, kContent);
  EXPECT_EQ(obj->Result, 0);
  EXPECT_TRUE(obj->MessageType & SIGNED);
  KTO_CERT_INFO info = Info(pki.sender.der);
  ASSERT_EQ(obj->SignerInfos.size(), 1u);
  EXPECT_STREQ(obj->SignerInfos[0].Issuer, info.issuerDN);
  EXPECT_STREQ(obj->SignerInfos[0].Serial, info.serial);
  EXPECT_EQ(Bytes(obj->SignerInfos[0].Cert.get(), obj->SignerInfos[0].Cert.get() + obj->SignerInfos[0].CertLen),
            pki.sender.der);
  // The index names the sender under the issuer's CN; the certificate lies in the digest folder.
  EXPECT_EQ(Filed("Mail CA", "one@mail.test"), info.subjectDN);
  const fs::path folder = CertFolder(info.subjectDN);
  EXPECT_EQ(nimbra::test::ReadBytes(folder / "SignCert.der"), pki.sender.der);

  // A later genuine certificate of the same sender and issuer replaces the entry.
  Obj again = Mail("<one@mail.test>");
  EXPECT_EQ(qmj::VerifySignedMessage(*again, B64(pki.Sign(pki.sender2)), true), kContent);
  KTO_CERT_INFO renewed = Info(pki.sender2.der);
  EXPECT_EQ(Filed("Mail CA", "one@mail.test"), renewed.subjectDN);
  EXPECT_EQ(nimbra::test::ReadBytes(CertFolder(renewed.subjectDN) / "SignCert.der"), pki.sender2.der);
}

// Only a signature that verifies, by a signer whose path validates to a
// trusted root and whose certificate names the From address, is filed; none
// of the others replaces the genuine entry either.
TEST_F(Verify, NoSignerButAGenuineOneIsFiledForTheSender) {
  SenderPki& pki = GetSenderPki();
  TrustMailCa();
  Obj genuine = Mail("<one@mail.test>");
  EXPECT_EQ(qmj::VerifySignedMessage(*genuine, B64(pki.Sign(pki.sender)), true), kContent);
  const std::string index_before = ReadText(Index());
  const std::string filed = Filed("Mail CA", "one@mail.test");
  ASSERT_FALSE(filed.empty());

  Bytes tampered = pki.Sign(pki.sender2);
  auto at = std::search(tampered.begin(), tampered.end(), kContent.begin(), kContent.end());
  ASSERT_NE(at, tampered.end());
  at[kContent.find("words")] = 'W';
  const struct {
    const char* why;
    const char* from;
    const nimbra::test::IssuedCert* signer;
    const Bytes* der;  // the signed data when not the signer's good one
    int result;        // 0, or any failure (-1)
  } cases[] = {
      {"bob's mail signed by alice", "<bob@mail.test>", &pki.alice, nullptr, 0},
      {"one's mail signed by alice", "<one@mail.test>", &pki.alice, nullptr, 0},
      {"a signature that fails", "<one@mail.test>", &pki.sender2, &tampered, -1},
      {"a signer under an untrusted CA", "<one@mail.test>", &pki.stranger, nullptr, 0},
      {"a self-signed signer naming the sender", "<one@mail.test>", &pki.self->cert(), nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Obj obj = Mail(c.from);
    const Bytes der = c.der ? *c.der : pki.Sign(*c.signer);
    EXPECT_FALSE(qmj::VerifySignedMessage(*obj, B64(der), true).empty());
    if (c.result == 0) {
      EXPECT_EQ(obj->Result, 0);
    } else {
      EXPECT_NE(obj->Result, 0);
    }
    EXPECT_EQ(obj->SignerInfos.size(), 1u);  // recorded all the same
    EXPECT_EQ(Filed("Mail CA", "bob@mail.test"), "");
    EXPECT_EQ(ReadText(Index()), index_before);
    EXPECT_FALSE(fs::exists(CertFolder(Info(c.signer->der).subjectDN)));
  }
}

TEST(VerifySigner, ACertificateNamesAnAddressInItsAltNamesOrSubject) {
  SenderPki& pki = GetSenderPki();
  auto bin = [](const Bytes& der) { return KTO_BIN{uint32_t(der.size()), const_cast<uint8_t*>(der.data())}; };
  const struct {
    const Bytes* der;
    const char* email;
    bool named;
  } cases[] = {
      {&pki.sender.der, "one@mail.test", true},          // subject alternative name
      {&pki.self->cert().der, "one@mail.test", true},   // subject emailAddress
      {&pki.sender.der, "one@MAIL.test", true},          // the domain's case does not count
      {&pki.sender.der, "bob@mail.test", false},
      {&pki.sender.der, "one@mail.test.evil", false},
      {&pki.sender.der, "", false},
      {&pki.ca->cert().der, "one@mail.test", false},     // names no address at all
  };
  for (const auto& c : cases)
    EXPECT_EQ(qmj::CertNamesAddress(bin(*c.der), c.email), c.named) << c.email;
  const Bytes junk(20, 0x30);
  EXPECT_FALSE(qmj::CertNamesAddress(bin(junk), "one@mail.test"));
}

TEST_F(Verify, ATamperedSignatureStillShowsItsContentAndItsSigner) {
  SenderPki& pki = GetSenderPki();
  Bytes der = pki.Sign(pki.sender);
  auto at = std::search(der.begin(), der.end(), kContent.begin(), kContent.end());
  ASSERT_NE(at, der.end());
  at[kContent.find("words")] = 'W';
  Obj obj = Mail("<one@mail.test>");
  std::string content = qmj::VerifySignedMessage(*obj, B64(der), true);
  EXPECT_EQ(content, std::string(kContent).replace(kContent.find("words"), 1, "W"));
  EXPECT_EQ(obj->Result, KTO_CMS_ERR_SIGNATURE);
  char* reason = qmjSMIME_GetErrReason(obj->Result, 1);
  ASSERT_NE(reason, nullptr);
  EXPECT_STREQ(reason, "Failed to Verify Signature Data");
  qmjSMIME_free(reason);
  EXPECT_EQ(obj->SignerInfos.size(), 1u);
  // Bytes that are no signed data give nothing.
  Obj junk = Mail("<one@mail.test>");
  EXPECT_EQ(qmj::VerifySignedMessage(*junk, B64(Bytes(40, 7)), true), "");
  EXPECT_NE(junk->Result, 0);
  EXPECT_TRUE(junk->SignerInfos.empty());
}

// A certificate that cannot be written is not named by the index: the earlier
// entry and its certificate stay as they were, and the mail still verifies.
TEST_F(Verify, ASenderCertificateThatCannotBeWrittenIsNotIndexed) {
  SenderPki& pki = GetSenderPki();
  TrustMailCa();
  Obj first = Mail("<one@mail.test>");
  ASSERT_EQ(qmj::VerifySignedMessage(*first, B64(pki.Sign(pki.sender)), true), kContent);
  const KTO_CERT_INFO info = Info(pki.sender.der), renewed = Info(pki.sender2.der);
  const std::string index_before = nimbra::test::ReadText(Index());
  const Bytes signed_again = pki.Sign(pki.sender2);
  {
    nimbra::test::ScopedWriteFault full({0, -1, true});
    Obj again = Mail("<one@mail.test>");
    EXPECT_EQ(qmj::VerifySignedMessage(*again, B64(signed_again), true), kContent);
    EXPECT_EQ(again->Result, 0);
  }
  EXPECT_EQ(nimbra::test::ReadText(Index()), index_before);
  EXPECT_EQ(Filed("Mail CA", "one@mail.test"), info.subjectDN);
  EXPECT_EQ(nimbra::test::ReadBytes(CertFolder(info.subjectDN) / "SignCert.der"), pki.sender.der);
  EXPECT_FALSE(fs::exists(CertFolder(renewed.subjectDN) / "SignCert.der"));
}

TEST_F(Verify, IndexEntriesThatTheFileCouldNotHoldAreNotWritten) {
  SenderPki& pki = GetSenderPki();
  const Bytes signed_der = pki.Sign(pki.sender);
  for (const char* from : {"<a=b@mail.test>", "<[x]@mail.test>", "<one@mail.test\r\n[Mail CA]\r\nx=y>",
                           "a\nb@mail.test"}) {
    Obj obj = Mail("x");
    obj->From = from;
    EXPECT_EQ(qmj::VerifySignedMessage(*obj, B64(signed_der), true), kContent) << from;
    EXPECT_FALSE(fs::exists(Index())) << from;
  }
}

TEST_F(Verify, TheCertVerifyRequestReadsItsTwoParameters) {
  struct Case {
    const char* header;
    bool present;
    int type;
    const char* value;  // null: none
  } cases[] = {
      {"X-QMJ_CERTVERIFY: x; type=3; value=abc\r\n", true, 3, "abc"},
      {"X-QMJ_CERTVERIFY: x; type=7\r\n", true, 7, nullptr},
      {"X-QMJ_CERTVERIFY: x; Type=7; VALUE=abc\r\n", true, 0, nullptr},  // names match case-sensitively
      {"X-Other: x; type=3\r\n", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    std::string text = std::string("From: a\r\n") + c.header + "\r\nbody\r\n";
    qmj::CMimeEntity headers;
    headers.ParseOneLevel(text.c_str());
    auto req = qmj::ReadCertVerifyRequest(headers);
    ASSERT_EQ(bool(req), c.present) << c.header;
    if (!req) continue;
    EXPECT_EQ(req->Type, c.type) << c.header;
    if (c.value) {
      EXPECT_STREQ(req->Value.get(), c.value) << c.header;
    } else {
      EXPECT_EQ(req->Value, nullptr) << c.header;
    }
  }
}

TEST_F(Verify, VerifySignRecordsTheSignerWithoutTheStore) {
  SenderPki& pki = GetSenderPki();
  plat::testop::Operator op({.on_failure = PLAT_GTEST_FAILURE});
  Obj obj = Mail("<one@mail.test>");
  const std::string b64 = B64(pki.Sign(pki.sender));
  char* content = nullptr;
  EXPECT_EQ(qmjSMIME_VerifySign(obj.get(), int(b64.size()), b64.c_str(), &content), 0);
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(std::string(content), kContent);
  qmjSMIME_free(content);
  EXPECT_EQ(obj->Result, 0);
  EXPECT_TRUE(obj->MessageType & SIGNED);
  EXPECT_EQ(obj->SignerInfos.size(), 1u);
  EXPECT_FALSE(fs::exists(Index()));
}

TEST(VerifyCertOptions, ByCaTypeAndMode) {
  // Issuers of types 0 and 6 keep the store's callbacks, where their roots
  // are found; with the mode set too the CAs' lists (0x04) are asked.
  for (bool mode : {true, false}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(qmj::VerifyCertOptions(0, mode), 0x2C);
    EXPECT_EQ(qmj::VerifyCertOptions(6, mode), 0x0C);
    EXPECT_EQ(qmj::VerifyCertOptions(7, mode), 0x0C);
    EXPECT_EQ(qmj::VerifyCertOptions(1, mode), 0xC);
    EXPECT_EQ(qmj::VerifyCertOptions(9, mode), 0xC);
  }
}

// A certificate of a CA the stores do not hold: openssl verify (with the
// mail CA as its only anchor) and the path validation both refuse it, and
// the message of the result fills the caller's buffer.
TEST_F(Verify, VerifyCertRefusesWhatOpensslVerifyRefuses) {
  SenderPki& pki = GetSenderPki();
  TrustMailCa();
  EXPECT_NE(RunProgram({"openssl", "verify", "-CAfile", pki.ca->cert().cert_pem.string(),
                        pki.stranger.cert_pem.string()}),
            0);
  auto verify = [](Bytes der, char* message) {
    KTO_BIN b{uint32_t(der.size()), der.data()};
    void* p = nullptr;
    EXPECT_EQ(KTO_ASN_DecodePDU(&p, &b, KTO_PDU_CERTIFICATE), 0);
    int rc = qmjSMIME_VerifyCert(static_cast<KTO_Certificate*>(p), 1, 0, message);
    KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE);
    return rc;
  };
  char message[1024] = "untouched";
  EXPECT_NE(verify(pki.stranger.der, message), 0);
  EXPECT_STRNE(message, "untouched");
  // What openssl verify accepts, the path validation accepts too.
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", pki.ca->cert().cert_pem.string(),
                        pki.sender.cert_pem.string()}),
            0);
  char accepted[1024] = "untouched";
  EXPECT_EQ(verify(pki.sender.der, accepted), 0);
  EXPECT_STREQ(accepted, "untouched");
  EXPECT_EQ(qmjSMIME_VerifyCert(nullptr, 1, 0, nullptr), -1);
}

// The front ends' check of a signer: whatever the issuer's class adds to the
// flags, a signer under its stored root (and the root's CRL) is trusted.
TEST(VerifyCert, ASignerOfEveryIssuerClassIsTrustedUnderItsStoredRoot) {
  for (const trusttest::ClassSigner& r : trusttest::GetClassPki().Signers()) {
    SCOPED_TRACE(r.name);
    trusttest::StorageMachine machine;
    auto cert = r.DecodedUser();
    ASSERT_TRUE(cert);
    char message[1024] = "";
    EXPECT_NE(qmjSMIME_VerifyCert(cert.get(), 1, 0, message), 0) << "no root stored yet";
    ASSERT_EQ(r.StoreRootWithCrl(), 0);
    for (int mode : {1, 0}) {
      std::strcpy(message, "untouched");
      EXPECT_EQ(qmjSMIME_VerifyCert(cert.get(), mode, 0, message), 0) << mode << ": " << message;
      EXPECT_STREQ(message, "untouched");
    }
  }
}

}  // namespace
