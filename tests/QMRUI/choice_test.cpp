// The message box by text id, the attachment choices on their worker thread,
// and the two information windows.
#include <plat/fs.h>
#include <plat/shell.h>

#include <cstring>
#include <thread>
#include <vector>

#include "qmrui_test_util.h"

namespace {

using namespace qmrtest;

// Runs its tests once per language: GetParam() is 1042 or 1033, and the scratch machine is built
// in that language before the body starts. googletest sets the parameter before it constructs the
// fixture, so the constructor can already read it.
class Choices : public ::testing::TestWithParam<LANGID> {
 protected:
  Choices() : machine(Language(GetParam())) {}
  bool korean() const { return GetParam() == 1042; }
  std::string lang() const { return korean() ? "ko" : "en"; }
  nimbra::test::ScratchMachine machine;
};

TEST_P(Choices, MessageBoxesShowTheTableTextWithTheProductCaption) {
  struct Case {
    int id;
    const char* english;
    const char* korean;
  } cases[] = {
      {505, "Password is wrong.", "패스워드가 올바르지 않습니다."},
      {508, "Fail to open a file.", "파일열기에 실패했습니다."},
      {509, "Fail to write a file.", "파일에 쓰기가 실패했습니다."},
      {528, "Certificate already exists in that location.\n\nOverwrite?",
       "해당 위치에 이미 파일이 존재합니다.\n\n덮어쓰시겠습니까?"},
      {4242, "", ""},  // no text: an empty box
  };
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  for (const auto& c : cases) {
    UINT type = 0;
    std::string caption;
    // Queued before the call, because the call comes back with the button clicked and nothing else
    // here would click one.
    op.OnMessageBox(korean() ? Cp(c.korean) : c.english, [&](Win& w) {
      caption = w.Caption();
      w.Click(c.id == 528 ? IDNO : IDOK);
    });
    // 0x1004 is MB_SYSTEMMODAL (0x1000) plus MB_YESNO (4), so box 528 has a No button. Its IDNO
    // shows that the clicked button is returned; a fixed IDOK would pass the other four cases.
    int rc = ZRGUI_QMJ_MessageBox(0, c.id, c.id == 528 ? 0x1004 : MB_OK | MB_SYSTEMMODAL);
    EXPECT_EQ(rc, c.id == 528 ? IDNO : IDOK) << c.id;
    EXPECT_EQ(caption, "TarvokVelmora\xA8\xD5") << c.id;
    type = op.MessageBoxes().back().type;
    EXPECT_EQ(type & MB_SYSTEMMODAL, UINT(MB_SYSTEMMODAL)) << c.id;
  }
}

TEST_P(Choices, OpenSaveAnswersTheChoiceAndRefusesASecondCall) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  int second = 99;
  op.OnDialog(3145, [&](Win& w) {
    EXPECT_EQ(w.Text(207), "report.pdf");
    EXPECT_TRUE(w.Checked(209));
    EXPECT_EQ(GetWindow(w.hwnd, GW_OWNER), HWND(0));
    // The second call comes from another thread while the first dialog is open, and the handler
    // waits for it in join. It must be refused at once; if it waited for the open dialog, both
    // would hang.
    std::thread([&] {
      int32_t c = 5;
      second = ZRGUI_QMJ_OpenSave(0, "other.txt", &c);
    }).join();
    CompareSnapshot(w, "opensave_3145_" + lang() + ".png");
    // The dialog opens with 209 checked. Moving to 210 gives choice 0, while the next dialog,
    // confirmed as it opened, gives 1.
    w.Click(210);
    w.Click(IDOK);
  });
  // The same dialog id is queued three times, and the three calls below use the handlers in this
  // order: changed, confirmed untouched, cancelled.
  op.OnDialog(3145, [&](Win& w) { w.Click(IDOK); });
  op.OnDialog(3145, [&](Win& w) { w.Click(IDCANCEL); });
  int32_t choice = 7;
  EXPECT_EQ(ZRGUI_QMJ_OpenSave(0, "report.pdf", &choice), 1);
  EXPECT_EQ(choice, 0);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(ZRGUI_QMJ_OpenSave(0, "report.pdf", &choice), 1);
  EXPECT_EQ(choice, 1);
  // 7 is neither of the two answers, so finding it after the cancel shows that the call left the
  // variable alone.
  choice = 7;
  EXPECT_EQ(ZRGUI_QMJ_OpenSave(0, "report.pdf", &choice), 0);
  EXPECT_EQ(choice, 7);
}

