// The MIME parser: the cursor rules on small fixtures, the faults it must not
// have (reads past the text, runaway quoted values, deep nesting), and real
// mails written by Python's email package.
#include <gtest/gtest.h>
#include <iconv.h>

#include <machine_fixture.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qmjSmime/mime_entity.h"
#include "qmjUtil/mime_codec.h"

namespace {

using qmj::CMimeEntity;
using qmrtest::Iconv;

CMimeEntity ParsedTree(const std::string& text) {
  CMimeEntity e;
  e.ParseTree(text.c_str());
  return e;
}

CMimeEntity Buffer(const std::string& bytes) {
  CMimeEntity e;
  e.ParseBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return e;
}

std::string Crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void ExpectSameTree(const CMimeEntity& a, const CMimeEntity& b) {
  ASSERT_EQ(a.fields.size(), b.fields.size());
  for (size_t i = 0; i < a.fields.size(); ++i) {
    EXPECT_EQ(a.fields[i].name, b.fields[i].name);
    EXPECT_EQ(a.fields[i].value, b.fields[i].value);
    ASSERT_EQ(a.fields[i].parameters.size(), b.fields[i].parameters.size());
    for (size_t k = 0; k < a.fields[i].parameters.size(); ++k) {
      EXPECT_EQ(a.fields[i].parameters[k].name, b.fields[i].parameters[k].name);
      EXPECT_EQ(a.fields[i].parameters[k].value, b.fields[i].parameters[k].value);
    }
  }
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.boundary, b.boundary);
  ASSERT_EQ(a.parts.size(), b.parts.size());
  for (size_t i = 0; i < a.parts.size(); ++i) ExpectSameTree(a.parts[i], b.parts[i]);
}

TEST(MimeParser, HeaderLines) {
  CMimeEntity e = ParsedTree(
      "Content Type : text/plain\n"
      "Subject: a; b=c\n"
      "From: \"Kim\" <k@x.kr>\n"
      "X-Q: \"quoted\" tail\n"
      "no separator here\n"
      "Last: lost\n");  // the header has no blank line: everything is the body
  ASSERT_EQ(e.fields.size(), 5u);
  EXPECT_EQ(e.fields[0].name, "ContentType");
  EXPECT_EQ(e.fields[0].value, "text/plain");
  EXPECT_EQ(e.fields[1].value, "a");
  EXPECT_EQ(e.fields[1].GetParameter("B"), "c");
  EXPECT_EQ(e.GetFieldValue("from"), "\"Kim\" <k@x.kr>");  // the address names keep their quotes
  EXPECT_EQ(e.GetFieldValue("X-Q"), "quoted");
  EXPECT_EQ(e.fields[4].name, "Last");
  EXPECT_EQ(e.body, "Content Type : text/plain\nSubject: a; b=c\nFrom: \"Kim\" <k@x.kr>\n"
                    "X-Q: \"quoted\" tail\nno separator here\nLast: lost\n");

  CMimeEntity cut = ParsedTree("A: 1\nB: 2");  // a last line without LF is not a header line
  ASSERT_EQ(cut.fields.size(), 1u);
  EXPECT_EQ(cut.GetField("b").name, "");

  CMimeEntity orphan = ParsedTree("charset=x\nA: 1\n\nbody");  // a parameter before any field is dropped
  ASSERT_EQ(orphan.fields.size(), 1u);
  EXPECT_TRUE(orphan.fields[0].parameters.empty());
  EXPECT_EQ(orphan.body, "body");
}

