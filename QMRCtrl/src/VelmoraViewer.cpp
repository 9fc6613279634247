// The control object: its properties, the start of the work, the worker and
// the window's life.
#include <QMRUI.h>
#include <plat/fs.h>
#include <plat/gdi.h>
#include <plat/module.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/text.h>

#include <cstring>

#include "engine.h"
#include "paths.h"
#include "qmj_error.h"
#include "resources.h"
#include "viewer.h"
#include "window_parts.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

namespace {

// Module-wide state, shared by every instance (the last writer wins).
ModuleShared g_shared;
// Written by QMJWork before it starts the worker and read by SmimeProc on the worker's thread,
// hence atomic.
std::atomic<int> g_idPwdMode{0};
std::atomic<int> g_jsMultiMode{0};
WNDPROC g_oldParentProc = nullptr;


// Characters of a BSTR value (the refusals count characters, not bytes).
UINT Chars(BSTR b) { return b ? SysStringLen(b) : 0; }

// Forwards each message unchanged. Its address also serves as the mark by which OnInitDialog and
// OnDestroy tell that the parent is subclassed by this module.
LRESULT CALLBACK NewParentProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return CallWindowProcA(g_oldParentProc, h, msg, wp, lp);
}


}  // namespace

std::string TitleText() { return g_shared.Title(); }

// Sorts a mail by case-sensitive substring searches of its header, the first match winning: a
// header with both "signed-data" and "enveloped-data" is SIGNED. id_pwd may be null; it is set
// true only for an enveloped mail, so "enveloped-data; filename=smimed.p7m" gives ENVELOPED and
// true, while the same file name in a signed mail leaves it false.
int ContentKind(std::string_view header, bool* id_pwd) {
  if (id_pwd) *id_pwd = false;
  // A multipart/signed mail is as signed as an opaque one.
  if (header.find("signed-data") != std::string_view::npos || header.find("multipart/signed") != std::string_view::npos)
    return SIGNED;
  if (header.find("enveloped-data") != std::string_view::npos) {
    if (id_pwd) *id_pwd = header.find("filename=smimed.p7m") != std::string_view::npos;
    return ENVELOPED;
  }
  if (header.find("application/x-pwd") != std::string_view::npos || header.find("application/x-cert") != std::string_view::npos)
    return MIMEDATA_PWD;
  return SMIME_PLAIN;
}

CVelmoraViewer::CVelmoraViewer() : ViewerShell(kTemplate, IID_IVelmoraViewerCtrl, CLSID_VelmoraViewerCtrl) {
  ++g_objects;
  ZRQV_VLOG(ZRQV_LOG_TRACE, "CVelmoraViewer");
  SetViewerLanguage(GetSystemDefaultLangID());
  g_shared.LoadConfig();
  ZRGUI_QMJ_Clear();
  BuildDispatch(dispatch_, this);
}

CVelmoraViewer::~CVelmoraViewer() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "~CVelmoraViewer");
  // DestroyWindow sends WM_DESTROY before it returns, so the window's own cleanup runs while the
  // object is still whole.
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  OnDestroy();  // nothing left when the window went first
  for (int i = 0; i < m_nTempFiles; ++i) DeleteTempPartFile(m_tempFiles[i].data());
  ZRGUI_QMJ_Clear();
  --g_objects;
}

// The comparison is exact, and a type that was never set leaves the interface on. When this is
// true, OnInitDialog, OnSize and OnDrawItem do nothing, so the work is not started from a size
// message.
bool CVelmoraViewer::ui_off() const { return m_viewerType && (*m_viewerType == "Multi" || *m_viewerType == "JSMulti"); }

// ---- Properties ----

HRESULT CVelmoraViewer::put_InfoMsg(BSTR newVal) {
  engine::DataPtr decoded;
  // No value back means there is nothing to take over, and the state stays as it was. A negative
  // count and an empty text are both failures; the page still gets S_OK, and the failure is kept
  // in m_bError, which makes QMJWork return early.
  const std::optional<int> taken = TakeInfoMsg(newVal, decoded);
  if (!taken) return S_OK;
  const int n = *taken;
  if (n < 0 || !decoded || decoded.get()[0] == 0) {
    m_bError = 1;
    m_errorCode = n < 0 ? kErrNoHeader : kErrEmptyHeader;
    m_infoMsg.reset();
  } else {
    m_infoText = std::string(decoded.get(), size_t(n));
    m_bReady = 1;
  }
  return S_OK;
}

