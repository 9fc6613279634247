// The content list: mails written by Python's email package (the ISO-2022-KR
// part by glibc iconv) are parsed from a counted buffer as the viewers do, and
// every decoded part is compared with the bytes it was made from.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <machine_fixture.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qmjSmime/mime_content.h"
#include "qmjSmime/mime_entity.h"
#include "test_pki.h"

namespace {

using nimbra::test::RunProgram;
using nimbra::test::SourceDir;
using nimbra::test::TempDir;

using nimbra::test::ReadText;

// A plain copy of one list node. A null name or content ID and an empty one both give an empty
// string here, so has_name and has_cid keep the difference.
struct Node {
  int attachment, inline_image;
  std::string type, name, data, cid;
  bool has_name, has_cid;
};

// The list of a mail parsed from a counted buffer, as plain values; the list
// and the tree are freed here (the list must not need the tree).
std::vector<Node> ListOf(const std::string& mail, size_t* nodes = nullptr) {
  // Points at the mail's own bytes with their count, so a NUL in the mail does not end it. The
  // cast is there only because the structure has a non-const pointer.
  KTO_BIN buf{uint32_t(mail.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(mail.data()))};
  QmjMimeObj* tree = qmjSMIME_createMimeObjToParsing(nullptr, &buf);
  EXPECT_NE(tree, nullptr);
  MimeContent* first = qmjSMIME_getMimeContent(tree);
  qmjSMIME_destroyMimeObj(tree);
  EXPECT_NE(first, nullptr);
  std::vector<Node> out;
  size_t count = 0;
  const MimeContent* n = first;
  // A null type marks the terminator. The loop stops on it without counting it, which is why the
  // node count reported below is one higher.
  for (; n && n->pszContentType; n = n->pNext, ++count) {
    EXPECT_TRUE(n->pData);
    EXPECT_EQ(n->pData[n->nDataLen], 0) << "a NUL follows the data";
    out.push_back({n->nAttachment, n->nInline, n->pszContentType, n->pszFileName ? n->pszFileName : "",
                   std::string(n->pData, size_t(n->nDataLen)), n->pszContentId ? n->pszContentId : "",
                   n->pszFileName != nullptr, n->pszContentId != nullptr});
  }
  // The terminator: every field zero.
  EXPECT_TRUE(n && !n->nAttachment && !n->nInline && !n->pszFileName && !n->pData && !n->nDataLen &&
              !n->pszContentId && !n->pNext);
  if (nodes) *nodes = count + 1;
  qmjSMIME_deleteMimeContent(first);
  return out;
}

class PythonMails : public ::testing::Test {
 protected:
  // The script runs once for the suite, and its tests share the directory: the .eml files are the
  // mails, the .src files the bytes their parts were made from.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(RunProgram({"/usr/bin/python3", (SourceDir() / "tests/QMRLib/mail_fixtures.py").string(),
                          dir_->path().string()}),
              0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const char* name) { return ReadText(dir_->path() / name); }
  static TempDir* dir_;
};
TempDir* PythonMails::dir_ = nullptr;

