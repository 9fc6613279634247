// prnPrint: the document goes to a hidden browser window, the user chooses a
// printer, the printer gets 600 dpi and A4, and the page is printed as the
// template lays it out. The browser's print engine is the HTML view's PDF
// printing followed by one job to the chosen (now default) printer.
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/module.h>
#include <plat/text.h>
#include <plat/user.h>
#include <plat/winspool.h>

#include <cstdlib>
#include <vector>

#include <Tabrin.h>

#include "documents.h"
#include "neighbours.h"
#include "printer_choice.h"
#include "resources.h"

namespace tabrin {
namespace {

using neighbours::Browser;

// The document's load as the browser's events report it.
struct LoadFlags {
  int document_complete = 0;
  int images_complete = 0;
  int navigation_error = 0;
};

struct Hidden {
  HWND view = 0;
  LoadFlags flags;
};

// How long the document may take to load after the printer was chosen.
constexpr DWORD kLoadWaitMs = 60000;

void ReadLoadState(Hidden* h) {
  PLAT_HTML_LOADSTATE s{};
  if (!Browser()->load_state(h->view, &s)) return;
  if (s.document_complete) h->flags.document_complete = 1;
  if (s.navigate_error) h->flags.navigation_error = -1;
  if (s.images_complete) h->flags.images_complete = s.images_complete;
}

INT_PTR CALLBACK HiddenProc(HWND dlg, UINT msg, WPARAM, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    auto* h = reinterpret_cast<Hidden*>(lp);
    SetWindowLongPtrA(dlg, DWLP_USER, lp);
    h->view = CreateWindowExA(0, PLAT_HTML_CLASS, "Tabrin", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, dlg,
                              HMENU(intptr_t(kBrowserControl)), ModuleHandle(), nullptr);
    return TRUE;
  }
  if (msg == WM_NOTIFY) {
    auto* h = reinterpret_cast<Hidden*>(GetWindowLongPtrA(dlg, DWLP_USER));
    const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
    if (!h || !h->view || hdr->hwndFrom != h->view) return FALSE;
    if (hdr->code == UINT(PLAT_HTMLN_DOCUMENTCOMPLETE) || hdr->code == UINT(PLAT_HTMLN_NAVIGATEERROR)) ReadLoadState(h);
    return TRUE;
  }
  return FALSE;
}

// The hidden window, destroyed on every way out.
struct HiddenWindow {
  HWND hwnd = 0;
  ~HiddenWindow() {
    if (hwnd) DestroyWindow(hwnd);
  }
};

double Inches(const std::string& s) { return std::atof(s.c_str()); }

int PrintOnDefaultPrinter(const PrintFiles& files, Hidden& hidden) {
  const PrintHeader& header = *files.header();
  PLAT_HTML_PRINT page{};
  page.paper_width_in = 8.26;
  page.paper_height_in = 11.69;
  page.landscape = header.Portrait() ? FALSE : TRUE;
  page.margin_left_in = Inches(header.margin_left);
  page.margin_right_in = Inches(header.margin_right);
  page.margin_top_in = Inches(header.margin_top);
  page.margin_bottom_in = Inches(header.margin_bottom);
  page.copies = 1;  // the printer makes the copies, collated
  if (Browser()->print_pdf(hidden.view, &page, files.PdfPath().c_str()) != 0) return TABRIN_PRINT_FAILED;

  char name[256] = "";
  DWORD size = sizeof name;
  if (!GetDefaultPrinterA(name, &size)) return TABRIN_PRINT_FAILED;
  HANDLE printer = 0;
  if (!OpenPrinterA(name, &printer, nullptr)) return TABRIN_PRINT_FAILED;
  DEVMODEA dm{};
  int result = TABRIN_PRINT_FAILED;
  if (DocumentPropertiesA(0, printer, name, &dm, nullptr, DM_OUT_BUFFER) >= 0) {
    int copies = std::atoi(header.copies.c_str());
    dm.dmCopies = SHORT(copies < 1 ? 1 : copies > 999 ? 999 : copies);
    dm.dmCollate = DMCOLLATE_TRUE;
    dm.dmOrientation = header.Portrait() ? DMORIENT_PORTRAIT : DMORIENT_LANDSCAPE;
    // The job's own settings: the printer's stored ones go back after the print.
    dm.dmPrintQuality = 600;
    dm.dmPaperSize = DMPAPER_A4;
    dm.dmFields |= DM_PRINTQUALITY | DM_PAPERSIZE;
    if (dm.dmFields & DM_YRESOLUTION) dm.dmYResolution = 600;
    std::string job = plat::Utf8ToAnsi("문서");
    if (PlatPrintPdfJobA(printer, job.c_str(), files.PdfPath().c_str(), &dm) != 0) result = TABRIN_PRINTED;
  }
  ClosePrinter(printer);
  return result;
}

// The browser's one sanitiser over the code-page document: only the image
// names the call placed stay as addresses.
std::optional<std::string> SanitizeDocument(const std::string& html, const std::vector<std::string>& images) {
  std::string allowed;
  for (const auto& i : images) allowed += plat::AnsiToUtf8(i) + "\n";
  std::optional<std::string> out;
  const BOOL ok = Browser()->sanitize(
      plat::AnsiToUtf8(html).c_str(), allowed.c_str(),
      [](void* ctx, LPCSTR text, DWORD n) { *static_cast<std::optional<std::string>*>(ctx) = plat::Utf8ToAnsi(std::string_view(text, n)); },
      &out);
  if (!ok) return std::nullopt;
  return out;
}

int Print(const char* html, const char* images) {
  Hidden hidden;
  HiddenWindow window;
  if (Browser())
    window.hwnd = CreateDialogParamA(ModuleHandle(), MAKEINTRESOURCEA(kBrowserWindow), 0, &HiddenProc, LPARAM(&hidden));
  if (!window.hwnd || !hidden.view) return TABRIN_WINDOW_FAILED;

  PrintFiles files;
  if (!files.ok()) return TABRIN_DOCUMENT_FAILED;
  if (int rc = files.Write(html, images, SanitizeDocument); rc != 0) return rc;

  // A document the control will not load is a navigation error, as one that fails to load.
  if (!Browser()->navigate(hidden.view, files.DocumentPath().c_str())) hidden.flags.navigation_error = -1;
  // The choice makes its printer the default and the settings give it 600 dpi
  // and A4 for this print: the user's default and settings come back after
  // it, printed or not (the job itself carries what it needs).
  PrinterSettingsKept kept;
  PrinterChoice choice;
  if (RunPrinterChoice(window.hwnd, choice) != IDOK) return TABRIN_CANCELLED;

  // The print engine prints only a document that has loaded.
  if (hidden.flags.navigation_error == 0) {
    Browser()->wait_load(hidden.view, kLoadWaitMs);
    ReadLoadState(&hidden);
  }
  if (hidden.flags.navigation_error == -1) return TABRIN_NAVIGATION_FAILED;
  if (hidden.flags.images_complete == -1) return TABRIN_IMAGE_FAILED;

  kept.Keep(choice.chosen_name);
  if (!ApplyPrintSettings(choice.chosen_name)) return TABRIN_SETTINGS_FAILED;
  if (GetFileAttributesA(files.TemplatePath().c_str()) == INVALID_FILE_ATTRIBUTES) return TABRIN_TEMPLATE_MISSING;
  if (!hidden.flags.document_complete) return TABRIN_NO_DOCUMENT;
  return PrintOnDefaultPrinter(files, hidden);
}

}  // namespace
}  // namespace tabrin

int WINAPI prnPrint(LPCSTR html, LPCSTR images) {
  try {
    return tabrin::Print(html, images);
  } catch (...) {
    return TABRIN_PRINT_FAILED;
  }
}
