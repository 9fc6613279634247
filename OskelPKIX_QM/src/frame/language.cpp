// The language libraries: which one is loaded, and texts by id.
#include <NimbraLang.h>
#include <plat/guard.h>
#include <OskelPKIX_QM.h>
#include <plat/module.h>
#include <plat/module_beside.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "frame/frame.h"
#include "neighbours/neighbours.h"

namespace {

constexpr const char* kKoreanLib = "NimbraLangKR_QM.dll";
constexpr const char* kEnglishLib = "NimbraLangEN_QM.dll";

// Process-wide and unguarded, as callers run one language change at a time.
// The loaded library's own language is kept apart from the stored id: a text
// loaded while no library was loaded brings in the library of the language
// it asked for, which need not be the stored one.
WORD g_language = 0;
HMODULE g_lang_lib = 0;
int g_lang_lib_language = 0;

// From this library's own folder by full path, the English fallback too: a
// search by name reaches the current folder and PATH, which a page or a
// download can fill with a library of that name. The folder is the one this
// library's file lies in, whatever the machine in force calls it.
HMODULE LoadNimbraLangLibrary(int language) {
  const HMODULE self = PlatModuleFromAddress(reinterpret_cast<const void*>(&LoadNimbraLangLibrary));
  auto load = [self](const char* file) { return self ? PlatLoadLibraryBeside(self, file, LOAD_WITH_ALTERED_SEARCH_PATH) : 0; };
  HMODULE lib = language == oskel::kKoreanLanguage ? load(kKoreanLib) : 0;
  if (lib == 0) lib = load(kEnglishLib);
  g_lang_lib = lib;
  g_lang_lib_language = language;
  return lib;
}

// Dialog items belong to the window system, bound late so that the library
// also serves processes without one.
using oskel::neighbours::DlgItemSetter;

}  // namespace

OSKEL_API WORD ZRQV_GetLanguage(void) {
  return plat::Guarded(g_language, [&]() -> WORD {
    return g_language;
  });
}

OSKEL_API int ZRQV_SetLanguage(int language) {
  return plat::Guarded(0, [&]() -> int {
    OSKEL_TRACE(2, "[ZRQV_SetLanguage] Start");
    // Kept only when the loaded library is this language's: the dialogs
    // library's start loads the system language's for its tooltips, and an
    // English call on a Korean machine must not keep that one.
    if (g_lang_lib != 0 && language == g_lang_lib_language) {
      g_language = static_cast<WORD>(language);
      return 0;
    }
    if (g_lang_lib != 0) {
      FreeLibrary(g_lang_lib);
      g_lang_lib = 0;
    }
    if (LoadNimbraLangLibrary(language) == 0) OSKEL_TRACE(0, "[ZRQV_SetLanguage] no language library");
    g_language = static_cast<WORD>(language);
    OSKEL_TRACE(2, "[ZRQV_SetLanguage] End");
    return 0;
  });
}

OSKEL_API int FreeNimbraLangLibrary(void) {
  return plat::Guarded(-1, [&]() -> int {
    if (g_lang_lib == 0) return 0;
    if (!FreeLibrary(g_lang_lib)) return -1;
    g_lang_lib = 0;
    return 0;
  });
}

OSKEL_API int ZRQV_LoadString(int language, HWND dialog, int textId, int itemId, char* out, unsigned size) {
  return plat::Guarded(-2, [&]() -> int {
    OSKEL_TRACE(2, "[ZRQV_LoadString] Start");
    if (itemId != 0 && size == 0) size = 1024;
    if (g_lang_lib == 0 && LoadNimbraLangLibrary(language) == 0) return -1;
    auto loader = oskel::neighbours::LanguageLoader(g_lang_lib);
    if (!loader) return -3;
    std::unique_ptr<char, decltype(&std::free)> work(static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1)),
                                                     &std::free);
    if (!work) return -2;
    int cap = size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(size);
    int len = loader(static_cast<UINT>(textId), work.get(), cap);
    if (len <= 0) {
      OSKEL_TRACE(0, "[ZRQV_LoadString] no text %d", textId);
      return -3;
    }
    if (itemId == 0 && !out) return -4;
    if (itemId != 0) {
      if (auto set = DlgItemSetter()) set(dialog, itemId, work.get());
    }
    if (out) std::memcpy(out, work.get(), static_cast<size_t>(len) + 1);
    OSKEL_TRACE(2, "[ZRQV_LoadString] End");
    return len;
  });
}
