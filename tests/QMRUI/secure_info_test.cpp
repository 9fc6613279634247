// The security-information sheet: its pages and what each shows for the
// mail's protection flags, names and algorithms read from certificates made
// by openssl, the busy mark and unreadable certificates, both languages.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <OskelPKIX_QM.h>

#include "qmrui_test_util.h"
#include "test_pki.h"
#include "secure_info.h"

namespace {

using namespace qmrtest;

// Two certificates of fixed names and different digests, made once for the suite.
struct Certs {
  std::vector<uint8_t> signer, recipient;
  std::string signerAlg, recipientAlg;  // as openssl names them
};
const Certs& TheCerts() {
  static nimbra::test::TempDir dir;
  static const Certs certs = [] {
    nimbra::test::TestCa ca(dir.path(), "/C=KR/O=Test/CN=Test CA");
    EXPECT_TRUE(ca.ok()) << ca.error();
    auto algorithm = [](const nimbra::test::IssuedCert& c) {
      std::string text;
      nimbra::test::RunProgram({"openssl", "x509", "-in", c.cert_pem.string(), "-noout", "-text"}, &text);
      const std::string key = "Signature Algorithm: ";
      const size_t at = text.find(key);
      return at == std::string::npos ? std::string() : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    };
    const auto signer = ca.Issue("/C=KR/O=Test/CN=Signer One");
    const auto recipient = ca.Issue("/C=KR/O=Test/CN=Recipient Two", {.md = "sha1"});
    return Certs{signer.der, recipient.der, algorithm(signer), algorithm(recipient)};
  }();
  return certs;
}

KTO_BIN Bin(const std::vector<uint8_t>& b) { return {uint32_t(b.size()), const_cast<uint8_t*>(b.data())}; }

int Show(uint32_t flags, int withHeader, const KTO_BIN* signer, const KTO_BIN* recipient) {
  return ZRGUI_QMJ_SecureInfo(0, "Quarterly report", "kim@example.kr; lee@example.kr", flags, withHeader,
                              "From: a@b\r\nTo: kim@example.kr", "ignored", "Yes", "", "kek-from-caller",
                              "SEED-CBC", signer, recipient, "", "");
}

TEST(SecureSheetChoice, TheSentenceAndPictureFollowTheFlags) {
  const struct {
    uint32_t flags;
    unsigned sentence;
    int picture;
  } rows[] = {
      {0, 539, 5116},       {0x10, 536, 3117},    {0x1000, 537, 3114},  {0x1100, 537, 3114},
      {0x1001, 559, 3114},  {0x11100, 559, 3114}, {0x1010, 538, 3116},  {0x1110, 538, 3116},
      {0x11110, 538, 3116}, {0x1011, 538, 3116},  {0x100, 538, 5116},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(qmrui::SentenceId(r.flags), r.sentence) << std::hex << r.flags;
    EXPECT_EQ(qmrui::PictureId(r.flags), r.picture) << std::hex << r.flags;
  }
}

class SecureSheet : public ::testing::TestWithParam<LANGID> {
 protected:
  // The English sheet on an English machine: code page 1252.
  SecureSheet() : machine(Config()) {}
  static plat::MachineConfig Config() {
    plat::MachineConfig c = nimbra::test::ScratchMachine::ConfigFor(Language(GetParam()));
    if (GetParam() != 1042) c.codepage = 1252;
    return c;
  }
  bool korean() const { return GetParam() == 1042; }
  std::string lang() const { return korean() ? "ko" : "en"; }
  nimbra::test::ScratchMachine machine;
};

// A signed mail encrypted for a certificate, with its header page: every page
// read in turn, a second sheet refused while this one is open.
TEST_P(SecureSheet, TheThreePagesShowTheMailItsSignerAndItsRecipient) {
  const Certs& c = TheCerts();
  ASSERT_FALSE(c.signer.empty());
  ASSERT_FALSE(c.recipient.empty());
  const KTO_BIN signer = Bin(c.signer), recipient = Bin(c.recipient);
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  int second = 99;
  op.OnSheetPage(3108, [&](Win& w) {
    second = Show(0, 0, nullptr, nullptr);
    EXPECT_EQ(w.Caption(), korean() ? Cp("보안정보 보기") : "Security Information");
    EXPECT_EQ(w.SheetTabs(), korean() ? (std::vector<std::string>{Cp("일반"), Cp("자세히"), Cp("보안")})
                                      : (std::vector<std::string>{"Gerneral", "In detail", "Security"}));
    EXPECT_EQ(w.Text(3092), "Quarterly report");
    EXPECT_EQ(w.Text(3093), "kim@example.kr; lee@example.kr");
    EXPECT_EQ(w.Text(3015), korean() ? Cp("이 메일은 서명되고 암호화된 메일입니다.") : "This is signed and envelped mail.");
    CompareSnapshot(w, "secure_3108_" + lang() + ".png");
    ASSERT_TRUE(w.ClickTab(1));
    EXPECT_EQ(w.SheetPage(), 3109);
    EXPECT_EQ(w.Text(3117), "From: a@b\r\nTo: kim@example.kr");
    ASSERT_TRUE(w.ClickTab(2));
    EXPECT_EQ(w.SheetPage(), 3110);
    EXPECT_NE(w.Text(3119).find("Signer One"), std::string::npos) << w.Text(3119);
    EXPECT_EQ(w.Text(3096), "Yes");
    EXPECT_EQ(w.Text(3098), c.signerAlg);
    EXPECT_NE(w.Text(3120).find("Recipient Two"), std::string::npos) << w.Text(3120);
    EXPECT_EQ(w.Text(3101), c.recipientAlg) << "the recipient certificate's algorithm replaces the caller's";
    EXPECT_EQ(w.Text(3102), "SEED-CBC");
    EXPECT_TRUE(w.Checked(3100));
    EXPECT_FALSE(w.Enabled(3099));
    EXPECT_TRUE(w.Enabled(3104));
    EXPECT_TRUE(w.Enabled(3105));
    CompareSnapshot(w, "secure_3110_" + lang() + ".png");
    w.Click(IDOK);
  });
  EXPECT_EQ(Show(0x1110, 1, &signer, &recipient), 0);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// The extent of text drawn in the control's font, wrapped at its width as a
// static control and an edit that scrolls no way draw it.
SIZE WrappedExtent(HWND control, const std::string& text) {
  RECT client{};
  GetClientRect(control, &client);
  HDC dc = GetDC(control);
  HGDIOBJ old = SelectObject(dc, HGDIOBJ(SendMessageA(control, WM_GETFONT, 0, 0)));
  RECT calc{0, 0, client.right, 0};
  DrawTextA(dc, text.c_str(), -1, &calc, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return {calc.right - calc.left, calc.bottom - calc.top};
}

// Whether the control's client rectangle holds text as drawn there.
::testing::AssertionResult Holds(HWND control, const std::string& text) {
  RECT client{};
  GetClientRect(control, &client);
  const SIZE need = WrappedExtent(control, text);
  if (need.cx <= client.right && need.cy <= client.bottom) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" needs " << need.cx << "x" << need.cy
                                       << ", the control is " << client.right << "x" << client.bottom;
}

// The verdict is the validation's message: the one the sheet was given
// reads whole from its control, and it, every other message of the
// verification table in the sheet's language and the verdict's label fit
// their controls as drawn. The header page's lines wrap at its edge, a line
// without a blank too, and its scroll bar reaches the last of them.
TEST_P(SecureSheet, TheVerdictAndTheHeaderLinesReadWhole) {
  const Certs& c = TheCerts();
  ASSERT_FALSE(c.signer.empty());
  const KTO_BIN signer = Bin(c.signer);
  // The language library of the sheet's language (one is kept loaded at a time).
  FreeNimbraLangLibrary();
  auto text = [&](int id) {
    char out[1024] = "";
    ZRQV_LoadString(GetParam(), 0, id, 0, out, sizeof out);
    return std::string(out);
  };
  const std::string verdict = text(20154);  // "An issuing certificate cannot be found."
  ASSERT_NE(verdict, "");
  const std::string longLine =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; "
      "boundary=\"----=_Part_" +
      std::string(120, '7') + "\"";
  std::string header = "From: alice@mail.test\r\n" + longLine;
  for (int i = 0; i < 40; ++i) header += "\r\nX-Line-" + std::to_string(i) + ": value";
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnSheetPage(3108, [&](Win& w) {
    ASSERT_TRUE(w.ClickTab(1));
    HWND rich = w.Item(3117);
    EXPECT_EQ(w.Text(3117), header);
    const LONG style = GetWindowLongA(rich, GWL_STYLE);
    EXPECT_FALSE(style & (WS_HSCROLL | ES_AUTOHSCROLL)) << "lines wrap, none runs past the edge";
    EXPECT_LE(WrappedExtent(rich, longLine).cx, [&] {
      RECT r{};
      GetClientRect(rich, &r);
      return r.right;
    }());
    TEXTMETRICA tm{};
    HDC dc = GetDC(rich);
    HGDIOBJ old = SelectObject(dc, HGDIOBJ(SendMessageA(rich, WM_GETFONT, 0, 0)));
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(rich, dc);
    UpdateWindow(rich);
    SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
    ASSERT_TRUE(GetScrollInfo(rich, SB_VERT, &si));
    EXPECT_GE((si.nMax + 1) * tm.tmHeight, WrappedExtent(rich, header).cy) << "the bar reaches the last line";

    ASSERT_TRUE(w.ClickTab(2));
    EXPECT_EQ(w.Text(3096), verdict);
    HWND result = w.Item(3096);
    EXPECT_TRUE(Holds(result, verdict));
    EXPECT_TRUE(Holds(w.Item(3107), w.Text(3107)));
    for (int id = 20140; id <= 20188; ++id) {
      const std::string message = text(id);
      if (!message.empty()) {
        EXPECT_TRUE(Holds(result, message)) << id;
      }
    }
    w.Click(IDOK);
  });
  EXPECT_EQ(ZRGUI_QMJ_SecureInfo(0, "Payment", "kim@example.kr", 0x10, 1, header.c_str(), "ignored", verdict.c_str(),
                                 "", "", "", &signer, nullptr, "", ""),
            0);
  EXPECT_EQ(op.HandlersLeft(), 0);
  FreeNimbraLangLibrary();
}

INSTANTIATE_TEST_SUITE_P(Languages, SecureSheet, ::testing::Values(LANGID(1033), LANGID(1042)));

// Which controls of the security page are usable, by the flags; the header
// page only when asked for.
TEST(SecureSheetPages, TheSecurityPageFollowsTheFlags) {
  nimbra::test::ScratchMachine machine(Language(1033));
  const Certs& c = TheCerts();
  const KTO_BIN signer = Bin(c.signer), recipient = Bin(c.recipient), none{};
  const std::vector<int> signing = {3106, 3107, 3108, 3109, 3097, 3104, 3110, 3119};
  const std::vector<int> encryption = {3112, 3113, 3114, 3099, 3100, 3105, 3111, 3120};
  const struct {
    const char* why;
    uint32_t flags;
    int withHeader;
    const KTO_BIN *signer, *recipient;
    bool signingOn, encryptionOn;
    const char* keyAlgorithm;
    int checked;  // the radio selected, 0 none
    std::vector<int> disabledAlso;
  } rows[] = {
      {"neither", 0, 0, &none, &none, false, false, "", 0, {}},
      {"signed", 0x10, 1, &signer, nullptr, true, false, "", 0, {}},
      {"a symmetric key", 0x1000, 0, nullptr, nullptr, false, true, "kek-from-caller", 3099, {3112, 3100, 3105, 3120}},
      {"password data", 0x1001, 0, nullptr, nullptr, false, true, "kek-from-caller", 3099, {3112, 3100, 3105, 3120}},
      {"a certificate", 0x1100, 1, nullptr, &recipient, false, true, nullptr, 3100, {3099}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    Operator op({.on_failure = PLAT_GTEST_FAILURE});
    op.OnSheetPage(3108, [&](Win& w) {
      EXPECT_EQ(w.SheetTabs().size(), r.withHeader ? 3u : 2u);
      ASSERT_TRUE(w.ClickTab(r.withHeader ? 2 : 1));
      EXPECT_EQ(w.SheetPage(), 3110);
      for (int id : signing) EXPECT_EQ(w.Enabled(id), r.signingOn) << id;
      for (int id : encryption) {
        const bool off = std::find(r.disabledAlso.begin(), r.disabledAlso.end(), id) != r.disabledAlso.end();
        EXPECT_EQ(w.Enabled(id), r.encryptionOn && !off) << id;
      }
      if (r.checked) {
        EXPECT_TRUE(w.Checked(r.checked));
      }
      if (r.encryptionOn) {
        EXPECT_EQ(w.Text(3101), r.keyAlgorithm ? std::string(r.keyAlgorithm) : c.recipientAlg);
      }
      w.Click(IDCANCEL);
    });
    EXPECT_EQ(Show(r.flags, r.withHeader, r.signer, r.recipient), 0);
  }
}

// A certificate that cannot be read shows nothing; the next call opens.
TEST(SecureSheetPages, AnUnreadableCertificateGivesMinusOneAndLeavesTheSheetFree) {
  nimbra::test::ScratchMachine machine(Language(1033));
  const std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x05};
  const KTO_BIN bad = Bin(junk);
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  EXPECT_EQ(Show(0x10, 1, &bad, nullptr), -1);
  EXPECT_EQ(Show(0x1100, 1, nullptr, &bad), -1);
  op.OnSheetPage(3108, [&](Win& w) { w.Click(IDOK); });
  EXPECT_EQ(Show(0, 1, nullptr, nullptr), 0);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

}  // namespace
