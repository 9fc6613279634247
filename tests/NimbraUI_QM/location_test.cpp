// Location switching through a test dialog on the selection template: the
// menus built from the option bits, the storage-token routing, the removable
// disk without a medium, the drive popup, and the not-available messages.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <qvUACWrapper_QM.h>
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "golden.h"
#include "hard_store.h"
#include "languages.h"
#include "location_harness.h"
#include "machine_fixture.h"
#include "seen_texts.h"

using plat::testop::MenuView;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

using nimbra::test::kEnglish;

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

// The drive scans take any non-system drive (holding a store folder, for a
// listing), and the default machine's Z: is the host's own root: whatever
// another program left there (an NPKI folder, say) would become the test's
// drive. A test that scans has only the drives it gives; the others keep Z:,
// through which the host's libraries, and so their resources, are named.
void DropHostDrive(nimbra::test::ScratchMachine& machine) {
  std::erase_if(machine.config().drives, [](const plat::Drive& d) { return d.letter == 'Z'; });
  machine.Apply();
}

// A removable drive that counts as a removable disk: it holds a certificate
// folder (empty).
void StoreDrive(nimbra::test::ScratchMachine& machine, char letter) {
  machine.SetDrive(letter, plat::DriveType::Removable);
  std::filesystem::create_directories(machine.Host(std::string(1, letter) + ":\\NPKI"));
}

class Location : public ::testing::Test {
 protected:
  Location() {
    ZRQV_SetLanguage(kEnglish);
    std::memset(state.get(), 0, sizeof *state);
  }
  void AnswerBoxes() {
    op.OnAnyBox([](Win& w) { w.Click(IDOK); })
        .Optional("closes any notice; a case may show none");
  }
  ~Location() override {
    nimui::FreeSelectUserCertLists(state.get());
    nimui::test::DestroyLocationMenus(state.get());
  }
  // hong's certificate and key filed on the hard disk; empty, or what failed.
  std::string PutHongOnHardDisk() {
    const auto& pki = nimui::test::GetHardPki();
    if (!pki.error.empty()) return pki.error;
    const std::string entry = "C:\\Program Files\\NPKI\\yessign\\USER\\cn=hong,ou=personal4IB,o=yessign,c=KR\\";
    machine.PutFile(entry + "signCert.der", std::string(pki.hong.der.begin(), pki.hong.der.end()));
    machine.PutFile(entry + "signPri.key", std::string(pki.keyAes.begin(), pki.keyAes.end()));
    return "";
  }
  // A fresh state for the next run: what the last one listed is freed first
  // (opening the dialog focuses its first radio, which lists that medium).
  void Reset() {
    nimui::FreeSelectUserCertLists(state.get());
    nimui::test::DestroyLocationMenus(state.get());
    std::memset(state.get(), 0, sizeof *state);
  }
  void Run(int kind, const std::function<void(Win&)>& during) {
    nimui::test::RunLocationHarness(op, state.get(), kind, during);
  }
  std::vector<std::string> Boxes() const {
    std::vector<std::string> out;
    for (const auto& b : op.MessageBoxes()) out.push_back(b.text + " | " + b.caption);
    return out;
  }
  nimbra::test::ScratchMachine machine;
  std::unique_ptr<SelectUserCertState> state = std::make_unique<SelectUserCertState>();
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
};

std::vector<UINT> Ids(HMENU popup) {
  std::vector<UINT> ids;
  for (int i = 0; popup && i < GetMenuItemCount(popup); ++i) ids.push_back(GetMenuItemID(popup, i));
  return ids;
}

