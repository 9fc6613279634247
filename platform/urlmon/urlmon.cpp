// URLDownloadToFileA over the Internet service's transfer. The body is written
// to a temporary file in the target's folder and renamed onto the target only
// after a complete 2xx answer: a 404 page or a cut transfer never becomes the
// file a caller then trusts.
#include <cstdlib>
#include <cstring>
#include <string>

#include <plat/curl_transfer.h>
#include <plat/fs.h>
#include <plat/guard.h>
#include <plat/urlmon.h>
#include <plat/wininet.h>

const IID IID_IBindStatusCallback = {0x79EAC9C1, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

namespace plat::urlmon {
namespace {

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return *end || n <= 0 ? fallback : n;
}

bool HttpAddress(const std::string& url) {
  auto starts = [&](const char* scheme) { return strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0; };
  return starts("http://") || starts("https://");
}

// The temporary file beside the target; deleted unless renamed onto it.
class PartFile {
 public:
  explicit PartFile(const std::string& target) {
    size_t cut = target.find_last_of("\\/");
    std::string dir = cut == std::string::npos ? std::string(".") : target.substr(0, cut ? cut : 1);
    char name[MAX_PATH + 1] = {};
    if (!GetTempFileNameA(dir.c_str(), "udl", 0, name)) return;
    name_ = name;
    file_ = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
    if (file_ == INVALID_HANDLE_VALUE) {
      DeleteFileA(name_.c_str());
      name_.clear();
    }
  }
  ~PartFile() {
    Close();
    if (!name_.empty()) DeleteFileA(name_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool open() const { return file_ != INVALID_HANDLE_VALUE; }
  bool Write(const char* data, size_t n) {
    DWORD done = 0;
    return WriteFile(file_, data, DWORD(n), &done, nullptr) && done == n;
  }
  bool CommitTo(const std::string& target) {
    Close();
    // Flushed before it takes the name, the old file's mode kept, the folder
    // flushed after: after a crash the target is the old file or the new one.
    if (!PlatReplaceFileA(target.c_str(), name_.c_str())) return false;
    name_.clear();
    return true;
  }

 private:
  void Close() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  std::string name_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

HRESULT Download(const std::string& url, const std::string& target, IBindStatusCallback* cb) {
  auto progress = [cb](ULONG now, ULONG max, ULONG status) {
    return cb ? cb->OnProgress(now, max, status, nullptr) : S_OK;
  };
  if (!HttpAddress(url)) return INET_E_UNKNOWN_PROTOCOL;
  if (target.empty() || target.size() >= MAX_PATH) return E_INVALIDARG;
  if (FAILED(progress(0, 0, BINDSTATUS_FINDINGRESOURCE)) || FAILED(progress(0, 0, BINDSTATUS_CONNECTING)))
    return E_ABORT;
  PartFile part(target);
  if (!part.open()) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);

  const size_t maxBytes = size_t(EnvNumber("NIMBRA_URLMON_MAX_BYTES", 16L << 20));
  plat::curl::Transfer t;
  t.url = url;
  t.agent = "Mozilla/4.0 (compatible; urlmon)";
  t.followRedirects = true;
  t.connectMs = t.receiveMs = EnvNumber("NIMBRA_URLMON_TIMEOUT_MS", 30000);
  size_t received = 0;
  bool aborted = false, tooLarge = false, writeFailed = false, begun = false;
  // The callback is asked on as the transfer waits, so that it can end a
  // transfer that trickles or stalls, as it can one that flows.
  t.keepGoing = [&] {
    if (FAILED(progress(ULONG(received), 0, begun ? BINDSTATUS_DOWNLOADINGDATA : BINDSTATUS_CONNECTING)))
      return aborted = true, false;
    return true;
  };
  plat::curl::Outcome out = plat::curl::Perform(t, [&](const char* data, size_t n) {
    if (received + n > maxBytes) return tooLarge = true, false;
    if (!begun) {
      begun = true;
      if (FAILED(progress(0, 0, BINDSTATUS_BEGINDOWNLOADDATA))) return aborted = true, false;
    }
    if (!part.Write(data, n)) return writeFailed = true, false;
    received += n;
    if (FAILED(progress(ULONG(received), 0, BINDSTATUS_DOWNLOADINGDATA))) return aborted = true, false;
    return true;
  });
  if (aborted) return E_ABORT;
  if (tooLarge || writeFailed) return INET_E_DOWNLOAD_FAILURE;
  if (out.unsupportedScheme) return INET_E_UNKNOWN_PROTOCOL;
  if (out.error == ERROR_INTERNET_TIMEOUT) return INET_E_CONNECTION_TIMEOUT;
  if (out.error == ERROR_INTERNET_CANNOT_CONNECT || out.error == ERROR_INTERNET_NAME_NOT_RESOLVED)
    return INET_E_CANNOT_CONNECT;
  if (out.error) return INET_E_DOWNLOAD_FAILURE;
  if (out.status == 404 || out.status == 410) return INET_E_RESOURCE_NOT_FOUND;
  if (out.status < 200 || out.status > 299) return INET_E_DOWNLOAD_FAILURE;
  if (FAILED(progress(ULONG(received), ULONG(received), BINDSTATUS_ENDDOWNLOADDATA))) return E_ABORT;
  if (!part.CommitTo(target)) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED);
  return S_OK;
}

}  // namespace
}  // namespace plat::urlmon

PLAT_API HRESULT URLDownloadToFileA(LPUNKNOWN, LPCSTR url, LPCSTR file, DWORD, LPBINDSTATUSCALLBACK callback) {
  return plat::Guarded<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (!url || !file) return E_INVALIDARG;
    if (strnlen(url, 4096) == 4096) return INET_E_INVALID_URL;
    if (callback) callback->OnStartBinding(0, nullptr);
    HRESULT hr = plat::urlmon::Download(std::string(url, strnlen(url, 4096)), std::string(file, strnlen(file, MAX_PATH)),
                                        callback);
    if (callback) callback->OnStopBinding(hr, nullptr);
    return hr;
  });
}
