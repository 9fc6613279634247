// The engine's exports: each converts its arguments, runs one internal call
// and maps the outcome; nothing thrown crosses into the caller.
#include <QMRLib.h>

#include <plat/guard.h>
#include <plat/large_buffer.h>
#include <zrqv_viewer_log.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qmjSmime/classify.h"
#include "qmjSmime/mime_entity.h"
#include "qmjUtil/err_reason.h"
#include "qmjUtil/qmj_config.h"
#include "qmjUtil/utility.h"

namespace {

// A text without CR has every LF made CR LF, and one CR LF more at its end.
std::string NormalizeReceived(std::string_view text) {
  // A single CR anywhere leaves the whole text as it is, and so does the absence of any LF;
  // neither case gets the extra line end.
  if (text.find('\r') != std::string_view::npos || text.find('\n') == std::string_view::npos)
    return plat::LargeCopy(text);
  size_t lines = 0;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++lines;
  // Appended run by run into room made once: the copy is the buffer's only write.
  std::string out = plat::LargeRoom(text.size() + lines + 2);
  // Example: "a\nb" has 3 characters and 1 LF, so room for 3 + 1 + 2 = 6 is made, and "a\r\nb\r\n"
  // fills it exactly.
  for (size_t from = 0; from < text.size();) {
    const size_t lf = text.find('\n', from);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    out.append(text.data() + from, end - from);
    if (lf == std::string_view::npos) break;
    out.append("\r\n", 2);
    from = lf + 1;
  }
  out.append("\r\n", 2);
  return out;
}

}  // namespace

// The caller owns the returned object and gives it back through qmjSMIME_destroySmimeObj, not
// qmjSMIME_free. Null text or a negative length gives null.
QMR_API CSMIME* qmjSMIME_createSmimeObj(const char* text, int length) {
  return plat::Guarded<CSMIME*>(nullptr, [&]() -> CSMIME* {
    if (!text || length < 0) return nullptr;
    // Length 0 means a NUL-terminated text. Otherwise at most length bytes are looked at, and a
    // NUL among them ends the text early.
    size_t n = length == 0 ? std::strlen(text) : strnlen(text, size_t(length));
    std::string received = NormalizeReceived(std::string_view(text, n));
    auto obj = std::make_unique<CSMIME>();
    // The move has to come before the two copies, which are taken from WorkText; all three texts
    // start out equal.
    obj->WorkText = std::move(received);
    obj->OrigMessage = obj->WorkText;
    obj->ResultMessage = obj->WorkText;
    return obj.release();
  });
}

QMR_API void qmjSMIME_destroySmimeObj(CSMIME* obj) {
  plat::GuardedVoid([&] { delete obj; });
}

QMR_API int qmjSMIME_getMessageType(CSMIME* obj) {
  return plat::Guarded(0, [&] { return obj ? int(obj->MessageType) : 0; });
}

QMR_API int qmjSMIME_getResult(CSMIME* obj) {
  // A null object reads as -1 here but as 0 in qmjSMIME_getMessageType.
  return plat::Guarded(-1, [&] { return obj ? int(obj->Result) : -1; });
}

// Takes memory from malloc, such as the text of qmjSMIME_GetErrReason or the data
// qmjSMIME_CheckSigned hands out.
QMR_API void qmjSMIME_free(void* p) {
  plat::GuardedVoid([&] { std::free(p); });
}

QMR_API void qmjSMIME_FreeData(void* p) { qmjSMIME_free(p); }

QMR_API int qmjSMIME_CheckSigned(CSMIME*, const char* text, KTO_BIN* out) {
  return plat::Guarded(0, [&] {
    // The object is not consulted, the text alone decides. out is written only when 1 is returned.
    if (!text || !out) return 0;
    qmj::CMimeEntity entity;
    entity.ParseOneLevel(text);
    if (qmj::ClassifyContentType(entity) != SIGNED) return 0;
    const std::string& body = entity.body;
    // An empty body still asks for one byte, because malloc(0) may return null and would look like
    // exhausted memory.
    auto* copy = static_cast<unsigned char*>(std::malloc(body.empty() ? 1 : body.size()));
    if (!copy) return 0;
    if (!body.empty()) std::memcpy(copy, body.data(), body.size());
    out->data = copy;
    out->length = uint32_t(body.size());
    return 1;
  });
}

QMR_API char* qmjSMIME_GetErrReason(int code, int selector) {
  return plat::Guarded<char*>(nullptr, [&] { return qmj::HeapCopy(qmj::ErrReason(code, selector)); });
}

QMR_API int ReadConfig(const char* path, QmjConfig* out) {
  return plat::Guarded(-1, [&] {
    // Must come first, since the call below binds a reference to *out. A null path is left to
    // ReadQmjConfig, which zeroes the struct and returns -1.
    if (!out) return -1;
    return qmj::ReadQmjConfig(path, *out);
  });
}

QMR_API void qmjSMIME_initLog(int, const char* log_dir, const char* file_prefix, int level) {
  plat::GuardedVoid([&] {
    log_init(log_dir, file_prefix);
    zrqv_log_set_level(level);
  });
}