TEST_F(Location, MenusFollowTheOptionBits) {
  struct Case {
    int options, order;
    std::vector<UINT> storage, security, phone;
    bool storageArrow, securityArrow, phoneArrow;
  } cases[] = {
      {0, 0, {1194, 1195, 1196}, {32007}, {1197, 1193}, true, false, true},
      {0, 2, {1194, 1195, 1196}, {32007}, {1193, 1197}, true, false, true},
      {0x40 | 0x200, 0, {1194, 1196, 1192}, {}, {}, true, false, false},
      {0x80 | (1 << 28), 0, {1195}, {}, {}, false, false, false},
      {0x1000 | 0x4000, 0, {1196}, {32007}, {1197}, false, false, true},
      {0x2000 | 0x800 | (1 << 28), 0, {1192}, {}, {1193}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Reset();
    state->locationOptions = c.options;
    state->phoneMenuOrder = c.order;
    Run(2, [&](Win& w) {
      EXPECT_EQ(Ids(state->storageTokenPopup), c.storage);
      EXPECT_EQ(Ids(state->securityTokenPopup), c.security);
      EXPECT_EQ(Ids(state->phonePopup), c.phone);
      EXPECT_EQ(w.Visible(3215), c.storageArrow);
      EXPECT_EQ(w.Visible(3216), c.securityArrow);
      EXPECT_EQ(w.Visible(3217), c.phoneArrow);
    });
    nimui::test::DestroyLocationMenus(state.get());
  }
  // Bit 0x400 names the token item by text 1240.
  Reset();
  state->locationOptions = 0x400;
  Run(2, [&](Win&) {
    char text[128] = "";
    GetMenuStringA(state->storageTokenPopup, 1192, text, sizeof text, MF_BYCOMMAND);
    EXPECT_EQ(std::string(text), T(1240));
  });
}

// A system without the CSP services refuses the CSP before anything of the
// medium in force changes: its tick, its list, its password field.
TEST_F(Location, ACspTheSystemCannotServeLeavesTheMediumInForce) {
  ASSERT_EQ(PutHongOnHardDisk(), "");
  machine.config().hidden_exports = {"CertGetNameStringA"};
  machine.Apply();
  AnswerBoxes();
  Run(2, [&](Win& w) {
    EXPECT_TRUE(w.Click(3048));
    ASSERT_EQ(w.ReadList(3024).rows.size(), 1u);
    const size_t before = op.MessageBoxes().size();
    SendMessageA(w.hwnd, WM_COMMAND, 1195, 0);  // the storage token's CSP item
    const std::vector<std::string> boxes = Boxes();
    EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()),
              std::vector<std::string>{T(20017) + " | " + T(1216)});
    EXPECT_TRUE(w.Checked(3048));
    EXPECT_EQ(w.ReadList(3024).rows.size(), 1u) << "the hard disk's list stays";
    EXPECT_TRUE(w.Visible(3013)) << "and its password field";
    EXPECT_EQ(w.Text(3015), T(1241));
  });
  EXPECT_EQ(state->certLocation, 0);
}

// With no storage token to use, the medium in force stays: its tick, its
// list and its status line.
TEST_F(Location, StorageTokenWithoutCardOrCspCertificate) {
  ASSERT_EQ(PutHongOnHardDisk(), "");
  AnswerBoxes();
  // No reader answers and the CSP holds no acceptable certificate here.
  struct Case {
    int options;
    std::vector<std::string> boxes;
  } cases[] = {
      {0x40, {T(20008) + " | " + T(1216)}},
      {0x40 | 0x80, {T(20008) + " | " + T(1369)}},
      {0x80, {T(20008) + " | " + T(1216)}},
      // A USB-token kind without its token: the not-available text only.
      {0x40 | 0x200, {T(20018) + " | " + T(1424)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Reset();
    state->locationOptions = c.options;
    size_t before = 0;
    Run(2, [&](Win& w) {
      EXPECT_TRUE(w.Click(3048));
      ASSERT_EQ(w.ReadList(3024).rows.size(), 1u);
      before = op.MessageBoxes().size();
      EXPECT_TRUE(w.Click(3050));
      EXPECT_TRUE(w.Checked(3048));
      EXPECT_FALSE(w.Checked(3050));
      EXPECT_EQ(w.ReadList(3024).rows.size(), 1u) << "the hard disk's list stays";
      EXPECT_EQ(w.Text(3015), T(1241));
    });
    const int location = 0;
    std::vector<std::string> boxes = Boxes();
    EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()), c.boxes);
    EXPECT_EQ(state->certLocation, location);
    nimui::test::DestroyLocationMenus(state.get());
  }
}

