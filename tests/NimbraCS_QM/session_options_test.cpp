// The session's options: media lists, security option and context with the
// tray icon they ask for, language, keystroke module, bounded option texts,
// and what the session manager is told, read back from the stand-in's record.
#include <gtest/gtest.h>

#include <NimbraCS_QM.h>
#include <machine_fixture.h>
#include <plat/system.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guard_page.h"
#include "torvane_standin.h"
#include "tvn_requests/requests.h"

namespace {

using nimbra::test::torvane::Torvane;

// The fixture builds its machine from this spec in a member initializer, so it applies to the
// tests below before SetUp runs.
nimbra::test::MachineSpec HighIntegrity() {
  nimbra::test::MachineSpec s;
  s.integrity = plat::kIntegrityHigh;  // the session manager is told through its window
  return s;
}

class SessionOptions : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine_{HighIntegrity()};
  nimbra::test::TempDir dir_;
  std::unique_ptr<QVSession> s_ = std::make_unique<QVSession>();

  void SetUp() override { memset(s_.get(), 0, sizeof *s_); }
  void TearDown() override { qvcs::SetTvnPortForTest(3303); }

  std::string CertLocation() {
    char out[256] = {};
    QV_GetCertLocation(s_.get(), out, sizeof out);
    return out;
  }
  // The setter takes a writable char*, so it is given a copy and not the literal.
  int SetLocation(const char* list) {
    std::string copy = list;
    return QV_SetCertLocation(s_.get(), copy.data());
  }
};

// A list adds its bits to those already set, and its first name gives the location: "HARD" then
// "REMOVABLE" leaves 0x10 | 0x20 = 0x30 and location 1. An empty list, an unaccepted name or a
// name with an unexpected ":x" clears bits, location and flag together, even when the rest of the
// list is good. The text read back follows a fixed order and not the caller's, as the SKARVEL case
// shows.
TEST_F(SessionOptions, MediaListsSetBitsAndFirstLocation) {
  struct Case {
    std::vector<const char*> lists;
    int bits, loc, set;
    const char* text;
  } cases[] = {
      {{"HARD,ICCARD"}, 0x50, 0, 1, "HARD,ICCARD"},
      {{"hard,Removable"}, 0x30, 0, 1, "HARD,REMOVABLE"},
      {{"HARD,FLOPPY,ICCARD"}, 0, 0, 0, ""},
      {{"HARD", "REMOVABLE"}, 0x30, 1, 1, "HARD,REMOVABLE"},
      {{"NO_FERROW,USBTOKEN_KB"}, 0x10000400, 6, 1, ",USBTOKEN_KB"},
      {{"SKARVEL,MOBISIGN,CSP"}, 0xC080, 12, 1, ",CSP,MOBISIGN,SKARVEL"},
      {{"HARD", ""}, 0, 0, 0, ""},
      {{"HARD:x"}, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lists[0]);
    memset(s_.get(), 0, sizeof *s_);
    // The call returns 0 for refused lists too, so a refusal can be seen only in the fields
    // checked below.
    for (const char* list : c.lists) EXPECT_EQ(0, SetLocation(list));
    EXPECT_EQ(c.bits, s_->nAvailableStorage);
    EXPECT_EQ(c.loc, s_->nCertLoc);
    EXPECT_EQ(c.set, s_->bCertLocSet);
    EXPECT_EQ(c.text, CertLocation());
  }
}

TEST_F(SessionOptions, Pkcs11TokenNamesTheProviderOrNone) {
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  EXPECT_EQ(0, SetLocation("PKCS11:bankp11,HARD"));
  // HARD's 0x10 and PKCS11's 0x1000 are both set. The ":bankp11" part leaves no trace in the bits
  // and goes to the session manager instead.
  EXPECT_EQ(0x1010, s_->nAvailableStorage);
  EXPECT_EQ(8, s_->nCertLoc);
  ASSERT_TRUE(tvn.WaitFor({{"channel", "copydata"}, {"kind", "1"}, {"data", "bankp11"}}));
  // Without a provider name an empty text is still sent, which replaces the name told before.
  EXPECT_EQ(0, SetLocation("PKCS11"));
  ASSERT_TRUE(tvn.WaitFor({{"channel", "copydata"}, {"kind", "1"}, {"data", ""}}));
}

