// The fixture of the card suites: a throwaway machine (icReader.inf lives in
// it), a pcsc rig, and the library's connection closed and PIN cleared after
// every test.
#pragma once
#include <gtest/gtest.h>

#include <QVSmartCard_QM.h>

#include <memory>
#include <string>
#include <vector>

#include "cards.h"
#include "machine_fixture.h"
#include "pcsc_rig.h"

namespace zrsc_test {

class CardTest : public ::testing::Test {
 protected:
  CardTest() : machine_(Spec()) {
    UsePrivatePcscd();
    // The product's folders, as its installation leaves them.
    machine_.Host("C:\\Program Files\\Brenmoor\\TarvokWeb\\ActiveX\\temp\\icReader.inf");
  }
  void TearDown() override {
    ZRSC_DisconnectCard();
    ZRSC_SetPassword("");
  }
  static nimbra::test::MachineSpec Spec() {
    nimbra::test::MachineSpec s;
    s.integrity = 0x3000;  // high: icReader.inf under Program Files is writable
    return s;
  }
  // Starts a rig with the given readers and card descriptions.
  PcscRig& Rig(const std::string& config, int cards, std::vector<std::string> names = {"Virtual Reader"}) {
    rig_ = std::make_unique<PcscRig>(std::move(names));
    EXPECT_TRUE(rig_->Start(config, cards)) << "pcscd and the card emulator did not start (see " << rig_->dir() << ")";
    return *rig_;
  }
  // One PKI card in reader 0, connected.
  PcscRig& Connected(const PkiCard& card, const std::string& pin = "1234") {
    PcscRig& r = Rig(card.Config(), 1);
    EXPECT_EQ(ZRSC_ConnectCard(), 0);
    EXPECT_EQ(ZRSC_SetPassword(pin.c_str()), 0);
    r.ClearTrace();
    return r;
  }

  nimbra::test::ScratchMachine machine_;
  std::unique_ptr<PcscRig> rig_;
};

// Reads the NPKI signing set; empty blobs when the read fails.
struct SetRead {
  int rc = 0;
  Blob cert, key, random;
  bool random_read = false;
};
SetRead ReadNpki(bool with_random = true);
SetRead ReadWith(int (*fn)(int, unsigned char**, int*, unsigned char**, int*, unsigned char**, int*), bool with_random);

// The APDUs of a trace whose first bytes (hex) are the given prefix.
std::vector<std::string> WithPrefix(const std::vector<std::string>& apdus, const std::string& prefix);

}  // namespace zrsc_test
