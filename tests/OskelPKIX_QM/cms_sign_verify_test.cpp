// CMS signing and verification against the openssl command line: our
// messages verify there, theirs verify here, tampering fails with its code.
#include <tarvok/asn1.h>

#include <cstring>

#include "cms/der.h"
#include "cms_support.h"

namespace {

using namespace cms_test;
namespace der = oskel::der;

// Starts with 'h' so that tests can turn it into "jello ..." of equal length, which changes the
// content but keeps every DER length in the message right.
constexpr char kHello[] = "hello world, signed in memory";

// Sign, Verify and the tests share ctx, and verification writes into it:
// DecodeOnlyReportsTheMessageDigest sees digestId go from 3 to 6. A test that signs after
// verifying should keep that in mind. googletest builds a new fixture for each test, so nothing in
// ctx carries over to the next one.
class CmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RequirePki();
    // Id 6 is SHA-256 here: HandMadeMessage pairs it with that algorithm, and openssl dgst -sha256
    // accepts a signature made under it.
    ctx.digestId = 6;
  }

  // Signs content in memory with user 1 (and user 2 through the provider when two).
  std::string Sign(const std::string& content, int flags, bool two = false, int* rcOut = nullptr) {
    Buf data(content), key(pki.user1Key), cert(pki.user1Cert), ca(pki.caDer);
    KTO_CMS_DATA in = MemoryData(data.get());
    KTO_CMS_DATA out{};
    out.kind = KTO_CMS_KIND_MEMORY;
    // The second signer comes only through the provider callback. The counter must go back to
    // zero, or ProvideUser2 would report that it has nobody left to offer.
    if (two) {
      ctx.certProvider = &ProvideUser2;
      ctx.checkDuplicate = &NoDuplicate;
      provided = 0;
    }
    int rc = KTO_SignData(&out, &ctx, key.get(), cert.get(), ca.get(), nullptr, nullptr, nullptr, &in, 0, flags);
    // The hooks are taken out again so that a later call with the same ctx, such as
    // KTO_SignDataAdd, does not pull in user 2 as well.
    ctx.certProvider = nullptr;
    ctx.checkDuplicate = nullptr;
    // A caller that passes rcOut judges the code itself; for the others anything but 0 fails the
    // test.
    if (rcOut) {
      *rcOut = rc;
    } else {
      EXPECT_EQ(rc, 0);
    }
    // Copied before the reset below gives up the library's buffer.
    std::string der(reinterpret_cast<char*>(out.data.data), out.data.length);
    KTO_BIN_Reset(&out.data);
    return der;
  }

  // Verifies a message in memory (attached: kind 2; detached: kind 64 with the content).
  int Verify(const std::string& message, const std::string* detachedContent = nullptr, KTO_BIN* signerCert = nullptr,
             KTO_CMS_SIGNER_INFO* signers = nullptr) {
    Buf msg(message), content(detachedContent ? *detachedContent : std::string());
    KTO_CMS_DATA m = MemoryData(msg.get(), detachedContent ? KTO_CMS_KIND_MEMORY_DETACHED : KTO_CMS_KIND_MEMORY);
    // In the memory route the message is the data and the content travels in extra. For an
    // attached message content is an empty buffer.
    m.extra = *content.get();
    KTO_CMS_SIGNED_DATA sd{};
    Buf digest;
    // The last argument asks for the signatures to be checked; with 0 the message is only decoded,
    // as DecodeOnlyReportsTheMessageDigest shows.
    int rc = KTO_VerifySignData(0, &ctx, &sd, signers, digest.get(), signerCert, &m, 1);
    // Only the decoded record is released here. A signer list that was asked for stays with the
    // caller, who frees it with KTO_CMS_SignerInfo_Free.
    KTO_CMS_SignedData_Reset(&sd);
    return rc;
  }

  // True only when openssl exits with 0. Since ca.crt is given as the trust anchor, that covers
  // the signer's certificate chain as well as the signature.
  bool OpensslVerifies(const std::string& message, const std::string* detachedContent = nullptr) {
    WriteHost(tmp.path() / "m.p7s", message);
    std::string p7s = (tmp.path() / "m.p7s").string(), ca = pki.Pem("ca.crt").string();
    if (detachedContent) {
      WriteHost(tmp.path() / "content.bin", *detachedContent);
      // -binary keeps openssl from converting line ends, which would change the digest of the
      // content.
      return RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s, "-content",
                  (tmp.path() / "content.bin").string(), "-CAfile", ca, "-out", "/dev/null"}) == 0;
    }
    return RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s, "-CAfile", ca, "-out",
                "/dev/null"}) == 0;
  }

  // openssl cms -sign with user 1 (and more signers), extra options as given.
  std::string OpensslSign(const std::string& content, const std::vector<std::string>& options,
                          bool twoSigners = false) {
    WriteHost(tmp.path() / "in.bin", content);
    std::vector<std::string> args{"openssl", "cms", "-sign", "-binary", "-in", (tmp.path() / "in.bin").string(),
                                  "-signer", pki.Pem("user1.crt").string(), "-inkey", pki.Pem("user1.key").string()};
    // openssl pairs each -inkey with the -signer before it, so these four arguments have to stay
    // in this order, after user 1's pair.
    if (twoSigners) {
      for (const std::string& a : {std::string("-signer"), pki.Pem("user2.crt").string(), std::string("-inkey"),
                                   pki.Pem("user2.key").string()})
        args.push_back(a);
    }
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& a :
         {std::string("-outform"), std::string("DER"), std::string("-out"), (tmp.path() / "theirs.p7s").string()})
      args.push_back(a);
    EXPECT_EQ(RunProgram(args), 0);
    return ReadHost(tmp.path() / "theirs.p7s");
  }

  // Return 0 with key and certificate filled to add one more signer, nonzero to end the round. The
  // first call finds provided at 0 and hands over user 2; the second finds 1 and stops the signing
  // loop.
  static int ProvideUser2(KTO_CMS_CTX*, KTO_BIN* key, KTO_BIN* cert, KTO_BIN*, KTO_BIN*, KTO_BIN*, KTO_BIN*, int) {
    if (provided++ > 0) return 1;
    const Pki& p = GetPki();
    KTO_BIN_Set(key, p.user2Key.data(), static_cast<uint32_t>(p.user2Key.size()));
    KTO_BIN_Set(cert, p.user2Cert.data(), static_cast<uint32_t>(p.user2Cert.size()));
    return 0;
  }
  // Zero means the offered certificate is not yet among the signers, so it is added without a
  // warning box.
  static int NoDuplicate(KTO_CMS_SIGNED_DATA*, KTO_BIN*, char*) { return 0; }
  // Static because the callback is a plain function that gets no pointer to the fixture; this is
  // why Sign has to reset it.
  static inline int provided = 0;

  // Maps Windows paths such as C:\work\c.bin to host files, which the tests of the file route
  // write through machine.Host.
  nimbra::test::ScratchMachine machine{LocalSpec()};
  const Pki& pki = GetPki();
  nimbra::test::TempDir tmp;
  KTO_CMS_CTX ctx{};
};

