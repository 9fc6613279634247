// The banner, message-image and error-page files a mail names: fetched into a
// per-sender folder of the mail's version, each file used again only for the
// address it came from.
#pragma once
#include <plat/urlmon.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qmjSmime/mime_entity.h"

struct CSMIME;

namespace qmj {

using DownloadClock = std::chrono::steady_clock;

// When the downloads of one mail, all together, end: now and the seconds of
// the machine's setting (HKLM\SOFTWARE\Brenmoor\QMRLib, DownloadSeconds, a
// REG_DWORD; absent or 0: 30).
DownloadClock::time_point DownloadsDeadline();

// The bind-status callback of one transfer; it lives on the caller's stack, so
// its count never deletes it. It stops the transfer at the deadline, or once
// the cancel flag (when given) holds true.
class CBSCallbackImpl : public IBindStatusCallback {
 public:
  explicit CBSCallbackImpl(DownloadClock::time_point deadline = DownloadClock::time_point::max(),
                           const std::atomic<bool>* cancel = nullptr)
      : deadline_(deadline), cancel_(cancel) {}
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return ULONG(++refs_); }
  ULONG Release() override { return ULONG(--refs_); }
  HRESULT OnStartBinding(DWORD, IBinding*) override { return S_OK; }
  HRESULT GetPriority(LONG*) override { return E_NOTIMPL; }
  HRESULT OnLowResource(DWORD) override { return S_OK; }
  HRESULT OnProgress(ULONG, ULONG, ULONG, LPCWSTR) override {
    return DownloadClock::now() >= deadline_ || (cancel_ && cancel_->load()) ? E_ABORT : S_OK;
  }
  HRESULT OnStopBinding(HRESULT, LPCWSTR) override { return S_OK; }
  HRESULT GetBindInfo(DWORD*, BINDINFO*) override { return S_OK; }
  HRESULT OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override { return S_OK; }
  HRESULT OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }
  int32_t refs() const { return refs_; }

 private:
  int32_t refs_ = 1;
  DownloadClock::time_point deadline_;
  const std::atomic<bool>* cancel_;
};

// The folder's version against the wanted one, number by number: the first
// difference (folder minus wanted), or 0 when either list ends first.
int CompareVersionText(std::string_view folder, std::string_view wanted);
// Removes \ / : * ? " < > | from the text; its new length.
size_t RemoveFileNameChars(std::string& text);
// Creates every missing folder of a code-page path; 0, or -1 when the path is
// too long or not text of the code page.
int MakeDirectoryTree(const std::string& path);
// 0 when the file is there after the transfer, -1 otherwise.
// Nothing is fetched, and a transfer stops, once the deadline has passed or
// the cancel flag (when given) holds true.
int DownloadToFile(const char* url, const char* target, DownloadClock::time_point deadline = DownloadsDeadline(),
                   const std::atomic<bool>* cancel = nullptr);

// A download folder counts its users, in this process and others, by shared
// locks on its "users.lck": one per mail that uses it. Joining makes the
// folder when it is missing and answers the handle that holds the mail's
// lock, or INVALID_HANDLE_VALUE when the folder cannot count it (the mail then
// uses the folder without clearing it).
HANDLE JoinDownloadFolder(const std::string& dir);
// Gives up the mail's lock and closes the handle; the last user removes the
// files a fetch puts there and the count, then the folder while it is empty
// (anything else in it keeps it).
void LeaveDownloadFolder(const std::string& dir, HANDLE users);

// The three share one deadline when the parse passes it; each stops too when
// the object's cancel flag is set (CSMIME::Cancel).
void FetchBanner(CSMIME& obj, const CMimeEntity& header, DownloadClock::time_point deadline = DownloadsDeadline());
void FetchMessageImage(CSMIME& obj, const CMimeEntity& header,
                       DownloadClock::time_point deadline = DownloadsDeadline());
void FetchErrorPage(CSMIME& obj, const CMimeEntity& header, DownloadClock::time_point deadline = DownloadsDeadline());

}  // namespace qmj
