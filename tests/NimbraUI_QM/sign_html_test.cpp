// The HTML signing dialog under its own Xvfb and the test operator, over a
// national store on C: made with openssl keys: the shown text and its
// read-back, script that never runs, a body changed behind the user's back
// (at a tick and at confirmation, with caching asked for), a view that is
// gone, and the plain dialog for an empty text.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/html.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_calls.h"
#include "golden_page.h"
#include "gtk_display.h"
#include "hard_store.h"
#include "languages.h"
#include "machine_fixture.h"
#include "scoped_env.h"
#include "seen_texts.h"
#include "select_state.h"
#include "test_pki.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;
constexpr char kXaddr[] = "sign.example";


// The document view the dialog embedded in its content box.
HWND ViewOf(const Win& w) {
  HWND box = w.Item(1014);
  return box ? FindWindowExA(box, 0, PLAT_HTML_CLASS, nullptr) : 0;
}

std::string Body(HWND view) {
  char buf[4096] = "";
  DWORD needed = 0;
  return PlatHtmlReadBody(view, buf, sizeof buf, &needed) == PLAT_HTML_EQUAL ? buf : "<unreachable>";
}

class SignHtml : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    ASSERT_EQ(nimui::test::PutHardCert(), "");
    nimui::test::PlaceLibraryInMachine(machine);
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            // Whether the content was on screen when the box came.
            const HWND owner = GetWindow(w.hwnd, GW_OWNER);
            const HWND box = owner ? GetDlgItem(owner, 1014) : 0;
            const HWND view = box ? FindWindowExA(box, 0, PLAT_HTML_CLASS, nullptr) : 0;
            contentAtBox.push_back(view ? Body(view) : "");
            w.Click(IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
    // Caching asked for, on the hard disk.
    const int32_t word = SECOPT_SIGN_CACHE_CERT | 0x40, mask = 0x10;
    std::memcpy(optionBlock.data() + 4108, &word, 4);
    std::memcpy(optionBlock.data() + 4112, &mask, 4);
  }
  ~SignHtml() override {
    ZRQV_FreeCertKeyDerData(record);
    DeleteCacheFile(kXaddr, 0);
  }

  int Run(const char* html, bool cache = false) {
    return ZRGUI_Select_Cert_SignExHTML(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr,
                                        nullptr, csp, &record, nullptr, &location, 0, nullptr, 0, nullptr, nullptr,
                                        kXaddr, nullptr, cache ? optionBlock.data() : nullptr, nullptr, nullptr, html,
                                        1, nullptr, 1, 1, 1);
  }
  // The session's cached choice, as the next signing would find it.
  bool Cached() {
    CertKeyDerData* cached = nullptr;
    int loc = 0, code = 0;
    char text[1024] = "";
    const int r = GetCacheInfoPID(kXaddr, "", nullptr, &loc, &cached, 1, &code, text);
    ZRQV_FreeCertKeyDerData(cached);
    cacheError = text;
    return r == 0;
  }

  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  ::nimbra::test::SeenTexts boxes;
  std::vector<std::string> contentAtBox;
  std::string cacheError;
  std::vector<char> optionBlock = std::vector<char>(4200, 0);
  CertKeyDerData* record = nullptr;
  int location = 0;
  char csp[256] = "";
};

// The dialog as a person meets it, in either language, with a text of a
// heading and a table: on a machine with no certificate, so that nothing in
// the picture follows the day it is taken.
TEST(SignHtmlLooks, TheDialogLooksAsKeptInBothLanguages) {
  ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
  for (auto [language, name] : {std::pair{WORD(1042), "sign_html_3281_ko.png"}, std::pair{kEnglish, "sign_html_3281_en.png"}}) {
    SCOPED_TRACE(name);
    nimbra::test::ScratchMachine machine{nimbra::test::MachineSpec{
        .os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh, .language = language}};
    nimbra::test::TempDir scratch;
    Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
    op.OnDialog(3281, [&, name = name](Win& w) {
      HWND view = ViewOf(w);
      ASSERT_TRUE(view);
      ASSERT_TRUE(nimbra::test::PumpUntil([&] { return Body(view).find("100") != std::string::npos; }));
      SetFocus(w.Item(1007));  // no caret in the picture
      nimbra::test::ExpectSettledLooksAsKept(w.hwnd, scratch.path(), "tests/NimbraUI_QM/golden", name);
      w.Click(1017);
    });
    CertKeyDerData* record = nullptr;
    int location = 0;
    char csp[256] = "";
    EXPECT_EQ(ZRGUI_Select_Cert_SignExHTML(language, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr,
                                           nullptr, csp, &record, nullptr, &location, 0, nullptr, 0, nullptr, nullptr,
                                           kXaddr, nullptr, nullptr, nullptr, nullptr,
                                           "<h3>Transfer</h3><table border=1><tr><td>Amount</td><td>100 won</td></tr>"
                                           "<tr><td>To</td><td>Hong Gildong</td></tr></table>",
                                           1, nullptr, 1, 1, 1),
              -1);
    ZRQV_FreeCertKeyDerData(record);
  }
}