TEST_P(Choices, OpenSaveCutsANameLongerThanItsField) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  std::string shown;
  op.OnDialog(3145, [&](Win& w) {
    shown = w.Text(207);
    w.Click(IDCANCEL);
  });
  int32_t choice = 0;
  ZRGUI_QMJ_OpenSave(0, std::string(3000, 'n').c_str(), &choice);
  // 3000 characters go in and 1023 must show, which with a terminator makes 1024 bytes.
  EXPECT_EQ(shown, std::string(1023, 'n'));
}

TEST_P(Choices, MultiSaveListsSortedAndReturnsTheSelectionInListOrder) {
  machine.PutFile("C:\\Mail\\x", "x");
  char saved[1024] = {};
  // The current directory belongs to the whole process, so it is saved here and put back after the
  // call; otherwise later tests would start in C:\Mail.
  GetCurrentDirectoryA(sizeof saved, saved);
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\Mail"));
  const char* cwd = "C:\\Mail";
  const std::string too_long(1024, 'z');
  // Split at the semicolons this gives five parts: b.txt, a.txt, an empty one, 1024 times z, and
  // c.txt. The three short names are listed.
  const std::string input = "b.txt;a.txt;;" + too_long + ";c.txt";
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  const std::string box558 = korean() ? Cp("저장할 파일을 선택하여 주십시오.") : "Selected file to be saved.";
  int boxes = 0;
  op.OnMessageBox(box558, [&](Win& w) {
    ++boxes;
    w.Click(IDOK);
  });
  op.OnDialog(3146, [&](Win& w) {
    ASSERT_EQ(w.ListCount(3125), 3);  // the empty name and the over-long one are not listed
    EXPECT_EQ(w.ListText(3125, 0), "a.txt");
    EXPECT_EQ(w.ListText(3125, 1), "b.txt");
    EXPECT_EQ(w.ListSelected(3125), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(w.Text(3127), cwd);
    CompareSnapshot(w, "multisave_3146_" + lang() + ".png");
    // All three rows start selected, so one click on each deselects it and OK finds an empty
    // selection.
    for (int row : {0, 1, 2}) w.ClickListRow(3125, row);  // nothing selected
    w.Click(IDOK);
    EXPECT_TRUE(IsWindow(w.hwnd));  // the box, and the dialog stays
    // 3126 has to select all rows again: the click on row 2 then takes c.txt out, which leaves the
    // a.txt;b.txt expected below.
    w.Click(3126);
    w.ClickListRow(3125, 2);
    w.Type(3127, "ignored");  // read-only: only the browser sets the folder
    w.Click(IDOK);
  });
  // The input's length plus a terminator is enough, as the result is some of the same names joined
  // the same way. The X filling exposes a missing terminator.
  std::vector<char> list(input.size() + 1, 'X');
  char folder[1024] = {};
  EXPECT_EQ(ZRGUI_QMJ_MultiSave(0, input.c_str(), list.data(), folder), 1);
  SetCurrentDirectoryA(saved);
  EXPECT_STREQ(list.data(), "a.txt;b.txt");
  EXPECT_STREQ(folder, cwd);
  EXPECT_EQ(boxes, 1);
}

TEST_P(Choices, MultiSaveTakesTheFolderFromTheBrowser) {
  machine.PutFile("C:\\Target\\Inner\\keep.txt", "x");
  char saved[1024] = {};
  GetCurrentDirectoryA(sizeof saved, saved);
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\Target"));
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  std::string title, status;
  op.OnFolderDialog([&](Win& w) {
    title = w.Text(PLAT_FOLDERDLG_TITLE);
    // Finds the row by its text, so the test does not depend on the order of the list.
    for (int row = 0; row < w.ListCount(PLAT_FOLDERDLG_LIST); ++row)
      if (w.ListText(PLAT_FOLDERDLG_LIST, row) == "Inner") w.ClickListRow(PLAT_FOLDERDLG_LIST, row);
    status = w.Text(PLAT_FOLDERDLG_STATUS);
    w.Click(IDOK);
  });
  op.OnDialog(3146, [&](Win& w) {
    w.Click(3128);
    EXPECT_EQ(w.Text(3127), "C:\\Target\\Inner");
    w.Click(IDOK);
  });
  char list[16] = {}, folder[1024] = {};
  EXPECT_EQ(ZRGUI_QMJ_MultiSave(0, "one.bin", list, folder), 1);
  SetCurrentDirectoryA(saved);
  EXPECT_STREQ(list, "one.bin");
  EXPECT_STREQ(folder, "C:\\Target\\Inner");
  EXPECT_EQ(title, korean() ? Cp("폴더 찾아보기") : "Search folder");
  EXPECT_EQ(status, "C:\\Target\\Inner");  // the folder under the cursor
}

TEST_P(Choices, ACancelledMultiSaveLeavesTheBuffers) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  op.OnDialog(3146, [](Win& w) { w.Click(IDCANCEL); });
  char list[16] = "keep", folder[1024] = "keep";
  EXPECT_EQ(ZRGUI_QMJ_MultiSave(0, "a;b", list, folder), 0);
  EXPECT_STREQ(list, "keep");
  EXPECT_STREQ(folder, "keep");
}