HRESULT CVelmoraViewer::put_UIOption(BSTR newVal) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "put_UIOption");
  if (Chars(newVal) > 9) return S_FALSE;
  char buf[10] = {};
  plat::FillField(buf, BstrAnsi(newVal));
  m_uiOption = buf;
  if (plat::CompareNoCase(*m_uiOption, "NOTITLE") == 0) m_bShowTitle = 0;
  else if (plat::CompareNoCase(*m_uiOption, "NOINFO") == 0) m_bShowInfo = 0;
  else if (m_uiOption->empty()) m_bReady = 1;
  return S_OK;
}

HRESULT CVelmoraViewer::put_TitleDesc(BSTR newVal) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "put_TitleDesc");
  // 255 characters are accepted and 256 refused; a refusal returns S_FALSE and keeps the former
  // title.
  if (Chars(newVal) >= 256) return S_FALSE;
  char buf[256] = {};
  plat::FillField(buf, BstrAnsi(newVal));
  m_titleDesc = buf;
  m_bReady = 1;
  return S_OK;
}

HRESULT CVelmoraViewer::get_ViewerType(BSTR* pVal) { return GiveBstr(m_viewerType, pVal); }

HRESULT CVelmoraViewer::put_ViewerType(BSTR newVal) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "put_ViewerType");
  if (Chars(newVal) > 255) return S_FALSE;
  char buf[256] = {};
  plat::FillField(buf, BstrAnsi(newVal));
  m_viewerType = buf;
  // The flag belongs to the module, so setting the type on one control changes what JsMultiMode()
  // returns for all of them.
  g_jsMultiMode = *m_viewerType == "JSMulti" ? 1 : 0;
  return S_OK;
}

HRESULT CVelmoraViewer::get_SaveAttachMode(BSTR* pVal) {
  return GiveBstr(std::string(m_bSaveAttachMode ? "TRUE" : "FALSE"), pVal);
}

HRESULT CVelmoraViewer::put_SaveAttachMode(BSTR newVal) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "put_SaveAttachMode");
  // Only the exact text "TRUE" turns the mode on; "true" or "1" turns it off. The script saves do
  // nothing while it is off, and QMJWork shows no mail while it is on.
  m_bSaveAttachMode = BstrAnsi(newVal) == "TRUE" ? 1 : 0;
  return S_OK;
}

// ---- The window ----

INT_PTR CVelmoraViewer::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  // The shared handler goes first; a message it takes does not reach the cases below.
  if (HandleShared(msg, wp, lp)) return TRUE;
  switch (msg) {
    case WM_COMMAND:
      // Detail opens the security details, Attach the attachment menu.
      if (HIWORD(wp) == 0 && (LOWORD(wp) == kBtnDetail || LOWORD(wp) == kBtnAttach)) {
        ++button_clicks_;
        if (LOWORD(wp) == kBtnAttach) OnClickedBtnAttach();
        else OnClickedBtnEnv();
      }
      return TRUE;
    default:
      // SmimeProc posts these two messages instead of calling the methods, so the page is changed
      // on the window's thread and not on the worker's.
      if (msg == WM_SHOW_ERROR_PAGE) {
        ShowErrorPage(m_errorCode);
        return TRUE;
      }
      if (msg == WM_SHOW_MAIL_CONTENT) {
        ShowMailContent();
        return TRUE;
      }
      return FALSE;
  }
}

