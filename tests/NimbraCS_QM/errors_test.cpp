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
#include <vector>

#include "ansi_text.h"
#include "qv_common/errors.h"

namespace {

// Loads a message text in the language set at the moment of the call. A load result of 0 or less
// gives an empty string, so a text that can't be loaded doesn't stop the test by itself: callers
// have to check for emptiness.
std::string Text(int id) {
  char buf[4096] = {0};
  return ZRQV_LoadString(ZRQV_GetLanguage(), 0, id, 0, buf, sizeof buf) > 0 ? buf : "";
}

// Each test gets its own session, starts in English (1033) and frees the language library at its
// end. Tests that switch languages also free it after each pass, so the free has to stand being
// called twice in a row.
class SessionErrors : public ::testing::Test {
 protected:
  void SetUp() override { ZRQV_SetLanguage(1033); }
  void TearDown() override { FreeNimbraLangLibrary(); }
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();
  // Reads the field directly instead of through QV_LastErrMsg, so these checks see what was stored
  // and not what the reader made of it.
  std::string Message() const { return s_->szErrMsg; }
};

}  // namespace

// Drives one session through the rows and compares the stored code and the whole message. A row's
// message is a head, chosen by textId, followed by tail. In the run the text id is 19934 minus the
// code: -145 gives 20079, while -139, just past its end, falls back to -160 and text 20121.
TEST_F(SessionErrors, CodesGiveTheirTexts) {
  // The -905 row quotes this value in its tail, so it has to be set before the loop and still be
  // the thread's last socket error when that row is reached.
  WSASetLastError(10061);
  // The stored code differs from the code passed in only for unknown codes, which become -160.
  // Their caller text is dropped, as the "ignored" row shows. The host tail needs code -201 or
  // -202 together with kind 0 or 1: kinds 3 and 4 leave it out, and so does code -200.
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
    // The session is shared by the rows, so a known old message is put in first. A call that left
    // the message alone would then show up, even in the row that expects an empty one.
    std::strcpy(s_->szErrMsg, "previous message");
    QV_SetErrorCodeMsg(s_.get(), c.kind, c.code, c.text);
    EXPECT_EQ(QV_LastErrCode(s_.get()), c.stored) << c.code;
    // A textId of -1 takes the caller's text, so such rows must have a non-null text; 0 means an
    // empty head.
    const std::string head = c.textId < 0 ? c.text : c.textId == 0 ? "" : Text(c.textId);
    // Without this check a missing table text could be empty on both sides of the comparison below
    // and pass unnoticed.
    if (c.textId > 0) {
      EXPECT_FALSE(head.empty()) << c.textId;
    }
    EXPECT_EQ(Message(), head + c.tail) << c.code << " kind " << c.kind;
  }
}

