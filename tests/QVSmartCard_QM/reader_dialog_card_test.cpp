// Reader dialog 5041 over readers holding cards: its list, Cancel, the
// choice remembered, activation as OK, no selection, the Lang setting.
#include <plat/comctl.h>
#include <plat/fs.h>
#include <plat/test_operator.h>

#include <filesystem>
#include <fstream>

#include "card_fixture.h"
#include "dialog_fixture.h"
#include "pcsc.h"
#include "readers.h"
#include "setup.h"
#include "zrqv_log.h"

using namespace zrsc_test;
using plat::testop::Win;

namespace {

std::string IniReader() {
  char buf[260] = {};
  GetPrivateProfileStringA("ICCARD", "Reader", "<none>", buf, sizeof buf, zrsc::ReaderInfPath().c_str());
  return buf;
}

class ReaderDialogTest : public CardTest {
 protected:
  ReaderDialogTest() {
    for (const char* lib : {"NimbraLangKR_QM", "NimbraLangEN_QM"}) {
      std::filesystem::path to = machine_.Host(std::string(kActiveX) + "lib" + lib + ".so");
      std::filesystem::copy_file(nimbra::test::BuildLibDir() / ("lib" + std::string(lib) + ".so"), to,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    zrsc::RunLoadSetup();  // the dialog language of this machine
  }
  // The destructor body runs before members and base classes are destroyed, so this setup still
  // works on machine_.
  ~ReaderDialogTest() override { zrsc::RunLoadSetup(); }
  // The two cards differ in kind, which lets a test tell which reader was connected: the first
  // reader's card reports kind 2, the second's kind 4.
  PcscRig& TwoCards() {
    PkiCard a, b;
    a.reader = "{R0}";
    b.reader = "{R1}";
    b.atr = AtrOfKind(4);
    return Rig(a.Config() + b.Config(), 2, {"Reader One", "Reader Two"});
  }
  plat::testop::Operator op_{{.on_failure = PLAT_GTEST_FAILURE}};
};

TEST_F(ReaderDialogTest, TheDialogListsTheReadersAndCancelFailsTheConnect) {
  PcscRig& rig = TwoCards();
  Win::ListData list;
  std::string caption, label, status, ok;
  int focus = 0;
  HIMAGELIST images = 0;
  LRESULT full_row = 0;
  op_.OnDialog(5041, [&](Win& w) {
    list = w.ReadList(3227);
    caption = w.Caption();
    label = w.Text(1004);
    status = w.Text(3165);
    ok = w.Text(IDOK);
    focus = w.FocusId();
    images = HIMAGELIST(SendMessageA(w.Item(3227), LVM_GETIMAGELIST, LVSIL_SMALL, 0));
    full_row = SendMessageA(w.Item(3227), LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_FULLROWSELECT;
    // Cancel comes last because every read above needs the open dialog.
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ZRSC_ConnectCardEx(), ZRSC_ERR_CONNECT_FAIL);
  EXPECT_EQ(caption, Cp949("카드 리더 선택"));
  EXPECT_EQ(label, Cp949("선택"));
  EXPECT_EQ(status, Cp949("사용할 카드 리더를 선택하십시오."));
  EXPECT_EQ(ok, Cp949("확인"));
  EXPECT_EQ(focus, 3227) << "the dialog manager focuses the list";
  EXPECT_EQ(list.headers, std::vector<std::string>{Cp949("카드 리더")});
  EXPECT_EQ(list.widths, std::vector<int>{350});
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_EQ(list.rows[0].cells[0], rig.Reader(0));
  EXPECT_EQ(list.rows[1].cells[0], rig.Reader(1));
  EXPECT_EQ(list.selected, 0);
  EXPECT_NE(images, 0u) << "the small images come from the library's bitmap 3129";
  EXPECT_NE(full_row, 0);
  EXPECT_EQ(list.rows[0].state & (LVIS_SELECTED | LVIS_FOCUSED), UINT(LVIS_SELECTED | LVIS_FOCUSED));
  EXPECT_EQ(IniReader(), "") << "nothing remembered matched: the value was emptied";
}

TEST_F(ReaderDialogTest, OkConnectsTheChosenReaderAndRemembersIt) {
  PcscRig& rig = TwoCards();
  op_.OnDialog(5041, [&](Win& w) {
    // A failing ASSERT leaves only this handler, not the test, so the OK click below would then be
    // skipped.
    ASSERT_TRUE(w.ClickRow(3227, 1));
    w.Click(IDOK);
  });
  ASSERT_EQ(ZRSC_ConnectCardEx(), 0);
  EXPECT_EQ(zrsc::Info().kind, 4) << "connected to the second reader's card";
  EXPECT_EQ(IniReader(), rig.Reader(1));
  ZRSC_DisconnectCard();
  // Remembered now: no dialog.
  ASSERT_EQ(ZRSC_ConnectCardEx(), 0);
  EXPECT_EQ(zrsc::Info().kind, 4);
  // The first connect used up the only handler, so a dialog in the second connect would have had
  // none to answer it.
  EXPECT_EQ(op_.HandlersLeft(), 0);
}

TEST_F(ReaderDialogTest, ActivatingARowActsAsOkAndNoSelectionKeepsTheDialogOpen) {
  PcscRig& rig = TwoCards();
  bool stayed = false;
  op_.OnDialog(5041, [&](Win& w) {
    // A zero state under the mask LVIS_SELECTED clears the selection, and the item index -1
    // applies that to every row.
    LVITEMA none{};
    none.stateMask = LVIS_SELECTED;
    SendMessageA(w.Item(3227), LVM_SETITEMSTATE, WPARAM(-1), LPARAM(&none));
    w.Click(IDOK);
    // OK without a selection must neither close the window nor select a row by itself.
    stayed = IsWindow(w.hwnd) && w.ReadList(3227).selected == -1;
    ASSERT_TRUE(w.DoubleClickRow(3227, 0));
  });
  ASSERT_EQ(ZRSC_ConnectCardEx(), 0);
  EXPECT_TRUE(stayed);
  EXPECT_EQ(zrsc::Info().kind, 2);
  EXPECT_EQ(IniReader(), rig.Reader(0));
}

TEST_F(ReaderDialogTest, LangTwoMakesTheDialogEnglishOnAKoreanMachine) {
  // The fixture has already run the setup without this setting, so it has to run again after the
  // file is written. The temporary stream closes at the end of its statement, which puts the text
  // on disk before the setup starts.
  std::string cfg = zrqv::ConfigFilePath(zrsc::IsNt6ForConfig());
  std::ofstream(machine_.Host(cfg)) << "Lang 2\n";
  zrsc::RunLoadSetup();
  TwoCards();
  std::string caption, header;
  op_.OnDialog(5041, [&](Win& w) {
    caption = w.Caption();
    header = w.ReadList(3227).headers.at(0);
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ZRSC_ConnectCardEx(), ZRSC_ERR_CONNECT_FAIL);
  EXPECT_EQ(caption, "Select a card reader");
  EXPECT_EQ(header, "Card reader");
}

TEST_F(ReaderDialogTest, TheKoreanDialogLooksAsKept) {
  TwoCards();
  op_.OnDialog(5041, [&](Win& w) {
    nimbra::test::TempDir tmp;
    std::filesystem::path golden = nimbra::test::SourceDir() / "tests/QVSmartCard_QM/golden/reader_5041.png";
    std::filesystem::path shot = tmp.path() / "reader_5041.png";
    ASSERT_TRUE(w.Snapshot(shot));
    // With NIMBRA_WRITE_GOLDEN set, this run's picture replaces the kept one first, so the
    // comparison below is then made against its own copy.
    if (std::getenv("NIMBRA_WRITE_GOLDEN")) std::filesystem::copy_file(shot, golden, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(plat::testop::PngDifference(shot, golden), 0) << shot << " differs from " << golden;
    w.Click(IDCANCEL);
  });
  EXPECT_EQ(ZRSC_ConnectCardEx(), ZRSC_ERR_CONNECT_FAIL);
}

}  // namespace
