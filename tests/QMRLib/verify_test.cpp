// Signed mail: `openssl cms -sign -nodetach` under a test CA (good, tampered,
// another CA), the signer's record, the sender store checked with md5sum of
// the subject text, and path validation against `openssl verify`.
#include <gtest/gtest.h>

#include <OskelPKIX_QM.h>
#include <QMRLib.h>
#include <machine_fixture.h>
#include <plat/test_operator.h>
#include <test_pki.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qmjSmime/verify.h"
#include "qmjUtil/mime_codec.h"

namespace {

namespace fs = std::filesystem;
using nimbra::test::RunProgram;
using Bytes = std::vector<uint8_t>;

const std::string kContent = "Content-Type: text/plain\r\n\r\nSigned words.\r\n";

Bytes ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
std::string Text(const fs::path& p) {
  Bytes b = ReadAll(p);
  return std::string(b.begin(), b.end());
}

struct ObjDeleter {
  void operator()(CSMIME* p) const { qmjSMIME_destroySmimeObj(p); }
};
using Obj = std::unique_ptr<CSMIME, ObjDeleter>;

// One CA with two senders, a second CA with one, made once per run.
struct Pki {
  Pki() {
    ca = std::make_unique<nimbra::test::TestCa>(dir.path() / "ca", "/C=KR/O=Test/CN=Mail CA");
    other = std::make_unique<nimbra::test::TestCa>(dir.path() / "other", "/C=KR/O=Elsewhere/CN=Other CA");
    sender = ca->Issue("/C=KR/O=Test/CN=Sender One");
    sender2 = ca->Issue("/C=KR/O=Test/CN=Sender Two");
    stranger = other->Issue("/C=KR/O=Elsewhere/CN=Stranger");
  }
  // The DER SignedData of the content, signed by a certificate.
  Bytes Sign(const nimbra::test::IssuedCert& who, const std::string& content = kContent) {
    fs::path in = dir.path() / "content", out = dir.path() / "signed.der";
    std::ofstream(in, std::ios::binary) << content;
    EXPECT_EQ(RunProgram({"openssl", "cms", "-sign", "-nodetach", "-binary", "-in", in.string(), "-signer",
                          who.cert_pem.string(), "-inkey", who.key_pem.string(), "-outform", "DER", "-out",
                          out.string()}),
              0);
    return ReadAll(out);
  }
  nimbra::test::TempDir dir;
  std::unique_ptr<nimbra::test::TestCa> ca, other;
  nimbra::test::IssuedCert sender, sender2, stranger;
};
Pki& GetPki() {
  static Pki pki;
  return pki;
}

std::string B64(const Bytes& der) { return qmj::MimeBase64EncodeText(der.data(), der.size()); }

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

  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
};

TEST_F(Verify, AGoodSignatureRecordsTheSignerAndFilesTheSenderOnce) {
  Pki& pki = GetPki();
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
  char value[1024] = {};
  GetPrivateProfileStringA("Mail CA", "one@mail.test", "", value, sizeof value,
                           (qmj::SenderStoreFolder() + "\\mail_dn.map").c_str());
  EXPECT_STREQ(value, info.subjectDN);
  const fs::path folder = CertFolder(info.subjectDN);
  EXPECT_EQ(ReadAll(folder / "SignCert.der"), pki.sender.der);

  // The same sender and issuer again with another certificate: nothing is written.
  const std::string index_before = Text(Index());
  Obj again = Mail("<one@mail.test>");
  EXPECT_EQ(qmj::VerifySignedMessage(*again, B64(pki.Sign(pki.sender2)), true), kContent);
  EXPECT_EQ(Text(Index()), index_before);
  EXPECT_FALSE(fs::exists(CertFolder(Info(pki.sender2.der).subjectDN)));
  EXPECT_EQ(ReadAll(folder / "SignCert.der"), pki.sender.der);
}

TEST_F(Verify, ATamperedSignatureStillShowsItsContentAndItsSigner) {
  Pki& pki = GetPki();
  Bytes der = pki.Sign(pki.sender);
  auto at = std::search(der.begin(), der.end(), kContent.begin(), kContent.end());
  ASSERT_NE(at, der.end());
  at[kContent.find("words")] = 'W';
  Obj obj = Mail("<one@mail.test>");
  std::string content = qmj::VerifySignedMessage(*obj, B64(der), true);
  EXPECT_EQ(content, std::string(kContent).replace(kContent.find("words"), 1, "W"));
  EXPECT_NE(obj->Result, 0);
  EXPECT_EQ(obj->SignerInfos.size(), 1u);
  // Bytes that are no signed data give nothing.
  Obj junk = Mail("<one@mail.test>");
  EXPECT_EQ(qmj::VerifySignedMessage(*junk, B64(Bytes(40, 7)), true), "");
  EXPECT_NE(junk->Result, 0);
  EXPECT_TRUE(junk->SignerInfos.empty());
}

TEST_F(Verify, IndexEntriesThatTheFileCouldNotHoldAreNotWritten) {
  Pki& pki = GetPki();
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
  Pki& pki = GetPki();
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
  EXPECT_EQ(qmj::VerifyCertOptions(0, true), 0x8028);
  EXPECT_EQ(qmj::VerifyCertOptions(0, false), 0x802C);
  EXPECT_EQ(qmj::VerifyCertOptions(6, true), 0x108);
  EXPECT_EQ(qmj::VerifyCertOptions(6, false), 0x10C);
  EXPECT_EQ(qmj::VerifyCertOptions(1, true), 0x8);
  EXPECT_EQ(qmj::VerifyCertOptions(9, false), 0xC);
}

// A certificate of a CA the stores do not hold: openssl verify (with the
// mail CA as its only anchor) and the path validation both refuse it, and
// the message of the result fills the caller's buffer.
TEST_F(Verify, VerifyCertRefusesWhatOpensslVerifyRefuses) {
  Pki& pki = GetPki();
  fs::create_directories(machine.Host("C:\\Program Files\\Brenmoor"));
  {
    Bytes ca = pki.ca->cert().der;
    KTO_BIN b{uint32_t(ca.size()), ca.data()};
    void* p = nullptr;
    ASSERT_EQ(KTO_ASN_DecodePDU(&p, &b, KTO_PDU_CERTIFICATE), 0);
    EXPECT_EQ(KTO_PutCertificateToStorage("C:\\Program Files\\Brenmoor\\CertStorage", 1,
                                          static_cast<KTO_Certificate*>(p)),
              0);
    KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE);
  }
  EXPECT_NE(RunProgram({"openssl", "verify", "-CAfile", pki.ca->cert().cert_pem.string(),
                        pki.stranger.cert_pem.string()}),
            0);
  Bytes der = pki.stranger.der;
  KTO_BIN b{uint32_t(der.size()), der.data()};
  void* p = nullptr;
  ASSERT_EQ(KTO_ASN_DecodePDU(&p, &b, KTO_PDU_CERTIFICATE), 0);
  char message[1024] = "untouched";
  int ours = qmjSMIME_VerifyCert(static_cast<KTO_Certificate*>(p), 1, 0, message);
  KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE);
  EXPECT_NE(ours, 0);
  EXPECT_STRNE(message, "untouched");
  EXPECT_EQ(qmjSMIME_VerifyCert(nullptr, 1, 0, nullptr), -1);
}

}  // namespace