// Replaces the first occurrence of from (which must be there) by to.
std::string Patch(std::string s, const std::string& from, const std::string& to) {
  // A missing pattern fails the test but does not end it, and s comes back unchanged. The callers
  // replace text by text of equal length, because the DER lengths around it are not recomputed.
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// detached has to agree with flags, since the test does not derive it. In the cases below 0 is
// attached without attributes, 0x20 attached with them, 0x08 detached without and 0x10 detached
// with them.
struct SignCase {
  int digestId;
  int flags;
  bool detached;
  bool two;
};

// googletest finds this by argument type and prints it when a case fails, in place of a raw byte
// dump.
void PrintTo(const SignCase& c, std::ostream* os) {
  *os << "digest " << c.digestId << ", flags 0x" << std::hex << c.flags << std::dec << (c.detached ? ", detached" : "")
      << (c.two ? ", two signers" : "");
}

class OurSignatures : public CmsTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(OurSignatures, VerifyWithOpensslAndHere) {
  const SignCase& c = GetParam();
  ctx.digestId = c.digestId;
  std::string content = kHello;
  std::string message = Sign(content, c.flags, c.two);
  ASSERT_FALSE(message.empty());
  // The plain text appears in the message exactly when it is attached.
  EXPECT_EQ(message.find(content) != std::string::npos, !c.detached);
  EXPECT_TRUE(OpensslVerifies(message, c.detached ? &content : nullptr));
  KTO_CMS_SIGNER_INFO signers{};
  EXPECT_EQ(Verify(message, c.detached ? &content : nullptr, nullptr, &signers), 0);
  EXPECT_NE(std::string(signers.subject).find("cn=Test User One"), std::string::npos) << signers.subject;
  EXPECT_STREQ(signers.issuer, "cn=Test CA");
  // Signers come as a linked list in message order: user 1 at the head, user 2 next, and a null
  // next when there is only one.
  EXPECT_EQ(signers.next != nullptr, c.two);
  if (c.two && signers.next) {
    EXPECT_NE(std::string(signers.next->subject).find("cn=Test User Two"), std::string::npos);
  }
  // Signing time is there exactly when attributes are.
  EXPECT_EQ(signers.signingTime != 0, (c.flags & 0x30) != 0);
  KTO_CMS_SignerInfo_Free(&signers);
}

// SignCase{3, 0x10, true, true}, for example, must come out without the text inside, verify
// against separate content, list two signers and have a signing time, as 0x10 & 0x30 is not zero.
// With 0x08 that mask gives 0, so no signing time may appear.
INSTANTIATE_TEST_SUITE_P(Cases, OurSignatures,
                         ::testing::Values(SignCase{6, 0, false, false}, SignCase{6, 0x20, false, false},
                                           SignCase{6, 0x08, true, false}, SignCase{6, 0x10, true, false},
                                           SignCase{3, 0, false, false}, SignCase{3, 0x20, false, false},
                                           SignCase{3, 0x10, true, false}, SignCase{6, 0x20, false, true},
                                           SignCase{3, 0x10, true, true}, SignCase{6, 0, false, true}));

TEST_F(CmsTest, SignedAttributesComeInTheirOrder) {
  std::string message = Sign(kHello, 0x20);
  // contentType, messageDigest, signingTime (1.2.840.113549.1.9.3, .4, .5).
  const std::string prefix("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x09", 10);
  // The prefix holds tag 06, length 09 and the first eight octets of the identifier; the octet
  // added here is the ninth and selects the attribute.
  size_t type = message.find(prefix + "\x03"), digest = message.find(prefix + "\x04"),
         when = message.find(prefix + "\x05");
  ASSERT_NE(type, std::string::npos);
  ASSERT_NE(digest, std::string::npos);
  ASSERT_NE(when, std::string::npos);
  EXPECT_LT(type, digest);
  EXPECT_LT(digest, when);
}

// detached must be true exactly when options lack -nodetach, because openssl cms -sign leaves the
// content out by default.
struct TheirCase {
  std::vector<std::string> options;
  bool detached;
  bool two;
};

void PrintTo(const TheirCase& c, std::ostream* os) {
  for (const auto& o : c.options) *os << o << " ";
  *os << (c.detached ? "detached" : "attached") << (c.two ? ", two signers" : "");
}

class TheirSignatures : public CmsTest, public ::testing::WithParamInterface<TheirCase> {};

TEST_P(TheirSignatures, VerifyHere) {
  const TheirCase& c = GetParam();
  std::string content = kHello;
  std::string message = OpensslSign(content, c.options, c.two);
  ASSERT_FALSE(message.empty());
  KTO_CMS_SIGNER_INFO signers{};
  EXPECT_EQ(Verify(message, c.detached ? &content : nullptr, nullptr, &signers), 0);
  EXPECT_EQ(signers.next != nullptr, c.two);
  KTO_CMS_SignerInfo_Free(&signers);
  // The same message over other content fails.
  std::string other = content;
  other[0] = 'j';
  // A detached message stays as it is and gets other content beside it; an attached one has its
  // embedded text patched. Only "not 0" is expected, because the code depends on whether there are
  // signed attributes, as TamperedContentAndAttributesFail spells out.
  if (c.detached) {
    EXPECT_NE(Verify(message, &other), 0);
  } else {
    EXPECT_NE(Verify(Patch(message, content, other)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TheirSignatures,
    ::testing::Values(TheirCase{{"-nodetach"}, false, false}, TheirCase{{"-nodetach", "-noattr"}, false, false},
                      TheirCase{{}, true, false}, TheirCase{{"-noattr"}, true, false},
                      TheirCase{{"-nodetach", "-md", "sha1"}, false, false}, TheirCase{{"-md", "sha1"}, true, false},
                      TheirCase{{"-nodetach"}, false, true}, TheirCase{{"-noattr"}, true, true}));

TEST_F(CmsTest, TamperedContentAndAttributesFail) {
  std::string content = kHello, other = kHello;
  other[0] = 'j';
  // With signed attributes the content digest no longer matches the attribute.
  std::string withAttrs = Sign(content, 0x20);
  // It is reported as a signature that does not verify, with that code's text.
  int rc = Verify(Patch(withAttrs, content, other));
  EXPECT_EQ(rc, KTO_CMS_ERR_SIGNATURE);
  EXPECT_STREQ(KTO_GetErrReason(rc, 1), "Failed to Verify Signature Data");
  // Without them the signature over the content fails.
  EXPECT_EQ(Verify(Patch(Sign(content, 0), content, other)), -3);
  // A changed signing time breaks the signature over the attributes.
  size_t when = withAttrs.find(std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x05\x31\x0F\x17\x0D", 13));
  ASSERT_NE(when, std::string::npos);
  // The pattern is 9 identifier octets, then 31 0F and 17 0D. Moving on by 11 lands on the 17 that
  // starts the time value.
  when += 11;
  ASSERT_NE(when, std::string::npos);
  std::string changed = withAttrs;
  // Two octets past the tag stands the first digit of the year. Swapping it for another digit, 2
  // to 1 for instance, keeps the time well formed, so only the signature can fail.
  changed[when + 2] = changed[when + 2] == '1' ? '2' : '1';
  EXPECT_EQ(Verify(changed), -3);
  // Detached: other content than was signed.
  std::string detached = Sign(content, 0x10);
  // The right content must pass first, or the refusal below would prove nothing.
  EXPECT_EQ(Verify(detached, &content), 0);
  EXPECT_EQ(Verify(detached, &other), KTO_CMS_ERR_SIGNATURE);
}

// A SignerInfo with signed attributes built by hand: with or without the
// messageDigest attribute, properly signed by user 1.
std::string HandMadeMessage(const Pki& pki, const std::string& content, bool withDigest, bool withType = true) {
  using der::Bytes;
  auto b = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  const Bytes sha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  const Bytes attrPrefix = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09};
  const Bytes data = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  const Bytes signedData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  const Bytes rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  // Completes the shared prefix with its last octet: 3 is contentType, 4 messageDigest, 5
  // signingTime.
  auto attrOid = [&](uint8_t last) {
    Bytes o = attrPrefix;
    o.push_back(last);
    return der::Tlv(0x06, o);
  };
  Buf contentBuf(content), digest;
  // Id 6 has to match the sha256 algorithm named in digestAlg below, otherwise even the complete
  // message would be refused.
  EXPECT_EQ(KTO_Hash(digest.get(), contentBuf.get(), 6), 0);
  Bytes attrs;
  if (withType) der::Append(attrs, der::Wrap(0x30, {attrOid(3), der::Tlv(0x31, der::Tlv(0x06, data))}));
  if (withDigest)
    der::Append(attrs, der::Wrap(0x30, {attrOid(4), der::Tlv(0x31, der::Tlv(0x04, b(digest.str())))}));
  // Signing time goes in whatever the two switches say, so the attribute set is not empty even
  // when another attribute is left out.
  der::Append(attrs, der::Wrap(0x30, {attrOid(5), der::Tlv(0x31, der::Tlv(0x17, b("250101000000Z")))}));
  // CMS signs the attributes under the SET tag 0x31, though the SignerInfo carries the same octets
  // under 0xA0. Signing the 0xA0 form would give a signature that does not verify.
  Bytes attrSet = der::Tlv(0x31, attrs);
  Buf toSign(std::string(attrSet.begin(), attrSet.end())), key(pki.user1Key), sig;
  // 4 is the signature algorithm id that KTO_Cert_HashSignAlg also reports for user 1's
  // certificate.
  EXPECT_EQ(KTO_GenSignature(sig.get(), key.get(), nullptr, nullptr, toSign.get(), 4), 0);

  Buf certBuf(pki.user1Cert);
  void* pdu = nullptr;
  EXPECT_EQ(KTO_ASN_DecodePDU(&pdu, certBuf.get(), KTO_PDU_CERTIFICATE), 0);
  auto* cert = static_cast<KTO_Certificate*>(pdu);
  // Issuer and serial number together point from the SignerInfo to the certificate. der holds the
  // name with its own tag and is used whole, while the serial number is only the value and gets
  // its 0x02 tag below. Both are copied before the certificate is freed.
  Bytes issuer(cert->issuer->der.data, cert->issuer->der.data + cert->issuer->der.length);
  Bytes serial(cert->serialNumber.data, cert->serialNumber.data + cert->serialNumber.length);
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);

  Bytes digestAlg = der::Wrap(0x30, {der::Tlv(0x06, sha256)});
  // The fields follow the SignerInfo order: version, issuer and serial number, digest algorithm,
  // signed attributes, signature algorithm, signature.
  Bytes si = der::Wrap(0x30, {der::Integer(1), der::Wrap(0x30, {issuer, der::Tlv(0x02, serial)}), digestAlg,
                              der::Tlv(0xA0, attrs), der::Wrap(0x30, {der::Tlv(0x06, rsa), Bytes{0x05, 0x00}}),
                              der::Tlv(0x04, b(sig.str()))});
  // Version, digest algorithms, the content as an OCTET STRING, the certificate, then the signer.
  // The certificate travels along, so Verify needs none from outside.
  Bytes sd = der::Wrap(0x30, {der::Integer(1), der::Tlv(0x31, digestAlg),
                              der::Wrap(0x30, {der::Tlv(0x06, data), der::Tlv(0xA0, der::Tlv(0x04, b(content)))}),
                              der::Tlv(0xA0, b(pki.user1Cert)), der::Tlv(0x31, si)});
  Bytes ci = der::Wrap(0x30, {der::Tlv(0x06, signedData), der::Tlv(0xA0, sd)});
  return std::string(ci.begin(), ci.end());
}

TEST_F(CmsTest, SignedAttributesWithoutMessageDigestOrContentTypeAreRefused) {
  std::string content = kHello;
  // The hand-made message is sound when it has both attributes...
  EXPECT_EQ(Verify(HandMadeMessage(pki, content, true)), 0);
  // ...and is refused without messageDigest, whose absence would let the
  // signature cover only the attributes (any content would pass).
  std::string noDigest = HandMadeMessage(pki, content, false);
  EXPECT_EQ(Verify(noDigest), KTO_CMS_ERR_MISSING_ATTRIBUTE);
  std::string other = "anything at all";
  // The same message is now passed as detached with unrelated content; the missing attribute must
  // still be what is reported.
  EXPECT_EQ(Verify(noDigest, &other), KTO_CMS_ERR_MISSING_ATTRIBUTE);
  EXPECT_EQ(Verify(HandMadeMessage(pki, content, true, false)), KTO_CMS_ERR_MISSING_ATTRIBUTE);
  // The file route refuses it as well.
  WriteHost(machine.Host("C:\\work\\other.txt"), other);
  Buf msg(noDigest);
  // In the file route the roles are swapped: the data names the content file and extra carries the
  // message, whereas for detached memory data the message is the data and extra the content.
  KTO_CMS_DATA m = FileData("C:\\work\\other.txt", KTO_CMS_KIND_FILE_DETACHED);
  m.extra = *msg.get();
  KTO_CMS_SIGNED_DATA sd{};
  EXPECT_EQ(KTO_VerifySignData(0, &ctx, &sd, nullptr, nullptr, nullptr, &m, 1), KTO_CMS_ERR_MISSING_ATTRIBUTE);
  KTO_CMS_SignedData_Reset(&sd);
}

TEST_F(CmsTest, SignerTableAndCertificateCodes) {
  std::string content = kHello;
  // SHA-224 is no digest of the signer table; RSA-PSS no family of it.
  EXPECT_EQ(Verify(OpensslSign(content, {"-nodetach", "-md", "sha224"})), KTO_CMS_ERR_UNKNOWN_DIGEST);
  EXPECT_EQ(Verify(OpensslSign(content, {"-nodetach", "-keyopt", "rsa_padding_mode:pss"})),
            KTO_CMS_ERR_UNKNOWN_FAMILY);
  std::string message = Sign(content, 0x20);
  Buf user2(pki.user2Cert), user1(pki.user1Cert);
  // Only user 1 signed, so with user 2's certificate given no signer matches, and that is an error
  // rather than a pass.
  EXPECT_EQ(Verify(message, nullptr, user2.get()), KTO_CMS_ERR_NO_CERTIFICATE);
  EXPECT_EQ(Verify(message, nullptr, user1.get()), 0);
}

TEST_F(CmsTest, GivenSignerCertificateSkipsEarlierSigners) {
  std::string content = kHello;
  // With flags 0 there are no signed attributes, so each of the two signatures covers the content
  // directly and one can be broken without touching the other.
  std::string message = Sign(content, 0, true);
  // Break user 1's signature (the first SignerInfo's signature octets).
  KTO_CMS_SIGNED_DATA sd{};
  Buf msg(message);
  ASSERT_EQ(KTO_CMS_DecodeSigned(&sd, msg.get()), 0);
  // The list holds each SignerInfo in encoded form. It is copied before the reset and then serves
  // as the search pattern in the message.
  std::string first(reinterpret_cast<char*>(sd.signerInfos->bin->data), sd.signerInfos->bin->length);
  KTO_CMS_SignedData_Reset(&sd);
  std::string broken = first;
  // The signature is the last field of this SignerInfo, so flipping a bit in its last octet alters
  // the signature value and no length.
  broken[broken.size() - 1] ^= 0x01;
  std::string tampered = Patch(message, first, broken);
  // With no certificate given, one failing signer is enough to refuse the message, although user
  // 2's signature still holds.
  EXPECT_EQ(Verify(tampered), -3);
  Buf user2(pki.user2Cert);
  EXPECT_EQ(Verify(tampered, nullptr, user2.get()), 0);
}

TEST_F(CmsTest, DecodeOnlyReportsTheMessageDigest) {
  std::string content = kHello;
  std::string message = Patch(Sign(content, 0x20), content, std::string("j") + (kHello + 1));
  Buf msg(message), digest, expected(content);
  Buf want;
  ASSERT_EQ(KTO_Hash(want.get(), expected.get(), 6), 0);
  KTO_CMS_DATA m = MemoryData(msg.get());
  KTO_CMS_SIGNED_DATA sd{};
  // Set wrong on purpose: the call has to replace it with the id found in the message.
  ctx.digestId = 3;
  // The closing 0 skips the check, so the changed content still returns 0.
  EXPECT_EQ(KTO_VerifySignData(0, &ctx, &sd, nullptr, digest.get(), nullptr, &m, 0), 0);
  EXPECT_EQ(ctx.digestId, 6);
  // want is the hash of the unchanged text. Equality shows that the digest was read from the
  // signed attribute and not computed from the patched content.
  EXPECT_EQ(digest.str(), want.str());
  KTO_CMS_SignedData_Reset(&sd);
}

// A signature over a signed message: the inner message is verified straight
// from the record the outer verification filled, into that same record.
TEST_F(CmsTest, NestedSignatureVerifiesFromTheRecordItRefills) {
  std::string outer = Sign(Sign(kHello, 0x20), 0x20);
  Buf msg(outer);
  KTO_CMS_DATA m = MemoryData(msg.get());
  KTO_CMS_SIGNED_DATA sd{};
  ASSERT_EQ(KTO_VerifySignData(0, &ctx, &sd, nullptr, nullptr, nullptr, &m, 1), 0);
  // inner refers to the content held in sd, so sd must not be reset before the next call, which
  // also takes sd as its output.
  KTO_CMS_DATA inner = MemoryData(&sd.content);
  ASSERT_EQ(KTO_VerifySignData(0, &ctx, &sd, nullptr, nullptr, nullptr, &inner, 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sd.content.data), sd.content.length), kHello);
  KTO_CMS_SignedData_Reset(&sd);
}

TEST_F(CmsTest, CoSigningAddsASignerBothPeersAccept) {
  std::string content = kHello;
  std::string message = Sign(content, 0x20);
  Buf msg(message), key2(pki.user2Key), cert2(pki.user2Cert), contentOut;
  KTO_CMS_DATA in = MemoryData(msg.get());
  KTO_CMS_DATA out{};
  out.kind = KTO_CMS_KIND_MEMORY;
  KTO_CMS_SIGNER_INFO before{};
  // Here the input is a signed message, not bare content. The call also hands out the embedded
  // content and the signers found before the new one was added.
  ASSERT_EQ(KTO_SignDataAdd(&out, &ctx, &before, contentOut.get(), key2.get(), cert2.get(), nullptr, nullptr, nullptr,
                            nullptr, &in, 0, 0, 0x20),
            0);
  std::string cosigned(reinterpret_cast<char*>(out.data.data), out.data.length);
  KTO_BIN_Reset(&out.data);
  EXPECT_EQ(contentOut.str(), content);
  // Only user 1 may be listed, since the list describes the message as it came in.
  EXPECT_NE(std::string(before.subject).find("Test User One"), std::string::npos);
  EXPECT_EQ(before.next, nullptr);
  KTO_CMS_SignerInfo_Free(&before);
  EXPECT_TRUE(OpensslVerifies(cosigned));
  KTO_CMS_SIGNER_INFO signers{};
  EXPECT_EQ(Verify(cosigned, nullptr, nullptr, &signers), 0);
  // Ends the test here if the second signer is absent, as the next line reads through this
  // pointer.
  ASSERT_NE(signers.next, nullptr);
  EXPECT_NE(std::string(signers.next->subject).find("Test User Two"), std::string::npos);
  KTO_CMS_SignerInfo_Free(&signers);
}

TEST_F(CmsTest, CoSigningContentAnEarlierSignerDoesNotVerifyIsRefusedAndWritesNothing) {
  // A new signer vouches for the embedded content beside the earlier ones:
  // content changed after they signed, or a signer whose signature fails,
  // gets no co-signature, whoever made the message and whatever the flags.
  std::string content = kHello, other = std::string("j") + (kHello + 1);
  Buf key2(pki.user2Key), cert2(pki.user2Cert);
  std::string twoSigners = Sign(content, 0x20, true);
  std::string secondBroken = twoSigners;
  // The signer infos close an attached message, so its last octet belongs to the second signer's
  // signature. The first signer still verifies, and the refusal shows that each earlier signer
  // counts.
  secondBroken[secondBroken.size() - 1] ^= 0x01;
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"changed under signed attributes", Patch(Sign(content, 0x20), content, other)},
      {"changed under a signature over the content itself", Patch(Sign(content, 0), content, other)},
      {"changed under openssl's signature", Patch(OpensslSign(content, {"-nodetach"}), content, other)},
      {"changed under two signers", Patch(twoSigners, content, other)},
      {"the second signer's signature broken", secondBroken},
  };
  for (const auto& c : cases) {
    // Each message is tried without and with signed attributes for the new signer, ten runs in
    // all.
    for (int flags : {0, 0x20}) {
      SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
      Buf msg(c.message), contentOut;
      KTO_CMS_DATA in = MemoryData(msg.get());
      KTO_CMS_DATA out{};
      out.kind = KTO_CMS_KIND_MEMORY;
      EXPECT_NE(KTO_SignDataAdd(&out, &ctx, nullptr, contentOut.get(), key2.get(), cert2.get(), nullptr, nullptr,
                                nullptr, nullptr, &in, 0, 0, flags),
                0);
      // A refusal must leave both outputs empty, so a caller that overlooks the code has neither a
      // message nor unverified content in hand.
      EXPECT_EQ(out.data.data, nullptr);
      EXPECT_TRUE(contentOut.str().empty());
      KTO_BIN_Reset(&out.data);
    }
  }
}

