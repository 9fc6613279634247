// The storage location dialog through the test operator: the offer and
// preselection rules as a table over mask, incoming location and card probe,
// the OK order and its codes, and the card probe over the registry's fake
// driver and a CSP configured for the card (no pcscd: the built-in card never
// answers here).
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/crypt.h>
#include <plat/registry.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "languages.h"
#include "location_dialog.h"
#include "machine_fixture.h"

using plat::testop::Operator;
using plat::testop::Win;
namespace fs = std::filesystem;

namespace {

using nimbra::test::kEnglish;
constexpr int kRadios[] = {3048, 3049, 3050, 3191, 3051, 3052, 3192, 3226};
constexpr char kEnhanced[] = "Microsoft Enhanced Cryptographic Provider v1.0";

class LocationDialog : public ::testing::Test {
 protected:
  LocationDialog() {
    // The built-in card is looked for through pcscd: none listens here.
    setenv("PCSCLITE_CSOCK_NAME", (tmp.path() / "no-pcscd.comm").c_str(), 1);
    ZRQV_SetLanguage(kEnglish);
  }
  ~LocationDialog() override {
    unsetenv("PCSCLITE_CSOCK_NAME");
    unsetenv("NIMBRA_FAKE_ZRSC_ConnectCard");
    unsetenv("NIMBRA_FAKE_ICCDRV_STORE");
  }
  void RegisterDriver() {
    fs::path to = machine.Host("C:\\Vendor\\libdrv.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_iccdrv_full.so", to, fs::copy_options::overwrite_existing);
    setenv("NIMBRA_FAKE_ICCDRV_STORE", (tmp.path() / "store.txt").c_str(), 1);
    HKEY k = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Brenmoor\\SmartCards\\Default", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const char path[] = "C:\\Vendor\\drv.dll";
    RegSetValueExA(k, "DLLPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    RegCloseKey(k);
  }
  void ConfigureCardCsp() {
    machine.PutFile("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\conf\\Torvane.cfg",
                    std::string("DefaultCSP 1\nProviderName ") + kEnhanced + "\n");
  }
  // The card in its CSP: the provider's default container opens.
  static void InsertCspCard() {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, kEnhanced, PROV_RSA_FULL, 0)) {
      ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, kEnhanced, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    }
    CryptReleaseContext(prov, 0);
  }
  // The ids of the enabled radios, in the preselection order.
  static std::string EnabledRadios(Win& w) {
    std::string out;
    for (int id : kRadios)
      if (w.Enabled(id)) out += (out.empty() ? "" : " ") + std::to_string(id);
    return out;
  }
  static int CheckedRadio(Win& w) {
    for (int id : kRadios)
      if (w.Checked(id)) return id;
    return 0;
  }

