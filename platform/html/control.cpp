// The window side of the HTML view: the window class, its views by window,
// waits that serve sent messages and native calls, and the document exports.
#include <plat/gdi.h>
#include <plat/guard.h>
#include <plat/gtk_thread.h>
#include <plat/sync.h>
#include <plat/system.h>
#include <plat/text.h>

#include <cairo.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <map>

#include "html_internal.h"
#include "plat/beneath.h"
#include "plat/replace.h"
#include "plat/winpath.h"

namespace plat::html {

namespace {

std::mutex& MapMu() {
  static std::mutex m;
  return m;
}
std::map<HWND, std::shared_ptr<View>>& Views() {
  static std::map<HWND, std::shared_ptr<View>> v;
  return v;
}

// Per thread: set when a native call waits for that thread.
HANDLE CallsEventOf(DWORD tid) {
  static std::mutex m;
  static std::map<DWORD, HANDLE> events;
  std::lock_guard<std::mutex> g(m);
  auto& ev = events[tid];
  if (!ev) ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return ev;
}

UINT NotifyMsg() {
  static const UINT m = RegisterWindowMessageA("PlatHtmlNotify");
  return m;
}
UINT CallsMsg() {
  static const UINT m = RegisterWindowMessageA("PlatHtmlCalls");
  return m;
}
UINT LeaveMsg() {
  static const UINT m = RegisterWindowMessageA("PlatHtmlLeave");
  return m;
}

// The page window's document goes (window thread): its controls and plug-ins
// close while it is still there, and the files they put into it are no longer
// the page's to load. Not while page script waits in a call to one of them:
// they stay until the window closes.
void LeaveDocument(View& v) {
  if (v.script_depth > 0) return;
  ReleaseObjects(v);
  ReleasePlugins(v);
  std::lock_guard<std::mutex> g(v.m);
  v.granted.clear();
}

// A result the GTK thread hands back: set once, then the event.
template <class T>
struct Pending {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  T value{};
  ~Pending() {
    if (ev) CloseHandle(ev);
  }
  void Set(T v) {
    value = std::move(v);
    SetEvent(ev);
  }
};

// How long a synchronous call waits for WebKit: it bounds only a web process
// that hangs. A first page starts that process, which on a loaded machine
// takes tens of seconds; a shorter bound failed good calls there.
constexpr DWORD kScriptWaitMs = 120000;

// Runs start(pending) on the GTK thread and waits for its answer.
template <class T, class Start>
std::optional<T> Ask(Start start, DWORD ms = kScriptWaitMs) {
  auto p = std::make_shared<Pending<T>>();
  if (!p->ev) return std::nullopt;
  if (!gtk::Call([&] { start(p); })) return std::nullopt;
  if (!WaitServing(p->ev, ms)) return std::nullopt;
  return std::move(p->value);
}

// 128 random bits as hex: the key of a page window's native calls.
bool NewCallKey(std::string& key) {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) return false;
  static const char kHex[] = "0123456789abcdef";
  key.clear();
  for (unsigned char b : bytes) key += {kHex[b >> 4], kHex[b & 15]};
  return true;
}

void NotifyParent(HWND h, int code) {
  NMHDR hdr{};
  hdr.hwndFrom = h;
  hdr.idFrom = (UINT_PTR)GetDlgCtrlID(h);
  hdr.code = (UINT)code;
  if (HWND parent = GetParent(h)) SendMessageA(parent, WM_NOTIFY, hdr.idFrom, (LPARAM)&hdr);
}

void Paint(HWND h, View& v) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  std::optional<engine::Snapshot> snap;
  if ((v.complete || v.failed) && v.script_depth > 0) {
    if (v.shown_w > 0) snap = engine::Snapshot{v.shown_w, v.shown_h, v.shown};
  } else if (v.complete || v.failed) {
    HWND self = h;
    snap = Ask<engine::Snapshot>([self](std::shared_ptr<Pending<engine::Snapshot>> p) {
      auto sv = Find(self);
      if (!sv) return p->Set({});
      engine::TakeSnapshot(*sv, [p](engine::Snapshot s) { p->Set(std::move(s)); });
    });
    if (snap && snap->w > 0) {
      v.shown_w = snap->w;
      v.shown_h = snap->h;
      v.shown = snap->px;
    }
  }
  RECT rc;
  GetClientRect(h, &rc);
  if (!snap || snap->w <= 0) {
    FillRect(dc, &rc, (HBRUSH)GetStockObject(WHITE_BRUSH));
  } else {
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bmp = CreateCompatibleBitmap(dc, snap->w, snap->h);
    HGDIOBJ old = SelectObject(mem, bmp);
    if (cairo_surface_t* s = gdi::BitmapSurface(bmp)) {
      cairo_surface_flush(s);
      unsigned char* data = cairo_image_surface_get_data(s);
      const int stride = cairo_image_surface_get_stride(s);
      for (int y = 0; y < snap->h; ++y)
        std::memcpy(data + (size_t)y * stride, &snap->px[(size_t)y * snap->w], (size_t)snap->w * 4);
      cairo_surface_mark_dirty(s);
    }
    BitBlt(dc, 0, 0, snap->w, snap->h, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
  }
  EndPaint(h, &ps);
}

LRESULT CALLBACK HtmlProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
      if (!PlatGtkStart()) return -1;  // no display: the view cannot be embedded
      auto v = std::make_shared<View>();
      v->hwnd = h;
      v->tid = GetCurrentThreadId();
      v->browse = (cs->style & kBrowseStyle) != 0;
      v->page = !v->browse && (cs->style & PLAT_HTMLS_PAGE) != 0;
      if (v->page && !NewCallKey(v->call_key)) return -1;
      v->width = cs->cx;
      v->height = cs->cy;
      v->load_done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
      if (!v->load_done) return -1;
      {
        std::lock_guard<std::mutex> g(MapMu());
        Views()[h] = v;
      }
      if (v->page) AddActiveXObject(*v);
      if (v->page) AddPluginObject(*v);
      bool made = false;
      gtk::Call([&] { made = engine::Create(*v); });
      if (!made) {
        std::lock_guard<std::mutex> g(MapMu());
        Views().erase(h);
        return -1;
      }
      return 0;
    }
    case WM_SIZE:
      if (auto v = Find(h)) {
        v->width = LOWORD(lp);
        v->height = HIWORD(lp);
        gtk::Post([v] { engine::Resize(*v); });
      }
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      if (auto v = Find(h)) {
        Paint(h, *v);
        return 0;
      }
      break;
    case WM_DESTROY: {
      // The page's controls close first, while their document is still there.
      if (auto pv = Find(h)) {
        ReleaseObjects(*pv);
        ReleasePlugins(*pv);
      }
      std::shared_ptr<View> v;
      {
        std::lock_guard<std::mutex> g(MapMu());
        auto it = Views().find(h);
        if (it != Views().end()) {
          v = it->second;
          Views().erase(it);
        }
      }
      if (v) {
        gtk::Call([&] { engine::Destroy(*v); });
        std::vector<std::shared_ptr<NativeCall>> left;
        {
          std::lock_guard<std::mutex> g(v->m);
          left.swap(v->calls);
        }
        for (auto& c : left) c->finish(false, std::nullopt);
      }
      return 0;
    }
    default:
      if (msg == NotifyMsg()) {
        if ((int)wp == PLAT_HTMLN_DOCUMENTCOMPLETE) HostObjects(h);
        if ((int)wp == PLAT_HTMLN_DOCUMENTCOMPLETE) HostPlugins(h);
        InvalidateRect(h, nullptr, FALSE);
        NotifyParent(h, (int)wp);
        return 0;
      }
      if (msg == LeaveMsg()) {
        if (auto v = Find(h)) LeaveDocument(*v);
        return 0;
      }
      if (msg == CallsMsg()) {
        if (auto v = Find(h)) RunCalls(v);
        return 0;
      }
      if (msg == RepaintMsg()) {
        if (auto v = Find(h)) v->repaint_queued = false;
        InvalidateRect(h, nullptr, FALSE);
        return 0;
      }
      if (auto v = Find(h); v && ForwardInput(h, v, msg, wp, lp)) return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

