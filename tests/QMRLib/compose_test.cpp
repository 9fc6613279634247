// Composition through the exports: the exact text, round trips through the
// engine's own parser, and Python's email parser reading what we compose.
#include <gtest/gtest.h>

#include <QMRLib.h>
#include <machine_fixture.h>

#include <fstream>
#include <string>

namespace {

using nimbra::test::RunProgram;
using nimbra::test::TempDir;

// Owns one handle for its scope. A part and its root are each destroyed by their own Tree, so the
// tests rely on qmjSMIME_addSubPart leaving the part's handle with the caller.
struct Tree {
  QmjMimeObj* h = qmjSMIME_createMimeObjToComposing();
  ~Tree() { qmjSMIME_destroyMimeObj(h); }
  std::string Text() const {
    char* t = qmjSMIME_composeMimeMessage(h);
    EXPECT_NE(t, nullptr);
    // Copied before the release, since the text belongs to the library and goes back through its
    // own free function. A null result is recorded as a failure and read as empty text.
    std::string s = t ? t : "";
    qmjSMIME_free(t);
    return s;
  }
};

TEST(QmrCompose, NineLineExampleByteForByte) {
  Tree root, part;
  qmjSMIME_addField(root.h, "Content-Type", "multipart/mixed");
  // The boundary is given twice because the calls do different work: the attribute only writes the
  // header parameter, while qmjSMIME_addBoundary makes the delimiter lines appear around the
  // parts.
  qmjSMIME_addAttribute(root.h, "boundary", "B");
  qmjSMIME_addBoundary(root.h, "B");
  qmjSMIME_addField(part.h, "Content-Type", "text/plain");
  // The encoding argument governs how the body is written and adds no field, so the expected text
  // has no Content-Transfer-Encoding line.
  qmjSMIME_addBody(part.h, "hi", 2, "7bit");
  qmjSMIME_addSubPart(root.h, part.h);
  EXPECT_EQ(root.Text(),
            "Content-Type:multipart/mixed;\r\n"
            "\tboundary=\"B\"\r\n"
            "\r\n"
            "\r\n"
            "--B\r\n"
            "Content-Type:text/plain\r\n"
            "\r\n"
            "hi\r\n"
            "--B--\r\n");
}

TEST(QmrCompose, EdgesOfFieldsBodiesAndBoundaries) {
  {
    Tree t;  // no field, no boundary
    // An attribute needs a field to hang on; with none added yet it is dropped and leaves no trace
    // in the text.
    qmjSMIME_addAttribute(t.h, "ignored", "x");
    // With no encoding named, the body ends at its NUL whatever length is passed: 99 still gives
    // the four characters of "body".
    qmjSMIME_addBody(t.h, "body", 99, nullptr);
    EXPECT_EQ(t.Text(), "\r\nbody");
  }
  {
    Tree t, sub;  // a part added before the boundary waits for it
    qmjSMIME_addField(sub.h, "X", "y");
    qmjSMIME_addSubPart(t.h, sub.h);
    // Composing does not use the tree up: the same handle is changed and composed again below.
    EXPECT_EQ(t.Text(), "\r\n");
    qmjSMIME_addBoundary(t.h, "Z");
    EXPECT_EQ(t.Text(), "\r\n\r\n--Z\r\nX:y\r\n\r\n\r\n--Z--\r\n");
  }
  {
    Tree t;  // Base64 of nothing is nothing; 58 bytes make two lines, each with CR LF
    qmjSMIME_addBody(t.h, "", 0, "BASE64");
    EXPECT_EQ(t.Text(), "\r\n");
    std::string data(58, 'a');
    qmjSMIME_addBody(t.h, data.data(), 58, "base64");
    // 57 of the 58 bytes fill the first line, 19 groups of "aaa" that each become YWFh. The last
    // byte stands alone on the second line as YQ==.
    std::string line1(76, 'Y');
    for (size_t i = 0; i < 76; i += 4) line1.replace(i, 4, "YWFh");
    EXPECT_EQ(t.Text(), "\r\n" + line1 + "\r\nYQ==\r\n");
  }
  {
    Tree t;  // values as they stand, quotes unescaped; a NUL in a Base64 body is just a byte
    qmjSMIME_addField(t.h, "Content-Type", "a\"b");
    qmjSMIME_addAttribute(t.h, "name", "q\"uote");
    // Here the length does count, unlike for a body without encoding: three zero bytes become
    // AAAA.
    qmjSMIME_addBody(t.h, "\0\0\0", 3, "base64");
    EXPECT_EQ(t.Text(), "Content-Type:a\"b;\r\n\tname=\"q\"uote\"\r\n\r\nAAAA\r\n");
  }
}

// A mail with an HTML body, a Base64 attachment and an inline image, built up
// through the exports.
std::string ComposeMail(const std::string& pdf) {
  Tree root, html, att, img;
  qmjSMIME_addField(root.h, "Content-Type", "multipart/mixed");
  qmjSMIME_addAttribute(root.h, "boundary", "=_b_=");
  qmjSMIME_addBoundary(root.h, "=_b_=");
  qmjSMIME_addField(html.h, "Content-Type", "text/html");
  qmjSMIME_addAttribute(html.h, "charset", "euc-kr");
  // Length 0 with no encoding still takes the whole text up to its NUL.
  qmjSMIME_addBody(html.h, "<p>hello</p>\r\n", 0, nullptr);
  qmjSMIME_addField(att.h, "Content-Type", "application/pdf");
  // The call names no field, so the order matters: the attribute goes to the field added last.
  // Moved below the Content-Transfer-Encoding line, the name would no longer belong to
  // Content-Type.
  qmjSMIME_addAttribute(att.h, "name", "r.pdf");
  // Passing "base64" to qmjSMIME_addBody only encodes the data; this field is what tells a reader
  // to decode it.
  qmjSMIME_addField(att.h, "Content-Transfer-Encoding", "base64");
  qmjSMIME_addField(att.h, "Content-Disposition", "attachment");
  qmjSMIME_addBody(att.h, pdf.data(), int(pdf.size()), "base64");
  qmjSMIME_addField(img.h, "Content-Type", "image/gif");
  qmjSMIME_addAttribute(img.h, "name", "i.gif");
  qmjSMIME_addField(img.h, "Content-Transfer-Encoding", "base64");
  qmjSMIME_addField(img.h, "Content-ID", "<i@x>");
  qmjSMIME_addBody(img.h, "GIF89a", 6, "base64");
  // The order here is the order of the parts in the text, and both tests below depend on it.
  for (Tree* p : {&html, &att, &img}) qmjSMIME_addSubPart(root.h, p->h);
  return root.Text();
}

std::string Pdf() {
  std::string s = "%PDF-1.4\n";
  // Steps of 7 modulo 256 reach every byte value within 256 rounds, so the 700 bytes include NUL,
  // CR and LF and would show any text handling of the attachment.
  for (int i = 0; i < 700; ++i) s.push_back(char(i * 7 + 1));
  return s;
}

TEST(QmrCompose, ComposedMailRoundTripsThroughTheParser) {
  const std::string pdf = Pdf(), mail = ComposeMail(pdf);
  QmjMimeObj* tree = qmjSMIME_createMimeObjToParsing(mail.c_str(), nullptr);
  MimeContent* first = qmjSMIME_getMimeContent(tree);
  // Destroyed before the list is read on purpose: the nodes must hold their own data.
  qmjSMIME_destroyMimeObj(tree);
  ASSERT_NE(first, nullptr);
  const MimeContent* n = first;
  ASSERT_TRUE(n->pszContentType);
  EXPECT_STREQ(n->pszContentType, "text/html");
  // One line break is the body's own and the other is the one composed before the next delimiter;
  // the parser hands both back as a bare LF.
  EXPECT_EQ(std::string(n->pData, size_t(n->nDataLen)), "<p>hello</p>\n\n");
  n = n->pNext;
  ASSERT_TRUE(n && n->pszContentType);
  EXPECT_EQ(n->nAttachment, 1);
  EXPECT_STREQ(n->pszFileName, "r.pdf");
  EXPECT_EQ(std::string(n->pData, size_t(n->nDataLen)), pdf);
  n = n->pNext;
  ASSERT_TRUE(n && n->pszContentType);
  EXPECT_EQ(n->nInline, 1);
  EXPECT_STREQ(n->pszContentId, "<i@x>");
  EXPECT_EQ(std::string(n->pData, size_t(n->nDataLen)), "GIF89a");
  // The list ends in a node without a type, not in a null pointer, so this step is valid after the
  // last part.
  EXPECT_EQ(n->pNext->pszContentType, nullptr);
  qmjSMIME_deleteMimeContent(first);

  // Composing the parsed tree again keeps the structure, not the text.
  QmjMimeObj* again = qmjSMIME_createMimeObjToParsing(mail.c_str(), nullptr);
  char* text = qmjSMIME_composeMimeMessage(again);
  qmjSMIME_destroyMimeObj(again);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("Content-Type:application/pdf;\r\n\tname=\"r.pdf\"\r\n"), std::string::npos);
  qmjSMIME_free(text);
}

