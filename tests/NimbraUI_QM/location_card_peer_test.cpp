// The storage location dialog's card probe against the built-in card: a
// private pcscd with our card emulator answers, so the card is offered as
// the IC card itself; pulled, it is not, and without a CSP for it neither.
// And a row deleted through the selection dialog's delete button is gone
// from the card as the emulator holds it, the replaced list wiped before it
// is freed; the list record then drops that row alone, whatever the other
// rows' names contain.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iccard_fixture.h"
#include "frame.h"
#include "free_check.h"
#include "location_harness.h"
#include "test_pki.h"
#include "seen_texts.h"

namespace {

using plat::testop::Operator;
using plat::testop::Win;
using LocationCard = iccard_test::IcCardTest;

// Two holders under one CA, one name inside the other; made once per program.
struct KimPair {
  nimbra::test::TempDir dir;
  nimbra::test::IssuedCert kim, kimchi;
  std::string error;
};
const KimPair& KimAndKimchi() {
  static const KimPair* pair = [] {
    auto* p = new KimPair;
    nimbra::test::TestCa ca(p->dir.path() / "ca", "/C=kr/O=yessign/OU=AccreditedCA/CN=yessignCA");
    if (!ca.ok()) return p->error = ca.error(), p;
    p->kim = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=kim");
    p->kimchi = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=kimchi");
    if (p->kim.der.empty() || p->kimchi.der.empty()) p->error = ca.error();
    return p;
  }();
  return *pair;
}

TEST_F(LocationCard, TheBuiltInCardIsOfferedOnlyWhileItAnswers) {
  const auto& pki = iccard_test::GetPki();
  ASSERT_EQ(pki.error, "");
  zrsc_test::PkiCard card;
  card.cert = pki.npki;
  auto& rig = Rig(card.Config());
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};

  op.OnDialog(3048, [&](Win& w) {
    EXPECT_TRUE(w.Enabled(3050));
    w.Click(3050);
    w.Click(IDOK);
  });
  int location = 0;
  EXPECT_EQ(ZRGUI_LocationEx(1033, 0, 0, &location, 0, nullptr, nullptr), 0);
  EXPECT_EQ(location, 2) << "the card itself, not its CSP";

