// The printer choice (dialog 206) through the operator, over the spooler with
// its answers injected, and the print settings a printer is given.
#include <gtest/gtest.h>
#include <plat/comctl.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/user.h>
#include <plat/winspool.h>

#include <map>

#include "golden_snapshot.h"
#include "machine_fixture.h"
#include "machine_printers.h"
#include "plat_winspool_seam.h"
#include "printer_choice.h"
#include "resources.h"

namespace {

using namespace tabrin;
using nimbra::test::AddMachinePrinter;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
using plat::spool::PrinterAnswer;
using plat::testop::Operator;
using plat::testop::Win;

// Runs the printer choice against a scratch machine whose printers answer with injected states,
// while an Operator plays the user. Handlers for the dialog and its message boxes are registered
// first, because RunPrinterChoice returns only when the choice is over. The outcome is then read
// from its return value, the PrinterChoice it filled, the boxes the operator recorded and the
// machine's default printer. Injected answers belong to the spooler and not to a machine, so tests
// clear them before setting up their own. Cp turns the UTF-8 literals into the ANSI bytes that the
// dialog texts are compared in.
std::string Cp(const char* utf8) { return plat::Utf8ToAnsi(utf8); }

// Only a word with exactly one known bit gets that bit's text. Offline and printing together make
// 0x480, which matches neither entry and reads "Ready".
TEST(StateText, ASingleKnownBitHasItsTextAndEveryOtherWordReadsReady) {
  struct Case {
    DWORD word;
    const char* text;
  } cases[] = {
      {0, "Ready"},
      {PRINTER_STATUS_PAUSED, "Paused"},
      {PRINTER_STATUS_OFFLINE, "Offline"},
      {PRINTER_STATUS_PRINTING, "Printing"},
      {PRINTER_STATUS_INITIALIZING, "Intializing"},
      {PRINTER_STATUS_POWER_SAVE, "Power save mode"},
      {PRINTER_STATUS_OFFLINE | PRINTER_STATUS_PRINTING, "Ready"},  // bits 7 and 10
      {0x02000000, "Ready"},                                        // bit 25: no entry
  };
  for (const Case& c : cases) EXPECT_STREQ(StateText(c.word), c.text) << std::hex << c.word;
}

// Three printers on a Windows 7 machine; none is asked over the network: each
// answers what the test injects.
class Choice : public ::testing::Test {
 protected:
  // Old answers are cleared before new ones are set, so nothing left by an earlier test shows
  // through. The common start is three ready printers with Beta, the middle one, as default.
  void SetUp() override {
    plat::spool::ClearTestAnswers();
    for (const char* name : {"Alpha", "Beta", "Gamma"}) {
      ASSERT_TRUE(AddMachinePrinter(machine_, name, std::string(name) + " Driver", "ipp://127.0.0.1:9/ipp/print"));
      Answer(name, 3);
    }
    ASSERT_TRUE(SetDefaultPrinterA("Beta"));
  }
  void TearDown() override { plat::spool::ClearTestAnswers(); }
  // The state decides what the list shows: 3 reads "Ready", 4 reads "Printing", and 5 is an error
  // described by its reasons, for example "Paper jam" for media-jam-error.
  static void Answer(const char* printer, int state, std::vector<std::string> reasons = {"none"}) {
    plat::spool::SetAnswerForTest(printer, PrinterAnswer{state, std::move(reasons)});
  }
  std::string Default() {
    char name[64] = "";
    DWORD size = sizeof name;
    GetDefaultPrinterA(name, &size);
    return name;
  }

