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
#include <pthread.h>
#include <signal.h>
#include <plat/cancel.h>
#include <plat/guard.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace tarvok::ldap {
namespace {

const char* Attribute(int kind) {
  switch (kind) {
    case KTO_LDAP_CA_CERT: return "cACertificate;binary";
    case KTO_LDAP_CA_OWN_CERT: return "userCertificate;binary";
    case KTO_LDAP_ARL: return "authorityRevocationList;binary";
    case KTO_LDAP_CRL: return "certificateRevocationList;binary";
    case KTO_LDAP_CTL: return "certificateTrustList;binary";
    default: return nullptr;
  }
}

// The attributes a fetch asks for: the kind's, and for trust lists also the
// form without the binary option, which directories whose syntax for it does
// not take the option store.
std::vector<std::string> Attributes(int kind, const char* attr) {
  if (kind == KTO_LDAP_CTL) return {attr, "certificateTrustList"};
  return {attr};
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

// What one search asks: the server URL (scheme, host, port), base, scope,
// filter and attributes.
struct Query {
  std::string server;
  std::string base;
  int scope = LDAP_SCOPE_BASE;
  std::string filter = "(objectClass=*)";
  std::vector<std::string> attrs;
};

// What a fetch holds of an answer: at most kMaxEntries entries, and kMaxAnswer
// bytes of values, each value counted with kValueBookkeeping bytes besides
// its own (what holding it costs whatever its length), so an answer of many
// empty values is bounded as one of few large ones (at most 16,384 values).
constexpr size_t kMaxAnswer = 1 << 20;
constexpr int kMaxEntries = 256;
constexpr size_t kValueBookkeeping = 64;

// Scheme, host and port of a parsed URL as a server URL for the connection. The
// parse drops an IPv6 address's brackets, which the server URL needs back.
int ServerOf(const LDAPURLDesc& d, std::string& out) {
  if (!d.lud_host || !*d.lud_host) return KTO_LDAP_ERR_ADDRESS;
  std::string host = d.lud_host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  out = std::string(d.lud_scheme ? d.lud_scheme : "ldap") + "://" + host;
  if (d.lud_port > 0) out += ":" + std::to_string(d.lud_port);
  return 0;
}

// Room for what a PDU holds besides the values (DN, names, framing).
constexpr size_t kPduSlack = 64 * 1024;

// The time left until deadline as a timeval, never negative.
timeval LdapTimeLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::microseconds(0);
  return {static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
}

// How long one wait of a fetch lasts before it looks again whether the
// thread's caller gave up (plat::CancelRequested): a page that closes ends a
// fetch in progress within about this, not at the fetch's deadline.
constexpr auto kCancelSlice = std::chrono::milliseconds(200);

// ldap_result awaited until the deadline, a slice at a time: its kind, or 0
// when the deadline passed or the caller gave up first.
int AwaitResult(LDAP* ld, int msgid, int all, std::chrono::steady_clock::time_point deadline, LDAPMessage** res) {
  for (;;) {
    if (plat::CancelRequested()) return 0;
    timeval left = LdapTimeLeft(std::min(deadline, std::chrono::steady_clock::now() + kCancelSlice));
    const int kind = ldap_result(ld, msgid, all, &left, res);
    if (kind != 0 || std::chrono::steady_clock::now() >= deadline) return kind;
  }
}

// libldap writes with write(2): a bind queued on a connection that never came
// up, or a request to a server that closed its end, raises SIGPIPE, which
// ends the whole process (a browser, for a directory that is down). The
// signal is held back on this thread for the call and a SIGPIPE the call
// raised is taken off again; one pending before the call is left alone.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    if (!pendingBefore_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{0, 0};
        sigtimedwait(&pipe_, nullptr, &now);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

// What one search has taken in so far, against the bounds above.
struct AnswerBudget {
  int entries = 0;
  size_t bytes = 0;
  // Counts one value; false once the answer is past the bound.
  bool Take(size_t length) {
    bytes += length + kValueBookkeeping;
    return bytes <= kMaxAnswer;
  }
};

// Walks every value of one entry in place (the values are read out of the
// message without a copy or a list of them), keeping the first `most` (0: all)
// in values. 0, KTO_LDAP_ERR_TOO_LARGE past the budget, or
// KTO_LDAP_ERR_PROTOCOL when the entry does not decode.
int ReadEntry(LDAP* ld, LDAPMessage* entry, size_t most, AnswerBudget& budget, std::vector<std::string>& values) {
  BerElement* ber = nullptr;
  berval dn{0, nullptr};
  // Leaves ber at the entry's first attribute, bounded by its attribute list.
  if (ldap_get_dn_ber(ld, entry, &ber, &dn) != LDAP_SUCCESS || !ber) {
    if (ber) ber_free(ber, 0);
    return KTO_LDAP_ERR_PROTOCOL;
  }
  std::unique_ptr<BerElement, void (*)(BerElement*)> hold(ber, [](BerElement* b) { ber_free(b, 0); });
  ber_len_t length = 0;
  while (ber_peek_tag(ber, &length) != LBER_DEFAULT) {
    berval type{0, nullptr};
    if (ber_scanf(ber, "{m", &type) == LBER_ERROR) return KTO_LDAP_ERR_PROTOCOL;
    char* last = nullptr;
    for (ber_tag_t tag = ber_first_element(ber, &length, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber, &length, last)) {
      berval v{0, nullptr};
      if (ber_scanf(ber, "m", &v) == LBER_ERROR) return KTO_LDAP_ERR_PROTOCOL;
      if (!budget.Take(v.bv_len)) return KTO_LDAP_ERR_TOO_LARGE;
      if (!most || values.size() < most) values.emplace_back(v.bv_val, v.bv_len);
    }
    if (!last) return KTO_LDAP_ERR_PROTOCOL;  // no set of values
  }
  return 0;
}

// Every value of the query's attributes in the entries found, in order; at most
// `most` values kept (0: all). The answer is read one message at a time and
// abandoned past the entry or byte budget, and the connection refuses a
// message longer than the byte budget before reading it, so a server's answer
// never takes more memory than that, however it is cut into entries and values.
int Search(const Query& q, const KTO_LDAP_OPTION* option, size_t most, std::vector<std::string>& values) {
  values.clear();
  // Before the connection exists and until it is gone (its unbind writes too).
  const SigpipeHeld pipeHeld;
  // A caller that gave up starts no further fetch (a validator tries location
  // after location).
  if (plat::CancelRequested()) return KTO_LDAP_ERR_TIMEOUT;
  timeval tv{30, 0};
  if (option && (option->seconds > 0 || option->microseconds > 0)) tv = {option->seconds, option->microseconds};
  // One deadline for the whole call, connect and bind included: each step
  // waits only for what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                        std::chrono::microseconds(tv.tv_usec);

  LDAP* raw = nullptr;
  if (ldap_initialize(&raw, q.server.c_str()) != LDAP_SUCCESS || !raw) return KTO_LDAP_ERR_ADDRESS;
  std::unique_ptr<LDAP, LdapFree> ld(raw);
  int version = LDAP_VERSION3;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &tv);
  ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // A plain connection is made in the background: the bind below is queued
  // at once and goes out when the connection is up, so a server that never
  // completes the connection is waited for in slices like one that never
  // answers (a secured one connects and shakes hands before the bind, as
  // the library does it).
  if (q.server.rfind("ldap://", 0) == 0) ldap_set_option(ld.get(), LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_ON);
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld.get(), LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb) return KTO_LDAP_ERR_CONNECT;
  ber_len_t maxIncoming = kMaxAnswer + kPduSlack;
  if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &maxIncoming) != 1) return KTO_LDAP_ERR_CONNECT;

  // The bind is sent (for a secured server the connect, bounded by the
  // network time-out, comes first), then its answer awaited for what is left
  // of the deadline.
  berval anonymous{0, nullptr};
  int msgid = 0;
  int rc = ldap_sasl_bind(ld.get(), "", LDAP_SASL_SIMPLE, &anonymous, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) return rc == LDAP_TIMEOUT ? KTO_LDAP_ERR_TIMEOUT : KTO_LDAP_ERR_CONNECT;
  {
    LDAPMessage* res = nullptr;
    const int kind = AwaitResult(ld.get(), msgid, LDAP_MSG_ALL, deadline, &res);
    std::unique_ptr<LDAPMessage, MsgFree> msg(res);
    if (kind == 0) return KTO_LDAP_ERR_TIMEOUT;
    int code = LDAP_OTHER;
    if (kind != LDAP_RES_BIND || ldap_parse_result(ld.get(), res, &code, nullptr, nullptr, nullptr, nullptr, 0) !=
                                     LDAP_SUCCESS || code != LDAP_SUCCESS)
      return KTO_LDAP_ERR_CONNECT;
  }

  std::vector<char*> attrs;
  for (const std::string& a : q.attrs) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval searchLimit = LdapTimeLeft(deadline);
  if (searchLimit.tv_sec == 0 && searchLimit.tv_usec == 0) return KTO_LDAP_ERR_TIMEOUT;
  rc = ldap_search_ext(ld.get(), q.base.c_str(), q.scope, q.filter.c_str(), attrs.data(), 0, nullptr, nullptr,
                       &searchLimit, kMaxEntries, &msgid);
  if (rc != LDAP_SUCCESS) return MapError(rc);
  auto abandon = [&](int code) {
    ldap_abandon_ext(ld.get(), msgid, nullptr, nullptr);
    return code;
  };
  AnswerBudget budget;
  for (;;) {
    // Checked before every read: with messages waiting, a read whose wait is
    // spent still answers at once, so only this ends a server that never stops.
    if (std::chrono::steady_clock::now() >= deadline || plat::CancelRequested())
      return abandon(KTO_LDAP_ERR_TIMEOUT);
    LDAPMessage* res = nullptr;
    errno = 0;
    int kind = AwaitResult(ld.get(), msgid, LDAP_MSG_ONE, deadline, &res);
    const int readError = errno;
    std::unique_ptr<LDAPMessage, MsgFree> msg(res);
    if (kind == 0) return abandon(KTO_LDAP_ERR_TIMEOUT);
    if (kind < 0) {
      // A message longer than the connection takes fails its read with ERANGE.
      if (readError == ERANGE) return KTO_LDAP_ERR_TOO_LARGE;
      int err = LDAP_SERVER_DOWN;
      ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &err);
      return MapError(err);
    }
    if (kind == LDAP_RES_SEARCH_RESULT) {
      int code = LDAP_OTHER;
      if (ldap_parse_result(ld.get(), res, &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS)
        return KTO_LDAP_ERR_PROTOCOL;
      if (code != LDAP_SUCCESS && !(code == LDAP_SIZELIMIT_EXCEEDED && budget.entries > 0)) return MapError(code);
      break;
    }
    if (kind != LDAP_RES_SEARCH_ENTRY) {
      // A reference (referrals are not followed), an intermediate response or
      // any other message is skipped, but it costs what an empty value does:
      // a server that sends nothing else runs out the budget as well as the time.
      if (!budget.Take(0)) return abandon(KTO_LDAP_ERR_TOO_LARGE);
      continue;
    }
    // The server was asked for no more entries than this: one past it is
    // an answer that does not keep to the request.
    if (++budget.entries > kMaxEntries) return abandon(KTO_LDAP_ERR_TOO_LARGE);
    LDAPMessage* entry = ldap_first_entry(ld.get(), res);
    if (!entry) return abandon(KTO_LDAP_ERR_PROTOCOL);
    if (int erc = ReadEntry(ld.get(), entry, most, budget, values)) return abandon(erc);
  }
  if (!budget.entries) return KTO_LDAP_ERR_NO_ENTRY;
  return values.empty() ? KTO_LDAP_ERR_NO_RESULT : 0;
}

