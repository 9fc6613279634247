// Verification, digests and certificate fields against the openssl CLI:
// SignedData made by `openssl cms -sign`, digests of `openssl dgst`, fields
// of `openssl x509`, PKCS #1 signatures of `openssl pkeyutl`.
#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <tarvok/asn1.h>

#include <ctime>
#include <functional>

#include "guard_page.h"
#include "sign_fixture.h"
#include "verdict_pki.h"

namespace {

using namespace signtest;

using blocktest::Hex;

// Checks the verification, digest and certificate-field calls against material that the openssl
// program makes during the run. CmsSign signs the content file with whatever signer_ holds at that
// moment, so a test that wants another signer replaces signer_ first. The SignedData goes to the
// library as text: with a verification option below 256 it is read as hex, and from 256 its first
// character tells hex from Base64. A signature that fails leaves -1600 in the session and a
// message starting with "[Error Code] ", while refused arguments leave codes such as -800 or -851.
// Results come back as a pointer and a length in blocktest::Out.
class Verify : public SignFixture {
 protected:
  // dir_ comes from the base class and so exists before this initializer uses it.
  fs::path content_ = dir_.path() / "content.txt";
  const std::string text_ = "pay 12,000 to account 77";

  void SetUp() override {
    SignFixture::SetUp();
    PlaceFakeDialogs();
    WriteBytes(content_, text_);
  }
  // openssl cms -sign of the content as DER (detached without -nodetach).
  std::string CmsSign(bool attached) {
    fs::path out = dir_.path() / "signed.der";
    // -binary keeps openssl from rewriting line ends, so the signed bytes are exactly those of
    // text_. The output file is overwritten by each call, but the bytes are returned by value and
    // earlier results stay valid.
    std::vector<std::string> args = {"openssl", "cms", "-sign", "-binary", "-in", content_.string(), "-signer",
                                     signer_.cert.cert_pem.string(), "-inkey", signer_.cert.key_pem.string(),
                                     "-outform", "DER", "-out", out.string()};
    if (attached) args.push_back("-nodetach");
    EXPECT_EQ(0, nimbra::test::RunProgram(args));
    return ReadText(out);
  }
  // Runs openssl and returns what it printed without the line ends at its tail, so that the text
  // can be compared directly with a library result.
  std::string OpensslText(std::vector<std::string> args) {
    std::string out;
    EXPECT_EQ(0, nimbra::test::RunProgram(args, &out));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Gives fourteen digits from year to second. The width is fixed and the largest unit comes
  // first, so comparing two such strings as text compares the times.
  static std::string LocalNow() {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char b[32];
    strftime(b, sizeof b, "%Y%m%d%H%M%S", &t);
    return b;
  }
};

// DER SignedData starts with the byte 0x30. Its hex text therefore starts with 3, and its Base64
// text with M, since the top six bits 001100 are 12 and M is letter 12 counted from 0. That is how
// option 0x100 can take both forms.
TEST_F(Verify, SignedDataVerifiesInEveryTextFormAndHandsOutItsContent) {
  const std::string attached = CmsSign(true), detached = CmsSign(false);
  struct Case {
    const char* name;
    std::string text;
    int option;
    bool separate;
  } cases[] = {
      {"hex below 256", Hex(attached), 0, false},
      {"detached content, Base64", Base64(detached), 0x100, true},
      {"detached content, hex", Hex(detached), 0x100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blocktest::Out out;
    // Attached SignedData carries its content, so null and 0 are passed for it. In the detached
    // cases the caller's own bytes are checked and then handed back as the content.
    const auto* content = c.separate ? reinterpret_cast<const unsigned char*>(text_.data()) : nullptr;
    ASSERT_EQ(0, QV_VerifyDetachedSignedData(s_.get(), c.text.c_str(), int(c.text.size()), content,
                                             c.separate ? int(text_.size()) : 0, c.option, nullptr, &out.p, &out.n))
        << ErrMsg();
    ASSERT_NE(nullptr, out.p);
    EXPECT_EQ(text_, std::string(out.p, size_t(out.n)));
  }
}

TEST_F(Verify, ATamperedOrMisencodedSignedDataFailsWith1600) {
  std::string tampered = CmsSign(true);
  // Attached content lies in the DER as plain bytes, so it can be found and changed in place.
  const size_t at = tampered.find(text_);
  ASSERT_NE(std::string::npos, at);
  // Flipping the lowest bit turns the "p" of "pay" (0x70) into "q" (0x71). No length changes, so
  // the structure still decodes and it is the signature check that has to catch it.
  tampered[at] ^= 1;
  const std::string good = Base64(CmsSign(true));
  struct Case {
    const char* name;
    std::string text;
    int option;
  } cases[] = {
      {"changed content", Hex(tampered), 0},
      {"a first character other than 3 or M", "N" + good.substr(1), 256},
      {"Base64 read as hex below 256", good, 0},
  };
  // Only the first case gets as far as the signature; the other two are wrong in how their text is
  // read. A caller sees -1600 for all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blocktest::Out out;
    EXPECT_EQ(-1, QV_VerifySignedData(s_.get(), c.text.c_str(), int(c.text.size()), c.option, "", &out.p, &out.n));
    EXPECT_EQ(-1600, LastCode());
    // rfind with position 0 matches only at the start, so this is a test for the prefix.
    EXPECT_EQ(0, ErrMsg().rfind("[Error Code] ", 0)) << ErrMsg();
    EXPECT_EQ(nullptr, out.p);
  }
}

TEST_F(Verify, TheSigningTimeIsKeptAsLocalTime) {
  // The signature is made between two readings of the clock, so its time must lie between them,
  // both ends included.
  const std::string before = LocalNow();
  const std::string signedHex = Hex(CmsSign(true));
  const std::string after = LocalNow();
  // The letter x sorts after every digit, so a field left unwritten would come out later than the
  // second reading and fail.
  memset(s_->szSignTime, 'x', sizeof s_->szSignTime);
  blocktest::Out out;
  ASSERT_EQ(0, QV_VerifySignedData(s_.get(), signedHex.c_str(), int(signedHex.size()), 0, "", &out.p, &out.n));
  // The field is read by its size and not as a C string, so nothing here relies on a terminator.
  const std::string kept(s_->szSignTime, sizeof s_->szSignTime);
  EXPECT_LE(before, kept);
  EXPECT_GE(after, kept);

  // A SignedData without signed attributes has no time: the kept one stays.
  fs::path noattr = dir_.path() / "noattr.der";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "cms", "-sign", "-binary", "-noattr", "-nodetach", "-in",
                                         content_.string(), "-signer", signer_.cert.cert_pem.string(), "-inkey",
                                         signer_.cert.key_pem.string(), "-outform", "DER", "-out", noattr.string()}));
  // Only the fourteen digits are planted. The date is long past, so a time written by the second
  // call could not be mistaken for it.
  memcpy(s_->szSignTime, "20010203040506", 14);
  const std::string plainHex = Hex(ReadText(noattr));
  blocktest::Out again;
  ASSERT_EQ(0, QV_VerifySignedData(s_.get(), plainHex.c_str(), int(plainHex.size()), 0, "", &again.p, &again.n));
  EXPECT_EQ("20010203040506", std::string(s_->szSignTime, 14));
}