  // Members are destroyed in reverse order, so the operator goes before the machine it works on.
  ScratchMachine machine_;
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  PrinterChoice choice_;
};

TEST_F(Choice, RowsShowEveryPrinterWithItsStateAndTheDefaultChosen) {
  Answer("Alpha", 5, {"media-jam-error"});
  // The injected word carries two bits, which takes the combined case of StateText through to the
  // list.
  plat::spool::SetStatusWordForTest("Gamma", PRINTER_STATUS_OFFLINE | PRINTER_STATUS_PRINTING);
  // Asked for real: nothing answers at its address.
  ASSERT_TRUE(AddMachinePrinter(machine_, "Delta", "Delta Driver", nimbra::test::SilentPrinterAddress()));
  Win::ListData list;
  bool print_enabled = false;
  op_.OnDialog(kPrinterDialog, [&](Win& w) {
    EXPECT_EQ(w.Caption(), Cp("프린터 선택"));
    list = w.ReadList(kPrinterList);
    print_enabled = w.Enabled(kPrintButton);
    w.Click(kCancelButton);
  });
  EXPECT_EQ(RunPrinterChoice(0, choice_), IDCANCEL);
  ASSERT_EQ(list.headers, (std::vector<std::string>{Cp("이름"), Cp("문서"), Cp("상태"), Cp("모델명")}));
  EXPECT_EQ(list.widths[0], 150);
  EXPECT_EQ(list.widths[1], 50);
  // The state column starts at 50 and takes from the model column what its
  // longest text ("Paper jam") needs.
  EXPECT_GT(list.widths[2], 50);
  EXPECT_LT(list.widths[2], 100);
  ASSERT_EQ(list.rows.size(), 4u);
  // Rows are looked up by printer name, so these checks do not depend on the order in which the
  // list shows them.
  std::map<std::string, Win::ListRow> rows;
  for (const auto& r : list.rows) rows[r.cells[0]] = r;
  EXPECT_EQ(rows["Alpha"].cells, (std::vector<std::string>{"Alpha", "0", "Paper jam", "Alpha Driver"}));
  EXPECT_EQ(rows["Beta"].cells[2], "Ready");
  EXPECT_EQ(rows["Gamma"].cells[2], "Ready");  // several bits: no single entry
  EXPECT_EQ(rows["Delta"].cells[2], "Offline");
  // Image 0 marks the usable printer and image 1 the one in error.
  EXPECT_EQ(rows["Beta"].image, 0);
  EXPECT_EQ(rows["Alpha"].image, 1);
  EXPECT_TRUE(rows["Beta"].state & LVIS_SELECTED);
  EXPECT_TRUE(print_enabled);
  EXPECT_EQ(choice_.default_name, "Beta");
  // The flag is set although the dialog was cancelled, because the default's row was already
  // chosen when it opened. Only the return value tells Cancel from Print.
  EXPECT_TRUE(choice_.chosen);
  EXPECT_TRUE(choice_.any_ready);
  EXPECT_EQ(Default(), "Beta");
}

TEST_F(Choice, ABusyPrinterCannotBeChosenAndAnEmptyAreaClickKeepsTheChoice) {
  Answer("Alpha", 4);  // printing another job
  std::vector<std::string> selected;
  // The box opens while ClickRow below is still running, so its answer has to be registered before
  // the dialog starts.
  op_.OnMessageBox(Cp("현재 프린터는 인쇄를 진행할 수 없습니다.\n프린터의 상태를 확인하십시요."),
                   [](Win& b) { b.Click(IDOK); });
  op_.OnDialog(kPrinterDialog, [&](Win& w) {
    // The list is read afresh on each call, and a name that is not in it gives -1.
    auto row_of = [&](const char* name) {
      auto l = w.ReadList(kPrinterList);
      for (size_t i = 0; i < l.rows.size(); ++i)
        if (l.rows[i].cells[0] == name) return int(i);
      return -1;
    };
    auto selected_name = [&] {
      auto l = w.ReadList(kPrinterList);
      return l.selected < 0 ? std::string("(none)") : l.rows[l.selected].cells[0];
    };
    EXPECT_EQ(w.ReadList(kPrinterList).rows[row_of("Alpha")].cells[2], "Printing");
    w.ClickRow(kPrinterList, row_of("Alpha"));
    selected.push_back(selected_name());
    w.ClickRow(kPrinterList, row_of("Gamma"));
    selected.push_back(selected_name());
    w.Key(VK_UP);  // to Beta, which is ready
    selected.push_back(selected_name());
    // Moving back to Gamma gives the empty-area click a choice other than the default to keep.
    w.Key(VK_DOWN);
    selected.push_back(selected_name());
    w.ClickAt(kPrinterList, POINT{100, 150});  // below the last row
    selected.push_back(selected_name());
    w.Key(VK_RETURN);  // ends nothing
    w.Key(VK_ESCAPE);
    // The IDOK expected from the call has to come from this click, so the dialog must have
    // outlived both Return and Escape.
    w.Click(kPrintButton);
  });
  EXPECT_EQ(RunPrinterChoice(0, choice_), IDOK);
  // In order: the refused click on Alpha leaves Beta, the click takes Gamma, Up goes to Beta, Down
  // returns to Gamma, and the empty area leaves Gamma.
  EXPECT_EQ(selected, (std::vector<std::string>{"Beta", "Gamma", "Beta", "Gamma", "Gamma"}));
  // Only the click on Alpha may bring a box; the key moves and the empty-area click pass silently.
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].caption, Cp("프린터 선택"));
  EXPECT_EQ(choice_.chosen_name, "Gamma");
  // Print also makes the chosen printer the machine's default, which was Beta before.
  EXPECT_EQ(Default(), "Gamma");
}

