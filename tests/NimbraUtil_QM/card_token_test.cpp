// Card and token presence: CheckPCSC through the registered card driver double
// and through a real pcscd with our card emulator; ZRQV_IsUSBTokenAvailable
// through the memory token's driver double.
#include <NimbraUtil_QM.h>
#include <QVSmartCard_QM.h>
#include <gtest/gtest.h>
#include <plat/registry.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cards.h"
#include "fake_calls.h"
#include "machine_fixture.h"
#include "pcsc_rig.h"
#include "token_fixture.h"

namespace {

namespace fs = std::filesystem;

class CardPresence : public ::testing::Test {
 protected:
  CardPresence() : machine(Spec()) {
    zrsc_test::UsePrivatePcscd();
    setenv("NIMBRA_FAKE_LOG", log.c_str(), 1);
  }
  ~CardPresence() override {
    ZRSC_DisconnectCard2();
    for (const char* v : {"NIMBRA_FAKE_LOG", "NIMBRA_FAKE_ZRSC_ConnectCard"}) unsetenv(v);
  }
  static nimbra::test::MachineSpec Spec() {
    nimbra::test::MachineSpec s;
    s.integrity = plat::kIntegrityHigh;
    return s;
  }
  // The card driver double as the registry's Default driver.
  void RegisterDriver() {
    fs::path to = machine.Host("C:\\Vendor\\libdrv.so");
    fs::create_directories(to.parent_path());
    fs::copy_file(nimbra::test::BuildFakesDir() / "libfake_iccdrv_full.so", to, fs::copy_options::overwrite_existing);
    HKEY k = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Brenmoor\\SmartCards\\Default", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const char path[] = "C:\\Vendor\\drv.dll";
    RegSetValueExA(k, "DLLPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    RegCloseKey(k);
  }
  std::string Calls() const { return nimbra::test::CallLog(log); }
  nimbra::test::ScratchMachine machine;
  nimbra::test::TempDir tmp;
  fs::path log = tmp.path() / "calls.log";
};

TEST_F(CardPresence, TheRegisteredDriverAnswersFirst) {
  RegisterDriver();
  setenv("NIMBRA_FAKE_ZRSC_ConnectCard", "0", 1);
  EXPECT_EQ(CheckPCSC(), 0);
  EXPECT_NE(Calls().find("ZRSC_ConnectCard"), std::string::npos);
  // The driver reaches no card and no reader has one either.
  setenv("NIMBRA_FAKE_ZRSC_ConnectCard", "-1", 1);
  zrsc_test::PcscRig rig;
  ASSERT_TRUE(rig.Start("", 0)) << rig.dir();
  EXPECT_EQ(CheckPCSC(), -1);
}

TEST_F(CardPresence, ACardInAReaderOfPcscd) {
  zrsc_test::PcscRig rig;
  zrsc_test::PkiCard card;  // a card with the PKI applet in reader 0
  ASSERT_TRUE(rig.Start(card.Config(), 1)) << rig.dir();
  EXPECT_EQ(CheckPCSC(), 0);
  ASSERT_TRUE(rig.Pull(0));
  EXPECT_EQ(CheckPCSC(), -1);
}

class TokenPresence : public usbtest::TokenMachine {};

TEST_F(TokenPresence, EachKindAsksItsProbes) {
  for (int kind : {0, 6, 7}) EXPECT_EQ(ZRQV_IsUSBTokenAvailable(kind), -1) << kind;
  PlaceDriver();
  PlaceDoubles();
  Blank();
  EXPECT_EQ(ZRQV_IsUSBTokenAvailable(6), 0);
  EXPECT_EQ(ZRQV_IsUSBTokenAvailable(0), 0);
  EXPECT_EQ(ZRQV_IsUSBTokenAvailable(7), -1);  // the bank token's probes only
  Script("KOOKUSB_NOT_READY", "1");
  EXPECT_EQ(ZRQV_IsUSBTokenAvailable(6), -1);
}

}  // namespace
