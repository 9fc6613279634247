/*
 * Checks printer enumeration, the default printer, stored device modes and PDF jobs through the
 * Win32 spooler calls, against an IPP printer run by the test. The fixture shares that one printer
 * across its tests but gives each test a new scratch machine, on which the live printer and a
 * silent one are registered. Status comes from a printer's answer, turned into a status word,
 * unless a test has injected an answer or a word. Injected values outlive a machine, so they are
 * cleared before and after each fixture test.
 */
#include <gtest/gtest.h>
#include <plat/fs.h>
#include <plat/registry.h>
#include <plat/winspool.h>

#include <cstring>
#include <fstream>

#include "ipp_printer.h"
#include "machine_fixture.h"
#include "machine_printers.h"
#include "plat_winspool_seam.h"

namespace {

using nimbra::test::IppPrinter;
using nimbra::test::MachineSpec;
using nimbra::test::ScratchMachine;
using plat::spool::PrinterAnswer;

// A one-page PDF, written out by hand.
std::string OnePagePdf() {
  // Objects are numbered by their place here, plus one, so references such as "2 0 R" depend on
  // the order. The /Length of 44 is the 43 characters of the drawing line and the newline before
  // endstream; changing the text means counting again.
  std::string body[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length 44 >>\nstream\nBT /F1 24 Tf 72 700 Td (Spooled page) Tj ET\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < std::size(body); ++i) {
    // Noted before the object is appended, because the cross-reference table needs the byte where
    // "N 0 obj" begins. The first is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + body[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, as readers find entries by multiplying. The first
    // object gives "0000000009 00000 n " and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Asks for the size first, then fetches the records. The strings and device modes they point to
// lie in storage, and the returned vector copies only the pointers, so the caller must keep
// storage alive and unchanged while using them. At least one printer must exist, or the sizing
// call would not fail as expected.
std::vector<PRINTER_INFO_2A> Enumerate(std::vector<BYTE>& storage) {
  DWORD needed = 0, returned = 0;
  EXPECT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &returned));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  storage.assign(needed, 0);
  EXPECT_TRUE(EnumPrintersA(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, storage.data(), needed, &needed,
                            &returned));
  auto* recs = reinterpret_cast<PRINTER_INFO_2A*>(storage.data());
  return {recs, recs + returned};
}

// The printer is created once for the suite and owned through a static pointer, while machine_ is
// a member and so is new for each test. Jobs and kept files therefore carry over between tests,
// but registered printers and settings do not.
class Spooler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Slow jobs: the busy-printer case needs the first job still printing.
    printer_ = new IppPrinter("Spooler Test", IppPrinter::Jobs::kSlowAsAPrinter);
    ASSERT_TRUE(printer_->started());
  }
  static void TearDownTestSuite() {
    delete printer_;
    printer_ = nullptr;
  }
  void SetUp() override {
    plat::spool::ClearTestAnswers();
    ASSERT_TRUE(nimbra::test::AddMachinePrinter(machine_, "Office Laser", "IPP Everywhere", printer_->uri()));
    ASSERT_TRUE(nimbra::test::AddMachinePrinter(machine_, "Silent", "Generic", nimbra::test::SilentPrinterAddress()));
  }
  void TearDown() override { plat::spool::ClearTestAnswers(); }

  // Returns the Windows path it was given, ready to pass to a print call.
  std::string PutPdf(const std::string& winpath) {
    machine_.PutFile(winpath, OnePagePdf());
    return winpath;
  }

  static IppPrinter* printer_;
  ScratchMachine machine_;
};
IppPrinter* Spooler::printer_ = nullptr;