TEST_F(Location, OkOnAFocusedRadioRunsThatRadiosArrow) {
  DropHostDrive(machine);
  StoreDrive(machine, 'E');
  StoreDrive(machine, 'F');
  op.OnMessageBox(T(10120), [](Win& w) { w.Click(IDNO); }, 0);
  AnswerBoxes();
  std::vector<std::vector<UINT>> menus;
  op.OnMenu([&](MenuView& m) { menus.push_back(m.Ids()), m.Dismiss(); }, 0);
  // Each radio's OK: a menu of several items, or the one medium run at once.
  // A menu put away leaves the medium in force (the hard disk) ticked; the
  // drive popup has made the removable disk current before it shows.
  struct Case {
    int radio;
    std::vector<UINT> menu;  // first id of the drive popup only
    std::vector<std::string> boxes;
    int checked;
  } cases[] = {
      {3050, {1194, 1195, 1196}, {}, 3048},
      {3172, {1197, 1193}, {}, 3048},
      {3049, {11000}, {}, 3049},
      // The single PKCS#11 item, not installed: the radio goes back to the hard disk.
      {3170, {}, {T(10120) + " | " + T(1278)}, 3048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radio);
    Reset();
    menus.clear();
    const size_t before = op.MessageBoxes().size();
    Run(2, [&](Win& w) {
      // Focused without the click a radio's focus makes (the harness routes
      // every click; the dialogs drop those of no mouse).
      SendMessageA(w.Item(c.radio), BM_SETDONTCLICK, TRUE, 0);
      SetFocus(w.Item(c.radio));
      ASSERT_EQ(w.FocusId(), c.radio);
      SendMessageA(w.hwnd, WM_COMMAND, IDOK, 0);
      EXPECT_TRUE(w.Checked(c.checked));
      EXPECT_TRUE(IsWindow(w.hwnd)) << "OK on a radio does not accept";
    });
    if (c.radio == 3049) {
      ASSERT_EQ(menus.size(), 1u);
      EXPECT_EQ(menus[0].front(), c.menu.front());
    } else if (!c.menu.empty()) {
      EXPECT_EQ(menus, std::vector<std::vector<UINT>>{c.menu});
    } else {
      EXPECT_TRUE(menus.empty());
    }
    std::vector<std::string> boxes = Boxes();
    EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()), c.boxes);
    nimui::test::DestroyLocationMenus(state.get());
  }
  // OK with no radio focused is the dialog's own.
  Reset();
  int result = 0;
  EXPECT_FALSE(nimui::OnLocationCommand(0, state.get(), 2, IDOK, 0, &result));
}

TEST_F(Location, RemovableWithoutMediumAsksUntilCancelled) {
  DropHostDrive(machine);
  machine.SetDrive('D', plat::DriveType::Removable, false);
  op.OnMessageBox(T(20127), [](Win& w) { w.Click(IDOK); });      // search again
  op.OnMessageBox(T(20127), [](Win& w) { w.Click(IDCANCEL); });  // then give up
  state->focusPassword = 1;
  Run(2, [&](Win& w) {
    w.Click(3049);
    EXPECT_TRUE(w.Checked(3049));
    EXPECT_EQ(w.ReadList(3024).rows.size(), 0u);
    EXPECT_EQ(w.Text(3015), T(1242));
  });
  EXPECT_EQ(state->certLocation, 1);
  EXPECT_EQ(state->rememberedDrive[0], 0);
}