TEST_F(CmsTest, CoSigningDetachedSignsTheFirstSignersVerifiedDigestWhateverTheFlags) {
  // The content is not in the message: whatever the flags, the new signer
  // signs attributes carrying the digest the first signer vouched for, never
  // the empty content.
  std::string content = kHello;
  Buf key2(pki.user2Key), cert2(pki.user2Cert);
  // Adds user 2 to m and returns the code. result is overwritten on each call and is empty when
  // nothing was written, which the refusals below check.
  auto cosign = [&](const std::string& m, int flags, std::string* result) {
    Buf msg(m);
    KTO_CMS_DATA in = MemoryData(msg.get());
    KTO_CMS_DATA out{};
    out.kind = KTO_CMS_KIND_MEMORY;
    int rc = KTO_SignDataAdd(&out, &ctx, nullptr, nullptr, key2.get(), cert2.get(), nullptr, nullptr, nullptr,
                             nullptr, &in, 0, 0, flags);
    if (result) *result = std::string(reinterpret_cast<char*>(out.data.data), out.data.length);
    KTO_BIN_Reset(&out.data);
    return rc;
  };
  // Both are detached and carry signed attributes, so each has a messageDigest for the new signer
  // to take over.
  const std::string ours = Sign(content, 0x10), theirs = OpensslSign(content, {});
  for (const std::string* message : {&ours, &theirs}) {
    // 0 and 0x08 would leave the attributes out when signing fresh content. Here they must not,
    // because a signature over the absent content would fail both checks against the real text.
    for (int flags : {0, 0x08, 0x10, 0x20}) {
      SCOPED_TRACE((message == &ours ? "ours, flags " : "openssl's, flags ") + std::to_string(flags));
      std::string cosigned;
      ASSERT_EQ(cosign(*message, flags, &cosigned), 0);
      EXPECT_TRUE(OpensslVerifies(cosigned, &content));
      EXPECT_EQ(Verify(cosigned, &content), 0);
    }
  }
  // A first signature that does not verify is not countersigned.
  std::string broken = ours;
  // Without content inside, the message still ends in the signer's signature, so the last octet is
  // again the one to change.
  broken[broken.size() - 1] ^= 0x01;
  std::string none;
  EXPECT_EQ(cosign(broken, 0, &none), KTO_CMS_ERR_SIGNATURE);
  EXPECT_TRUE(none.empty());
  // Nor is a detached message whose first signer signed no digest attribute:
  // nothing would stand for the content.
  EXPECT_EQ(cosign(Sign(content, 0x08), 0, &none), KTO_CMS_ERR_MISSING_ATTRIBUTE);
  EXPECT_TRUE(none.empty());
}

