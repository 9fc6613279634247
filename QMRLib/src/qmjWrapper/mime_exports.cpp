// The MIME-tree exports: parsing, composing and the content list over the
// engine's entity; a handle is the entity itself.
#include <QMRLib.h>

#include <plat/guard.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "qmjSmime/mime_compose.h"
#include "qmjSmime/mime_content.h"
#include "qmjSmime/mime_entity.h"
#include "qmjUtil/utility.h"

namespace {

// The handle is the entity pointer under another type, so these casts are the whole conversion:
// null stays null, and a handle ends with the delete in destroyMimeObj.
qmj::CMimeEntity* Entity(QmjMimeObj* h) { return reinterpret_cast<qmj::CMimeEntity*>(h); }
const qmj::CMimeEntity* Entity(const QmjMimeObj* h) { return reinterpret_cast<const qmj::CMimeEntity*>(h); }
QmjMimeObj* Handle(qmj::CMimeEntity* e) { return reinterpret_cast<QmjMimeObj*>(e); }

}  // namespace

QMR_API QmjMimeObj* qmjSMIME_createMimeObjToParsing(const char* text, const KTO_BIN* buffer) {
  return plat::Guarded<QmjMimeObj*>(nullptr, [&] {
    auto e = std::make_unique<qmj::CMimeEntity>();
    // A buffer wins over text: text is parsed only when buffer itself is null. A buffer with null
    // data, or neither argument, gives an entity that nothing was parsed into.
    if (buffer) {
      if (buffer->data) e->ParseBuffer(buffer->data, buffer->length);
    } else if (text) {
      e->ParseTree(text);
    }
    // Release hands ownership to the caller, who ends it with destroyMimeObj; until this point the
    // unique_ptr deletes the entity if parsing throws.
    return Handle(e.release());
  });
}

QMR_API QmjMimeObj* qmjSMIME_createMimeObjToComposing(void) {
  return plat::Guarded<QmjMimeObj*>(nullptr, [] { return Handle(new qmj::CMimeEntity()); });
}

QMR_API void qmjSMIME_destroyMimeObj(QmjMimeObj* entity) {
  // Deleting null does nothing, so a null handle is accepted here.
  plat::GuardedVoid([&] { delete Entity(entity); });
}

QMR_API void qmjSMIME_oneStepParsing(QmjMimeObj* entity, const char* text) {
  plat::GuardedVoid([&] {
    if (entity && text) Entity(entity)->ParseOneLevel(text);
  });
}

QMR_API void qmjSMIME_addField(QmjMimeObj* entity, const char* name, const char* value) {
  plat::GuardedVoid([&] {
    // Name and value are copied into the field, so the caller's texts need not outlive the call.
    if (entity) Entity(entity)->AddField(qmj::CMimeHeaderField{std::string(qmj::ArgText(name)), std::string(qmj::ArgText(value)), {}});
  });
}

QMR_API void qmjSMIME_addAttribute(QmjMimeObj* entity, const char* name, const char* value) {
  plat::GuardedVoid([&] {
    if (entity) qmj::AddComposedParameter(*Entity(entity), qmj::ArgText(name), qmj::ArgText(value));
  });
}

QMR_API int qmjSMIME_addBody(QmjMimeObj* entity, const char* data, int length, const char* transferEncoding) {
  return plat::Guarded(0, [&] {
    if (!entity) return 0;
    const bool base64 = qmj::EqualsNoCase(qmj::ArgText(transferEncoding), "base64");
    std::string_view bytes;
    // A base64 body is taken by its length, with a negative length read as none; under another
    // encoding the body runs to its first NUL and length is ignored. For the five bytes "ab", NUL,
    // "cd" and length 5, base64 takes all five and "7bit" takes "ab".
    if (data) bytes = base64 ? std::string_view(data, length > 0 ? size_t(length) : 0) : std::string_view(data);
    qmj::SetComposedBody(*Entity(entity), bytes, qmj::ArgText(transferEncoding));
    // A null handle gives 0 as well, so the result does not show that a body was stored.
    return 0;
  });
}

QMR_API int qmjSMIME_addBoundary(QmjMimeObj* entity, const char* boundary) {
  return plat::Guarded(0, [&] {
    if (entity) Entity(entity)->SetBoundary(qmj::ArgText(boundary));
    return 0;
  });
}

QMR_API int qmjSMIME_addSubPart(QmjMimeObj* entity, const QmjMimeObj* sub) {
  return plat::Guarded(0, [&] {
    // A tree cannot take a copy of itself while it is being appended to.
    if (entity && sub) {
      qmj::CMimeEntity copy = *Entity(sub);
      // The tree receives a copy: later changes to sub do not reach it, and the caller still has
      // to destroy sub.
      Entity(entity)->parts.push_back(std::move(copy));
    }
    return 0;
  });
}

QMR_API char* qmjSMIME_composeMimeMessage(const QmjMimeObj* entity) {
  return plat::Guarded<char*>(nullptr, [&]() -> char* {
    if (!entity) return nullptr;
    std::string text = qmj::Compose(*Entity(entity));
    // The text goes out NUL-terminated: a NUL inside a body ends it there.
    return qmj::HeapCopy(std::string_view(text.c_str()));
  });
}

QMR_API MimeContent* qmjSMIME_getMimeContent(const QmjMimeObj* entity) {
  return plat::Guarded<MimeContent*>(nullptr, [&]() -> MimeContent* {
    // A null handle gets the list of an empty entity, where composeMimeMessage answers null. The
    // local entity dies on return, so the list must not point into it.
    if (!entity) {
      qmj::CMimeEntity empty;
      return qmj::BuildContentList(empty);
    }
    return qmj::BuildContentList(*Entity(entity));
  });
}

// Takes the head that getMimeContent returned; destroying the entity is a separate call.
QMR_API void qmjSMIME_deleteMimeContent(MimeContent* first) {
  plat::GuardedVoid([&] { qmj::DeleteContentList(first); });
}
