// Signed data from pages: messages signed with the openssl CLI, verified with
// and without the signer's path, and the verdicts compared with openssl's.
#include <oskel/cms.h>
#include <tarvok/mem.h>
#include <tarvok/pvd.h>

#include "trust_fixture.h"

namespace {

using namespace trusttest;

const char kNationalDn[] = "cn=KISA RootCA 4,ou=Korea Certification Authority Central,o=KISA,c=KR";

class SignedData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.root.ok() && p.stranger.ok() && !p.user.der.empty() && !p.crl.empty());
    MakeStorage(machine);
    WriteText(tmp.path() / "content.txt", content);
  }
  // openssl cms -sign over the content; extra options as given; DER.
  std::vector<uint8_t> Sign(std::vector<std::string> options, const IssuedCert* signer = nullptr) {
    if (!signer) signer = &p.user;
    fs::path out = tmp.path() / ("m" + std::to_string(++n) + ".der");
    std::vector<std::string> args = {"openssl", "cms", "-sign", "-binary", "-in", (tmp.path() / "content.txt").string(),
                                     "-signer", signer->cert_pem.string(), "-inkey", signer->key_pem.string(),
                                     "-outform", "DER", "-out", out.string()};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(nimbra::test::RunProgram(args), 0);
    return nimbra::test::ReadBytes(out);
  }
  // openssl cms -verify with the CA file given (detached: against the content).
  bool OpensslVerifies(const std::vector<uint8_t>& message, const IssuedCert& caFile, bool detached) {
    fs::path m = tmp.path() / "verify.der";
    WriteText(m, std::string(message.begin(), message.end()));
    std::vector<std::string> args = {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", m.string(),
                                     "-CAfile", caFile.cert_pem.string(), "-out", "/dev/null"};
    if (detached) args.insert(args.end(), {"-content", (tmp.path() / "content.txt").string()});
    return nimbra::test::RunProgram(args) == 0;
  }
  struct Result {
    int rc = 0, code = 0;
    std::string msg, content;
    std::vector<uint8_t> cert;
    int64_t signingTime = 0;
  };
  Result Verify(const std::vector<uint8_t>& m, int option, const std::string* detached = nullptr) {
    Result r;
    unsigned char *out = nullptr, *cert = nullptr;
    int outLen = 0, certLen = 0;
    char msg[1024] = "";
    r.rc = ZRQV_VerifySignedDataEx(m.data(), int(m.size()),
                                   detached ? reinterpret_cast<const unsigned char*>(detached->data()) : nullptr,
                                   detached ? int(detached->size()) : 0, option, nullptr, &out, &outLen, &cert,
                                   &certLen, &r.signingTime, &r.code, msg);
    r.msg = msg;
    if (out) {
      EXPECT_EQ(out[outLen], 0);
      r.content.assign(reinterpret_cast<char*>(out), outLen);
    }
    if (cert) r.cert.assign(cert, cert + certLen);
    KTO_free(out);
    KTO_free(cert);
    return r;
  }

  ClassPki& p = GetClassPki();
  nimbra::test::ScratchMachine machine{HighMachine()};
  nimbra::test::TempDir tmp;
  const std::string content = "Pay 100 won to account 1234";
  int n = 0;
};

TEST_F(SignedData, AttachedAndBothDetachedKinds) {
  auto attached = Sign({"-nodetach"});
  auto detached = Sign({});
  Result r = Verify(attached, 0);
  ASSERT_EQ(r.rc, 0) << r.code << " " << r.msg;
  EXPECT_EQ(r.content, content);
  EXPECT_EQ(r.cert, p.user.der);
  EXPECT_GT(r.signingTime, time(nullptr) - 3600);  // openssl adds a signing time

  for (int option : {0x100, 0x200, 0x400}) {
    r = Verify(detached, option, &content);
    EXPECT_EQ(r.rc, 0) << option << " " << r.msg;
    EXPECT_EQ(r.content, content);
    const std::string other = content + "0";
    EXPECT_EQ(Verify(detached, option, &other).rc, -1) << option;
  }
  // A detached mode without content: -1 with nothing reported.
  r = Verify(detached, 0x101);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.code, 0);

  // The short form reports no signing time and takes the content inside.
  unsigned char *out = nullptr, *cert = nullptr;
  int outLen = 0, certLen = 0, code = 0;
  char msg[1024];
  EXPECT_EQ(ZRQV_VerifySignedData(attached.data(), int(attached.size()), 0, "ignored", &out, &outLen, &cert, &certLen,
                                  &code, msg), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLen), content);
  KTO_free(out);
  KTO_free(cert);

  // The signer's certificate alone, from a ContentInfo and from its bare SignedData.
  KTO_BIN whole = View(attached), inner{};
  int type = 0;
  ASSERT_EQ(KTO_DecodeCMS(&inner, &type, &whole), 0);
  for (const KTO_BIN* m : {&whole, &inner}) {
    ASSERT_EQ(ZRQV_GetCertInfoSignedData(m->data, int(m->length), &cert, &certLen, nullptr, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(cert, cert + certLen), p.user.der);
    KTO_free(cert);
  }
  KTO_BIN_Reset(&inner);
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_NE(ZRQV_GetCertInfoSignedData(junk, sizeof junk, &cert, &certLen, nullptr, nullptr), 0);
}