TEST_F(CmsTest, ArgumentsAndSignerCodes) {
  Buf data(kHello), key(pki.user1Key), cert(pki.user1Cert);
  KTO_CMS_DATA in = MemoryData(data.get());
  KTO_CMS_DATA out{};
  out.kind = KTO_CMS_KIND_MEMORY;
  EXPECT_EQ(KTO_SignData(&out, nullptr, key.get(), cert.get(), nullptr, nullptr, nullptr, nullptr, &in, 0, 0),
            KTO_CMS_ERR_INVALID_INPUT);
  EXPECT_EQ(KTO_SignData(nullptr, &ctx, key.get(), cert.get(), nullptr, nullptr, nullptr, nullptr, &in, 0, 0),
            KTO_CMS_ERR_INVALID_INPUT);
  // No signer certificate and no provider: -1, nothing written.
  EXPECT_EQ(KTO_SignData(&out, &ctx, key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &in, 0, 0), -1);
  // No output buffer may be left behind by the refused calls above.
  EXPECT_EQ(out.data.data, nullptr);
  // Co-signing always wants a key or a key context.
  Buf msg(Sign(kHello, 0x20));
  KTO_CMS_DATA m = MemoryData(msg.get());
  EXPECT_EQ(KTO_SignDataAdd(&out, &ctx, nullptr, nullptr, nullptr, cert.get(), nullptr, nullptr, nullptr, nullptr, &m,
                            0, 0, 0),
            KTO_CMS_ERR_INVALID_INPUT);
  // A key kind without a route: -3 for memory content.
  int token = 1;
  // The address of a plain int stands in for a key context. It counts as a key, so the call gets
  // past the argument check and fails only because kind 3 leads nowhere.
  ctx.keyKind = 3;
  ctx.keyContext = &token;
  EXPECT_EQ(KTO_SignData(&out, &ctx, nullptr, cert.get(), nullptr, nullptr, nullptr, nullptr, &in, 0, 0), -3);
}

