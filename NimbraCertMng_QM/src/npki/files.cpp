// The stores' system-modal boxes.
#include "npki/files.h"

#include <OskelPKIX_QM.h>
#include <plat/module.h>

#include <cstring>
#include <string>

#include "lang_texts.h"

namespace certmng::npki {

int SystemBox(int textId, int captionId, UINT flags, bool wide, const char* arg, const char* arg2) {
  const std::string caption = nimbra::texts::Load(captionId);
  // The arguments go in as text, never as a format; a missing one leaves its slot as it is.
  const std::string text = nimbra::texts::Load(textId);
  const std::string shown = !arg ? text : !arg2 ? nimbra::texts::Fill(text, {arg}) : nimbra::texts::Fill(text, {arg, arg2});
  HMODULE user = LoadLibraryA("user32");
  if (!user) return 0;
  int answer = 0;
  if (wide) {
    using BoxW = int (*)(HWND, LPCWSTR, LPCWSTR, UINT);
    if (auto box = reinterpret_cast<BoxW>(GetProcAddress(user, "MessageBoxW")))
      answer = box(0, ToWide(shown).c_str(), ToWide(caption).c_str(), flags);
  } else {
    using BoxA = int (*)(HWND, LPCSTR, LPCSTR, UINT);
    if (auto box = reinterpret_cast<BoxA>(GetProcAddress(user, "MessageBoxA")))
      answer = box(0, shown.c_str(), caption.c_str(), flags);
  }
  FreeLibrary(user);
  return answer;
}

}  // namespace certmng::npki