TEST_F(Location, DriveArrowOffersEachDriveAndItsCommandSwitches) {
  DropHostDrive(machine);
  StoreDrive(machine, 'E');
  StoreDrive(machine, 'F');
  // One item per drive holding a certificate folder, commands from 11000.
  std::vector<std::string> texts;
  op.OnMenu([&](MenuView& m) {
    UINT f = 0;
    for (const auto& i : m.Items()) {
      texts.push_back(i.text);
      if (i.text.find("F:") != std::string::npos) f = i.id;
    }
    EXPECT_EQ(m.Ids().front(), 11000u);
    EXPECT_TRUE(m.Pick(f));
  });
  Run(2, [&](Win& w) { w.Click(3214); });
  EXPECT_GE(texts.size(), 2u);
  for (const auto& t : texts) EXPECT_EQ(t.find("Z:"), std::string::npos) << "the host's root is no drive here: " << t;
  EXPECT_EQ(state->driveMenuCount, int(texts.size()));
  EXPECT_STREQ(state->rememberedDrive, "F:\\");
  EXPECT_EQ(state->certLocation, 1);
  // Commands beyond the menu are the dialog's own.
  EXPECT_EQ(nimui::OnDlgCommandRemovableDrive(0, 11000 + state->driveMenuCount, 0, state.get(), 2), -1);
  EXPECT_EQ(nimui::OnDlgCommandRemovableDrive(0, 1007, 0, state.get(), 2), -1);
}

TEST_F(Location, NotAvailableMessagesByLocation) {
  struct Case {
    int location;
    const char* address;
    std::vector<std::string> boxes;
  } cases[] = {
      {5, nullptr, {T(20018) + " | " + T(1424)}},
      {9, nullptr, {T(20018) + " | " + T(1424)}},
      {12, nullptr, {T(20018) + " | " + T(1424)}},  // no cloud install data
      {8, nullptr, {T(10120) + " | " + T(1278)}},   // answered No: nothing more
  };
  op.OnMessageBox(T(10120), [](Win& w) { w.Click(IDNO); }, 0);
  AnswerBoxes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const size_t before = op.MessageBoxes().size();
    DisplayNotAvaliableMsg(0, c.location, c.address);
    std::vector<std::string> boxes = Boxes();
    EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()), c.boxes);
  }
}

// Install pages come from the phone's session row and the cloud settings:
// No shows the row's message (the phone) or the not-available text (the
// cloud); Yes hands the page to the popup, which refuses what is no web address.
TEST_F(Location, InstallPagesOfThePhoneAndTheCloudAreOfferedFromTheirData) {
  ASSERT_EQ(SetMPhoneDataEx("phone.example&a&b&ftp://install.example/setup&Install the phone program", 0x10), 0);
  SetSkarvelConfData("cloud-init|x&ftp://install.example/cloud", nullptr);
  struct Case {
    int location;
    const char* address;
    int question;
    std::vector<std::string> no, yes;
  } cases[] = {
      {9, "phone.example", 10119, {"Install the phone program | " + T(1424)}, {T(20286) + " | " + T(1424)}},
      {12, nullptr, 10268, {T(20018) + " | " + T(1424)}, {T(20363) + " | " + T(1424)}},
  };
  // Each question is answered No, then Yes; other boxes OK.
  for (const Case& c : cases)
    for (int answer : {IDNO, IDYES}) op.OnMessageBox(T(c.question), [answer](Win& w) { w.Click(answer); });
  AnswerBoxes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    for (int answer : {IDNO, IDYES}) {
      const size_t before = op.MessageBoxes().size();
      DisplayNotAvaliableMsg(0, c.location, c.address);
      std::vector<std::string> expected{T(c.question) + " | " + T(1278)};
      for (const std::string& b : answer == IDNO ? c.no : c.yes) expected.push_back(b);
      std::vector<std::string> boxes = Boxes();
      EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()), expected);
    }
  }
  ClearMPhoneData(nullptr, 9);
  SetSkarvelConfData(nullptr, nullptr);
}

