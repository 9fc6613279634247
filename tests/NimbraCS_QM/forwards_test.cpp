// The forwarded exports of the shared library reach the library they name:
// each answers as the target does (a forwarder bound to itself would never
// return).
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraSSL_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <machine_fixture.h>
#include <planted_library.h>
#include <oskel/crypto.h>
#include <tarvok/bin.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace {

class Forwards : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_;
  void* cs_ = dlopen((nimbra::test::BuildLibDir() / "libNimbraCS_QM.so").c_str(), RTLD_NOW);
  void TearDown() override {
    if (cs_) dlclose(cs_);
  }
  template <class Fn>
  Fn* Export(const char* name) {
    auto* fn = reinterpret_cast<Fn*>(dlsym(cs_, name));
    EXPECT_NE(nullptr, fn) << name;
    EXPECT_NE(reinterpret_cast<void*>(fn), dlsym(RTLD_DEFAULT, name)) << name << " is the library's own export";
    return fn;
  }
};

TEST_F(Forwards, EveryForwardAnswersAsItsTarget) {
  ASSERT_NE(nullptr, cs_) << dlerror();
  const unsigned char bytes[] = {0x00, 0x7f, 0xa5, 0xff};

  char hex[16] = {};
  Export<decltype(ZRSSL_Encode_Hex)>("ZRSSL_Encode_Hex")(hex, bytes, 4);
  EXPECT_STREQ("007FA5FF", hex);
  unsigned char back[4] = {};
  EXPECT_EQ(4, Export<decltype(ZRSSL_Decode_Hex)>("ZRSSL_Decode_Hex")(back, hex, 8));
  EXPECT_EQ(0, memcmp(bytes, back, 4));

  char cipher[128] = {};
  EXPECT_EQ(0, Export<decltype(ZRQV_Encryption_Hex)>("ZRQV_Encryption_Hex")(cipher, bytes, 4));
  char direct[128] = {};
  ASSERT_EQ(0, ZRQV_Encryption_Hex(direct, bytes, 4));
  EXPECT_STREQ(direct, cipher);
  EXPECT_EQ(4, Export<decltype(ZRQV_Decryption_Hex)>("ZRQV_Decryption_Hex")(nullptr, cipher, int(strlen(cipher))));

  char* text = nullptr;
  int textLen = 0;
  Export<decltype(bin2strl)>("bin2strl")(bytes, 4, &text, &textLen);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("007fa5ff", text);
  unsigned char* raw = nullptr;
  int rawLen = 0;
  Export<decltype(strl2bin)>("strl2bin")(text, textLen, &raw, &rawLen);
  EXPECT_EQ(4, rawLen);
  EXPECT_EQ(0, Export<decltype(KTO_MemFree)>("KTO_MemFree")(text));
  EXPECT_EQ(0, Export<decltype(KTO_MemFree)>("KTO_MemFree")(raw));

  KTO_BIN in{3, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("abc"))}, digest{};
  ASSERT_EQ(0, Export<decltype(KTO_Hash)>("KTO_Hash")(&digest, &in, KTO_DIGEST_SHA256));
  ASSERT_EQ(32u, digest.length);
  EXPECT_EQ(0xba, digest.data[0]);
  KTO_BIN_Reset(&digest);

  KTO_BIN key{16, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("0123456789abcdef"))}, ct{}, pt{};
  ASSERT_EQ(0, KTO_Encryption(&ct, &in, &key, nullptr, nullptr, KTO_CIPHER_SEED, KTO_MODE_CBC));
  EXPECT_EQ(0, Export<decltype(KTO_Decryption)>("KTO_Decryption")(&pt, &ct, &key, nullptr, nullptr, KTO_CIPHER_SEED, KTO_MODE_CBC));
  EXPECT_EQ(3u, pt.length);
  KTO_BIN_Reset(&ct);
  KTO_BIN_Reset(&pt);

  // The session-key encoders refuse a missing record as their target does.
  char* out = nullptr;
  unsigned char* plain = nullptr;
  int n = 0;
  EXPECT_EQ(ZRQV_Encrypt_Base64(nullptr, &out, &n, bytes, 4),
            Export<decltype(ZRQV_Encrypt_Base64)>("ZRQV_Encrypt_Base64")(nullptr, &out, &n, bytes, 4));
  EXPECT_EQ(ZRQV_Encrypt_Base64_2(nullptr, &out, &n, bytes, 4),
            Export<decltype(ZRQV_Encrypt_Base64_2)>("ZRQV_Encrypt_Base64_2")(nullptr, &out, &n, bytes, 4));
  EXPECT_EQ(ZRQV_Decrypt_Base64(nullptr, &plain, &n, "AA==", 4),
            Export<decltype(ZRQV_Decrypt_Base64)>("ZRQV_Decrypt_Base64")(nullptr, &plain, &n, "AA==", 4));
  EXPECT_EQ(ZRQV_Decrypt_Base64_2(nullptr, &plain, &n, "AA==", 4),
            Export<decltype(ZRQV_Decrypt_Base64_2)>("ZRQV_Decrypt_Base64_2")(nullptr, &plain, &n, "AA==", 4));
}

