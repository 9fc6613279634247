// prnPrint whole: the hidden document control under a private X server, the
// printer choice answered by the operator, and ippeveprinter as the printer.
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/test_operator.h>
#include <plat/text.h>
#include <plat/winspool.h>

#include <Tabrin.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "gtk_display.h"
#include "ipp_printer.h"
#include "machine_fixture.h"
#include "machine_printers.h"

namespace {

using nimbra::test::IppPrinter;
using nimbra::test::ScratchMachine;
using plat::testop::Operator;
using plat::testop::Win;

// The operator finds prnPrint's dialog by this number and presses its buttons by the two below, so
// they must stay equal to the ids the dialog is built with.
constexpr int kPrinterDialog = 206;
constexpr int kPrintButton = 2002;
constexpr int kCancelButton = 2003;

// A 1x1 PNG.
std::string TinyPng() {
  static const unsigned char png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                                      0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08,
                                      0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D,
                                      0xB0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // The length is passed because the bytes include zeros. Built from the pointer alone, the string
  // would end at the first zero and keep 8 bytes.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

// The print header is read by position, so the field names do not matter but their order does:
// four margins, copies, one field, orientation, two fields, image width. Orientation "1" is
// portrait and "0" landscape. The BarCode1 marker is where the first image of the list goes.
std::string Document(const char* orientation, int copies) {
  return "<html><body><!--PMHEADERSTARTleft=0.5$right=0.5$top=0.6$bottom=0.6$copies=" + std::to_string(copies) +
         "$a=0$orientation=" + orientation +
         "$b=0$c=0$width=40$PMHEADEREND--><p>Nimbra landscape proof</p><!--BarCode1--></body></html>";
}

// A non-zero exit is recorded as a failure, but the test goes on with whatever text the program
// gave.
std::string Output(const std::vector<std::string>& args) {
  std::string out;
  EXPECT_EQ(nimbra::test::RunProgram(args, &out), 0) << args[0];
  return out;
}

// Every file the print may have left, anywhere in the machine.
std::vector<std::string> LeftOver(const std::filesystem::path& root) {
  std::vector<std::string> found;
  // The error code keeps the walk from throwing. A folder that cannot be read ends the walk, and
  // the names found so far are returned.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != std::filesystem::end(it);
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names are matched by their ending, so whatever precedes it does not matter.
    if (name.ends_with("pt.html") || name.ends_with("tp.html") || name.ends_with("pt.pdf")) found.push_back(name);
  }
  return found;
}

// The printer is started once and shared by the suite, while each test has its own machine and
// operator. Files kept by the printer therefore add up across tests, and a test must count them
// against the number it found at its start.
class PrnPrint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    printer_ = new IppPrinter("Tabrin Test");
    ASSERT_TRUE(printer_->started());
  }
  static void TearDownTestSuite() {
    delete printer_;
    printer_ = nullptr;
  }
  // The default is set to "Other" while the tests choose "Office". A print that left its chosen
  // printer as the default would then show up in PrinterState.
  void SetUp() override {
    ASSERT_TRUE(nimbra::test::GtkDisplay::Ensure()) << "Xvfb or the GTK display did not start";
    ASSERT_TRUE(nimbra::test::AddMachinePrinter(machine_, "Office", "IPP Everywhere", printer_->uri()));
    ASSERT_TRUE(nimbra::test::AddMachinePrinter(machine_, "Other", "Generic", nimbra::test::SilentPrinterAddress()));
    ASSERT_TRUE(SetDefaultPrinterA("Other"));
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    // GetTempPathA ends the path with a backslash, so file names are appended to temp_ directly.
    temp_ = temp;
    machine_.PutFile(temp_ + "bar1.png", TinyPng());
  }
  // Call this before prnPrint: it registers the answer, which is given when the dialog opens. The
  // handler keeps the pointer and not a copy of the text, so name must live until then, as a
  // string literal does.
  void ChoosePrinter(const char* name) {
    op_.OnDialog(kPrinterDialog, [name](Win& w) {
      auto list = w.ReadList(202);
      // The row is found by its first cell. If no row has that name nothing is selected here, and
      // Print is pressed on the selection the dialog already had.
      for (size_t i = 0; i < list.rows.size(); ++i)
        if (list.rows[i].cells[0] == name) w.ClickRow(202, int(i));
      w.Click(kPrintButton);
    });
  }

  static IppPrinter* printer_;
  ScratchMachine machine_;
  // A failure reported by the operator becomes a test failure carrying its dump. Being declared
  // after machine_, the operator is destroyed before it.
  Operator op_{{.on_failure = [](const std::string& dump) { ADD_FAILURE() << dump; }}};
  std::string temp_;
};
IppPrinter* PrnPrint::printer_ = nullptr;