namespace {

// A code or text id, what produces it, and the words its text must carry.
struct Meaning {
  // Which of the two it is depends on the table: kMeanings holds codes that go through the
  // session, the box table holds text ids that are loaded directly.
  int key;            // the code, or the text id of a box
  const char* where;  // what produces it
  std::vector<const char*> en, ko;  // ko in UTF-8
};

// The words text must carry in the language (1042 Korean, else English).
void ExpectWords(const std::string& text, const Meaning& m, int language) {
  // Every listed word must occur, in any order. Korean words pass through A before the search,
  // English ones are searched as written. EXPECT lets one run report all the missing words.
  for (const char* word : language == 1042 ? m.ko : m.en)
    EXPECT_NE(text.find(language == 1042 ? A(word) : word), std::string::npos) << word;
}

// Each code as the place that stores it means it: the words the page reads
// through QV_LastErrMsg in each language.
const Meaning kMeanings[] = {
    {107, "signing/court.cpp, sign_core.cpp, cosign.cpp, verify/identify.cpp: the card answered a wrong PIN",
     {"PIN is wrong"}, {"PIN이 올바르지"}},
    {145, "signing/court.cpp: the court card still has its factory PIN", {"initial PIN"}, {"처음 발급된"}},
    {148, "cert_request/request.cpp: a personal court card for a corporate CA", {"not a corporate card"},
     {"법인용이 아닙니다"}},
    {149, "cert_request/request.cpp: a corporate court card for a personal CA", {"not a personal card"},
     {"개인용이 아닙니다"}},
    {-1401, "signing/identity.cpp: the identity check failed", {"identity check failed"}, {"본인확인에 실패"}},
    {-1400, "signing/identity.cpp: the key has no identity random, and the call goes on",
     {"holds no identity-check"}, {"본인확인용 난수가 없"}},
    {-2013, "sign_core.cpp: the HTML sign dialog no longer shows what it was given",
     {"no longer shows", "nothing was signed"}, {"서명하지 않았"}},
    {-2014, "sign_core.cpp: the HTML sign dialog's view was not made", {"web view"}, {"웹 화면"}},
    {-2017, "issued_store, cert_install, cert_request: the location dialog was cancelled",
     {"storage location", "cancelled"}, {"저장 위치 선택을 취소"}},
    {-2016, "signing, envelope, location dialog: no medium can be chosen", {"No storage medium"},
     {"저장매체가 없"}},
    {-1703, "cache result -3 and the envelope's cached server certificate: none matches",
     {"No matching certificate"}, {"일치하는 인증서"}},
    {-1704, "cache result -4: the key was not decrypted", {"cannot be decrypted", "password"},
     {"복호화할 수 없"}},
    {-1701, "the dialogs: the PIN tries are used up", {"PIN was entered wrongly"}, {"PIN을 허용된 횟수"}},
    {-1200, "signing, cert_install, cert_request: a password or PIN dialog was cancelled", {"not entered"},
     {"입력하지 않았"}},
    {-1320, "signing: the confirmation was cancelled or the existing signatures failed", {"not confirmed"},
     {"확인받지 못"}},
    {-706, "signing/court.cpp, cert_request/renew.cpp: no card is connected", {"not connected"},
     {"연결되어 있지 않"}},
    {-752, "sign_core.cpp: the token reset, key encoding or token write failed", {"cannot be stored on the token"},
     {"보안토큰이나 CSP에 저장"}},
    {-753, "cert_request/revoke_recover.cpp: the CSP deletion failed", {"removed from the CSP"},
     {"CSP에서 인증서와 개인키를 삭제"}},
    {-1311, "cert_install/request.cpp: the install was declined", {"not installed"}, {"설치하지 않았"}},
    {-1318, "cert_install/request.cpp: the certificate does not decode", {"to install is not valid"},
     {"설치할 인증서"}},
    {-1313, "cert_install/request.cpp: the key database refused the certificate", {"key database"},
     {"키 데이터베이스에 설치"}},
    {-608, "cert_install/delete.cpp: the deletion was declined", {"not deleted"}, {"삭제하지 않았"}},
    {-1601, "envelope/envelope.cpp: the envelope was cancelled", {"envelope was cancelled"},
     {"전자봉투 작업을 취소"}},
    {-1603, "envelope/envelope.cpp: a recipient certificate is not PEM", {"not PEM"}, {"PEM 형식이 아닙니다"}},
    {-2110, "browser_restart/restart.cpp: the path leads out", {"path is not allowed"}, {"주소 경로"}},
    {-1001, "block_enc/worker.cpp: the session-key encoder failed", {"session keys"}, {"세션 키"}},
    {-2008, "cert_request, cert_install: an unknown CA type", {"authority type"}, {"인증기관 유형"}},
    {-1321, "cert_request: the subject has no cn and no ou", {"neither a cn nor an ou"}, {"cn 값도 ou 값도"}},
    {-1102, "cert_install: the Base64 text does not decode", {"Base64"}, {"Base64"}},
    {-2007, "qv_util/session_data.cpp: the environment value is not set", {"environment value"}, {"환경 변수"}},
    {-2009, "qv_util/session_data.cpp: the user data lookup or store failed", {"user data"},
     {"사용자 데이터"}},
    {-602, "downloads/banner.cpp: a command, path or extension refused", {"banner request was refused"},
     {"배너 요청"}},
    {-851, "utility exports: an argument is missing", {"argument is missing"}, {"인자가 없거나"}},
    {-2000, "qv_util/host_info.cpp: no version information", {"version information"}, {"버전 정보"}},
    {-2003, "qv_util/providers.cpp: the provider file is not written", {"provider list file"},
     {"제공자 목록 파일"}},
    {-2004, "qv_util/host_info.cpp: the update module failed", {"update module"}, {"업데이트 모듈"}},
    {-2005, "cert_request: the CA list is missing or too long", {"CA list"}, {"인증기관 목록"}},
    {-1705, "cache result -6: the token serial is unreadable or another", {"cannot be read or does not match"},
     {"읽을 수 없거나"}},
    {-1201, "a cancelled dialog, or a block encryption that ended without output", {"cancelled", "without a result"},
     {"취소", "결과 없이"}},
};

}  // namespace

TEST_F(SessionErrors, EachCodeReadsAsWhatProducesIt) {
  for (int language : {1033, 1042}) {
    ZRQV_SetLanguage(language);
    for (const Meaning& m : kMeanings) {
      SCOPED_TRACE(std::to_string(m.key) + " " + m.where + (language == 1042 ? " (Korean)" : " (English)"));
      std::strcpy(s_->szErrMsg, "previous message");
      // With kind 0 and no caller text, the message can come only from the code's own table text.
      // A code of the caller-text group would read as empty here and miss its words.
      QV_SetErrorCodeMsg(s_.get(), 0, m.key, nullptr);
      char read[4096] = {};
      QV_LastErrMsg(s_.get(), read, sizeof read);
      ExpectWords(read, m, language);
    }
    // Frees the library before the next pass sets the other language, so that no pass relies on
    // texts loaded for the one before.
    FreeNimbraLangLibrary();
  }
}

