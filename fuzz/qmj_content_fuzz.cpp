// The content list over a parsed tree from anywhere: every part decoded, the
// list walked and each node's bounds checked (texts end inside their 256-byte
// outputs, a NUL follows the data), then freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qmjSmime/mime_content.h"
#include "qmjSmime/mime_entity.h"

namespace {

void DecodeAll(const qmj::CMimeEntity& e) {
  char name[qmj::kPartTextSize], type[qmj::kPartTextSize], cid[qmj::kPartTextSize];
  int kind = 0, len = 0;
  char* data = qmj::DecodeMimePart(e, &kind, &len, name, type, cid);
  if (strnlen(name, sizeof name) == sizeof name || strnlen(type, sizeof type) == sizeof type ||
      strnlen(cid, sizeof cid) == sizeof cid || (data && data[len] != 0) || (data && size_t(len) > e.body.size()))
    std::abort();
  std::free(data);
  for (const auto& part : e.parts) DecodeAll(part);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qmj::CMimeEntity e;
  e.ParseBuffer(data, size);
  DecodeAll(e);
  MimeContent* first = qmj::BuildContentList(e);
  for (const MimeContent* n = first; n; n = n->pNext) {
    const bool terminator = !n->pszContentType;
    if (terminator != !n->pNext) std::abort();  // only the last node is all zero
    if (n->pData && n->pData[n->nDataLen] != 0) std::abort();
  }
  qmj::DeleteContentList(first);
  return 0;
}