TEST_F(Choice, WithoutAReadyPrinterOrAnyRowNothingCanBeChosen) {
  // Every printer is in error, so the notice alone is expected and no handler for the dialog is
  // registered.
  for (const char* name : {"Alpha", "Beta", "Gamma"}) Answer(name, 5, {"paused"});
  op_.OnMessageBox(Cp("현재 사용자 컴퓨터에는 문서발급 가능 프린터가 없습니다."), [](Win& b) { b.Click(IDOK); });
  EXPECT_EQ(RunPrinterChoice(0, choice_), IDCANCEL);
  ASSERT_EQ(op_.MessageBoxes().size(), 1u);
  EXPECT_EQ(op_.MessageBoxes()[0].caption, Cp("알림"));
  EXPECT_EQ(op_.MessageBoxes()[0].type, UINT(MB_TOPMOST | MB_ICONWARNING));
  EXPECT_FALSE(choice_.any_ready);

  // A default that is no printer of the machine: no rows, nothing chosen, the dialog stays.
  {
    ScratchMachine no_printers;
    // The value has the form name, driver, port. It names a default that was never added as a
    // printer, which leads to an empty dialog, unlike the machine with no default at all further
    // down.
    ASSERT_TRUE(WriteProfileStringA("windows", "device", "Gone,winspool,ipp://127.0.0.1:9/ipp/print"));
    op_.OnMessageBox(Cp("문서를 인쇄할 프린터를 선택하십시요."), [](Win& b) { b.Click(IDOK); });
    op_.OnDialog(kPrinterDialog, [](Win& w) {
      EXPECT_TRUE(w.ReadList(kPrinterList).rows.empty());
      // The Print button can still be clicked without any row. It brings the notice and leaves the
      // dialog open, so Cancel has to end it.
      EXPECT_TRUE(w.Click(kPrintButton));
      w.Click(kCancelButton);
    });
    PrinterChoice empty;
    EXPECT_EQ(RunPrinterChoice(0, empty), IDCANCEL);
    EXPECT_FALSE(empty.chosen);
    // The operator keeps its boxes across all three machines of this test, so the count runs 1, 2,
    // 3.
    ASSERT_EQ(op_.MessageBoxes().size(), 2u);
    EXPECT_EQ(op_.MessageBoxes()[1].caption, Cp("알림"));
  }

  ScratchMachine bare;  // no printer and no default
  op_.OnMessageBox(Cp("현재 사용자 컴퓨터에는 등록된 프린터가 없습니다."), [](Win& b) { b.Click(IDOK); });
  PrinterChoice none;
  EXPECT_EQ(RunPrinterChoice(0, none), IDCANCEL);
  EXPECT_EQ(op_.MessageBoxes().size(), 3u);
}

