/*
 * Fetches language texts by id into fixed-size buffers and uses two of them for a yes/no message
 * box.
 */
#include "usb_text.h"

#include <OskelPKIX_QM.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <string>

#include "binding/binding.h"
#include "lang_texts.h"

namespace certmng::usb {

void LoadText(int textId, const char* detail, char* out) {
  if (!out) return;
  const auto text = nimbra::texts::Find(textId, 512);
  if (!text) return;
  plat::FillField({out, kTextSize}, nimbra::texts::Fill(*text, {detail ? detail : ""}));
}

bool AskOverwrite() {
  // Both start empty because LoadText leaves its buffer unchanged on failure; the box then shows
  // empty strings.
  char question[kTextSize] = "", caption[kTextSize] = "";
  LoadText(10086, nullptr, question);
  LoadText(1216, nullptr, caption);
  return MessageBoxA(0, question, caption, MB_YESNO | MB_SYSTEMMODAL) == IDYES;
}

}  // namespace certmng::usb
