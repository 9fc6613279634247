// The S/MIME engine's text conversion as the control uses it.
#pragma once
#include <QMRLib.h>

#include <memory>
#include <optional>
#include <string>

namespace qmrctrl::engine {

// UTF-16 of code-page text through the engine (the code page as the page's
// charset gave it, -1 and 0 included); nothing when it cannot be converted.
std::optional<std::u16string> ToWide(const char* text, int code_page);

// The engine's S/MIME object and part list, each freed by its own function.
struct SmimeFree {
  void operator()(CSMIME* p) const { qmjSMIME_destroySmimeObj(p); }
};
struct ContentFree {
  void operator()(MimeContent* p) const { qmjSMIME_deleteMimeContent(p); }
};
using SmimePtr = std::unique_ptr<CSMIME, SmimeFree>;
using ContentPtr = std::unique_ptr<MimeContent, ContentFree>;

}  // namespace qmrctrl::engine