TEST_F(CmsTest, Pkcs1SignaturesAndTheirWrapping) {
  std::string content = kHello;
  Buf data(content), key(pki.user1Key), cert(pki.user1Cert), sig;
  KTO_CMS_DATA in = MemoryData(data.get());
  // This result is the bare signature without any message around it, so verifying it takes the
  // certificate, the content and the digest id from the caller.
  ASSERT_EQ(KTO_SignData_PKCS1(sig.get(), &ctx, key.get(), cert.get(), &in), 0);
  EXPECT_EQ(KTO_VerifyData_PKCS1(sig.get(), cert.get(), data.get(), 6), 0);
  Buf other("jello");
  EXPECT_EQ(KTO_VerifyData_PKCS1(sig.get(), cert.get(), other.get(), 6), -3);
  EXPECT_EQ(KTO_VerifyData_PKCS1(nullptr, cert.get(), data.get(), 6), KTO_CMS_ERR_INVALID_INPUT);
  EXPECT_EQ(KTO_VerifyData_PKCS1(sig.get(), nullptr, data.get(), 6), -1);
  // openssl agrees on the signature.
  WriteHost(tmp.path() / "c.bin", content);
  WriteHost(tmp.path() / "c.sig", sig.str());
  // -prverify takes the private key file and uses its public half, so no separate public key has
  // to be exported.
  EXPECT_EQ(RunProgram({"openssl", "dgst", "-sha256", "-prverify", pki.Pem("user1.key").string(), "-signature",
                 (tmp.path() / "c.sig").string(), (tmp.path() / "c.bin").string()}),
            0);
  // The same signature of a file's content.
  WriteHost(machine.Host("C:\\work\\c.bin"), content);
  KTO_CMS_DATA file = FileData("C:\\work\\c.bin");
  Buf fileSig;
  // The file holds the same text, so its signature must verify against the content in memory.
  ASSERT_EQ(KTO_SignData_PKCS1(fileSig.get(), &ctx, key.get(), cert.get(), &file), 0);
  EXPECT_EQ(KTO_VerifyData_PKCS1(fileSig.get(), cert.get(), data.get(), 6), 0);
  // Wrapped into CMS: a SignerInfo without attributes that openssl verifies.
  KTO_CMS_DATA out{};
  out.kind = KTO_CMS_KIND_MEMORY;
  // The signature above was made over the content itself, which suits a SignerInfo only when it
  // has no signed attributes; hence flags 0.
  ASSERT_EQ(KTO_SignDataPKCS1toPKCS7(&out, &ctx, key.get(), cert.get(), nullptr, nullptr, nullptr, nullptr, &in, 0, 0,
                                     *sig.get()),
            0);
  std::string wrapped(reinterpret_cast<char*>(out.data.data), out.data.length);
  KTO_BIN_Reset(&out.data);
  EXPECT_TRUE(OpensslVerifies(wrapped));
  EXPECT_EQ(Verify(wrapped), 0);
  // A key kind without a route: -3 in memory, -4 for a file.
  int token = 1;
  // Changes ctx for the rest of the test, so the checks that need a working key come before it.
  ctx.keyKind = 3;
  ctx.keyContext = &token;
  Buf none;
  EXPECT_EQ(KTO_SignData_PKCS1(none.get(), &ctx, nullptr, cert.get(), &in), -3);
  EXPECT_EQ(KTO_SignData_PKCS1(none.get(), &ctx, nullptr, cert.get(), &file), -4);
  // A missing certificate gives -1 even though a key is passed and the key kind has no route.
  EXPECT_EQ(KTO_SignData_PKCS1(none.get(), &ctx, key.get(), nullptr, &in), -1);
}

