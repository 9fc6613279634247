#include "qmjSmime/mime_content.h"

#include <plat/text.h>
#include <zrqv_viewer_log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "qmjUtil/mime_codec.h"
#include "qmjUtil/utility.h"

namespace qmj {
namespace {

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool IsDecodedType(std::string_view type) {
  if (StartsNoCase(type, "text") || StartsNoCase(type, "image")) return true;
  if (type.substr(0, 10) == "applicatio") return true;  // as the viewers always matched it: case counts
  for (std::string_view whole : {"audio/basic", "video/mpeg", "message/rfc822", "audio/mpeg"})
    if (EqualsNoCase(type, whole)) return true;
  return false;
}

bool IsContainerType(std::string_view type) {
  for (std::string_view whole : {"multipart/mixed", "multipart/alternative", "multipart/digest", "multipart/parallel"})
    if (EqualsNoCase(type, whole)) return true;
  return false;
}

void Put(char* out, std::string_view text) {
  plat::FillField(std::span<char>(out, kPartTextSize), text, plat::Overflow::Cut, plat::Tail::Keep);
}

// The decoded bytes of a body by its transfer encoding, into out (body size
// + 1 bytes, zeroed). Decoders never write more than they read.
uint32_t DecodeBody(std::string_view encoding, const std::string& body, uint8_t* out) {
  const auto* in = reinterpret_cast<const uint8_t*>(body.data());
  uint32_t n = 0;
  if (EqualsNoCase(encoding, "base64")) {
    MimeBase64Decode(in, body.size(), out, body.size(), &n);
  } else if (EqualsNoCase(encoding, "Quoted-Printable")) {
    MimeQPDecode(in, body.size(), out, body.size(), &n);
  } else if (EqualsNoCase(encoding, "7bit")) {
    MimeIso2022KrDecode(in, body.size(), out, body.size(), &n);
  } else {
    // 8bit, binary or none: the whole body, NUL bytes included.
    if (!body.empty()) std::memcpy(out, body.data(), body.size());
    n = uint32_t(body.size());
  }
  return n;
}

char* Dup(const char* text) { return HeapCopy(text); }

// Fills node from a decoded part; false when memory ran out for a text.
bool Fill(MimeContent& node, int kind, char* data, int len, const char* name, const char* type, const char* cid) {
  node.nAttachment = kind == kPartAttachment ? 1 : 0;
  node.nInline = kind == kPartInlineImage ? 1 : 0;
  node.pData = data;
  node.nDataLen = data ? len : 0;
  node.pszContentType = Dup(type);
  if (kind != kPartBody) node.pszFileName = Dup(name);
  if (kind == kPartInlineImage) node.pszContentId = Dup(cid);
  return node.pszContentType && (kind == kPartBody || node.pszFileName) &&
         (kind != kPartInlineImage || node.pszContentId);
}

bool Listed(int kind) { return kind == kPartBody || kind == kPartAttachment || kind == kPartInlineImage; }

void ClearNode(MimeContent& node) {
  std::free(node.pszContentType);
  std::free(node.pszFileName);
  std::free(node.pData);
  std::free(node.pszContentId);
  node = MimeContent{};
}

// Decodes the entity into the terminator *last when it gives a node, and
// appends a new terminator. When memory runs out the list stays ended where
// it was and the result is false.
bool AddPart(const CMimeEntity& entity, MimeContent*& last) {
  char name[kPartTextSize], type[kPartTextSize], cid[kPartTextSize];
  int kind = kPartUnsupported, len = 0;
  char* data = DecodeMimePart(entity, &kind, &len, name, type, cid);
  if (!Listed(kind)) return true;
  auto* next = new (std::nothrow) MimeContent{};
  if (!next) {
    std::free(data);
    return false;
  }
  if (!Fill(*last, kind, data, len, name, type, cid)) {
    ClearNode(*last);
    delete next;
    return false;
  }
  last->pNext = next;
  last = next;
  return true;
}

bool CollectMimeParts(const CMimeEntity& entity, MimeContent*& last) {
  for (const CMimeEntity& part : entity.parts) {
    if (!AddPart(part, last)) return false;
    if (!CollectMimeParts(part, last)) return false;
  }
  return true;
}

}  // namespace

char* DecodeMimePart(const CMimeEntity& entity, int* kind, int* len, char* file_name, char* content_type,
                     char* content_id) {
  *kind = kPartUnsupported;
  *len = 0;
  file_name[0] = content_type[0] = content_id[0] = 0;
  const CMimeHeaderField& type_field = entity.GetField("Content-type");
  const std::string& type = type_field.value;
  const std::string name_param = type_field.GetParameter("name");
  const std::string disposition = entity.GetFieldValue("Content-Disposition");
  const std::string cid = entity.GetFieldValue("Content-ID");
  // The file name comes from the type's "name" alone, never the disposition's.
  const std::string name = name_param.empty() ? std::string() : DecodeWordsText(name_param);

  if (EqualsNoCase(disposition, "attachment") || EqualsNoCase(disposition, "inline")) {
    *kind = kPartAttachment;
    Put(file_name, name);
  } else if (StartsNoCase(type, "image")) {
    *kind = kPartInlineImage;
    Put(file_name, name);
    Put(content_id, cid);
    QMJ_TRACE("%s %s", file_name, content_id);
  } else {
    *kind = kPartBody;
  }
  QMJ_TRACE("%s", type.c_str());

  if (!IsDecodedType(type)) {
    *kind = IsContainerType(type) ? kPartContainer : kPartUnsupported;
    file_name[0] = content_id[0] = 0;
    return nullptr;
  }
  Put(content_type, type);
  const std::string& body = entity.body;
  if (body.size() >= size_t(INT32_MAX)) return nullptr;  // no length to report it with
  auto* out = static_cast<uint8_t*>(std::calloc(body.size() + 1, 1));
  if (!out) return nullptr;
  std::string encoding = entity.GetFieldValue("Content-Transfer-Encoding");
  if (encoding.empty()) encoding = entity.GetFieldValue("Content-Type-Encoding");
  QMJ_TRACE("%s", encoding.c_str());
  uint32_t n = DecodeBody(encoding, body, out);
  out[n] = 0;
  *len = int(n);
  return reinterpret_cast<char*>(out);
}

MimeContent* BuildContentList(const CMimeEntity& entity) {
  auto* first = new (std::nothrow) MimeContent{};
  if (!first) return nullptr;
  ZRQV_VLOG(ZRQV_LOG_TRACE, "qmjSMIME_getMimeContent typeProcessing begin");
  MimeContent* last = first;
  bool ok = AddPart(entity, last);
  ZRQV_VLOG(ZRQV_LOG_TRACE, "[qmjWrapper] qmjSMIME_getMimeContent typeProcessing end");
  if (ok) CollectMimeParts(entity, last);  // out of memory: the nodes made so far
  return first;
}

void DeleteContentList(MimeContent* first) {
  while (first) {
    MimeContent* next = first->pNext;
    ClearNode(*first);
    delete first;
    first = next;
  }
}

}  // namespace qmj
