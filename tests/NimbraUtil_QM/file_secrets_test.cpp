// Secrets of the envelope jobs leave no copy in freed memory: the password of
// a password envelope, both when it is made and when it is opened, and the
// content key the CSP decrypts for a recipient envelope.
#include <csp_pki.h>
#include <plat/secure.h>

#include <cstring>

#include "file_jobs/file_deenvelope.h"
#include "file_ops_fixture.h"
#include "free_check.h"

namespace {

using nimbra::test::FreeChecker;

// Each test keeps a FreeChecker for the secret alive in a block around one job, then expects no
// hits from it. Setup that handles the secret stays outside that block, and the job's result is
// checked too, so a job that fails early cannot pass as leaving no copy.
class EnvelopeSecrets : public fileops::FileOps {
 protected:
  void SetUp() override {
    if (!FreeChecker::available()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
  }
};

TEST_F(EnvelopeSecrets, APasswordLeavesNoCopyWhenEnvelopingOrOpening) {
  static char kPassword[] = "pw-envelope-secret-31";
  // The length is 21, without the terminating zero.
  KTO_BIN password{static_cast<uint32_t>(std::strlen(kPassword)), reinterpret_cast<unsigned char*>(kPassword)};
  s_.envOption = 0x200;
  s_.deEnvOption = 0x200 | 0x800;
  // The settings hold only this pointer, so the array must outlive both jobs.
  char saveDir[] = "D:\\out";
  s_.saveDir = saveDir;
  {
    FreeChecker check(kPassword);
    ASSERT_EQ(Do_FileEnvelop(&s_, "C:\\work\\report.doc", out_, nullptr, &password, &code_, text_), 0) << text_;
    EXPECT_EQ(check.hits(), 0u) << "enveloping: first block of " << check.first_hit_size() << " bytes";
  }
  // Copied because the opening job below takes out_ as its output buffer while reading this path.
  std::string envelope = out_;
  ASSERT_FALSE(envelope.empty());
  {
    FreeChecker check(kPassword);
    s_.password = kPassword;
    ASSERT_EQ(Do_FileDeEnvelop(&s_, envelope.c_str(), out_, &code_, text_), 0) << text_;
    EXPECT_EQ(Read("D:\\out\\report.doc"), "quarterly numbers\n");
    EXPECT_EQ(check.hits(), 0u) << "opening: first block of " << check.first_hit_size() << " bytes";
  }
}

TEST_F(EnvelopeSecrets, TheCspDecryptedContentKeyLeavesNoCopy) {
  static const char kContentKey[] = "content-key-0123";
  nimbra::test::CspPki pki;
  pki.MakeKey("km");
  pki.Write("ck.bin", kContentKey);
  ASSERT_TRUE(pki.Run({"openssl", "pkeyutl", "-encrypt", "-inkey", pki.Path("km.key"), "-in", pki.Path("ck.bin"),
                       "-out", pki.Path("ek.bin")}));
  std::string encrypted = pki.Read("ek.bin");
  // One RSA block of a 1024-bit key: 128 bytes, whatever the 16-byte content key's length.
  ASSERT_EQ(encrypted.size(), 128u);

  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "envelope-km", "Keycorp CSP", PROV_RSA_FULL, CRYPT_NEWKEYSET));
  std::string blob = pki.PrivateBlob("km", false);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptImportKey(prov, reinterpret_cast<const BYTE*>(blob.data()), DWORD(blob.size()), 0, 0, &key));

  KTO_CMS_CTX ctx{};
  ctx.keyKind = KTO_CMS_KEY_CSP;
  // The CSP handle is an integer carried in a pointer field, so the key must stay open until the
  // last decrypt call.
  ctx.keyContext = reinterpret_cast<void*>(static_cast<uintptr_t>(key));
  KTO_BIN in{static_cast<uint32_t>(encrypted.size()), reinterpret_cast<unsigned char*>(encrypted.data())};
  KTO_BIN contentKey{};
  {
    FreeChecker check(kContentKey);
    ASSERT_EQ(util::_do_key_decrypt(&ctx, &contentKey, &in, nullptr, 0, nullptr), 0);
    ASSERT_EQ(contentKey.length, 16u);
    EXPECT_EQ(std::memcmp(contentKey.data, kContentKey, 16), 0);
    // The returned buffer holds the key legitimately. It is wiped before the reset releases it, or
    // the test's own copy could count as a hit.
    plat::Wipe(contentKey.data, contentKey.length);
    KTO_BIN_Reset(&contentKey);
    EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
  }
  // Only 5 of the 128 bytes are offered. contentKey was reset above, so a non-null pointer
  // afterwards would come from this call.
  in.length = 5;  // a truncated key is refused, nothing set
  EXPECT_EQ(util::_do_key_decrypt(&ctx, &contentKey, &in, nullptr, 0, nullptr), -1);
  EXPECT_EQ(contentKey.data, nullptr);
  // The key goes before the provider context it belongs to.
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
}

}  // namespace
