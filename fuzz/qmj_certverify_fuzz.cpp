// The "X-QMJ_CERTVERIFY" request of a signed mail's header section: parsed
// as the engine parses it, then its "type" and "value" parameters read.
#include <cstdint>
#include <cstring>
#include <string>

#include "qmjSmime/mime_entity.h"
#include "qmjSmime/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qmj::CMimeEntity headers;
  headers.ParseOneLevel(text.c_str());
  auto req = qmj::ReadCertVerifyRequest(headers);
  if (req && req->Value) (void)std::strlen(req->Value.get());
  return 0;
}