TEST_F(PythonMails, MixedMailGivesItsPartsDepthFirstWithTheirSourceBytes) {
  std::vector<Node> list = ListOf(File("mixed.eml"));
  ASSERT_EQ(list.size(), 6u);
  // The text bodies keep the line break that stood before the next delimiter.
  EXPECT_EQ(list[0].type, "text/html");
  // The added line feed is the break before the delimiter, which stays with a text body. The
  // Base64 parts below are compared without it.
  EXPECT_EQ(list[0].data, File("html.src") + "\n");
  EXPECT_FALSE(list[0].has_name);

  EXPECT_EQ(list[1].type, "application/pdf");
  EXPECT_EQ(list[1].attachment, 1);
  EXPECT_EQ(list[1].data, File("pdf.src"));
  EXPECT_EQ(list[1].name, File("korean_name.src")) << "the encoded word, in the code page";
  EXPECT_FALSE(list[1].has_cid);

  EXPECT_EQ(list[2].type, "image/gif");
  EXPECT_EQ(list[2].inline_image, 1);
  EXPECT_EQ(list[2].attachment, 0);
  EXPECT_EQ(list[2].cid, "<logo@x>");
  EXPECT_EQ(list[2].name, "logo.gif");
  EXPECT_EQ(list[2].data, File("gif.src"));

  // related > alternative: its children in order, then related's next part.
  EXPECT_EQ(list[3].type, "text/plain");
  EXPECT_EQ(list[3].data, File("plain.src") + "\n") << "quoted-printable";
  EXPECT_EQ(list[4].type, "text/html");
  EXPECT_EQ(list[4].data, "<p>alt</p>\n\n");
  EXPECT_EQ(list[5].type, "text/plain");
  EXPECT_EQ(list[5].data, File("korean.src") + "\n") << "ISO-2022-KR becomes EUC-KR";
  // The sum is 1 for the PDF and the GIF and 0 for each text part, so no node carries both flags.
  for (const Node& n : list) EXPECT_EQ(n.attachment + n.inline_image, n.type == "application/pdf" || n.type == "image/gif");
}

TEST(QmrContentList, BinaryBodyComesOutWholeWithItsNulBytes) {
  // The length is spelled out because the data starts with a NUL; taken as a C string it would be
  // empty.
  std::string bytes("\x00\x01\x00head\x00\xff\xfe\x00tail", 14);
  // The empty entry leaves the encoding field out altogether, and the body must still come through
  // byte for byte.
  for (const char* cte : {"8bit", "binary", ""}) {
    std::string mail = "Content-Type: application/octet-stream\r\n";
    if (*cte) mail += std::string("Content-Transfer-Encoding: ") + cte + "\r\n";
    mail += "Content-Disposition: attachment\r\n\r\n" + bytes;
    std::vector<Node> list = ListOf(mail);
    ASSERT_EQ(list.size(), 1u) << cte;
    EXPECT_EQ(list[0].data, bytes) << cte;
  }
  // The fallback field names the encoding when the standard one is missing.
  std::vector<Node> list = ListOf("Content-Type: text/plain\r\nContent-Type-Encoding: base64\r\n\r\naGk=\r\n");
  ASSERT_EQ(list.size(), 1u);
  // aGk= is the Base64 of "hi"; the line break behind it is not part of the data.
  EXPECT_EQ(list[0].data, "hi");
}

TEST(QmrContentList, KindsFollowTheDispositionAndTheTypeList) {
  // In name, a null means the node has no name pointer and "" means it points to empty text. The
  // name comes from the Content-Type parameter alone: the zip part has only a filename in its
  // disposition and gets "". Even an inline disposition makes the PNG an attachment, while the
  // JPEG, with a Content-ID and no disposition, is an inline image.
  struct Case {
    const char* headers;
    int nodes;  // 0: no node for the part
    int attachment, inline_image;
    const char* name;
  } cases[] = {
      {"Content-Type: text/plain\n", 1, 0, 0, nullptr},
      {"Content-Type: image/png; name=\"a.png\"\nContent-Disposition: inline\n", 1, 1, 0, "a.png"},
      {"Content-Type: IMAGE/jpeg; name=\"b.jpg\"\nContent-ID: <b>\n", 1, 0, 1, "b.jpg"},
      {"Content-Type: video/quicktime; name=\"c.mov\"\nContent-Disposition: attachment\n", 0, 0, 0, nullptr},
      {"Content-Type: message/partial\n", 0, 0, 0, nullptr},
      {"Content-Type: Application/pdf\nContent-Disposition: attachment\n", 0, 0, 0, nullptr},  // "applicatio" is case-exact
      {"Content-Type: AUDIO/MPEG\nContent-Disposition: ATTACHMENT\n", 1, 1, 0, ""},
      {"Content-Type: application/zip\nContent-Disposition: attachment; filename=\"d.zip\"\n", 1, 1, 0, ""},
      {"Content-Disposition: attachment\n", 0, 0, 0, nullptr},  // no type at all
  };
  for (const auto& c : cases) {
    // Each headers text ends its last line itself, so the line feed added here is the blank line
    // before the body. This also covers mails with bare LF line ends.
    std::vector<Node> list = ListOf(std::string(c.headers) + "\nbody\n");
    ASSERT_EQ(int(list.size()), c.nodes) << c.headers;
    // With no node there is nothing to compare; the flags in such a row are only placeholders.
    if (!c.nodes) continue;
    EXPECT_EQ(list[0].attachment, c.attachment) << c.headers;
    EXPECT_EQ(list[0].inline_image, c.inline_image) << c.headers;
    EXPECT_EQ(list[0].has_name, c.name != nullptr) << c.headers;
    if (c.name) {
      EXPECT_EQ(list[0].name, c.name) << c.headers;
    }
  }
}

