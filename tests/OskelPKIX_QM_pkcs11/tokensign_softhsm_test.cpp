// Signatures with a token key on SoftHSM2: the signature layer and the CMS
// signer's key kind 2, checked by openssl and pkcs11-tool.
#include <NimbraCertMng_QM.h>
#include <tarvok/mem.h>

#include "softhsm_support.h"

namespace {

// Signs with the token's RSA pair 01 at three levels, the signature layer, the certificate manager
// and the CMS signer, and lets openssl check the results against the matching public key or CA.
// OpenSigner logs in and puts both key handles in the context, where the signing and verifying
// calls find them. The certificate manager test uses OpenAndLogin alone, because that call looks
// up the key by ID. Files for the peers are written to work_ and overwritten by the next check.
class Pkcs11TokenSign : public Pkcs11SoftHsm {
 protected:
  // Opens the token with the signing pair (id 01) as the context's keys.
  KTO_PKCS11_CTX& OpenSigner() {
    KTO_PKCS11_CTX& c = OpenAndLogin();
    // Looked up after the login, since a token hides private objects from a session that is not
    // logged in.
    c.hPrivKey = Key(true, "\x01");
    c.hPubKey = Key(false, "\x01");
    EXPECT_NE(c.hPrivKey, 0u);
    EXPECT_NE(c.hPubKey, 0u);
    return c;
  }