TEST_P(Choices, InformationWindows) {
  Operator op({.on_failure = PLAT_GTEST_FAILURE});
  EXPECT_EQ(ZRGUI_QMJ_ShowInfo2(0, ""), HWND(0));
  EXPECT_EQ(ZRGUI_QMJ_ShowInfo2(0, nullptr), HWND(0));
  EXPECT_EQ(ZRGUI_QMJ_ShowInfo3(0, ""), HWND(0));
  // These calls return while their windows stay open, so the test reads them through the returned
  // handles instead of queueing handlers, and destroys both itself.
  HWND two = ZRGUI_QMJ_ShowInfo2(0, "Verifying...");
  HWND three = ZRGUI_QMJ_ShowInfo3(0, "Working on it");
  ASSERT_TRUE(two && three);
  Win w2(two), w3(three);
  EXPECT_EQ(w2.TemplateId(), 3008);
  EXPECT_EQ(w2.Text(3015), "Verifying...");
  EXPECT_EQ(w3.TemplateId(), 3094);
  EXPECT_EQ(w3.Text(3015), "Working on it");
  EXPECT_FALSE(w3.Visible(3082));
  CompareSnapshot(w2, "info_3008_" + lang() + ".png");
  CompareSnapshot(w3, "info_3094_" + lang() + ".png");
  // Clearing the dialogs leaves them; destroying Info2 stops and joins its stepper.
  ZRGUI_QMJ_Clear();
  EXPECT_TRUE(IsWindow(two) && IsWindow(three));
  op.Pump();
  EXPECT_TRUE(DestroyWindow(two));
  EXPECT_TRUE(DestroyWindow(three));
  op.Pump();
}

// The last argument names the runs Korean and English; without it googletest would number them.
INSTANTIATE_TEST_SUITE_P(Languages, Choices, ::testing::Values(LANGID(1042), LANGID(1033)),
                         [](const auto& info) { return info.param == 1042 ? "Korean" : "English"; });

}  // namespace
