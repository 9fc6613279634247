// The shared language texts and failures: loading in the current language,
// filling a text's slots, and carrying a code and its text to a caller's outputs.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lang_texts.h"

namespace {

using nimbra::texts::Failure;
using nimbra::texts::Kept;

constexpr int kDeletePrompt = 10179;  // "Enter the password to delete the certificate %s."
// An id with no text behind it, for the lookups that must come back empty.
constexpr int kNoSuchText = 29999;

// Each test starts in English (1033) and leaves Korean (1042) behind. The text library is freed on
// both sides of the switch, so that no text loaded in one language reaches the next test.
class LangTexts : public ::testing::Test {
 protected:
  void SetUp() override { ZRQV_SetLanguage(1033); }
  void TearDown() override {
    FreeNimbraLangLibrary();
    ZRQV_SetLanguage(1042);
    FreeNimbraLangLibrary();
  }
};

TEST_F(LangTexts, LoadsTheCurrentLanguageAndGivesEmptyForAMissingText) {
  EXPECT_EQ(nimbra::texts::Load(kDeletePrompt), "Enter the password to delete the certificate %s.");
  EXPECT_EQ(nimbra::texts::Load(kNoSuchText), "");
  EXPECT_FALSE(nimbra::texts::Find(kNoSuchText).has_value()) << "a missing text is told from an empty one";
  // The size counts the terminating NUL: 9 leaves room for the 8 characters "Enter th".
  EXPECT_EQ(nimbra::texts::Load(kDeletePrompt, 9), "Enter th") << "at most size - 1 bytes";
  EXPECT_EQ(nimbra::texts::Load(kDeletePrompt, 0), "");

  FreeNimbraLangLibrary();
  ZRQV_SetLanguage(1042);
  EXPECT_EQ(nimbra::texts::LoadFilled(kDeletePrompt, {"x"}).find("x"), 0u) << "the Korean text leads with its slot";
}

TEST_F(LangTexts, AFilledTextNeverReadsItsArgumentAsAFormat) {
  // The %s, %n and %% inside the argument must come out as typed; passing it through a format
  // function would read or write through arguments that do not exist.
  EXPECT_EQ(nimbra::texts::LoadFilled(kDeletePrompt, {"cn=%s%n,o=100%%"}),
            "Enter the password to delete the certificate cn=%s%n,o=100%%.");
  // A slot without an argument is filled with nothing.
  EXPECT_EQ(nimbra::texts::LoadFilled(kDeletePrompt, {}), "Enter the password to delete the certificate .");
}

TEST(TextFailure, StoresTheCodeAndTheTextCutAtACharacterBoundary) {
  int code = 0;
  char text[8];
  std::memset(text, 'z', sizeof text);
  // The buffer has 8 bytes but the size given is 4, so "abcdef" is cut to three characters and a
  // NUL.
  const Failure out{&code, text, 4};
  EXPECT_EQ(out.Set(ZRQV_ERR_FILE_OPEN, "abcdef"), ZRQV_ERR_FILE_OPEN);
  EXPECT_EQ(code, ZRQV_ERR_FILE_OPEN);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(text[4], 'z') << "nothing past the given size is written";

  // Two Korean characters of code page 949 (two bytes each): the second does not fit whole.
  out.Set(ZRQV_ERR_FILE_IO, "\xB0\xA1\xB3\xAA");
  EXPECT_STREQ(text, "\xB0\xA1");

  // Fail returns -1 unless a third argument names another result, as the -2 in the next test does.
  EXPECT_EQ(out.Fail(ZRQV_ERR_NO_MEMORY, static_cast<const char*>(nullptr)), -1);
  EXPECT_EQ(code, ZRQV_ERR_NO_MEMORY);
  EXPECT_STREQ(text, "") << "a null text reads as empty";
}

TEST(TextFailure, NullOutputsAreSkippedAndAKeptPairHoldsTheLastFailure) {
  const Failure none{};
  EXPECT_EQ(none.Fail(ZRQV_ERR_CANCELLED, "ignored", -2), -2);
  int code = 0;
  EXPECT_EQ((Failure{&code, nullptr}.Set(ZRQV_ERR_CANCELLED, "x")), ZRQV_ERR_CANCELLED);
  EXPECT_EQ(code, ZRQV_ERR_CANCELLED);

  Kept kept;
  // Far longer than the kept buffer, so the text must fill it up to its last byte, the NUL.
  kept.Out().Set(ZRQV_ERR_NO_SUCH_CERT, std::string(2000, 'a'));
  EXPECT_EQ(kept.code, ZRQV_ERR_NO_SUCH_CERT);
  EXPECT_EQ(std::strlen(kept.text), sizeof kept.text - 1);
}

}  // namespace
