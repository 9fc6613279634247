// The displayable pieces of a MIME tree: text bodies, attachments and inline
// images, decoded from their transfer encoding into a list for the viewers.
#pragma once
#include <QMRLib.h>

#include "qmjSmime/mime_entity.h"

namespace qmj {

enum MimePartKind : int {
  kPartUnsupported = -1,
  kPartBody = 0,
  kPartAttachment = 1,
  kPartContainer = 2,
  kPartInlineImage = 3
};

constexpr size_t kPartTextSize = 256;

// One part decoded: *kind as above; for kinds 0, 1 and 3 a new malloc buffer
// of the decoded bytes and one NUL (*len the decoded bytes), else null. The
// three texts are buffers of kPartTextSize bytes, left empty unless the kind
// fills them; a longer value is cut at a character of the code page. Null
// with *len 0 when the buffer cannot be allocated.
char* DecodeMimePart(const CMimeEntity& entity, int* kind, int* len, char* file_name, char* content_type,
                     char* content_id);

// The list of the entity and its parts, depth first, parent before children,
// ended by an all-zero node; null when not even the first node is allocated.
MimeContent* BuildContentList(const CMimeEntity& entity);
void DeleteContentList(MimeContent* first);

}  // namespace qmj