TEST_F(Verify, PathValidationNeedsTheCaInTheMachineRootStore) {
  // A root the national table names, so that the verifier looks it up in the store.
  nimbra::test::TestCa root(pki_ / "root",
                            "/C=KR/O=KISA/OU=Korea Certification Authority Central/CN=KISA RootCA 4");
  ASSERT_TRUE(root.ok()) << root.error();
  signer_ = Signer{root.Issue("/C=KR/O=Sign Test/CN=validated signer"), {}};
  // The same text serves every check in this test, so between the failures and the final success
  // only the root store has changed.
  const std::string signedHex = Hex(CmsSign(true));
  struct Case {
    const char* name;
    int option, result;
  } before[] = {{"no path check", 0, 0}, {"the root not stored", 1, -1}, {"the lightest check, root not stored", 5, -1}};
  for (const auto& c : before) {
    SCOPED_TRACE(c.name);
    blocktest::Out out;
    EXPECT_EQ(c.result, QV_VerifySignedData(s_.get(), signedHex.c_str(), int(signedHex.size()), c.option, "", &out.p,
                                            &out.n));
    if (c.result) {
      EXPECT_EQ(-1600, LastCode());
    }
  }
  tarvok::OwnedPdu<KTO_Certificate> pdu{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
  ASSERT_EQ(0, tarvok::DecodePdu(root.cert().der, KTO_PDU_CERTIFICATE, pdu));
  // The store's name is a buffer the caller must release with ZRQV_Free, and only after the last
  // call that uses it.
  char* store = ZRQV_Get_CertStorage_Root();
  ASSERT_EQ(0, KTO_PutCertificateToStorageEx(store, 1, pdu.get()));
  ZRQV_Free(store);
  blocktest::Out out;
  // Option 5 failed above for want of the stored root and passes now, so even the lightest check
  // depends on the store.
  EXPECT_EQ(0, QV_VerifySignedData(s_.get(), signedHex.c_str(), int(signedHex.size()), 5, "", &out.p, &out.n))
      << ErrMsg();
  EXPECT_EQ(text_, std::string(out.p, size_t(out.n)));
}

// Each way a signer's path fails reads on the page as the validator's code
// for it, as the viewer and the utility library's verifier read it: the
// signer's own certificate, the machine's stores and their lists (those that
// do not cover the signer among them), none a signature carries.
TEST_F(Verify, EachSignersVerdictReachesThePageAsTheValidatorsCode) {
  const nimbra::test::VerdictPki& pki = nimbra::test::GetVerdictPki();
  ASSERT_EQ(pki.error, "");
  char* store = ZRQV_Get_CertStorage_Root();
  // Files a DER certificate under the given type, 1 for roots and 2 for CAs below. A certificate
  // that does not decode gives -1, so both kinds of failure show up as a result other than 0. The
  // lambda refers to store and must not be called once that is freed.
  auto putCert = [&](int type, const std::vector<uint8_t>& der) {
    tarvok::OwnedPdu<KTO_Certificate> pdu{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
    return tarvok::DecodePdu(der, KTO_PDU_CERTIFICATE, pdu) == 0 ? KTO_PutCertificateToStorageEx(store, type, pdu.get())
                                                                 : -1;
  };
  for (const auto& root : pki.roots) EXPECT_EQ(0, putCert(1, root));
  for (const auto& ca : pki.cas) EXPECT_EQ(0, putCert(2, ca));
  // A revocation list is filed under its issuer's DN, which the test data supplies beside the
  // list.
  for (const auto& crl : pki.crls) {
    tarvok::OwnedPdu<KTO_CertificateList> list{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE_LIST}};
    ASSERT_EQ(0, tarvok::DecodePdu(crl.der, KTO_PDU_CERTIFICATE_LIST, list));
    EXPECT_EQ(0, KTO_PutCrlToStorage(store, crl.issuerDn.c_str(), list.get())) << crl.issuerDn;
  }
  ZRQV_Free(store);
  for (const nimbra::test::Verdict& v : pki.cases) {
    SCOPED_TRACE(v.name);
    // Each case signs anew with its own certificate, while the stores filled above stay the same
    // for all of them.
    signer_ = Signer{v.cert, {}};
    const std::string signedHex = Hex(CmsSign(true));
    blocktest::Out out;
    const int rc = QV_VerifySignedData(s_.get(), signedHex.c_str(), int(signedHex.size()), 1, "", &out.p, &out.n);
    // v.bare is the validator's code expected for this signer, with 0 for a valid path.
    if (v.bare == 0) {
      EXPECT_EQ(0, rc) << ErrMsg();
      EXPECT_EQ(text_, std::string(out.p, size_t(out.n)));
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(-1600, LastCode());
      // The session's code stays -1600 whatever the reason, and the validator's own code appears
      // only in the message. The space after it keeps a short code from matching the start of a
      // longer one, as -15 would match -150.
      EXPECT_NE(ErrMsg().find("[Error Code] " + std::to_string(v.bare) + " "), std::string::npos) << ErrMsg();
    }
  }
}

TEST_F(Verify, VerifySignedDataExHandsOutTheSignersFields) {
  const std::string signedB64 = Base64(CmsSign(true)), detachedB64 = Base64(CmsSign(false));
  // Despite its name, subject holds openssl's serial line, "serial=" followed by hex digits.
  const std::string subject = OpensslText({"openssl", "x509", "-in", signer_.cert.cert_pem.string(), "-noout",
                                           "-serial"});
  blocktest::Out content, field;
  // One call returns two results: the content that was checked and, for field number 6, the
  // signer's certificate as DER.
  ASSERT_EQ(0, QV_VerifySignedDataEx(s_.get(), detachedB64.c_str(), text_.c_str(), 256, 6, nullptr, &content.p,
                                     &content.n, &field.p, &field.n))
      << ErrMsg();
  EXPECT_EQ(text_, std::string(content.p, size_t(content.n)));
  EXPECT_EQ(std::string(signer_.cert.der.begin(), signer_.cert.der.end()), std::string(field.p, size_t(field.n)));

  blocktest::Out serial;
  ASSERT_EQ(0, QV_GetCertInfo(s_.get(), signedB64.c_str(), 0, 3, &serial.p, &serial.n));
  // openssl prints the serial in capitals after an equals sign, while the library gives bare
  // lower-case digits, so the expected text is cut and lowered first.
  std::string expected = subject.substr(subject.find('=') + 1);
  for (auto& ch : expected) ch = char(tolower(ch));
  EXPECT_EQ(expected, std::string(serial.p, size_t(serial.n)));
}

TEST_F(Verify, MissingOutputsAreRefusedBeforeAnythingIsDecoded) {
  blocktest::Out content;
  // The text could not be decoded anyway. Getting -800 and not -1600 shows that the null field
  // outputs were noticed first, though the content outputs are in order.
  EXPECT_EQ(-1, QV_VerifySignedDataEx(s_.get(), "not even hex", nullptr, 0, 1, nullptr, &content.p, &content.n,
                                      nullptr, nullptr));
  EXPECT_EQ(-800, LastCode());
}

TEST_F(Verify, CertificateFieldsMatchOpenssl) {
  const std::string signedHex = Hex(CmsSign(true));
  const auto& der = signer_.cert.der;
  struct Case {
    int aux;
    std::string expected;
  } cases[] = {
      {5, OpensslText({"openssl", "x509", "-in", signer_.cert.cert_pem.string()})},
      {6, std::string(der.begin(), der.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aux);
    blocktest::Out out;
    ASSERT_EQ(0, QV_GetCertInfo(s_.get(), signedHex.c_str(), 0, c.aux, &out.p, &out.n));
    std::string got(out.p, size_t(out.n));
    // Field 5 is PEM text, whose line ends may differ from openssl's, so the closing ones and
    // every carriage return are dropped. Field 6 is binary DER, where removing such bytes would
    // spoil the comparison.
    if (c.aux == 5) {
      while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
      std::erase(got, '\r');
    }
    EXPECT_EQ(c.expected, got);
  }
  // The DN texts are the toolkit's text form of the record.
  KTO_CERT_INFO info{};
  ASSERT_EQ(0, KTO_ExtractCertInfo(0, nullptr, der.data(), int(der.size()), 1, &info));
  for (auto [aux, text] : {std::pair{1, info.subjectDN}, std::pair{2, info.issuerDN}}) {
    blocktest::Out out;
    ASSERT_EQ(0, QV_GetCertInfo(s_.get(), signedHex.c_str(), 0, aux, &out.p, &out.n));
    EXPECT_STREQ(text, out.p);
    EXPECT_EQ(strlen(text), size_t(out.n));
  }
  blocktest::Out unknown;
  // Field number 7 is refused as a bad argument with -851, not as a failed verification, although
  // the SignedData itself is good.
  EXPECT_EQ(-1, QV_GetCertInfo(s_.get(), signedHex.c_str(), 0, 7, &unknown.p, &unknown.n));
  EXPECT_EQ(-851, LastCode());
}

TEST_F(Verify, GetCertInfoOptionsStopAtOnceOrVerifyWithTheHighWord) {
  // The pointer and length start with odd values because option 0x10 returns before touching
  // either of them. A caller must not free or read them after this -1.
  char* untouched = reinterpret_cast<char*>(0x1);
  int length = 77;
  EXPECT_EQ(-1, QV_GetCertInfo(s_.get(), "3082", 0x10, 1, &untouched, &length));
  EXPECT_EQ(reinterpret_cast<char*>(0x1), untouched);
  EXPECT_EQ(77, length);

  std::string tampered = CmsSign(true);
  tampered[tampered.find(text_)] ^= 1;
  const std::string b64 = Base64(tampered);
  blocktest::Out unverified, verified;
  EXPECT_EQ(0, QV_GetCertInfo(s_.get(), b64.c_str(), 0, 1, &unverified.p, &unverified.n)) << "no check without 0x1";
  // Bit 0x1 asks for verification, and the high word is the option it runs with: 0x01000001
  // shifted right by 16 is 0x100, or 256, which takes Base64. With 0x00000001 further down the
  // high word is 0, so that text has to be hex.
  EXPECT_EQ(-1, QV_GetCertInfo(s_.get(), b64.c_str(), 0x01000001, 1, &verified.p, &verified.n));
  EXPECT_EQ(-1600, LastCode());
  const std::string good = Hex(CmsSign(true));  // the low verification option reads hex
  blocktest::Out ok;
  ASSERT_EQ(0, QV_GetCertInfo(s_.get(), good.c_str(), 0x00000001, 1, &ok.p, &ok.n)) << ErrMsg();
  // From 256 on the content comes separately: the Ex form takes it.
  const std::string detached = Base64(CmsSign(false));
  blocktest::Out separate;
  // Here the verification option is an argument of its own, 256, and not packed into the high
  // word.
  EXPECT_EQ(0, QV_GetCertInfoEx(s_.get(), detached.c_str(), text_.c_str(), 1, 1, 256, &separate.p, &separate.n))
      << ErrMsg();
  EXPECT_EQ(std::string(ok.p, size_t(ok.n)), std::string(separate.p, size_t(separate.n)));
}

TEST_F(Verify, DigestsMatchOpensslAndThePublishedVectors) {
  const std::string abc = "abc";
  WriteBytes(dir_.path() / "abc.txt", abc);
  // With -r openssl prints the digest first and the file name after a space, so the text up to the
  // first space is the digest.
  auto dgst = [&](const char* md) {
    std::string line = OpensslText({"openssl", "dgst", md, "-r", (dir_.path() / "abc.txt").string()});
    return line.substr(0, line.find(' '));
  };
  struct Case {
    int type;
    std::string hex;
  } cases[] = {
      {0, "da853b0d3f88d99b30283a69e6ded6bb"},          // MD2, RFC 1319
      {1, dgst("-md5")},
      {2, dgst("-sha1")},
      {4, "975e810488cf2a3d49838478124afce4b1c78804"},  // HAS-160's published vector
      {10, dgst("-sha256")},
      {11, dgst("-sha384")},
      {12, dgst("-sha512")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    blocktest::Out hex, b64;
    ASSERT_EQ(0, QV_HashData(s_.get(), abc.c_str(), c.type, &hex.p, &hex.n)) << ErrMsg();
    EXPECT_EQ(c.hex, std::string(hex.p, size_t(hex.n)));
    ASSERT_EQ(0, QV_HashDataBase64(s_.get(), abc.c_str(), c.type, &b64.p, &b64.n));
    // The Base64 form encodes the raw digest bytes and not their hex text, hence the Unhex before
    // the comparison.
    EXPECT_EQ(Base64(Unhex(c.hex)), std::string(b64.p, size_t(b64.n)));
  }
  blocktest::Out sha1;
  ASSERT_EQ(0, QV_HashDataBase64(s_.get(), abc.c_str(), 2, &sha1.p, &sha1.n));
  // SHA-1 gives 20 bytes: six groups of three and one of two, so 7 * 4 = 28 characters, the last
  // of them a single padding sign at index 27.
  EXPECT_EQ(28, sha1.n);
  EXPECT_EQ('=', sha1.p[27]);
}

TEST_F(Verify, HashingStartsFromACleanErrorAndRefusesUnknownTypes) {
  // An old error is planted so that the checks after the good call prove it was wiped. Hashing
  // differs in this from calls that leave an earlier code standing.
  QV_SetErrorCodeMsg(s_.get(), 0, -1201, nullptr);
  blocktest::Out ok;
  ASSERT_EQ(0, QV_HashData(s_.get(), "abc", 2, &ok.p, &ok.n));
  EXPECT_EQ(0, LastCode());
  EXPECT_EQ("", ErrMsg());
  for (int type : {5, 9, 13, -1}) {
    SCOPED_TRACE(type);
    blocktest::Out out;
    EXPECT_EQ(-1, QV_HashData(s_.get(), "abc", type, &out.p, &out.n));
    EXPECT_EQ(-851, LastCode());
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, out.n);
  }
  blocktest::Out unknownDigest;
  // Type 3 is a known number and gets past the check that stops the types above, so it fails later
  // and with a different code.
  EXPECT_EQ(-1, QV_HashData(s_.get(), "abc", 3, &unknownDigest.p, &unknownDigest.n));
  EXPECT_EQ(-1300, LastCode()) << "type 3 names toolkit digest 5, which the toolkit lacks";
}

TEST_F(Verify, Pkcs1SignaturesVerifyWithTheGivenOrTheChosenCertificate) {
  const std::string data = "order 99";
  WriteBytes(dir_.path() / "p1.dat", data);
  fs::path sigFile = dir_.path() / "p1.sig";
  // -rawin with -digest makes openssl hash the file itself, so the signature covers the data and
  // the library is given the plain bytes, not a digest.
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkeyutl", "-sign", "-inkey", signer_.cert.key_pem.string(),
                                         "-rawin", "-digest", "sha256", "-in", (dir_.path() / "p1.dat").string(),
                                         "-out", sigFile.string()}));
  const std::string sig = ReadText(sigFile), sigHex = Hex(sig), sigB64 = Base64(sig);
  const std::string pem = ReadText(signer_.cert.cert_pem);
  const auto* plain = reinterpret_cast<const unsigned char*>(data.data());
  EXPECT_EQ(0, QV_VerifyPKCS1SignedData(s_.get(), sigHex.c_str(), int(sigHex.size()), plain, int(data.size()),
                                        pem.c_str(), int(pem.size()), 0, 0))
      << ErrMsg();
  EXPECT_EQ(0, QV_VerifyPKCS1SignedData(s_.get(), sigB64.c_str(), int(sigB64.size()), plain, int(data.size()),
                                        pem.c_str(), int(pem.size()), 256, 0));
  // A usable certificate means no dialog and no window notices. Both records are checked while
  // still empty, because the malformed PEM below fills them.
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(Logged("ZRGUI_Select_Cert_SignEx").empty());

  // The length is the same and only the last digit differs, so nothing but the signature check can
  // reject it.
  const std::string other = "order 98";
  EXPECT_EQ(-1, QV_VerifyPKCS1SignedData(s_.get(), sigHex.c_str(), int(sigHex.size()),
                                         reinterpret_cast<const unsigned char*>(other.data()), int(other.size()),
                                         pem.c_str(), int(pem.size()), 0, 0));
  EXPECT_EQ(-1600, LastCode());

  // A malformed PEM brings the sign dialog, whose certificate is then used.
  Choose(0, SoftwareRecord(signer_), 0);
  const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64\n";
  EXPECT_EQ(0, QV_VerifyPKCS1SignedData(s_.get(), sigHex.c_str(), int(sigHex.size()), plain, int(data.size()),
                                        broken.c_str(), int(broken.size()), 0, 0))
      << ErrMsg();
  auto calls = Logged("ZRGUI_Select_Cert_SignEx");
  ASSERT_EQ(1u, calls.size());
  // The dialog's fixed arguments: no CA list or serial filter, mode 0, no VID,
  // three tries of each, kind 16 without password or PIN, the local gate, the
  // plain bytes (split at their space in the log), then 0, 1, 0.
  const auto& a = calls[0];
  // The space in "order 99" makes two log fields of one argument, so the line has one field more
  // than it would for data without a space.
  ASSERT_EQ(34u, a.size());
  const std::pair<size_t, std::string> fixed[] = {{3, "(null)"},  {6, "(null)"},  {7, "0"},     {8, "0"},
                                                  {9, "3"},       {10, "3"},      {12, "(null)"}, {18, "16"},
                                                  {19, "(null)"}, {21, "0"},      {23, "127.0.0.1"}, {28, "1"},
                                                  {29, "order"},  {30, "99"},     {31, "0"},     {32, "1"},
                                                  {33, "0"}};
  for (const auto& [at, value] : fixed) EXPECT_EQ(value, a[at]) << "argument " << at;
  ASSERT_TRUE(tvn_->WaitFor({{"channel", "window"}, {"msg", "1099"}}));
  EXPECT_EQ((std::vector<std::string>{"1098", "1099"}), Notices());

  struct Answer {
    int dialog, code;
  } answers[] = {{-1, -1201}, {-6, -1701}, {-8, -2016}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.dialog);
    // Each round starts from code 0, so the code read afterwards belongs to this round's answer
    // and not to the one before.
    QV_SetErrorCodeMsg(s_.get(), 0, 0, nullptr);
    Choose(a.dialog);
    // A null certificate leads to the dialog just as a malformed one does. The dialog's own
    // negative answer is not passed on: the call returns -1 and the session holds the translated
    // code, -1701 for -6.
    EXPECT_EQ(-1, QV_VerifyPKCS1SignedData(s_.get(), sigHex.c_str(), int(sigHex.size()), plain, int(data.size()),
                                           nullptr, 0, 0, 0));
    EXPECT_EQ(a.code, LastCode());
  }
}

