// The first-edition control's Print button with the real print manager: the
// mail's print section goes through Tabrin.dll, loaded by path from the
// viewer's folder, to ippeveprinter, chosen in the print manager's dialog.
#include <Tabrin.h>
#include <plat/test_operator.h>
#include <plat/winspool.h>

#include "ipp_printer.h"
#include "machine_printers.h"
#include "t1_fixture.h"

namespace {

using nimbra::test::IppPrinter;
using qmrctrl::t1::kBtnPrint;
using t1test::Cp;
using t1test::T1Page;

constexpr int kPrinterDialog = 206, kPrinterList = 202, kPrinterPrint = 2002;

// A non-zero exit is a non-fatal failure naming the program; whatever was captured is still
// returned, so the caller's own checks run on it too.
std::string Output(const std::vector<std::string>& args) {
  std::string out;
  EXPECT_EQ(nimbra::test::RunProgram(args, &out), 0) << args[0];
  return out;
}

// One printer serves the whole suite, so the files it keeps add up from test to test. Each test
// therefore counts them before printing and expects exactly one more afterwards.
class T1IppPrint : public T1Page {
 protected:
  static void SetUpTestSuite() {
    printer_ = new IppPrinter("Viewer Test");
    ASSERT_TRUE(printer_->started());
  }
  static void TearDownTestSuite() {
    delete printer_;
    printer_ = nullptr;
  }
  void SetUp() override {
    T1Page::SetUp();
    // A fatal assertion in the base SetUp returns from that function only; without this check the
    // steps below would go on with a machine that may not be set up.
    if (HasFatalFailure()) return;
    // Without overwrite_existing, copy_file fails when a library already lies in the viewer's
    // folder.
    std::filesystem::copy_file(nimbra::test::BuildLibDir() / "libTabrin.so",
                               machine_->Host("C:\\Program Files\\Brenmoor\\TarvokVelmora\\libTabrin.so"),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(nimbra::test::AddMachinePrinter(*machine_, "Office", "IPP Everywhere", printer_->uri()));
    // The test without a print section makes no choice of printer, so it depends on this default.
    ASSERT_TRUE(SetDefaultPrinterA("Office"));
  }
  static IppPrinter* printer_;
};
IppPrinter* T1IppPrint::printer_ = nullptr;

TEST_F(T1IppPrint, APrintSectionReachesThePrinterThroughThePrintManager) {
  Load("print");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  // A job still under way would otherwise land after the count and be taken for this test's own.
  ASSERT_TRUE(printer_->WaitIdle());
  const size_t before = printer_->KeptFiles().size();

  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  op.OnDialog(kPrinterDialog, [](plat::testop::Win& w) {
    auto list = w.ReadList(kPrinterList);
    // The row is found by printer name, so the order of the list does not matter.
    for (size_t i = 0; i < list.rows.size(); ++i)
      if (list.rows[i].cells[0] == "Office") w.ClickRow(kPrinterList, int(i));
    w.Click(kPrinterPrint);
  });
  std::string told;
  op.On([](plat::testop::Win& w) { return w.IsMessageBox(); },
        [&](plat::testop::Win& w) {
          told = w.MessageText();
          w.Click(IDOK);
        });
  // SendMessage returns only after the control has handled the click, dialog and message box
  // included. The handlers must therefore be registered before it, and the result can be read
  // straight after.
  SendMessageA(ctrl_, WM_COMMAND, MAKEWPARAM(kBtnPrint, 0), (LPARAM)GetDlgItem(ctrl_, kBtnPrint));
  EXPECT_EQ(viewer_->last_print_result(), TABRIN_PRINTED);
  EXPECT_EQ(told, Cp("정상적으로 출력 되었습니다."));
  EXPECT_EQ(op.HandlersLeft(), 0);

  // One job of the mail's page settings: two copies, landscape, A4.
  ASSERT_TRUE(printer_->WaitIdle());
  const auto kept = printer_->KeptFiles();
  ASSERT_EQ(kept.size(), before + 1);
  const std::string file = kept.back().filename().string();
  // The job number is the part of the file name before the first dash: "12-mail.pdf" gives "12",
  // then 12.
  const std::string attrs = printer_->JobAttributes(std::atoi(file.substr(0, file.find('-')).c_str()));
  EXPECT_NE(attrs.find("copies (integer) = 2"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("orientation-requested (enum) = landscape"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("media (keyword) = iso_a4_210x297mm"), std::string::npos) << attrs;
  // The mail's text is printed; the print section is not.
  const std::string text = Output({"pdftotext", kept.back().string(), "-"});
  EXPECT_NE(text.find("Nimbra print proof"), std::string::npos) << text;
  EXPECT_EQ(text.find("START"), std::string::npos) << text;
}

TEST_F(T1IppPrint, AMailWithoutPrintSectionPrintsItsPageOnTheDefaultPrinter) {
  Load("plain");
  ASSERT_TRUE(Shows("mailtext")) << ShownBody();
  EXPECT_TRUE(viewer_->print_by_browser());
  ASSERT_TRUE(printer_->WaitIdle());
  const size_t before = printer_->KeptFiles().size();
  // No choice and no box: the page goes to the default printer as it is.
  plat::testop::Operator op{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  SendMessageA(ctrl_, WM_COMMAND, MAKEWPARAM(kBtnPrint, 0), (LPARAM)GetDlgItem(ctrl_, kBtnPrint));
  EXPECT_TRUE(op.MessageBoxes().empty());
  ASSERT_TRUE(printer_->WaitIdle());
  const auto kept = printer_->KeptFiles();
  ASSERT_EQ(kept.size(), before + 1);
  const std::string text = Output({"pdftotext", kept.back().string(), "-"});
  EXPECT_NE(text.find("한글 본문입니다"), std::string::npos) << text;
  // The page's PDF held the mail: nothing of it is left.
  char temp[MAX_PATH] = {};
  // The path is the machine's own, so Host maps it before the directory is read; subfolders are
  // not searched.
  GetTempPathA(sizeof temp, temp);
  for (const auto& e : std::filesystem::directory_iterator(machine_->Host(temp)))
    EXPECT_NE(e.path().extension(), ".pdf") << e.path();
}

}  // namespace