bool Der(const std::string& v) { return v.size() >= 2 && static_cast<unsigned char>(v[0]) == 0x30; }

// The query of an object URL: only scheme, host, port and DN count; the
// object kind names the attribute.
int ObjectQuery(const char* url, int kind, Query& q) {
  if (!url || !*url) return KTO_LDAP_ERR_INPUT;
  const char* attr = Attribute(kind);
  if (!attr) return KTO_LDAP_ERR_KIND;
  LDAPURLDesc* parsed = nullptr;
  if (ldap_url_parse(url, &parsed) != LDAP_URL_SUCCESS) return KTO_LDAP_ERR_URL;
  std::unique_ptr<LDAPURLDesc, UrlFree> desc(parsed);
  if (int rc = ServerOf(*desc, q.server)) return rc;
  if (!desc->lud_dn || !*desc->lud_dn) return KTO_LDAP_ERR_URL;
  q.base = desc->lud_dn;
  q.attrs = Attributes(kind, attr);
  return 0;
}

int Fetch(KTO_BIN* out, const char* url, int kind, const KTO_LDAP_OPTION* option) {
  if (!out) return KTO_LDAP_ERR_INPUT;
  KTO_BIN_Reset(out);
  Query q;
  if (int rc = ObjectQuery(url, kind, q)) return rc;
  std::vector<std::string> values;
  if (int rc = Search(q, option, 1, values)) return rc;
  if (!Der(values[0])) return KTO_LDAP_ERR_DECODE;
  return KTO_BIN_Set(out, values[0].data(), static_cast<uint32_t>(values[0].size())) == 0 ? 0 : KTO_LDAP_ERR_DECODE;
}

