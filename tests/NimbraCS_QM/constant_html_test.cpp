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
#include "guard_page.h"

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

// The export has no size argument; its callers size out as the header says,
// strlen(template) + strlen(data) + 1, so the result must never outgrow that
// for any input. Each call writes into a buffer of exactly that size that
// ends at an inaccessible page. The named cases are the shapes that could
// push it (separators of several characters, empty fields, placeholders at
// the ends, a result that fills the buffer, a separator longer than the
// data); the sweep then tries every
// short template, data and separator over the characters that matter.
TEST(MakeHtmlData, TheResultNeverOutgrowsTemplateAndDataTogether) {
  auto fill = [](const std::string& tmpl, const std::string& data, const std::string& sep, std::string* got) {
    nimbra::test::GuardedBuffer out(tmpl.size() + data.size() + 1);
    if (!out.data()) return -2;
    std::memset(out.data(), '#', out.size());
    const int rc = QV_MakeHtmlData(tmpl.c_str(), data.c_str(), sep.c_str(), out.data());
    const size_t len = strnlen(out.data(), out.size());
    if (len == out.size()) return -3;  // no terminator within the buffer
    if (got) *got = std::string(out.data(), len);
    return rc;
  };
  struct Case {
    const char *tmpl, *data, *sep;
    int result;
    const char* out;
  } cases[] = {
      {"%s", "ab::cd", "::", -1, ""},
      {"%s%s", "ab::cd", "::", 0, "ab:cd"},
      {"%s%s%s", "::::", "::", -1, ""},
      {"%s%s%s", "a::b::c", "::", 0, "a:b:c"},
      {"%s%s", "||", "||", 0, "|"},
      {"%s%s%s", "a||", "|", -1, ""},
      {"%s%s", "|x", "|", 0, "x"},
      {"<%s>", "x", "|", 0, "<x>"},
      {"%s tail", "x", "|", 0, "x tail"},
      {"head %s", "x", "|", 0, "head x"},
      {"no placeholder", "", "|", 0, "no placeholder"},
      {"", "", "|", 0, ""},
      {"%s", "a|b", "a|b|c", 0, "a|b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " / " + c.data + " / " + c.sep);
    std::string got;
    EXPECT_EQ(c.result, fill(c.tmpl, c.data, c.sep, &got));
    EXPECT_EQ(c.out, got);
  }
  // Every template of up to four of "%", "s", "a", every data of up to four
  // of "|", ":", "x", under three separators.
  auto words = [](const char* letters) {
    std::vector<std::string> all{""};
    for (size_t from = 0, n = 0; n < 4; ++n) {
      const size_t to = all.size();
      for (size_t i = from; i < to; ++i)
        for (const char* l = letters; *l; ++l) all.push_back(all[i] + *l);
      from = to;
    }
    return all;
  };
  int failures = 0;
  for (const std::string& t : words("%sa"))
    for (const std::string& d : words("|:x"))
      for (const char* sep : {"|", "||", ":|"}) {
        const int rc = fill(t, d, sep, nullptr);
        if ((rc == 0 || rc == -1) || ++failures > 5) continue;
        ADD_FAILURE() << "\"" << t << "\" / \"" << d << "\" / \"" << sep << "\": " << rc;
      }
  EXPECT_EQ(failures, 0);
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