void CVelmoraViewer::OnInitDialog() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnInitDialog");
  if (ui_off()) return;
  if (HWND parent = GetParent(hwnd_)) {
    // A second control on the page finds the parent subclassed already.
    auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(parent, GWLP_WNDPROC));
    // Without this test g_oldParentProc would become NewParentProc itself, which would then call
    // itself without end.
    if (current != NewParentProc)
      g_oldParentProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(NewParentProc)));
  }
  InstallSelectAllHook();
  if (HWND strip = GetDlgItem(hwnd_, kStrip)) {
    // The inner call installs StripProc and returns the procedure it replaced; the outer one keeps
    // that in the strip's user data, where StripProc looks it up.
    SetWindowLongPtrA(strip, GWLP_USERDATA, SetWindowLongPtrA(strip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(StripProc)));
  }
  // Start places the Attach button at rows 16 to 40, inside the strip's rows 10 to 50. Clipping
  // siblings keeps one control's painting off the other where they overlap.
  for (int id : {kStrip, kBtnDetail, kBtnAttach})
    if (HWND c = GetDlgItem(hwnd_, id)) SetWindowLongPtrA(c, GWL_STYLE, GetWindowLongPtrA(c, GWL_STYLE) | WS_CLIPSIBLINGS);
}

void CVelmoraViewer::OnSize(int cx, int cy) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnSize");
  // A window of no size never waits for its properties.
  if (!ui_off()) StartOnFirstSize(cx, cy, cx > 1 && cy > 1);
}

void CVelmoraViewer::Start() {
  for (int id : {kBtnDetail, kBtnAttach})
    if (HWND b = GetDlgItem(hwnd_, id)) ShowWindow(b, SW_HIDE);
  // A missing or empty TitleDesc falls back to text 101. The title is also stored in g_shared
  // because PaintStrip draws from there and not from the window's text.
  std::string title = m_titleDesc && !m_titleDesc->empty() ? *m_titleDesc : LoadText(101);
  g_shared.SetTitle(title);
  if (HWND strip = GetDlgItem(hwnd_, kStrip)) {
    MoveWindow(strip, 0, 10, m_cx, 40, TRUE);
    SetWindowTextA(strip, title.c_str());
  }
  // The button is 77 wide and starts 84 from the right edge, which leaves a margin of 7: at a
  // width of 600 it covers 516 to 593.
  if (HWND b = GetDlgItem(hwnd_, kBtnAttach)) MoveWindow(b, m_cx - 84, 16, 77, 24, TRUE);
  QMJWork();
}

// Checks that there is a page and a mail, puts up the waiting page and hands the decoding to
// SmimeProc. Each failed check records its code, shows the error page and returns before a worker
// exists.
void CVelmoraViewer::QMJWork() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "QMJWork begin");
  // Cleared first because the flag is module-wide and may still hold the answer for an earlier
  // mail.
  g_idPwdMode = 0;
  if (m_bSaveAttachMode == 1 || m_bError == 1) return;
  if (GetIEPointer() != 0) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "GetIEPointer != S_OK");
    m_errorCode = kErrNoPage;
    return ShowErrorPage(kErrNoPage);
  }
  if (!m_header || !m_body) {
    m_errorCode = kErrNoMail;
    return ShowErrorPage(kErrNoMail);
  }
  // Must come before the cast to size_t below, which would turn a negative length into a huge one.
  if (m_nheader < 0) {
    m_errorCode = kErrNoHeader;
    return ShowErrorPage(kErrNoHeader);
  }
  bool id_pwd = false;
  const int kind = ContentKind(std::string_view(m_header.get(), size_t(m_nheader)), &id_pwd);
  if (id_pwd) g_idPwdMode = 1;
  m_pSmime.reset(qmjSMIME_createSmimeObj(MailText().c_str(), 0));
  WatchCancel(m_pSmime.get());
  // These worker_ members are filled without the lock because the worker starts only at the end of
  // this method; SmimeProc takes them over under worker_mu_.
  worker_utf8_mail_ = Utf8MailText();
  worker_shown_as_utf8_ = worker_utf8_mail_ && GetCurCodePage() == CP_UTF8;
  if (!m_pSmime) {
    m_errorCode = kErrMemory;
    return ShowErrorPage(kErrMemory);
  }
  // A text given by the page takes precedence over the built-in pages. Otherwise a signed mail
  // gets the signature page, enveloped and password mails the envelope page, and a plain mail
  // none.
  if (m_infoText) {
    ShowInfoMsg(nullptr);
  } else if (kind == SIGNED || kind == ENVELOPED || kind == MIMEDATA_PWD) {
    char page[1024] = {};
    if (kind == SIGNED) GetSignInfoPagePath(page);
    else GetEnvInfoPagePath(page);
    ShowInfoMsg(page);
  }
  StartWorker(SmimeProc);
  ZRQV_VLOG(ZRQV_LOG_TRACE, "QMJWork end");
}