// No printer answers at its address: the notice names them, in the
// machine's language, instead of saying that no printer can issue documents.
TEST(ChoiceWithoutAnswer, TheNoticeNamesThePrintersThatDidNotAnswer) {
  const struct {
    LANGID language;
    const char* text;
    const char* caption;
  } cases[] = {
      {1042, "프린터에서 응답이 없습니다: Alpha, Beta\n프린터의 전원과 연결을 확인하십시오.", "알림"},
      {1033, "No answer from the printer: Alpha, Beta\nCheck that it is switched on and connected.", "Notice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    ScratchMachine m(MachineSpec{.language = c.language});
    // No answers are injected after this, so the printers are really asked at their silent
    // addresses.
    plat::spool::ClearTestAnswers();
    for (const char* name : {"Alpha", "Beta"})
      ASSERT_TRUE(AddMachinePrinter(m, name, "Generic", nimbra::test::SilentPrinterAddress()));
    ASSERT_TRUE(SetDefaultPrinterA("Alpha"));
    Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
    // This accepts any message box, so a wrong text is reported by the comparison below and not as
    // an unanswered box.
    op.On([](Win& w) { return w.IsMessageBox(); }, [](Win& b) { b.Click(IDOK); });
    PrinterChoice choice;
    EXPECT_EQ(RunPrinterChoice(0, choice), IDCANCEL);
    ASSERT_EQ(op.MessageBoxes().size(), 1u);
    EXPECT_EQ(op.MessageBoxes()[0].text, Cp(c.text));
    EXPECT_EQ(op.MessageBoxes()[0].caption, Cp(c.caption));
    EXPECT_FALSE(choice.any_ready);
  }
}

TEST_F(Choice, ThePrintSettingsAre600DpiAndA4AndStayOnThePrinter) {
  ASSERT_TRUE(ApplyPrintSettings("Gamma"));
  HANDLE h = 0;
  char name[] = "Gamma";
  ASSERT_TRUE(OpenPrinterA(name, &h, nullptr));
  DEVMODEA dm{};
  // DM_OUT_BUFFER alone only reads. The settings come back through a newly opened handle, which
  // shows that they were stored with the printer.
  ASSERT_EQ(DocumentPropertiesA(0, h, name, &dm, nullptr, DM_OUT_BUFFER), IDOK_DOCPROP);
  ClosePrinter(h);
  EXPECT_EQ(dm.dmPrintQuality, 600);
  EXPECT_EQ(dm.dmYResolution, 600);
  EXPECT_EQ(dm.dmPaperSize, DMPAPER_A4);
  EXPECT_FALSE(ApplyPrintSettings("No Such Printer"));
}

TEST(ChoiceOnWindows98, TheChosenPrinterBecomesTheDefaultInWinIni) {
  ScratchMachine m(MachineSpec{.os = MachineSpec::Os::Win98});
  plat::spool::ClearTestAnswers();
  for (const char* name : {"Alpha", "Beta"}) {
    ASSERT_TRUE(AddMachinePrinter(m, name, "Generic", "ipp://127.0.0.1:9/ipp/print"));
    plat::spool::SetAnswerForTest(name, PrinterAnswer{3, {}});
  }
  // On this system the default printer is the "device" value of the "windows" section, so it is
  // set and read back as a profile string.
  ASSERT_TRUE(WriteProfileStringA("windows", "device", "Alpha,Generic,ipp://127.0.0.1:9/ipp/print"));
  Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
  op.OnDialog(kPrinterDialog, [&](Win& w) {
    auto l = w.ReadList(kPrinterList);
    for (size_t i = 0; i < l.rows.size(); ++i)
      if (l.rows[i].cells[0] == "Beta") w.ClickRow(kPrinterList, int(i));
    w.Click(kPrintButton);
  });
  PrinterChoice choice;
  EXPECT_EQ(RunPrinterChoice(0, choice), IDOK);
  // The field keeps the default found at the start, even though Beta has replaced it by now.
  EXPECT_EQ(choice.default_name, "Alpha");
  char device[256];
  GetProfileStringA("windows", "device", "", device, sizeof device);
  // The driver field changes from "Generic" to "winspool", so the whole value is written anew and
  // not just the name.
  EXPECT_STREQ(device, "Beta,winspool,ipp://127.0.0.1:9/ipp/print");
  // There is no fixture here to clear the answers afterwards.
  plat::spool::ClearTestAnswers();
}

// The choice as a person meets it, on a Korean and on an English machine:
// the dialog's texts are the system's own Korean ones on both, so both show
// the one kept picture; one printer in error (its row marked), the default
// chosen.
TEST(ChoiceLooks, TheChoiceLooksAsKeptInBothLanguages) {
  for (LANGID language : {LANGID(1042), LANGID(1033)}) {
    SCOPED_TRACE(language);
    ScratchMachine m(MachineSpec{.language = language});
    plat::spool::ClearTestAnswers();
    for (const char* printer : {"Alpha", "Beta"}) {
      ASSERT_TRUE(AddMachinePrinter(m, printer, std::string(printer) + " Driver", "ipp://127.0.0.1:9/ipp/print"));
      // Alpha gets state 5 and Beta state 3, which gives one marked row and one ready row.
      plat::spool::SetAnswerForTest(printer, PrinterAnswer{printer[0] == 'A' ? 5 : 3, {"none"}});
    }
    ASSERT_TRUE(SetDefaultPrinterA("Beta"));
    nimbra::test::TempDir scratch;
    Operator op({.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }});
    op.OnDialog(kPrinterDialog, [&](Win& w) {
      // Each state shows whole in its column (the list draws a cell's text 4
      // pixels in from either edge).
      HWND list = w.Item(kPrinterList);
      const int column = int(SendMessageA(list, LVM_GETCOLUMNWIDTH, 2, 0));
      for (const auto& row : w.ReadList(kPrinterList).rows) {
        HDC dc = GetDC(list);
        // A fresh device context does not carry the list's font, so it is selected before
        // measuring; the old font goes back before the context is released.
        HGDIOBJ old = SelectObject(dc, HGDIOBJ(SendMessageA(list, WM_GETFONT, 0, 0)));
        SIZE size{};
        GetTextExtentPoint32A(dc, row.cells.at(2).c_str(), int(row.cells.at(2).size()), &size);
        SelectObject(dc, old);
        ReleaseDC(list, dc);
        // The 8 is the 4 pixels at either edge: a text 50 pixels wide needs a column of at least
        // 58.
        EXPECT_LE(size.cx + 8, column) << row.cells.at(2) << " is cut";
      }
      nimbra::test::ExpectLooksAsKept(w, scratch.path(), "tests/Tabrin/golden", "printer_206.png");
      w.Click(kCancelButton);
    });
    PrinterChoice choice;
    EXPECT_EQ(RunPrinterChoice(0, choice), IDCANCEL);
    plat::spool::ClearTestAnswers();
  }
}

}  // namespace
