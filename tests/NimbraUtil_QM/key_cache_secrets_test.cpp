// The session record's password, PIN and seed, and the court PIN, leave no
// copy in freed memory while the record is sealed, opened and checked (the
// free() checker).
#include <NimbraUtil_QM.h>
#include <SelectUserCertState.h>
#include <gtest/gtest.h>
#include <oskel/pkcs11.h>
#include <tarvok/bin.h>

#include <cstring>
#include <memory>

#include "free_check.h"
#include "machine_fixture.h"
#include "test_pki.h"
#include "key_cache/key_cache.h"

namespace {

using nimbra::test::FreeChecker;
using namespace util::kcache;

// Password and PIN are distinct, unusual texts, so a hit in a freed block points to one secret and
// not to chance bytes.
constexpr char kPassword[] = "Fr33-Kcache-Pass-5q";
constexpr char kPin[] = "Fr33-Kcache-Pin-7w";
char g_seed[33];  // the installation's fixed seed, kept out of any heap block

TEST(KcacheSecrets, SealingAndOpeningFreeNoCopy) {
  if (!FreeChecker::available()) GTEST_SKIP() << "another allocator owns free()";
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir dir;
  nimbra::test::TestCa ca(dir.path() / "ca", "/C=KR/O=TestOrg/CN=Secret CA");
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto user = ca.Issue("/C=KR/O=TestOrg/CN=secret user");
  std::string subject, issuer;
  ASSERT_TRUE(CertDNs(user.der.data(), int(user.der.size()), subject, issuer));
  auto state = std::make_unique<SelectUserCertState>();
  // Fields not set below read as zero or null.
  std::memset(state.get(), 0, sizeof *state);
  CertKeyDerData* chosen = nullptr;
  ASSERT_EQ(ZRQV_InitCertKeyDerData(&chosen), 0);
  std::memcpy(chosen->pCert, user.der.data(), user.der.size());
  chosen->nCertLen = int(user.der.size());
  std::strcpy(chosen->szPassword, kPassword);
  KTO_PKCS11_CTX ctx{};
  std::strcpy(ctx.szPin, kPin);
  // The state only points at chosen and ctx, so both must outlive the save calls in the loop.
  state->ppCertKeyDerData = &chosen;
  state->xaddr = "secret:443";
  state->certLocation = 8;
  state->pkcs11Ctx = &ctx;
  state->opOption = SECOPT_SIGN_CACHE_CERT;
  {
    plat::SecureString seed = FixedSeed();
    // Copies 32 characters and the terminator. The block ends the SecureString before any checker
    // is running.
    std::memcpy(g_seed, seed.c_str(), 33);
  }
  state->opOption = SECOPT_SIGN_CACHE_CERT | 0x1000;  // the fixed seed
  // The cast gives all three entries the type const char*. Without it g_seed would decay to char*
  // and the list would not compile.
  for (const char* secret : {kPassword, kPin, static_cast<const char*>(g_seed)}) {
    // One checker watches one text, so the whole round of sealing and opening is repeated for each
    // secret.
    FreeChecker check(secret);
    ASSERT_EQ(saveSecInfoDataPID(state.get(), nullptr, nullptr, nullptr, 0, 1), 0);
    {
      // The opened record holds the secrets in plain form. The inner block releases it before the
      // hits are counted, so that release is checked too.
      tarvok::OwnedBin rec;
      // No seed is passed, so the one the save left in the key table is used.
      ASSERT_EQ(loadSecInfoDataPID("secret:443", subject.c_str(), issuer.c_str(), nullptr, rec.get(), 1), 0);
      EXPECT_STREQ(reinterpret_cast<const SecInfoData*>(rec.get()->data)->password, kPassword);
    }
    ASSERT_EQ(SaveCourtPin("secret:443", "12345678", 1), 0);
    EXPECT_EQ(std::string_view(LoadCourtPin("secret:443", 1)), "12345678");
    EXPECT_EQ(check.hits(), 0u) << secret << ": first block " << check.first_hit_size() << " bytes";
  }
  ZRQV_FreeCertKeyDerData(chosen);
}

}  // namespace