DWORD WINAPI CVelmoraViewer::SmimeProc(LPVOID param) {
  auto* self = static_cast<CVelmoraViewer*>(param);
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SmimeProc start");
  QmjConfig cfg = g_shared.Config();
  qmjSMIME_initLog(0, cfg.LogDir, cfg.LogFile, cfg.LogLevel);
  engine::SmimePtr smime;
  std::optional<std::string> utf8_mail;
  bool shown_as_utf8 = false;
  {
    // Moving the object out under the lock gives it one owner at a time: either OnDestroy frees it
    // or this thread does.
    std::lock_guard<std::mutex> g(self->worker_mu_);
    smime = std::move(self->m_pSmime);
    utf8_mail = std::move(self->worker_utf8_mail_);
    shown_as_utf8 = self->worker_shown_as_utf8_;
  }
  if (!smime) {
    // The window closed before the worker began: nothing to decode.
    self->Release();
    return 0;
  }
  engine::PageParse parsed =
      engine::ParsePageMail(std::move(smime), utf8_mail, shown_as_utf8, 0, 0, g_idPwdMode.load(), 0);
  utf8_mail.reset();
  smime = std::move(parsed.smime);
  // Points into parsed.text, so it is valid only until that is reset further down.
  char* text = parsed.text.get();
  const int len = parsed.length;
  char tmpl[1024] = {};
  // A template path named by the parsed mail wins over the default one. It is stored before the
  // result is posted, so ShowErrorPage already finds it.
  if (smime->ErrorPagePath && smime->ErrorPagePath.get()[0]) plat::FillField({tmpl, sizeof tmpl}, smime->ErrorPagePath.get());
  else GetErrorPagePath(tmpl);
  g_shared.SetErrorTemplate(tmpl);
  int code = 0;
  engine::ContentPtr content;
  if (!text || !*text) {
    ZRQV_VLOG(ZRQV_LOG_INFO, "qmjSMIME_parsingSmimeMessage result is NULL!!!");
    code = qmjSMIME_getResult(smime.get());
    // From here on a nonzero code is what marks failure, so missing text must not leave it at 0.
    if (code == 0) code = kErrMemory;
  } else {
    std::optional<std::string> apart = engine::TypeHeaderContent(smime->WorkText, {text, size_t(len)});
    KTO_BIN buf{(unsigned)len, reinterpret_cast<unsigned char*>(text)};
    // buf only borrows the bytes of apart or text; both have to live until the parsing call has
    // returned.
    if (apart) buf = {(unsigned)apart->size(), reinterpret_cast<unsigned char*>(apart->data())};
    QmjMimeObj* mime = qmjSMIME_createMimeObjToParsing(nullptr, &buf);
    apart.reset();
    parsed.text.reset();
    if (!mime) {
      ZRQV_VLOG(ZRQV_LOG_INFO, "pMime is NULL!!!");
      code = kErrMemory;
    } else {
      content.reset(qmjSMIME_getMimeContent(mime));
      qmjSMIME_destroyMimeObj(mime);
      if (!content) code = kErrMemory;
    }
  }
  {
    // Once the window is closing nothing is shown and what the worker made
    // stays its own, freed as it ends; a failed mail's object is freed too.
    std::lock_guard<std::mutex> g(self->worker_mu_);
    if (!self->closing_) {
      if (code) {
        self->m_errorCode = code;
        self->failed_mail_ = std::move(smime);
      } else {
        self->m_pSmime = std::move(smime);
        self->m_pContent = std::move(content);
        self->m_textNote = parsed.note;
      }
      // A post to a window that is gone meanwhile is dropped.
      PostMessageA(self->hwnd_, code ? WM_SHOW_ERROR_PAGE : WM_SHOW_MAIL_CONTENT, 0, 0);
    }
  }
  // After a successful handover these are already empty; otherwise they free here what the window
  // did not take.
  content.reset();
  smime.reset();
  ZRQV_VLOG(ZRQV_LOG_TRACE, "SmimeProc end");
  // Has to be the last use of self, as the object may be destroyed by it.
  self->Release();
  return 0;
}

