// The mobile-relay library (double in two versions, installed in its program
// folder on a throwaway machine): the availability test with its version
// check, the signing and log-in uses, the log-in signature.
#include <NimbraCertMng_QM.h>
#include <SelectUserCertState.h>
#include <gtest/gtest.h>
#include <tarvok/common.h>
#include <tarvok/mem.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_calls.h"
#include "machine_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs signing and log-in against a fake relay library on a throwaway machine. SetUp fills the
// phone session table and sets the answers the fake gives through environment variables; Install
// puts a chosen version in place, which a test must do before it calls the relay. The functions
// under test read their request from state and write through it into record and module, while the
// fake logs the calls it receives. Tests then compare that log, the kept results, and the code and
// text passed back.
class Relay : public ::testing::Test {
 protected:
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  fs::path log = tmp.path() / "calls.log";
  CertKeyDerData* record = nullptr;
  HMODULE module = 0;
  // The block is large and zeroed, as the dialogs hand it over.
  std::unique_ptr<SelectUserCertState> block = std::make_unique<SelectUserCertState>();
  // Bound to *block, so it must stay declared after block: members are initialised in declaration
  // order.
  SelectUserCertState& state = *block;
  int code = 0;
  char text[1024] = "";

  Relay() {
    state.xaddr = "srv.example:443";
    state.relayOption = 7;
    state.mobiSignData = "to sign";
    state.htmlBodyCopy = const_cast<char*>("");
    state.mobiSignMode = 1;
    state.relayModuleOut = &module;
    // Only the address of record is stored here, so the block sees the record that SetUp allocates
    // later.
    state.ppCertKeyDerData = &record;
  }

  void SetUp() override {
    // The session table outlives a single test, so rows left by an earlier one are cleared before
    // new ones go in.
    ClearMPhoneData(nullptr, 10);
    setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
    setenv("NIMBRA_FAKE_RELAY_1", "first", 1);
    setenv("NIMBRA_FAKE_RELAY_2", "random-value", 1);
    setenv("NIMBRA_FAKE_RELAY_3", "signature", 1);
    ASSERT_EQ(ZRQV_InitCertKeyDerData(&record), 0);
    // Flag 0x21 writes the default row and 0x20 the row of the named session. Their second parts
    // differ, so the call log shows which row was used: signing passes "defaultA" and log-in
    // passes "lastA".
    ASSERT_EQ(SetMPhoneDataEx("x&defaultA", 0x21), 0);
    ASSERT_EQ(SetMPhoneDataEx("srv.example:443&lastA", 0x20), 0);
  }
  void TearDown() override {
    ZRQV_UninitMobilePhone(10);
    ZRQV_FreeCertKeyDerData(record);
    // Environment variables belong to the whole process; a refusal left set here would reach the
    // next test.
    for (const char* v : {"NIMBRA_FAKE_LOG", "NIMBRA_FAKE_RELAY_1", "NIMBRA_FAKE_RELAY_2", "NIMBRA_FAKE_RELAY_3",
                          "NIMBRA_FAKE_XcInitEx", "NIMBRA_FAKE_XcGetSignature", "NIMBRA_FAKE_XcInitLoginEx",
                          "NIMBRA_FAKE_XcGetSignatureLogin"})
      unsetenv(v);
  }
  void Install(const char* version) {
    fs::path to = machine.Host("C:\\Program Files\\Brenmoor\\Tarvok Mobile Relay\\libHalvix.so");
    fs::create_directories(to.parent_path());
    std::string tag = version;
    for (char& c : tag)
      if (c == '.') c = '_';
    fs::copy_file(nimbra::test::BuildFakesDir() / ("libfake_halvix_" + tag + ".so"), to,
                  fs::copy_options::overwrite_existing);
  }
  // Taking the log also empties it, so each call returns just what was logged since the previous
  // one.
  std::string Calls() { return nimbra::test::TakeCallLog(log); }
  static std::string Bytes(const KTO_BIN* b) { return b && b->data ? std::string((char*)b->data, b->length) : ""; }
};

