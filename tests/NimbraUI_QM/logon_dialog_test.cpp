// The log-on dialog through the test operator over a national store on C:
// made with openssl keys: the session cache emptied at the start and filled
// on OK only as the options and the location mask ask, the password that
// never stays in the returned record, a browser owner of the Mozilla family
// dropped (and the dialog kept on top of it), wrong passwords, and the older
// form without an address.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "free_check.h"
#include "hard_store.h"
#include "languages.h"
#include "machine_fixture.h"
#include "test_pki.h"
#include "seen_texts.h"

using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;
constexpr char kXaddr[] = "logon.example";


LRESULT CALLBACK OwnerProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, msg, wp, lp); }

class LogOnDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(nimui::test::PutHardCert(), "");
    nimui::test::PlaceLibraryInMachine(machine);
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  ~LogOnDialog() override {
    ZRQV_FreeCertKeyDerData(record);
    DeleteCacheFile("", 0);
  }

  int Run(unsigned opOption, int mask, int limit = 3, HWND owner = 0) {
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    return ZRGUI_Select_Cert_LogOnEx(kEnglish, owner, &caNode, limit, 3, nullptr, nullptr, nullptr, csp, &record,
                                     nullptr, &location, mask, opOption, 0, nullptr, nullptr, kXaddr, "", nullptr, 0,
                                     nullptr, nullptr, 0, 0);
  }
  void TypeAndOk(const char* password) {
    op.OnDialog(3016, [password](Win& w) {
      w.Type(3013, password);
      w.Click(1007);
    });
  }
  // The files of the session's cache folder (named from the address and the process id).
  size_t CacheFiles() {
    char temp[1024] = "", name[260] = "";
    GetNimbraTempPath(temp, sizeof temp);
    MakeSessionInfoEx(kXaddr, name, 1);
    const auto dir = machine.Host(std::string(temp) + "\\data\\" + name);
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }

  KTO_BIN caName{uint32_t(nimui::test::GetHardPki().caName.size()), const_cast<uint8_t*>(nimui::test::GetHardPki().caName.data())};
  CANameNode caNode{&caName, nullptr};
  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  Operator op{{.on_failure = PLAT_GTEST_FAILURE}};
  ::nimbra::test::SeenTexts boxes;
  CertKeyDerData* record = nullptr;
  int location = 0;
  char csp[256] = "";
};

