// The session's error code and message: the table, the run, the caller-text
// group, the two additions, the medium results and the two readers.
#include <NimbraCS_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/winsock.h>

#include <machine_fixture.h>

#include <cstring>
#include <memory>
#include <string>

#include "qv_common/errors.h"

namespace {

std::string Text(int id) {
  char buf[4096] = {0};
  return ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, buf, sizeof buf) > 0 ? buf : "";
}

class SessionErrors : public ::testing::Test {
 protected:
  void SetUp() override { ZRQV_SetLanguage(1033); }
  void TearDown() override { FreeNimbraLangLibrary(); }
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  std::string Message() const { return s_->szErrMsg; }
};

}  // namespace

TEST_F(SessionErrors, CodesGiveTheirTexts) {
  WSASetLastError(10061);
  struct Case {
    int kind, code;
    const char* text;
    int stored;
    int textId;  // -1: the message is the caller's text
    std::string tail;
  } cases[] = {
      {0, 122, nullptr, 122, 20016, ""},
      {0, 5007, nullptr, 5007, 20266, ""},
      {0, -2500, nullptr, -2500, 20266, ""},
      {0, -88, nullptr, -88, 20300, ""},
      {0, -150, nullptr, -150, 20084, ""},
      {0, -149, nullptr, -149, 20083, ""},  // the run -149 .. -140 maps onto 20083 .. 20074
      {0, -145, nullptr, -145, 20079, ""},
      {0, -140, nullptr, -140, 20074, ""},
      {0, -608, nullptr, -608, 10017, ""},
      {0, 0, nullptr, -160, 20121, ""},  // unknown codes, 0 included
      {0, 12345, "ignored", -160, 20121, ""},
      {0, -139, nullptr, -160, 20121, ""},
      {0, -1300, "[Error Code] 6020 \nUnknown cipher", -1300, -1, ""},
      {0, 128, "caller", 128, -1, ""},
      {0, -2200, "caller", -2200, -1, ""},
      {0, -1300, nullptr, -1300, 0, ""},  // no text: text id 0, which is empty
      {0, -201, "gate.example:443", -201, 20090, "\n\n[hostname] : gate.example:443"},
      {1, -202, "gate.example:443", -202, 20090, "\n\n[hostname] : gate.example:443"},
      {3, -201, "gate.example:443", -201, 20090, ""},
      {4, -202, "gate.example:443", -202, 20090, ""},
      {0, -200, "gate.example:443", -200, 20090, ""},
      {0, -905, nullptr, -905, 20298, "\n\n[WSAGetLastError] : 10061"},
  };
  for (const auto& c : cases) {
    std::strcpy(s_->szErrMsg, "previous message");
    QV_SetErrorCodeMsg(s_.get(), c.kind, c.code, c.text);
    EXPECT_EQ(QV_LastErrCode(s_.get()), c.stored) << c.code;
    const std::string head = c.textId < 0 ? c.text : c.textId == 0 ? "" : Text(c.textId);
    if (c.textId > 0) {
      EXPECT_FALSE(head.empty()) << c.textId;
    }
    EXPECT_EQ(Message(), head + c.tail) << c.code << " kind " << c.kind;
  }
}

// -1201 is what a cancelled dialog leaves (and the utility's 141 shares its
// text): it must not read as a certificate fault.
TEST_F(SessionErrors, ACancelledDialogReadsAsACancellation) {
  QV_SetErrorCodeMsg(s_.get(), 0, -1201, nullptr);
  EXPECT_EQ(Message(), "The user cancelled the operation.");
}

TEST_F(SessionErrors, EveryTableTextExistsInBothLanguages) {
  for (int language : {1033, 1042}) {
    ZRQV_SetLanguage(language);
    for (int code = -10000; code <= 10000; ++code) {
      const int id = qvcs::ErrorTextId(code);
      if (id > 0) {
        EXPECT_FALSE(Text(id).empty()) << "code " << code << " text " << id << " language " << language;
      }
    }
    EXPECT_FALSE(Text(20121).empty()) << language;
    FreeNimbraLangLibrary();
  }
}

TEST_F(SessionErrors, CallerTextsAreCutToTheFieldAndReadBoundedly) {
  const std::string longText(5000, 'x');
  QV_SetErrorCodeMsg(s_.get(), 0, -1800, longText.c_str());
  EXPECT_EQ(Message(), std::string(4095, 'x'));
  // -201's addition is cut to the field too.
  QV_SetErrorCodeMsg(s_.get(), 0, -201, longText.c_str());
  EXPECT_EQ(Message().size(), 4095u);

  QV_SetErrorCodeMsg(s_.get(), 0, 128, "abcdefg");
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(QV_LastErrMsg(s_.get(), out, 5), 0);
  EXPECT_EQ(std::string(out, 8), "abcde###") << "no terminator when the text fills the buffer";
  EXPECT_EQ(QV_LastErrMsg(s_.get(), out, 8), 0);
  EXPECT_STREQ(out, "abcdefg");
}

TEST_F(SessionErrors, MediumResults) {
  struct Case {
    int result, mediumCode;
    int stored;
    int textId;  // -1: the medium's text; -2: the message is unchanged
  } cases[] = {
      {-6, 0, -1705, 20330}, {-5, 0, -1400, 20324}, {-4, 0, -1704, 20012}, {-3, 0, -1703, 20329},
      {-2, 136, -1700, -1},  {-2, -412, -1700, -1}, {-2, -413, -1700, -1}, {-2, -414, -1702, -1},
      {-2, -400, -1701, -1}, {-2, 7, -99, -1},      // another medium code keeps the code
      {-1, 136, -99, -2},    {0, 136, -99, -2},
  };
  for (const auto& c : cases) {
    s_->nErrCode = -99;
    std::strcpy(s_->szErrMsg, "previous");
    EXPECT_EQ(qvcs::SetMediumErrorCodeMsg(s_.get(), 5, c.result, c.mediumCode, "medium says no"), 0);
    EXPECT_EQ(s_->nErrCode, c.stored) << c.result << " " << c.mediumCode;
    const std::string expected = c.textId == -1 ? "medium says no" : c.textId == -2 ? "previous" : Text(c.textId);
    EXPECT_EQ(Message(), expected) << c.result << " " << c.mediumCode;
  }
}