// Texts the web API shows by id in its own boxes and wait windows.
TEST_F(SessionErrors, BoxesShownByIdSayWhatHappens) {
  // The keys here are text ids, so the texts are loaded by id and the session's code and message
  // play no part.
  const Meaning shown[] = {
      {20297, "downloads/ca_cert.cpp: the CA certificates pass their limit", {"larger than allowed"},
       {"허용된 크기보다"}},
      {20294, "issued_store/device_copy.cpp: the location dialog was cancelled", {"cancelled"}, {"취소"}},
      {20290, "cert_request: an unknown CA type", {"authority type"}, {"인증기관 유형"}},
      {10218, "cert_request/revoke_recover.cpp: the revocation wait of CA type 102", {"government"}, {"행정"}},
  };
  for (int language : {1033, 1042}) {
    ZRQV_SetLanguage(language);
    for (const Meaning& t : shown) {
      SCOPED_TRACE(std::to_string(t.key) + " " + t.where + (language == 1042 ? " (Korean)" : " (English)"));
      ExpectWords(Text(t.key), t, language);
    }
    FreeNimbraLangLibrary();
  }
}

TEST_F(SessionErrors, EveryTableTextExistsInBothLanguages) {
  for (int language : {1033, 1042}) {
    ZRQV_SetLanguage(language);
    // Sweeps 20,001 codes per language, both ends included, so a code newly added to the table
    // within this range is covered without a new row. Results of 0 or less name no text and are
    // skipped.
    for (int code = -10000; code <= 10000; ++code) {
      const int id = qvcs::ErrorTextId(code);
      if (id > 0) {
        EXPECT_FALSE(Text(id).empty()) << "code " << code << " text " << id << " language " << language;
      }
    }
    // The text for unknown codes is checked by itself, so its coverage doesn't depend on the sweep
    // returning it.
    EXPECT_FALSE(Text(20121).empty()) << language;
    FreeNimbraLangLibrary();
  }
}

TEST_F(SessionErrors, CallerTextsAreCutToTheFieldAndReadBoundedly) {
  // Longer than the message field, which keeps 4,095 characters and the terminator.
  const std::string longText(5000, 'x');
  QV_SetErrorCodeMsg(s_.get(), 0, -1800, longText.c_str());
  EXPECT_EQ(Message(), std::string(4095, 'x'));
  // -201's addition is cut to the field too.
  QV_SetErrorCodeMsg(s_.get(), 0, -201, longText.c_str());
  // Only the length is compared: the table text, the hostname label and the 5,000 characters
  // together are cut to the same 4,095.
  EXPECT_EQ(Message().size(), 4095u);

  QV_SetErrorCodeMsg(s_.get(), 0, 128, "abcdefg");
  char out[8];
  // The filler shows which bytes the reader writes. With a size of 5 it may store "abcd" and the
  // terminator, and the last three bytes must stay '#'.
  std::memset(out, '#', sizeof out);
  // A cut message still returns 0, so the return value doesn't tell the caller that text was lost.
  EXPECT_EQ(QV_LastErrMsg(s_.get(), out, 5), 0);
  // Both strings are built with an explicit length because the terminator sits in the middle; a
  // plain C string comparison would stop there and never look at the filler.
  EXPECT_EQ(std::string(out, 8), std::string("abcd\0###", 8)) << "terminated within the caller's size";
  // The exact fit: seven characters and the terminator fill all eight bytes.
  EXPECT_EQ(QV_LastErrMsg(s_.get(), out, 8), 0);
  EXPECT_STREQ(out, "abcdefg");
}

TEST_F(SessionErrors, MediumResults) {
  // The medium's code counts only with result -2, where the message becomes the medium's text.
  // Code -414 then stores -1702, while 7 replaces the message but keeps the old code. Results -1
  // and 0 change neither, even with 136, which stores -1700 under -2.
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
    // Both fields are reset for each row, since some rows expect them untouched and would
    // otherwise see the previous row's outcome. The -99 stands for "code not changed" in the
    // table.
    s_->nErrCode = -99;
    std::strcpy(s_->szErrMsg, "previous");
    // The call returns 0 for each row, including those where it stores nothing, so the result
    // can't be used to tell whether an error was recorded.
    EXPECT_EQ(qvcs::SetMediumErrorCodeMsg(s_.get(), 5, c.result, c.mediumCode, "medium says no"), 0);
    EXPECT_EQ(s_->nErrCode, c.stored) << c.result << " " << c.mediumCode;
    const std::string expected = c.textId == -1 ? "medium says no" : c.textId == -2 ? "previous" : Text(c.textId);
    EXPECT_EQ(Message(), expected) << c.result << " " << c.mediumCode;
  }
}
