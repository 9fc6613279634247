// The certificate viewer through the test operator: the general text line by
// line (subject without cn, bank name from a test table, validation text, PC
// time read around the call), the policy button by the certificate's policy,
// the detail rows, and OK and Cancel both giving 0.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/certinfo.h>

#include <ctime>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "machine_fixture.h"
#include "test_pki.h"
#include "viewer_text.h"

namespace fs = std::filesystem;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

constexpr WORD kEnglish = 1033;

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
  ASSERT_EQ(lines.size(), 12u) << general;
  EXPECT_EQ(lines[0], "");
  EXPECT_NE(lines[1], "") << "the validation's message";
  EXPECT_EQ(lines[2], std::string(84, '.'));
  EXPECT_EQ(lines[4], "[Issued to] : hong()0003") << "no cn: the ou";
  EXPECT_EQ(lines[6], "[Issued by] : yessignCA(Test Bank)");
  EXPECT_EQ(lines[7], std::string(84, '.'));
  EXPECT_EQ(lines[9], std::string("[Validity] : from ") + info->notBefore + " to " + info->notAfter);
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
  EXPECT_EQ(byLabel.count("Registered number"), 0u) << "empty rows are left out";
}

TEST_F(ViewerSheet, OkAndCancelBothGiveZeroAndJunkGivesMinusOne) {
  auto cert = ca.Issue("/C=KR/O=yessign/CN=hong");
  KTO_BIN der{uint32_t(cert.der.size()), cert.der.data()};
  for (int button : {IDOK, IDCANCEL}) {
    op.OnSheetPage(3064, [&](Win& w) { w.Click(button); });
    EXPECT_EQ(ZRGUI_Show_Certificate(kEnglish, 0, &der, "ldap.example", 0), 0) << button;
  }
  uint8_t junk[] = {0x30, 0x01, 0x00};
  KTO_BIN bad{sizeof junk, junk};
  EXPECT_EQ(ZRGUI_Show_Certificate(kEnglish, 0, &bad, nullptr, 0), -1);
  EXPECT_EQ(ZRGUI_Show_Certificate(kEnglish, 0, nullptr, nullptr, 0), -1);
}

}  // namespace