TEST(SpoolerStatus, AnIppAnswerBecomesOneStatusBit) {
  // An answer is the IPP printer state (3 idle, 4 processing, 5 stopped) with its reasons. A
  // recognised reason decides the word ahead of the state, whether bare or ending in -error or
  // -warning, while one ending in -report is ignored. So state 3 with toner-low-warning gives
  // TONER_LOW, but with toner-low-report gives 0.
  struct Case {
    const char* what;
    std::optional<PrinterAnswer> answer;
    DWORD word;
  } cases[] = {
      {"no answer is offline", std::nullopt, PRINTER_STATUS_OFFLINE},
      {"idle without reasons is ready", PrinterAnswer{3, {"none"}}, 0},
      {"processing is printing", PrinterAnswer{4, {"none"}}, PRINTER_STATUS_PRINTING},
      {"stopped without a known reason is an error", PrinterAnswer{5, {"none"}}, PRINTER_STATUS_ERROR},
      {"paused", PrinterAnswer{5, {"paused"}}, PRINTER_STATUS_PAUSED},
      {"a jam named as an error", PrinterAnswer{5, {"media-jam-error"}}, PRINTER_STATUS_PAPER_JAM},
      {"out of paper", PrinterAnswer{5, {"media-empty-error"}}, PRINTER_STATUS_PAPER_OUT},
      {"toner low as a warning while idle", PrinterAnswer{3, {"toner-low-warning"}}, PRINTER_STATUS_TONER_LOW},
      {"a report only informs", PrinterAnswer{3, {"toner-low-report"}}, 0},
      {"door open", PrinterAnswer{5, {"door-open"}}, PRINTER_STATUS_DOOR_OPEN},
      {"paused wins over a later-listed jam", PrinterAnswer{5, {"media-jam", "paused"}}, PRINTER_STATUS_PAUSED},
      {"an unknown reason leaves the state", PrinterAnswer{4, {"com.example-thing"}}, PRINTER_STATUS_PRINTING},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::spool::StatusOfAnswer(c.answer), c.word) << c.what;
}

TEST_F(Spooler, EnumeratesTheMachinesPrintersWithDriverPortDefaultAndLiveStatus) {
  ASSERT_TRUE(SetDefaultPrinterA("office laser"));  // names compare without case
  std::vector<BYTE> storage;
  auto printers = Enumerate(storage);
  ASSERT_EQ(printers.size(), 2u);
  const PRINTER_INFO_2A* office = nullptr;
  const PRINTER_INFO_2A* silent = nullptr;
  // Picks by name, so the order of enumeration does not matter. Whatever is not "Office Laser"
  // lands in silent; with two records and both pointers set, each was found once.
  for (const auto& p : printers) (std::strcmp(p.pPrinterName, "Office Laser") == 0 ? office : silent) = &p;
  ASSERT_TRUE(office && silent);
  EXPECT_STREQ(office->pDriverName, "IPP Everywhere");
  EXPECT_EQ(office->pPortName, printer_->uri());
  EXPECT_TRUE(office->Attributes & PRINTER_ATTRIBUTE_DEFAULT);
  EXPECT_FALSE(silent->Attributes & PRINTER_ATTRIBUTE_DEFAULT);
  EXPECT_EQ(office->Status, 0u);
  EXPECT_EQ(silent->Status, DWORD(PRINTER_STATUS_OFFLINE));
  ASSERT_NE(office->pDevMode, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(office->pDevMode->dmDeviceName), "Office Laser");

  char name[64];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetDefaultPrinterA(name, &size));
  EXPECT_STREQ(name, "Office Laser");
  // The size counts the terminator: 12 characters and the NUL.
  EXPECT_EQ(size, 13u);
  // NT reads WIN.INI's device entry from the user's key.
  char device[256];
  // The ",,," is what would come back if the entry were absent, so it cannot pass for a real
  // device line.
  GetProfileStringA("windows", "device", ",,,", device, sizeof device);
  EXPECT_EQ(std::string(device), "Office Laser,winspool," + printer_->uri());
  EXPECT_FALSE(SetDefaultPrinterA("No Such Printer"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PRINTER_NAME));
}