// A delete needs a selected row and a Yes; a phone row, even confirmed,
// ends with 20015, since no certificate can be read back from the phone.
TEST_F(Location, DeleteNeedsARowAndAYes) {
  struct Case {
    int location;
    bool row;
    int answer, text, caption;
  } cases[] = {{12, true, 0, 20105, 1278},
               {0, false, 0, 20019, 1278},
               {0, true, IDNO, 10017, 1278},
               {9, true, IDYES, 20015, 1424}};
  for (const Case& c : cases)
    if (c.answer) op.OnMessageBox(T(10016), [&c](Win& w) { w.Click(c.answer); });
  AnswerBoxes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reset();
    const size_t before = op.MessageBoxes().size();
    Run(2, [&](Win& w) {
      state->certLocation = c.location;
      if (c.row) {
        HWND list = w.Item(3024);
        LVITEMA item{};
        item.mask = LVIF_TEXT;
        item.pszText = const_cast<char*>("row");
        SendMessageA(list, LVM_INSERTITEMA, 0, LPARAM(&item));
        LVITEMA sel{};
        sel.stateMask = sel.state = LVIS_SELECTED;
        SendMessageA(list, LVM_SETITEMSTATE, 0, LPARAM(&sel));
      }
      w.Click(3223);
      EXPECT_EQ(w.Text(3015), T(c.text));
      EXPECT_EQ(w.ReadList(3024).rows.size(), c.row ? 1u : 0u) << "nothing deleted";
    });
    ASSERT_GT(op.MessageBoxes().size(), before);
    EXPECT_EQ(op.MessageBoxes().back().text, T(c.text));
    EXPECT_EQ(op.MessageBoxes().back().caption, T(c.caption));
    nimui::test::DestroyLocationMenus(state.get());
  }
}

// The phone's listing through the transfer library's double: a transfer the
// phone does not finish (its PIN not given) ends quietly with -1 however often
// it comes, and never counts as a PIN try; a failed read shows the error box.
TEST_F(Location, APhoneThatGivesNothingEndsQuietlyAndUsesUpNoPinTries) {
  char system[MAX_PATH] = "";
  ASSERT_TRUE(qvSHGetFolderPath(0, CSIDL_SYSTEM, 0, 0, system));
  const auto library = machine.Host(std::string(system) + "\\libUbiKeyWin32.so");
  std::filesystem::copy_file(nimbra::test::BuildFakesDir() / "libfake_ubikey.so", library);
  ClearMPhoneData(nullptr, 9);
  ASSERT_EQ(SetMPhoneDataEx("phone.example&a&b&1|2|3", 0x10), 0);
  state->xaddr = "phone.example";
  state->limitPinNum = 1;
  AnswerBoxes();
  std::vector<int> answers;
  size_t boxesUnfinished = 0;
  setenv("NIMBRA_FAKE_Tranx2PC", "1", 1);
  Run(2, [&](Win& w) {
    for (int i = 0; i < 3; ++i) answers.push_back(nimui::OnDlgCommandMobilePhone(w.hwnd, state.get(), 2));
    boxesUnfinished = Boxes().size();
    unsetenv("NIMBRA_FAKE_Tranx2PC");
    setenv("NIMBRA_FAKE_GetKey", "0", 1);
    answers.push_back(nimui::OnDlgCommandMobilePhone(w.hwnd, state.get(), 2));
    unsetenv("NIMBRA_FAKE_GetKey");
    EXPECT_EQ(w.ReadList(3024).rows.size(), 0u);
  });
  EXPECT_EQ(answers, (std::vector<int>{-1, -1, -1, -1}));
  EXPECT_EQ(boxesUnfinished, 0u) << "an unfinished transfer shows nothing";
  EXPECT_EQ(state->pinFailCount, 0);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_NE(Boxes()[0].find(" | " + T(1216)), std::string::npos) << Boxes()[0];
  ClearMPhoneData(nullptr, 9);
}

