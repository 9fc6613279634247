// Internals of the system checks and the machine channel, shared with the
// white-box tests and fuzz targets.
#pragma once
#include <plat/base.h>
#include <plat/registry.h>
#include <plat/secure.h>

#include <optional>
#include <string>
#include <string_view>

namespace util {

// A REG_SZ value of at most maxBytes bytes, read with KEY_READ; nullopt when
// the key or value is missing or not text.
std::optional<std::string> RegString(HKEY root, const char* sub, const char* name, size_t maxBytes);
// The same for a secret, read straight into wiping memory.
std::optional<plat::SecureString> RegSecret(HKEY root, const char* sub, const char* name, size_t maxBytes);
bool RegKeyExists(HKEY root, const char* sub);

// The version code and the description GetSystemVersion writes; read is
// false when the version (or the product type it needs) cannot be read.
int SystemVersionText(std::string& text, bool& read);
// The short description of DisplaySystemVersion: 0, or -1.
int ShortVersionText(std::string& text);

// One hosts-file line split as the table editor reads it, after trimming.
struct HostsLine {
  bool entry = false;  // false: blank or a comment, kept as it is
  std::string address, host, comment;
};
HostsLine ParseHostsLine(std::string_view line);
// Whether a caller's text may go into a hosts line.
bool IsHostName(std::string_view host);
bool IsAddressLiteral(std::string_view address);

// The DefaultCSP and ProviderName values of a Torvane.cfg text (a later
// line replaces an earlier one; cut to 15 and 127 characters).
void ReadProviderConfig(std::string_view text, std::string& defaultCsp, std::string& providerName);

}  // namespace util
