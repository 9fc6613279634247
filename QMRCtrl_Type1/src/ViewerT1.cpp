// The control object: its properties, the start of the work, the worker and
// the window's life.
#include <QMRUI.h>
#include <plat/fs.h>
#include <plat/html.h>
#include <plat/module.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/text.h>

#include <cstring>

#include "attach_files.h"
#include "engine.h"
#include "paths.h"
#include "qmj_error.h"
#include "resources.h"
#include "secure_details.h"
#include "viewer_t1.h"
#include "window_parts.h"
#include "zrqv_viewer_log.h"

namespace qmrctrl::t1 {

// Takes the page's properties, lays out the window and shows the mail that a worker thread
// prepares. The property setters come first: Start reads the title, the display flags and any
// early error, and only without an error does it start the worker. The WM_T1_ messages then make
// Handle show the page, the error or the body on the window thread. The parsed object and the part
// list are shared with the worker under worker_mu_. OnDestroy stops the worker before it releases
// the mail and deletes the temporary files, and it can run twice.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

namespace {

// Module-wide state, shared by every instance (the last writer wins).
ModuleShared g_shared;

// A short write counts as a failure, and the partial file is deleted. Empty data succeeds and
// leaves an empty file.
bool WriteWhole(const std::string& path, std::string_view data) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const bool ok = data.empty() || (WriteFile(f, data.data(), (DWORD)data.size(), &wrote, nullptr) && wrote == data.size());
  CloseHandle(f);
  if (!ok) DeleteFileA(path.c_str());
  return ok;
}

// The quoted value of `name` ("type=", "filename=") anywhere in the header.
bool HasQuoted(std::string_view header, std::string_view name, std::string_view value) {
  // The match is exact: type="smime2" is found, but the same value without quotes, in other case
  // or with a space after the equals sign is not.
  const std::string want = std::string(name) + "\"" + std::string(value) + "\"";
  return header.find(want) != std::string_view::npos;
}

}  // namespace

bool FileExists(const char* path) { return path && *path && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// GetTempFileNameA creates the file to claim a name, so that file is deleted and its extension
// swapped: IM1A2B.tmp becomes IM1A2B.html. The caller gets a path with no file behind it, or an
// empty string on failure.
std::string NewTempName(const char* prefix, const char* extension) {
  char dir[MAX_PATH + 1] = {}, name[MAX_PATH + 1] = {};
  DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n >= sizeof dir || !GetTempFileNameA(dir, prefix, 0, name)) return {};
  DeleteFileA(name);
  std::string path(name);
  // Only a dot after the last backslash is an extension; one in a folder name must stay.
  if (size_t dot = path.find_last_of('.'); dot != std::string::npos && dot > path.find_last_of('\\')) path.resize(dot);
  return path + extension;
}

std::string TitleText() { return g_shared.Title(); }

QmjConfig ViewerConfig() { return g_shared.Config(); }

void SetErrorTemplatePath(const std::string& path) { g_shared.SetErrorTemplate(path); }

// A header with either quoted mark forces mode 1; otherwise the caller's mode passes through.
int ParseMode(std::string_view header, int mode) {
  return HasQuoted(header, "type=", "smime2") || HasQuoted(header, "filename=", "smimed.p7m") ? 1 : mode;
}

CVelmoraViewerT1::CVelmoraViewerT1()
    : ViewerShell(kTemplate, IID_IVelmoraViewerCtrlT1, CLSID_VelmoraViewerCtrlT1) {
  ++g_objects;
  ZRQV_VLOG(ZRQV_LOG_TRACE, "CVelmoraViewerT1");
  SetViewerLanguage(GetSystemDefaultLangID());
  g_shared.LoadConfig();
  ZRGUI_QMJ_Clear();
  void BuildDispatchT1(plat::com::DispatchTable&, CVelmoraViewerT1*);
  BuildDispatchT1(dispatch_, this);
}

CVelmoraViewerT1::~CVelmoraViewerT1() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "~CVelmoraViewerT1");
  // Destroying the window can already run OnDestroy; the call below covers a control whose window
  // is gone or was never made.
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  OnDestroy();  // nothing left when the window went first
  ZRGUI_QMJ_Clear();
  --g_objects;
}

HWND CVelmoraViewerT1::browser() const { return hwnd_ ? GetDlgItem(hwnd_, kBrowser) : 0; }

// ---- Properties ----

