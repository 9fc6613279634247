// The signing-information dialogs, the IC card import and the certificate
// install through the test operator: default texts, end codes, option bits,
// signer rows and their signing times, the viewer over a dialog that stays,
// the 20-entry cap, and names shown as text (a '%' in a name is no format).
#include <NimbraUI_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/asn1.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "languages.h"
#include "machine_fixture.h"
#include "test_pki.h"
#include "lang_texts.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;
// Policy given to each certificate issued in these tests, so signers differ by name or validity
// and not by policy.
constexpr const char* kPolicy = "1.2.410.200004.5.2.1.2";

// Expected text for a time in seconds since 1970. It goes through localtime_r, so the expectation
// follows the machine's time zone, and the dialog has to show local time too for the comparison to
// hold.
std::string Local(int64_t t) {
  const time_t tt = time_t(t);
  struct tm local {};
  localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// The CA and the two signers are made once for the suite and are shared by its tests, which must
// not alter them. The scratch machine and the operator are new for each test, so no handler or box
// carries over.
class SignInfo : public ::testing::Test {
 protected:
  // Order matters: the CA works in a directory under tmp_, and both signers are issued by that CA.
  // The teardown deletes in the reverse order.
  static void SetUpTestSuite() {
    tmp_ = new nimbra::test::TempDir;
    ca_ = new nimbra::test::TestCa(tmp_->path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
    hong_ = new nimbra::test::IssuedCert(ca_->Issue("/C=KR/O=yessign/OU=personal/CN=hong", {.policies = {kPolicy}}));
    kim_ = new nimbra::test::IssuedCert(ca_->Issue("/C=KR/O=yessign/OU=personal/CN=kim", {.policies = {kPolicy}}));
  }
  static void TearDownTestSuite() {
    delete kim_;
    delete hong_;
    delete ca_;
    delete tmp_;
  }
  // Failures of the shared setup are caught here, before each test body. A fatal assertion in
  // SetUp skips the body, so no test runs on an empty DER.
  void SetUp() override {
    ASSERT_TRUE(ca_->ok()) << ca_->error();
    ASSERT_FALSE(hong_->der.empty());
    ASSERT_FALSE(kim_->der.empty());
  }

  static inline nimbra::test::TempDir* tmp_ = nullptr;
  static inline nimbra::test::TestCa* ca_ = nullptr;
  static inline nimbra::test::IssuedCert* hong_ = nullptr;
  static inline nimbra::test::IssuedCert* kim_ = nullptr;

  nimbra::test::ScratchMachine machine;
  // Declared after machine, so it is destroyed first, while the scratch machine still exists. What
  // the operator reports becomes a non-fatal test failure carrying its dump.
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST(TextArgs, FillsSlotsInOrderAndNeverReadsAnArgumentAsAFormat) {
  using nimbra::texts::Fill;
  // The "%s" inside the first argument must not take the second one: a fill that rescanned its own
  // output would put "%n%x" inside "a%sb".
  EXPECT_EQ(Fill("Install %s from %s?", {"a%sb", "%n%x"}), "Install a%sb from %n%x?");
  // "%%" turns into a single '%' and uses up no argument, so "x" still lands in the "%s".
  EXPECT_EQ(Fill("100%% of %s", {"x"}), "100% of x");
  EXPECT_EQ(Fill("%s and %s", {"one"}), "one and ") << "a missing argument is empty";
  // Neither "%d" nor a lone '%' at the end is a slot, so both are copied unchanged, even with an
  // empty argument list.
  EXPECT_EQ(Fill("50%d %", {}), "50%d %") << "other '%' stay";
}

TEST_F(SignInfo, ContentDialogDefaultsAndEndCodes) {
  struct Case {
    const char* message;
    const char* content;
    int button;
    int result;
  };
  // A null and an empty message both give the default text. The third message holds "%s" to show
  // that a caller's message is displayed as it is, and its content must keep its CR LF pair.
  const Case cases[] = {
      {nullptr, nullptr, IDOK, 1},
      {"", "amount=100", IDCANCEL, 0},
      {"Sign the transfer of 5%s?", "line1\r\nline2", IDOK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "(null)");
    // The handler is registered before the call because the dialog is modal: ZRGUI_Sign_Info
    // returns only after the handler has clicked a button.
    op.OnDialog(3087, [&](Win& w) {
      EXPECT_EQ(w.Caption(), "Signing information");
      EXPECT_EQ(w.Text(3015), c.message && *c.message ? c.message : "You are about to sign the following content.");
      EXPECT_EQ(w.Text(3060), c.content ? c.content : "");
      EXPECT_EQ(w.Text(IDOK), "OK");
      EXPECT_EQ(w.Text(IDCANCEL), "Cancel");
      w.Click(c.button);
    });
    EXPECT_EQ(ZRGUI_Sign_Info(kEnglish, 0, c.message, c.content), c.result);
  }
  op.OnDialog(3087, [&](Win& w) { w.Key(VK_ESCAPE); });
  EXPECT_EQ(ZRGUI_Sign_Info(kEnglish, 0, "m", "c"), 0) << "Escape is Cancel";
}

TEST_F(SignInfo, CoSigningListsSignersAndViewsTheSelectedOne) {
  // These own the decoded certificates. The array below only borrows their pointers, so both must
  // live until the last dialog call of the test.
  tarvok::OwnedPdu<KTO_Certificate> a{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}}, b = {nullptr,
                                                                                          tarvok::PduFree{KTO_PDU_CERTIFICATE}};
  ASSERT_EQ(tarvok::DecodePdu(hong_->der, KTO_PDU_CERTIFICATE, a), 0);
  ASSERT_EQ(tarvok::DecodePdu(kim_->der, KTO_PDU_CERTIFICATE, b), 0);
  KTO_Certificate* certs[2] = {a.get(), b.get()};

  std::string viewed;
  // The viewer opens inside the click on 3073, nested in the signer dialog's own handler. That is
  // why viewed can be checked right after that click returns.
  op.OnSheetPage(3064, [&](Win& w) {
    viewed = w.Text(3071);
    w.Click(IDCANCEL);
  });
  op.OnDialog(3104, [&](Win& w) {
    EXPECT_EQ(w.Text(3204), "Signers");
    auto list = w.ReadList(3024);
    ASSERT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(list.rows[0].cells.at(2), "hong");
    EXPECT_EQ(list.rows[1].cells.at(2), "kim");
    EXPECT_EQ(list.selected, 0);
    // Row 0 is selected at the start, so the test moves to row 1: a viewer that ignored the
    // selection would show "hong" and fail the check.
    w.ClickRow(3024, 1);
    w.Click(3073);
    EXPECT_NE(viewed.find("kim"), std::string::npos) << viewed;
    EXPECT_TRUE(IsWindow(w.hwnd)) << "the dialog stays after viewing";
    w.Click(IDOK);
  });
  EXPECT_EQ(ZRGUI_SignAdd_Info(kEnglish, 0, nullptr, 2, certs, "data", nullptr, 0), 1);
  EXPECT_EQ(op.HandlersLeft(), 0);

  // No selected row: the view button does nothing.
  op.OnDialog(3104, [&](Win& w) {
    // An item with state 0 under the LVIS_SELECTED mask, sent to index -1, clears the selection of
    // all rows at once.
    LVITEMA none{};
    none.stateMask = LVIS_SELECTED;
    SendMessageA(w.Item(3024), LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&none));
    w.Click(3073);
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ZRGUI_SignAdd_Info(kEnglish, 0, "m", 2, certs, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(op.MessageBoxes().empty());
}

TEST_F(SignInfo, SignedFileShowsDetailsSigningTimesAndHonoursOptions) {
  // Each entry is a length and a pointer into the suite's DER buffers. Nothing is copied here, so
  // those buffers must outlive the calls.
  KTO_BIN ders[2] = {{uint32_t(hong_->der.size()), hong_->der.data()}, {uint32_t(kim_->der.size()), kim_->der.data()}};
  KTO_BIN* derList[2] = {&ders[0], &ders[1]};
  const int64_t signedAt = 1600000000, never = 0;
  const int64_t* times[2] = {&signedAt, &never};
  // The value is 4294967297, passed as low = 1 and high = 1. Losing the high half would show a
  // time one second after the start of 1970, and losing the low half would be one second off.
  const uint64_t modified = 0x1'0000'0001ull;  // both halves matter
  const DWORD low = DWORD(modified), high = DWORD(modified >> 32);

  op.OnDialog(3131, [&](Win& w) {
    EXPECT_EQ(w.Caption(), "Signed file");
    EXPECT_EQ(w.Text(3177), "This file is signed.");
    EXPECT_EQ(w.Text(3183), "C:\\docs\\100%s.txt");
    EXPECT_EQ(w.Text(3179), "4096 bytes");
    EXPECT_EQ(w.Text(3180), Local(int64_t(modified)));
    // The signing time belongs to the selected row, and row 0 is selected when the dialog opens.
    // The clicks below check that it follows the selection both ways.
    EXPECT_EQ(w.Text(3181), Local(signedAt));
    EXPECT_EQ(w.FocusId(), IDOK);
    EXPECT_EQ(w.ReadList(3024).rows.size(), 2u);
    w.ClickRow(3024, 1);
    EXPECT_EQ(w.Text(3181), "") << "a signing time of 0 shows nothing";
    w.ClickRow(3024, 0);
    EXPECT_EQ(w.Text(3181), Local(signedAt));
    // Unlike the content dialog, where Escape is Cancel, this one ignores the key. The click on
    // 3257 then ends it with 1.
    w.Key(VK_ESCAPE);
    ASSERT_TRUE(IsWindow(w.hwnd)) << "Escape does not end it";
    w.Click(3257);
  });
  EXPECT_EQ(ZRGUI_FileSign_Info(kEnglish, 0, "C:\\docs\\100%s.txt", 4096, low, high, nullptr, 2, derList, times,
                                nullptr, 0, 0),
            1);

  struct Case {
    int options;
    int button;  // 0: the close box
    int result;
  };
  // Bit 0x1 disables button 3185, which returns 2, and bit 0x2 disables 3257, which returns 1.
  // Each single bit is tried with the button it leaves enabled. With 0x3 both are off and the
  // close box ends the dialog with 0, as OK does.
  const Case cases[] = {{0, 3185, 2}, {0, IDOK, 0}, {0x3, 0, 0}, {0x1, 3257, 1}, {0x2, 3185, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    op.OnDialog(3131, [&](Win& w) {
      EXPECT_EQ(w.Enabled(3185), !(c.options & 0x1));
      EXPECT_EQ(w.Enabled(3257), !(c.options & 0x2));
      EXPECT_EQ(w.Text(3177), "Check it");
      if (c.button)
        w.Click(c.button);
      else
        w.Close();
    });
    EXPECT_EQ(ZRGUI_FileSign_Info(kEnglish, 0, "a.txt", 1, 0, 0, "Check it", 1, derList, times, nullptr, 0, c.options),
              c.result);
  }
}

// Here the list of signing times is null, and the dialog still has to open and view its signer. No
// row is clicked first: the row selected at the start is the one viewed.
TEST_F(SignInfo, SignedFileViewsTheSignerByDer) {
  KTO_BIN der{uint32_t(kim_->der.size()), kim_->der.data()};
  KTO_BIN* derList[1] = {&der};
  std::string viewed;
  op.OnSheetPage(3064, [&](Win& w) {
    viewed = w.Text(3071);
    w.Click(IDCANCEL);
  });
  op.OnDialog(3131, [&](Win& w) {
    w.Click(3258);
    w.Click(IDOK);
  });
  EXPECT_EQ(ZRGUI_FileSign_Info(kEnglish, 0, "a.txt", 1, 0, 0, nullptr, 1, derList, nullptr, nullptr, 0, 0), 0);
  EXPECT_NE(viewed.find("kim"), std::string::npos) << viewed;
}

TEST_F(SignInfo, EachViewButtonShowsTheSelectedRowsOwnSigner) {
  // A second signer from a self-made CA that copies the trusted CA's name:
  // both rows read "hong" by "yessignCA Class 1"; only the validity tells them apart.
  nimbra::test::TestCa lookAlike(tmp_->path() / "look-alike", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA Class 1");
  ASSERT_TRUE(lookAlike.ok()) << lookAlike.error();
  // The end date has a two-digit year, and 39 is read as 2039. That year is the mark the viewer's
  // text is searched for below.
  const nimbra::test::IssuedCert copied =
      lookAlike.Issue("/C=KR/O=yessign/OU=personal/CN=hong", {.enddate = "391231000000Z", .policies = {kPolicy}});
  ASSERT_FALSE(copied.der.empty());
  tarvok::OwnedPdu<KTO_Certificate> a{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}},
      b{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
  ASSERT_EQ(tarvok::DecodePdu(hong_->der, KTO_PDU_CERTIFICATE, a), 0);
  ASSERT_EQ(tarvok::DecodePdu(copied.der, KTO_PDU_CERTIFICATE, b), 0);
  KTO_Certificate* certs[2] = {a.get(), b.get()};
  KTO_BIN ders[2] = {{uint32_t(hong_->der.size()), hong_->der.data()},
                     {uint32_t(copied.der.size()), const_cast<uint8_t*>(copied.der.data())}};
  KTO_BIN* derList[2] = {&ders[0], &ders[1]};

  for (const bool coSigning : {true, false}) {
    SCOPED_TRACE(coSigning ? "co-signing" : "signed file");
    // Row 1 comes first, so the first pass already needs a selection other than the initial one. A
    // viewer that looked the signer up by subject and issuer would show the same certificate for
    // both rows and fail one pass.
    for (int row : {1, 0}) {
      SCOPED_TRACE(row);
      std::string viewed;
      op.OnSheetPage(3064, [&](Win& w) {
        viewed = w.Text(3071);
        w.Click(IDCANCEL);
      });
      op.OnDialog(coSigning ? 3104 : 3131, [&](Win& w) {
        auto list = w.ReadList(3024);
        ASSERT_EQ(list.rows.size(), 2u);
        EXPECT_EQ(list.rows[0].cells.at(2), list.rows[1].cells.at(2));
        w.ClickRow(3024, row);
        w.Click(coSigning ? 3073 : 3258);
        w.Click(IDOK);
      });
      if (coSigning)
        EXPECT_EQ(ZRGUI_SignAdd_Info(kEnglish, 0, nullptr, 2, certs, "data", nullptr, 0), 1);
      else
        EXPECT_EQ(ZRGUI_FileSign_Info(kEnglish, 0, "a.txt", 1, 0, 0, nullptr, 2, derList, nullptr, nullptr, 0, 0), 0);
      EXPECT_EQ(op.HandlersLeft(), 0);
      // The year must appear for row 1 and must be absent for row 0, so a mix-up in either
      // direction fails.
      EXPECT_EQ(viewed.find("2039") != std::string::npos, row == 1) << viewed;
    }
  }
  EXPECT_TRUE(op.MessageBoxes().empty());
}

// Builds the card's list as fixed slots of 4096 bytes, each a zero-terminated name. Entry 19
// starts at byte 77824 and reads "cn=user19,o=bank".
std::vector<char> Slots(int count) {
  std::vector<char> out(size_t(count) * 4096, '\0');
  for (int i = 0; i < count; ++i) std::snprintf(&out[size_t(i) * 4096], 4096, "cn=user%02d,o=bank", i);
  return out;
}

TEST_F(SignInfo, CardImportShowsTwentyAndHandsBackTheChoice) {
  auto entries = Slots(25);
  char chosen[4096];
  op.OnDialog(3076, [&](Win& w) {
    EXPECT_EQ(w.Caption(), "IC card certificates");
    // 25 entries go in and 20 are listed, so index 19 is the last that can be chosen. Picking it
    // also shows that the list index still matches the slot number.
    EXPECT_EQ(w.ListCount(3025), 20);
    EXPECT_EQ(w.ListSel(3025), 0);
    EXPECT_EQ(w.FocusId(), 4055);
    w.Select(3025, 19);
    w.Click(4055);
  });
  EXPECT_EQ(ZRGUI_Import_Cert(kEnglish, 0, 0, entries.data(), 25, chosen), 1);
  EXPECT_STREQ(chosen, "cn=user19,o=bank");

  // Import disabled: only Delete or Cancel end it with a choice; no selection asks again.
  op.OnDialog(3076, [&](Win& w) {
    EXPECT_FALSE(w.Enabled(4055));
    EXPECT_FALSE(w.Click(4055));
    // An index of -1 clears the list box selection, so the next click finds nothing chosen. It
    // brings up the message box and leaves the dialog open.
    SendMessageA(w.Item(3025), LB_SETCURSEL, WPARAM(-1), 0);
    w.Click(3052);
    ASSERT_TRUE(IsWindow(w.hwnd));
    w.Select(3025, 2);
    w.Click(3052);
  });
  // Registered after the dialog's handler but still before the call, because the box appears while
  // that handler is inside its first click on 3052.
  op.OnMessageBox("Select a certificate.", [](Win& m) { m.Click(IDOK); });
  EXPECT_EQ(ZRGUI_Import_Cert(kEnglish, 0, 1, entries.data(), 3, chosen), 2);
  EXPECT_STREQ(chosen, "cn=user02,o=bank");
  EXPECT_EQ(op.HandlersLeft(), 0);

  // The old text is put there so that the empty string checked below can only come from the call
  // itself.
  std::strcpy(chosen, "stale");
  op.OnDialog(3076, [&](Win& w) { w.Click(IDCANCEL); });
  EXPECT_EQ(ZRGUI_Import_Cert(kEnglish, 0, 0, entries.data(), 2, chosen), 0);
  EXPECT_STREQ(chosen, "") << "empty after Cancel";
}

// The slot is filled to its last byte with no terminator. The name is cut to 4095 characters,
// which leaves room for the terminator in the caller's 4096-byte buffer.
TEST_F(SignInfo, CardImportCutsAnUnterminatedSlot) {
  std::vector<char> entries(4096, 'A');
  char chosen[4096];
  op.OnDialog(3076, [&](Win& w) {
    EXPECT_EQ(w.ListText(3025, 0).size(), 4095u);
    w.Click(4055);
  });
  EXPECT_EQ(ZRGUI_Import_Cert(kEnglish, 0, 0, entries.data(), 1, chosen), 1);
  EXPECT_EQ(std::strlen(chosen), 4095u);
}

TEST_F(SignInfo, InstallAnnouncesByKindAndOnlyInstallEndsIt) {
  struct Case {
    int kind;
    const char* name;
    const char* message;
  };
  // For kinds 2 to 5 the name is split at its last '-', and the spaces around it are dropped:
  // "hong - yessign-CA Class 1" gives "hong - yessign" and "CA Class 1". With no '-' both parts
  // are empty. Kind 1 uses the whole name, hyphen included, and kind 9 has no message.
  const Case cases[] = {
      {1, "yessignCA-Test %s%n", "The CA certificate yessignCA-Test %s%n will be installed."},
      {2, "hong - yessign-CA Class 1", "Your certificate hong - yessign (issued by CA Class 1) will be installed."},
      {3, "www.bank.test - CA", "The server certificate www.bank.test (issued by CA) will be installed."},
      {4, "kim - CA", "The certificate of kim (issued by CA) will be installed."},
      {5, "no separator", "Your certificate  (issued by ) will be installed."},
      {9, "x - y", ""},
  };
  KTO_BIN der{uint32_t(hong_->der.size()), hong_->der.data()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    op.OnDialog(3040, [&](Win& w) {
      EXPECT_EQ(w.Caption(), "Install certificate");
      // This field shows the name as passed in, whatever the message made of its parts.
      EXPECT_EQ(w.Text(3042), c.name);
      EXPECT_EQ(w.Text(3015), c.message);
      EXPECT_EQ(w.Text(IDOK), "Install");
      w.Key(VK_ESCAPE);
      w.Close();
      ASSERT_TRUE(IsWindow(w.hwnd)) << "neither Escape nor the close box end it";
      w.Click(IDOK);
    });
    EXPECT_EQ(ZRGUI_Install_Cert(kEnglish, 0, c.kind, c.name, &der, 0, 0), 1);
    // Checked inside the loop, so a handler left over from one kind cannot answer for the next.
    op.ExpectHandlersRan();  // this kind's dialog showed (its failure names the kind)
  }

  bool viewed = false;
  op.OnSheetPage(3064, [&](Win& w) {
    viewed = true;
    w.Click(IDCANCEL);
  });
  op.OnDialog(3040, [&](Win& w) {
    // Of the 2000 characters passed, the first 1023 are shown.
    EXPECT_EQ(w.Text(3042), std::string(1023, 'n')) << "a long name is cut";
    w.Click(3041);
    EXPECT_TRUE(viewed);
    ASSERT_TRUE(IsWindow(w.hwnd)) << "the answer is still pending after viewing";
    w.Click(IDOK);
  });
  // The temporary string lives until the end of this full expression, so its pointer stays valid
  // for as long as the modal dialog runs.
  EXPECT_EQ(ZRGUI_Install_Cert(kEnglish, 0, 1, std::string(2000, 'n').c_str(), &der, 0, 0), 1);
}

}  // namespace