TEST_F(Relay, AvailabilityFollowsTheSessionAndTheInstalledVersion) {
  struct Case {
    const char* installed;  // null: none
    const char* dataC;
    int available;
  } cases[] = {
      {"2.0.0.4", "1|2|3|2.0.0.5", 0},  // required version above the file's
      {"2.0.1.0", "1|2|3|2.0.0.5", 1},
      {"2.0.0.4", "1|2|3", 1},          // no required version; the chain signature is optional
      {"2.0.1.0", "1|2", 0},            // fewer than three parts
      {"2.0.1.0", "1|2|3|two", 0},      // unparsable required version
      {nullptr, "1|2|3", 0},
  };
  for (const Case& c : cases) {
    // Removing the library each round keeps a version from an earlier case out of the case that
    // expects none.
    fs::remove(machine.Host("C:\\Program Files\\Brenmoor\\Tarvok Mobile Relay\\libHalvix.so"));
    if (c.installed) Install(c.installed);
    ASSERT_EQ(SetMPhoneDataEx((std::string("h:1:2:3&a&b&") + c.dataC).c_str(), 0x20), 0);
    EXPECT_EQ(ZRQV_IsMobilePhoneAvailableEx("h:1:2:3", 10), c.available) << c.dataC << " " << (c.installed ? c.installed : "");
  }
  EXPECT_EQ(ZRQV_IsMobilePhoneAvailableEx("no-such-session", 10), 0);
}

TEST_F(Relay, SigningUsesTheDefaultRowAndKeepsTheResults) {
  Install("2.0.1.0");
  struct Case {
    int mode;
    const char* second;
    const char* call;
  } cases[] = {
      {1, "", "XcGetSignature 1 2 to sign (null) 5\n"},
      {1, "<b>body</b>", "XcGetSignature 1 3 to sign <b>body</b> 5\n"},
      {2, "", "XcGetSignatureChain 1 18 to sign (null) 5\n"},
      {2, "x", "XcGetSignatureChain 1 19 to sign x 5\n"},
  };
  // The third item in the logged call depends on the mode and on the second text: with a body,
  // mode 1 logs 3 and mode 2 logs 19, which is 16 more, together with the chain function's name.
  for (const Case& c : cases) {
    state.mobiSignMode = c.mode;
    state.htmlBodyCopy = const_cast<char*>(c.second);
    ASSERT_EQ(MPhoneMobiSign_USAGE_SIGN(5, &state, 2, &code, text), 0) << c.call;
    EXPECT_EQ(Calls(), std::string("XcInitEx 1 7 srv.example:443 defaultA 5\n") + c.call + "XcClose 1\nXcClose 1\n");
  }
  EXPECT_EQ(Bytes(record->pRelayResult1), "first");
  EXPECT_EQ(Bytes(record->pRelayRandom), "random-value");
  EXPECT_EQ(Bytes(record->pRelaySig), "signature");
  // The random value is kept twice, as a relay result and in pRandom. The length of 12 counts the
  // characters of "random-value" without a terminator.
  EXPECT_EQ(record->nRandomLen, 12);
  EXPECT_EQ(std::string((char*)record->pRandom, 12), "random-value");
}

// A refusal by the relay returns -2 with the relay's own code and message, whereas the library's
// own refusals in the tests below return -1. Both 0 and -3 from the relay count as refusals.
TEST_F(Relay, RelayRefusalsPassItsCodeAndMessage) {
  Install("2.0.1.0");
  setenv("NIMBRA_FAKE_XcInitEx", "0", 1);
  EXPECT_EQ(MPhoneMobiSign_USAGE_SIGN(5, &state, 2, &code, text), -2);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(text, "relay says 0");
  unsetenv("NIMBRA_FAKE_XcInitEx");
  setenv("NIMBRA_FAKE_XcGetSignature", "-3", 1);
  EXPECT_EQ(MPhoneMobiSign_USAGE_SIGN(5, &state, 2, &code, text), -2);
  EXPECT_EQ(code, -3);
  EXPECT_STREQ(text, "relay says -3");
  EXPECT_EQ(Bytes(record->pRelaySig), "") << "nothing kept from a refused signature";
}

