// Opening a recipient envelope with a token key: the CMS key callback
// decrypts the content key on SoftHSM2 (the key-management pair, id 02) and
// keeps no copy of it in freed memory; the wrong key gives no content key.
#include "softhsm_support.h"

#include <cstring>

#include "free_check.h"
#include "file_jobs/file_deenvelope.h"

namespace {

using nimbra::test::FreeChecker;

TEST_F(Pkcs11SoftHsm, TheEnvelopeKeyCallbackDecryptsTheContentKeyOnTheToken) {
  static const char kContentKey[] = "token-content-key-77";
  OpenAndLogin();
  WriteFile(work_.path() / "ck", kContentKey);
  ASSERT_EQ(Peer({"openssl", "pkeyutl", "-encrypt", "-inkey", g_pki->Path("k.key"), "-in",
                  (work_.path() / "ck").string(), "-out", (work_.path() / "ek").string()}),
            0);
  std::string encrypted = ReadFile(work_.path() / "ek");
  KTO_BIN in{static_cast<uint32_t>(encrypted.size()), reinterpret_cast<unsigned char*>(encrypted.data())};

  KTO_CMS_CTX cms{};
  cms.keyKind = KTO_CMS_KEY_PKCS11;
  cms.keyContext = ctx_.get();
  ctx_->hPrivKey = Key(true, "\x02");
  ASSERT_NE(ctx_->hPrivKey, 0u);
  KTO_BIN contentKey{};
  {
    std::unique_ptr<FreeChecker> check;
    if (FreeChecker::available()) check = std::make_unique<FreeChecker>(kContentKey);
    ASSERT_EQ(util::_do_key_decrypt(&cms, &contentKey, &in, nullptr, 0, nullptr), 0) << ctx_->nLastError;
    ASSERT_EQ(contentKey.length, std::strlen(kContentKey));
    EXPECT_EQ(std::memcmp(contentKey.data, kContentKey, contentKey.length), 0);
    std::memset(contentKey.data, 0, contentKey.length);
    KTO_BIN_Reset(&contentKey);
    if (check) {
      EXPECT_EQ(check->hits(), 0u) << "first block of " << check->first_hit_size() << " bytes";
    }
  }

  // The signing key cannot open what was sealed for the key-management key.
  ctx_->hPrivKey = Key(true, "\x01");
  EXPECT_EQ(util::_do_key_decrypt(&cms, &contentKey, &in, nullptr, 0, nullptr), -1);
  EXPECT_EQ(contentKey.data, nullptr);
  NIMBRA_SKIP_IF_NO_FREE_CHECK();
}

}  // namespace
