// What both viewer controls do alike around the mail: the properties the page
// sets (header, body, and what an information text needs first), the polling
// of a control sized before its properties came, and stopping the decode
// worker when the window goes.
#pragma once
#include <QMRLib.h>
#include <QMRUI.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/user.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control_shell.h"
#include "engine.h"
#include "qmj_error.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {

constexpr UINT_PTR kReadyTimer = 1;
constexpr UINT kReadyPollMs = 500;
constexpr int kReadyPolls = 60;  // 30 s of polling, then error 57
constexpr DWORD kWorkerJoinMs = 5000;

// Derived shows an error page with ShowErrorPage(code) and starts the work
// with Start(); this shell is its friend.
template <class Derived, class Itf>
class ViewerShell : public ControlShell<Derived, Itf> {
 public:
  HRESULT get_SMIMEHeader(BSTR* pVal) override {
    return GiveBstr(m_header && m_nheader > 0 ? std::optional<std::string>(std::string(m_header.get(), size_t(m_nheader)))
                                              : std::nullopt,
                    pVal);
  }
  // A new header makes the control wait for its body again.
  HRESULT put_SMIMEHeader(BSTR newVal) override {
    ZRQV_VLOG(ZRQV_LOG_TRACE, "put_SMIMEHeader");
    m_bReady = 0;
    m_nheader = engine::DecodeBase64(BstrAnsi(newVal), &m_header);
    if (m_nheader < 0) {
      ZRQV_VLOG(ZRQV_LOG_INFO, "nHeader < 0 !!");
      m_bError = 1;
      self().ShowErrorPage(kErrMemory);
      return S_OK;
    }
    if (!m_header || m_header.get()[0] == 0) {
      ZRQV_VLOG(ZRQV_LOG_INFO, "*m_header is Null !!");
      m_bError = 1;
      self().ShowErrorPage(kErrEmptyHeader);
      m_header.reset();
      m_nheader = 0;
    }
    return S_OK;
  }
  HRESULT get_SMIMEBody(BSTR* pVal) override { return GiveBstr(m_body, pVal); }
  HRESULT put_SMIMEBody(BSTR newVal) override {
    ZRQV_VLOG(ZRQV_LOG_TRACE, "put_SMIMEBody");
    if (!m_header) {
      RecordMissingHeader();
      return S_OK;
    }
    m_body = BstrAnsi(newVal);
    m_bodyUtf8 = BstrUtf8BesideAnsi(newVal, *m_body);
    m_bReady = 1;
    return S_OK;
  }
  HRESULT get_InfoMsg(BSTR* pVal) override { return GiveBstr(m_infoMsg, pVal); }
  HRESULT get_UIOption(BSTR* pVal) override { return GiveBstr(m_uiOption, pVal); }
  HRESULT get_TitleDesc(BSTR* pVal) override { return GiveBstr(m_titleDesc, pVal); }

  // ---- Window thread (read by the tests) ----
  int error_code() const { return m_errorCode; }
  bool ready() const { return m_bReady; }
  bool has_error() const { return m_bError; }
  int ready_polls() const { return ready_polls_; }

 protected:
  ViewerShell(int dialog_template, const IID& itf_iid, const CLSID& clsid)
      : ControlShell<Derived, Itf>(dialog_template, itf_iid, clsid) {}

  // put_InfoMsg's start: error 50 (and nothing) when the mail is not in yet;
  // else the text is kept and its decoded length given (below 0: it did not
  // decode), the bytes in decoded.
  std::optional<int> TakeInfoMsg(BSTR newVal, engine::DataPtr& decoded) {
    ZRQV_VLOG(ZRQV_LOG_TRACE, "put_InfoMsg");
    if (!m_header || !m_body) {
      RecordMissingHeader();
      return std::nullopt;
    }
    m_infoMsg = BstrAnsi(newVal);
    return engine::DecodeBase64(*m_infoMsg, &decoded);
  }

