// WinINet's HTTP calls over libcurl. A request is sent and its whole answer
// kept (bounded) when HttpSendRequestA runs; InternetReadFile then hands the
// body out in the caller's chunks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <plat/curl_transfer.h>
#include <plat/guard.h>
#include <plat/handles.h>
#include <plat/wininet.h>

namespace plat::wininet {
namespace {

// 1u << 20 is 1,048,576 bytes. A body of exactly that length is still kept; the chunk that would
// pass it ends the transfer.
constexpr size_t kMaxBody = 1u << 20;

// Copied by value from session to connection to request when each is opened. Changing a parent
// afterwards leaves the children that already exist as they were.
struct Timeouts {
  long connectMs = 30000;
  long receiveMs = 30000;
};

struct Session : KernelObject {
  const char* kind() const override { return "internet session"; }
  std::string agent;
  bool direct = false;
  Timeouts timeouts;
};

struct Connection : KernelObject {
  const char* kind() const override { return "internet connection"; }
  std::string agent, server;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTP_PORT;
  bool direct = false;
  Timeouts timeouts;
};

// One request and, after Send, its answer. The sent flag gates HttpQueryInfoA and
// InternetReadFile, and readPos must stay at or below body.size(), since the reader subtracts the
// one from the other without a sign.
struct Request : KernelObject {
  const char* kind() const override { return "http request"; }
  std::string agent, url, verb;
  bool direct = false, http10 = false, sent = false, tooLarge = false;
  Timeouts timeouts;
  long status = 0;
  std::vector<unsigned char> body;
  size_t readPos = 0;
};

// Null becomes an empty string, and a text longer than max is cut there rather than refused.
// strnlen never looks past max bytes.
std::string Text(LPCSTR s, size_t max = 4096) { return s ? std::string(s, strnlen(s, max)) : std::string(); }

// Returning false lets a BOOL function pass the result straight on as FALSE. Functions that return
// a handle write "Fail(code), 0" instead, which sets the error and then yields the null handle.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Runs the transfer to its end and leaves the answer in req. The old body, position and status are
// cleared first, so a request that is sent again does not mix two answers.
bool Send(Request& req, const std::string& headers, const void* optional, DWORD optionalLength) {
  req.body.clear();
  req.readPos = 0;
  req.status = 0;
  req.tooLarge = false;
  plat::curl::Transfer t;
  t.url = req.url;
  t.agent = req.agent;
  t.verb = req.verb;
  t.headers = headers;
  t.body = optional;
  t.bodyLength = optionalLength;
  t.direct = req.direct;
  t.http10 = req.http10;
  t.connectMs = req.timeouts.connectMs;
  t.receiveMs = req.timeouts.receiveMs;
  plat::curl::Outcome out = plat::curl::Perform(t, [&req](const char* data, size_t n) {
    // The comma sets tooLarge and then returns false, which stops the transfer. A chunk is taken
    // whole or not at all: with 1,048,000 bytes held, a chunk of 1,000 would make 1,049,000 and is
    // refused.
    if (req.body.size() + n > kMaxBody) return req.tooLarge = true, false;
    req.body.insert(req.body.end(), data, data + n);
    return true;
  });
  if (out.error) {
    // A failed transfer may have delivered part of a body; dropping it keeps a reader from taking
    // that part for the answer.
    req.body.clear();
    // The size error replaces the transfer's own code only when the sink stopped it for size;
    // other failures keep the code Perform gave.
    return Fail(out.sinkStopped && req.tooLarge ? ERROR_INTERNET_BODY_TOO_LARGE : out.error);
  }
  req.status = out.status;
  req.sent = true;
  return true;
}

}  // namespace
}  // namespace plat::wininet

using namespace plat::wininet;

PLAT_API HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR, LPCSTR, DWORD) {
  return plat::Guarded<HINTERNET>(0, [&] {
    auto s = std::make_shared<Session>();
    s->agent = Text(agent);
    // Only the direct type changes anything. Every other access type behaves as preconfigured, and
    // the proxy arguments are not used.
    s->direct = accessType == INTERNET_OPEN_TYPE_DIRECT;
    return plat::AllocHandle(s);
  });
}

PLAT_API HINTERNET InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR, LPCSTR, DWORD service,
                                    DWORD flags, DWORD_PTR) {
  return plat::Guarded<HINTERNET>(0, [&]() -> HINTERNET {
    auto s = plat::HandleAs<Session>(session);
    if (!s) return Fail(ERROR_INVALID_HANDLE), 0;
    std::string host = Text(server, 256);
    // A host text that would reach past the authority is no host name.
    if (host.empty() || service != INTERNET_SERVICE_HTTP ||
        host.find_first_of("/\\?#@ \r\n") != std::string::npos)
      return Fail(ERROR_INTERNET_NAME_NOT_RESOLVED), 0;
    // The connection takes copies of the session's settings and keeps no link to the session
    // itself.
    auto c = std::make_shared<Connection>();
    c->agent = s->agent;
    c->server = host;
    // Port 0 asks for the default: 443 with INTERNET_FLAG_SECURE, otherwise 80. The flag picks
    // only the port here; the scheme comes from the flags given to HttpOpenRequestA.
    c->port = port ? port : ((flags & INTERNET_FLAG_SECURE) ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    c->direct = s->direct;
    c->timeouts = s->timeouts;
    return plat::AllocHandle(c);
  });
}

PLAT_API BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    if (!buffer || length < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
    DWORD value = 0;
    // Copied bytewise because the caller's buffer need not be aligned for a DWORD.
    std::memcpy(&value, buffer, sizeof value);
    Timeouts* t = nullptr;
    // obj must outlive t, which points into the object it holds; the pointers made by the casts
    // below are gone once the if chain ends.
    auto obj = plat::LookupHandle(handle);
    if (auto s = std::dynamic_pointer_cast<Session>(obj)) t = &s->timeouts;
    else if (auto c = std::dynamic_pointer_cast<Connection>(obj)) t = &c->timeouts;
    else if (auto r = std::dynamic_pointer_cast<Request>(obj)) t = &r->timeouts;
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    if (option == INTERNET_OPTION_CONNECT_TIMEOUT) t->connectMs = long(value);
    else if (option == INTERNET_OPTION_RECEIVE_TIMEOUT) t->receiveMs = long(value);
    else return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
  });
}