// Appends every DER value to *out; 0, or KTO_LDAP_ERR_DECODE when none is DER.
int ToList(const std::vector<std::string>& values, KTO_BIN_LIST** out) {
  tarvok::BinListAppender list(out);
  for (const std::string& v : values) {
    if (!Der(v)) continue;
    KTO_BIN b{static_cast<uint32_t>(v.size()), reinterpret_cast<unsigned char*>(const_cast<char*>(v.data()))};
    if (list.Add(&b) != 0) return KTO_LDAP_ERR_DECODE;
  }
  return *out ? 0 : KTO_LDAP_ERR_DECODE;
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

// The query of a certificate URL: a full LDAP URL keeps its attributes,
// scope and filter, and takes dnText where it names no DN; a bare server text
// ("host[:port]") searches the entry dnText names.
int CertQuery(const char* url, const char* dnText, int kind, Query& q) {
  if (!url || !*url) return KTO_LDAP_ERR_INPUT;
  const char* attr = kind == KTO_LDAP_USER_CERT ? "userCertificate;binary" : Attribute(kind);
  if (!attr) return KTO_LDAP_ERR_KIND;
  std::string_view u(url);
  bool full = u.substr(0, 7) == "ldap://" || u.substr(0, 8) == "ldaps://";
  std::string whole = url;
  if (!full) {
    if (!ServerText(u)) return KTO_LDAP_ERR_ADDRESS;
    whole = "ldap://" + whole;
  }
  LDAPURLDesc* parsed = nullptr;
  if (ldap_url_parse(whole.c_str(), &parsed) != LDAP_URL_SUCCESS) return KTO_LDAP_ERR_URL;
  std::unique_ptr<LDAPURLDesc, UrlFree> desc(parsed);
  if (int rc = ServerOf(*desc, q.server)) return rc;
  if (full && desc->lud_dn && *desc->lud_dn) {
    q.base = desc->lud_dn;
  } else {
    if (!dnText || !*dnText) return KTO_LDAP_ERR_INPUT;
    if (!ToRfc4514(dnText, q.base)) return 3030;
  }
  q.attrs.clear();
  for (char** a = desc->lud_attrs; full && a && *a; ++a) q.attrs.emplace_back(*a);
  if (q.attrs.empty()) q.attrs = Attributes(kind, attr);
  if (full && desc->lud_scope != LDAP_SCOPE_DEFAULT) q.scope = desc->lud_scope;
  if (full && desc->lud_filter && *desc->lud_filter) q.filter = desc->lud_filter;
  return 0;
}

}  // namespace tarvok::ldap

