// The log-on dialog over an IC card read through a private pcscd from our
// card emulator, with the real dialogs library in the machine's ActiveX
// folder (the card listing's wait window comes from it): the card's pair is
// cached for opOption 0x60 when the mask names the card (a bare mask does),
// and not when the mask names only the hard disk.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device_keys.h"
#include "iccard_fixture.h"
#include "languages.h"
#include "seen_texts.h"

namespace {

using plat::testop::Win;

using nimbra::test::kEnglish;
constexpr char kPass[] = "Card-Pass1";
constexpr char kXaddr[] = "card.example";

class LogOnCard : public iccard_test::IcCardTest {
 protected:
  void SetUp() override {
    // The card's PIN, whenever the listing asks for it.
    UseDialogsLibraryAnsweringPin("1234");
    ZRQV_SetLanguage(kEnglish);
    op_.On([](Win& w) { return w.IsMessageBox(); },
           [this](Win& w) {
             boxes.push_back(w.MessageText());
             w.Click(IDOK);
           },
           0)
        .Optional("records every box for the cases to check");
  }
  ~LogOnCard() override {
    ZRQV_FreeCertKeyDerData(record);
    DeleteCacheFile(kXaddr, 0);
  }
  // The card certificate's issuer as the acceptable-CA filter.
  std::vector<uint8_t> IssuerName() {
    const auto& der = iccard_test::GetPki().npki;
    KTO_BIN in{uint32_t(der.size()), const_cast<uint8_t*>(der.data())};
    void* cert = nullptr;
    if (KTO_ASN_DecodePDU(&cert, &in, 177) != 0) return {};
    const KTO_BIN& name = static_cast<KTO_Certificate*>(cert)->issuer->der;
    std::vector<uint8_t> out(name.data, name.data + name.length);
    KTO_ASN_FreePDU(cert, 177);
    return out;
  }
  int Run(int mask) {
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    int location = 2;
    std::vector<uint8_t> ca = IssuerName();
    KTO_BIN name{uint32_t(ca.size()), ca.data()};
    CANameNode node{&name, nullptr};
    const int r = ZRGUI_Select_Cert_LogOnEx(kEnglish, 0, &node, 3, 3, nullptr, nullptr, nullptr, csp, &record,
                                            nullptr, &location, mask, 0x60, 0, nullptr, nullptr, kXaddr, "", nullptr,
                                            0, nullptr, nullptr, 0, 0);
    EXPECT_EQ(location, 2);
    return r;
  }
  size_t CacheFiles() {
    char temp[1024] = "", name[260] = "";
    GetNimbraTempPath(temp, sizeof temp);
    MakeSessionInfoEx(kXaddr, name, 1);
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(machine_.Host(std::string(temp) + "\\data\\" + name), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  // A 768-bit key under kPass: its encrypted form fits this card kind's key file.
  std::vector<uint8_t> SmallCardKey() {
    const auto small = tmp_.path() / "small";
    if (nimbra::test::RunProgram({"openssl", "genrsa", "-traditional", "-out", small.string() + ".pem", "768"}) != 0 ||
        nimbra::test::RunProgram({"openssl", "rsa", "-in", small.string() + ".pem", "-traditional", "-outform", "DER",
                                  "-out", small.string() + ".der"}) != 0)
      return {};
    return nimui::test::EncryptedPkcs8(nimbra::test::ReadBytes(small.string() + ".der"), kPass, nullptr);
  }
  ::nimbra::test::SeenTexts boxes;
  CertKeyDerData* record = nullptr;
  char csp[256] = "";
};

TEST_F(LogOnCard, TheCardsPairIsCachedWhenTheMaskNamesTheCard) {
  const auto& pki = iccard_test::GetPki();
  ASSERT_EQ(pki.error, "");
  zrsc_test::PkiCard card;
  card.cert = pki.npki;
  card.key = SmallCardKey();
  ASSERT_FALSE(card.key.empty());
  Rig(card.Config());

  struct Case {
    const char* name;
    int mask;
    bool cached;
  };
  const Case cases[] = {
      {"mask 0: the card is cached", 0, true},
      {"mask 0x10 names only the hard disk", 0x10, false},
      {"mask 0x40 names the card", 0x40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    op_.OnDialog(3016, [this](Win& w) {
      ASSERT_EQ(w.ReadList(3024).rows.size(), 1u) << testing::PrintToString(boxes);
      w.Type(3013, kPass);
      w.Click(1007);
    });
    ASSERT_EQ(Run(c.mask), 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->szSubjectDN, pki.npkiDn);
    EXPECT_STREQ(record->szPassword, "");
    EXPECT_EQ(CacheFiles() > 0, c.cached);
  }
  EXPECT_TRUE(boxes.empty()) << testing::PrintToString(boxes);
}

// PIN reuse (opOption 0x40): the caller's cached-PIN buffer goes to the card
// listing, the caption only to the card's prompt. A card with one PIN try
// left keeps it over two log-ons with the cached PIN (a caption tried as the
// PIN would lock it), and an empty buffer receives the typed PIN while the
// caption stays as it was.
TEST_F(LogOnCard, AReusedPinSpendsNoTryAndTheCaptionIsNeverThePin) {
  const auto& pki = iccard_test::GetPki();
  ASSERT_EQ(pki.error, "");
  zrsc_test::PkiCard card;
  card.cert = pki.npki;
  card.key = SmallCardKey();
  ASSERT_FALSE(card.key.empty());
  card.tries = 1;
  Rig(card.Config());
  // The card's prompt with the caller's caption answers with the PIN.
  op_.OnDialog(103, [](Win& w) {
    EXPECT_EQ(w.Text(1003), "Card PIN");
    w.Type(1001, "1234");
    w.Click(IDOK);
  });
  std::vector<uint8_t> ca = IssuerName();
  KTO_BIN name{uint32_t(ca.size()), ca.data()};
  CANameNode node{&name, nullptr};
  auto logOn = [&](char* cachedPin, const char* caption) {
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    size_t rows = 0;
    op_.OnDialog(3016, [&rows](Win& w) {
      rows = w.ReadList(3024).rows.size();
      w.Click(1017);
    });
    int location = 2;
    EXPECT_EQ(ZRGUI_Select_Cert_LogOnEx(kEnglish, 0, &node, 3, 3, nullptr, nullptr, nullptr, csp, &record, nullptr,
                                        &location, 0, 0x40, 0, cachedPin, caption, kXaddr, "", nullptr, 0, nullptr,
                                        nullptr, 0, 0),
              -1);
    return rows;
  };
  char cached[64] = "1234";
  char caption[64] = "Card PIN";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(logOn(cached, caption), 1u) << testing::PrintToString(boxes);
  }
  // The card's prompt (answered with the PIN) fills an empty buffer.
  char empty[64] = "";
  EXPECT_EQ(logOn(empty, caption), 1u) << testing::PrintToString(boxes);
  EXPECT_STREQ(empty, "1234");
  EXPECT_STREQ(caption, "Card PIN");
  EXPECT_TRUE(boxes.empty()) << testing::PrintToString(boxes);
}

}  // namespace
