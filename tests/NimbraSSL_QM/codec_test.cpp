// The channel's codecs and byte buffers: the strict Base64 reader, the
// upper-case hex pair, the PEM forms and the buffer records.
#include <NimbraSSL_QM.h>
#include <gtest/gtest.h>

#include <free_check.h>
#include <machine_fixture.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed * 7 + 3);
  return b;
}

std::string Encode(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\x7f');
  int n = ZRSSL_Encode_Base64(out.data(), b.data(), static_cast<int>(b.size()));
  EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
  out.resize(static_cast<size_t>(n));
  return out;
}

// The decoded bytes as text, or "-1".
std::string Decode(const std::string& text) {
  std::string out(text.size() + 3, '\0');
  int n = ZRSSL_Decode_Base64(reinterpret_cast<unsigned char*>(out.data()), text.data(), static_cast<int>(text.size()));
  return n < 0 ? "-1" : out.substr(0, static_cast<size_t>(n));
}

struct DataFree {
  void operator()(ZRSSL_DATA* d) const { ZRSSL_Free_Data(d); }
};
using Data = std::unique_ptr<ZRSSL_DATA, DataFree>;

Data Make(const std::string& s) { return Data(ZRSSL_New_Data(static_cast<int>(s.size()), reinterpret_cast<const unsigned char*>(s.data()))); }
std::string Text(const ZRSSL_DATA* d) { return d ? std::string(reinterpret_cast<const char*>(d->data), static_cast<size_t>(d->size)) : "<null>"; }

}  // namespace

TEST(SslBase64, EncodesEveryStartedGroupAsFourCharacters) {
  EXPECT_EQ(Encode({'A'}), "QQ==");
  EXPECT_EQ(Encode({'A', 'B'}), "QUI=");
  EXPECT_EQ(Encode({'A', 'B', 'C'}), "QUJD");
  EXPECT_EQ(Encode({}), "");
  char out[4] = "xyz";
  EXPECT_EQ(ZRSSL_Encode_Base64(out, reinterpret_cast<const unsigned char*>("A"), -3), 0);
  EXPECT_STREQ(out, "");
}

TEST(SslBase64, StrictReaderCases) {
  struct Case {
    std::string text, result;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QUJD\n", "ABC"},             // a trailing line end is dropped
      {"QUJD\r\n- \t", "ABC"},       // so are trailing blanks, CRs and dashes
      {" \tQUJD", "ABC"},            // leading blanks are skipped
      {"\nQUJD", "-1"},              // a leading line end is not
      {"QUJ", "-1"},                 // three characters
      {"QU JD", "-1"},               // a blank inside the data
      {"QU\nJ", "-1"},               // a line end inside the data
      {"QU*D", "-1"},                // a character outside the alphabet
      {std::string("QU\xc2" "D"), "A@C"},  // 0xC2 is read as 'B' (low seven bits)
      {"QQ=A", std::string("A\0\0", 3)},  // "=" inside a group decodes as 0
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.result) << c.text;
}

TEST(SslBase64, AgreesWithOpensslBase64) {
  nimbra::test::TempDir dir;
  for (size_t n : {1u, 2u, 47u, 48u, 100u}) {
    const Bytes data = Pattern(n, int(n));
    std::ofstream(dir.path() / "in", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(n));
    std::string cli;
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "base64", "-A", "-in", (dir.path() / "in").string()}, &cli), 0);
    EXPECT_EQ(Encode(data), cli) << n;
    // The command line's wrapped form (64 characters a line) reads only when
    // it is a single line: line ends inside the data are refused.
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "base64", "-in", (dir.path() / "in").string()}, &cli), 0);
    EXPECT_EQ(Decode(cli), n <= 48 ? std::string(data.begin(), data.end()) : "-1") << n;
  }
}

TEST(SslHex, UpperCaseOutAndUpperCaseDigitsIn) {
  const unsigned char bytes[] = {0x00, 0xab, 0xff, 0x10};
  char out[9] = "xxxxxxxx";
  ZRSSL_Encode_Hex(out, bytes, 4);
  EXPECT_STREQ(out, "00ABFF10");
  struct Case {
    const char* hex;
    int count;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"FF", 2, {0xff}},
      {"0a", 2, {0x00}},   // a lower-case letter adds nothing
      {"a0", 2, {0x00}},   // nor gives a high half
      {"9Fz", 3, {0x9f}},  // an odd count ignores the last character
      {"00ABFF10", 8, {0x00, 0xab, 0xff, 0x10}},
  };
  for (const auto& c : cases) {
    unsigned char got[8] = {};
    ASSERT_EQ(ZRSSL_Decode_Hex(got, c.hex, c.count), int(c.bytes.size())) << c.hex;
    EXPECT_EQ(std::vector<uint8_t>(got, got + c.bytes.size()), c.bytes) << c.hex;
  }
}

