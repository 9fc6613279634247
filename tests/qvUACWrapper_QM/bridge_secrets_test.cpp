// Passwords handed to the bridge's forwarders cross to the real broker and
// back without one freed block still holding them, in the code page's form or
// as UTF-16.
#include <free_check.h>

#include <functional>

#include "bridge_support.h"

namespace {

// Long enough never to turn up by chance.
#define SECRET "pw-Quartz-7731-Lantern-Orchid"
constexpr char kSecret[] = SECRET;
constexpr char16_t kWideSecret[] = u"" SECRET;

struct PasswordForwarder {
  const char* name;
  std::function<int()> call;
};

bridge_test::FakeBin g_secrets_bin{3, (unsigned char*)"abc"};
const KTO_BIN* TheBin() { return g_secrets_bin.get(); }

const PasswordForwarder kForwarders[] = {
    {"ZRQV_ChangePwd_Hard4Vista",
     [] {
       int code = 0;
       char text[1024];
       return ZRQV_ChangePwd_Hard4Vista(0, "a", "b", "d", u"w", "1", kSecret, kSecret, &code, text);
     }},
    {"ZRQV30_PutCertKeyToFile4Vista2",
     [] {
       int code = 0;
       char text[1024];
       return ZRQV30_PutCertKeyToFile4Vista2("E:\\", TheBin(), TheBin(), kSecret, 1, &code, text);
     }},
    {"ZRQV30_PutCertKeyToHard4Vista",
     [] {
       int code = 0;
       char text[1024];
       return ZRQV30_PutCertKeyToHard4Vista(TheBin(), TheBin(), kSecret, 1, &code, text);
     }},
    {"ZRQV30_Write_Cert4Vista",
     [] {
       int code = 0;
       char text[1024];
       return ZRQV30_Write_Cert4Vista(2, "nick", "PEM", 1, kSecret, 0, &code, text);
     }},
};

TEST(BridgeSecrets, PasswordsAreWipedBeforeTheirBlocksAreFreed) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  auto machine = bridge_test::MakeMachine();
  ASSERT_EQ(qvUACInitialize(), 0);
  const std::string_view forms[] = {
      std::string_view(kSecret),
      std::string_view(reinterpret_cast<const char*>(kWideSecret), sizeof kWideSecret - sizeof(char16_t)),
  };
  for (const auto& f : kForwarders) {
    for (size_t i = 0; i < std::size(forms); ++i) {
      SCOPED_TRACE(std::string(f.name) + (i ? " (UTF-16)" : " (code page)"));
      nimbra::test::FreeChecker check(forms[i]);
      EXPECT_EQ(f.call(), -1);  // the broker has no such operation yet; the password went all the same
      EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
    }
  }
  qvUACUnInitialize();
}

}  // namespace
