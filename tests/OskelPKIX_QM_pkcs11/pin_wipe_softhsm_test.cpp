// The PIN a context holds leaves it at logout and at finalize: nothing of it
// stays in the record, nor in the memory the record is freed with.
#include "free_check.h"
#include "softhsm_support.h"

namespace {

using nimbra::test::FreeChecker;

// The token's PIN for these tests: a text found nowhere else in the process.
constexpr char kPin[] = "Qw7-Zr4p-Kx92-vTn";

struct Step {
  const char* name;
  int (*call)(KTO_PKCS11_CTX*);
};
constexpr Step kSteps[] = {{"logout", KTO_PKCS11_Logout}, {"finalize", KTO_PKCS11_Finalize}};

bool PinCleared(const KTO_PKCS11_CTX& ctx) {
  return std::all_of(std::begin(ctx.szPin), std::end(ctx.szPin), [](char c) { return c == 0; });
}

class Pkcs11PinWipe : public Pkcs11SoftHsm {
 protected:
  void SetUp() override {
    Pkcs11SoftHsm::SetUp();
    ASSERT_EQ(Peer(Tool({"--change-pin", "--new-pin", kPin})), 0);
  }

  std::unique_ptr<KTO_PKCS11_CTX> LoggedIn() {
    auto ctx = p11test::ContextFor(kModule);
    EXPECT_TRUE(ctx);
    if (!ctx) return nullptr;
    EXPECT_EQ(KTO_PKCS11_Initialize(ctx.get()), 0) << ctx->nLastError;
    EXPECT_EQ(KTO_PKCS11_SetPin(ctx.get(), kPin), 0);
    EXPECT_EQ(KTO_PKCS11_Login(ctx.get(), nullptr, nullptr), 0) << ctx->nLastError;
    return ctx;
  }
};

TEST_F(Pkcs11PinWipe, LogoutAndFinalizeClearThePin) {
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto ctx = LoggedIn();
    ASSERT_TRUE(ctx);
    ASSERT_FALSE(PinCleared(*ctx));
    EXPECT_EQ(s.call(ctx.get()), 0) << ctx->nLastError;
    EXPECT_TRUE(PinCleared(*ctx));
    KTO_PKCS11_Finalize(ctx.get());
  }
  // A logout with nobody logged in drops the PIN too, whatever the token answers.
  auto ctx = p11test::ContextFor(kModule);
  ASSERT_EQ(KTO_PKCS11_Initialize(ctx.get()), 0) << ctx->nLastError;
  ASSERT_EQ(KTO_PKCS11_SetPin(ctx.get(), kPin), 0);
  KTO_PKCS11_Logout(ctx.get());
  EXPECT_TRUE(PinCleared(*ctx));
  KTO_PKCS11_Finalize(ctx.get());
}

TEST_F(Pkcs11PinWipe, AContextFreedAfterLogoutOrFinalizeHoldsNoPin) {
  if (!FreeChecker::available()) GTEST_SKIP() << "another allocator owns free()";
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto ctx = LoggedIn();
    ASSERT_TRUE(ctx);
    KTO_PKCS11_CTX open{};  // what a logout leaves for the finalize after the check
    {
      FreeChecker check(kPin);
      EXPECT_EQ(s.call(ctx.get()), 0) << ctx->nLastError;
      open = *ctx;
      ctx.reset();
      EXPECT_EQ(check.hits(), 0u) << "first block " << check.first_hit_size() << " bytes";
    }
    KTO_PKCS11_Finalize(&open);
  }
}

}  // namespace