KTO_API int KTO_LDAP_GetObject(KTO_BIN* out, const char* url, const char*, int kind, const KTO_LDAP_OPTION* option) {
  return plat::Guarded(KTO_LDAP_ERR_INPUT, [&] { return tarvok::ldap::Fetch(out, url, kind, option); });
}

KTO_API int KTO_LDAP_GetObjectList(KTO_BIN_LIST** out, const char* url, const char*, int kind,
                                   const KTO_LDAP_OPTION* option) {
  return plat::Guarded(KTO_LDAP_ERR_INPUT, [&] {
    if (!out) return KTO_LDAP_ERR_INPUT;
    *out = nullptr;
    tarvok::ldap::Query q;
    if (int rc = tarvok::ldap::ObjectQuery(url, kind, q)) return rc;
    std::vector<std::string> values;
    if (int rc = tarvok::ldap::Search(q, option, 0, values)) return rc;
    return tarvok::ldap::ToList(values, out);
  });
}

KTO_API int KTO_LDAP_GetCert(KTO_BIN* out, const char* url, const char* dnText, int kind, int) {
  return plat::Guarded(KTO_LDAP_ERR_INPUT, [&] {
    if (!out) return KTO_LDAP_ERR_INPUT;
    KTO_BIN_Reset(out);
    tarvok::ldap::Query q;
    if (int rc = tarvok::ldap::CertQuery(url, dnText, kind, q)) return rc;
    std::vector<std::string> values;
    if (int rc = tarvok::ldap::Search(q, nullptr, 0, values)) return rc;
    for (const std::string& v : values)
      if (tarvok::ldap::Der(v)) return KTO_BIN_Set(out, v.data(), static_cast<uint32_t>(v.size())) ? KTO_LDAP_ERR_DECODE : 0;
    return KTO_LDAP_ERR_DECODE;
  });
}

