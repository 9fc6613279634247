// Text codings: escape, hex, string copies, PEM.
#include <OskelPKIX_QM.h>
#include <free_check.h>
#include <gtest/gtest.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(Escape, BytesThatAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"\xb0", "%b0"},
      {"<>\"#{}|\\^~[]`'", "%3c%3e%22%23%7b%7d%7c%5c%5e%7e%5b%5d%60%27"},
      {"\x01\x1f\x7f\xff", "%01%1f%7f%ff"},
      {"AZaz09-_.!*()/:;=?&@+,$", "AZaz09-_.!*()/:;=?&@+,$"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(KTO_escape(c.in.c_str())), c.out);
}

TEST(Escape, StopsBeforeAnOutputThatDoesNotFit) {
  std::string letters(300, 'x');
  EXPECT_EQ(std::string(KTO_escape(letters.c_str())), letters.substr(0, 255));
  // 253 letters, then a space: its three-character escape would end past 255.
  std::string tail = std::string(253, 'x') + " y";
  EXPECT_EQ(std::string(KTO_escape(tail.c_str())), std::string(253, 'x'));
  std::string fits = std::string(252, 'x') + " y";
  EXPECT_EQ(std::string(KTO_escape(fits.c_str())), std::string(252, 'x') + "%20");
  // One shared buffer.
  EXPECT_EQ(KTO_escape("a"), KTO_escape("b"));
}

TEST(Escape, EachThreadHasItsOwnBuffer) {
  const char* mine = KTO_escape("main thread");
  const char* theirs = nullptr;
  std::string theirText;
  std::thread([&] {
    theirs = KTO_escape("other one");
    theirText = theirs;
  }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "main%20thread") << "another thread's call leaves this thread's result alone";
  EXPECT_EQ(theirText, "other%20one");
  EXPECT_EQ(KTO_escape("again"), mine) << "within a thread every call reuses its buffer";
}

TEST(Unescape, InPlace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},     {"%zz", "%zz"},       {"%%", "%%"},     {"%4", "%4"},
      {"%", "%"},           {"%4A%4a", "JJ"},     {"%%41", "%A"},   {"x%b0", "x\xb0"},
  };
  for (const Case& c : cases) {
    std::string buf = c.in;
    KTO_unescape(buf.data());
    EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
  }
}

TEST(Hex, BytesAndBack) {
  const unsigned char bytes[] = {0x00, 0xab};
  char* text = nullptr;
  int len = -1;
  bin2strl(bytes, 2, &text, &len);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "00ab");
  EXPECT_EQ(len, 4);
  unsigned char* back = nullptr;
  int n = -1;
  str2bin(text, &back, &n);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::memcmp(back, bytes, 2), 0);
  KTO_free(text);
  KTO_free(back);

  bin2str(bytes, 0, &text);
  EXPECT_STREQ(text, "");
  KTO_free(text);
}

TEST(Hex, DigitsAreNotValidated) {
  struct Case {
    const char* hex;
    int length;
    std::string bytes;
  } cases[] = {
      {"1a2b", 4, "\x1a\x2b"},
      {"FF", 2, std::string(1, static_cast<char>((16 * ('F' - 0x30) + ('F' - 0x30)) & 0xff))},
      {"abc", 3, "\xab\xc0"},  // odd length: the last byte's low half is 0
      {"abcd", 2, "\xab"},
  };
  for (const Case& c : cases) {
    unsigned char* out = nullptr;
    int n = -1;
    strl2bin(c.hex, c.length, &out, &n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.bytes) << c.hex;
    KTO_free(out);
  }
}

TEST(Hex2Int, Values) {
  struct Case {
    const char* hex;
    int value;
  } cases[] = {
      {"1a2b", 6699}, {"ff", 255}, {"ffffffff", -1}, {"7fffffff", 0x7fffffff}, {"123456789", -2}, {"", 0},
  };
  for (const Case& c : cases) {
    int v = 12345;
    KTO_Hex2Int(c.hex, &v);
    EXPECT_EQ(v, c.value) << c.hex;
  }
}

TEST(Strdup, CopiesInTheToolkitAllocator) {
  char* a = KTO_strdupl("abcdef", 3);
  EXPECT_STREQ(a, "abc");
  char* b = KTO_strdup("xyz");
  EXPECT_STREQ(b, "xyz");
  EXPECT_EQ(KTO_strdup(nullptr), nullptr);
  EXPECT_EQ(KTO_strdupl(nullptr, 3), nullptr);
  KTO_MemFree(a);
  KTO_MemFree(b);
}

