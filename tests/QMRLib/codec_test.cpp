// The MIME codecs: the known vectors, the encoder's capacity rules, and
// agreement with openssl base64, glibc iconv and Python's email.header.
#include <gtest/gtest.h>
#include <iconv.h>

#include <machine_fixture.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qmjUtil/mime_codec.h"

namespace {

using namespace qmj;
using qmrtest::Bytes;
using qmrtest::Iconv;

// A view, not a copy: the pointer is good only while the string lives and is not resized.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

using Decoder = int (*)(const uint8_t*, size_t, uint8_t*, size_t, uint32_t*);

struct DecodeCase {
  // The rows build in and out from C literals, which end at the first NUL, so a row as written
  // here cannot hold a zero byte.
  const char* name;
  Decoder fn;
  std::string in;
  int rc;
  std::string out;
};

// Runs one decoder with a capacity of cap. The buffer has one byte more, for the NUL that the
// encoded-word decoder puts behind its output. The length starts at 0xFFFF, so a decoder that
// fails without setting it returns the 0xAA filler and misses the expected empty string.
std::string Decode(Decoder fn, const std::string& in, size_t cap, int* rc) {
  std::string out(cap + 1, '\xAA');
  uint32_t n = 0xFFFF;
  *rc = fn(U(in), in.size(), reinterpret_cast<uint8_t*>(out.data()), cap, &n);
  return out.substr(0, n);
}

TEST(MimeCodec, DecodersGiveTheKnownVectors) {
  // Code 3 stands for malformed input and comes with no output. Padding ends the Base64 data, so
  // QUI=QUJD gives AB and the second group is ignored. Shifted ISO-2022-KR bytes get their high
  // bit set, 30 21 becoming B0 A1, while a blank stays 20. An underscore is a blank only inside a
  // Q word. Bad Base64 inside a word drops that word but still returns 0.
  const DecodeCase cases[] = {
      {"b64 line break skipped", MimeBase64Decode, "QUJD\r\nREVG", 0, "ABCDEF"},
      {"b64 one pad", MimeBase64Decode, "QUI=QUJD", 0, "AB"},
      {"b64 two pads", MimeBase64Decode, "QQ==", 0, "A"},
      {"b64 pad first", MimeBase64Decode, "=QUJD", 3, ""},
      {"b64 pad second", MimeBase64Decode, "Q=JD", 3, ""},
      {"b64 short group dropped", MimeBase64Decode, "QUJDRA", 0, "ABC"},
      {"b64 high bytes skipped", MimeBase64Decode, "QU\x80\xffJD", 0, "ABC"},
      {"qp hex", MimeQPDecode, "a=3Db", 0, "a=b"},
      {"qp lower hex kept", MimeQPDecode, "a=3db", 0, "a=3db"},
      {"qp soft crlf", MimeQPDecode, "ab=\r\ncd", 0, "abcd"},
      {"qp soft lf", MimeQPDecode, "ab=\ncd", 0, "abcd"},
      {"qp equals at end", MimeQPDecode, "ab=", 0, "ab="},
      {"qp half escape at end", MimeQPDecode, "ab=4", 0, "ab=4"},
      {"qp underscore kept", MimeQPDecode, "a_b", 0, "a_b"},
      {"iso2022 shifted", MimeIso2022KrDecode, "\x1b$)C\x0e\x30\x21 \x0f" "A", 0, "\xb0\xa1 A"},
      {"iso2022 shift before designator", MimeIso2022KrDecode, "\x0e" "A\x0f", 0, "\x0e" "A\x0f"},
      {"iso2022 cut designator", MimeIso2022KrDecode, "A\x1b$)", 0, "A\x1b$)"},
      {"words utf-8 b", MimeDecodeWords, "=?UTF-8?B?7ZWc6riA?=", 0, "\xc7\xd1\xb1\xdb"},
      {"words q underscore", MimeDecodeWords, "=?euc-kr?Q?a_b?=", 0, "a b"},
      {"words quoted copied", MimeDecodeWords, "\"=?euc-kr?Q?a?=\"", 0, "\"=?euc-kr?Q?a?=\""},
      {"words empty charset", MimeDecodeWords, "x =??B?QQ==?=", 3, ""},
      {"words bad letter", MimeDecodeWords, "=?utf-8?X?QQ==?=", 3, ""},
      {"words unterminated", MimeDecodeWords, "=?utf-8?B?QQ==", 3, ""},
      {"words blank kept", MimeDecodeWords, "=?utf-8?B?QQ==?= =?utf-8?B?Qg==?=", 0, "A B"},
      {"words bad base64 gives nothing", MimeDecodeWords, "x=?utf-8?B?=QQ?=y", 0, "xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = -1;
    // The input's own length is enough capacity for every row, since none of these decodes to more
    // bytes than it was given.
    std::string got = Decode(c.fn, c.in, c.in.size(), &rc);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(got, c.out);
  }
}

TEST(MimeCodec, DecodersStopAtCapacityWithinTheirBuffer) {
  // What fits is kept even if it splits something: ISO-2022-KR with one byte of room gives the
  // lone lead byte B0. An encoded word is all or nothing: "ab" plus the three bytes of QUJD needs
  // 5, the capacity is 4, so only "ab" remains.
  struct Case {
    Decoder fn;
    std::string in;
    size_t cap;
    std::string out;
  } const cases[] = {
      {MimeBase64Decode, "QUJDREVG", 4, "ABCD"},
      {MimeQPDecode, "a=3Db", 2, "a="},
      {MimeIso2022KrDecode, "\x1b$)C\x0e\x30\x21", 1, "\xb0"},
      {MimeDecodeWords, "ab=?utf-8?B?QUJD?=", 4, "ab"},  // the word does not fit: out-length before it
      {MimeDecodeWords, "abcdef", 3, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Decode words writes a NUL behind its last byte: capacity + 1 is its buffer.
    std::string buf(c.cap + 1 + 8, '\xAA');
    uint32_t n = 0;
    int rc = c.fn(U(c.in), c.in.size(), reinterpret_cast<uint8_t*>(buf.data()), c.cap, &n);
    EXPECT_EQ(rc, kMimeFull);
    EXPECT_EQ(buf.substr(0, n), c.out);
    // The check starts at cap + 1 because the byte at cap may hold the NUL. The eight filler bytes
    // after it must be untouched.
    EXPECT_EQ(buf.substr(c.cap + 1), std::string(8, '\xAA'));
  }
}

TEST(MimeCodec, EncoderLinesAndPadding) {
  auto encode = [](size_t len, bool brk) {
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = uint8_t(i * 7);
    std::string out(MimeBase64EncodedCapacity(len), '\0');
    uint32_t n = 0;
    EXPECT_EQ(MimeBase64Encode(data.data(), len, reinterpret_cast<uint8_t*>(out.data()), out.size(), &n, brk), 0);
    return out.substr(0, n);
  };
  // A line takes 57 bytes, which make 76 characters, and CR LF brings it to 78. The break follows
  // the last line too, so 58 bytes give 78 + 4 + 2 = 84, with the padding at offset 80. Without
  // breaks, 58 bytes are 20 groups, or 80 characters.
  std::string l57 = encode(57, true);
  ASSERT_EQ(l57.size(), 78u);
  EXPECT_EQ(l57.substr(76), "\r\n");
  std::string l58 = encode(58, true);
  ASSERT_EQ(l58.size(), 78u + 6);
  EXPECT_EQ(l58.substr(80), "==\r\n");
  EXPECT_EQ(encode(0, true), "");
  EXPECT_EQ(encode(58, false).size(), 80u);
}

// Every capacity from 0 past the whole output: never a byte beyond it, 0 only
// when all of it fitted (without the flag, an exact fit counts).
TEST(MimeCodec, EncoderNeverWritesPastItsCapacity) {
  Bytes data(120);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
  for (bool brk : {false, true}) {
    // 400 bytes are ample: 120 bytes of data make 160 characters, or 166 with the flag, which adds
    // three CR LF pairs for lines of 57, 57 and 6 bytes.
    std::string whole(400, '\0');
    uint32_t whole_n = 0;
    ASSERT_EQ(MimeBase64Encode(data.data(), data.size(), reinterpret_cast<uint8_t*>(whole.data()), whole.size(), &whole_n, brk), 0);
    whole.resize(whole_n);
    for (size_t cap = 0; cap <= whole.size() + 2; ++cap) {
      SCOPED_TRACE(testing::Message() << "flag " << brk << " capacity " << cap);
      std::string buf(cap + 16, '\xAA');
      uint32_t n = 0;
      int rc = MimeBase64Encode(data.data(), data.size(), reinterpret_cast<uint8_t*>(buf.data()), cap, &n, brk);
      EXPECT_EQ(buf.substr(cap), std::string(16, '\xAA'));
      // The exact fit, cap equal to the whole size, is in this branch for both flag values.
      if (cap >= whole.size()) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(buf.substr(0, n), whole);
      } else {
        EXPECT_EQ(rc, kMimeFull);
        // The encoder fills its buffer to the last byte and does not stop at a whole group of
        // four: capacity 5 has to give the first five characters.
        EXPECT_EQ(n, cap);
        EXPECT_EQ(buf.substr(0, n), whole.substr(0, cap));
      }
    }
  }
}

// A failing run is recorded but does not stop the caller, which then compares against whatever was
// printed.
std::string Openssl(const std::vector<std::string>& args, const nimbra::test::TempDir& dir) {
  std::string out;
  EXPECT_EQ(nimbra::test::RunProgram(args, &out, dir.path()), 0);
  return out;
}

TEST(MimeCodec, Base64AgreesWithOpenssl) {
  nimbra::test::TempDir dir;
  std::mt19937 rng(57);
  // 1, 2 and 3 cover the padding forms; the others sit just below, at and above one full line of
  // 57 bytes and two of 114, where a break is added. The fixed seed gives the same data on every
  // run.
  for (size_t len : {1u, 2u, 3u, 56u, 57u, 58u, 113u, 114u, 115u, 1000u}) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    for (auto& c : data) c = char(rng());
    std::filesystem::path in = dir.path() / "in.bin";
    { std::ofstream(in, std::ios::binary) << data; }
    // The stream above is a temporary, so the file is flushed and closed before openssl opens it.
    std::string ref = Openssl({"openssl", "base64", "-A", "-in", in.string()}, dir);
    while (!ref.empty() && ref.back() == '\n') ref.pop_back();
    // Ours without breaks is openssl's one line; with breaks, the same characters.
    std::string enc(MimeBase64EncodedCapacity(len), '\0');
    uint32_t n = 0;
    ASSERT_EQ(MimeBase64Encode(U(data), len, reinterpret_cast<uint8_t*>(enc.data()), enc.size(), &n, true), 0);
    enc.resize(n);
    std::string joined;
    for (char c : enc)
      if (c != '\r' && c != '\n') joined += c;
    EXPECT_EQ(joined, ref);
    EXPECT_EQ(MimeBase64EncodeText(U(data), len), ref);
    // openssl's 64-character lines decode to the data.
    std::string lined = Openssl({"openssl", "base64", "-in", in.string()}, dir);
    std::string dec(lined.size(), '\0');
    ASSERT_EQ(MimeBase64Decode(U(lined), lined.size(), reinterpret_cast<uint8_t*>(dec.data()), dec.size(), &n), 0);
    EXPECT_EQ(dec.substr(0, n), data);
  }
}

TEST(MimeCodec, Iso2022KrAgreesWithIconv) {
  for (std::string text : {"한글", "가나다 ABC 라마바\n두 줄째 글", "mixed 한 a 글 b"}) {
    SCOPED_TRACE(text);
    // iconv supplies both sides, the ISO-2022-KR input and the CP949 text expected from it. The
    // output cannot outgrow the input, because decoding only drops the designator and the shift
    // bytes.
    std::string kr = Iconv("ISO-2022-KR", text);
    std::string out(kr.size(), '\0');
    uint32_t n = 0;
    ASSERT_EQ(MimeIso2022KrDecode(U(kr), kr.size(), reinterpret_cast<uint8_t*>(out.data()), out.size(), &n), 0);
    EXPECT_EQ(out.substr(0, n), Iconv("CP949", text));
  }
}

// Encoded words as Python's email.header writes them, for both charsets and
// both encodings, decode to the code-page text.
TEST(MimeCodec, EncodedWordsFromPythonDecodeToTheCodePage) {
  // The blank, underscore, equals sign and question mark all have a meaning inside an encoded
  // word, so each must survive being escaped and read back.
  const std::string text = "한글 a_b 테스트 = ?";
  const char* script =
      "import sys\n"
      "from email.header import Header\n"
      "from email.charset import Charset, BASE64, QP\n"
      "for cs in ('utf-8', 'euc-kr'):\n"
      "  for enc in (BASE64, QP):\n"
      "    c = Charset(cs); c.header_encoding = enc\n"
      "    print(Header(sys.argv[1], c).encode(maxlinelen=1000))\n";
  std::string out;
  ASSERT_EQ(nimbra::test::RunProgram({"/usr/bin/python3", "-c", script, text}, &out), 0);
  std::string want = Iconv("CP949", text);
  std::istringstream lines(out);
  std::string line;
  // Two charsets times two encodings make four lines, and the large maxlinelen keeps each header
  // on one. Without the count, a script that printed nothing would pass.
  int count = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    EXPECT_EQ(DecodeWordsText(line), want);
    ++count;
  }
  EXPECT_EQ(count, 4);
}

}  // namespace