  ASSERT_TRUE(rig.Pull(0));
  op.OnDialog(3048, [&](Win& w) {
    EXPECT_FALSE(w.Enabled(3050));
    w.Click(IDCANCEL);
  });
  location = 2;
  EXPECT_EQ(ZRGUI_LocationEx(1033, 0, 0, &location, 0x70, nullptr, nullptr), -1);
  EXPECT_EQ(location, 2);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

TEST_F(LocationCard, ARowDeletedThroughTheDialogIsGoneFromTheCard) {
  const auto& pki = iccard_test::GetPki();
  ASSERT_EQ(pki.error, "");
  zrsc_test::PkiCard card;
  card.cert = pki.npki;
  card.key = zrsc_test::Der(300, 1);
  Rig(card.Config());
  UseDialogsLibraryAnsweringPin("1234");
  // Bytes of the encrypted key the card list keeps, which the delete itself
  // never reads from the card.
  const std::string keyBytes(card.key.begin() + 8, card.key.begin() + 40);
  ZRQV_SetLanguage(1033);
  ::nimbra::test::SeenTexts boxes;
  op_.On([](Win& w) { return w.IsMessageBox(); },
         [&](Win& w) {
           boxes.push_back(w.MessageText());
           w.Click(GetDlgItem(w.hwnd, IDYES) ? IDYES : IDOK);
         },
         0);
  auto state = std::make_unique<SelectUserCertState>();
  std::memset(state.get(), 0, sizeof *state);
  state->locationOptions = 0x40 | (1 << 28);  // the IC card alone
  state->icCardOption2 = "";
  size_t listed = 0, afterDelete = 0, freedWithKey = 0;
  nimui::test::RunLocationHarness(op_, state.get(), 2, [&](Win& w) {
    w.Click(3050);
    listed = w.ReadList(3024).rows.size();
    ASSERT_EQ(listed, 1u);
    w.ClickRow(3024, 0);
    ASSERT_EQ(std::memcmp(state->item.sccl->keyDER[0] + 8, keyBytes.data(), keyBytes.size()), 0)
        << "the list keeps the encrypted key";
    // The list the delete replaces holds the card PIN and the encrypted key.
    nimbra::test::FreeChecker check(keyBytes);
    w.Click(3223);
    freedWithKey = check.hits();
    afterDelete = w.ReadList(3024).rows.size();
  });
  if (nimbra::test::FreeChecker::available()) {
    EXPECT_EQ(freedWithKey, 0u) << "a block freed with the encrypted key in it";
  }
  EXPECT_EQ(state->certLocation, 2);
  EXPECT_EQ(afterDelete, 0u);
  ASSERT_GE(boxes.size(), 2u);
  EXPECT_EQ(boxes.back(), nimui::UiText(10040));
  iccard_test::List onTheCard;
  ASSERT_EQ(ListCard(onTheCard), 0) << msg_;
  EXPECT_EQ(onTheCard->nCount, 0);
  nimui::FreeSelectUserCertLists(state.get());
  nimui::test::DestroyLocationMenus(state.get());
  NIMBRA_SKIP_IF_NO_FREE_CHECK();
}

TEST_F(LocationCard, DeletingARowWhoseNameIsInsideAnothersKeepsTheOtherInTheRecord) {
  const KimPair& certs = KimAndKimchi();
  ASSERT_EQ(certs.error, "");
  zrsc_test::PkiCard card;
  card.cert = certs.kim.der;
  card.key = zrsc_test::Der(300, 1);
  card.gpki = true;
  card.gcert = certs.kimchi.der;
  card.gkey = zrsc_test::Der(250, 4);
  Rig(card.Config());
  UseDialogsLibraryAnsweringPin("1234");
  ZRQV_SetLanguage(1033);
  op_.OnAnyBox([&](Win& w) { w.Click(GetDlgItem(w.hwnd, IDYES) ? IDYES : IDOK); });
  auto state = std::make_unique<SelectUserCertState>();
  std::memset(state.get(), 0, sizeof *state);
  state->locationOptions = 0x40 | (1 << 28);
  state->icCardOption2 = "";
  std::vector<std::string> rowsLeft;
  nimui::test::RunLocationHarness(op_, state.get(), 2, [&](Win& w) {
    w.Click(3050);
    const auto listed = w.ReadList(3024).rows;
    ASSERT_EQ(listed.size(), 2u);
    int kimRow = -1;
    for (size_t r = 0; r < listed.size(); ++r)
      if (listed[r].cells.at(2) == "kim") kimRow = int(r);
    ASSERT_GE(kimRow, 0);
    w.ClickRow(3024, kimRow);
    w.Click(3223);
    for (const auto& row : w.ReadList(3024).rows) rowsLeft.push_back(row.cells.at(2));
  });
  EXPECT_EQ(rowsLeft, std::vector<std::string>{"kimchi"});
  std::vector<std::string> shown;
  for (const auto& b : op_.MessageBoxes()) shown.push_back(b.text);
  EXPECT_EQ(shown, (std::vector<std::string>{"Delete the chosen certificate?", "The certificate was deleted."}));
  ASSERT_NE(state->item.sccl, nullptr);
  ASSERT_EQ(state->item.sccl->nCount, 1) << "the record lost a row the list still shows";
  EXPECT_NE(std::string(state->item.sccl->szSubjectDN[0]).find("cn=kimchi"), std::string::npos)
      << state->item.sccl->szSubjectDN[0];
  nimui::FreeSelectUserCertLists(state.get());
  nimui::test::DestroyLocationMenus(state.get());
}

}  // namespace
