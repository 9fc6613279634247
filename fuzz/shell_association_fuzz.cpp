// The shell's reading of an association's "open" command, which any program
// may have written to the machine's registry: quoted and blank-separated
// pieces, the program first, the document in place of "%1" or "%L" and added
// when the command names it nowhere. The input is the document, a zero byte,
// then the command.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t zero = in.find('\0');
  if (zero == std::string_view::npos) return 0;
  std::string_view document = in.substr(0, zero), command = in.substr(zero + 1);
  auto c = plat::shell::CommandOf(command, document);
  if (!c) return 0;
  bool named = false;
  for (const auto& a : c->args) {
    if (a == document) named = true;
    else if (a.find('%') != std::string::npos) std::abort();  // an unknown placeholder is dropped
  }
  if (!named) std::abort();
  return 0;
}
