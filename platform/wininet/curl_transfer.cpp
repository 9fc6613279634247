/*
 * Runs one blocking HTTP or HTTPS request through libcurl and reports failures as WinINet-style
 * error codes. Perform configures a fresh easy handle from the Transfer; during curl_easy_perform,
 * libcurl calls back into Deliver with body bytes and KeepGoing to poll for cancellation. MapCurl
 * then translates any failure.
 */
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <plat/curl_transfer.h>
#include <plat/wininet.h>

namespace plat::curl {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Lives on Perform's stack and carries the sink in and the stop flag out, because libcurl reports
// a refused chunk only as a generic write error.
struct Context {
  const Sink* sink;
  bool stopped = false;
};

size_t Deliver(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<Context*>(user);
  size_t n = size * count;
  if (!(*ctx->sink)(data, n)) {
    ctx->stopped = true;
    return 0;  // aborts the transfer
  }
  return n;
}

// Installed only when t.keepGoing is set, so the call needs no check here.
int KeepGoing(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Transfer*>(user)->keepGoing() ? 0 : 1;  // non-zero aborts
}

DWORD MapCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_RESET;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

}  // namespace

Outcome Perform(const Transfer& t, const Sink& sink) {
  Outcome out;
  // Runs once per process; a failed result is kept, so later calls fail too.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return out.error = ERROR_INTERNET_INTERNAL_ERROR, out;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return out.error = ERROR_NOT_ENOUGH_MEMORY, out;
  Context ctx{&sink};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, t.agent.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.verb.c_str());
  // CUSTOMREQUEST changes only the method text; without NOBODY libcurl would wait for a body that
  // HEAD never sends.
  if (t.verb == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, t.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  if (t.followRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, t.connectMs);
  // A peer that goes silent ends the request after the receive timeout.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // The option takes whole seconds, so round up: 1500 ms gives 2. The minimum of 1 matters because
  // 0 disables the check.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (t.receiveMs + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_NOPROXY, t.direct ? "*" : "localhost,127.0.0.1,::1");
  if (t.keepGoing) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, KeepGoing);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Deliver);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  if (t.body && t.bodyLength) {
    // libcurl keeps only the pointer, so the body must stay valid until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(t.bodyLength));
  }
  std::unique_ptr<curl_slist, SlistFree> list;
  size_t start = 0;
  // Splits on CRLF: "A: 1\r\nB: 2\r\n" yields two lines, then start reaches 12, the size, and the
  // loop ends.
  while (start < t.headers.size()) {
    size_t end = t.headers.find("\r\n", start);
    std::string line = t.headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) list.reset(curl_slist_append(list.release(), line.c_str()));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  CURLcode rc = curl_easy_perform(c);
  // Read even after a failure, since a response may have begun before the abort.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.sinkStopped = ctx.stopped;
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) out.unsupportedScheme = true;
  // A sink stop lands here too, as an internal error; sinkStopped tells it apart.
  if (rc != CURLE_OK) out.error = MapCurl(rc);
  return out;
}

}  // namespace plat::curl
