// The constant cipher against keys the test derives itself from the machine's
// pass phrase, and the template filling's table of fields and placeholders.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <NimbraSSL_QM.h>
#include <OskelPKIX_QM.h>
#include <machine_fixture.h>
#include <plat/registry.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <cstring>
#include <string>
#include <vector>

#include "free_check.h"

namespace {

using Bytes = std::vector<unsigned char>;

nimbra::test::MachineSpec MaySetSettings() {
  nimbra::test::MachineSpec s;
  s.integrity = 0x3000;  // may write the machine's settings
  return s;
}

void SetPhrase(const char* phrase) {
  HKEY key = 0;
  ASSERT_EQ(0, RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\NimbraCS", &key));
  ASSERT_EQ(0, RegSetValueExA(key, "ConstantPhrase", 0, REG_SZ, reinterpret_cast<const BYTE*>(phrase),
                              DWORD(strlen(phrase) + 1)));
  RegCloseKey(key);
}

Bytes Has160(const Bytes& in) {
  KTO_BIN b{uint32_t(in.size()), const_cast<unsigned char*>(in.data())}, out{};
  EXPECT_EQ(0, KTO_Hash(&out, &b, 4));
  Bytes d(out.data, out.data + out.length);
  KTO_BIN_Reset(&out);
  return d;
}

// The key set composed from the salt and phrase as the test reads the rule.
struct TestKeys {
  unsigned char mac[20] = {}, key[40] = {}, iv[40] = {}, cr[32] = {}, sr[32] = {};
  QVCipherSpec spec{31, 21, mac, key, iv, cr, sr, 0};
  TestKeys(const std::string& salt, const std::string& phrase) {
    std::string in = salt.substr(2, 8) + phrase;
    Bytes d1 = Has160(Bytes(in.begin(), in.end()));
    Bytes d2 = Has160(d1);
    memcpy(key, d1.data(), 16);
    memcpy(mac, d1.data(), 20);
    memcpy(iv, d2.data(), 16);
  }
};

struct ToolkitText {
  char* p = nullptr;
  ~ToolkitText() { KTO_free(p); }
};

TEST(ConstantCipher, KnownAnswerUnderTheMachinesPhrase) {
  nimbra::test::ScratchMachine machine(MaySetSettings());
  SetPhrase("qwertyuio");
  const std::string plain = "account=1234-56&amount=100";
  ToolkitText a, b;
  ASSERT_EQ(1, QV_Encrypt_Constant(plain.c_str(), &a.p));
  ASSERT_EQ(1, QV_Encrypt_Constant(plain.c_str(), &b.p));
  ASSERT_NE(nullptr, a.p);
  EXPECT_STRNE(a.p, b.p) << "a fresh salt each time";

  for (const char* out : {a.p, b.p}) {
    const std::string text = out;
    const std::string salt = text.substr(0, 10);
    EXPECT_EQ(std::string::npos, salt.find_first_not_of(
                                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    TestKeys keys(salt, "qwertyuio");
    ToolkitText expected;
    int len = 0;
    ASSERT_EQ(0, ZRQV_Encrypt_Base64(&keys.spec, &expected.p, &len,
                                     reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())));
    EXPECT_EQ(salt + expected.p, text);

    ToolkitText back;
    ASSERT_EQ(1, QV_Decrypt_Constant(out, &back.p));
    ASSERT_NE(nullptr, back.p);
    EXPECT_EQ(plain, back.p);
  }

  // Another phrase opens nothing.
  SetPhrase("asdfghjkl");
  ToolkitText wrong;
  EXPECT_EQ(1, QV_Decrypt_Constant(a.p, &wrong.p));
  EXPECT_EQ(nullptr, wrong.p);
}

TEST(ConstantCipher, BuiltInPhraseAndRefusals) {
  nimbra::test::ScratchMachine machine(MaySetSettings());
  ToolkitText c, back;
  ASSERT_EQ(1, QV_Encrypt_Constant("x", &c.p));
  ASSERT_EQ(1, QV_Decrypt_Constant(c.p, &back.p));
  ASSERT_NE(nullptr, back.p);
  EXPECT_STREQ("x", back.p);

  // The keys were made, the encoder refused the empty text: no output.
  char* none = nullptr;
  EXPECT_EQ(1, QV_Encrypt_Constant("", &none));
  EXPECT_EQ(0, QV_Encrypt_Constant(nullptr, &none));
  EXPECT_EQ(0, QV_Decrypt_Constant(nullptr, &none));
  EXPECT_EQ(0, QV_Decrypt_Constant("short", &none));
  // A phrase of another form makes no keys rather than texts nobody opens.
  for (const char* bad : {"Qwertyuio", "qwerty", "qwertyuiop"}) {
    SetPhrase(bad);
    EXPECT_EQ(0, QV_Encrypt_Constant("x", &none)) << bad;
    EXPECT_EQ(0, QV_Decrypt_Constant(c.p, &none)) << bad;
  }
  EXPECT_EQ(nullptr, none);
}

TEST(ConstantCipher, NoFreedBlockKeepsTheDerivedKeys) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  nimbra::test::ScratchMachine machine(MaySetSettings());
  SetPhrase("zxcvbnmlk");
  ToolkitText c;
  ASSERT_EQ(1, QV_Encrypt_Constant("text", &c.p));
  TestKeys keys(std::string(c.p, 10), "zxcvbnmlk");
  for (auto secret : {std::string_view(reinterpret_cast<const char*>(keys.key), 16),
                      std::string_view(reinterpret_cast<const char*>(keys.iv), 16)}) {
    nimbra::test::FreeChecker check(secret);
    ToolkitText back;
    ASSERT_EQ(1, QV_Decrypt_Constant(c.p, &back.p));
    EXPECT_STREQ("text", back.p);
    EXPECT_EQ(0u, check.hits()) << "block of " << check.first_hit_size();
  }
}

TEST(MakeHtmlData, FillsPlaceholdersFieldByField) {
  struct Case {
    const char *tmpl, *data, *sep;
    int result;
    const char* out;
  } cases[] = {
      {"<a>%s</a><b>%s</b>", "one|two", "|", 0, "<a>one</a><b>two</b>"},
      {"<a>%s</a><b>%s</b>", "one", "|", -1, ""},
      {"<p>no fields</p>", "", "|", 0, "<p>no fields</p>"},
      {"<p>no fields</p>", "left", "|", -1, ""},
      {"<a>%s</a>", "", "|", -1, ""},
      {"<a>%s</a>", "x|", "|", 0, "<a>x</a>"},
      {"%s%s%s", "a||c", "|", 0, "a" "" "c"},
      {"%d %s 100%", "v", "|", 0, "%d v 100%"},
      {"[%s][%s]", "ab::cd", "::", 0, "[ab][:cd]"},
      {"%s", "x", "", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " / " + c.data);
    std::string out(strlen(c.tmpl) + strlen(c.data) + 1, '#');
    EXPECT_EQ(c.result, QV_MakeHtmlData(c.tmpl, c.data, c.sep, out.data()));
    EXPECT_STREQ(c.out, out.c_str());
  }
}

TEST(MakeHtmlData, PiecesAndFieldsOverTheWorkBuffersAreRefused) {
  const std::string fits(15357, 't'), over(15358, 't');
  std::string out(40000, '\0');
  EXPECT_EQ(0, QV_MakeHtmlData((fits + "%s").c_str(), "v", "|", out.data()));
  EXPECT_EQ(fits + "v", out.c_str());
  EXPECT_EQ(-1, QV_MakeHtmlData((over + "%s").c_str(), "v", "|", out.data()));
  EXPECT_EQ(-1, QV_MakeHtmlData("%s|%s", (std::string(15360, 'f') + "|v").c_str(), "|", out.data()));
  EXPECT_EQ(-1, QV_MakeHtmlData("%s", std::string(15360, 'f').c_str(), "|", out.data()));
  EXPECT_EQ(0, QV_MakeHtmlData("%s", std::string(15359, 'f').c_str(), "|", out.data()));
  // A template without placeholders is copied whatever its length.
  EXPECT_EQ(0, QV_MakeHtmlData(over.c_str(), "", "|", out.data()));
  EXPECT_EQ(over, out.c_str());
}

}  // namespace