// Markup the view normalises is compared in its normalised form: an unchanged
// page passes every tick and OK hands back the key and caches it.
TEST_F(SignHtml, ShownTextStaysEqualOverTicksAndOkSignsAndCaches) {
  std::string shown, copy, caption;
  bool boxIsContent = false;
  op.OnDialog(3281, [&](Win& w) {
    HWND view = ViewOf(w);
    ASSERT_TRUE(view);
    shown = Body(view);
    copy = nimui::sucSign.htmlBodyCopy ? nimui::sucSign.htmlBodyCopy : "";
    caption = w.Text(1001);
    boxIsContent = GetDlgItem(w.hwnd, 3027) == 0;
    op.Advance(800 * 4);
    w.Type(3013, nimui::test::kHardPass);
    w.Click(1007);
  });
  ASSERT_EQ(Run("<P CLASS=x>Pay <B>100</B> won</P><TABLE border=1><TR><TD>a</TD></TR></TABLE>", true), 0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->szSubjectDN, nimui::test::GetHardPki().dn);
  EXPECT_NE(shown.find("<p class=\"x\">Pay <b>100</b> won</p>"), std::string::npos) << shown;
  EXPECT_EQ(copy, shown) << "the relay's copy is the body read at the start";
  EXPECT_FALSE(caption.empty());
  EXPECT_TRUE(boxIsContent) << "the HTML templates carry no banner";
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(Cached()) << cacheError;
}

// The content to be signed is on screen before the first medium's listing
// asks anything: here a removable disk with no drive, which the listing tells
// in a box.
TEST_F(SignHtml, TheContentIsShownBeforeTheFirstListingAsksAnything) {
  location = 1;
  op.OnDialog(3281, [&](Win& w) { w.Click(1017); });
  EXPECT_EQ(ZRGUI_Select_Cert_SignExHTML(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr,
                                         nullptr, csp, &record, nullptr, &location, 0, nullptr, 0x10 | 0x20, nullptr,
                                         nullptr, kXaddr, nullptr, nullptr, nullptr, nullptr, "<p>Pay 100 won</p>", 1,
                                         nullptr, 1, 1, 1),
            -1);
  ASSERT_EQ(contentAtBox.size(), 1u) << testing::PrintToString(boxes);
  EXPECT_NE(contentAtBox[0].find("Pay 100 won"), std::string::npos) << contentAtBox[0];
  // The machine has no removable drive: the first listing says so.
  EXPECT_EQ(boxes, std::vector<std::string>{"No removable drive was found."});
}