HRESULT CVelmoraViewerT1::put_InfoMsg(BSTR newVal) {
  engine::DataPtr decoded;
  const std::optional<int> taken = TakeInfoMsg(newVal, decoded);
  // No value means there is nothing to record here. A negative one is an error that is only noted
  // now and shown by Start.
  if (!taken) return S_OK;
  const int n = *taken;
  if (n < 0) {
    m_bError = 1;
    m_errorCode = kErrNoHeader;
  } else {
    // The information page: written even when the text decodes to nothing.
    const std::string path = NewTempName("IM", ".html");
    if (!path.empty() && WriteWhole(path, std::string_view(decoded ? decoded.get() : "", decoded ? size_t(n) : 0))) {
      // The old page goes only once the new one is written, so a failed write keeps the earlier
      // file and its path.
      DeletePageFile();
      plat::FillField(m_pageFile, path);
    }
    m_bReady = 1;
  }
  return S_OK;
}

HRESULT CVelmoraViewerT1::put_UIOption(BSTR newVal) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "put_UIOption");
  char buf[10] = {};
  plat::FillField(buf, BstrAnsi(newVal));
  m_uiOption = buf;
  // Each call takes one option and can only clear a flag, so options add up: NOTITLE and then
  // NOPRINT hides both. Unknown text changes no flag.
  if (plat::CompareNoCase(*m_uiOption, "NOTITLE") == 0) m_bShowTitle = 0;
  else if (plat::CompareNoCase(*m_uiOption, "NOPRINT") == 0) m_bShowPrint = 0;
  else if (plat::CompareNoCase(*m_uiOption, "NOINFO") == 0) m_bShowInfo = 0;
  m_bReady = 1;
  return S_OK;
}

HRESULT CVelmoraViewerT1::put_TitleDesc(BSTR newVal) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "put_TitleDesc");
  char buf[256] = {};
  plat::FillField(buf, BstrAnsi(newVal));
  m_titleDesc = buf;
  m_bReady = 1;
  return S_OK;
}

// ---- The window ----

INT_PTR CVelmoraViewerT1::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  if (HandleShared(msg, wp, lp)) return TRUE;
  switch (msg) {
    case WM_COMMAND:
      // A button click has notification code 0; other notifications are left unhandled.
      if (HIWORD(wp) != 0) return FALSE;
      if (LOWORD(wp) == kBtnAttach) OnClickedBtnAttach();
      else if (LOWORD(wp) == kBtnDetail) OnClickedBtnEnv();
      else if (LOWORD(wp) == kBtnPrint) OnClickedBtnPrint();
      return TRUE;
    case WM_T1_SHOW_PAGE:
      ShowPage();
      return TRUE;
    case WM_T1_SHOW_ERROR:
      ShowErrorPage(m_errorCode);
      return TRUE;
    case WM_T1_SHOW_BODY:
      ShowBody();
      return TRUE;
    default:
      return FALSE;
  }
}

void CVelmoraViewerT1::OnInitDialog() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnInitDialog");
  InstallSelectAllHook();
  // The inner call installs StripProc and returns the previous procedure, which the outer call
  // stores for StripProc to forward to. Messages arriving between the two find no stored procedure
  // and go to DefWindowProcA.
  if (HWND strip = GetDlgItem(hwnd_, kStrip))
    SetWindowLongPtrA(strip, GWLP_USERDATA, SetWindowLongPtrA(strip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(StripProc)));
  // The attach button lies on top of the strip, so without clipping the siblings could paint over
  // each other.
  for (int id : {kStrip, kBtnDetail, kBtnPrint, kBtnAttach})
    if (HWND c = GetDlgItem(hwnd_, id)) SetWindowLongPtrA(c, GWL_STYLE, GetWindowLongPtrA(c, GWL_STYLE) | WS_CLIPSIBLINGS);
}

void CVelmoraViewerT1::OnSize(int cx, int cy) {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnSize");
  StartOnFirstSize(cx, cy, true);
}

