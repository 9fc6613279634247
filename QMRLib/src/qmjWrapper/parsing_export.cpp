// The parsing driver's export: the mode words set, the driver run, its text
// handed out as the front ends expect it.
#include <QMRLib.h>

#include <plat/guard.h>
#include <plat/large_buffer.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qmjSmime/engine_state.h"
#include "qmjSmime/parsing.h"

namespace {
// The empty result: one shared text, never freed by the callers.
char kEmptyResult[1] = "";
}  // namespace

QMR_API char* qmjSMIME_parsingSmimeMessage(CSMIME* obj, int dialogThread, HWND owner, int idPasswordMode, int* outLen,
                                           int multiView) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    if (outLen) *outLen = 0;
    if (!obj) return nullptr;
    qmj::Engine().id_password_mode = idPasswordMode;
    qmj::Engine().multi_view_mode = multiView;
    bool in_object = false;
    const std::string own = qmj::RunParsing(*obj, dialogThread != 0, owner, in_object);
    const std::string& text = in_object ? obj->ResultMessage.str() : own;
    if (text.empty()) return kEmptyResult;
    // Every byte is written: the text and its terminating zero.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    plat::AdviseLargeBuffer(copy, text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    if (outLen) *outLen = int(text.size());
    return copy;
  });
}