// A page's buffer is followed by its other fields: every getter writes a
// terminated text within the size it is given and replaces what was there.
TEST_F(SessionOptions, TextGettersWriteWithinTheCallersSizeAndReplace) {
  // This list, the message, the providers and the nine-digit context are all longer than seven
  // characters, so each getter has to cut its text.
  ASSERT_EQ(0, SetLocation("HARD,REMOVABLE,ICCARD,CSP,VSC,USBTOKEN,USBTOKEN_KB,PKCS11,MPHONE"));
  QV_SetErrorCodeMsg(s_.get(), 0, -1800, "a message longer than the buffer");
  ASSERT_EQ(0, QV_SetProviders(s_.get(), "provider-one;provider-two", 1));
  s_->nSecContext = 123456789;
  struct Getter {
    const char* name;
    std::function<void(char*, int)> get;
  } getters[] = {
      {"QV_GetCertLocation", [&](char* o, int n) { QV_GetCertLocation(s_.get(), o, n); }},
      {"QV_LastErrMsg", [&](char* o, int n) { QV_LastErrMsg(s_.get(), o, n); }},
      {"QV_GetProviders", [&](char* o, int n) { QV_GetProviders(s_.get(), 1, o, n); }},
      {"QV_GetSecOption", [&](char* o, int n) { QV_GetSecOption(s_.get(), o, n); }},
  };
  for (const Getter& g : getters) {
    SCOPED_TRACE(g.name);
    // Two char arrays have no padding between them, so a ninth byte written through out would
    // change the first '#' of next.
    struct {
      char out[8];
      char next[8];
    } page;
    memset(&page, '#', sizeof page);
    g.get(page.out, sizeof page.out);
    g.get(page.out, sizeof page.out);  // a second call replaces, never appends
    // Seven means the buffer is full and terminated; a missing terminator would give 8.
    EXPECT_EQ(7u, strnlen(page.out, sizeof page.out));
    EXPECT_EQ(std::string(8, '#'), std::string(page.next, 8));
  }
}

