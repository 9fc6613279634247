// Printing a document view: its page as a PDF that the default printer gets
// as one job. The page's print command loads the mail's HTML file into a
// hidden document view (no script runs in it, and it reaches only the files
// of its own folder, where the mail's inline parts lie).
#include "mail_print.h"

#include <Tabrin.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/text.h>
#include <plat/user.h>
#include <plat/winspool.h>

#include <string>

#include "resources.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {
namespace {

// How long the mail's document may take to load.
constexpr DWORD kMailLoadWaitMs = 60000;

struct OpenPrinter {
  HANDLE handle = 0;
  ~OpenPrinter() {
    if (handle) ClosePrinter(handle);
  }
};

// The hidden window and its view, destroyed on every way out.
struct HiddenView {
  HWND frame = 0;
  HWND view = 0;
  ~HiddenView() {
    if (frame) DestroyWindow(frame);
  }
};

}  // namespace

int PrintViewOnDefaultPrinter(HWND view, const std::string& pdf_path) {
  char name[256] = {};
  DWORD size = sizeof name;
  OpenPrinter printer;
  if (!GetDefaultPrinterA(name, &size) || !OpenPrinterA(name, &printer.handle, nullptr)) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "no default printer");
    return kPrintNoPrinter;
  }
  PLAT_HTML_PRINT page{};
  page.copies = 1;
  int rc = TABRIN_PRINT_FAILED;
  if (pdf_path.empty() || PlatHtmlPrintPdf(view, &page, pdf_path.c_str()) != 0)
    ZRQV_VLOG(ZRQV_LOG_INFO, "the page could not be printed");
  else if (!PlatPrintPdfJobA(printer.handle, "QMJViewer", pdf_path.c_str(), nullptr))
    ZRQV_VLOG(ZRQV_LOG_INFO, "the printer took no job: %lu", (unsigned long)GetLastError());
  else
    rc = TABRIN_PRINTED;
  if (!pdf_path.empty()) DeleteFileA(pdf_path.c_str());
  return rc;
}

int PrintMailFile(const std::string& html_path) {
  // No view is made for a machine without a printer.
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetDefaultPrinterA(name, &size)) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "no default printer for the mail");
    return kPrintNoPrinter;
  }
  HiddenView hidden;
  hidden.frame = CreateWindowExA(0, "Static", "", WS_POPUP, 0, 0, 800, 600, 0, 0, ModuleInstance(), nullptr);
  if (hidden.frame)
    hidden.view = CreateWindowExA(0, PLAT_HTML_CLASS, "QMJPrint", WS_CHILD | WS_VISIBLE, 0, 0, 800, 600, hidden.frame, 0,
                                  ModuleInstance(), nullptr);
  if (!hidden.view) return TABRIN_WINDOW_FAILED;
  if (!PlatHtmlNavigate(hidden.view, html_path.c_str())) return TABRIN_NAVIGATION_FAILED;
  PlatHtmlWaitLoad(hidden.view, kMailLoadWaitMs);
  PLAT_HTML_LOADSTATE state{};
  if (!PlatHtmlGetLoadState(hidden.view, &state) || state.navigate_error) return TABRIN_NAVIGATION_FAILED;
  if (!state.document_complete) return TABRIN_NO_DOCUMENT;
  // The PDF holds the mail: beside its HTML.
  std::string pdf = html_path;
  if (size_t dot = pdf.find_last_of('.'); dot != std::string::npos && dot > pdf.find_last_of('\\')) pdf.resize(dot);
  return PrintViewOnDefaultPrinter(hidden.view, pdf + ".pdf");
}

std::string PrintResultText(int code) {
  switch (code) {
    case TABRIN_PRINTED: return SharedText(261);
    case TABRIN_CANCELLED: return SharedText(262);
    case kPrintNoPrinter: return SharedText(264);
    case kPrintNoPrintManager: return SharedText(265);
    default: return SharedText(263) + std::to_string(code) + ")";
  }
}

void TellPrintResult(HWND owner, int code) {
  if (code != TABRIN_PRINTED && code != TABRIN_CANCELLED) ZRQV_VLOG(ZRQV_LOG_INFO, "Print Fail ErrorCode : %d", code);
  MessageBoxA(owner, PrintResultText(code).c_str(), SharedText(260).c_str(), MB_OK);
}

}  // namespace qmrctrl
