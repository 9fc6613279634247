// Location switching through a test dialog on the selection template: the
// menus built from the option bits, the storage-token routing, the removable
// disk without a medium, the drive popup, and the not-available messages.
#include <NimbraUI_QM.h>
#include <OskelPKIX_QM.h>
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/test_operator.h>
#include <plat/user.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cert_find.h"
#include "dialog_helpers.h"
#include "location_switch.h"
#include "machine_fixture.h"
#include "select_state.h"

using plat::testop::MenuView;
using plat::testop::Operator;
using plat::testop::Win;

namespace {

constexpr WORD kEnglish = 1033;

std::string T(int id) {
  char buf[1024] = "";
  ZRQV_LoadString(kEnglish, 0, id, 0, buf, sizeof buf);
  return buf;
}

// A selection dialog (template 3016) whose commands go to the location
// routing; `during` runs inside it, the dialog's state at hand.
struct TestDialog {
  SelectUserCertState* state;
  int kind;
  std::function<void(HWND)> during;
  static INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) SetWindowLongPtrA(dlg, GWLP_USERDATA, lp);
    auto* t = reinterpret_cast<TestDialog*>(GetWindowLongPtrA(dlg, GWLP_USERDATA));
    if (!t) return FALSE;
    SelectUserCertState* s = t->state;
    if (msg == WM_INITDIALOG) {
      s->hDlg = dlg;
      s->hInstance = nimui::ModuleHandle();
      const int b = s->locationOptions;
      nimui::CreateSecurityTokenMenu(s->hInstance, dlg, &s->securityTokenMenu, &s->securityTokenPopup, b);
      nimui::CreateStorageTokenMenu(s->hInstance, dlg, &s->storageTokenMenu, &s->storageTokenPopup, b);
      nimui::CreatePhoneMenu(s->hInstance, dlg, &s->phoneMenu, &s->phonePopup, b, s->phoneMenuOrder);
      return TRUE;
    }
    if (msg == WM_COMMAND) {
      if (LOWORD(wp) == IDCANCEL) return EndDialog(dlg, IDCANCEL), TRUE;
      if (LOWORD(wp) == 3223) return nimui::OnCommandDel(dlg, s), TRUE;
      int end = 0;
      if (nimui::OnLocationCommand(dlg, s, t->kind, wp, lp, &end)) {
        if (end) EndDialog(dlg, IDOK);
        return TRUE;
      }
    }
    return FALSE;
  }
};

class Location : public ::testing::Test {
 protected:
  Location() {
    ZRQV_SetLanguage(kEnglish);
    std::memset(state.get(), 0, sizeof *state);
  }
  void AnswerBoxes() {
    op.On([](Win& w) { return w.IsMessageBox(); }, [](Win& w) { w.Click(IDOK); }, 0);
  }
  ~Location() override {
    nimui::FreeSelectUserCertLists(state.get());
    for (HMENU m : {state->securityTokenMenu, state->storageTokenMenu, state->phoneMenu, state->driveMenu})
      if (m) DestroyMenu(m);
  }
  void Run(int kind, std::function<void(Win&)> during) {
    op.OnDialog(3016, [&](Win& w) {
      during(w);
      if (IsWindow(w.hwnd)) EndDialog(w.hwnd, IDCANCEL);
    });
    TestDialog t{state.get(), kind, {}};
    DialogBoxParamA(nimui::ModuleHandle(), MAKEINTRESOURCEA(3016), 0, &TestDialog::Proc, LPARAM(&t));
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
    std::memset(state.get(), 0, sizeof *state);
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
    for (HMENU m : {state->securityTokenMenu, state->storageTokenMenu, state->phoneMenu}) DestroyMenu(m);
  }
  // Bit 0x400 names the token item by text 1240.
  std::memset(state.get(), 0, sizeof *state);
  state->locationOptions = 0x400;
  Run(2, [&](Win&) {
    char text[128] = "";
    GetMenuStringA(state->storageTokenPopup, 1192, text, sizeof text, MF_BYCOMMAND);
    EXPECT_EQ(std::string(text), T(1240));
  });
}

TEST_F(Location, StorageTokenWithoutCardOrCspCertificate) {
  AnswerBoxes();
  // No reader answers and the CSP holds no acceptable certificate here.
  struct Case {
    int options;
    std::vector<std::string> boxes;
    int location;
  } cases[] = {
      {0x40, {T(20008) + " | " + T(1216)}, 0},
      {0x40 | 0x80, {T(20008) + " | " + T(1369)}, 0},
      {0x80, {T(20008) + " | " + T(1216)}, 0},
      // A USB-token kind without its token: the not-available text only.
      {0x40 | 0x200, {T(20018) + " | " + T(1424)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::memset(state.get(), 0, sizeof *state);
    state->locationOptions = c.options;
    const size_t before = op.MessageBoxes().size();
    Run(2, [&](Win& w) {
      EXPECT_TRUE(w.Click(3050));
      EXPECT_TRUE(w.Checked(3050));
      EXPECT_EQ(w.ReadList(3024).rows.size(), 0u);
    });
    std::vector<std::string> boxes = Boxes();
    EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()), c.boxes);
    EXPECT_EQ(state->certLocation, c.location);
    for (HMENU m : {state->securityTokenMenu, state->storageTokenMenu, state->phoneMenu}) DestroyMenu(m);
  }
}

TEST_F(Location, RemovableWithoutMediumAsksUntilCancelled) {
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
  machine.SetDrive('E', plat::DriveType::Removable);
  machine.SetDrive('F', plat::DriveType::Removable);
  // One item per usable drive (the machine's CD-ROM too), commands from 11000.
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

TEST_F(Location, DeleteNeedsARowAndAYes) {
  op.OnMessageBox(T(10016), [](Win& w) { w.Click(IDNO); }, 0);
  AnswerBoxes();
  struct Case {
    int location;
    bool row;
    int text;
  } cases[] = {{12, true, 20105}, {0, false, 20019}, {0, true, 10017}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::memset(state.get(), 0, sizeof *state);
    const size_t before = op.MessageBoxes().size();
    Run(2, [&](Win& w) {
      state->certLocation = c.location;
      if (c.row) {
        HWND list = w.Item(3024);
        for (int col = 0; col < 8; ++col) {
          LVCOLUMNA column{};
          column.mask = LVCF_WIDTH;
          column.cx = 40;
          SendMessageA(list, LVM_INSERTCOLUMNA, WPARAM(col), LPARAM(&column));
        }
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
    EXPECT_EQ(op.MessageBoxes().back().caption, T(1278));
    for (HMENU m : {state->securityTokenMenu, state->storageTokenMenu, state->phoneMenu}) DestroyMenu(m);
  }
}

}  // namespace