PLAT_API HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR version, LPCSTR,
                                    LPCSTR*, DWORD flags, DWORD_PTR) {
  return plat::Guarded<HINTERNET>(0, [&]() -> HINTERNET {
    auto c = plat::HandleAs<Connection>(connection);
    if (!c) return Fail(ERROR_INVALID_HANDLE), 0;
    std::string path = Text(object);
    // A space or line break would end the target early in the HTTP request line, so such a path is
    // refused.
    if (path.find_first_of(" \r\n") != std::string::npos) return Fail(ERROR_INVALID_PARAMETER), 0;
    // A null or empty object becomes "/", and "index" becomes "/index".
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    auto r = std::make_shared<Request>();
    r->agent = c->agent;
    r->verb = verb && *verb ? Text(verb, 32) : "GET";
    r->http10 = Text(version, 32) == "HTTP/1.0";
    r->direct = c->direct;
    r->timeouts = c->timeouts;
    // A colon in the server name is taken as the mark of an IPv6 address, which needs brackets to
    // keep its colons apart from the port's. Server ::1 with port 8080 gives [::1]:8080 in the
    // address.
    bool ipv6 = c->server.find(':') != std::string::npos;
    r->url = std::string((flags & INTERNET_FLAG_SECURE) ? "https://" : "http://") + (ipv6 ? "[" : "") + c->server +
             (ipv6 ? "]" : "") + ":" + std::to_string(c->port) + path;
    return plat::AllocHandle(r);
  });
}

PLAT_API BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                               DWORD optionalLength) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    auto r = plat::HandleAs<Request>(request);
    if (!r) return Fail(ERROR_INVALID_HANDLE);
    std::string h;
    // A length of -1 means the headers are zero-terminated; otherwise exactly headersLength bytes
    // are taken.
    if (headers) h = headersLength == DWORD(-1) ? Text(headers) : std::string(headers, headersLength);
    return Send(*r, h, optional, optionalLength) ? TRUE : FALSE;
  });
}

PLAT_API BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD length, LPDWORD) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    auto r = plat::HandleAs<Request>(request);
    if (!r || !r->sent) return Fail(ERROR_INVALID_HANDLE);
    // The low 16 bits name the item and the high bits modify it: 0x20000013 & 0xffff is 0x13,
    // which is 19, the status code.
    if ((infoLevel & 0xffff) != HTTP_QUERY_STATUS_CODE || !buffer || !length) return Fail(ERROR_INVALID_PARAMETER);
    if (infoLevel & HTTP_QUERY_FLAG_NUMBER) {
      if (*length < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
      DWORD v = DWORD(r->status);
      std::memcpy(buffer, &v, sizeof v);
      *length = sizeof v;
      return TRUE;
    }
    std::string text = std::to_string(r->status);
    // The terminator needs room too, so "200" takes a buffer of at least 4, while the length
    // handed back is 3.
    if (*length <= text.size()) return Fail(ERROR_INVALID_PARAMETER);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = DWORD(text.size());
    return TRUE;
  });
}

PLAT_API BOOL InternetReadFile(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    auto r = plat::HandleAs<Request>(request);
    if (!r || !r->sent) return Fail(ERROR_INVALID_HANDLE);
    if (!read || (!buffer && toRead)) return Fail(ERROR_INVALID_PARAMETER);
    // Reading past the end is no error. A body of 5,000 bytes read in pieces of 4,096 gives 4,096,
    // then 904, then 0, each with TRUE.
    size_t n = std::min<size_t>(toRead, r->body.size() - r->readPos);
    if (n) std::memcpy(buffer, r->body.data() + r->readPos, n);
    r->readPos += n;
    *read = DWORD(n);
    return TRUE;
  });
}

PLAT_API BOOL InternetCloseHandle(HINTERNET handle) {
  return plat::Guarded(FALSE, [&]() -> BOOL {
    auto obj = plat::LookupHandle(handle);
    // Handles share one table with other kernel objects, so only the three kinds made here may be
    // closed through this call.
    if (!std::dynamic_pointer_cast<Session>(obj) && !std::dynamic_pointer_cast<Connection>(obj) &&
        !std::dynamic_pointer_cast<Request>(obj))
      return Fail(ERROR_INVALID_HANDLE);
    return plat::ReleaseHandle(handle) ? TRUE : FALSE;
  });
}