// A page's length claim is only a claim: each text is read to its
// terminator at most. The texts end at a page nothing may read, so a read
// past them ends the program.
TEST_F(Verify, ALengthPastThePagesTextStopsAtTheTextsEnd) {
  // The claim is 1,048,576 characters, far beyond any of the texts, so trusting it would run into
  // the forbidden page at once.
  constexpr int kClaim = 1 << 20;
  struct Text {
    nimbra::test::GuardedBuffer buf;
    // The buffer has room for the text and its terminator and nothing more, which makes the
    // terminator the last readable byte.
    explicit Text(const std::string& t) : buf(t.size() + 1) {
      if (buf.data()) memcpy(buf.data(), t.c_str(), t.size() + 1);
    }
    const char* c() const { return buf.data(); }
  };
  const std::string data = "order 99";
  WriteBytes(dir_.path() / "p1.dat", data);
  fs::path sigFile = dir_.path() / "p1.sig";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkeyutl", "-sign", "-inkey", signer_.cert.key_pem.string(),
                                         "-rawin", "-digest", "sha256", "-in", (dir_.path() / "p1.dat").string(),
                                         "-out", sigFile.string()}));
  const std::string sig = ReadText(sigFile);
  const Text attachedHex(Hex(CmsSign(true))), detachedB64(Base64(CmsSign(false)));
  // The single "3" passes as the start of hex text under option 256 but is only half a byte, so
  // that case must end in -1 without a search for the missing digit.
  const Text sigHex(Hex(sig)), sigB64(Base64(sig)), pem(ReadText(signer_.cert.cert_pem)), shortText("3");
  for (const Text* t : {&attachedHex, &detachedB64, &sigHex, &sigB64, &pem, &shortText})
    ASSERT_NE(nullptr, t->c());
  const auto* plain = reinterpret_cast<const unsigned char*>(data.data());
  const auto* content = reinterpret_cast<const unsigned char*>(text_.data());
  struct Case {
    const char* name;
    std::function<int(blocktest::Out&)> call;
    int result;
  } cases[] = {
      {"SignedData, hex",
       [&](blocktest::Out& o) { return QV_VerifySignedData(s_.get(), attachedHex.c(), kClaim, 0, "", &o.p, &o.n); },
       0},
      {"SignedData of one character",
       [&](blocktest::Out& o) { return QV_VerifySignedData(s_.get(), shortText.c(), kClaim, 256, "", &o.p, &o.n); },
       -1},
      {"detached SignedData, Base64",
       [&](blocktest::Out& o) {
         // Only the encoded text gets the false length. The content is plain bytes with no
         // promised terminator, so its length is the true one.
         return QV_VerifyDetachedSignedData(s_.get(), detachedB64.c(), kClaim, content, int(text_.size()), 256,
                                            nullptr, &o.p, &o.n);
       },
       0},
      {"PKCS#1, hex signature and PEM certificate",
       [&](blocktest::Out&) {
         // The signature and the certificate both carry the false length here, so each has to stop
         // at its own terminator. This call hands out no buffer, and the Out argument goes unused.
         return QV_VerifyPKCS1SignedData(s_.get(), sigHex.c(), kClaim, plain, int(data.size()), pem.c(), kClaim, 0, 0);
       },
       0},
      {"PKCS#1, Base64 signature",
       [&](blocktest::Out&) {
         return QV_VerifyPKCS1SignedData(s_.get(), sigB64.c(), kClaim, plain, int(data.size()), pem.c(), kClaim, 256,
                                         0);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blocktest::Out out;
    EXPECT_EQ(c.result, c.call(out)) << ErrMsg();
  }
}

}  // namespace
