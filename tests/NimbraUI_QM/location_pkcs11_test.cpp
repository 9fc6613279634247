// Location switching against a SoftHSM2 token: the security-token button
// lists the token's pairs through the configured provider, and a deleted
// row is gone from the token itself, from the list and from a new listing.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "languages.h"
#include "location_harness.h"
#include "scoped_env.h"
#include "softhsm_dialogs.h"
#include "softhsm_support.h"
#include "seen_texts.h"

namespace {

using plat::testop::Win;
using nimbra::test::kEnglish;
// Each is a bit of locationOptions. With the pair set, the security-token menu holds one item, so
// its button runs the listing at once and no popup needs answering.
constexpr int kNoCloud = 1 << 28, kPkcs11 = 0x1000;

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

class LocationPkcs11 : public Pkcs11SoftHsm {
 protected:
  void SetUp() override {
    Pkcs11SoftHsm::SetUp();
    // A fatal failure in the base set-up returns only from that function, so without this check
    // the lines below would go on with a half-made token.
    if (HasFatalFailure()) return;
    nimui::test::UseSoftHsmWithPromptDoubles(machine_);
    ZRQV_SetLanguage(kEnglish);
    std::memset(state.get(), 0, sizeof *state);
    std::memset(&ctx, 0, sizeof ctx);
    // The state only borrows the context; the fixture owns it and closes it in TearDown.
    state->pkcs11Ctx = &ctx;
    state->locationOptions = kPkcs11 | kNoCloud;
    // SoftHSM is no approved token driver: the user accepts it; other boxes are recorded.
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            // This rule also confirms the delete question, which offers Yes.
            w.Click(GetDlgItem(w.hwnd, IDYES) ? IDYES : IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
    boxes.Expect("This security token driver is not approved. Continue?");
  }
  void TearDown() override {
    nimui::FreeSelectUserCertLists(state.get());
    nimui::test::DestroyLocationMenus(state.get());
    // Closed after the lists and menus are released, and before the base takes its machine down.
    ZRQV_ClosePKCS11(&ctx, nullptr, nullptr);
    Pkcs11SoftHsm::TearDown();
  }
  static std::vector<std::string> Names(Win& w) {
    std::vector<std::string> names;
    // Names keep the list's row order, so a name's index here is also the row to click.
    for (const auto& row : w.ReadList(3024).rows) names.push_back(row.cells[2]);
    return names;
  }
  // How many of the token's certificates name the signer, read by pkcs11-tool.
  size_t SignerCertificatesOnTheToken() {
    std::string out;
    EXPECT_EQ(Peer(Tool({"--list-objects", "--type", "cert"}), &out), 0);
    size_t n = 0;
    // Counts occurrences of the text, resuming one character after each hit. A longer name
    // beginning with Signer would count too, so the case compares two counts and expects no fixed
    // number.
    for (size_t at = out.find("CN=Signer"); at != std::string::npos; at = out.find("CN=Signer", at + 1)) ++n;
    return n;
  }

  nimbra::test::ScopedEnv pin_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single", "1"};
  nimbra::test::ScopedEnv pinText_{"NIMBRA_FAKE_ZRGUI_Get_PWD_Single_OUT", "1234"};
  plat::testop::Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  std::unique_ptr<SelectUserCertState> state = std::make_unique<SelectUserCertState>();
  KTO_PKCS11_CTX ctx{};
  ::nimbra::test::SeenTexts boxes;
};

TEST_F(LocationPkcs11, ADeletedRowIsGoneFromTheTokenTheListAndANewListing) {
  const size_t onTheToken = SignerCertificatesOnTheToken();
  ASSERT_GT(onTheToken, 0u);
  std::vector<std::string> first, afterDelete, again, deleteBoxes;
  nimui::test::RunLocationHarness(op, state.get(), 2, [&](Win& w) {
    w.Click(3170);
    EXPECT_TRUE(w.Checked(3170));
    first = Names(w);
    const auto signer = std::find(first.begin(), first.end(), "Signer");
    ASSERT_NE(signer, first.end());
    w.ClickRow(3024, int(signer - first.begin()));
    // Drops the driver question of the first listing, so that only the boxes of the delete are
    // compared.
    boxes.clear();
    w.Click(3223);
    afterDelete = Names(w);
    // Copied before the new listing, which may add boxes of its own.
    deleteBoxes = boxes;
    EXPECT_EQ(w.Text(3015), T(10040));
    w.Click(3170);
    again = Names(w);
  });
  EXPECT_EQ(state->certLocation, 8);
  ASSERT_FALSE(first.empty());
  std::vector<std::string> expected = first;
  // Takes out one entry, the same first match that was clicked: A, Signer, B becomes A, B.
  expected.erase(std::find(expected.begin(), expected.end(), "Signer"));
  // Compared before sorting, since a delete must leave the other rows in their order.
  EXPECT_EQ(afterDelete, expected);
  std::sort(expected.begin(), expected.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, expected) << "a new listing, in the token's order";
  EXPECT_EQ(deleteBoxes, (std::vector<std::string>{T(10016), T(10040)}));
  // Read from the token by the outside tool, so a row dropped from the list alone would not pass.
  EXPECT_LT(SignerCertificatesOnTheToken(), onTheToken);
}

}  // namespace
