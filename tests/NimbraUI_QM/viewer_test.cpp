// The certificate viewer through the test operator: the general text line by
// line (subject without cn, bank name from a test table, validation text, PC
// time read around the call), the policy button by the certificate's policy,
// the detail rows, OK and Cancel both giving 0, the header picture by
// validation kind and language, and the policy address reaching the browser
// only as a web address.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/gdi.h>
#include <plat/text.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "child_process.h"
#include "frame.h"
#include "golden.h"
#include "languages.h"
#include "machine_fixture.h"
#include "test_pki.h"
#include "viewer_text.h"

namespace fs = std::filesystem;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find("\r\n", at)) != std::string::npos; at = nl + 2) out.push_back(text.substr(at, nl - at));
  out.push_back(text.substr(at));
  return out;
}

class ViewerSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok()) << ca.error();
    char pf[1024] = "";
    GetProgramFilesDir(pf);
    fs::path table = machine.Host(std::string(pf) + "\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\BankCode.tbl");
    fs::create_directories(table.parent_path());
    std::ofstream(table, std::ios::binary) << "[0003]\r\nname=Test Bank\r\n";
  }
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  nimbra::test::TestCa ca{tmp.path() / "ca", "/C=KR/O=yessign/OU=AccreditedCA/CN=yessignCA"};
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(ViewerSheet, GeneralTextLineByLineAndDetailRows) {
  auto cert = ca.Issue("/C=KR/O=yessign/OU=hong()0003", {.policies = {"1.2.410.200004.5.2.1.2"}});
  ASSERT_FALSE(cert.der.empty());
  auto info = std::make_unique<KTO_CERT_INFO>();
  ASSERT_EQ(KTO_ExtractCertInfo(0, nullptr, cert.der.data(), int(cert.der.size()), 1, info.get()), 0);
  std::string general;
  bool policyButton = true;
  op.OnSheetPage(3064, [&](Win& w) {
    general = w.Text(3071);
    policyButton = w.Enabled(3100);
    EXPECT_EQ(w.SheetTabs(), (std::vector<std::string>{"General", "Details"}));
    w.ClickTab(1);
  });
  plat::testop::Win::ListData rows;
  op.OnSheetPage(3065, [&](Win& w) {
    rows = w.ReadList(3038);
    w.Click(IDCANCEL);
  });
  KTO_BIN der{uint32_t(cert.der.size()), cert.der.data()};
  const std::time_t before = std::time(nullptr);
  EXPECT_EQ(ZRGUI_Show_Certificate(kEnglish, 0, &der, nullptr, 0), 0);
  const std::time_t after = std::time(nullptr);

  auto lines = Lines(general);
  ASSERT_EQ(lines.size(), 14u) << general;
  EXPECT_EQ(lines[0], "");
  EXPECT_NE(lines[1], "") << "the validation's message";
  EXPECT_EQ(lines[2], std::string(84, '.'));
  EXPECT_EQ(lines[4], "[Issued to] : hong()0003") << "no cn: the ou";
  EXPECT_EQ(lines[6], "[Issued by] : yessignCA(Test Bank)");
  EXPECT_EQ(lines[7], std::string(84, '.'));
  // The validity in the PC time's zone, as the last line says.
  EXPECT_EQ(lines[9], "[Validity] : from " + nimui::KoreanTimeOf(info->notBefore) + " to " +
                          nimui::KoreanTimeOf(info->notAfter));
  EXPECT_NE(nimui::KoreanTimeOf(info->notBefore), info->notBefore);
  EXPECT_EQ(lines[13], "(All times are Korea Standard Time, UTC+9.)");
  const std::string pcTime = lines[11];
  // The sheet reads the clock while it is built, somewhere between the two
  // reads around the call (seconds apart on a loaded machine); the fixed-width
  // text orders as the times do.
  const std::string prefix = "[PC Time] : ";
  ASSERT_EQ(pcTime.compare(0, prefix.size(), prefix), 0) << pcTime;
  const std::string shown = pcTime.substr(prefix.size());
  EXPECT_GE(shown, nimui::PcTimeText(before)) << pcTime;
  EXPECT_LE(shown, nimui::PcTimeText(after)) << pcTime;
  EXPECT_FALSE(policyButton) << "no user notice and no CPS address";

  ASSERT_GE(rows.headers.size(), 2u);
  EXPECT_EQ(rows.headers[0], "Field");
  std::map<std::string, std::string> byLabel;
  for (const auto& r : rows.rows)
    if (r.cells.size() >= 2) byLabel[r.cells[0]] = r.cells[1];
  EXPECT_EQ(byLabel["Version"], "3");
  EXPECT_EQ(byLabel["Serial number"], info->serial);
  EXPECT_EQ(byLabel["Subject"], info->subjectDN);
  EXPECT_EQ(byLabel["Issuer"], info->issuerDN);
  EXPECT_EQ(byLabel["Certificate policies"], "1.2.410.200004.5.2.1.2");
  // The validity in the general page's zone, which the row names.
  EXPECT_EQ(byLabel["Valid from"], nimui::KoreanTimeOf(info->notBefore) + " (KST, UTC+9)");
  EXPECT_EQ(byLabel["Valid to"], nimui::KoreanTimeOf(info->notAfter) + " (KST, UTC+9)");
  EXPECT_EQ(byLabel.count("Registered number"), 0u) << "empty rows are left out";
}

