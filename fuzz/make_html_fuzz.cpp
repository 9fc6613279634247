// Template filling: template, data and separator from the input (split at
// NUL bytes); the result never needs more than the template and the data
// together, which is all the caller's buffer holds (ASan watches its end).
#include <NimbraCS_QM.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\0');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\0', a + 1);
  const std::string tmpl = in.substr(0, a);
  const std::string fields = a == std::string::npos ? std::string() : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  const std::string sep = b == std::string::npos ? std::string("|") : in.substr(b + 1);
  const size_t bound = tmpl.size() + fields.size() + 1;
  auto out = std::make_unique<char[]>(bound);
  int rc = QV_MakeHtmlData(tmpl.c_str(), fields.c_str(), sep.c_str(), out.get());
  if (rc != 0 && rc != -1) abort();
  if (strnlen(out.get(), bound) >= bound) abort();
  if (rc == -1 && out[0] != 0) abort();
  return 0;
}