TEST(Pem, Recognition) {
  struct Case {
    std::string data;
    int length;
    int pem;
  } cases[] = {
      {"-----BEGIN X", 12, 1},
      {"-----BEGIN", 10, 1},
      {"-----BEGIN", 9, 0},
      {"-----begin CERTIFICATE", 22, 0},
      {"MIIB-----BEGIN", 14, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KTO_IsPemType(reinterpret_cast<const unsigned char*>(c.data.data()), c.length), c.pem) << c.data;
}

std::string Pem(const std::string& der, const char* label) {
  KTO_BIN in{static_cast<uint32_t>(der.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(der.data()))};
  KTO_BIN out{};
  EXPECT_EQ(KTO_BinToPem(&in, label, &out), 0);
  std::string s(reinterpret_cast<char*>(out.data), out.length);
  EXPECT_EQ(out.data[out.length], 0);
  KTO_free(out.data);
  return s;
}

int Der(const std::string& pem, std::string& der) {
  KTO_BIN in{static_cast<uint32_t>(pem.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data()))};
  KTO_BIN out{};
  int rc = KTO_PemToBin(&in, &out);
  der.assign(reinterpret_cast<char*>(out.data), out.data ? out.length : 0);
  KTO_free(out.data);
  return rc;
}

TEST(Pem, LinesOfSixtyFourCharacters) {
  std::string der49(49, '\x5a');
  std::string pem = Pem(der49, "CERTIFICATE");
  std::string b64 = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa";
  ASSERT_EQ(b64.size(), 64u);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + b64 + "\nWg==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(Pem("", "PUBLIC KEY INFO"), "-----BEGIN PUBLIC KEY INFO-----\n-----END PUBLIC KEY INFO-----\n");
  EXPECT_EQ(Pem(std::string(96, 'x'), "X").size(), std::string("-----BEGIN X-----\n").size() * 2 - 2 + 2 * 65);

  std::string back;
  ASSERT_EQ(Der(pem, back), 0);
  EXPECT_EQ(back, der49);
}

TEST(Pem, DecodingEdgeCases) {
  std::string der = "\x30\x03\x02\x01\x05";
  std::string pem = Pem(der, "ENCRYPTED CERTIFICATE");
  std::string crlf;
  for (char c : pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string out;
  EXPECT_EQ(Der(crlf, out), 0);
  EXPECT_EQ(out, der);
  // The BEGIN line's label is not read; the body ends at the first "-".
  EXPECT_EQ(Der("-----BEGIN ANYTHING-----\nMAMCAQU=\n-----END OTHER-----\n", out), 0);
  EXPECT_EQ(out, der);
  EXPECT_EQ(Der("MAMCAQU=\nMAMCAQU=", out), 0);  // the first line is skipped unread
  EXPECT_EQ(out, der);
  EXPECT_EQ(Der("-----BEGIN CERTIFICATE-----MAMCAQU=", out), -1);  // no line feed
  EXPECT_EQ(Der("-----BEGIN X-----\nMA*CAQU=\n-----END X-----\n", out), -1);
  EXPECT_EQ(Der(std::string("\0abc\n", 5), out), -1);
  KTO_BIN empty{};
  KTO_BIN sink{};
  EXPECT_EQ(KTO_PemToBin(&empty, &sink), -1);
  EXPECT_EQ(KTO_PemToBin(nullptr, &sink), -1);
}

// The Base64 of a key's first 48 bytes: it must not stay behind in memory
// freed by either conversion.
constexpr char kKeyBase64[] = "S2V5TWF0ZXJpYWxLZXlNYXRlcmlhbEtleU1hdGVyaWFsS2V5TWF0ZXJpYWxLZXlN";

TEST(Pem, ConversionsWipeTheirIntermediates) {
  using nimbra::test::FreeChecker;
  if (!FreeChecker::available()) GTEST_SKIP() << "another allocator owns free() here";
  tarvok::OwnedBin der;
  ASSERT_EQ(KTO_Base64ToBin(der.get(), kKeyBase64, -1), 0);
  ASSERT_EQ(der.view().size(), 48u);
  static char pemText[160];
  std::snprintf(pemText, sizeof pemText, "-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n", kKeyBase64);
  FreeChecker check(kKeyBase64);
  {
    tarvok::OwnedBin pem, back;
    ASSERT_EQ(KTO_BinToPem(der.get(), "PRIVATE KEY", pem.get()), 0);
    ASSERT_NE(std::strstr(reinterpret_cast<const char*>(pem.view().data()), kKeyBase64), nullptr);
    KTO_BIN given{static_cast<uint32_t>(std::strlen(pemText)), reinterpret_cast<unsigned char*>(pemText)};
    ASSERT_EQ(KTO_PemToBin(&given, back.get()), 0);
    EXPECT_EQ(back.view().size(), 48u);
  }
  EXPECT_EQ(check.hits(), 0u) << "first unwiped block: " << check.first_hit_size() << " bytes";
}

}  // namespace
