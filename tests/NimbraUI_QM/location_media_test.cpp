// Location switching against the memory token's driver double (a token image
// made with openssl): a row deleted from the token is gone when the token is
// listed again, and a storage-token switch that uses up the PIN tries ends
// the signing and log-on dialogs with their own codes.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_keys.h"
#include "languages.h"
#include "location_harness.h"
#include "token_fixture.h"
#include "seen_texts.h"

namespace {

using plat::testop::Win;
using nimbra::test::kEnglish;
constexpr int kNoCloud = 1 << 28, kMemoryToken = 0x400, kHardDisk = 0x10;

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

class LocationMedia : public usbtest::TokenMachine {
 protected:
  void SetUp() override {
    TokenMachine::SetUp();
    ZRQV_SetLanguage(kEnglish);
    std::memset(state.get(), 0, sizeof *state);
  }
  void TearDown() override {
    nimui::FreeSelectUserCertLists(state.get());
    nimui::test::DestroyLocationMenus(state.get());
    TokenMachine::TearDown();
  }
  // The token holds the test CA's first user certificate and a key under
  // PIN 1234; its PIN prompt (the dialogs double) answers `pin`.
  void MakeToken(const std::string& pin) {
    const auto& cert = usbtest::UserCert(0);
    ASSERT_FALSE(cert.der.empty());
    const auto pem = tmp.path() / "key.pem", der = tmp.path() / "key.der";
    ASSERT_EQ(nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", pem.string(), "1024"}), 0);
    ASSERT_EQ(nimbra::test::RunProgram(
                  {"openssl", "rsa", "-in", pem.string(), "-traditional", "-outform", "DER", "-out", der.string()}),
              0);
    PlaceDriver();
    PlaceDoubles();
    usbtest::MakeTokenWithOpenssl(*this, tmp.path(), "1234", cert.der,
                                  nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(der), "Token-Pass1", nullptr));
    Script("ZRGUI_Get_PWD_Single", "1");
    Script("ZRGUI_Get_PWD_Single_OUT", pin);
  }
  // Every message box is answered: Yes where it asks, else OK.
  void AnswerBoxes() {
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(GetDlgItem(w.hwnd, IDYES) ? IDYES : IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  std::unique_ptr<SelectUserCertState> state = std::make_unique<SelectUserCertState>();
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  ::nimbra::test::SeenTexts boxes;
};

TEST_F(LocationMedia, ARowDeletedFromTheMemoryTokenIsGoneWhenTheTokenIsListedAgain) {
  MakeToken("1234");
  AnswerBoxes();
  state->locationOptions = kMemoryToken | kNoCloud;
  state->limitPinNum = 3;
  size_t before = 0, after = 0, again = 0;
  nimui::test::RunLocationHarness(op, state.get(), 2, [&](Win& w) {
    w.Click(3050);
    before = w.ReadList(3024).rows.size();
    ASSERT_EQ(before, 1u);
    EXPECT_EQ(state->certLocation, 6);
    w.ClickRow(3024, 0);
    w.Click(3223);
    after = w.ReadList(3024).rows.size();
    EXPECT_EQ(w.Text(3015), T(10040));
    w.Click(3050);
    again = w.ReadList(3024).rows.size();
  });
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(again, 0u) << "the token no longer holds the certificate";
  ASSERT_GE(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], T(10016));
  EXPECT_EQ(boxes[1], T(10040));
}

// OK on the storage-token radio runs its one item, the memory token, whose
// wrong PIN uses up the single try the caller allows.
TEST_F(LocationMedia, UsedUpPinTriesOnTheStorageTokenEndSigningAndLogOnWithTheirCodes) {
  MakeToken("9999");
  AnswerBoxes();
  const int options = kHardDisk | kMemoryToken | kNoCloud;
  auto okOnTheStorageToken = [](Win& w) {
    SetFocus(w.Item(3050));
    ASSERT_EQ(w.FocusId(), 3050);
    SendMessageA(w.hwnd, WM_COMMAND, IDOK, 0);
  };
  // The log-on lists only for the CAs its caller names (without a name its
  // first listing says the argument is not valid): one CA, cn=x.
  uint8_t caDer[] = {0x30, 0x0c, 0x31, 0x0a, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x01, 'x'};
  KTO_BIN caName{uint32_t(sizeof caDer), caDer};
  CANameNode ca{&caName, nullptr};
  struct Case {
    const char* dialog;
    std::function<int(CertKeyDerData**, int*)> run;
    int end;
  } cases[] = {
      {"signing",
       [&](CertKeyDerData** record, int* location) {
         char csp[256] = "";
         return ZRGUI_Select_Cert_SignEx(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 1, nullptr, nullptr,
                                         nullptr, csp, record, nullptr, location, 0, nullptr, options, nullptr,
                                         nullptr, "", nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, 0, 0);
       },
       -6},
      {"log-on",
       [&](CertKeyDerData** record, int* location) {
         char csp[256] = "";
         return ZRGUI_Select_Cert_LogOnEx(kEnglish, 0, &ca, 3, 1, nullptr, nullptr, nullptr, csp, record, nullptr,
                                          location, 0, 0, unsigned(options), nullptr, nullptr, "", "", nullptr, 0,
                                          nullptr, nullptr, 0, 0);
       },
       -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    const int asked = CountCalls("ZRGUI_Get_PWD_Single");
    op.OnDialog(3016, okOnTheStorageToken);
    CertKeyDerData* record = nullptr;
    int location = 0;
    EXPECT_EQ(c.run(&record, &location), c.end);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(CountCalls("ZRGUI_Get_PWD_Single") - asked, 1) << "the token asked its PIN once";
    ZRQV_FreeCertKeyDerData(record);
    // The try that uses the tries up ends the dialog with its code and no
    // box (as the location's own handler does).
    EXPECT_EQ(boxes, std::vector<std::string>{});
    boxes.clear();
  }
}

// Each wrong PIN on the memory token is one try: below the caller's limit the
// error box shows and the handler answers -1; the try that reaches the limit
// answers -3 at once, with no box.
TEST_F(LocationMedia, WrongPinsOnTheMemoryTokenAnswerMinusOneUntilTheLimitThenMinusThree) {
  MakeToken("9999");
  AnswerBoxes();
  state->locationOptions = kMemoryToken | kNoCloud;
  state->limitPinNum = 3;
  std::vector<int> answers;
  std::vector<size_t> boxesAfter;
  nimui::test::RunLocationHarness(op, state.get(), 2, [&](Win& w) {
    for (int i = 0; i < 3; ++i) {
      answers.push_back(nimui::OnDlgCommandUSBToken(w.hwnd, state.get(), 2));
      boxesAfter.push_back(boxes.size());
      EXPECT_EQ(w.ReadList(3024).rows.size(), 0u);
    }
  });
  EXPECT_EQ(answers, (std::vector<int>{-1, -1, -3}));
  EXPECT_EQ(boxesAfter, (std::vector<size_t>{1, 2, 2})) << "the last try shows no box";
  EXPECT_EQ(state->pinFailCount, 3);
  EXPECT_EQ(CountCalls("ZRGUI_Get_PWD_Single"), 3) << "one PIN prompt per try";
}

}  // namespace