TEST_F(CmsTest, ContentInfoAndCertificateAlgorithms) {
  // A complete DER OCTET STRING of three octets. The literal is split because in "\x03abc" the
  // letters would be read as further hex digits.
  Buf inner("\x04\x03" "abc"), ci, back;
  ASSERT_EQ(KTO_EncodeCMS(ci.get(), inner.get(), 1), 0);
  int type = 0;
  ASSERT_EQ(KTO_DecodeCMS(back.get(), &type, ci.get()), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(back.str(), inner.str());
  Buf junk("not a content info"), untouched;
  // 77 is a marker: a failed decode must leave type and the output buffer as they were.
  type = 77;
  EXPECT_NE(KTO_DecodeCMS(untouched.get(), &type, junk.get()), 0);
  EXPECT_EQ(type, 77);
  EXPECT_EQ(untouched.get()->data, nullptr);
  EXPECT_EQ(KTO_DecodeCMS(nullptr, &type, ci.get()), KTO_CMS_ERR_INVALID_INPUT);

  Buf cert(pki.user1Cert);
  int d = 0, s = 0;
  ASSERT_EQ(KTO_Cert_HashSignAlg(&d, &s, cert.get()), 0);
  // The ids are the same as those used for signing: digest 6 and signature algorithm 4.
  EXPECT_EQ(d, 6);
  EXPECT_EQ(s, 4);
  // 99 is again a marker, here to show that neither id is written when the certificate cannot be
  // read.
  d = s = 99;
  EXPECT_EQ(KTO_Cert_HashSignAlg(&d, &s, junk.get()), -1);
  EXPECT_EQ(d, 99);
  EXPECT_EQ(s, 99);
}

}  // namespace