TEST(MimeParser, QuotedValuesOverSeveralLines) {
  // Two encoded words, one per line, joined into one file name.
  CMimeEntity joined = ParsedTree(
      "Content-Type: application/octet-stream;\n"
      "\tname=\"=?utf-8?B?7ZWc?=\n"
      " =?utf-8?B?6riA?=.txt\"\n"
      "Content-ID: <c1>\n\nbody");
  EXPECT_EQ(joined.GetField("content-type").GetParameter("name"), "\xc7\xd1\xb1\xdb.txt");
  EXPECT_EQ(joined.GetFieldValue("Content-ID"), "<c1>");

  // A ";" inside quotes cuts the value, which then waits for a closing quote
  // on a later line; the lines it passes are stored all the same.
  CMimeEntity semi = ParsedTree("Content-Type: a/b; name=\"x;y\"\nX-Next: 1\n\n");
  EXPECT_EQ(semi.GetField("Content-Type").GetParameter("name"), "");
  EXPECT_EQ(semi.GetFieldValue("X-Next"), "1");

  // Never closed: the lines after it are still stored, and the open value
  // ends with its header section instead of running into a part's header.
  CMimeEntity open = ParsedTree(
      "Content-Type: multipart/mixed; boundary=\"B\"\n"
      "X-Bad: a; name=\"never closed\n"
      "Date: today\n"
      "Other: v\n"
      "\n"
      "--B\n"
      "Content-Type: text/plain; name=\"p\"\n"
      "\n"
      "one\n"
      "--B--\n");
  EXPECT_EQ(open.GetFieldValue("Date"), "today");
  EXPECT_EQ(open.GetFieldValue("Other"), "v");
  ASSERT_EQ(open.parts.size(), 1u);
  EXPECT_EQ(open.parts[0].GetField("Content-Type").GetParameter("name"), "p");
  EXPECT_EQ(open.parts[0].body, "one\n");
}

const char kTwoParts[] =
    "Content-Type: multipart/mixed; boundary=\"XX\"\n"
    "\n"
    "preamble\n"
    "--XX\n"
    "Content-Type: text/plain\n"
    "\n"
    "first\n"
    "--XX\n"
    "Content-Type: text/html\n"
    "\n"
    "<b>second</b>\n"
    "--XX--\n"
    "epilogue is no part\n";

TEST(MimeParser, MultipartSegments) {
  CMimeEntity e = ParsedTree(kTwoParts);
  EXPECT_EQ(e.boundary, "--XX");
  // A multipart body is everything before the first delimiter, its own header included.
  EXPECT_EQ(e.body, "Content-Type: multipart/mixed; boundary=\"XX\"\n\npreamble\n");
  ASSERT_EQ(e.parts.size(), 2u);
  EXPECT_EQ(e.parts[0].body, "first\n");
  EXPECT_EQ(e.parts[1].GetFieldValue("content-type"), "text/html");
  EXPECT_EQ(e.parts[1].body, "<b>second</b>\n");

  // CR LF and LF give one tree; bodies come out with LF.
  ExpectSameTree(ParsedTree(Crlf(kTwoParts)), e);

  // One level: the segments are raw bodies without fields.
  CMimeEntity one;
  one.ParseOneLevel(kTwoParts);
  ASSERT_EQ(one.parts.size(), 2u);
  EXPECT_TRUE(one.parts[0].fields.empty());
  EXPECT_EQ(one.parts[0].body, "Content-Type: text/plain\n\nfirst\n");

  // An empty part (two delimiters in a row) makes the rest one segment.
  CMimeEntity empty = ParsedTree("Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\n--XX\nA: 1\n\nx\n--XX--\n");
  ASSERT_EQ(empty.parts.size(), 1u);
  EXPECT_EQ(empty.parts[0].GetFieldValue("A"), "1");
  EXPECT_EQ(empty.parts[0].body, "x\n--XX--\n");
}

TEST(MimeParser, DelimitersAtTheVeryEndStayInsideTheText) {
  for (const char* text : {"Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX",
                           "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nA: 1\n\nx\n--XX",
                           "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nA: 1\n\nx\n--XX-",
                           "Content-Type: multipart/mixed; boundary=\"XX\"\n\nx\n--XX\n"}) {
    SCOPED_TRACE(text);
    CMimeEntity e = ParsedTree(text);
    for (const auto& p : e.parts) EXPECT_LE(p.body.size(), std::strlen(text));
  }
  CMimeEntity e = ParsedTree("Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nA: 1\n\nx\n--XX");
  ASSERT_EQ(e.parts.size(), 1u);
  EXPECT_EQ(e.parts[0].body, "x\n");
}

