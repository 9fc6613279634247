// Error texts, buffers and the issuer classes: no card needed.
#include <gtest/gtest.h>

#include <QVSmartCard_QM.h>

#include <string>

namespace {
// Checks the library calls that need no card: the text for an error code, the buffer that carries
// it, and the class of a certificate issuer. ZRSC_GetErrorMsg hands out a buffer that the caller
// gives back through ZRSC_Free, so Text copies the string before freeing it and turns a null
// pointer into "<null>", which then shows up as a mismatch.
std::string Text(int code) {
  char* t = nullptr;
  EXPECT_EQ(ZRSC_GetErrorMsg(code, &t), 0);
  std::string s = t ? t : "<null>";
  ZRSC_Free(t);
  return s;
}
}  // namespace

// A code without a text of its own is shown as unsigned 32-bit upper-case hex without padding:
// 12345 gives 0x3039 and -1 gives 0xFFFFFFFF. Some named codes, such as ZRSC_ERR_CONNECT_FAIL,
// take this form too.
TEST(ErrorTexts, CodesAndPcscStatusesHaveTheirTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {-1, "Function returned 0xFFFFFFFF error code."},
      {ZRSC_ERR_UNKNOWN_CARD, "Unknown type of smart card"},
      {ZRSC_ERR_CONNECT_FAIL, "Function returned 0xFFFFFC16 error code."},
      {ZRSC_ERR_CARD_ACCESS_DENIED, "Access denied"},
      {ZRSC_ERR_NO_CARD, "The card is not in the reader."},
      {ZRSC_ERR_CARD_READ_ERROR, "Can't read the smart card information."},
      {ZRSC_ERR_CARD_WRITE_ERROR, "Can't write smart card information"},
      {ZRSC_ERR_CARD_FULL, "Smart card has no space to write"},
      {ZRSC_ERR_NO_MEMORY, "Memory allocation failure"},
      {ZRSC_ERR_NO_WINSCARD, "Function returned 0xFFFFFC0F error code."},
      {int(0x80100011u), "One or more of the supplied parameters?values could not be properly interpreted."},
      {int(0x80100018u), "Function returned 0x80100018 error code."},
      {int(0x80100069u), "The card has been removed so that further communication is not possible."},
      {12345, "Function returned 0x3039 error code."},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.code), c.text) << c.code;
}

TEST(ErrorTexts, TheTextBufferIsHundredZeroFilledBytesAndFreeTakesNull) {
  char* t = nullptr;
  ASSERT_EQ(ZRSC_GetErrorMsg(ZRSC_ERR_NO_CARD, &t), 0);
  // The loop starts at the terminator: this text has 30 characters, so bytes 30 to 99 must be
  // zero.
  for (int i = int(std::string(t).size()); i < 100; ++i) EXPECT_EQ(t[i], 0) << i;
  ZRSC_Free(t);
  ZRSC_Free(nullptr);
  EXPECT_EQ(ZRSC_GetErrorMsg(0, nullptr), -1);
}

// Apart from ASCII case the name must match exactly: a space after a comma or a missing ",c=KR"
// gives class 0.
TEST(CertIssuer, ClassesFollowTheListsInOrderIgnoringAsciiCase) {
  struct Case {
    const char* dn;
    int cls;
  } cases[] = {
      {"CN=YESSIGNCA,OU=ACCREDITEDCA,O=YESSIGN,C=KR", 1},
      {"cn=MND CA,ou=MPKI,o=Ministry of National Defense,c=KR", 4},
      {"cn=MNDCA,o=Ministry of National Defense,c=KR", 1},
      {"cn=yessignCA, ou=AccreditedCA,o=yessign,c=kr", 0},
      {"cn=CA134040001,ou=GPKI,o=Government of Korea,c=KR", 2},
      {"cn=CA134040001,ou=GPKI,o=Government of Korea", 0},
      {"ou=TestTradeSignCA,ou=AccreditedCA,o=TradeSign,c=kr", 1},
      // court CAs, code page 949: "cn=개발,ou=법원행정처,o=대법원,c=kr", and with upper-case ASCII
      {"cn=\xB0\xB3\xB9\xDF,ou=\xB9\xFD\xBF\xF8\xC7\xE0\xC1\xA4\xC3\xB3,o=\xB4\xEB\xB9\xFD\xBF\xF8,c=kr", 4},
      {"CN=\xB5\xEE\xB1\xE2 CA,OU=\xB9\xFD\xBF\xF8\xC7\xE0\xC1\xA4\xC3\xB3,O=\xB4\xEB\xB9\xFD\xBF\xF8,C=KR", 4},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ZRSC_CheckCertIssuer(c.dn), c.cls) << c.dn;
  EXPECT_EQ(ZRSC_CheckCertIssuer(nullptr), 0);
}
