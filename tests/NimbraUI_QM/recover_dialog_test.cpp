// The recovery dialog through the test operator over node lists built here
// from openssl certificates: the table (a node without key and an unreadable
// certificate left out), the targets the offer enables, the hard-disk and
// removable-disk OK paths, and the card password dialog's checks.
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/test_operator.h>
#include <plat/user.h>
#include <tarvok/bin.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "free_check.h"
#include "languages.h"
#include "machine_fixture.h"
#include "recover_dialog.h"
#include "test_pki.h"
#include "seen_texts.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using plat::testop::Operator;
using plat::testop::Win;

using nimbra::test::kEnglish;
constexpr char kPass[] = "Recover-Pass12";
constexpr int kNewPassword = 3011;

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

struct Pki {
  nimbra::test::TempDir tmp;
  std::unique_ptr<nimbra::test::TestCa> ca;
  nimbra::test::IssuedCert first, second, keyless;
  Bytes key1, key2;
  std::string error;
};

const Pki& GetPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    p->ca = std::make_unique<nimbra::test::TestCa>(p->tmp.path() / "ca", "/C=KR/O=yessign/CN=yessignCA Class 1");
    if (!p->ca->ok()) return p->error = p->ca->error(), p;
    p->first = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=first");
    p->second = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=second");
    p->keyless = p->ca->Issue("/C=KR/O=yessign/OU=personal4IB/CN=keyless");
    p->key1 = nimbra::test::ReadBytes(p->first.key_pem);
    p->key2 = nimbra::test::ReadBytes(p->second.key_pem);
    if (p->first.der.empty() || p->key1.empty()) p->error = "openssl could not make the certificates";
    return p;
  }();
  return *pki;
}

KTO_BIN Bin(const Bytes& b) { return KTO_BIN{uint32_t(b.size()), const_cast<uint8_t*>(b.data())}; }

class RecoverDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    const Pki& p = GetPki();
    ASSERT_EQ(p.error, "");
    ZRQV_SetLanguage(kEnglish);
    // first; keyless (no key pointer); garbage (not a certificate); second.
    certs = {Bin(p.first.der), Bin(p.keyless.der), Bin(garbage), Bin(p.second.der)};
    keys = {Bin(p.key1), Bin(p.key1), Bin(p.key1), Bin(p.key2)};
    for (int i = 3; i >= 0; --i)
      nodes[i] = {&certs[i], i == 1 ? nullptr : &keys[i], i < 3 ? &nodes[i + 1] : nullptr};
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  ~RecoverDialog() override {
    KTO_BIN_Reset(&certOut);
    KTO_BIN_Reset(&keyOut);
  }

  int Run(unsigned offer = 0) {
    return ZRGUI_Select_Cert_Recover(kEnglish, 0, 0, &target, offer, "", nodes, &certOut, &keyOut, password, drive,
                                     pin);
  }
  static Bytes Of(const KTO_BIN& b) { return b.data ? Bytes(b.data, b.data + b.length) : Bytes{}; }

  nimbra::test::ScratchMachine machine{
      nimbra::test::MachineSpec{.os = nimbra::test::MachineSpec::Os::Win7, .integrity = plat::kIntegrityHigh}};
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x01};
  std::vector<KTO_BIN> certs, keys;
  RecoveredCertNode nodes[4] = {};
  ::nimbra::test::SeenTexts boxes;
  KTO_BIN certOut{}, keyOut{};
  int target = 0;
  char password[128] = "", drive[16] = "", pin[16] = "";
};

TEST_F(RecoverDialog, ListsNodesWithKeysAndCancelWritesTheTargetBack) {
  Win::ListData list;
  op.OnDialog(nimui::kRecoverDialog, [&](Win& w) {
    list = w.ReadList(3024);
    EXPECT_TRUE(w.Checked(3049));
    w.Click(3048);
    w.Click(IDCANCEL);
  });
  target = 1;
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(target, 0);
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_EQ(list.selected, 0);
  EXPECT_EQ(list.widths, (std::vector<int>{95, 0, 78, 75, 80, 0, 0, 0, 0}));
  EXPECT_EQ(list.rows[0].cells[2], "first");
  EXPECT_EQ(list.rows[1].cells[2], "second");
  EXPECT_NE(list.rows[1].cells[8], "");
  EXPECT_EQ(certOut.data, nullptr);
  EXPECT_EQ(keyOut.data, nullptr);
}

