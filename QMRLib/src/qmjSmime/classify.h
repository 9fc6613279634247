// What kind of protected mail an entity is: by its Content-type header, and
// by the engine's own SMIMETYPE header. Neither changes the entity.
#pragma once
#include "qmjSmime/mime_entity.h"

namespace qmj {

// SmimeMessageType of the entity.
int ClassifyContentType(const CMimeEntity& entity);
// SmimeTypeCode of the entity (0 for a missing header or another text).
int ClassifySmimeType(const CMimeEntity& entity);

}  // namespace qmj