// The machine's printers as the user set them: the default printer's name and
// the Office printer's stored quality and paper.
std::string PrinterState() {
  char name[64] = "";
  DWORD size = sizeof name;
  // With no default printer the name part is empty, so the text can still be compared.
  if (!GetDefaultPrinterA(name, &size)) name[0] = 0;
  char office[] = "Office";
  HANDLE h = 0;
  if (!OpenPrinterA(office, &h, nullptr)) return name;
  DEVMODEA dm{};
  // DM_OUT_BUFFER alone copies the settings out and changes nothing.
  const bool read = DocumentPropertiesA(0, h, office, &dm, nullptr, DM_OUT_BUFFER) == IDOK_DOCPROP;
  ClosePrinter(h);
  if (!read) return name;
  return std::string(name) + ", Office " + std::to_string(dm.dmPrintQuality) + " dpi paper " +
         std::to_string(dm.dmPaperSize);
}

// The user's own settings of the Office printer: 300 dpi on Letter.
bool SetOfficeTo300DpiLetter() {
  char office[] = "Office";
  // SetPrinterA needs a handle opened with administrative access, which the default access does
  // not promise.
  PRINTER_DEFAULTSA all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE h = 0;
  if (!OpenPrinterA(office, &h, &all)) return false;
  DWORD needed = 0;
  // This first call is expected to fail. It is made for the buffer size, which covers the
  // structure and the strings its pointers refer to.
  GetPrinterA(h, 2, nullptr, 0, &needed);
  std::vector<BYTE> info(needed ? needed : 1);
  DEVMODEA dm{};
  bool ok = GetPrinterA(h, 2, info.data(), needed, &needed) &&
            DocumentPropertiesA(0, h, office, &dm, nullptr, DM_OUT_BUFFER) == IDOK_DOCPROP;
  if (ok) {
    dm.dmPrintQuality = 300;
    dm.dmPaperSize = DMPAPER_LETTER;
    // dmFields tells which members count. Without these two bits the new quality and paper could
    // be ignored, and the bits already set are kept.
    dm.dmFields |= DM_PRINTQUALITY | DM_PAPERSIZE;
    // The structure now points at the local dm, which must stay alive until SetPrinterA returns.
    reinterpret_cast<PRINTER_INFO_2A*>(info.data())->pDevMode = &dm;
    ok = SetPrinterA(h, 2, info.data(), 0);
  }
  ClosePrinter(h);
  return ok;
}

