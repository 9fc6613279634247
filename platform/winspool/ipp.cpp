/*
 * Speaks IPP to a printer through libcups, to read its state and to submit a PDF. Both entry
 * points split the printer's address, connect and request the printer's attributes; AskPrinter
 * returns that answer, while PrintPdf uses it to decide whether to send now and which options the
 * job may carry. PrintPdf repeats the round on a new connection until the job is accepted or
 * refused, the printer falls silent or the deadline passes. Nothing is remembered between calls.
 * Connections and answers are owned by the smart pointers below, whereas a request belongs to the
 * libcups call that sends it.
 */
#include "ipp.h"

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <plat/trace.h>

namespace plat::spool {
namespace {

// A printer that has not answered the connect in this time is taken as silent.
constexpr int kConnectMs = 3000;
// A connected printer that stops answering a request.
constexpr double kRequestSeconds = 10.0;
// How long a job waits for a busy printer before it gives up.
constexpr auto kBusyBound = std::chrono::seconds(120);
// The pause between rounds. Each round also connects and asks again, so attempts lie further apart
// than this.
constexpr auto kBusyPoll = std::chrono::milliseconds(100);

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};
// Meant for answers only. cupsDoRequest and cupsDoFileRequest free the request they are given, so
// wrapping one in Ipp would free it twice.
struct IppDelete {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// The parts of a printer address a connection needs; resource is the path that requests are posted
// to.
struct Address {
  std::string host, resource;
  int port = 631;
  bool tls = false;
};

std::optional<Address> Split(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  // Statuses below OK are errors. Those above it are warnings, such as a missing resource, and are
  // let through.
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return std::nullopt;
  std::string s = scheme;
  if (s != "ipp" && s != "ipps") return std::nullopt;
  return Address{host, resource, port, s == "ipps"};
}

// libcups calls this when a request times out; 0 tells it to give up instead of waiting for
// another period.
int GiveUp(http_t*, void*) { return 0; }

Http Connect(const Address& a) {
  int cancel = 0;
  // ipps is encrypted from the start, while ipp stays plain unless encryption is requested. cancel
  // stays 0, so only the time limit cuts the attempt short.
  Http h(httpConnect2(a.host.c_str(), a.port, nullptr, AF_UNSPEC, a.tls ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED,
                      1, kConnectMs, &cancel));
  if (h) httpSetTimeout(h.get(), kRequestSeconds, GiveUp, nullptr);
  return h;
}

// What a job may ask of the printer: a value it does not support would have
// the whole job refused, where a Windows driver prints at its nearest.
struct Supported {
  // Only resolutions with equal x and y, in dots per inch, because a job carries a single number.
  std::vector<int> resolutions;
  std::vector<std::string> media;
};

std::optional<PrinterAnswer> Ask(http_t* http, const std::string& uri, const Address& a, Supported* supported = nullptr) {
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  // The order matters: without supported only the first two names are sent, so the state
  // attributes must stay in front.
  static const char* const kWanted[] = {"printer-state", "printer-state-reasons", "printer-resolution-supported",
                                        "media-supported"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", supported ? 4 : 2, nullptr, kWanted);
  Ipp resp(cupsDoRequest(http, req, a.resource.c_str()));  // takes req
  // IPP_STATUS_OK_EVENTS_COMPLETE is the highest success code, so anything above it is a refusal.
  if (!resp || ippGetStatusCode(resp.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) return std::nullopt;
  if (supported) {
    if (ipp_attribute_t* r = ippFindAttribute(resp.get(), "printer-resolution-supported", IPP_TAG_RESOLUTION)) {
      for (int i = 0; i < ippGetCount(r); ++i) {
        int y = 0;
        ipp_res_t units;
        int x = ippGetResolution(r, i, &y, &units);
        // 600 x 600 dpi is kept as 600; 600 x 1200 is passed over.
        if (units == IPP_RES_PER_INCH && x == y) supported->resolutions.push_back(x);
      }
    }
    // IPP_TAG_ZERO matches any value type, as printers may list media as keywords or as names.
    if (ipp_attribute_t* m = ippFindAttribute(resp.get(), "media-supported", IPP_TAG_ZERO)) {
      for (int i = 0; i < ippGetCount(m); ++i)
        if (const char* s = ippGetString(m, i, nullptr)) supported->media.emplace_back(s);
    }
  }
  PrinterAnswer answer;
  ipp_attribute_t* state = ippFindAttribute(resp.get(), "printer-state", IPP_TAG_ENUM);
  // The state is required for an answer to count; the reasons may be absent and then stay empty.
  if (!state) return std::nullopt;
  answer.state = ippGetInteger(state, 0);
  if (ipp_attribute_t* reasons = ippFindAttribute(resp.get(), "printer-state-reasons", IPP_TAG_KEYWORD)) {
    for (int i = 0; i < ippGetCount(reasons); ++i) {
      if (const char* r = ippGetString(reasons, i, nullptr)) answer.reasons.emplace_back(r);
    }
  }
  return answer;
}

std::string Utf8Name(const std::string& s) { return s.empty() ? std::string("untitled") : s; }

}  // namespace

// A malformed address, a failed connect and a refused request all end as nullopt, so the caller
// cannot tell them apart.
std::optional<PrinterAnswer> AskPrinter(const std::string& uri) {
  auto a = Split(uri);
  if (!a) return std::nullopt;
  Http http = Connect(*a);
  if (!http) return std::nullopt;
  return Ask(http.get(), uri, *a);
}

DWORD PrintPdf(const std::string& uri, const std::filesystem::path& pdf, const JobOptions& o, DWORD* error) {
  *error = ERROR_NOT_READY;
  auto a = Split(uri);
  if (!a) return 0;
  // The steady clock keeps the wait unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + kBusyBound;
  for (;;) {
    Http http = Connect(*a);
    if (!http) return 0;
    Supported supported;
    auto answer = Ask(http.get(), uri, *a, &supported);
    // Silence ends the job at once with ERROR_NOT_READY, set at the top; only a printer that
    // answers is waited for.
    if (!answer) return 0;
    auto has = [](const auto& list, const auto& v) { return std::find(list.begin(), list.end(), v) != list.end(); };
    // A printer takes one job at a time: a second one while it prints is
    // refused as busy, so the job waits for it to be idle.
    if (answer->state == IPP_PSTATE_IDLE) {
      ipp_t* req = ippNewRequest(IPP_OP_PRINT_JOB);
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, Utf8Name(o.name_utf8).c_str());
      ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
      ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", o.copies < 1 ? 1 : o.copies);
      ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "multiple-document-handling", nullptr,
                   o.collate ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies");
      ippAddInteger(req, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested",
                    o.landscape ? IPP_ORIENT_LANDSCAPE : IPP_ORIENT_PORTRAIT);
      if (!o.media.empty() && has(supported.media, o.media))
        ippAddString(req, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, o.media.c_str());
      // An unlisted resolution is left out, not rounded: 300 asked of a printer that lists only
      // 600 sends none and leaves the choice to the printer.
      if (o.resolution > 0 && has(supported.resolutions, o.resolution))
        ippAddResolution(req, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, o.resolution, o.resolution);
      Ipp resp(cupsDoFileRequest(http.get(), req, a->resource.c_str(), pdf.c_str()));
      // Without an answer the status comes from libcups' own last error.
      ipp_status_t status = resp ? ippGetStatusCode(resp.get()) : cupsLastError();
      if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        ipp_attribute_t* id = ippFindAttribute(resp.get(), "job-id", IPP_TAG_INTEGER);
        *error = ERROR_SUCCESS;
        // An accepted job without an id is reported as 1, since 0 means failure to the caller.
        return id ? DWORD(ippGetInteger(id, 0)) : 1;
      }
      PLAT_TRACE("winspool", "print-job to %s: %s", uri.c_str(), ippErrorString(status));
      // The printer may have taken another job since it said it was idle. These two statuses
      // therefore lead to another round, and any other refusal is final.
      if (status != IPP_STATUS_ERROR_BUSY && status != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
        *error = ERROR_PRINT_CANCELLED;
        return 0;
      }
    }
    // Tested after an attempt, so at least one is made, and the last round may run past the 120
    // seconds.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(kBusyPoll);
  }
}

}  // namespace plat::spool