TEST_F(SignHtml, PageScriptDoesNotRunAndCannotChangeTheText) {
  std::string shown;
  op.OnDialog(3281, [&](Win& w) {
    op.Advance(800 * 3);
    shown = Body(ViewOf(w));
    w.Type(3013, nimui::test::kHardPass);
    w.Click(1007);
  });
  ASSERT_EQ(Run("<p id=t>keep</p><script>document.getElementById('t').textContent='changed'</script>"
                "<img src=x onerror=\"document.body.innerHTML='changed'\">"),
            0);
  EXPECT_EQ(shown.find("changed"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("<script"), std::string::npos) << shown;
}

// A body changed behind the user's back: at the next tick, or after the last
// tick and before OK (the key was fetched: it is freed, nothing is cached).
TEST_F(SignHtml, AChangedBodyEndsWithMinusFourAndNothingIsHandedBackOrCached) {
  struct Case {
    const char* name;
    bool atConfirm;
  };
  for (const Case& c : {Case{"at a tick", false}, Case{"at confirmation", true}}) {
    SCOPED_TRACE(c.name);
    op.OnDialog(3281, [&](Win& w) {
      op.Advance(800);
      ASSERT_TRUE(PlatHtmlInsertAfter(ViewOf(w), "t", "<p>added</p>"));
      if (c.atConfirm) {
        w.Type(3013, nimui::test::kHardPass);
        w.Click(1007);
      } else {
        op.Advance(800);
      }
    });
    EXPECT_EQ(Run("<p id=t>text</p>", true), -4);
    EXPECT_EQ(record, nullptr);
    EXPECT_FALSE(Cached());
    EXPECT_TRUE(boxes.empty());
  }
}

TEST_F(SignHtml, AViewThatIsGoneCountsAsChanged) {
  op.OnDialog(3281, [&](Win& w) {
    DestroyWindow(ViewOf(w));
    op.Advance(800);
  });
  EXPECT_EQ(Run("<p>text</p>"), -4);
  EXPECT_EQ(record, nullptr);
}

// An empty text: the HTML template as the plain dialog, with no view and no
// timer (the virtual clock has nothing to fire).
TEST_F(SignHtml, EmptyTextRunsThePlainDialogOnTheHtmlTemplate) {
  HWND view = 0;
  op.OnDialog(3281, [&](Win& w) {
    view = ViewOf(w);
    w.Type(3013, nimui::test::kHardPass);
    w.Click(1007);
  });
  ASSERT_EQ(Run(""), 0);
  EXPECT_EQ(view, HWND(0));
  EXPECT_TRUE(record);
}

// The phone relay signs with the text the dialog shows, also after the user
// went to another medium and back to the phone.
TEST_F(SignHtml, ThePhoneRelayGetsTheShownTextAfterALocationSwitch) {
  const std::filesystem::path relay =
      machine.Host("C:\\Program Files\\Brenmoor\\Tarvok Mobile Relay\\libHalvix.so");
  std::filesystem::create_directories(relay.parent_path());
  std::filesystem::copy_file(nimbra::test::BuildFakesDir() / "libfake_halvix_2_0_1_0.so", relay);
  nimbra::test::TempDir scratch;
  const std::filesystem::path log = scratch.path() / "relay.log";
  nimbra::test::ScopedEnv logTo("NIMBRA_FAKE_LOG", log.string()), first("NIMBRA_FAKE_RELAY_1", "relay-cert"),
      random("NIMBRA_FAKE_RELAY_2", "random-value"), signature("NIMBRA_FAKE_RELAY_3", "signature");
  ClearMPhoneData(nullptr, 10);
  ASSERT_EQ(SetMPhoneDataEx("x&defaultA", 0x21), 0);
  ASSERT_EQ(SetMPhoneDataEx((std::string(kXaddr) + "&lastA&b&1|2|3").c_str(), 0x20), 0);
  std::string shown;
  op.OnMenu([](plat::testop::MenuView& m) { EXPECT_TRUE(m.Pick(1197)); });
  op.OnDialog(3281, [&](Win& w) {
    shown = Body(ViewOf(w));
    w.Click(3048);  // the hard disk listed again: a location switch
    w.Click(3172);
  });
  EXPECT_EQ(Run("<p>Pay <b>100</b> won</p>"), 0);
  ZRQV_UninitMobilePhone(10);
  ClearMPhoneData(nullptr, 10);
  ASSERT_NE(shown.find("Pay <b>100</b> won"), std::string::npos) << shown;
  const std::vector<std::string> signatures = nimbra::test::CallLines(log, "XcGetSignature ");
  const std::string signed_ = signatures.empty() ? "" : signatures.back();
  EXPECT_NE(signed_.find(" " + shown + " "), std::string::npos) << signed_;
}

TEST_F(SignHtml, TheCloudOptionOpensTheWideTemplate) {
  int opened = 0;
  op.OnDialog(3152, [&](Win& w) {
    opened = w.TemplateId();
    w.Click(1017);
  });
  EXPECT_EQ(ZRGUI_Select_Cert_SignExHTML(kEnglish, 0, "", nullptr, nullptr, nullptr, 0, 0, 3, 3, nullptr, nullptr,
                                         nullptr, csp, &record, nullptr, &location, 0, nullptr, 0x8000 | 0x10,
                                         nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr, "<p>x</p>", 1,
                                         nullptr, 1, 1, 1),
            -1);
  EXPECT_EQ(opened, 3152);
}

}  // namespace