TEST_F(ViewerSheet, OkAndCancelBothGiveZeroAndJunkGivesMinusOne) {
  auto cert = ca.Issue("/C=KR/O=yessign/CN=hong");
  KTO_BIN der{uint32_t(cert.der.size()), cert.der.data()};
  for (int button : {IDOK, IDCANCEL}) {
    op.OnSheetPage(3064, [&](Win& w) { w.ClickTab(1); });
    op.OnSheetPage(3065, [&](Win& w) {
      EXPECT_EQ(w.ReadList(3038).rows.at(0).image, 0);
      w.Click(button);
    });
    EXPECT_EQ(ZRGUI_Show_Certificate(kEnglish, 0, &der, "ldap.example", 0), 0) << button;
  }
  uint8_t junk[] = {0x30, 0x01, 0x00};
  KTO_BIN bad{sizeof junk, junk};
  EXPECT_EQ(ZRGUI_Show_Certificate(kEnglish, 0, &bad, nullptr, 0), -1);
  EXPECT_EQ(ZRGUI_Show_Certificate(kEnglish, 0, nullptr, nullptr, 0), -1);
}

}  // namespace

namespace {

// The validation kind the viewer finds for a certificate, asked the same way.
int KindOf(const nimbra::test::IssuedCert& c) {
  tarvok::OwnedPdu<KTO_Certificate> decoded;
  if (tarvok::DecodePdu(c.der, KTO_PDU_CERTIFICATE, decoded) != 0) return -99;
  char* storage = ZRQV_Get_CertStorage_Root();
  char* npki = ZRQV_Get_NPKI_Root();
  char text[1024] = "";
  int kind = VerifyViewedCertificate(storage, npki, decoded.get(), nullptr, 0, text);
  ZRQV_Free(storage);
  ZRQV_Free(npki);
  return kind;
}

// The header is drawn at (10, 15) of the general page: its emblem (the disc
// around 22, 22 of the picture; 22, 8 is clear of the sign) in the kind's colour, its purple ground left out, and a
// double rule (rows 34 and 38) in Korean where other languages have one (36).
TEST_F(ViewerSheet, HeaderPictureByKindAndLanguageAndNoCaretInTheText) {
  const auto untrusted = ca.Issue("/C=KR/O=yessign/CN=hong");
  const auto expired = ca.Issue("/C=KR/O=yessign/CN=kim", {.startdate = "200101000000Z", .enddate = "200201000000Z"});
  ASSERT_FALSE(untrusted.der.empty());
  ASSERT_FALSE(expired.der.empty());
  const std::map<int, COLORREF> emblem = {{0, RGB(0x20, 0x90, 0x40)}, {1, RGB(0xE0, 0xA0, 0x10)}};
  const COLORREF error = RGB(0xC8, 0x28, 0x28);
  for (const auto* cert : {&untrusted, &expired}) {
    const int kind = KindOf(*cert);
    const COLORREF colour = emblem.count(kind) ? emblem.at(kind) : error;
    for (WORD language : {WORD(1042), kEnglish}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", language " + std::to_string(language));
      op.OnSheetPage(3064, [&](Win& w) {
        HWND page = GetParent(w.Item(3071));
        EXPECT_EQ(plat::testop::ClientPixel(page, 10 + 22, 15 + 8), colour);
        EXPECT_NE(plat::testop::ClientPixel(page, 10 + 1, 15 + 1), RGB(128, 0, 128)) << "the ground is left out";
        const bool korean = language == 1042;
        EXPECT_EQ(plat::testop::ClientPixel(page, 10 + 100, 15 + 38) == colour, korean);
        EXPECT_EQ(plat::testop::ClientPixel(page, 10 + 100, 15 + 36) == colour, !korean);
        EXPECT_EQ(w.FocusId(), 3072) << "the hidden control holds the focus";
        EXPECT_FALSE(w.Visible(3072));
        w.Click(IDOK);
      });
      KTO_BIN der{uint32_t(cert->der.size()), const_cast<uint8_t*>(cert->der.data())};
      EXPECT_EQ(ZRGUI_Show_Certificate(language, 0, &der, nullptr, 0), 0);
    }
  }
}

