// The page's print command: the mail's HTML file goes to a hidden document
// view (no script runs in it, and it reaches only the files of its own
// folder, where the mail's inline parts lie), which prints it as a PDF that
// the default printer gets as one job, as the first edition's browser print.
#include "mail_print.h"

#include <Tabrin.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/text.h>
#include <plat/user.h>
#include <plat/winspool.h>

#include <cstdio>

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

int PrintMailFile(const std::string& html_path) {
  char name[256] = {};
  DWORD size = sizeof name;
  OpenPrinter printer;
  if (!GetDefaultPrinterA(name, &size) || !OpenPrinterA(name, &printer.handle, nullptr)) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "no default printer for the mail");
    return TABRIN_CANCELLED;  // no usable printer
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

  // The PDF holds the mail: beside its HTML, and deleted once the job is sent.
  std::string pdf = html_path;
  if (size_t dot = pdf.find_last_of('.'); dot != std::string::npos && dot > pdf.find_last_of('\\')) pdf.resize(dot);
  pdf += ".pdf";
  PLAT_HTML_PRINT page{};
  page.copies = 1;
  int rc = TABRIN_PRINT_FAILED;
  if (PlatHtmlPrintPdf(hidden.view, &page, pdf.c_str()) == 0 &&
      PlatPrintPdfJobA(printer.handle, "QMJViewer", pdf.c_str(), nullptr) != 0)
    rc = TABRIN_PRINTED;
  else
    ZRQV_VLOG(ZRQV_LOG_INFO, "the mail was not printed: %lu", (unsigned long)GetLastError());
  DeleteFileA(pdf.c_str());
  return rc;
}

std::string PrintResultText(int code) {
  if (code == TABRIN_PRINTED) return plat::Utf8ToAnsi("정상적으로 출력 되었습니다.");
  if (code == TABRIN_CANCELLED) return plat::Utf8ToAnsi("출력이 취소 되었습니다.");
  char text[160];
  std::snprintf(text, sizeof text, "%s%d)", plat::Utf8ToAnsi("출력 프로세스에서 에러가 발생 하였습니다. 에러코드(").c_str(), code);
  return text;
}

}  // namespace qmrctrl