TEST_F(Relay, UnsupportedModesFailBeforeAnyRelayCall) {
  Install("2.0.0.4");  // without the chain signature
  // Modes 0 and 3 are not supported at all; mode 2 is, but fails here because the installed
  // version lacks the chain signature.
  for (int mode : {0, 3, 2}) {
    state.mobiSignMode = mode;
    EXPECT_EQ(MPhoneMobiSign_USAGE_SIGN(5, &state, 2, &code, text), -1) << mode;
  }
  EXPECT_EQ(Calls(), "");
}

TEST_F(Relay, ARandomValueTooLongForItsBufferIsRefused) {
  Install("2.0.1.0");
  // The fill of 'Q' shows that a refused value leaves the buffer untouched, not partly
  // overwritten. Forty characters are refused and 39 are accepted, so 39 is the limit.
  std::memset(record->pRandom, 'Q', 40);
  setenv("NIMBRA_FAKE_RELAY_2", std::string(40, 'r').c_str(), 1);
  EXPECT_EQ(MPhoneMobiSign_USAGE_SIGN(5, &state, 2, &code, text), -1);
  EXPECT_EQ(std::string((char*)record->pRandom, 40), std::string(40, 'Q'));
  EXPECT_EQ(record->nRandomLen, 0);
  setenv("NIMBRA_FAKE_RELAY_2", std::string(39, 'r').c_str(), 1);
  EXPECT_EQ(MPhoneMobiSign_USAGE_SIGN(5, &state, 2, &code, text), 0);
  EXPECT_EQ(record->nRandomLen, 39);
}

TEST_F(Relay, LogInKeepsTheLibraryForTheLogInSignature) {
  Install("2.0.1.0");
  ASSERT_EQ(MPhoneMobiSign_USAGE_LOGIN(5, &state, 1, &code, text), 0);
  // Log-in hands the loaded library to the caller through relayModuleOut. The caller needs it for
  // the log-in signature and must close it when finished.
  ASSERT_NE(module, 0u);
  EXPECT_EQ(Bytes(record->pRelayResult1), "first");
  EXPECT_EQ(Calls(), "XcInitLoginEx 1 7 srv.example:443 lastA 5\nXcClose 1\n") << "log-in takes row 0";

  unsigned char* sig = nullptr;
  int sigLen = 0;
  // The data has no terminator, so its length has to be passed and obeyed; the log shows exactly
  // "hi".
  const unsigned char data[] = {'h', 'i'};
  ASSERT_EQ(ZRQV_GetSignatureMobiSign(module, data, 2, &sig, &sigLen, &code, text), 0);
  ASSERT_EQ(sigLen, 9);
  EXPECT_EQ(std::string((char*)sig, 9), "signature");
  // The signature buffer belongs to the caller and is released with KTO_free, not free().
  KTO_free(sig);
  EXPECT_EQ(Calls(), "XcGetSignatureLogin 1 hi\nXcClose 1\n");

  setenv("NIMBRA_FAKE_XcGetSignatureLogin", "0", 1);
  sig = nullptr;
  EXPECT_EQ(ZRQV_GetSignatureMobiSign(module, data, 2, &sig, &sigLen, &code, text), -1);
  EXPECT_EQ(sig, nullptr);
  EXPECT_STREQ(text, "relay says 0");
  EXPECT_EQ(ZRQV_CloseSignatureMobiSign(module), 0);
  EXPECT_EQ(ZRQV_CloseSignatureMobiSign(0), -1);
}

TEST_F(Relay, ARefusedLogInReleasesTheLibrary) {
  Install("2.0.1.0");
  setenv("NIMBRA_FAKE_XcInitLoginEx", "0", 1);
  EXPECT_EQ(MPhoneMobiSign_USAGE_LOGIN(5, &state, 1, &code, text), -2);
  // After a refusal the caller gets no module, so there is nothing left for it to close.
  EXPECT_EQ(module, 0u);
  EXPECT_STREQ(text, "relay says 0");
  EXPECT_EQ(Calls(), "XcInitLoginEx 1 7 srv.example:443 lastA 5\nXcClose 0\n");
}

}  // namespace
