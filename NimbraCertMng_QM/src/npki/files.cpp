// The stores' system-modal boxes.
#include "npki/files.h"

#include <OskelPKIX_QM.h>
#include <plat/module.h>

#include <cstring>
#include <string>

#include "binding/binding.h"
#include "lang_texts.h"

namespace certmng::npki {

int SystemBox(int textId, int captionId, UINT flags, bool wide, const char* arg, const char* arg2) {
  const std::string caption = nimbra::texts::Load(captionId);
  // The arguments go in as text, never as a format; a missing one leaves its slot as it is.
  const std::string text = nimbra::texts::Load(textId);
  const std::string shown = !arg ? text : !arg2 ? nimbra::texts::Fill(text, {arg}) : nimbra::texts::Fill(text, {arg, arg2});
  if (wide) return MessageBoxLateW(0, ToWide(shown).c_str(), ToWide(caption).c_str(), flags);
  return MessageBoxLateA(0, shown.c_str(), caption.c_str(), flags);
}

}  // namespace certmng::npki
