// The directory URL built from page texts: server, DN, filter and attribute
// on arbitrary bytes (separated by newlines); what it builds must parse as
// one LDAP URL whose filter is the one built.
#include <ldap.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "directory/directory_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    parts.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  parts.push_back(text.substr(start));
  while (parts.size() < 4) parts.emplace_back();
  std::string url;
  if (!util::trust::BuildDirectoryUrl(parts[0], parts[1], parts[2], parts[3].empty() ? nullptr : parts[3].c_str(), url))
    return 0;
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(url.c_str(), &desc) != LDAP_URL_SUCCESS) std::abort();
  // The filter is one AND of the built terms: it starts as built and the scope is the one given.
  if (!desc->lud_filter || std::string(desc->lud_filter).rfind("(&(objectclass=*)", 0) != 0 ||
      desc->lud_scope != LDAP_SCOPE_SUBTREE || desc->lud_exts)
    std::abort();
  ldap_free_urldesc(desc);
  return 0;
}
