#include "lang_text.h"

#include <plat/module.h>
#include <plat/secure.h>

#include <cstring>
#include <string>
#include <vector>

#include "neighbours.h"
#include "product_paths.h"

namespace zrsc {
namespace {

// Frees the language library whatever the way out.
struct Library {
  HMODULE h = 0;
  ~Library() {
    if (h) FreeLibrary(h);
  }
};

// Only from the install folder by full path, the English fallback too: a
// search by name reaches the current folder and PATH, which a page or a
// download can fill with a library of that name.
HMODULE LoadLanguageLibrary(int language) {
  const std::string dir = ActiveXFolder();
  auto load = [&dir](const char* file) { return LoadLibraryExA((dir + file).c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH); };
  HMODULE h = language == 1042 ? load("NimbraLangKR_QM.dll") : 0;
  return h ? h : load("NimbraLangEN_QM.dll");
}

}  // namespace

int LoadText(int language, HWND dialog, UINT text_id, int control_id, char* out, unsigned size) {
  if (control_id != 0 && size == 0) size = 1024;
  Library lib{LoadLanguageLibrary(language)};
  if (!lib.h) return -1;
  std::vector<char> text;
  try {
    text.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return -2;
  }
  auto load = neighbours::LanguageLoader(lib.h);
  int len = load && size ? load(text_id, text.data(), int(size)) : 0;
  if (len <= 0) return -3;
  if (control_id != 0) SetDlgItemTextA(dialog, control_id, text.data());
  if (out) std::memcpy(out, text.data(), std::min<size_t>(size_t(len) + 1, size));
  if (control_id == 0 && !out) return -4;
  return len;
}

}  // namespace zrsc