TEST_F(Spooler, InjectedAnswersAndWordsReplaceThePrintersOwn) {
  plat::spool::SetAnswerForTest("Office Laser", PrinterAnswer{5, {"paused"}});
  // A status word is used as it stands, without the mapping from an answer. That allows two bits
  // together, here offline and printing.
  plat::spool::SetStatusWordForTest("Silent", PRINTER_STATUS_OFFLINE | PRINTER_STATUS_PRINTING);
  std::vector<BYTE> storage;
  for (const auto& p : Enumerate(storage)) {
    DWORD want = std::strcmp(p.pPrinterName, "Silent") == 0 ? DWORD(PRINTER_STATUS_OFFLINE | PRINTER_STATUS_PRINTING)
                                                            : DWORD(PRINTER_STATUS_PAUSED);
    EXPECT_EQ(p.Status, want) << p.pPrinterName;
  }
}

// Stands outside the fixture because it needs a machine with another system. No default exists
// until one is set, so the first query must fail.
TEST(SpoolerDefault, Windows98KeepsTheDefaultInWinIni) {
  ScratchMachine m(MachineSpec{.os = MachineSpec::Os::Win98});
  ASSERT_TRUE(nimbra::test::AddMachinePrinter(m, "Old Printer", "Generic", "ipp://127.0.0.1:9/ipp/print"));
  char name[64];
  DWORD size = sizeof name;
  EXPECT_FALSE(GetDefaultPrinterA(name, &size));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(SetDefaultPrinterA("Old Printer"));
  std::ifstream ini(m.Host(m.config().system_root + "\\win.ini"));
  std::string text((std::istreambuf_iterator<char>(ini)), {});
  EXPECT_NE(text.find("device=Old Printer,winspool,ipp://127.0.0.1:9/ipp/print"), std::string::npos) << text;
  // The size is both input and output, so it is set again after the failed query.
  size = sizeof name;
  ASSERT_TRUE(GetDefaultPrinterA(name, &size));
  EXPECT_STREQ(name, "Old Printer");
}

