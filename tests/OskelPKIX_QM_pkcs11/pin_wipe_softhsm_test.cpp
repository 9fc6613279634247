// The PIN a context holds leaves it at logout and at finalize, and when the
// token refuses it: nothing of it stays in the record, nor in the memory the
// record is freed with.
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

TEST_F(Pkcs11PinWipe, ARefusedPinIsWipedSoTheNextLoginAsks) {
  struct Prompt {
    std::vector<std::string> answers;
    size_t calls = 0;
    static int Answer(void* arg, char* pin, int size) {
      auto* p = static_cast<Prompt*>(arg);
      if (p->calls >= p->answers.size()) return -1;
      snprintf(pin, size_t(size) + 1, "%s", p->answers[p->calls++].c_str());
      return 0;
    }
  } prompt{{"wrong-answer", kPin}};
  auto ctx = p11test::ContextFor(kModule);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(KTO_PKCS11_Initialize(ctx.get()), 0) << ctx->nLastError;
  // A PIN set beforehand that the token refuses: gone, nobody asked.
  ASSERT_EQ(KTO_PKCS11_SetPin(ctx.get(), "wrong-set-pin"), 0);
  EXPECT_EQ(KTO_PKCS11_Login(ctx.get(), &prompt, &Prompt::Answer), -1);
  EXPECT_EQ(ctx->nLastError, long(CKR_PIN_INCORRECT));
  EXPECT_TRUE(PinCleared(*ctx));
  EXPECT_EQ(prompt.calls, 0u);
  // The next login asks; a wrong answer goes the same way.
  EXPECT_EQ(KTO_PKCS11_Login(ctx.get(), &prompt, &Prompt::Answer), -1);
  EXPECT_EQ(prompt.calls, 1u);
  EXPECT_TRUE(PinCleared(*ctx));
  // And the one after asks again and logs in with what it is told.
  EXPECT_EQ(KTO_PKCS11_Login(ctx.get(), &prompt, &Prompt::Answer), 0) << ctx->nLastError;
  EXPECT_EQ(prompt.calls, 2u);
  EXPECT_STREQ(ctx->szPin, kPin);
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
