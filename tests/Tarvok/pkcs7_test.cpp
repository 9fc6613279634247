// A SignerInfo's signature checked against its certificate: SignedData made by
// openssl cms with and without signed attributes, and what must not verify.
#include <gtest/gtest.h>

#include <tarvok/asn1.h>
#include <tarvok/pkcs7.h>

#include <memory>

#include "tarvok_test_util.h"

namespace {

using namespace tvtest;
namespace fs = std::filesystem;

// Two unrelated self-signed certificates with their keys: one signs, the other serves as the
// certificate that must not match. The directory is a member, so the files exist as long as this
// object does.
struct Signers {
  nimbra::test::TempDir dir;
  fs::path cert, key, otherCert, otherKey;
  Bytes certDer, otherDer;
  bool ok = true;
};

// Makes the certificates on the first call and returns the same object afterwards, since
// generating RSA keys is slow. The object is never deleted, so references to it stay valid.
const Signers& GetSigners() {
  static const Signers* s = [] {
    auto* p = new Signers;
    auto make = [&](const char* name, fs::path& cert, fs::path& key, Bytes& der) {
      cert = p->dir.path() / (std::string(name) + ".pem");
      key = p->dir.path() / (std::string(name) + ".key");
      const fs::path d = p->dir.path() / (std::string(name) + ".der");
      // Once a command has failed, ok stays false and the remaining commands are skipped; tests
      // must check ok before they use the files.
      p->ok = p->ok &&
              RunCli({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                      std::string("/CN=") + name, "-days", "2", "-keyout", key.string(), "-out", cert.string()}) == 0 &&
              RunCli({"openssl", "x509", "-in", cert.string(), "-outform", "DER", "-out", d.string()}) == 0;
      der = ReadFile(d);
    };
    make("signer", p->cert, p->key, p->certDer);
    make("other", p->otherCert, p->otherKey, p->otherDer);
    return p;
  }();
  return *s;
}

// Owned copies of the two parts a verification needs. An empty signerInfo means that decoding
// failed.
struct Parsed {
  Bytes signerInfo, content;
};

// The first SignerInfo and the content of a SignedData made by openssl cms.
Parsed Sign(const Bytes& content, const std::vector<std::string>& options) {
  const Signers& s = GetSigners();
  const fs::path in = s.dir.path() / "in", out = s.dir.path() / "out.der";
  WriteFile(in, content);
  // -nodetach keeps the content inside the message, where it can be read back. -binary stops
  // openssl from turning line ends into CRLF, which would change both the content and its digest.
  std::vector<std::string> args = {"openssl", "cms", "-sign", "-nodetach", "-binary", "-in", in.string(), "-signer",
                                   s.cert.string(), "-inkey", s.key.string(), "-outform", "DER", "-out", out.string()};
  args.insert(args.end(), options.begin(), options.end());
  EXPECT_EQ(0, RunCli(args));
  Bin message(ReadFile(out));
  Parsed p;
  void* info = nullptr;
  void* sd = nullptr;
  if (KTO_ASN_DecodePDU(&info, &message, KTO_PDU_CONTENT_INFO) != 0) return p;
  auto* ci = static_cast<KTO_ContentInfo*>(info);
  // The message has two layers: the content of the ContentInfo is itself decoded as SignedData.
  // The needed bytes are copied into p before either structure is freed.
  if (KTO_ASN_DecodePDU(&sd, &ci->content, KTO_PDU_SIGNED_DATA) == 0) {
    auto* signedData = static_cast<KTO_SignedData*>(sd);
    // The command names one signer, so the first SignerInfo is the one wanted.
    const KTO_BIN& si = signedData->signerInfos.items[0];
    p.signerInfo.assign(si.data, si.data + si.length);
    p.content.assign(signedData->eContent.data, signedData->eContent.data + signedData->eContent.length);
    KTO_ASN_FreePDU(sd, KTO_PDU_SIGNED_DATA);
  }
  KTO_ASN_FreePDU(info, KTO_PDU_CONTENT_INFO);
  return p;
}

TEST(Pkcs7SignerInfo, VerifiesOpensslSignersAndRefusesWhatDoesNotMatch) {
  ASSERT_TRUE(GetSigners().ok);
  const Bytes content = Str("-----BEGIN CERTIFICATE-----\nnot really\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"signed attributes, SHA-256", {}},
      {"signed attributes, SHA-1", {"-md", "sha1"}},
      {"no signed attributes, SHA-512", {"-noattr", "-md", "sha512"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Sign(content, c.options);
    ASSERT_FALSE(p.signerInfo.empty());
    EXPECT_EQ(content, p.content);
    Bin si(p.signerInfo), cert(GetSigners().certDer), other(GetSigners().otherDer), body(content);
    EXPECT_EQ(0, KTO_PKCS7_SignerInfo_Verify(&si, &cert, &body));

    Bytes changed = content;
    // Index 30 is the "t" of "not", just after the 28 bytes of the first line; the flip turns it
    // into "u" and keeps the length.
    changed[30] ^= 1;
    Bin changedBody(changed);
    // With signed attributes the signature covers the attributes, and the content is bound by the
    // digest stored in them, so a changed body shows as a digest mismatch. With -noattr the
    // signature covers the content directly and fails itself. The test for empty options comes
    // first because it guards options[0].
    EXPECT_EQ(c.options.empty() || c.options[0] != "-noattr" ? KTO_PKCS7_ERR_DIGEST : KTO_PKCS7_ERR_SIGNATURE,
              KTO_PKCS7_SignerInfo_Verify(&si, &cert, &changedBody));
    // A SignerInfo names its signer, and this certificate is not the one named. That must be
    // reported as such, not as a bad signature.
    EXPECT_EQ(KTO_PKCS7_ERR_NO_CERTIFICATE, KTO_PKCS7_SignerInfo_Verify(&si, &other, &body));

    Bytes badSignature = p.signerInfo;
    // The signature is the last field of this SignerInfo, 256 bytes for a 2048-bit key, so the
    // fifth byte from the end lies within it. Flipping one bit there leaves the structure
    // decodable.
    badSignature[badSignature.size() - 5] ^= 0x40;
    Bin badSi(badSignature);
    EXPECT_EQ(KTO_PKCS7_ERR_SIGNATURE, KTO_PKCS7_SignerInfo_Verify(&badSi, &cert, &body));
  }
  Bin cert(GetSigners().certDer), junk(Str("junk"));
  // A missing argument and bytes that do not decode get different codes. "junk" starts with 0x6A,
  // which is not the 0x30 of a SEQUENCE.
  EXPECT_EQ(KTO_PKCS7_ERR_INPUT, KTO_PKCS7_SignerInfo_Verify(nullptr, &cert, &junk));
  EXPECT_EQ(KTO_PKCS7_ERR_DECODE, KTO_PKCS7_SignerInfo_Verify(&junk, &cert, &junk));
}

}  // namespace
