#include "usb_text.h"

#include <OskelPKIX_QM.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <string>

#include "binding/binding.h"

namespace certmng::usb {

void LoadText(int textId, const char* detail, char* out) {
  if (!out) return;
  char work[512] = {0};
  if (ZRQV_LoadString(CurrentLanguage(), 0, textId, 0, work, sizeof work) < 0) return;
  // The text is the language library's, never a printf format: only "%s" is filled.
  std::string text(work);
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, detail ? detail : "");
  plat::FillField({out, kTextSize}, text);
}

bool AskOverwrite() {
  char question[kTextSize] = "", caption[kTextSize] = "";
  LoadText(10086, nullptr, question);
  LoadText(1216, nullptr, caption);
  return MessageBoxA(0, question, caption, MB_YESNO | MB_SYSTEMMODAL) == IDYES;
}

}  // namespace certmng::usb
