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

// The engine's result text; its empty text is a constant, never freed.
struct TextFree {
  void operator()(char* p) const {
    if (*p) qmjSMIME_free(p);
  }
};
using TextPtr = std::unique_ptr<char, TextFree>;

// The PKI core's code of a signature that does not verify over its content.
constexpr int kSignatureDoesNotMatch = 25110;

// Which of a page's texts of a mail was parsed, and how its signature took it.
struct PageTextNote {
  // The signature matched the page's text neither in the machine's code page
  // nor in UTF-8: what changed its bytes may be the viewer's own conversion.
  bool converted = false;
  // The code page of the text parsed where it is the mail's declared one
  // (the page's text made into it): the mail's bytes are read in it. 0: the
  // machine's code page.
  int code_page = 0;
};

// What the engine made of a mail a page handed over.
struct PageParse {
  SmimePtr smime;  // the object whose text was parsed
  TextPtr text;    // the engine's result; null or empty when it failed
  int length = 0;
  PageTextNote note;
};

// qmjSMIME_parsingSmimeMessage over `smime` (made of the mail's text in the
// machine's code page, as a viewer's properties convert what the page gave)
// with the prompt thread, owner, password mode and multi-view mode given.
// A page hands a mail over as characters: a clear-signed mail's 8-bit text,
// UTF-8 as mail programs send it, is other bytes in another code page than
// the ones signed. So where the signature does not match and `utf8_mail` (the
// mail with the page's own text in UTF-8) is given, the mail is parsed again
// from it, unless the first parse opened what a prompt guards; that parse is
// the result when its signature verifies. Else the result is marked
// converted, and it is the parse whose text the viewer shows as the page
// wrote it: the UTF-8 one where the viewer reads the mail's bytes as UTF-8
// (`shown_as_utf8`: the page's charset, or what its script asked for), else
// the first. A second parse shares the first object's cancel flag.
PageParse ParsePageMail(SmimePtr smime, const std::optional<std::string>& utf8_mail, bool shown_as_utf8,
                        int dialog_thread, HWND owner, int mode, int multi);

// Bytes the engine's Base64 decoder hands out.
struct DataFree {
  void operator()(char* p) const { qmjSMIME_FreeData(p); }
};
using DataPtr = std::unique_ptr<char, DataFree>;

// The engine's Base64 decoding of `text` into *out (emptied first): the
// length, or -1 when memory runs out.
int DecodeBase64(const std::string& text, DataPtr* out);

}  // namespace qmrctrl::engine