TEST(MimeParser, DeepNestingKeepsTheStackAndEndsInRawText) {
  // Every level a multipart whose one part is the next level.
  const int levels = 5000;
  std::string text;
  for (int i = 0; i < levels; ++i)
    text += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "x\"\n\n--b" + std::to_string(i) + "x\n";
  text += "Content-Type: text/plain\n\ninnermost\n";
  CMimeEntity e = ParsedTree(text);
  const CMimeEntity* at = &e;
  int depth = 0;
  while (!at->parts.empty()) {
    at = &at->parts[0];
    ++depth;
  }
  EXPECT_EQ(depth, qmj::kMaxParseDepth);
  EXPECT_TRUE(at->fields.empty());
  EXPECT_NE(at->body.find("innermost"), std::string::npos);  // kept whole as raw text
}

TEST(MimeParser, BufferBodiesRunToTheirEndThroughNulBytes) {
  std::string mail = "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nA: 1\n\nab";
  mail += std::string("\0\0cd\n", 5);
  mail += "--XX--\n";
  CMimeEntity e = Buffer(mail);
  ASSERT_EQ(e.parts.size(), 1u);
  EXPECT_EQ(e.parts[0].body, std::string("ab\0\0cd\n", 7));

  std::string single = std::string("A: 1\n\nx\0y", 9);
  EXPECT_EQ(Buffer(single).body, std::string("x\0y", 3));
}

std::string Embedded(const std::string& announce, const std::string& raw) {
  return "Content-Type: multipart/mixed; boundary=\"XX\"\nSMIMETYPE: PWD_ENVELOPED_DATA\n\n--XX\n"
         "A: 1\n\n_=FILE_LENGHT:" + announce + "\n\n" + raw;
}

TEST(MimeParser, EmbeddedBinaryBlocksBecomeBase64) {
  std::string raw("\x01\x02\n\n\xff", 5);
  CMimeEntity e = Buffer(Embedded("5", raw) + "\n--XX--\n");
  ASSERT_EQ(e.parts.size(), 1u);
  EXPECT_EQ(e.parts[0].body, "_=FILE_LENGHT:5\n\nAQIKCv8=\n");

  // Without SMIMETYPE nothing is expanded.
  std::string plain = "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nA: 1\n\n_=FILE_LENGHT:2\n\nab\n--XX--\n";
  EXPECT_EQ(Buffer(plain).parts.at(0).body, "_=FILE_LENGHT:2\n\nab\n");

  struct Case {
    const char* name;
    std::string announce;
    std::string tail;
    std::string want;
  } const cases[] = {
      // announced past the end: the bytes up to the end are encoded
      {"past the end", "99", "abc", "_=FILE_LENGHT:99\n\nYWJj"},
      {"many digits", "999999999999999999999999999999999999", "abc", "_=FILE_LENGHT:999999999999999999999999999999999999\n\nYWJj"},
      {"blank before digits, CR before LF", " 2\r", "abZ", "_=FILE_LENGHT: 2\r\n\nYWI=Z"},
      {"not a number", "x", "ab", "_=FILE_LENGHT:x\n\nab"},
      {"nothing after", "4", "", "_=FILE_LENGHT:4\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmj::ExpandEmbeddedBinary("_=FILE_LENGHT:" + c.announce + "\n\n" + c.tail), c.want);
  }
  // A marker that breaks off restarts the match; two blocks in a row both expand.
  EXPECT_EQ(qmj::ExpandEmbeddedBinary("_=FILE_LENGHT:1\n\nA_=FILE_LENGHT:1\n\nB"),
            "_=FILE_LENGHT:1\n\nQQ==_=FILE_LENGHT:1\n\nQg==");
}

std::string Decode64(const std::string& text) {
  std::string out(text.size(), '\0');
  uint32_t n = 0;
  qmj::MimeBase64Decode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                        reinterpret_cast<uint8_t*>(out.data()), out.size(), &n);
  return out.substr(0, n);
}