// The header carries the verdict's own text beside its emblem, in the page's
// language: the ink right of the emblem, above the rule, starts where the text
// does and spans what the text measures in the bold of the page's font.
TEST_F(ViewerSheet, HeaderShowsTheVerdictsTextBesideItsEmblem) {
  const auto untrusted = ca.Issue("/C=KR/O=yessign/CN=hong");
  ASSERT_FALSE(untrusted.der.empty());
  for (WORD language : {WORD(1042), kEnglish}) {
    SCOPED_TRACE(language);
    std::string verdict;
    int inkFrom = -1, inkTo = -1, measured = 0;
    op.OnSheetPage(3064, [&](Win& w) {
      verdict = Lines(w.Text(3071)).at(1);
      HWND page = GetParent(w.Item(3071));
      const COLORREF ground = plat::testop::ClientPixel(page, 10 + 50, 15 + 1);
      for (int x = 10 + 46; x < 10 + 360; ++x)
        for (int y = 15 + 2; y < 15 + 32; ++y)
          if (plat::testop::ClientPixel(page, x, y) != ground) {
            if (inkFrom < 0) inkFrom = x;
            inkTo = x;
          }
      LOGFONTA lf{};
      GetObjectA(HFONT(SendMessageA(w.Item(1008), WM_GETFONT, 0, 0)), sizeof lf, &lf);
      lf.lfWeight = FW_BOLD;
      HFONT bold = CreateFontIndirectA(&lf);
      HDC dc = GetDC(page);
      HGDIOBJ old = SelectObject(dc, bold);
      SIZE size{};
      GetTextExtentPoint32A(dc, verdict.c_str(), int(verdict.size()), &size);
      measured = size.cx;
      SelectObject(dc, old);
      ReleaseDC(page, dc);
      DeleteObject(bold);
      w.Click(IDOK);
    });
    KTO_BIN der{uint32_t(untrusted.der.size()), const_cast<uint8_t*>(untrusted.der.data())};
    EXPECT_EQ(ZRGUI_Show_Certificate(language, 0, &der, nullptr, 0), 0);
    char expected[1024] = "";
    ZRQV_LoadString(language, 0, 20154, 0, expected, sizeof expected);  // its CA is not stored
    EXPECT_EQ(verdict, expected);
    ASSERT_GT(measured, 60) << verdict;
    EXPECT_NEAR(inkFrom, 10 + 50, 2) << "the text starts right of the emblem";
    EXPECT_NEAR(inkTo - inkFrom + 1, measured, 3) << "the ink spans the verdict's text";
  }
}

// The clock line's label and the zone note in Korean on the Korean page.
TEST_F(ViewerSheet, TheKoreanPageLabelsItsClockInKorean) {
  auto cert = ca.Issue("/C=KR/O=yessign/CN=kim");
  ASSERT_FALSE(cert.der.empty());
  std::string general;
  op.OnSheetPage(3064, [&](Win& w) {
    general = w.Text(3071);
    w.Click(IDOK);
  });
  KTO_BIN der{uint32_t(cert.der.size()), cert.der.data()};
  EXPECT_EQ(ZRGUI_Show_Certificate(1042, 0, &der, nullptr, 0), 0);
  const auto lines = Lines(general);
  ASSERT_EQ(lines.size(), 14u) << general;
  EXPECT_EQ(lines[11].rfind("[" + plat::Utf8ToAnsi("PC 시간") + "] : ", 0), 0u) << lines[11];
  EXPECT_EQ(lines[13], plat::Utf8ToAnsi("(시간은 모두 한국 표준시입니다.)"));
  EXPECT_EQ(general.find("PC Time"), std::string::npos);
}

