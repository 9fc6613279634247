// The S/MIME engine's text conversion as the control uses it.
#pragma once
#include <QMRLib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qmrctrl::engine {

// UTF-16 of code-page text through the engine (the code page as the page's
// charset gave it, -1 and 0 included); nothing when it cannot be converted.
std::optional<std::u16string> ToWide(const char* text, int code_page);

// For a mail with a type header the engine gives the mail's header text
// directly followed by the opened content, whose first line would otherwise
// run on from the last header line: the content read apart from the header
// text, under the type header alone (which keeps raw blocks in it expanded).
// `mail` is the engine object's received text. Nothing when the result is
// read as it stands.
std::optional<std::string> TypeHeaderContent(std::string_view mail, std::string_view result);

// The engine's S/MIME object and part list, each freed by its own function.
struct SmimeFree {
  void operator()(CSMIME* p) const { qmjSMIME_destroySmimeObj(p); }
};
struct ContentFree {
  void operator()(MimeContent* p) const { qmjSMIME_deleteMimeContent(p); }
};
using SmimePtr = std::unique_ptr<CSMIME, SmimeFree>;
using ContentPtr = std::unique_ptr<MimeContent, ContentFree>;

// Bytes the engine's Base64 decoder hands out.
struct DataFree {
  void operator()(char* p) const { qmjSMIME_FreeData(p); }
};
using DataPtr = std::unique_ptr<char, DataFree>;

// The engine's Base64 decoding of `text` into *out (emptied first): the
// length, or -1 when memory runs out.
int DecodeBase64(const std::string& text, DataPtr* out);

}  // namespace qmrctrl::engine
