// The viewer's error pages over arbitrary page bytes: the template fill, the
// hidden headline of a cancelled prompt, and the MIME text built from a
// template file, with the bounds each must keep.
#include <QMRLib.h>
#include <plat/fs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qmj_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string_view page(reinterpret_cast<const char*>(data), size);

  bool found = false;
  const std::string filled = qmrctrl::FillTemplate(page, "msg", 502, &found);
  if (found != (page.find("error_msg") != std::string_view::npos)) std::abort();
  if (filled.size() != (found ? size - 9 + std::strlen("msg[502]") : size)) std::abort();

  for (int flag : {0, 1}) {
    std::string copy(page);
    qmrctrl::HideHeadline(copy, 501, flag);
    if (copy.size() != size) std::abort();  // only overwritten, never moved
  }

  // The same bytes as a template file: the text never grows past the cut.
  static std::string path = [] {
    char dir[MAX_PATH + 1] = {};
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + "fuzz_error_page.html";
  }();
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return 0;
  DWORD wrote = 0;
  WriteFile(f, data, (DWORD)size, &wrote, nullptr);
  CloseHandle(f);
  if (char* text = qmrctrl::ErrorPageText(57, 0, path.c_str())) {
    const std::string_view head = "Content-Type: text/html\r\nMIME-Version: 1.0\r\n\r\n";
    const size_t n = std::strlen(text);
    if (std::string_view(text, n).substr(0, head.size()) != head) std::abort();
    if (n > head.size() + qmrctrl::kTemplateMax + 1024) std::abort();
    qmjSMIME_free(text);
  }
  return 0;
}