bool RegisterAtLoad() {
  WNDCLASSA wc{};
  wc.style = CS_GLOBALCLASS;
  wc.lpfnWndProc = HtmlProc;
  wc.lpszClassName = PLAT_HTML_CLASS;
  return RegisterClassA(&wc) != 0;
}
const bool kRegistered = RegisterAtLoad();

}  // namespace

View::~View() {
  if (load_done) CloseHandle(load_done);
}

std::shared_ptr<View> Find(HWND h) {
  std::lock_guard<std::mutex> g(MapMu());
  auto it = Views().find(h);
  return it == Views().end() ? nullptr : it->second;
}

bool WaitServing(HANDLE ev, DWORD ms) {
  const DWORD tid = GetCurrentThreadId();
  HANDLE hs[2] = {ev, CallsEventOf(tid)};
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    DWORD left = INFINITE;
    if (ms != INFINITE) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (spent >= (long long)ms) return false;
      left = ms - (DWORD)spent;
    }
    DWORD r = MsgWaitForMultipleObjects(2, hs, FALSE, left, QS_SENDMESSAGE);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_OBJECT_0 + 1) {
      // Page script waits for a native object of this thread: answer it here.
      std::vector<std::shared_ptr<View>> mine;
      {
        std::lock_guard<std::mutex> g(MapMu());
        for (auto& [hw, v] : Views())
          if (v->tid == tid) mine.push_back(v);
      }
      for (auto& v : mine) RunCalls(v);
      continue;
    }
    if (r == WAIT_OBJECT_0 + 2) continue;
    return false;
  }
}

