// The S/MIME engine's exports that the control reaches by name at run time:
// those the engine library offers in its later builds. A missing one answers
// as the engine does for a failure.
#pragma once
#include <QMRLib.h>

#include <optional>
#include <string>

namespace qmrctrl::engine {

// The plain MIME text (qmjSMIME_free; the empty text is a constant), or NULL.
char* ParsingSmimeMessage(CSMIME* obj, int in_thread, HWND owner, int id_pwd, int* out_len, int multi_view);
// UTF-16 of code-page text; nothing when it cannot be converted.
std::optional<std::u16string> ToWide(const char* text, int code_page);
int IsAcceptableIEVersion(const char* minimum);
int IsAcceptableOSVersion(const char* name);

}  // namespace qmrctrl::engine
