// Texts that come with received files: the stored name of a signed or
// enveloped container, and a detached signature given as hex or Base64 text.
#include <tarvok/bin.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "file_jobs/file_ops.h"
#include "file_jobs/file_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A stored name becomes one plain file name or nothing.
  if (auto name = util::StoredFileName(text)) {
    if (name->empty() || *name == "." || *name == ".." || name->find_first_of("\\/:") != std::string::npos)
      __builtin_trap();
  }
  KTO_BIN sig{};
  util::DetachedSignature(text, &sig);
  KTO_BIN_Reset(&sig);
  return 0;
}