KTO_API int KTO_LDAP_GetCertList_Ex(KTO_BIN_LIST** out, const char* url, const char* dnText, int kind, int* status) {
  return plat::Guarded(KTO_LDAP_ERR_INPUT, [&] {
    if (status) *status = 0;
    if (!out) return KTO_LDAP_ERR_INPUT;
    *out = nullptr;
    tarvok::ldap::Query q;
    if (int rc = tarvok::ldap::CertQuery(url, dnText, kind, q)) return rc;
    std::vector<std::string> values;
    int rc = tarvok::ldap::Search(q, nullptr, 0, values);
    if (rc == 0) rc = tarvok::ldap::ToList(values, out);
    if (rc != 0) {
      KTO_BIN_LIST_Free(*out);
      *out = nullptr;
    }
    if (status) *status = rc == 0 ? KTO_BIN_LIST_Count(*out) : 0;
    return rc;
  });
}

KTO_API int KTO_LDAP_GetCRL(KTO_BIN* out, const char* url, const char* issuerDn) {
  return KTO_LDAP_GetCert(out, url, issuerDn, KTO_LDAP_CRL, 0);
}
KTO_API int KTO_LDAP_GetARL(KTO_BIN* out, const char* url, const char* issuerDn) {
  return KTO_LDAP_GetCert(out, url, issuerDn, KTO_LDAP_ARL, 0);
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
    case KTO_LDAP_ERR_TOO_LARGE: return "Directory answer is too large";
    default: return "Unknown error";
  }
}
