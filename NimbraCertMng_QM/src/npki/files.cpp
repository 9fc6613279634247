// The stores' system-modal boxes.
#include "npki/files.h"

#include <OskelPKIX_QM.h>
#include <plat/module.h>

#include <cstring>
#include <string>

#include "binding/binding.h"

namespace certmng::npki {

int SystemBox(int textId, int captionId, UINT flags, bool wide, const char* arg, const char* arg2) {
  char text[1024] = "", caption[1024] = "";
  WORD language = ZRQV_GetLanguage();
  ZRQV_LoadString(language, 0, textId, 0, text, sizeof text);
  ZRQV_LoadString(language, 0, captionId, 0, caption, sizeof caption);
  std::string shown = text;
  // The arguments go in as text, never as a format.
  size_t from = 0;
  for (const char* a : {arg, arg2}) {
    if (!a) break;
    size_t at = shown.find("%s", from);
    if (at == std::string::npos) break;
    shown.replace(at, 2, a);
    from = at + std::strlen(a);
  }
  if (wide) return MessageBoxLateW(0, ToWide(shown).c_str(), ToWide(caption).c_str(), flags);
  return MessageBoxLateA(0, shown.c_str(), caption, flags);
}

}  // namespace certmng::npki