TEST_F(PrnPrint, ALandscapeA4DocumentOfTwoCopiesReachesTheChosenPrinter) {
  // Jobs of an earlier test must be finished before the files are counted, or a late one would be
  // taken for this test's job.
  ASSERT_TRUE(printer_->WaitIdle());
  size_t before = printer_->KeptFiles().size();
  ASSERT_TRUE(SetOfficeTo300DpiLetter());
  const std::string users = PrinterState();
  // The settings must differ from the job's 600 dpi and A4. Otherwise the later comparison could
  // not tell a restored printer from an untouched one.
  ASSERT_EQ(users, "Other, Office 300 dpi paper " + std::to_string(DMPAPER_LETTER));
  ChoosePrinter("Office");
  ASSERT_EQ(prnPrint(Document("0", 2).c_str(), ("$" + temp_ + "bar1.png").c_str()), TABRIN_PRINTED);
  // prnPrint may return before the printer has finished the job, so the kept file and the job's
  // attributes are read after this wait.
  ASSERT_TRUE(printer_->WaitIdle());

  // The user's default printer and the chosen printer's own settings are back;
  // the job itself had 600 dpi and A4.
  EXPECT_EQ(PrinterState(), users);

  auto kept = printer_->KeptFiles();
  ASSERT_EQ(kept.size(), before + 1);
  // The job number is the part of the kept file's name before the first "-".
  const std::string job_id = kept.back().filename().string().substr(0, kept.back().filename().string().find('-'));
  std::string attrs = printer_->JobAttributes(std::atoi(job_id.c_str()));
  EXPECT_NE(attrs.find("job-name (nameWithoutLanguage) = 문서"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("copies (integer) = 2"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("multiple-document-handling (keyword) = separate-documents-collated-copies"), std::string::npos);
  EXPECT_NE(attrs.find("media (keyword) = iso_a4_210x297mm"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("orientation-requested (enum) = landscape"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("printer-resolution (resolution) = 600dpi"), std::string::npos) << attrs;

  // The page is A4 laid on its side, and carries the document's text.
  std::string info = Output({"pdfinfo", kept.back().string()});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Page size:\s+([0-9.]+) x ([0-9.]+) pts)"))) << info;
  // A4 is 210 by 297 mm, or about 595.3 by 841.9 points. Landscape puts the long side first, and
  // the tolerance of 2 points takes up rounding.
  EXPECT_NEAR(std::stod(m[1]), 841.7, 2.0) << info;
  EXPECT_NEAR(std::stod(m[2]), 594.7, 2.0) << info;
  // The "-" makes pdftotext write to standard output, where Output collects it.
  EXPECT_NE(Output({"pdftotext", kept.back().string(), "-"}).find("Nimbra landscape proof"), std::string::npos);

  EXPECT_EQ(LeftOver(machine_.root()), std::vector<std::string>{});
}

// The rows fail at successive stages. "$$" holds no image name and the second document has no
// header, so both end before the dialog. The last row gets past the printer choice and then fails
// on missing.png, the image for its second marker.
TEST_F(PrnPrint, EveryFailureLeavesNoDocumentBehind) {
  struct Case {
    const char* what;
    std::string html, images;
    bool dialog;  // the printer choice opens
    bool cancel;
    int code;
  } cases[] = {
      {"no image", Document("1", 1), "$$", false, false, TABRIN_NO_IMAGES},
      {"no header", "<html><!--BarCode1--></html>", "$bar1.png", false, false, TABRIN_NO_HEADER},
      {"the choice cancelled", Document("1", 1), "$bar1.png", true, true, TABRIN_CANCELLED},
      {"an image does not load", Document("1", 1) + "<!--BarCode2-->", "$bar1.png$missing.png", true, false,
       TABRIN_IMAGE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.dialog && c.cancel) op_.OnDialog(kPrinterDialog, [](Win& w) { w.Click(kCancelButton); });
    if (c.dialog && !c.cancel) ChoosePrinter("Office");
    const std::string users = PrinterState();
    EXPECT_EQ(prnPrint(c.html.c_str(), c.images.c_str()), c.code);
    EXPECT_EQ(PrinterState(), users) << "the user's default printer and settings";
    // A handler still waiting would mean that the dialog the row expects never opened.
    EXPECT_EQ(op_.HandlersLeft(), 0);
    EXPECT_EQ(LeftOver(machine_.root()), std::vector<std::string>{});
  }
}

TEST_F(PrnPrint, ADocumentTheControlWillNotLoadIsANavigationError) {
  // The temporary folder on the drive that is the host's own root: the
  // document control loads nothing from there.
  nimbra::test::TempDir host_temp;
  // Both variables are changed and applied before the print, so that its files go to this folder
  // and not to the one SetUp filled.
  machine_.config().environment["TMP"] = "Z:" + host_temp.path().string();
  machine_.config().environment["TEMP"] = machine_.config().environment["TMP"];
  machine_.Apply();
  ChoosePrinter("Office");
  EXPECT_EQ(prnPrint(Document("1", 1).c_str(), "$bar1.png"), TABRIN_NAVIGATION_FAILED);
  EXPECT_TRUE(std::filesystem::is_empty(host_temp.path()));
}

// This is a plain test because the PrnPrint fixture would start a display in SetUp.
TEST(PrnPrintWithoutDisplay, TheHiddenWindowCannotBeCreated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: GTK opens its display once per process
  // The block runs in a child process, so removing the variables leaves the other tests their
  // display. The child exits with 0 for TABRIN_WINDOW_FAILED and with 1 for any other result,
  // which fails the test.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        ScratchMachine m;
        std::exit(prnPrint("<!--PMHEADERSTART1$1$1$1$1$1$1$1$1$1PMHEADEREND-->", "$a.png") == TABRIN_WINDOW_FAILED
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
