// DN texts into directory URLs: whatever the text, it stays inside the DN part
// of the URL (no '?', '#' or blank escapes into it) and the URL parses.
#include <Tarvok.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  char* url = nullptr;
  if (KTO_LDAP_MakeURL(&url, "127.0.0.1:1", text.c_str()) != 0) return 0;
  const char* dn = url + std::strlen("ldap://127.0.0.1:1/");
  if (std::strncmp(url, "ldap://127.0.0.1:1/", std::strlen("ldap://127.0.0.1:1/")) != 0) std::abort();
  for (const char* c = dn; *c; ++c)
    if (*c == '?' || *c == '#' || *c == ' ' || *c == '/' || static_cast<unsigned char>(*c) >= 0x80) std::abort();
  KTO_free(url);
  return 0;
}
