/*
 * Loads the document control's library once and hands out its calls as one table.
 */
#include "neighbours.h"

#include <plat/late_call.h>
#include <plat/module.h>

namespace tabrin::neighbours {

const BrowserApi* Browser() {
  static const BrowserApi api = [] {
    BrowserApi a;
    HMODULE m = LoadLibraryA("ieframe.dll");
    if (!m) return a;
    a.navigate = PLAT_LATE_EXPORT(m, PlatHtmlNavigate);
    a.load_state = PLAT_LATE_EXPORT(m, PlatHtmlGetLoadState);
    a.wait_load = PLAT_LATE_EXPORT(m, PlatHtmlWaitLoad);
    a.print_pdf = PLAT_LATE_EXPORT(m, PlatHtmlPrintPdf);
    a.sanitize = PLAT_LATE_EXPORT(m, PlatHtmlSanitizeUtf8);
    // One missing call empties the table, so the test of navigate below stands for all five. A
    // failed first load is remembered and not tried again.
    if (!a.navigate || !a.load_state || !a.wait_load || !a.print_pdf || !a.sanitize) a = BrowserApi{};
    return a;
  }();
  return api.navigate ? &api : nullptr;
}

}  // namespace tabrin::neighbours