// The number before the first colon picks the context, and the media after it become storage bits:
// "3:HARD:PKCS11" gives option 3, storage 0x10 | 0x1000 = 0x1010 and context 0x70. CSP and VSC add
// no storage bit here. A 0x400 already in the context survives option 1 (0x400 | 0x40 = 0x440),
// while option 9 replaces the old 0x40, and zero, negative or empty options clear the context.
TEST_F(SessionOptions, SecurityOptionAndContext) {
  nimbra::test::torvane::FolderWatch watch(dir_.path());
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  qvcs::SetTvnPortForTest(tvn.port());
  struct Case {
    const char* option;
    int startContext;
    int secOption, storage, context;
    const char* text;
  } cases[] = {
      {"3:HARD:PKCS11", 0, 3, 0x1010, 0x70, "TRUE"},
      {"2", 0, 2, 0, 0xC0, "TRUE"},
      {"4:CSP:VSC", 0, 4, 0, 0xF0, "TRUE"},
      {"1:MPHONE", 0x400, 1, 0x2000, 0x440, "TRUE"},
      {"9", 0x40, 9, 0, 9, "FALSE"},
      {"0:HARD", 0x70, 0, 0x10, 0, "FALSE"},
      {"-5", 0x70, 0, 0, 0, "FALSE"},
      {"", 0x70, 0, 0, 0, "FALSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // The session is shared by the cases, so the context left by the one before has to be
    // overwritten.
    s_->nSecContext = c.startContext;
    std::string option = c.option;
    EXPECT_EQ(0, QV_SetSecOption(s_.get(), option.data()));
    EXPECT_EQ(c.secOption, s_->nSecOption);
    EXPECT_EQ(c.storage, s_->nSecOptionStorage);
    EXPECT_EQ(0, QV_SetSecContext(s_.get(), "ctx", "host"));
    EXPECT_EQ(c.context, s_->nSecContext);
    char out[8] = {};
    QV_GetSecContext(s_.get(), out, sizeof out);
    EXPECT_STREQ(c.text, out);
    // Despite its name this getter gives the context in decimal: the first case reads "112"
    // (0x70), not "3".
    QV_GetSecOption(s_.get(), out, sizeof out);
    EXPECT_EQ(std::to_string(c.context), out);
  }
  // Five contexts above zero asked for the icon; the one with 0x400 hid it.
  int visible = 0, invisible = 0;
  // The record is read again from its start on each call, so the counters restart at zero or
  // earlier events would be counted twice.
  auto count = [&] {
    visible = invisible = 0;
    for (auto& e : tvn.Events()) {
      if (e["channel"] != "tcp") continue;
      visible += e["word"] == "TVNVISIBLE";
      invisible += e["word"] == "TVNINVISIBLE";
    }
    return visible + invisible >= 5;
  };
  EXPECT_TRUE(watch.WaitFor(count, -1));
  // These are contexts 0x70, 0xC0, 0xF0 and 9; the last asks for the icon although its text is
  // "FALSE".
  EXPECT_EQ(4, visible);
  EXPECT_EQ(1, invisible);
}

TEST_F(SessionOptions, LanguageIsUpperCasedInPlaceAndTold) {
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  // The name must be a writable array, because the call changes the caller's own text.
  char name[] = "english";
  EXPECT_EQ(0, QV_SetLanguage(s_.get(), name));
  EXPECT_STREQ("ENGLISH", name);
  EXPECT_STREQ("ENGLISH", s_->szLanguage);
  // 1033 is the Windows language identifier for US English.
  ASSERT_TRUE(tvn.WaitFor({{"channel", "window"}, {"msg", "1094"}, {"wparam", "1033"}}));
  // A trailing blank is another name: the system's default language.
  char blank[] = "japanese ";
  EXPECT_EQ(0, QV_SetLanguage(s_.get(), blank));
  ASSERT_TRUE(tvn.WaitFor({{"channel", "window"}, {"msg", "1094"}, {"wparam", std::to_string(GetSystemDefaultLangID())}}));
  // Only the first 29 characters are kept.
  std::string longName(40, 'k');
  EXPECT_EQ(0, QV_SetLanguage(s_.get(), longName.data()));
  EXPECT_EQ(std::string(29, 'K'), s_->szLanguage);
  char out[8] = {};
  QV_GetLanguage(s_.get(), out, sizeof out);
  EXPECT_EQ(std::string(7, 'K') + '\0', std::string(out, 8)) << "cut to the buffer, terminated";
  char korean[] = "korean";
  QV_SetLanguage(s_.get(), korean);
}

TEST_F(SessionOptions, KeystrokeModuleAndItsDecryptionSuffix) {
  Torvane tvn(dir_.path(), {"--port", "0"});
  ASSERT_GT(tvn.port(), 0);
  // A name set beforehand shows that the bare suffix turns encryption on without touching the
  // module.
  strcpy(s_->szSecKeyStroke, "before");
  EXPECT_EQ(0, QV_SetSecKeyStroke(s_.get(), "_WITH_SKS_ENCRYPT"));
  EXPECT_EQ(1, s_->bSKSEncrypt);
  EXPECT_STREQ("before", s_->szSecKeyStroke);

  // Cleared so that the next call has to set the flag itself.
  s_->bSKSEncrypt = 0;
  EXPECT_EQ(0, QV_SetSecKeyStroke(s_.get(), "QV_SKS_ZRVIRTUAL_DRIVER_WITH_SKS_ENCRYPT"));
  EXPECT_EQ(1, s_->bSKSEncrypt);
  EXPECT_STREQ("QV_SKS_ZRVIRTUAL_DRIVER", s_->szSecKeyStroke);
  ASSERT_TRUE(tvn.WaitFor({{"channel", "window"}, {"msg", "1097"}, {"wparam", "6"}}));

  // A module that is not installed clears the name and tells -1.
  EXPECT_EQ(0, QV_SetSecKeyStroke(s_.get(), "QV_SKS_INCA_DRIVER"));
  EXPECT_STREQ("", s_->szSecKeyStroke);
  ASSERT_TRUE(tvn.WaitFor({{"channel", "window"}, {"msg", "1097"}, {"wparam", "-1"}}));
  // The first "_WITH_SKS_ENCRYPT" message was the only one that sent nothing.
  int sks = 0;
  // Both expected messages have been waited for by now, so an extra one from the first call would
  // raise the count to 3.
  for (auto& e : tvn.Events()) sks += e["channel"] == "window" && e["msg"] == "1097";
  EXPECT_EQ(2, sks);
}

TEST_F(SessionOptions, OptionTextsOverTheirFieldsAreRefused) {
  struct Case {
    int (*set)(QVSession*, const char*);
    char* field;
    size_t width;
  } cases[] = {
      {QV_SetVKeyOption, s_->szVKeyOption, sizeof s_->szVKeyOption},
      {QV_SetSkarvelConfData, s_->szSkarvelConfData, sizeof s_->szSkarvelConfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // The longest accepted text is one character short of the field, which leaves room for the
    // terminator.
    EXPECT_EQ(0, c.set(s_.get(), std::string(c.width - 1, 'a').c_str()));
    EXPECT_EQ(c.width - 1, strlen(c.field));
    // A short known text goes in first, so the check after the refusal can tell "kept" from both
    // "cleared" and "cut".
    EXPECT_EQ(0, c.set(s_.get(), "x|y"));
    EXPECT_EQ(-1, c.set(s_.get(), std::string(c.width, 'b').c_str()));
    EXPECT_STREQ("x|y", c.field);
  }
  char out[2048] = {};
  QV_GetSkarvelConfData(s_.get(), out);
  EXPECT_STREQ("x|y", out);
}

TEST_F(SessionOptions, KeyboardOptionReadsUpToItsFirstAmpersand) {
  char out[512];
  // The session is still all zero here, and an empty option reads as the "no use" name, just as a
  // null session does below.
  QV_GetVKeyOption(s_.get(), out);
  EXPECT_STREQ("QV_VKEY_NO_USE", out);
  QV_SetVKeyOption(s_.get(), "QV_VKEY_TRANSKEY&1&bank:443");
  QV_GetVKeyOption(s_.get(), out);
  EXPECT_STREQ("QV_VKEY_TRANSKEY", out);
  QV_GetVKeyOption(nullptr, out);
  EXPECT_STREQ("QV_VKEY_NO_USE", out);
}

// The option getters take no size: they write within the buffer of their
// field's width, here ending at a guard page. The longest text a field holds
// comes back whole; a field the page's record left without a terminator
// (its text one byte longer than the buffer could hold) is refused.
TEST_F(SessionOptions, OptionGettersWriteWithinTheirFieldsWidth) {
  struct Case {
    const char* name;
    char* field;
    size_t width;
    int (*get)(QVSession*, char*);
  } cases[] = {
      {"QV_GetVKeyOption", s_->szVKeyOption, sizeof s_->szVKeyOption, QV_GetVKeyOption},
      {"QV_GetSkarvelConfData", s_->szSkarvelConfData, sizeof s_->szSkarvelConfData, QV_GetSkarvelConfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbra::test::GuardedBuffer out(c.width);
    ASSERT_NE(out.data(), nullptr);
    const std::string longest(c.width - 1, 'a');
    // Copying width bytes takes the string's terminator along, so the field is filled exactly. The
    // text has no '&', so the keyboard getter does not shorten it.
    memcpy(c.field, longest.c_str(), c.width);
    EXPECT_EQ(0, c.get(s_.get(), out.data()));
    EXPECT_EQ(longest, out.data());

    // No terminator is left inside the field, so a getter that looked for one without a limit
    // would read on into the fields behind it.
    memset(c.field, 'b', c.width);
    EXPECT_EQ(-1, c.get(s_.get(), out.data()));
    EXPECT_STREQ("", out.data());
    memset(c.field, 0, c.width);
  }
}

TEST_F(SessionOptions, NumbersPinAndSignTime) {
  // Modes 0, 1 and 2 are stored as given; 5 and -1 become 0, and the call still returns 0.
  for (auto [mode, stored] : {std::pair{0, 0}, {1, 1}, {2, 2}, {5, 0}, {-1, 0}}) {
    // 7 is none of the expected results, so a setter that left the field alone would be noticed.
    s_->nServerConnect = 7;
    EXPECT_EQ(0, QV_SetServerConnect(s_.get(), &mode));
    int out = -9;
    QV_GetServerConnect(s_.get(), &out);
    EXPECT_EQ(stored, out) << mode;
  }
  // A 24-character PIN fills the field without a terminator; longer is cut.
  QV_SetPinNum(s_.get(), "123456789012345678901234567");
  EXPECT_EQ("123456789012345678901234", std::string(s_->szPin, 24));
  QV_SetPinNum(s_.get(), "12");
  // The rest of the field is zeroed, so no digits of the longer PIN stay behind the new one.
  EXPECT_EQ(std::string("12") + std::string(22, '\0'), std::string(s_->szPin, 24));

  memcpy(s_->szSignTime, "20261215073000", 14);
  char out[20];
  memset(out, 'x', sizeof out);
  // Size 15 holds the 14 digits and a terminator. Reading also erases the stored time, as the last
  // check shows, so a second read would not find it.
  QV_GetSignTime(s_.get(), out, 15);
  EXPECT_EQ(std::string("20261215073000", 15), std::string(out, 15));
  EXPECT_EQ('x', out[15]);
  EXPECT_EQ(std::string(14, '\0'), std::string(s_->szSignTime, 14));

  // Missing texts clear their fields.
  strcpy(s_->szSecDesc, "old");
  strcpy(s_->szIDNum, "old");
  QV_SetSecDesc(s_.get(), nullptr);
  QV_SetIDNum(s_.get(), nullptr);
  EXPECT_STREQ("", s_->szSecDesc);
  EXPECT_STREQ("", s_->szIDNum);

  EXPECT_EQ(-1, QV_SetPhoneData("PHONE:abc", 0));
  EXPECT_EQ(-1, QV_SetPhoneData(nullptr, 0));
}

// Kind 1 fails when either PIN is missing. Kind 2 returns 2, and kind 3 returns -1 for modes 0 and
// 1 but 3 for mode 4.
TEST_F(SessionOptions, PinCallsRefuseMissingPinsAndOtherKinds) {
  struct Case {
    int kind;
    const char *oldPin, *newPin;
    int mode, result;
  } cases[] = {
      {1, nullptr, "1234", 0, -1}, {1, "1234", nullptr, 1, -1}, {2, "1", "2", 0, 2},
      {3, "1", "2", 0, -1},        {3, "1", "2", 1, -1},        {3, "1", "2", 4, 3},
  };
  for (const Case& c : cases) {
    // The trace number joins kind and mode: 34 is kind 3 with mode 4.
    SCOPED_TRACE(c.kind * 10 + c.mode);
    EXPECT_EQ(c.result, QV_ChangePinNum(s_.get(), c.kind, c.oldPin, c.newPin, c.mode, 3));
  }
  EXPECT_EQ(-1, QV_InitUSBToken(s_.get(), 1, nullptr, 0));
  // Kind 3 is refused even with a PIN, while kind 2 succeeds with the same one.
  EXPECT_EQ(-1, QV_InitUSBToken(s_.get(), 3, "1234", 0));
  EXPECT_EQ(0, QV_InitUSBToken(s_.get(), 2, "1234", 0));
}

}  // namespace
