// CMS and PKCS #1 signatures whose key is in a CSP container (key kind 4):
// content in memory and in files, checked by openssl.
#include "csp_support.h"

namespace {

using namespace csp_test;
using nimbra::test::ScratchMachine;
using nimbra::test::CspPki;

// Signs through a provider handle and lets openssl judge the result. SetUp puts the signer's key
// into a container, opens it and hands the handle over in ctx; the tests then sign, and openssl
// checks the output. The content exists twice with the same bytes, on the scratch machine for the
// library and in the PKI folder for openssl, so a change to one must be made to both.
class CspCms : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cert also makes the key "signer", so it has to run before PutContainer imports that key.
    cert = pki.Cert("signer", "/C=KR/O=Test/CN=CSP Signer");
    PutContainer(pki, "signer", "signer");
    prov = CSP_AcquireCSP(MS_ENHANCED_PROV_A, "signer", 0);
    ASSERT_NE(prov, 0u);
    ctx.digestId = 6;
    ctx.keyKind = KTO_CMS_KEY_CSP;
    // The handle's value itself travels in the pointer. TearDown releases it, so signing has to be
    // done by then.
    ctx.keyContext = reinterpret_cast<void*>(uintptr_t(prov));
    machine.PutFile("C:\\work\\letter.txt", content);
    pki.Write("letter.txt", content);
  }
  void TearDown() override { CSP_ReleaseCSP(prov); }
  bool OpensslVerifies(const std::string& p7s, bool detached) {
    pki.Write("m.p7s", p7s);
    std::vector<std::string> args{"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", pki.Path("m.p7s"),
                                  "-CAfile", pki.CaPem(), "-out", "/dev/null"};
    if (detached) args.insert(args.end(), {"-content", pki.Path("letter.txt")});
    return nimbra::test::RunProgram(args) == 0;
  }
  std::string Sign(KTO_CMS_DATA in, int flags) {
    Bin c(cert);
    KTO_CMS_DATA out{};
    out.kind = KTO_CMS_KIND_MEMORY;
    int rc = KTO_SignData(&out, &ctx, nullptr, c.get(), nullptr, nullptr, nullptr, nullptr, &in, 0, flags);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_EQ(rc, 0);
    std::string der = Str(out.data);
    KTO_BIN_Reset(&out.data);
    return der;
  }

  ScratchMachine machine{HighSpec()};
  CspPki pki;
  // 12000 + 22 = 12022 bytes, more than one 8192-byte block, which the progress check relies on.
  std::string cert, content = std::string(12000, 'L') + " signed in a container";
  HCRYPTPROV prov = 0;
  KTO_CMS_CTX ctx{};
};

TEST_F(CspCms, SignedDataInMemoryAndFromAFileVerifiesWithOpenssl) {
  Bin data(content);
  KTO_CMS_DATA memory{};
  memory.kind = KTO_CMS_KIND_MEMORY;
  memory.contentType = KTO_CMS_TYPE_DATA;
  memory.data = data.b;
  for (int flags : {0, 0x20}) EXPECT_TRUE(OpensslVerifies(Sign(memory, flags), false)) << "flags " << flags;

  KTO_CMS_DATA file{};
  file.kind = KTO_CMS_KIND_FILE;
  file.contentType = KTO_CMS_TYPE_DATA;
  file.path = "C:\\work\\letter.txt";
  // Static, so that the lambda needs no capture and still converts to a plain function pointer.
  static std::vector<int64_t> done;
  done.clear();
  ctx.progress = [](void*, const char*, int64_t, int64_t d, int) {
    done.push_back(d);
    return 0;
  };
  EXPECT_TRUE(OpensslVerifies(Sign(file, 0), true));
  // The start, the first block, the remaining 3830 bytes, then a closing report whose 0 is not a
  // position.
  EXPECT_EQ(done, (std::vector<int64_t>{0, 8192, 12022, 0}));
}

TEST_F(CspCms, BarePkcs1SignaturesOfMemoryAndFileContent) {
  Bin data(content), c(cert);
  KTO_CMS_DATA memory{};
  memory.kind = KTO_CMS_KIND_MEMORY;
  memory.data = data.b;
  KTO_CMS_DATA file{};
  file.kind = KTO_CMS_KIND_FILE;
  file.path = "C:\\work\\letter.txt";
  // openssl dgst takes a bare public key, not a certificate.
  pki.Run({"openssl", "x509", "-inform", "DER", "-in", pki.Path("signer.der"), "-pubkey", "-noout", "-out", pki.Path("signer.pub")});
  for (KTO_CMS_DATA* in : {&memory, &file}) {
    Bin sig;
    ASSERT_EQ(KTO_SignData_PKCS1(sig.get(), &ctx, nullptr, c.get(), in), 0);
    pki.Write("sig.bin", sig.str());
    EXPECT_TRUE(pki.Run({"openssl", "dgst", "-sha256", "-verify", pki.Path("signer.pub"), "-signature", pki.Path("sig.bin"),
                         pki.Path("letter.txt")}));
    EXPECT_EQ(KTO_VerifyData_PKCS1(sig.get(), c.get(), data.get(), 6), 0);
  }
  // Another key kind without a route keeps its answers.
  ctx.keyKind = 3;
  Bin none;
  EXPECT_EQ(KTO_SignData_PKCS1(none.get(), &ctx, nullptr, c.get(), &memory), -3);
  EXPECT_EQ(KTO_SignData_PKCS1(none.get(), &ctx, nullptr, c.get(), &file), -4);
}

}  // namespace