  static nimbra::test::MachineSpec Spec() {
    nimbra::test::MachineSpec s;
    s.integrity = plat::kIntegrityHigh;  // the card drivers' registry key is writable
    return s;
  }
  nimbra::test::TempDir tmp;
  nimbra::test::ScratchMachine machine{Spec()};
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

TEST_F(LocationDialog, OffersPreselectsAndReturnsByMaskLocationAndCard) {
  // No PKCS#11 provider, USB token or phone library is installed on the
  // scratch machine: 3051, 3052 and 3192 stay disabled wherever the mask has them.
  const nimui::LocationProbe all{}, csp{true, true, true}, noCard{true, false, false};
  struct Case {
    const char* name;
    nimui::LocationProbe probe;
    int mask, in;
    bool hardExcluded;
    const char* enabled;
    int preselected;
    int click;  // 0: OK on the preselection
    int result, out;
  };
  const Case cases[] = {
      {"no mask ignores the incoming location", all, 0, 2, false, "3048 3049 3050 3191", 3048, 0, 0, 0},
      {"no mask, removable chosen", all, 0, 0, false, "3048 3049 3050 3191", 3048, 3049, 0, 1},
      {"masked card location", all, 0x70, 2, false, "3048 3049 3050", 3050, 0, 0, 2},
      {"masked CSP location", all, 0x90, 3, false, "3048 3191", 3191, 0, 0, 3},
      {"location without its bit", all, 0x30, 2, false, "3048 3049", 3048, 0, 0, 0},
      {"hard disk excluded", all, 0, 0, true, "3049 3050 3191", 3049, 0, 0, 1},
      {"card not offered", noCard, 0x70, 2, false, "3048 3049", 3048, 0, 0, 0},
      {"unavailable token location", all, 0x1030, 8, false, "3048 3049", 3048, 0, 0, 0},
      {"phone service only", all, 0x2000, 9, false, "3192", 3192, -1, 0, 0},
      {"mobile signing only offers nothing", all, 0x4000, 10, false, "", 0, -1, -2, 10},
      {"CSP card without a mask stores as CSP", csp, 0, 0, false, "3048 3049 3050 3191", 3048, 3050, 0, 3},
      {"CSP card with the CSP bit", csp, 0xC0, 2, false, "3050 3191", 3050, 0, 0, 3},
      {"CSP card without the CSP bit is not offered", csp, 0x70, 2, false, "3048 3049", 3048, 0, 0, 0},
      {"cancel keeps the location", all, 0, 5, false, "3048 3049 3050 3191", 3048, IDCANCEL, -1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.preselected) {
      op.OnDialog(3048, [&](Win& w) {
        EXPECT_EQ(w.Caption(), "Certificate location");
        EXPECT_EQ(w.Text(3015), c.hardExcluded ? "Choose where the certificate is to be stored. The hard disk cannot be used."
                                               : "Choose where the certificate is to be stored.");
        EXPECT_EQ(EnabledRadios(w), c.enabled);
        EXPECT_EQ(CheckedRadio(w), c.preselected);
        if (c.click == IDCANCEL) {
          w.Click(IDCANCEL);
          return;
        }
        if (c.click > 0) w.Click(c.click);
        w.Click(IDOK);
        if (c.click < 0) {
          EXPECT_TRUE(IsWindow(w.hwnd)) << "OK on the phone service without its library stays";
          w.Click(IDCANCEL);
        }
      });
    }
    if (c.click < 0 && c.preselected) op.On([](Win& w) { return w.IsMessageBox(); }, [](Win& w) { w.Click(IDOK); });
    int location = c.in;
    EXPECT_EQ(nimui::RunLocationDialog(0, c.probe, 0, &location, c.mask, c.hardExcluded),
              c.click < 0 && c.preselected ? -1 : c.result);
    EXPECT_EQ(location, c.click < 0 && c.preselected ? c.in : c.out);
    EXPECT_EQ(op.HandlersLeft(), 0);
  }
}

TEST_F(LocationDialog, OkTakesTheCheckedRadioInOrderAndAsksWhenNoneIsChecked) {
  op.OnDialog(3048, [&](Win& w) {
    for (int id : kRadios) SendMessageA(w.Item(id), BM_SETCHECK, BST_UNCHECKED, 0);
    w.Click(IDOK);
    ASSERT_TRUE(IsWindow(w.hwnd));
    // Two checked (not through the group): the hard disk comes first.
    SendMessageA(w.Item(3191), BM_SETCHECK, BST_CHECKED, 0);
    SendMessageA(w.Item(3049), BM_SETCHECK, BST_CHECKED, 0);
    w.Click(IDOK);
  });
  op.OnMessageBox("Choose a storage location.", [](Win& w) {
    EXPECT_EQ(w.Caption(), "Error");
    w.Click(IDOK);
  });
  int location = 0;
  EXPECT_EQ(nimui::RunLocationDialog(0, {}, 0, &location, 0, false), 0);
  EXPECT_EQ(location, 1);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

// The keyboard chooses as the mouse does: the arrow keys go from radio to
// radio (over the frames of the storage-token and phone groups), checking
// each, and OK takes the one reached.
TEST_F(LocationDialog, TheArrowKeysChooseTheLocationAsAClickDoes) {
  op.OnDialog(3048, [&](Win& w) {
    ASSERT_EQ(w.FocusId(), 3048);
    for (int next : {3049, 3050, 3191}) {
      w.Key(VK_DOWN);
      EXPECT_EQ(w.FocusId(), next);
      EXPECT_EQ(CheckedRadio(w), next);
    }
    w.Key(VK_RETURN);
  });
  int location = 0;
  EXPECT_EQ(nimui::RunLocationDialog(0, {}, 0, &location, 0, false), 0);
  EXPECT_EQ(location, 3);
  EXPECT_EQ(op.HandlersLeft(), 0);
}

TEST_F(LocationDialog, ModeOneOffersTheCardOnlyThroughTheRegistryDriver) {
  // No driver: nothing but the hard disk, so no dialog (an unhandled one fails).
  int location = 2;
  EXPECT_EQ(ZRGUI_Location(kEnglish, 0, 1, &location), 0);
  EXPECT_EQ(location, 0);

  RegisterDriver();
  setenv("NIMBRA_FAKE_ZRSC_ConnectCard", "-3", 1);
  location = 2;
  EXPECT_EQ(ZRGUI_LocationEx(kEnglish, 0, 1, &location, 0x70, nullptr, nullptr), 0) << "the driver reaches no card";
  EXPECT_EQ(location, 0);

  setenv("NIMBRA_FAKE_ZRSC_ConnectCard", "0", 1);
  op.OnDialog(3048, [&](Win& w) {
    EXPECT_EQ(EnabledRadios(w), "3048 3050") << "no removable disk in mode 1";
    EXPECT_EQ(CheckedRadio(w), 3050);
    w.Click(IDOK);
  });
  location = 2;
  EXPECT_EQ(ZRGUI_LocationEx(kEnglish, 0, 1, &location, 0xE70, nullptr, nullptr), 0);
  EXPECT_EQ(location, 2);
}

TEST_F(LocationDialog, OtherModesFallBackToTheCardsCsp) {
  struct Case {
    const char* name;
    bool driver, csp, cardInCsp;
    const char* providers;
    const char* enabled;
    int out;  // after OK on the card (or on the first offered medium)
  };
  // In this order each case only adds to the machine: the driver comes last
  // and wins over the configured CSP.
  const Case cases[] = {
      {"no driver, no card, no CSP", false, false, false, nullptr, "3048 3049 3191", 0},
      {"the card's CSP without its card", false, true, false, nullptr, "3048 3049 3191", 0},
      {"the card's configured CSP", false, true, true, nullptr, "3048 3049 3050 3191", 3},
      {"a CSP the page does not allow", false, true, true, "Nobody CSP", "3048 3049 3191", 0},
      {"the driver's card", true, true, true, nullptr, "3048 3049 3050 3191", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.driver) RegisterDriver();
    if (c.csp) ConfigureCardCsp();
    if (c.cardInCsp) InsertCspCard();
    op.OnDialog(3048, [&](Win& w) {
      EXPECT_EQ(EnabledRadios(w), c.enabled);
      if (w.Enabled(3050)) w.Click(3050);
      w.Click(IDOK);
    });
    int location = 0;
    EXPECT_EQ(ZRGUI_LocationEx2(kEnglish, 0, 0, &location, 0, "ignored", c.providers, 0), 0);
    EXPECT_EQ(location, c.out);
    EXPECT_EQ(op.HandlersLeft(), 0);
  }
}

TEST_F(LocationDialog, ExcludedHardDiskAndNullLocation) {
  op.OnDialog(3048, [&](Win& w) {
    EXPECT_FALSE(w.Enabled(3048));
    EXPECT_EQ(CheckedRadio(w), 3049);
    w.Click(IDOK);
  });
  int location = 0;
  EXPECT_EQ(ZRGUI_LocationEx2(kEnglish, 0, 0, &location, 0, nullptr, nullptr, 1), 0);
  EXPECT_EQ(location, 1);
  EXPECT_EQ(ZRGUI_LocationEx2(kEnglish, 0, 0, nullptr, 0, nullptr, nullptr, 0), -1);
}

}  // namespace
