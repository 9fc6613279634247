#include "engine.h"

#include <QMRLib.h>
#include <tarvok/mem.h>

namespace qmrctrl::engine {

std::optional<std::u16string> ToWide(const char* text, int code_page) {
  if (!text) return std::nullopt;
  char16_t* w = qmjSMIME_ToWideChar(text, code_page);
  if (!w) return std::nullopt;
  std::u16string r(w);
  KTO_free(w);
  return r;
}

}  // namespace qmrctrl::engine
