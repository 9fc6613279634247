// The document control the printing binds late, as the WebBrowser control is
// bound: its browser engine loads only when a document is printed. Bound in
// neighbours.cpp alone, typed by the platform's header.
#pragma once
#include <plat/html.h>

namespace tabrin::neighbours {

// The control's calls, bound at the first use and kept loaded (the engine's
// threads must not outlive its code); null when the control or any is missing.
struct BrowserApi {
  decltype(&PlatHtmlNavigate) navigate = nullptr;
  decltype(&PlatHtmlGetLoadState) load_state = nullptr;
  decltype(&PlatHtmlWaitLoad) wait_load = nullptr;
  decltype(&PlatHtmlPrintPdf) print_pdf = nullptr;
  decltype(&PlatHtmlSanitizeUtf8) sanitize = nullptr;
};
const BrowserApi* Browser();

}  // namespace tabrin::neighbours
