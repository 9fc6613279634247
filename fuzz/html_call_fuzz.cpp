// The HTML view's readings of what a page hands it: the native-call address
// (object, method, arguments) and the machine-root locations and addresses of
// the documents it serves, and the file addresses in text a control or
// plug-in hands the page. The first byte chooses the reading. A location the
// view maps to its own address maps back to a machine-root path; with no file
// permitted, text keeps every file address or (HTML the view inserts) none.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "html_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace plat::html;
  switch (data[0] % 4) {
    case 0: {
      NativeCall call;
      engine::ParseNativeCall(text, call);
      break;
    }
    case 1:
      if (auto address = MapLocation(text)) {
        if (address->rfind("nimbra://", 0) != 0) std::abort();
        if (text.find('\0') == std::string_view::npos && !WinPathOfAddress(*address)) std::abort();
      }
      break;
    case 2:
      if (auto path = WinPathOfAddress(text); path && (path->size() < 2 || (*path)[1] != ':')) std::abort();
      break;
    default: {
      View view;
      std::vector<std::string> mapped;
      const std::string given(text);
      if (MapFileUrls(view, given, mapped, false) != given || !mapped.empty()) std::abort();
      const std::string blank = MapFileUrls(view, given, mapped, true);
      if (!mapped.empty() || MapFileUrls(view, blank, mapped, true) != blank) std::abort();
      break;
    }
  }
  return 0;
}