  // The window messages both controls answer alike (the dialog's start, its
  // size, the ready poll, the owner-drawn strip and its end): true when msg
  // was one of them and has been answered.
  bool HandleShared(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_INITDIALOG:
        self().OnInitDialog();
        return true;
      case WM_SIZE:
        self().OnSize(LOWORD(lp), HIWORD(lp));
        return true;
      case WM_TIMER:
        if (wp == kReadyTimer) OnReadyTick();
        return true;
      case WM_DRAWITEM:
        self().OnDrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
        return true;
      case WM_DESTROY:
        self().OnDestroy();
        this->hwnd_ = 0;
        return true;
      default:
        return false;
    }
  }

  // Error 50 for a property that needs the header (and body) set before it;
  // its page is shown once.
  void RecordMissingHeader() {
    if (!m_bError) self().ShowErrorPage(kErrNoHeader);
    m_bError = 1;
    m_errorCode = kErrNoHeader;
  }

  // The first size message: the work starts now when the properties are in
  // (or failed) or `may_poll` is false; else the page may still be setting
  // them from its script on this very thread, so the control polls while the
  // thread serves its messages, within a bound.
  void StartOnFirstSize(int cx, int cy, bool may_poll) {
    if (m_bStarted) return;
    m_cx = cx;
    m_cy = cy;
    m_bStarted = 1;
    if (may_poll && !m_bReady && !m_bError) {
      ready_polls_ = 0;
      SetTimer(this->hwnd_, kReadyTimer, kReadyPollMs, nullptr);
      return;
    }
    self().Start();
  }
  void OnReadyTick() {
    if (m_bReady || m_bError) {
      KillTimer(this->hwnd_, kReadyTimer);
      self().Start();
      return;
    }
    if (++ready_polls_ >= kReadyPolls) {
      KillTimer(this->hwnd_, kReadyTimer);
      ZRQV_VLOG(ZRQV_LOG_INFO, "the properties did not arrive");
      self().ShowErrorPage(kErrNoMail);
    }
  }

  // The decode worker on `proc` (given the control) with a reference of its
  // own, which it releases as it ends; error 52 when no thread can be had.
  void StartWorker(LPTHREAD_START_ROUTINE proc) {
    this->AddRef();  // proc's
    this->AddRef();  // WorkerEntry's, so the thread is forgotten before the control can go
    worker_proc_ = proc;
    m_hThread = CreateThread(nullptr, 8192, &ViewerShell::WorkerEntry, static_cast<Derived*>(this), 0, nullptr);
    if (!m_hThread) {
      this->Release();
      this->Release();
      self().ShowErrorPage(kErrThread);
    }
  }

  // Stops the polling and marks the control closing; the engine is told to
  // give up (a download in progress stops, no further step or prompt
  // begins), a prompt the worker shows is cancelled, then the worker is
  // awaited for a while. False when it did not end: it then frees what it
  // holds itself, and what it reads of the control stays until the control
  // goes.
  bool StopWorker() {
    if (this->hwnd_) KillTimer(this->hwnd_, kReadyTimer);
    {
      // Under the lock the worker's thread is named with, so either the
      // worker sees closing_ as it starts or its thread is posted to here.
      std::lock_guard<std::mutex> g(worker_mu_);
      closing_ = true;
      cancel_->store(true);
      // A modal dialog on the worker's thread (the certificate choice, a
      // prompt, a box) ends at the quit and passes it on, so one it is about
      // to open ends at once as well.
      if (worker_tid_) PostThreadMessageA(worker_tid_, WM_QUIT, 0, 0);
    }
    bool joined = true;
    if (m_hThread) {
      ZRGUI_QMJ_Clear();
      joined = WaitForSingleObject(m_hThread, kWorkerJoinMs) == WAIT_OBJECT_0;
      CloseHandle(m_hThread);
      m_hThread = 0;
    }
    return joined;
  }

  // The worker thread's start: its thread is named for StopWorker while proc
  // runs (a close that came first has it quit at once), and forgotten before
  // the thread lets go of the control.
  static DWORD WINAPI WorkerEntry(LPVOID param) {
    auto* derived = static_cast<Derived*>(param);
    ViewerShell& shell = *derived;
    // The thread's message queue is made here, as its own, so it goes with
    // the thread: a quit posted to a thread that had none would make one
    // that outlives it and greets the next thread given the same id.
    MSG queue{};
    PeekMessageA(&queue, 0, 0, 0, PM_NOREMOVE);
    {
      std::lock_guard<std::mutex> g(shell.worker_mu_);
      shell.worker_tid_ = GetCurrentThreadId();
      if (shell.closing_) PostQuitMessage(0);
    }
    const DWORD rc = shell.worker_proc_(param);
    {
      std::lock_guard<std::mutex> g(shell.worker_mu_);
      shell.worker_tid_ = 0;
    }
    derived->Release();
    return rc;
  }

  // Every engine object the worker parses watches the control's cancel flag.
  void WatchCancel(CSMIME* smime) const {
    if (smime) smime->Cancel = cancel_;
  }

  // The mail's text the engine parses: the header bytes, the blank line and
  // the body in the machine's code page, as the properties convert it (empty
  // while no body came).
  std::string MailText() const { return MailTextWith(m_body.value_or("")); }
  // The same with the page's own text of the body in UTF-8, where that is
  // other bytes; else none.
  std::optional<std::string> Utf8MailText() const {
    return m_bodyUtf8 ? std::optional<std::string>(MailTextWith(*m_bodyUtf8)) : std::nullopt;
  }

  // The mail as the page set it.
  engine::DataPtr m_header;  // the decoded header
  int32_t m_nheader = 0;
  std::optional<std::string> m_body;
  // The page's text of the body in UTF-8 where that is other bytes than
  // m_body: a clear-signed mail's signature may be over these.
  std::optional<std::string> m_bodyUtf8;
  std::optional<std::string> m_infoMsg;
  std::optional<std::string> m_uiOption;
  std::optional<std::string> m_titleDesc;
  int32_t m_errorCode = 0;
  int32_t m_bReady = 0;
  int32_t m_bError = 0;
  int32_t m_bStarted = 0;
  int32_t m_cy = 0, m_cx = 0;
  int ready_polls_ = 0;

  // The decoded mail, handed over by the worker under worker_mu_; once
  // closing_ is set the worker keeps and frees what it made itself.
  engine::SmimePtr m_pSmime;
  engine::ContentPtr m_pContent;
  // A mail that could not be opened: kept (never shown in details) while its
  // error page may be filled from the template in its download folder,
  // which goes with it.
  engine::SmimePtr failed_mail_;
  // Which of the page's texts the view's object parsed (ParsePageMail).
  engine::PageTextNote m_textNote;
  HANDLE m_hThread = 0;
  LPTHREAD_START_ROUTINE worker_proc_ = nullptr;
  std::mutex worker_mu_;
  bool closing_ = false;
  DWORD worker_tid_ = 0;  // the worker's thread while it runs (under worker_mu_)
  // Set as the window goes; shared with the engine objects of the worker,
  // which may outlive the control's wait.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  std::string MailTextWith(const std::string& body) const {
    std::string mail(m_header ? m_header.get() : "", size_t(std::max(0, m_nheader)));
    mail += "\r\n\r\n";
    return mail + body;
  }
};

}  // namespace qmrctrl
