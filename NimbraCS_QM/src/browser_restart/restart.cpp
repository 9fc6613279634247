// Asking the browser-restart helper to restart the browser on a page of the
// calling site: the browser must be new enough, and the page's path may not
// climb out of the site.
#include <NimbraCS_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/guard.h>
#include <plat/system.h>
#include <plat/text.h>

#include <cstring>
#include <string>
#include <string_view>

#include "qv_common/errors.h"
#include "tvn_link/pallion.h"
#include "tvn_requests/requests.h"

namespace qvcs {
namespace {

// Checks a restart request, writes it as newline-separated fields and sends it to the helper on
// the local machine. A mode other than 1 returns 0 before anything else is looked at, even a null
// session. Otherwise -1 means an error, -2 a browser that is too old, -3 that the user declined,
// and other values come from the helper.
constexpr int kErrArgument = -851;
constexpr int kErrPath = -2110;
constexpr size_t kMaxHost = 1023;
constexpr int kOldestRestartable = 7;
constexpr int kUserStopped = -3;
// Matched anywhere in the path, so "/.hidden" and "/a./b" are refused too, while "/index.html"
// passes because its dot touches no separator.
constexpr std::string_view kTraversal[] = {"../", "./", "/..", "/.", "..\\", ".\\", "\\..", "\\."};

bool HasTraversal(std::string_view path) {
  for (std::string_view t : kTraversal)
    if (path.find(t) != std::string_view::npos) return true;
  return false;
}

}  // namespace

int RestartBrowser(QVSession* s, const char* hostName, const char* path, int mode, int flags) {
  if (mode != 1) return 0;
  if (!s) return -1;
  // A line break in the host would start a new field in the request.
  if (!hostName || !path || !IsOneLine(hostName)) {
    SetErrorCodeMsg(s, 0, kErrArgument, nullptr);
    return -1;
  }
  int major = 0;
  if (GetInternetExplorerVersion(&major) < 0) return -1;
  // Version 7 is still refused; 8 is the first accepted.
  if (major <= kOldestRestartable) return -2;

  std::string host(std::string_view(hostName).substr(0, kMaxHost));
  std::string_view p(path);
  if (!p.empty()) {
    if (HasTraversal(p) || !IsOneLine(p)) {
      SetErrorCodeMsg(s, 0, kErrPath, nullptr);
      return -1;
    }
    // "example.com" with "a/b" becomes "example.com/a/b"; a path that already starts with a
    // separator is joined as it is.
    if (p.front() != '/' && p.front() != '\\') host += '/';
    host += p;
  }
  // The lowest bit decides both the WARNING field and the kind of call made to the helper.
  const bool ask = (flags & 0x01) != 0;
  std::string request = "RESTART_IE_NOMERGE\nPID=" + std::to_string(GetCurrentProcessId()) +
                        "\nTID=" + std::to_string(GetCurrentThreadId()) + "\nHOSTNAME=" + host +
                        "\nWARNING=" + (ask ? "YES" : "NO") + "\n";
  int rc = tvn::SocketConnect_Pallion(ask ? tvn::kPallionAsk : tvn::kPallionQuery, "127.0.0.1", tvn::kPallionPort, s,
                                      request.c_str());
  // -3 is the user's answer, not a failure.
  if (rc < 0 && rc != kUserStopped) {
    StoreErrorCodeMsg(s, rc, "RestartWebBrowser Error");
    return -1;
  }
  return rc;
}

}  // namespace qvcs

QVCS_API int QV_RestartBrowser(QVSession* session, const char* hostName, const char* path, int mode, int,
                               int flags, int) {
  return plat::Guarded(-1, [&] { return qvcs::RestartBrowser(session, hostName, path, mode, flags); });
}
