// The filtered directory URL.
#include "directory_url.h"

#include <strings.h>

#include <tarvok/bin.h>
#include <tarvok/codeset.h>
#include <tarvok/ldap.h>

namespace util::trust {
namespace {

// Empties out first, so a failed conversion leaves it empty. Empty text succeeds without reaching
// the converter.
bool ToUtf8(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  tarvok::OwnedBin in(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  tarvok::OwnedBin utf8;
  if (KTO_CodeSet_Convert(utf8.get(), in.get(), "CP949", "UTF-8") != 0) return false;
  out.assign(reinterpret_cast<const char*>(utf8.view().data()), utf8.view().size());
  return true;
}

bool Alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Percent-escapes every byte but letters, digits and the characters of keep.
std::string Percent(std::string_view s, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Alnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // The byte is unsigned, so both shifts index kHex from 0 to 15: 0xEA becomes "%EA", high
      // half first.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// RFC 4515: the characters that end or widen an assertion value.
std::string EscapeAssertion(std::string_view v) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : v) {
    // An asterisk becomes "\2a" here. Percent later turns that backslash into "%5C", so the URL
    // carries "%5C2a", and undoing both layers gives back a literal asterisk instead of a
    // wildcard.
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool AttributeName(std::string_view a) {
  if (a.empty()) return false;
  for (unsigned char c : a)
    if (!Alnum(c) && c != '-' && c != ';') return false;
  return true;
}

}  // namespace

// url is assigned only once every text has passed, so a false return leaves the caller's string as
// it was.
bool BuildDirectoryUrl(std::string_view server, std::string_view dn, std::string_view filter, const char* attribute,
                       std::string& url) {
  if (server.size() >= 7 && strncasecmp(server.data(), "ldap://", 7) == 0) server.remove_prefix(7);
  // What is left is host[:port] alone: no second scheme, path or NUL.
  if (server.size() > 511 - 7 || server.find_first_of(std::string_view("\0/", 2)) != server.npos ||
      KTO_LDAP_CheckServer(std::string(server).c_str()) != 0)
    return false;
  std::string f = "(&(objectclass=*)";
  size_t start = 0;
  // start may equal the size, so an empty filter or a trailing comma ("cn=a,") still yields one
  // empty term, which has no "=" and is refused.
  while (start <= filter.size()) {
    size_t comma = filter.find(',', start);
    std::string_view term = filter.substr(start, comma == filter.npos ? filter.npos : comma - start);
    // The first "=" splits the term, so a value may hold further ones; a comma always ends the
    // term.
    size_t eq = term.find('=');
    if (eq == term.npos || !AttributeName(term.substr(0, eq))) return false;
    std::string value;
    // Converting comes before escaping, so the escapes are made on the UTF-8 bytes that the URL
    // will carry.
    if (!ToUtf8(term.substr(eq + 1), value)) return false;
    // "cn=Kim,ou=A" grows f to "(&(objectclass=*)(cn=Kim)(ou=A)"; the closing parenthesis follows
    // the loop.
    f += "(" + std::string(term.substr(0, eq)) + "=" + EscapeAssertion(value) + ")";
    if (comma == filter.npos) break;
    start = comma + 1;
  }
  f += ")";
  std::string dnUtf8;
  if (!ToUtf8(dn, dnUtf8)) return false;
  std::string attrs = attribute ? attribute : "userCertificate,userCertificate;binary";
  // Separators of the URL's parts ("/", "?", "#", "%") never pass unescaped.
  url = "ldap://" + std::string(server) + "/" + Percent(dnUtf8, "-._~=,;+") + "?" + Percent(attrs, "-.;,") +
        "?sub?" + Percent(f, "-._~=()&*!:;,");
  return true;
}

}  // namespace util::trust