// The utility exports that only pass a call on answer as the utility library does.
TEST_F(Forwards, UtilityForwardsAnswerAsTheUtilityLibrary) {
  ASSERT_NE(nullptr, cs_) << dlerror();
  EXPECT_EQ(ZRQV_GetCurrentProcessId(), Export<decltype(QV_GetCurrentProcessId)>("QV_GetCurrentProcessId")());

  char direct[1024] = {}, forwarded[1024] = {};
  EXPECT_EQ(ZRQV_GetUserPCInfo(3, "|", direct),
            Export<decltype(QV_GetUserPCInfo)>("QV_GetUserPCInfo")(3, "|", forwarded));
  EXPECT_STREQ(direct, forwarded);

  auto encPid = Export<decltype(QV_GetEncPidStr)>("QV_GetEncPidStr");
  char enc[2048] = {};
  ASSERT_EQ(0, encPid("text", enc));
  EXPECT_GT(strlen(enc), 0u);
  EXPECT_EQ(ZRQV_GetEncPidStr(nullptr, enc), encPid(nullptr, enc));

  auto reader = Export<decltype(QV_SetReaderICCard)>("QV_SetReaderICCard");
  EXPECT_EQ(ZRQV_SetReaderICCard("Reader A"), reader("Reader A"));
  EXPECT_EQ(ZRQV_SetReaderICCard(nullptr), reader(nullptr));
}

// A process that loads the library by hand and ends without unloading it ends
// cleanly: the libraries' own ends still find the module table.
TEST(LoadedByHand, AProcessEndingWithoutUnloadingEndsCleanly) {
  nimbra::test::ScratchMachine machine;
  EXPECT_EQ(0, nimbra::test::RunProgram({(nimbra::test::BuildBinDir() / "cs_dlopen_child").string(),
                                         (nimbra::test::BuildLibDir() / "libNimbraCS_QM.so").string()}));
}

// The forwarded exports reach the library this one was linked with, never one
// of its name that the process holds from elsewhere (here a library planted
// in the user's temp folder, the current folder, and loaded before the first
// call): the planted one has no such export, so the call would do nothing.
TEST(LoadedByHand, ALibraryOfTheLinkedNameFromElsewhereNeverAnswers) {
  nimbra::test::ScratchMachine machine;
  nimbra::test::PlantedLibrary planted(machine, nimbra::test::BuildLibDir() / "libNimbraLangKR_QM.so",
                                       "NimbraSSL_QM.dll");
  ASSERT_TRUE(planted.ok());
  EXPECT_EQ(0, nimbra::test::RunProgram({(nimbra::test::BuildBinDir() / "cs_dlopen_child").string(),
                                         (nimbra::test::BuildLibDir() / "libNimbraCS_QM.so").string(),
                                         planted.path("NimbraSSL_QM.dll")}));
}

}  // namespace