void CVelmoraViewer::OnDrawItem(const DRAWITEMSTRUCT* d) {
  if (!d || ui_off() || (d->CtlID != kBtnDetail && d->CtlID != kBtnAttach)) return;
  const bool pressed = (d->itemState & ODS_SELECTED) != 0;
  DrawButtonBitmap(d, d->CtlID == kBtnDetail ? (pressed ? 3120 : 3121) : (pressed ? 3148 : 3149));
}

LRESULT CALLBACK CVelmoraViewer::StripProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Null until OnInitDialog has stored the replaced procedure; messages that arrive before then go
  // to DefWindowProcA.
  auto old = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(h, GWLP_USERDATA));
  if (msg == WM_PAINT) {
    auto* self = reinterpret_cast<CVelmoraViewer*>(GetWindowLongPtrA(GetParent(h), DWLP_USER));
    if (self) {
      // PaintStrip does its own BeginPaint and EndPaint, so the message must not go on to the old
      // procedure as well.
      self->PaintStrip(h);
      return 0;
    }
  }
  return old ? CallWindowProcA(old, h, msg, wp, lp) : DefWindowProcA(h, msg, wp, lp);
}

void CVelmoraViewer::PaintStrip(HWND strip) { PaintTitleStrip(strip, TitleText()); }

QmjConfig ViewerConfig() { return g_shared.Config(); }

int JsMultiMode() { return g_jsMultiMode.load(); }

void CVelmoraViewer::DeleteErrorPageFile() {
  if (m_errorPageFile[0] && GetFileAttributesA(m_errorPageFile) != INVALID_FILE_ATTRIBUTES) DeleteFileA(m_errorPageFile);
}

// Runs when the window goes and again from the destructor. The second run finds the pointers null
// and the properties empty, so nothing is released twice.
void CVelmoraViewer::OnDestroy() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnDestroy");
  DeleteErrorPageFile();
  // Called before worker_mu_ is taken, because SmimeProc needs that mutex to finish.
  StopWorker();
  {
    // Only what the worker handed back, or what it never took.
    std::lock_guard<std::mutex> g(worker_mu_);
    m_pSmime.reset();
    m_pContent.reset();
    failed_mail_.reset();
  }
  FreeProperties();
  if (m_pElement) m_pElement->Release();
  if (m_pDocument) m_pDocument->Release();
  m_pElement = nullptr;
  m_pDocument = nullptr;
  if (hwnd_ && g_oldParentProc) {
    if (HWND parent = GetParent(hwnd_)) {
      if (reinterpret_cast<WNDPROC>(GetWindowLongPtrA(parent, GWLP_WNDPROC)) == NewParentProc)
        SetWindowLongPtrA(parent, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_oldParentProc));
      g_oldParentProc = nullptr;
    }
  }
  RemoveSelectAllHook();
}

// m_viewerType is left alone, so ui_off() still answers the same afterwards.
void CVelmoraViewer::FreeProperties() {
  m_header.reset();
  m_body.reset();
  m_bodyUtf8.reset();
  m_infoMsg.reset();
  m_infoText.reset();
  m_uiOption.reset();
  m_titleDesc.reset();
}

void CVelmoraViewer::ShowErrorPage(int code) {
  ++errors_shown_;
  if (m_bInfoShown) RemoveMsgInfo();
  m_errorCode = code;
  // The delete needs the old name, so the name is cleared only after it. Without a template the
  // cleared buffer goes to QMJ_Error, and DeleteErrorPageFile later removes the file named there.
  DeleteErrorPageFile();
  m_errorPageFile[0] = 0;
  const std::string tmpl = g_shared.ErrorTemplate();
  if (!tmpl.empty()) QMJ_ErrorUrl(code, ErrorLanguageFlag(), tmpl.c_str(), m_pElement);
  else QMJ_Error(code, ErrorLanguageFlag(), m_errorPageFile, m_pElement);
}

}  // namespace qmrctrl
