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

const char* g_english_by_name = "NimbraLangEN_QM.dll";

// Frees the language library whatever the way out.
struct Library {
  HMODULE h = 0;
  ~Library() {
    if (h) FreeLibrary(h);
  }
};

HMODULE LoadLanguageLibrary(int language) {
  std::string path = ActiveXFolder() + (language == 1042 ? "NimbraLangKR_QM.dll" : "NimbraLangEN_QM.dll");
  HMODULE h = LoadLibraryExA(path.c_str(), 0, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!h && *g_english_by_name) h = LoadLibraryA(g_english_by_name);
  return h;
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

namespace testing {
void SetEnglishLibraryName(const char* name) { g_english_by_name = name ? name : ""; }
}  // namespace testing

}  // namespace zrsc