// The policy button with the certificate's CPS address and user notice: the
// notice dialog only when there is a notice, and the browser (the shell's
// opener, recording here) only for http and https addresses.
TEST_F(ViewerSheet, PolicyButtonOpensOnlyWebAddressesDirectlyOrThroughTheNotice) {
  machine.config().shell_opener = (nimbra::test::BuildBinDir() / "shell_recorder").string();
  machine.Apply();
  struct Case {
    const char* name;
    const char* notice;  // empty: none
    const char* cps;
    bool opened;
  };
  // Refused addresses first: each case records into a file of its own, and a
  // refused one must still be absent once the later ones have arrived.
  const Case cases[] = {
      {"script address, no notice", "", "javascript:alert(1)", false},
      {"file address through the notice", "Issued under the policy.", "file:///C:/Windows/win.ini", false},
      {"web address, no notice: direct", "", "https://cps.example.test/cps.html", true},
      {"web address through the notice", "Issued under the policy.", "http://cps.example.test/notice", true},
  };
  std::vector<fs::path> refused;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string policy = "certificatePolicies = ia5org,@pol\n[pol]\npolicyIdentifier = 1.2.410.200004.5.2.1.2\n"
                         "CPS.1 = \"" + std::string(c.cps) + "\"\n";
    if (*c.notice) policy += "userNotice.1 = @notice\n[notice]\nexplicitText = \"" + std::string(c.notice) + "\"\n";
    auto cert = ca.Issue("/C=KR/O=yessign/CN=policy" + std::to_string(++n), {.extensions = {policy}});
    ASSERT_FALSE(cert.der.empty()) << ca.error();
    const fs::path record = tmp.path() / ("record" + std::to_string(n));
    setenv("NIMBRA_FAKE_SHELL_RECORD", record.c_str(), 1);
    bool noticeShown = false;
    op.OnSheetPage(3064, [&](Win& w) {
      EXPECT_TRUE(w.Enabled(3100));
      w.Click(3100);
      w.Click(IDOK);
    });
    if (*c.notice)
      op.OnDialog(3102, [&](Win& w) {
        noticeShown = true;
        EXPECT_EQ(w.Text(3104), c.notice);
        EXPECT_TRUE(w.Click(3102));
        w.Click(IDOK);
      });
    KTO_BIN der{uint32_t(cert.der.size()), cert.der.data()};
    EXPECT_EQ(ZRGUI_Show_Certificate(kEnglish, 0, &der, nullptr, 0), 0);
    unsetenv("NIMBRA_FAKE_SHELL_RECORD");
    EXPECT_EQ(noticeShown, *c.notice != 0);
    if (!c.opened) {
      refused.push_back(record);
      continue;
    }
    ASSERT_TRUE(nimbra::test::WaitUntil([&] { return fs::exists(record); }, std::chrono::seconds(60)));
    std::ifstream in(record, std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(all.find(std::string(1, '\0') + c.cps + '\0'), std::string::npos) << "the address as one argument";
  }
  for (const fs::path& r : refused) EXPECT_FALSE(fs::exists(r)) << r;
}

}  // namespace

namespace {

// The two pages in Korean. What differs from run to run is set to fixed text
// before each picture: the clock's line, and the detail values that come from
// the run's fresh keys.
TEST_F(ViewerSheet, TheKoreanPagesLookAsKept) {
  auto cert = ca.Issue("/C=KR/O=yessign/OU=personal4IB/CN=hong()0003",
                       {.startdate = "200101000000Z", .enddate = "210101000000Z", .serial = "1A2B3C"});
  ASSERT_FALSE(cert.der.empty()) << ca.error();
  op.OnSheetPage(3064, [&](Win& w) {
    HWND text = w.Item(3071);
    char buf[4096] = "";
    GetWindowTextA(text, buf, sizeof buf);
    std::string general = buf;
    const std::string label = "[" + nimui::PcTimeLabel(true) + "] : ";
    const size_t at = general.find(label);
    ASSERT_NE(at, std::string::npos) << general;
    SetWindowTextA(text, general.replace(at + label.size(), 19, "2026-06-16 05:30:00").c_str());
    nimui::test::ExpectLooksAsKept(w, tmp.path(), "viewer_3064.png");
    w.ClickTab(1);
  });
  op.OnSheetPage(3065, [&](Win& w) {
    HWND list = w.Item(3038);
    const auto rows = w.ReadList(3038);
    const std::string varying[] = {nimui::UiText(1257), nimui::UiText(1258), nimui::UiText(1265)};
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      if (std::find(std::begin(varying), std::end(varying), rows.rows[i].cells[0]) == std::end(varying)) continue;
      std::string fixed = "00 11 22 33 44 55 66 77 88 99";
      LVITEMA sub{};
      sub.iSubItem = 1;
      sub.pszText = fixed.data();
      SendMessageA(list, LVM_SETITEMTEXTA, WPARAM(i), LPARAM(&sub));
    }
    w.ClickRow(3038, 0);
    nimui::test::ExpectLooksAsKept(w, tmp.path(), "viewer_3065.png");
    w.Click(IDOK);
  });
  KTO_BIN der{uint32_t(cert.der.size()), cert.der.data()};
  EXPECT_EQ(ZRGUI_Show_Certificate(1042, 0, &der, nullptr, 0), 0);
}

}  // namespace
