/*
 * Turns a CMimeEntity tree into message text: the setters fill in one entity, and Compose walks it
 * depth first into a single string.
 */
#include "qmjSmime/mime_compose.h"

#include <cstdint>
#include <vector>

#include "qmjUtil/mime_codec.h"

namespace qmj {
namespace {

void AppendEntity(const CMimeEntity& e, std::string& out) {
  for (const CMimeHeaderField& f : e.fields) {
    out.append(f.name).append(":").append(f.value);
    for (const CMimeParameter& p : f.parameters) out.append(";\r\n\t").append(p.name).append("=\"").append(p.value).append("\"");
    out.append("\r\n");
  }
  out.append("\r\n").append(e.body);
  // Without a boundary, parts are not written even if present.
  if (e.boundary.empty()) return;
  for (const CMimeEntity& part : e.parts) {
    // SetBoundary("abc") stores "--abc", so no dashes are added here; the closing line becomes
    // "--abc--".
    out.append("\r\n").append(e.boundary).append("\r\n");
    AppendEntity(part, out);
  }
  out.append("\r\n").append(e.boundary).append("--\r\n");
}

}  // namespace

void SetComposedBody(CMimeEntity& entity, std::string_view data, std::string_view transfer_encoding) {
  if (!EqualsNoCase(transfer_encoding, "base64")) {
    entity.SetBody(data);
    return;
  }
  std::vector<uint8_t> text(MimeBase64EncodedCapacity(data.size()));
  uint32_t n = 0;
  MimeBase64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), text.data(), text.size(), &n, true);
  // The buffer is sized by capacity, so only the n bytes written are taken.
  entity.SetBody(std::string_view(reinterpret_cast<const char*>(text.data()), n));
}

void AddComposedParameter(CMimeEntity& entity, std::string_view name, std::string_view value) {
  if (entity.fields.empty()) return;
  entity.fields.back().AddParameter(CMimeParameter{std::string(name), std::string(value)});
}

std::string Compose(const CMimeEntity& entity) {
  std::string out;
  AppendEntity(entity, out);
  return out;
}

}  // namespace qmj