void CVelmoraViewerT1::Start() {
  for (int id : {kBtnDetail, kBtnPrint, kBtnAttach})
    if (HWND b = GetDlgItem(hwnd_, id)) ShowWindow(b, SW_HIDE);
  // The window is made 40 pixels taller than its given size. With a height of 600 it becomes 640,
  // and the browser takes 560, from 60 to 620 with the title or from 10 to 570 without. The lower
  // bound of 0 covers heights under 40.
  SetWindowPos(hwnd_, 0, 0, 0, m_cx, m_cy + 40, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
  if (HWND b = browser()) MoveWindow(b, 0, m_bShowTitle ? 60 : 10, m_cx, std::max(0, m_cy - 40), TRUE);
  const std::string title = m_titleDesc && !m_titleDesc->empty() ? *m_titleDesc : LoadText(101);
  g_shared.SetTitle(title);
  if (HWND strip = GetDlgItem(hwnd_, kStrip)) {
    MoveWindow(strip, 0, 10, m_cx, 40, TRUE);
    SetWindowTextA(strip, title.c_str());
    if (!m_bShowTitle) ShowWindow(strip, SW_HIDE);
  }
  // The button is 77 wide, which leaves 7 pixels at the right edge: at width 600 it spans 516 to
  // 593.
  if (HWND b = GetDlgItem(hwnd_, kBtnAttach)) MoveWindow(b, m_cx - 84, 16, 77, 24, TRUE);
  // An error noted before the start, such as a bad information message, is shown at once and no
  // worker runs.
  if (m_bError) return ShowErrorPage(m_errorCode);
  StartWorker(SmimeProc);
}

// Posting returns at once, so a calling worker does not wait on a window thread that may itself be
// waiting in StopWorker.
void CVelmoraViewerT1::Post(UINT msg) { PostMessageA(hwnd_, msg, 0, 0); }

DWORD WINAPI CVelmoraViewerT1::SmimeProc(LPVOID param) {
  auto* self = static_cast<CVelmoraViewerT1*>(param);
  self->RunWorker();
  // This may drop the last reference and destroy the control, so nothing may touch self
  // afterwards.
  self->Release();
  return 0;
}

void CVelmoraViewerT1::OnDrawItem(const DRAWITEMSTRUCT* d) {
  if (!d) return;
  const bool pressed = (d->itemState & ODS_SELECTED) != 0;
  switch (d->CtlID) {
    case kBtnDetail:
      return DrawButtonBitmap(d, pressed ? 3120 : 3121);
    case kBtnPrint:
      return DrawButtonBitmap(d, pressed ? 3123 : 3124);
    case kBtnAttach:
      return DrawButtonBitmap(d, pressed ? 3148 : 3149);
    default:
      return;
  }
}

LRESULT CALLBACK CVelmoraViewerT1::StripProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto old = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(h, GWLP_USERDATA));
  if (msg == WM_PAINT) {
    // The text is the module-wide title, not the strip's own, so with two controls alive both
    // paint the title set last.
    PaintTitleStrip(h, TitleText());
    return 0;
  }
  return old ? CallWindowProcA(old, h, msg, wp, lp) : DefWindowProcA(h, msg, wp, lp);
}

void CVelmoraViewerT1::OnClickedBtnAttach() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnClickedBtn_attach");
  const MimeContent* list = nullptr;
  {
    // The lock covers only the pointer read, so the worker is not held up while the menu is open.
    // The list still belongs to m_pContent.
    std::lock_guard<std::mutex> g(worker_mu_);
    list = m_pContent.get();
  }
  RunAttachmentMenuUnder(GetDlgItem(hwnd_, kBtnAttach), list, page_paths_);
}

std::optional<SecureDetails> CVelmoraViewerT1::Details() {
  std::lock_guard<std::mutex> g(worker_mu_);
  // There are no details until the worker has handed over its object, and a click before that
  // shows nothing.
  if (!m_pSmime) return std::nullopt;
  return SecureDetailsOf(m_pSmime.get(), DetailsFrom::Button, m_textNote.converted);
}

void CVelmoraViewerT1::OnClickedBtnEnv() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnClickedBtn_env");
  if (auto d = Details()) ShowSecureDetails(*d);
}

void CVelmoraViewerT1::DeletePageFile() {
  // The body's page lies in a folder of its own, which goes with it.
  if (FileExists(m_pageFile)) DeleteTempPartFile(m_pageFile);
}

void CVelmoraViewerT1::Navigate(const char* path) {
  if (HWND b = browser()) PlatHtmlNavigate(b, path);
}

void CVelmoraViewerT1::OnDestroy() {
  ZRQV_VLOG(ZRQV_LOG_TRACE, "OnDestroy");
  // False means the worker is still running; the steps below then keep the files and the mail text
  // it may be using.
  const bool joined = StopWorker();
  {
    std::lock_guard<std::mutex> g(worker_mu_);
    // Only what the worker handed over: one still running keeps its own.
    m_pSmime.reset();
    m_pContent.reset();
    failed_mail_.reset();
    if (joined) {
      DeletePageFile();
      // Clearing the path and the count makes a second pass from the destructor find nothing to
      // delete.
      m_pageFile[0] = 0;
      for (int i = 0; i < m_nTempFiles; ++i) DeleteTempPartFile(m_tempFiles[i].data());
      m_nTempFiles = 0;
    }
  }
  // The worker reads the mail's header and body as it starts: one still
  // running keeps them until the control goes (the destructor comes here
  // again once the worker let go).
  if (joined) {
    m_header.reset();
    m_body.reset();
    m_bodyUtf8.reset();
  }
  m_infoMsg.reset();
  m_uiOption.reset();
  m_titleDesc.reset();
  RemoveSelectAllHook();
}

}  // namespace qmrctrl::t1
