// The S/MIME engine's MIME parser over a mail from anywhere: the first byte
// picks the entry (the tree of a text, one level, a counted buffer with the
// embedded-binary expansion), the rest is the mail.
#include <cstdint>
#include <string>

#include "qmjSmime/mime_entity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* mail = data + 1;
  size_t len = size - 1;
  std::string text(reinterpret_cast<const char*>(mail), len);  // the text entries stop at a NUL
  qmj::CMimeEntity e;
  switch (data[0] % 4) {
    case 0: e.ParseTree(text.c_str()); break;
    case 1: e.ParseOneLevel(text.c_str()); break;
    case 2: e.ParseBuffer(mail, len); break;
    default: (void)qmj::ExpandEmbeddedBinary(text); break;
  }
  return 0;
}