TEST(QmrContentList, ContainersAndUnsupportedPartsLeaveNoNodeButTheirChildrenDo) {
  size_t nodes = 0;
  // message/external-body gets no node of its own, but its boundary is still followed, so "inner"
  // is listed, and ahead of "outer" because children come before the next sibling.
  std::string mail =
      "Content-Type: multipart/mixed; boundary=\"O\"\n\n"
      "--O\nContent-Type: message/external-body; boundary=\"I\"\n\n"
      "--I\nContent-Type: text/plain\n\ninner\n--I--\n"
      "--O\nContent-Type: text/html\n\nouter\n--O--\n";
  std::vector<Node> list = ListOf(mail, &nodes);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].data, "inner\n");
  EXPECT_EQ(list[1].data, "outer\n");
  // An unsupported root alone: the terminator, freed by the delete.
  EXPECT_TRUE(ListOf("Content-Type: message/partial\n\nx\n", &nodes).empty());
  EXPECT_EQ(nodes, 1u);
  // A null tree still gives a list, made of the terminator alone, which has to be deleted like any
  // other.
  MimeContent* empty = qmjSMIME_getMimeContent(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->pNext, nullptr);
  qmjSMIME_deleteMimeContent(empty);
  qmjSMIME_deleteMimeContent(nullptr);
}

TEST(QmrContentList, LongTextsAreCutAtACharacterWithinTheirBuffers) {
  // 130 two-byte characters (260 bytes): 255 bytes would split a character,
  // so 254 are kept.
  std::string hangul;
  for (int i = 0; i < 130; ++i) hangul += "\xb0\xa1";
  std::string name = hangul;
  // 5 + 300 = 305 single-byte characters, and the content ID below has 302. Neither has a
  // character to split, so both are cut at 255, and the ID loses its closing bracket.
  std::string type = "text/" + std::string(300, 'x');
  std::string cid = "<" + std::string(300, 'c') + ">";
  qmj::CMimeEntity e;
  e.ParseTree(("Content-Type: image/gif; name=\"" + name + "\"\nContent-ID: " + cid + "\n\nGIF\n").c_str());
  // Room for 255 bytes and the NUL. The Korean name fills only 254 of them: 127 whole characters,
  // since the 128th would need bytes 255 and 256.
  char fn[256], ct[256], id[256];
  int kind = 0, len = 0;
  char* data = qmj::DecodeMimePart(e, &kind, &len, fn, ct, id);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(kind, qmj::kPartInlineImage);
  EXPECT_EQ(std::string(fn), name.substr(0, 254));
  EXPECT_EQ(std::string(id), cid.substr(0, 255));
  // The decoded data is a separate allocation that the caller releases with free; the three texts
  // are in the arrays above.
  std::free(data);
  // Starts from a fresh entity so that nothing of the image's headers is left for the second
  // parse.
  e = qmj::CMimeEntity();
  e.ParseTree(("Content-Type: " + type + "\n\nbody\n").c_str());
  data = qmj::DecodeMimePart(e, &kind, &len, fn, ct, id);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(ct), type.substr(0, 255));
  EXPECT_EQ(std::string(data, size_t(len)), "body\n");
  std::free(data);
}

}  // namespace