// The menus as a Korean user sees them: those the arrows show, the drive
// menu of two removable drives, and the security-token menu with its one
// item (no arrow shows a single item, so it is opened here as built).
TEST_F(Location, MenusLookAsKeptInKorean) {
  ZRQV_SetLanguage(1042);
  DropHostDrive(machine);
  StoreDrive(machine, 'E');
  StoreDrive(machine, 'F');
  nimbra::test::TempDir scratch;
  struct Case {
    int options, arrow;  // arrow 0: the security-token menu opened beside its hidden arrow
    const char* golden;
  } cases[] = {
      {0x40 | 0x80 | 0x200, 3215, "location_storage_menu.png"},
      {0x2000 | 0x4000, 3217, "location_phone_menu.png"},
      {0x10 | 0x20, 3214, "location_drive_menu.png"},
      {0x1000, 0, "location_security_menu.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    Reset();
    state->locationOptions = c.options;
    bool shown = false;
    op.OnMenu([&](MenuView& m) {
      shown = true;
      for (const auto& item : m.Items()) EXPECT_NE(item.text, "") << "item " << item.id << " has its text";
      nimui::test::ExpectLooksAsKept(m, scratch.path(), c.golden);
      m.Dismiss();
    });
    Run(2, [&](Win& w) {
      if (c.arrow) {
        w.Click(c.arrow);
        return;
      }
      ASSERT_EQ(GetMenuItemCount(state->securityTokenPopup), 1);
      RECT r{};
      GetWindowRect(w.Item(3216), &r);
      TrackPopupMenu(state->securityTokenPopup, TPM_LEFTALIGN | TPM_TOPALIGN, r.right, r.top, 0, w.hwnd, nullptr);
    });
    EXPECT_TRUE(shown);
    nimui::test::DestroyLocationMenus(state.get());
  }
}

// The stores on disk, on a machine before Vista where the user writes them
// directly: the national pair on the hard disk and on drive E:.
class LocationStores : public ::testing::Test {
 protected:
  LocationStores() {
    ZRQV_SetLanguage(kEnglish);
    std::memset(state.get(), 0, sizeof *state);
    DropHostDrive(machine);
    machine.SetDrive('E', plat::DriveType::Removable);
    op.On([](Win& w) { return w.IsMessageBox(); },
          [this](Win& w) {
            boxes.push_back(w.MessageText());
            w.Click(GetDlgItem(w.hwnd, IDYES) ? IDYES : IDOK);
          },
          0)
        .Optional("records every box for the cases to check");
  }
  ~LocationStores() override {
    nimui::FreeSelectUserCertLists(state.get());
    nimui::test::DestroyLocationMenus(state.get());
  }
  nimbra::test::ScratchMachine machine{{.os = nimbra::test::MachineSpec::Os::WinXP}};
  std::unique_ptr<SelectUserCertState> state = std::make_unique<SelectUserCertState>();
  Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  ::nimbra::test::SeenTexts boxes;
};

TEST_F(LocationStores, ADeletedRowIsGoneWhenTheHardDiskOrTheDriveIsListedAgain) {
  ASSERT_EQ(nimui::test::PutHardCert(), "");
  const auto& pki = nimui::test::GetHardPki();
  const std::string onE = "E:\\NPKI\\yessign\\USER\\cn=hong,ou=personal4IB,o=yessign,c=KR\\";
  machine.PutFile(onE + "signCert.der", std::string(pki.hong.der.begin(), pki.hong.der.end()));
  machine.PutFile(onE + "signPri.key", std::string(pki.keyAes.begin(), pki.keyAes.end()));
  struct Case {
    const char* where;
    int radio, location;
  } cases[] = {{"hard disk", 3048, 0}, {"drive E:", 3049, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::memset(state.get(), 0, sizeof *state);
    std::strcpy(state->rememberedDrive, "E:\\");
    boxes.clear();
    size_t listed = 0, afterDelete = 0, again = 0;
    nimui::test::RunLocationHarness(op, state.get(), 2, [&](Win& w) {
      w.Click(c.radio);
      listed = w.ReadList(3024).rows.size();
      ASSERT_EQ(listed, 1u);
      w.ClickRow(3024, 0);
      w.Click(3223);
      afterDelete = w.ReadList(3024).rows.size();
      w.Click(c.radio);
      again = w.ReadList(3024).rows.size();
    });
    EXPECT_EQ(state->certLocation, c.location);
    EXPECT_EQ(afterDelete, 0u);
    EXPECT_EQ(again, 0u);
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], T(10016));
    EXPECT_EQ(boxes[1], T(10040));
    nimui::FreeSelectUserCertLists(state.get());
    nimui::test::DestroyLocationMenus(state.get());
  }
  EXPECT_FALSE(std::filesystem::exists(machine.Host(onE + "signCert.der")));
  EXPECT_FALSE(std::filesystem::exists(machine.Host(onE + "signPri.key")));
}

}  // namespace
