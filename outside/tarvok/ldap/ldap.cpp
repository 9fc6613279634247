// LDAP family: one attribute value of one entry, over OpenLDAP's libldap.
// The toolkit's DN text (unescaped, code page 949) becomes an RFC 4514 DN in
// UTF-8 with its special characters escaped, then a percent-escaped URL part
// (RFC 4516), so no caller text can change the search it names.
#include <tarvok/bin.h>
#include <tarvok/codeset.h>
#include <tarvok/ldap.h>
#include <tarvok/mem.h>

#include <arpa/inet.h>
#include <ldap.h>
#include <plat/guard.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarvok::ldap {
namespace {

const char* Attribute(int kind) {
  switch (kind) {
    case KTO_LDAP_CA_CERT: return "cACertificate;binary";
    case KTO_LDAP_ARL: return "authorityRevocationList;binary";
    case KTO_LDAP_CRL: return "certificateRevocationList;binary";
    case KTO_LDAP_CTL: return "certificateTrustList;binary";
    default: return nullptr;
  }
}

struct LdapFree {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
struct UrlFree {
  void operator()(LDAPURLDesc* u) const { ldap_free_urldesc(u); }
};
struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};

int MapError(int rc) {
  switch (rc) {
    case LDAP_TIMEOUT: return KTO_LDAP_ERR_TIMEOUT;
    case LDAP_SERVER_DOWN: case LDAP_CONNECT_ERROR: return KTO_LDAP_ERR_CONNECT;
    case LDAP_NO_SUCH_OBJECT: case LDAP_INVALID_DN_SYNTAX: return KTO_LDAP_ERR_NO_ENTRY;
    case LDAP_DECODING_ERROR: case LDAP_PROTOCOL_ERROR: return KTO_LDAP_ERR_PROTOCOL;
    default: return KTO_LDAP_ERR_SEARCH;
  }
}

int Fetch(KTO_BIN* out, const char* url, int kind, const KTO_LDAP_OPTION* option) {
  if (!out || !url || !*url) return KTO_LDAP_ERR_INPUT;
  KTO_BIN_Reset(out);
  const char* attr = Attribute(kind);
  if (!attr) return KTO_LDAP_ERR_KIND;
  LDAPURLDesc* parsed = nullptr;
  if (ldap_url_parse(url, &parsed) != LDAP_URL_SUCCESS) return KTO_LDAP_ERR_URL;
  std::unique_ptr<LDAPURLDesc, UrlFree> desc(parsed);
  if (!desc->lud_host || !*desc->lud_host) return KTO_LDAP_ERR_ADDRESS;
  if (!desc->lud_dn || !*desc->lud_dn) return KTO_LDAP_ERR_URL;
  // Only scheme, host and port of the URL reach the connection. The parse
  // drops an IPv6 address's brackets, which the server URL needs back.
  std::string host = desc->lud_host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string server = std::string(desc->lud_scheme ? desc->lud_scheme : "ldap") + "://" + host;
  if (desc->lud_port > 0) server += ":" + std::to_string(desc->lud_port);

  timeval tv{30, 0};
  if (option && (option->seconds > 0 || option->microseconds > 0)) tv = {option->seconds, option->microseconds};

  LDAP* raw = nullptr;
  if (ldap_initialize(&raw, server.c_str()) != LDAP_SUCCESS || !raw) return KTO_LDAP_ERR_ADDRESS;
  std::unique_ptr<LDAP, LdapFree> ld(raw);
  int version = LDAP_VERSION3;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &tv);
  ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);

  berval anonymous{0, nullptr};
  int rc = ldap_sasl_bind_s(ld.get(), "", LDAP_SASL_SIMPLE, &anonymous, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return rc == LDAP_TIMEOUT ? KTO_LDAP_ERR_TIMEOUT : KTO_LDAP_ERR_CONNECT;

  char* attrs[] = {const_cast<char*>(attr), nullptr};
  LDAPMessage* res = nullptr;
  rc = ldap_search_ext_s(ld.get(), desc->lud_dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr, &tv,
                         1, &res);
  std::unique_ptr<LDAPMessage, MsgFree> msg(res);
  if (rc != LDAP_SUCCESS) return MapError(rc);
  LDAPMessage* entry = ldap_first_entry(ld.get(), res);
  if (!entry) return KTO_LDAP_ERR_NO_ENTRY;
  berval** values = ldap_get_values_len(ld.get(), entry, attr);
  if (!values || !values[0]) {
    if (values) ldap_value_free_len(values);
    return KTO_LDAP_ERR_NO_RESULT;
  }
  const berval* v = values[0];
  bool der = v->bv_len >= 2 && static_cast<unsigned char>(v->bv_val[0]) == 0x30;
  rc = der ? KTO_BIN_Set(out, v->bv_val, static_cast<uint32_t>(v->bv_len)) : KTO_LDAP_ERR_DECODE;
  ldap_value_free_len(values);
  return rc == 0 ? 0 : (der ? KTO_LDAP_ERR_DECODE : rc);
}

