// The store step and the device copy on an IC card in a private pcscd with
// vpcd and our card emulator: the real dialogs library asks the card's PIN
// (answered through the operator) and every write is checked by reading the
// card back.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/fs.h>
#include <plat/module.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hard_store.h"
#include "iccard_fixture.h"
#include "issued_store/store_step.h"
#include "qv_common/errors.h"
#include "seen_texts.h"

namespace iccard_test {
namespace {

using namespace qvcs::store;
using plat::testop::Win;
using qvcs::TextOf;
using zrsc_test::Bytes;
using zrsc_test::Der;
using zrsc_test::PkiCard;

class IssuedToCard : public IcCardTest {
 protected:
  void SetUp() override {
    ZRQV_SetLanguage(1033);
    UseDialogsLibraryAnsweringPin("1234");
    // The browser holds the dialogs library for the page's life; so does the
    // case, so that a window the library opens finds its templates.
    ui_ = LoadLibraryA("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\NimbraUI_QM.dll");
    ASSERT_NE(0u, ui_);
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             boxes_.push_back(w.MessageText());
             w.Click(GetDlgItem(w.hwnd, IDYES) ? IDYES : IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
  }
  bool OnHardDisk(const std::string& dn) {
    for (int storeType : {1, 5}) {
      CertKeyDerData* raw = nullptr;
      int code = 0;
      char text[1024] = {};
      ZRQV_GetCertKeyDerDataFromHardEx(nullptr, dn.c_str(), nullptr, storeType, &raw, &code, text);
      if (raw) {
        ZRQV_FreeCertKeyDerData(raw);
        return true;
      }
    }
    return false;
  }
  void ForgetHardEntry(const std::string& dn) {
    char profile[MAX_PATH] = {}, text[1024] = {};
    int code = 0;
    qvSHGetFolderPath(0, CSIDL_PROFILE, 0, 0, profile);
    for (int storeType : {1, 5}) ZRQV_DeleteCertKeyFromHardEx(dn.c_str(), nullptr, storeType, profile, &code, text);
  }
  void TearDown() override {
    if (ui_) FreeLibrary(ui_);
  }
  HMODULE ui_ = 0;
  ::nimbra::test::SeenTexts boxes_;
};

// By card and flow column: a standard card takes the pair, a court card
// (CA type 203) takes it through the court write, a card that refuses the
// write sends it to the hard disk after two boxes, and a court card's
// failure after the court card's one box.
TEST_F(IssuedToCard, TheCardTakesThePairOrTheColumnsFallbackRuns) {
  const Pki& pki = GetPki();
  PkiCard plain;
  PkiCard refusing;
  refusing.extra = {"refuse_update F304 0", "refuse_append F304"};
  // A court card holds the court applet's set alone.
  PkiCard court;
  court.npki = false;
  court.court = true;
  court.court_cert = pki.other;
  court.court_key = Der(300, 1);
  struct Case {
    const char* name;
    const FlowColumn* column;
    const PkiCard* card;
    int caType, result, lastBox;
    bool onCard, onDisk;
    bool pulled = false;  // the card taken out of the reader before the write
  };
  const Case cases[] = {
      {"request in process, standard card", &kRequestInProcess, &plain, 1, 0, 0, true, false},
      {"renewal, standard card", &kRenewal, &plain, 1, 0, 0, true, false},
      {"court card", &kRequestInProcess, &court, 203, 0, 0, true, false},
      // Without FA00 the court write must not land in the signing directory.
      {"a court certificate for a card without the court directory", &kRequestInProcess, &plain, 203, 0,
       kTextCourtCard, false, true},
      {"a refused write", &kRequestInProcess, &refusing, 1, 0, kTextCardFallback, false, true},
      {"a court card taken out before the write", &kReRequest, &court, 203, 0, kTextCourtCard, false, true, true},
  };
  const zrsc_test::Blob key = Der(310, 2), random = Bytes(20, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetHardEntry(pki.npkiDn);
    Rig(c.card->Config());
    if (c.pulled) {
      ASSERT_TRUE(rig_->Pull(0));
    }
    boxes_.clear();
    IssuedItems in;
    in.subject = pki.npkiDn;
    in.signCert = {pki.npki.data(), int(pki.npki.size())};
    in.signKey = {key.data(), int(key.size())};
    in.random = {random.data(), int(random.size())};
    in.validity = "2026-01-01 00:00:00~2027-01-01 00:00:00";
    in.caType = c.caType;
    int code = 0;
    char text[4096] = {};
    const StoreOutcome out = StoreIssued(*c.column, 0, {&code, text, sizeof text}, in, kICCard);
    EXPECT_EQ(c.result, out.result) << code << " " << text;
    EXPECT_EQ(c.onDisk, out.fellBack);
    if (c.lastBox) {
      ASSERT_FALSE(boxes_.empty());
      EXPECT_EQ(TextOf(c.lastBox), boxes_.back());
      EXPECT_EQ(c.lastBox == kTextCardFallback ? 2u : 1u, boxes_.size());
    } else {
      EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    }
    if (c.pulled) {
      ASSERT_TRUE(rig_->Insert(0));
    }
    List list;
    if (c.caType == 203) {
      std::memset(list.get(), 0, sizeof(SmartCardCertList));
      std::strcpy(list->szCardPIN, "1234");
      ZRQV_GetCertKeysFromICCard4Court(list.get(), &code_, msg_);
    } else {
      ListCard(list);
    }
    const bool held = list->nCount == 1 && list.Cert(0) == pki.npki;
    EXPECT_EQ(c.onCard, held);
    if (held && c.caType != 203) {
      EXPECT_EQ(key, list.Key(0));
      EXPECT_EQ(random, list.Random(0));
    }
    EXPECT_EQ(c.onDisk, OnHardDisk(pki.npkiDn));
  }
}

// The device copy to the card: the keys are decrypted and encrypted again
// under the same password, and the card holds a key that password opens.
TEST_F(IssuedToCard, TheDeviceCopyPutsAKeyThePasswordStillOpensOnTheCard) {
  Rig(PkiCard{}.Config());
  const Pki& pki = GetPki();
  // A small key, so that the card's key file takes it whole.
  const auto pem = tmp_.path() / "small.pem", encrypted = tmp_.path() / "small.p8";
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "genrsa", "-out", pem.string(), "512"}));
  ASSERT_EQ(0, nimbra::test::RunProgram({"openssl", "pkcs8", "-topk8", "-v2", "aes-128-cbc", "-in", pem.string(),
                                         "-outform", "DER", "-out", encrypted.string(), "-passout",
                                         std::string("pass:") + nimui::test::kHardPass}));
  const Blob key = nimbra::test::ReadBytes(encrypted);
  op_.OnDialog(3048, [](Win& w) {
    ASSERT_TRUE(w.Enabled(3050)) << "the card is offered";
    w.Click(3050);
    w.Click(IDOK);
  });
  char text[1024] = {};
  int code = 0;
  ASSERT_EQ(0, RequestCertificateForDevice(0, 1, 1, 0x50, "", "", pki.npkiDn.c_str(), pki.npki.data(),
                                           int(pki.npki.size()), key.data(), int(key.size()), nullptr, 0, nullptr, 0,
                                           nullptr, 0, nullptr, 0, nimui::test::kHardPass, text, &code))
      << code << " " << text;
  EXPECT_EQ(0, op_.HandlersLeft()) << "the location dialog was shown";
  ASSERT_EQ(std::vector<std::string>{TextOf(kTextCopyOffer)}, boxes_);
  List list;
  ASSERT_EQ(0, ListCard(list)) << msg_;
  ASSERT_EQ(1, list->nCount);
  EXPECT_EQ(pki.npki, list.Cert(0));
  const auto keyFile = tmp_.path() / "card-key.der";
  const Blob onCard = list.Key(0);
  EXPECT_NE(key, onCard) << "encrypted again";
  std::ofstream(keyFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(onCard.data()), std::streamsize(onCard.size()));
  EXPECT_EQ(0, nimbra::test::RunProgram({"openssl", "pkcs8", "-inform", "DER", "-in", keyFile.string(), "-passin",
                                         std::string("pass:") + nimui::test::kHardPass, "-out",
                                         (tmp_.path() / "plain.pem").string()}));
}

}  // namespace
}  // namespace iccard_test