  bool OpensslVerifies(const std::string& digestArg, const std::string& data, const std::string& sig) {
    WriteFile(work_.path() / "data", data);
    WriteFile(work_.path() / "sig", sig);
    // openssl exits with 0 only if the signature matches the data.
    return Peer({"openssl", "dgst", digestArg, "-verify", g_pki->Path("s.pub"), "-signature",
                 (work_.path() / "sig").string(), (work_.path() / "data").string()}) == 0;
  }
};

// A BIN without data has a null pointer, which must not reach the string constructor.
std::string Str(const KTO_BIN& b) { return b.data ? std::string(reinterpret_cast<char*>(b.data), b.length) : ""; }

// Pairs a signature id with the digest openssl needs to verify it: 4 with SHA-256, 3 with SHA-1, 6
// with SHA-512.
struct IdCase {
  int signAlg;
  const char* opensslDigest;
  bool raw;  // id 9: the caller hands the DigestInfo itself
};

TEST_F(Pkcs11TokenSign, TokenSignaturesVerifyWithOpensslAndOnTheToken) {
  KTO_PKCS11_CTX& ctx = OpenSigner();
  const std::string msg = "signed on the token";
  for (const IdCase& c : {IdCase{4, "-sha256", false}, IdCase{3, "-sha1", false}, IdCase{6, "-sha512", false},
                          IdCase{9, "-sha256", true}}) {
    SCOPED_TRACE(c.signAlg);
    // For id 9 the layer must sign the input as it stands. openssl is still given msg, so a layer
    // that hashed the DigestInfo again would fail the check.
    std::string input = c.raw ? Sha256DigestInfo(msg) : msg;
    tarvok::OwnedBin data(std::span<const uint8_t>(U(input), input.size())), sig;
    // The last argument carries domain parameters, which RSA does not have.
    ASSERT_EQ(KTO_GenSignature_PKCS11(sig.get(), &ctx, data.get(), c.signAlg, nullptr), 0) << ctx.nLastError;
    EXPECT_EQ(sig.get()->length, 256u);
    EXPECT_TRUE(OpensslVerifies(c.opensslDigest, msg, Str(*sig.get())));
    EXPECT_EQ(KTO_VerifySign_PKCS11(&ctx, c.signAlg, data.get(), sig.get()), 0) << ctx.nLastError;
  }
  tarvok::OwnedBin data(std::span<const uint8_t>(U(msg), msg.size())), sig;
  // An unknown id and a null context both end in -1.
  EXPECT_EQ(KTO_GenSignature_PKCS11(sig.get(), &ctx, data.get(), 77, nullptr), -1);
  EXPECT_EQ(KTO_GenSignature_PKCS11(sig.get(), nullptr, data.get(), 4, nullptr), -1);
}

TEST_F(Pkcs11TokenSign, CertificateManagerSignsByIdentifier) {
  KTO_PKCS11_CTX& ctx = OpenAndLogin();
  const std::string msg = "signed through the certificate manager";
  unsigned char* sig = nullptr;
  int sigLength = 0, code = 0;
  char text[1024] = {};
  ASSERT_EQ(ZRQV_SignDataFromPKCS11(&ctx, 0, U(std::string("\x01")), 1, 0, nullptr, 4, U(msg), int(msg.size()), &sig,
                                    &sigLength, &code, text),
            0)
      << code << " " << text;
  // The call leaves the handle it found by ID in the caller's context.
  EXPECT_EQ(ctx.hPrivKey, Key(true, "\x01"));
  EXPECT_TRUE(OpensslVerifies("-sha256", msg, std::string(reinterpret_cast<char*>(sig), sigLength)));
  // This buffer is released with KTO_MemFree, not with KTO_PKCS11_Free as those of the PKCS#11
  // layer are.
  KTO_MemFree(sig);
}

TEST_F(Pkcs11TokenSign, PeerSignatureVerifiesAndTamperingIsRefused) {
  KTO_PKCS11_CTX& ctx = OpenSigner();
  const std::string msg = "signed by pkcs11-tool";
  WriteFile(work_.path() / "msg", msg);
  ASSERT_EQ(Peer(Tool({"--sign", "--id", "01", "--mechanism", "SHA256-RSA-PKCS", "--input-file",
                      (work_.path() / "msg").string(), "--output-file", (work_.path() / "sig").string()})),
            0);
  std::string sig = ReadFile(work_.path() / "sig");
  tarvok::OwnedBin data(std::span<const uint8_t>(U(msg), msg.size())), s(std::span<const uint8_t>(U(sig), sig.size()));
  // Id 4 takes the message itself and hashes it, so no DigestInfo is built here, unlike with
  // VerifyData.
  EXPECT_EQ(KTO_VerifySign_PKCS11(&ctx, 4, data.get(), s.get()), 0) << ctx.nLastError;

  std::string other = msg + "!";
  tarvok::OwnedBin changed(std::span<const uint8_t>(U(other), other.size()));
  EXPECT_EQ(KTO_VerifySign_PKCS11(&ctx, 4, changed.get(), s.get()), -1);
  // A changed message gives the same module code as a damaged signature would; only the digests
  // differ.
  EXPECT_EQ(ctx.nLastError, int(CKR_SIGNATURE_INVALID));
  sig[17] ^= 1;
  tarvok::OwnedBin flipped(std::span<const uint8_t>(U(sig), sig.size()));
  EXPECT_EQ(KTO_VerifySign_PKCS11(&ctx, 4, data.get(), flipped.get()), -1);
  // Another digest than the signer's does not pass either.
  EXPECT_EQ(KTO_VerifySign_PKCS11(&ctx, 3, data.get(), s.get()), -1);
}

TEST_F(Pkcs11TokenSign, CmsSignerWithTokenKeyInMemoryAndFile) {
  KTO_PKCS11_CTX& token = OpenSigner();
  std::string certDer = ReadFile(g_pki->Path("s.der"));
  tarvok::OwnedBin cert(std::span<const uint8_t>(U(certDer), certDer.size()));
  KTO_CMS_CTX ctx{};
  // Digest ids are numbered apart from signature ids: 6 means SHA-256 here, as the -sha256 check
  // at the end shows, while signature id 6 goes with SHA-512.
  ctx.digestId = 6;
  ctx.keyKind = KTO_CMS_KEY_PKCS11;
  // The CMS context only points to the token context, which must stay open for all the signatures
  // below.
  ctx.keyContext = &token;
  const std::string content = "content signed through the CMS signer";
  auto verify = [&](const std::string& p7, bool detached) {
    WriteFile(work_.path() / "m.p7", p7);
    WriteFile(work_.path() / "content", content);
    std::vector<std::string> a{"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                               (work_.path() / "m.p7").string(), "-CAfile", g_pki->Path("ca.crt"), "-out",
                               (work_.path() / "out").string()};
    // A detached message does not contain the content, so openssl must be given it separately.
    if (detached) a.insert(a.end(), {"-content", (work_.path() / "content").string()});
    // Checks the exit code and also that openssl recovered exactly the content that was signed.
    return Peer(a) == 0 && ReadFile(work_.path() / "out") == content;
  };

  // Content in memory, with and without signed attributes.
  for (int flags : {0, 0x20}) {
    SCOPED_TRACE(flags);
    tarvok::OwnedBin data(std::span<const uint8_t>(U(content), content.size()));
    KTO_CMS_DATA in{};
    in.kind = KTO_CMS_KIND_MEMORY;
    in.contentType = KTO_CMS_TYPE_DATA;
    // Copies only the length and the pointer; data still owns the bytes, so in.data must not be
    // reset.
    in.data = *data.get();
    KTO_CMS_DATA out{};
    out.kind = KTO_CMS_KIND_MEMORY;
    ASSERT_EQ(KTO_SignData(&out, &ctx, nullptr, cert.get(), nullptr, nullptr, nullptr, nullptr, &in, 0, flags), 0)
        << token.nLastError;
    std::string p7 = Str(out.data);
    // The output buffer belongs to the caller and is released once p7 holds a copy.
    KTO_BIN_Reset(&out.data);
    EXPECT_TRUE(verify(p7, false));
  }

  // File content: the token signs the file's digest (no signed attributes),
  // and the container holds the detached message.
  WriteFile(machine_.Host("C:\\work\\c.txt"), content);
  KTO_CMS_DATA file{};
  file.kind = KTO_CMS_KIND_FILE;
  file.contentType = KTO_CMS_TYPE_DATA;
  file.path = "C:\\work\\c.txt";
  KTO_CMS_DATA out{};
  out.kind = KTO_CMS_KIND_FILE;
  out.path = "C:\\work\\c.txt.p7";
  ASSERT_EQ(KTO_SignData(&out, &ctx, nullptr, cert.get(), nullptr, nullptr, nullptr, nullptr, &file, 0, 0), 0)
      << token.nLastError;
  tarvok::OwnedBin p7;
  // The output file is a container and not bare DER, so the message has to be taken out before
  // openssl can read it.
  ASSERT_GE(KTO_CMS_GetCMSFromFile(p7.get(), nullptr, "C:\\work\\c.txt.p7", -1), 0);
  EXPECT_TRUE(verify(Str(*p7.get()), true));

  // The bare PKCS #1 signature of the file, as openssl checks one.
  tarvok::OwnedBin sig;
  ASSERT_EQ(KTO_SignData_PKCS1(sig.get(), &ctx, nullptr, cert.get(), &file), 0) << token.nLastError;
  EXPECT_TRUE(OpensslVerifies("-sha256", content, Str(*sig.get())));
}

}  // namespace