TEST_F(Spooler, TheDefaultDeviceModeChangedWithFullAccessIsKeptForThePrinter) {
  HANDLE h = 0;
  char name[] = "Office Laser";
  ASSERT_TRUE(OpenPrinterA(name, &h, nullptr));
  // With no output buffer and a mode of 0, the call returns the number of bytes a device mode
  // needs.
  LONG size = DocumentPropertiesA(0, h, name, nullptr, nullptr, 0);
  ASSERT_EQ(size, LONG(sizeof(DEVMODEA)));
  DEVMODEA dm{};
  ASSERT_EQ(DocumentPropertiesA(0, h, name, &dm, nullptr, DM_OUT_BUFFER), IDOK_DOCPROP);
  EXPECT_EQ(dm.dmPaperSize, DMPAPER_LETTER);
  dm.dmPaperSize = DMPAPER_A4;
  dm.dmPrintQuality = 600;
  dm.dmYResolution = 600;
  std::vector<BYTE> info(4096);
  DWORD needed = 0;
  ASSERT_TRUE(GetPrinterA(h, 2, info.data(), DWORD(info.size()), &needed));
  auto* pi = reinterpret_cast<PRINTER_INFO_2A*>(info.data());
  // Points the fetched record at the local dm, so dm must keep its edited values until SetPrinterA
  // has succeeded below. The same info buffer serves the refused and the accepted call; only the
  // access asked for at opening differs.
  pi->pDevMode = &dm;
  // A handle opened for use only may not change the printer.
  EXPECT_FALSE(SetPrinterA(h, 2, info.data(), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  ClosePrinter(h);

  PRINTER_DEFAULTSA all{nullptr, nullptr, PRINTER_ALL_ACCESS};
  ASSERT_TRUE(OpenPrinterA(name, &h, &all));
  ASSERT_TRUE(SetPrinterA(h, 2, info.data(), 0));  // medium integrity: the spooler keeps it
  ClosePrinter(h);

  // A new handle shows that the change belongs to the printer and not to the handle that made it.
  ASSERT_TRUE(OpenPrinterA(name, &h, nullptr));
  ASSERT_TRUE(GetPrinterA(h, 2, info.data(), DWORD(info.size()), &needed));
  pi = reinterpret_cast<PRINTER_INFO_2A*>(info.data());
  EXPECT_EQ(pi->pDevMode->dmPaperSize, DMPAPER_A4);
  EXPECT_EQ(pi->pDevMode->dmPrintQuality, 600);
  EXPECT_EQ(pi->pDevMode->dmYResolution, 600);
  DEVMODEA in{};
  // Only members flagged in dmFields are merged in. dmPaperSize is 0 in this input but not
  // flagged, so the paper stays A4 while copies becomes 3.
  in.dmFields = DM_COPIES;
  in.dmCopies = 3;
  ASSERT_EQ(DocumentPropertiesA(0, h, name, &dm, &in, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK_DOCPROP);
  EXPECT_EQ(dm.dmCopies, 3);
  EXPECT_EQ(dm.dmPaperSize, DMPAPER_A4);
  ClosePrinter(h);
  // The first close ended the handle, so a second one must fail.
  EXPECT_FALSE(ClosePrinter(h));
}

TEST_F(Spooler, APdfJobReachesThePrinterWithItsSettingsAndWaitsWhileItIsBusy) {
  std::string pdf = PutPdf("C:\\Users\\user\\job.pdf");
  HANDLE h = 0;
  char name[] = "Office Laser";
  ASSERT_TRUE(OpenPrinterA(name, &h, nullptr));
  DEVMODEA dm{};
  ASSERT_EQ(DocumentPropertiesA(0, h, name, &dm, nullptr, DM_OUT_BUFFER), IDOK_DOCPROP);
  // Every setting changed here has a matching job attribute checked below; collated copies, for
  // instance, come out as a multiple-document-handling keyword.
  dm.dmCopies = 2;
  dm.dmCollate = DMCOLLATE_TRUE;
  dm.dmOrientation = DMORIENT_LANDSCAPE;
  dm.dmPaperSize = DMPAPER_A4;
  dm.dmPrintQuality = 600;
  // The printer may already hold files from earlier tests, so only the growth is compared.
  size_t before = printer_->KeptFiles().size();
  // Two jobs at once: the printer refuses a second job while it prints, so
  // the second one must wait for it.
  DWORD first = PlatPrintPdfJobA(h, "\xB9\xAE\xBC\xAD", pdf.c_str(), &dm);  // "문서"
  DWORD second = PlatPrintPdfJobA(h, "second", pdf.c_str(), nullptr);
  ASSERT_NE(first, 0u) << GetLastError();
  ASSERT_NE(second, 0u) << GetLastError();
  // Both calls can return before printing is done, so attributes and kept files are read only
  // after the printer is idle.
  ASSERT_TRUE(printer_->WaitIdle());
  // The value returned for a job is also the id under which the printer knows it.
  std::string attrs = printer_->JobAttributes(int(first));
  // The title went in as ANSI code page bytes and must reach the printer as the same Korean text
  // in Unicode.
  EXPECT_NE(attrs.find("job-name (nameWithoutLanguage) = 문서"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("copies (integer) = 2"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("media (keyword) = iso_a4_210x297mm"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("orientation-requested (enum) = landscape"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("printer-resolution (resolution) = 600dpi"), std::string::npos) << attrs;
  EXPECT_NE(attrs.find("multiple-document-handling (keyword) = separate-documents-collated-copies"),
            std::string::npos)
      << attrs;
  EXPECT_EQ(printer_->KeptFiles().size(), before + 2);

  EXPECT_EQ(PlatPrintPdfJobA(h, "x", "C:\\no\\such.pdf", nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  ClosePrinter(h);
  char silent[] = "Silent";
  ASSERT_TRUE(OpenPrinterA(silent, &h, nullptr));
  // The file is the one that printed before, so the failure comes from the printer. A return of 0
  // means no job, with the reason in the last error.
  EXPECT_EQ(PlatPrintPdfJobA(h, "x", pdf.c_str(), nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
  ClosePrinter(h);
}

}  // namespace