// The offer bits leave only their targets (the storage-token menu adds the
// IC card unless bit 28 takes its cloud item away); none: -8.
TEST_F(RecoverDialog, OfferEnablesTargets) {
  struct Case {
    unsigned offer;
    int target;
    std::vector<int> enabled, disabled;
  } cases[] = {
      {0, 0, {3048, 3049, 3050}, {}},
      {1, 1, {3049, 3050, 3214}, {3048}},
      {0x10 | 0x10000000, 0, {3048}, {3049, 3050}},
      {0x40 | 0x80 | 0x10000000, 2, {3050}, {3048, 3049}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    op.OnDialog(nimui::kRecoverDialog, [&](Win& w) {
      for (int id : c.enabled) EXPECT_TRUE(w.Enabled(id)) << id;
      for (int id : c.disabled) EXPECT_FALSE(w.Enabled(id)) << id;
      w.Click(IDCANCEL);
    });
    target = c.target;
    EXPECT_EQ(Run(c.offer), -1);
    EXPECT_EQ(target, c.target);
  }
  target = 0;
  EXPECT_EQ(Run(0x10000000), -8);
}

// The pictures under the target radios take no click, so Tab passes them:
// from the ticked radio it reaches OK.
TEST_F(RecoverDialog, TabFromTheTargetRadioPassesThePicturesToOk) {
  op.OnDialog(nimui::kRecoverDialog, [&](Win& w) {
    SetFocus(w.Item(3048));
    w.Key(VK_TAB);
    EXPECT_EQ(w.FocusId(), IDOK);
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(Run(), -1);
}

// Hard disk: a cancelled password prompt stays with 20106; the typed
// password, the chosen certificate and its key come out on OK.
TEST_F(RecoverDialog, HardDiskTargetHandsOutTheChosenPairAndPassword) {
  const Pki& p = GetPki();
  int prompts = 0;
  op.OnDialog(nimui::kRecoverDialog, [&](Win& w) {
    w.ClickRow(3024, 1);
    w.Click(IDOK);
    EXPECT_EQ(w.Text(3015), T(20106));
    w.Click(IDOK);
  });
  op.OnDialog(kNewPassword, [&](Win& w) {
    if (++prompts == 1) return void(w.Click(IDCANCEL));
    w.Type(3013, kPass);
    w.Type(3014, kPass);
    w.Click(IDOK);
  }, 2);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(prompts, 2);
  EXPECT_EQ(Of(certOut), p.second.der);
  EXPECT_EQ(Of(keyOut), p.key2);
  EXPECT_STREQ(password, kPass);
  EXPECT_STREQ(drive, "");
  EXPECT_EQ(target, 0);
  EXPECT_TRUE(boxes.empty());
}

// The chosen pair cannot be copied out (its key buffer claims more than a
// buffer may hold): the export answers a failure of its own, hands out no
// half pair, and wipes the password it had already taken.
TEST_F(RecoverDialog, APairThatCannotBeCopiedOutIsAFailureWithNothingHandedOut) {
  keys[3].length = UINT32_MAX;
  op.OnDialog(nimui::kRecoverDialog, [&](Win& w) {
    w.ClickRow(3024, 1);
    w.Click(IDOK);
  });
  op.OnDialog(kNewPassword, [&](Win& w) {
    w.Type(3013, kPass);
    w.Type(3014, kPass);
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), -9);
  EXPECT_EQ(certOut.data, nullptr);
  EXPECT_EQ(certOut.length, 0u);
  EXPECT_EQ(keyOut.data, nullptr);
  EXPECT_STREQ(password, "");
  EXPECT_EQ(0, op.HandlersLeft());
}

// A row that names no recovered entry (its serial changed under it) recovers
// nothing, and nothing is asked for it first: the card target would have
// changed the card key's password at that step.
TEST_F(RecoverDialog, ARowWithoutAnEntryAsksNothing) {
  int prompts = 0;
  op.OnDialog(nimui::kRecoverDialog, [&](Win& w) {
    w.ClickRow(3024, 1);
    char serial[] = "00";
    LVITEMA item{};
    item.iSubItem = 8;
    item.pszText = serial;
    SendMessageA(w.Item(3024), LVM_SETITEMTEXTA, 1, LPARAM(&item));
    w.Click(IDOK);
    w.Click(IDCANCEL);
  });
  op.OnDialog(kNewPassword, [&](Win& w) {
    ++prompts;
    w.Click(IDCANCEL);
  }).Optional("shows only when the row is taken for an entry");
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(prompts, 0);
  EXPECT_EQ(certOut.data, nullptr);
}

// Removable disk: no drive shows 20014 and stays; a drive holding the
// national folder is handed out with the pair.
TEST_F(RecoverDialog, RemovableTargetNeedsADrive) {
  const Pki& p = GetPki();
  op.OnDialog(nimui::kRecoverDialog, [&](Win& w) {
    w.Click(IDOK);
    EXPECT_EQ(boxes, std::vector<std::string>{T(20014)});
    machine.SetDrive('E', plat::DriveType::Removable);
    fs::create_directories(machine.Host("E:\\NPKI\\x").parent_path());
    w.Click(IDOK);
  });
  op.OnDialog(kNewPassword, [&](Win& w) {
    w.Type(3013, kPass);
    w.Type(3014, kPass);
    w.Click(IDOK);
  });
  target = 1;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(target, 1);
  EXPECT_STREQ(drive, "E:\\");
  EXPECT_EQ(Of(certOut), p.first.der);
  EXPECT_STREQ(password, kPass);
}

TEST_F(RecoverDialog, NoCopyOfThePasswordIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  nimbra::test::FreeChecker check(kPass);
  op.OnDialog(nimui::kRecoverDialog, [&](Win& w) { w.Click(IDOK); });
  op.OnDialog(kNewPassword, [&](Win& w) {
    w.Type(3013, kPass);
    w.Type(3014, kPass);
    w.Click(IDOK);
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
}

// The card password dialog: each refused entry shows its text and keeps the
// dialog; an accepted one fills both buffers.
// Under password level 0 the rule wants ten characters (10245); the length
// check of 8 to 56 comes first whatever the level.
TEST(RecoverPasswordDialog, RefusalTextsFollowTheLevel) {
  int level = 0;
  get_ENVNUM("passwd_level", &level);
  set_ENVNUM("passwd_level", 0);
  EXPECT_EQ(nimui::RecoverPasswordRefusal("Abcdef1!x"), 10245);
  EXPECT_EQ(nimui::RecoverPasswordRefusal("Abc1!"), 10067);
  EXPECT_EQ(nimui::RecoverPasswordRefusal("Kq7#mz2!Lw9$"), 0);
  set_ENVNUM("passwd_level", level);
}

TEST(RecoverPasswordDialog, ChecksInOrderThenHandsOutBoth) {
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(kEnglish);
  const std::string long57(57, 'a');
  struct Case {
    std::string old, fresh, repeat;
    int text;  // 0: accepted
  } cases[] = {
      {"", "Good-pass12", "Good-pass12", 10062},
      {"old-pass-1", "", "", 10062},
      {"old-pass-1", "short1!", "short1!", 10067},
      {"old-pass-1", long57, long57, 10067},
      {"old-pass-1", "lettersonly", "lettersonly", 10063},
      {"old-pass-1", "Good-pass12", "Good-pass13", 10064},
      {"old-pass-1", "Good-pass12", "Good-pass12", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fresh);
    Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
    ::nimbra::test::SeenTexts boxes;
    op.On([](Win& w) { return w.IsMessageBox(); },
          [&](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(IDOK);
          },
          0)
        .Optional("records the boxes; the accepted row shows none");
    op.OnDialog(nimui::kRecoverPasswordDialog, [&](Win& w) {
      w.Type(nimui::kRecoverOld, c.old);
      w.Type(nimui::kRecoverNew, c.fresh);
      w.Type(nimui::kRecoverRepeat, c.repeat);
      w.Click(IDOK);
      if (c.text) {
        EXPECT_EQ(w.Text(nimui::kRecoverNew), "") << "the new password is cleared";
        w.Click(IDCANCEL);
      }
    });
    char oldOut[128] = "", newOut[128] = "";
    EXPECT_EQ(nimui::GetRecoverPasswords(kEnglish, 0, oldOut, newOut), c.text ? 0 : 1);
    if (c.text) {
      EXPECT_EQ(boxes, std::vector<std::string>{T(c.text)});
      EXPECT_STREQ(newOut, "");
    } else {
      EXPECT_TRUE(boxes.empty());
      EXPECT_EQ(oldOut, c.old);
      EXPECT_EQ(newOut, c.fresh);
    }
  }
}

// The three fields of the card password dialog are wiped wherever it held them.
TEST(RecoverPasswordDialog, NoCopyOfThePasswordsIsFreedUnwiped) {
  if (!nimbra::test::FreeChecker::available()) GTEST_SKIP() << "free() is the sanitizer's";
  nimbra::test::ScratchMachine machine;
  ZRQV_SetLanguage(kEnglish);
  for (const char* secret : {"Old-secret-77", "New-secret-88"}) {
    SCOPED_TRACE(secret);
    nimbra::test::FreeChecker check(secret);
    {
      Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
      op.OnDialog(nimui::kRecoverPasswordDialog, [&](Win& w) {
        w.Type(nimui::kRecoverOld, "Old-secret-77");
        w.Type(nimui::kRecoverNew, "New-secret-88");
        w.Type(nimui::kRecoverRepeat, "New-secret-88");
        w.Click(IDOK);
      });
      char oldOut[128] = "", newOut[128] = "";
      EXPECT_EQ(nimui::GetRecoverPasswords(kEnglish, 0, oldOut, newOut), 1);
    }
    EXPECT_EQ(check.hits(), 0u) << "first block of " << check.first_hit_size() << " bytes";
  }
}

}  // namespace