// The hard disk is cached only with opOption 0x60 and a mask that names it;
// the record never keeps the password, and the next dialog empties the cache.
TEST_F(LogOnDialog, TheCacheIsFilledAsTheOptionsAskAndEmptiedAtTheNextStart) {
  struct Case {
    const char* name;
    unsigned opOption;
    int mask;
    bool cached;
  };
  const Case cases[] = {
      {"mask 0: the hard disk is not cached", 0x60, 0, false},
      {"no caching asked for", 0x20, 0x10, false},
      {"mask 0x10: the hard disk is cached", 0x60, 0x10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeAndOk(nimui::test::kHardPass);
    ASSERT_EQ(Run(c.opOption, c.mask), 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->szSubjectDN, nimui::test::GetHardPki().dn);
    EXPECT_STREQ(record->szPassword, "") << "the password leaves the dialog only through the cache";
    EXPECT_EQ(CacheFiles() > 0, c.cached);
    EXPECT_EQ(location, 0);
  }
  op.OnDialog(3016, [](Win& w) { w.Click(1017); });
  EXPECT_EQ(Run(0x60, 0x10), -1);
  EXPECT_EQ(CacheFiles(), 0u) << "the session's cache is emptied when the dialog opens";
  EXPECT_TRUE(boxes.empty());
}

TEST_F(LogOnDialog, WrongPasswordsUpToTheLimitGiveMinusThree) {
  op.OnDialog(3016, [](Win& w) {
    w.Type(3013, "wrong-one");
    w.Click(1007);
    EXPECT_EQ(w.Text(3013), "") << "a wrong password below the limit empties the field";
    w.Type(3013, "wrong-two");
    w.Click(1007);
  });
  EXPECT_EQ(Run(0x60, 0x10, 2), -3);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(CacheFiles(), 0u);
}

// A Mozilla-family browser window is not the dialog's owner, and the dialog
// stays on top of it; another owner is kept.
TEST_F(LogOnDialog, AMozillaOwnerIsDroppedAndTheDialogKeptOnTop) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = OwnerProc;
  for (const char* cls : {"MozillaWindowClass", "OtherBrowserClass"}) {
    wc.lpszClassName = cls;
    RegisterClassA(&wc);
  }
  for (const char* cls : {"MozillaWindowClass", "OtherBrowserClass"}) {
    SCOPED_TRACE(cls);
    const bool mozilla = std::strcmp(cls, "MozillaWindowClass") == 0;
    HWND browser = CreateWindowExA(0, cls, "page", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, 0, 0, 0, nullptr);
    ASSERT_TRUE(browser);
    SetForegroundWindow(browser);
    HWND owner = HWND(-1);
    bool topmost = false;
    op.OnDialog(3016, [&](Win& w) {
      owner = GetWindow(w.hwnd, GW_OWNER);
      topmost = (GetWindowLongA(w.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
      w.Click(1017);
    });
    EXPECT_EQ(Run(0, 0, 3, browser), -1);
    EXPECT_EQ(owner, mozilla ? HWND(0) : browser);
    EXPECT_EQ(topmost, mozilla);
    DestroyWindow(browser);
  }
}

// The typed password, wrong or right, is wiped wherever it was held before
// its memory is freed (field, dialog buffer, record).
TEST_F(LogOnDialog, ThePasswordIsWipedBeforeItsMemoryIsFreed) {
  static const char kWrong[] = "Wipe9Me8Now7";
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  for (const char* secret : {kWrong, nimui::test::kHardPass}) {
    SCOPED_TRACE(secret == nimui::test::kHardPass ? "the right password" : "a wrong password");
    nimbra::test::FreeChecker check(secret);
    op.OnDialog(3016, [](Win& w) {
      w.Type(3013, kWrong);
      w.Click(1007);
      w.Type(3013, nimui::test::kHardPass);
      w.Click(1007);
    });
    ASSERT_EQ(Run(0, 0), 0);
    ZRQV_FreeCertKeyDerData(record);
    record = nullptr;
    EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
    EXPECT_EQ(boxes, std::vector<std::string>{"The password does not open the private key."})
        << "the wrong password, and nothing else";
    boxes.clear();
  }
}

TEST_F(LogOnDialog, TheOlderFormWorksWithoutAnAddressAndLeavesOtherSessionsCached) {
  // Another session's cache (this address's, filled by a log-on of the new form).
  TypeAndOk(nimui::test::kHardPass);
  ASSERT_EQ(Run(0x60, 0x10), 0);
  ASSERT_GT(CacheFiles(), 0u);
  ZRQV_FreeCertKeyDerData(record);
  record = nullptr;
  op.OnDialog(3016, [&](Win& w) {
    w.Type(3013, nimui::test::kHardPass);
    w.Click(1007);
  });
  ASSERT_EQ(ZRGUI_Select_Cert_LogOn(kEnglish, 0, &caNode, 3, nullptr, nullptr, nullptr, csp, &record, nullptr,
                                    &location, 0, 0x60, 0, nullptr, nullptr),
            0);
  EXPECT_TRUE(record);
  EXPECT_GT(CacheFiles(), 0u) << "the older form has no session of its own to empty";
  EXPECT_EQ(ZRGUI_Select_Cert_LogOnEx(kEnglish, 0, nullptr, 3, 3, nullptr, nullptr, nullptr, csp, &record, nullptr,
                                      &location, 0, 0, 0, nullptr, nullptr, "", nullptr, nullptr, 0, nullptr, nullptr, 0,
                                      0),
            -7)
      << "the issuer text must be given";
}

}  // namespace