TEST(SslPem, WritesLinesOf64AndReadsItBack) {
  const Bytes bytes = Pattern(100, 1);
  Data d(ZRSSL_New_Data(100, bytes.data()));
  std::string out(400, '\0');
  int n = ZRSSL_Write_PEM_String("CERTIFICATE", d.get(), out.data());
  out.resize(size_t(n));
  ASSERT_EQ(out.size(), strlen(out.c_str()));
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);
  EXPECT_EQ(lines[4], "-----END CERTIFICATE-----");
  EXPECT_EQ(out.back(), '\n');

  Data back(ZRSSL_Read_DATA_From_PEM(out.c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->data, back->data + back->size), bytes);
  // CR LF line ends read the same.
  std::string crlf;
  for (char c : out) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  back.reset(ZRSSL_Read_DATA_From_PEM(crlf.c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 100);
}

TEST(SslPem, LabelsUpTo52AndUnreadableTexts) {
  Data d = Make("abc");
  std::string out(300, '\0');
  EXPECT_GT(ZRSSL_Write_PEM_String(std::string(52, 'L').c_str(), d.get(), out.data()), 0);
  out.assign(300, '\0');
  EXPECT_EQ(ZRSSL_Write_PEM_String(std::string(53, 'L').c_str(), d.get(), out.data()), -1) << "the END line would not fit";
  EXPECT_EQ(out[0], '\0');
  for (const char* pem : {"", "no line feed", "-----BEGIN X-----\n-----END X-----\n", "-----BEGIN X-----\nQU*D\n-----END X-----\n"})
    EXPECT_EQ(ZRSSL_Read_DATA_From_PEM(pem), nullptr) << pem;
  EXPECT_EQ(ZRSSL_Read_DATA_From_PEM(nullptr), nullptr);
  // No END line: the body runs to the end of the text.
  Data back(ZRSSL_Read_DATA_From_PEM("BEGIN\nQUJD\n"));
  EXPECT_EQ(Text(back.get()), "ABC");
}

// A PEM body may be a private key: the text it is gathered in is wiped
// before it is freed, on the sound and the unreadable path.
TEST(SslPem, ABodyReadIsWipedBeforeItIsFreed) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  static const char kLine[] = "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAq7BFUpkGp3+LQmlQ";
  static const char kSound[] =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAq7BFUpkGp3+LQmlQ\r\n"
      "Yx7P1m5Jf0d0Xq9Gm0S2QwIDAQABAkBm9Lg6Zl5fWmVt0Yp2hQ4Tn8M3cD5hZq1N\n"
      "-----END PRIVATE KEY-----\n";
  static const char kUnreadable[] =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAq7BFUpkGp3+LQmlQ*\n"
      "-----END PRIVATE KEY-----\n";
  for (const char* pem : {kSound, kUnreadable}) {
    nimbra::test::FreeChecker check(std::string_view(kLine, 48));
    Data back(ZRSSL_Read_DATA_From_PEM(pem));
    EXPECT_EQ(back != nullptr, pem == kSound);
    back.reset();
    EXPECT_EQ(check.hits(), 0u) << check.first_hit_size();
  }
}

TEST(SslData, ConstructorsMergeAndLists) {
  EXPECT_EQ(ZRSSL_New_Data(0, reinterpret_cast<const unsigned char*>("x")), nullptr);
  EXPECT_EQ(ZRSSL_New_Data(1, nullptr), nullptr);
  Data a = Make("ab"), b = Make("cde");
  EXPECT_EQ(Text(Data(ZRSSL_Merge_Data(a.get(), b.get())).get()), "abcde");
  EXPECT_EQ(Text(Data(ZRSSL_Merge_Data(nullptr, b.get())).get()), "cde");
  EXPECT_EQ(Text(Data(ZRSSL_Merge_Data(a.get(), nullptr)).get()), "ab");
  EXPECT_EQ(ZRSSL_Merge_Data(nullptr, nullptr), nullptr);
  EXPECT_EQ(Text(Data(ZRSSL_Duplicate_Data(a.get())).get()), "ab");
  EXPECT_EQ(ZRSSL_Duplicate_Data(nullptr), nullptr);
  EXPECT_EQ(ZRSSL_Free_Data(nullptr), 1);

  // A list whose third element cannot be copied (size 0) copies as its first two.
  ZRSSL_DATA_LIST* list = ZRSSL_New_DataList(Make("one").release());
  list->next = ZRSSL_New_DataList(Make("two").release());
  auto* empty = static_cast<ZRSSL_DATA*>(std::calloc(1, sizeof(ZRSSL_DATA)));
  list->next->next = ZRSSL_New_DataList(empty);
  list->next->next->next = ZRSSL_New_DataList(Make("four").release());
  ZRSSL_DATA_LIST* copy = ZRSSL_Copy_DataList(list);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Text(copy->data), "one");
  ASSERT_NE(copy->next, nullptr);
  EXPECT_EQ(Text(copy->next->data), "two");
  EXPECT_EQ(copy->next->next, nullptr);
  EXPECT_NE(copy->data, list->data) << "a deep copy";
  EXPECT_EQ(ZRSSL_Copy_DataList(nullptr), nullptr);
  EXPECT_EQ(ZRSSL_Free_DataList(copy), 1);
  EXPECT_EQ(ZRSSL_Free_DataList(list), 1);
  EXPECT_EQ(ZRSSL_Free_DataList(nullptr), 1);
}