TEST_F(SignedData, TamperedContentOrSignatureFails) {
  auto attached = Sign({"-nodetach"});
  auto noAttributes = Sign({"-nodetach", "-noattr"});
  for (auto message : {attached, noAttributes}) {
    auto at = std::search(message.begin(), message.end(), content.begin(), content.end());
    ASSERT_NE(at, message.end());
    at[4] ^= 1;
    Result r = Verify(message, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(r.msg.empty());
    EXPECT_TRUE(r.content.empty());  // nothing handed out on failure
    EXPECT_FALSE(OpensslVerifies(message, p.root.cert(), false));
  }
  // Without signed attributes there is no signing time.
  Result r = Verify(noAttributes, 0);
  EXPECT_EQ(r.rc, 0) << r.msg;
  EXPECT_EQ(r.signingTime, 0);
}

// Levels 1-5 validate the signer's path to a root of the root store, with
// revocation checks by level: each verdict agrees with openssl's against the
// same trust anchor and list.
TEST_F(SignedData, LevelsValidateTheSignersPath) {
  auto attached = Sign({"-nodetach"});
  for (int level = 1; level <= 5; ++level) {
    Result r = Verify(attached, level);
    EXPECT_EQ(r.rc, -1) << level;  // the root is not stored yet
    EXPECT_EQ(r.code, KTO_PVD_ERR_NO_ISSUER) << level;
    EXPECT_FALSE(r.msg.empty());
    EXPECT_TRUE(r.cert.empty() && r.content.empty()) << level;
  }
  EXPECT_FALSE(OpensslVerifies(attached, p.stranger.cert(), false));
  EXPECT_EQ(Verify(attached, 0).rc, 0);  // level 0 looks at no path

  // Levels below 5 check the CRL: only level 5 passes without one.
  ASSERT_EQ(PutToStorage(1, p.root.cert().der), 0);
  for (int level = 1; level <= 4; ++level) EXPECT_EQ(Verify(attached, level).code, KTO_PVD_ERR_NO_CRL) << level;
  EXPECT_EQ(Verify(attached, 5).rc, 0);
  EXPECT_TRUE(OpensslVerifies(attached, p.root.cert(), false));

  tarvok::OwnedPdu<KTO_CertificateList> crl{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE_LIST}};
  ASSERT_EQ(tarvok::DecodePdu(p.crl, KTO_PDU_CERTIFICATE_LIST, crl), 0);
  char* storage = ZRQV_Get_CertStorage_Root();
  ASSERT_EQ(KTO_PutCrlToStorage(storage, kNationalDn, crl.get()), 0);
  ZRQV_Free(storage);
  for (int level = 1; level <= 5; ++level) {
    Result r = Verify(attached, level);
    EXPECT_EQ(r.rc, 0) << level << " code " << r.code << " " << r.msg;
    EXPECT_EQ(r.cert, p.user.der);
  }
  EXPECT_EQ(Verify(Sign({}), 0x101, &content).rc, 0);
}

// A signer of every issuer class validates under its stored root (each class
// adds its own bits to the check's flags); the government and defence classes
// still ask for their issuer's CRL.
TEST_F(SignedData, ASignerOfEveryClassValidatesUnderItsStoredRoot) {
  for (const ClassSigner& r : p.Signers()) {
    SCOPED_TRACE(r.name);
    const bool needsCrl = r.type == 6 || r.type == 7;
    ASSERT_FALSE(r.user->der.empty());
    nimbra::test::ScratchMachine own(HighMachine());
    MakeStorage(own);
    EXPECT_EQ(ZRQV_GetIssuerCAType(nullptr, r.user->der.data(), int(r.user->der.size()), 0), r.type);
    auto attached = Sign({"-nodetach"}, r.user);
    EXPECT_EQ(Verify(attached, 5).code, KTO_PVD_ERR_NO_ISSUER);  // no root stored yet
    ASSERT_EQ(PutToStorage(1, r.root->cert().der), 0);
    if (needsCrl) {
      EXPECT_EQ(Verify(attached, 5).code, KTO_PVD_ERR_NO_CRL);
      ASSERT_EQ(PutCrlToStorage(r.rootDn, MakeCrl(*r.root)), 0);
    }
    Result v = Verify(attached, 5);
    EXPECT_EQ(v.rc, 0) << v.code << " " << v.msg;
    EXPECT_EQ(v.cert, r.user->der);
  }
}

}  // namespace