void QueueCall(const std::shared_ptr<View>& v, std::shared_ptr<NativeCall> call) {
  {
    std::lock_guard<std::mutex> g(v->m);
    v->calls.push_back(std::move(call));
  }
  SetEvent(CallsEventOf(v->tid));
  PostMessageA(v->hwnd, CallsMsg(), 0, 0);
}

// Page window thread: answers the native calls waiting for this page.
void RunCalls(const std::shared_ptr<View>& v) {
  for (;;) {
    std::shared_ptr<NativeCall> call;
    std::optional<NativeObject> obj;
    {
      std::lock_guard<std::mutex> g(v->m);
      if (v->calls.empty()) return;
      call = v->calls.front();
      v->calls.erase(v->calls.begin());
      for (auto& o : v->objects)
        if (o.name == call->object) obj = o;
    }
    if (!obj) {
      call->finish(false, std::nullopt);
      continue;
    }
    std::vector<LPCSTR> argv;
    for (auto& a : call->args) argv.push_back(a.c_str());
    std::optional<std::string> result;  // what PlatHtmlSetResult fills
    BOOL ok = obj->invoke(obj->ctx, call->method.c_str(), (int)argv.size(), argv.empty() ? nullptr : argv.data(),
                          reinterpret_cast<PLAT_HTML_RESULT*>(&result));
    call->finish(ok != FALSE, std::move(result));
  }
}


// JSON string literal of UTF-8 text, for scripts we build.
std::string JsString(std::string_view utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  // U+2028/2029 are fine in JSON-in-JS since ES2019.
  return out + "\"";
}

std::optional<std::string> EvalText(HWND h, const std::string& script, bool* reached) {
  using R = std::pair<bool, std::optional<std::string>>;
  auto r = Ask<R>([h, script](std::shared_ptr<Pending<R>> p) {
    auto v = Find(h);
    if (!v) return p->Set({false, std::nullopt});
    engine::Eval(*v, script, [p](bool ok, std::optional<std::string> t) { p->Set({ok, std::move(t)}); });
  });
  if (reached) *reached = r && r->first;
  if (!r || !r->first) return std::nullopt;
  return r->second;
}

// Body inner HTML in the code page; nothing when unreachable.
std::optional<std::string> BodyText(HWND h) {
  auto utf8 = EvalText(h, "document.body ? document.body.innerHTML : null");
  if (!utf8) return std::nullopt;
  return Utf8ToAnsi(*utf8);
}

bool StartLoad(HWND h, std::function<std::string(View&)> address) {
  auto v = Find(h);
  if (!v) return false;
  // As a browser does, a new document ends the old one's controls.
  SendMessageA(h, LeaveMsg(), 0, 0);
  return gtk::Call([&] { engine::Load(*v, address(*v)); });
}

}  // namespace plat::html

using namespace plat;
using namespace plat::html;

PLAT_API BOOL PlatHtmlWrite(HWND view, LPCSTR html) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto v = Find(view);
    if (!v || !html) return FALSE;
    std::string utf8 = AnsiToUtf8(html);
    if (!StartLoad(view, [&](View& gv) {
          gv.written = utf8;
          return "nimbra://mem/" + std::to_string(++gv.generation);
        }))
      return FALSE;
    return WaitServing(v->load_done, kScriptWaitMs) && v->complete ? TRUE : FALSE;
  });
}

PLAT_API int PlatHtmlReadBody(HWND view, LPSTR out, DWORD cap, DWORD* needed) {
  return Guarded(PLAT_HTML_UNREACHABLE, [&]() -> int {
    auto body = BodyText(view);
    if (!body) return PLAT_HTML_UNREACHABLE;
    if (needed) *needed = (DWORD)body->size() + 1;
    if (!out || cap < body->size() + 1) return PLAT_HTML_TOOSMALL;
    std::memcpy(out, body->c_str(), body->size() + 1);
    return PLAT_HTML_EQUAL;
  });
}