// mixed( related( alternative(plain QP, html), image ), attachment with a
// folded encoded file name ), as Python's email package writes it.
TEST(MimeParser, MailsFromPythonEmail) {
  const std::string name = "아주 긴 한글 첨부 파일 이름입니다 정말로 긴 이름.txt";
  const char* script =
      "import sys\n"
      "from email.mime.multipart import MIMEMultipart\n"
      "from email.mime.text import MIMEText\n"
      "from email.mime.image import MIMEImage\n"
      "from email.mime.application import MIMEApplication\n"
      "from email.header import Header\n"
      "from email.charset import Charset, QP\n"
      "m = MIMEMultipart('mixed'); m['Subject'] = 'test'\n"
      "rel = MIMEMultipart('related'); alt = MIMEMultipart('alternative')\n"
      "cs = Charset('utf-8'); cs.body_encoding = QP\n"
      "alt.attach(MIMEText('안녕하세요 plain = text\\n' * 3, 'plain', cs))\n"
      "alt.attach(MIMEText('<p>안녕</p>', 'html', 'utf-8'))\n"
      "rel.attach(alt)\n"
      "img = MIMEImage(b'GIF89a' + bytes(range(256)), 'gif'); img['Content-ID'] = '<img1>'\n"
      "rel.attach(img); m.attach(rel)\n"
      "att = MIMEApplication(bytes(range(200)), 'octet-stream')\n"
      "att['Content-Disposition'] = 'attachment'\n"
      "del att['Content-Type']\n"
      "att['Content-Type'] = 'application/octet-stream;\\n\\tname=\"%s\"' % "
      "Header(sys.argv[1], 'utf-8').encode(maxlinelen=40)\n"
      "m.attach(att)\n"
      "sys.stdout.write(m.as_string())\n";
  std::string mail;
  ASSERT_EQ(nimbra::test::RunProgram({"/usr/bin/python3", "-c", script, name}, &mail), 0);
  ASSERT_NE(mail.find("\n =?utf-8?b?"), std::string::npos) << "the file name is folded";

  CMimeEntity e = ParsedTree(mail);
  EXPECT_EQ(e.GetFieldValue("Content-Type"), "multipart/mixed");
  ASSERT_EQ(e.parts.size(), 2u);
  const CMimeEntity& rel = e.parts[0];
  EXPECT_EQ(rel.GetFieldValue("content-type"), "multipart/related");
  ASSERT_EQ(rel.parts.size(), 2u);
  const CMimeEntity& alt = rel.parts[0];
  ASSERT_EQ(alt.parts.size(), 2u);
  const std::string& qp = alt.parts[0].body;
  std::string plain(qp.size(), '\0');
  uint32_t n = 0;
  qmj::MimeQPDecode(reinterpret_cast<const uint8_t*>(qp.data()), qp.size(), reinterpret_cast<uint8_t*>(plain.data()),
                    plain.size(), &n);
  plain.resize(n);
  std::string line = "안녕하세요 plain = text\n";
  EXPECT_EQ(plain.substr(0, 3 * line.size()), line + line + line);
  EXPECT_EQ(Decode64(alt.parts[1].body), "<p>안녕</p>");
  const CMimeEntity& img = rel.parts[1];
  EXPECT_EQ(img.GetFieldValue("Content-ID"), "<img1>");
  std::string gif = "GIF89a";
  for (int i = 0; i < 256; ++i) gif += char(i);
  EXPECT_EQ(Decode64(img.body), gif);
  const CMimeEntity& att = e.parts[1];
  EXPECT_EQ(att.GetField("Content-Type").GetParameter("name"), Iconv("CP949", name));
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes += char(i);
  EXPECT_EQ(Decode64(att.body), bytes);

  ExpectSameTree(ParsedTree(Crlf(mail)), e);
  ExpectSameTree(Buffer(Crlf(mail)), e);
}

}  // namespace