// An attribute name of the DN text: letters, digits, '-' and '.'.
bool AttrChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Does "attr=" start at p? (How the unescaped text tells a separator from a value's comma.)
bool AttrStarts(std::string_view s, size_t p) {
  size_t i = p;
  while (i < s.size() && AttrChar(s[i])) ++i;
  return i > p && i < s.size() && s[i] == '=';
}

std::string LdapAttrName(std::string_view a) {
  if (a == "email") return "emailAddress";
  if (a == "id") return "uid";
  return std::string(a);
}

std::string EscapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' || c == '=' ||
                   (i == 0 && (c == '#' || c == ' ')) || (i + 1 == v.size() && c == ' ');
    if (c == 0) {
      out += "\\00";
    } else if (special) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string PercentEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '=' || c == ',' || c == '+';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool DnsName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool Port(std::string_view p) {
  if (p.empty() || p.size() > 5 || p.front() == '0') return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

// A server text becomes the front of a URL: anything but a host and a port
// (a "/", "?", "#", "@", a blank) would let it name the search base,
// attributes or filter in place of the DN the caller gave.
bool ServerText(std::string_view s) {
  for (std::string_view scheme : {"ldap://", "ldaps://"}) {
    if (s.substr(0, scheme.size()) == scheme) {
      s.remove_prefix(scheme.size());
      break;
    }
  }
  std::string_view host = s, port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !Port(rest.substr(1)))) return false;
    in6_addr a6;
    return host.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1;
  }
  if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (!Port(port)) return false;
  }
  return DnsName(host);
}

}  // namespace

// The DN text as an RFC 4514 DN in UTF-8; false when it is not code page 949.
bool ToRfc4514(std::string_view text, std::string& out) {
  tarvok::OwnedBin in(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  tarvok::OwnedBin utf8;
  if (!text.empty() && KTO_CodeSet_Convert(utf8.get(), in.get(), "CP949", "UTF-8") != 0) return false;
  std::string_view s(reinterpret_cast<const char*>(utf8.view().data()), utf8.view().size());
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string_view attr = s.substr(i, eq - i);
    size_t end = eq + 1;
    // The value runs to the next ',' or '+' that starts another "attr=".
    while (end < s.size() && !((s[end] == ',' || s[end] == '+') && AttrStarts(s, end + 1))) ++end;
    out += LdapAttrName(attr) + "=" + EscapeValue(s.substr(eq + 1, end - eq - 1));
    if (end < s.size()) out.push_back(s[end]);
    i = end + 1;
  }
  return true;
}

std::string UrlFor(std::string_view server, const std::string& rfc4514) {
  std::string url = server.substr(0, 7) == "ldap://" || server.substr(0, 8) == "ldaps://" ? std::string(server)
                                                                                           : "ldap://" + std::string(server);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/" + PercentEscape(rfc4514);
}

}  // namespace tarvok::ldap

KTO_API int KTO_LDAP_GetObject(KTO_BIN* out, const char* url, const char*, int kind, const KTO_LDAP_OPTION* option) {
  return plat::Guarded(KTO_LDAP_ERR_INPUT, [&] { return tarvok::ldap::Fetch(out, url, kind, option); });
}

KTO_API int KTO_LDAP_MakeURL(char** out, const char* server, const char* dnText) {
  return plat::Guarded(KTO_LDAP_ERR_INPUT, [&] {
    if (!out || !server || !*server || !dnText) return KTO_LDAP_ERR_INPUT;
    *out = nullptr;
    if (!tarvok::ldap::ServerText(server)) return KTO_LDAP_ERR_ADDRESS;
    std::string dn;
    if (!tarvok::ldap::ToRfc4514(dnText, dn)) return 3030;
    std::string url = tarvok::ldap::UrlFor(server, dn);
    char* p = static_cast<char*>(KTO_malloc(url.size() + 1));
    if (!p) return KTO_LDAP_ERR_INPUT;
    std::memcpy(p, url.c_str(), url.size() + 1);
    *out = p;
    return 0;
  });
}

KTO_API int KTO_LDAP_CheckServer(const char* server) {
  return plat::Guarded(KTO_LDAP_ERR_INPUT, [&] {
    if (!server) return KTO_LDAP_ERR_INPUT;
    return tarvok::ldap::ServerText(server) ? 0 : KTO_LDAP_ERR_ADDRESS;
  });
}

KTO_API const char* KTO_LDAP_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_LDAP_ERR_ADDRESS: return "Invalid directory server address";
    case KTO_LDAP_ERR_CONNECT: return "Cannot connect to the directory server";
    case KTO_LDAP_ERR_PROTOCOL: return "LDAP protocol error";
    case KTO_LDAP_ERR_SEARCH: return "Directory search failed";
    case KTO_LDAP_ERR_NO_ENTRY: return "No such directory entry";
    case KTO_LDAP_ERR_URL: return "Invalid LDAP URL";
    case KTO_LDAP_ERR_TIMEOUT: return "Directory server timed out";
    case KTO_LDAP_ERR_KIND: return "Invalid LDAP object type";
    case KTO_LDAP_ERR_DECODE: return "Directory value is not a DER object";
    case KTO_LDAP_ERR_INPUT: return "Invalid input";
    case KTO_LDAP_ERR_NO_RESULT: return "No results";
    default: return "Unknown error";
  }
}