TEST(QmrCompose, PythonEmailParserReadsWhatWeCompose) {
  const std::string pdf = Pdf();
  TempDir dir;
  // Both streams are temporaries, closed at the end of their statements, so Python finds complete
  // files.
  std::ofstream(dir.path() / "mail.eml", std::ios::binary) << ComposeMail(pdf);
  std::ofstream(dir.path() / "pdf", std::ios::binary) << pdf;
  const std::string script =
      "import email,sys\n"
      "from email import policy\n"
      "d=sys.argv[1]\n"
      "m=email.message_from_bytes(open(d+'/mail.eml','rb').read(),policy=policy.compat32)\n"
      "assert m.is_multipart() and m.get_content_type()=='multipart/mixed', m.get_content_type()\n"
      "p=m.get_payload()\n"
      "assert [x.get_content_type() for x in p]==['text/html','application/pdf','image/gif'], p\n"
      "assert p[0].get_param('charset')=='euc-kr'\n"
      "assert p[1].get_param('name')=='r.pdf' and p[1].get('Content-Disposition')=='attachment'\n"
      "assert p[1].get_payload(decode=True)==open(d+'/pdf','rb').read()\n"
      "assert p[2].get('Content-ID')=='<i@x>' and p[2].get_payload(decode=True)==b'GIF89a'\n"
      "assert not m.defects and not any(x.defects for x in p), (m.defects,[x.defects for x in p])\n"
      "print('ok')\n";
  std::string out;
  EXPECT_EQ(RunProgram({"/usr/bin/python3", "-c", script, dir.path().string()}, &out), 0);
  // A failed assert ends the script with an error code; the printed word shows that it also ran to
  // its last line.
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
