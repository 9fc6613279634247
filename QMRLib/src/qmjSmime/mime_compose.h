// A MIME message built up from fields, parameters, a body, a boundary and
// sub-entities, and written out as text.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "qmjSmime/mime_entity.h"

namespace qmj {

// The body: "base64" (case ignored) encodes the bytes in lines of 76 with CR
// LF after each; any other encoding takes the text as it stands.
void SetComposedBody(CMimeEntity& entity, std::string_view data, std::string_view transfer_encoding);
// A parameter on the last field; nothing when there is no field.
void AddComposedParameter(CMimeEntity& entity, std::string_view name, std::string_view value);

// Fields (name ":" value, parameters each on a line of its own after ";"),
// CR LF and the body, then for a multipart each part after its delimiter and
// the closing delimiter. Values are written as they stand, quotes included.
std::string Compose(const CMimeEntity& entity);

}  // namespace qmj
