// The attachment header reader over a decoded header from anywhere, and the
// whole check with that header (Base64 of the input) under a fixed password,
// block and attachment: nothing but a result code may come out.
#include <cstdint>
#include <string>

#include "qmjSmime/attach_check.h"
#include "qmjUtil/mime_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qmj::AttachHeader h = qmj::ReadAttachHeader(text);
  if (h.key_field.find('\n') != std::string::npos) __builtin_trap();
  (void)qmj::AttachCipher(h.cipher_number);
  (void)qmj::AttachPasswordDigest(h.alg_number);
  const std::string header = qmj::MimeBase64EncodeText(data, size);
  (void)qmj::SaveAttachFile(header.c_str(), "pw", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", nullptr, "00ff", 0);
  return 0;
}