PLAT_API int PlatHtmlCompareBody(HWND view, LPCSTR expected) {
  return Guarded(PLAT_HTML_UNREACHABLE, [&]() -> int {
    auto body = BodyText(view);
    if (!body) return PLAT_HTML_UNREACHABLE;
    return *body == (expected ? expected : "") ? PLAT_HTML_EQUAL : PLAT_HTML_DIFFERENT;
  });
}

PLAT_API BOOL PlatHtmlNavigate(HWND view, LPCSTR location) {
  return Guarded(FALSE, [&]() -> BOOL {
    if (!location) return FALSE;
    auto address = MapLocation(location);
    if (!address) return FALSE;
    return StartLoad(view, [&](View&) { return *address; }) ? TRUE : FALSE;
  });
}

PLAT_API BOOL PlatHtmlGetLoadState(HWND view, PLAT_HTML_LOADSTATE* state) {
  return Guarded(FALSE, [&]() -> BOOL {
    auto v = Find(view);
    if (!v || !state) return FALSE;
    state->document_complete = v->complete ? TRUE : FALSE;
    state->navigate_error = v->failed ? TRUE : FALSE;
    state->images_complete = v->images;
    return TRUE;
  });
}

PLAT_API DWORD PlatHtmlWaitLoad(HWND view, DWORD ms) {
  return Guarded<DWORD>(WAIT_FAILED, [&]() -> DWORD {
    auto v = Find(view);
    if (!v) return WAIT_FAILED;
    return WaitServing(v->load_done, ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  });
}

namespace {

// The folder a printed file goes to, opened once by descriptor and judged
// where it really is, as every file call judges its own: below high integrity
// a protected folder is refused, or its file goes to the profile's
// VirtualStore where the machine virtualises (whose own place is judged too).
// Missing folders are made (no link followed); nullopt when it may not be written.
std::optional<Beneath> PrintFolder(const WinPath& wp) {
  const bool checked = IsNT6OrLater() && ProcessIntegrity() < kIntegrityHigh;
  WinPath place = wp;
  if (checked && IsProtectedPath(wp)) {
    auto vs = VirtualStorePath(wp);
    auto copy = vs ? ParseWinPath(*vs) : std::nullopt;
    if (!copy) return std::nullopt;
    place = *copy;
  }
  WinPath folder = place;
  folder.parts.pop_back();
  MakeFoldersBeneath(folder);
  auto at = OpenFollowing(place);
  if (!at || at->name.empty() || (checked && IsProtectedAt(at->dir.get(), at->name))) return std::nullopt;
  return at;
}

// A private folder for the engine to print into, gone with the object.
struct PrintAside {
  std::filesystem::path folder;
  PrintAside() {
    std::error_code ec;
    std::string name = (std::filesystem::temp_directory_path(ec) / "nimbra-print-XXXXXX").string();
    if (!ec && mkdtemp(name.data())) folder = name;
  }
  ~PrintAside() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path file() const { return folder / "page.pdf"; }
};

}  // namespace

PLAT_API int PlatHtmlPrintPdf(HWND view, const PLAT_HTML_PRINT* settings, LPCSTR pdf_path) {
  return Guarded(-1, [&]() -> int {
    if (!settings || !pdf_path || !Find(view)) return -1;
    // A file is written as any other, through its folder's descriptor judged
    // once: the engine prints aside, and the whole file is placed from there,
    // so a name swapped for a link while it prints leads nowhere new.
    auto wp = ParseWinPath(pdf_path);
    if (!wp || !wp->drive || wp->parts.empty()) return -1;
    auto target = PrintFolder(*wp);
    if (!target) return -1;
    PrintAside aside;
    if (aside.folder.empty()) return -1;
    PLAT_HTML_PRINT s = *settings;
    std::string file = aside.file().string();
    auto ok = Ask<bool>(
        [view, s, file](std::shared_ptr<Pending<bool>> p) {
          auto v = Find(view);
          if (!v) return p->Set(false);
          engine::Print(*v, s, file, [p](bool done) { p->Set(done); });
        },
        120000);
    if (!ok || !*ok) return -1;
    HostFd printed(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!printed || ::fstat(printed.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    WholeFile whole;
    whole.dir = target->dir.get();
    whole.name = target->name;
    whole.from = printed.get();
    return ReplaceWholeAt(std::span<const WholeFile>(&whole, 1)).error == 0 ? 0 : -1;
  });
}

PLAT_API void PlatHtmlSetResult(PLAT_HTML_RESULT* result, LPCSTR text) {
  GuardedVoid([&] {
    if (!result) return;
    auto* r = reinterpret_cast<std::optional<std::string>*>(result);
    if (text) *r = std::string(text);
    else r->reset();
  });
}
