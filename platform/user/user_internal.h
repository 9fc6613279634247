// Internal state of the window system: windows, classes, thread queues,
// timers, hooks and the seam the test operator plugs into.
#pragma once
#include <plat/handles.h>
#include <plat/system.h>
#include <plat/trace.h>
#include <plat/user.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "seam/plat_present_seam.h"
#include "seam/plat_user_seam.h"

namespace plat::ui {

struct WindowClass {
  std::string name;  // as registered
  HINSTANCE inst = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int wnd_extra = 0;
  HICON icon = 0;
  HCURSOR cursor = 0;
  HBRUSH background = 0;
  bool system = false;
  ATOM atom = 0;
  std::vector<uint8_t> extra;
};

struct ControlState {
  virtual ~ControlState() = default;
  HFONT font = 0;
};

struct DialogState {
  DLGPROC proc = nullptr;
  LPARAM param = 0;
  int template_id = 0;
  HINSTANCE inst = 0;
  HFONT font = 0;
  bool own_font = false;
  SIZE base{8, 16};
  bool ended = false;
  INT_PTR result = 0;
  bool modal = false;
  HWND saved_focus = 0;
  int defid = 0;
  LONG_PTR msgresult = 0;
  LONG_PTR user = 0;
  bool is_msgbox = false;
  std::string msgbox_text;  // code-page text
  UINT msgbox_type = 0;
};

struct Window : KernelObject {
  const char* kind() const override { return "window"; }
  HWND h = 0;
  std::shared_ptr<WindowClass> cls;
  WNDPROC proc = nullptr;
  bool unicode = false;  // its procedure was last set through the W call
  HINSTANCE inst = 0;
  HWND parent = 0;  // WS_CHILD windows only
  HWND owner = 0;   // top-level windows only
  std::vector<HWND> children;
  DWORD style = 0, exstyle = 0;
  std::string text;  // code-page text
  // The text as a dialog template wrote it (UTF-8), kept when the code page
  // cannot carry it: Windows keeps a template's texts in UTF-16, so they show
  // as written whatever the ANSI code page, while the A calls read them
  // through the code page. Any text set later replaces it.
  std::string as_written;
  RECT rect{};       // in the parent's client coordinates (top-level: screen)
  RECT client{};     // client area relative to the window's top-left corner
  LONG_PTR id = 0;
  LONG_PTR userdata = 0;
  std::vector<uint8_t> extra;
  std::map<std::string, HANDLE> props;
  DWORD tid = 0;
  bool destroyed = false;
  bool destroying = false;
  std::optional<gdi::RegionData> region;  // window coordinates
  RECT invalid{};
  bool has_invalid = false;
  bool erase = false;
  bool frame_dirty = false;
  cairo_surface_t* surface = nullptr;  // top-level windows
  uint64_t painted = 0;                 // bumped whenever the surface may have changed (the presenter copies it)
  struct Scroll {
    int min = 0, max = 0, page = 0, pos = 0;
  } scroll[2];  // SB_HORZ, SB_VERT
  std::unique_ptr<ControlState> ctl;
  std::unique_ptr<DialogState> dlg;
  ~Window() override;
};

struct SentItem {
  HWND h;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
  LRESULT result = 0;
  bool done = false;
  DWORD sender = 0;
};

struct Hook {
  HHOOK h;
  int type;
  HOOKPROC fn;
  DWORD tid;
};

struct ThreadState {
  DWORD tid = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentItem>> sent;
  bool quit = false;
  int quit_code = 0;
  bool wake = false;  // a modal loop must look at its state (EndDialog)
  HWND focus = 0;
  HWND active = 0;
  HWND capture = 0;
  std::vector<HWND> modal;  // modal dialogs running on this thread, innermost last
  int menu_loops = 0;       // popup menus being tracked on this thread
  bool menu_cancel = false; // the innermost menu loop must end (nobody answered it)
  int in_send = 0;
  uint64_t idle_since = 0;  // real ms when the thread last found nothing to do (0: busy)
  MSG last{};
};

// ---- shared state ----
std::recursive_mutex& Mu();
std::shared_ptr<Window> W(HWND h);                 // live windows only
std::vector<std::shared_ptr<Window>> AllWindows();  // creation order
std::vector<HWND> Children(const Window& w);        // a copy taken under the window lock
std::vector<HWND> ZOrder();                         // top-level windows, front first
void BringToFront(HWND h);
ThreadState& Me();
std::shared_ptr<ThreadState> Thread(DWORD tid, bool create);
DWORD CurrentTid();
HWND Root(HWND h);
void EnsureClasses();
bool Visible(const Window& w);  // the window and all its ancestors
RECT ClientInSurface(const Window& w, cairo_surface_t** surface);
RECT WindowInSurface(const Window& w);
void Wake(DWORD tid);
LRESULT Send(HWND h, UINT msg, WPARAM wp, LPARAM lp);
// The window of top a press at the screen point pt lands on, and its hit-test answer.
HWND HitWindow(HWND top, POINT pt, LRESULT* hit);

// ---- clock and timers ----
uint64_t NowMs();
std::optional<uint64_t> NextTimerDue(std::optional<DWORD> tid);
std::optional<uint64_t> NextTimerAfter(uint64_t now);  // earliest due time after now, any thread
void WakeAll();
void SetVirtualClock(bool on);
void SetVirtualNow(uint64_t now);
uint64_t VirtualNow();

uint64_t RetrievedCount();  // messages retrieved by any thread so far

// ---- keyboard ----
void UpdateKeyState(UINT msg, WPARAM vk);
BYTE* KeyTable();

// ---- controls ----
void RegisterControlClasses();
LRESULT DialogWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
HWND DialogOf(HWND h);  // the nearest ancestor (or self) that is a dialog
// Creates the dialog, its controls and runs WM_INITDIALOG; the caller shows it.
HWND BuildDialog(HINSTANCE inst, const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param, bool modal,
                 bool msgbox, const std::string& msgbox_text, UINT msgbox_type);
INT_PTR RunModalDialog(HWND dlg, HWND owner, bool disable_owner);

// ---- the operator seam ----
using seam::IdleAction;
using seam::IdleHook;
void SetIdleHook(IdleHook* hook);
IdleHook* GetIdleHook();

// End code of a modal loop that nobody could answer (same value as the operator's kStalled).
constexpr INT_PTR kHeadlessStalled = seam::kStalledCode;
std::string DumpWindowTree();  // every window, one line each (dump.cpp)
std::string ShownText(const Window& w);
// The window's text as it is drawn: as written when kept, else the code-page text.
std::u16string DrawnText(const Window& w);
// DrawText of the window's drawn text.
int DrawWindowText(HDC hdc, const Window& w, RECT* rc, UINT format);  // the text, masked when the window has the password style

// Code-page and UTF-8 texts.
std::string FromUtf8(const char* s);
void Wipe(std::string& s);

// Scroll bars in the frame (scroll.cpp): width taken from the client, drawing, presses.
int ScrollBarWidth(const Window& w);
void DrawScrollBars(Window& w, HDC hdc);
bool InScrollBar(const Window& w, POINT window_pt);
void ScrollBarPress(HWND h, POINT window_pt);

// The presenter (presenting.cpp): loaded on first use when asked for; told
// when the screen may have changed (h: the window whose surface changed, or 0
// for places, order and visibility); its raw input waits in the thread's
// queue as internal messages and becomes messages when it is reached.
constexpr UINT kRawMouse = 0x03F0, kRawKey = 0x03F1, kRawChar = 0x03F2;
void EnsurePresenter();
bool Presenting();
void ScreenChanged(HWND h);
bool IsRawInput(UINT msg);
std::vector<MSG> ConvertRawInput(ThreadState& me, const MSG& raw);
void StartCaptionDrag(HWND h, POINT screen);
std::vector<seam::ShownCaret> VisibleCarets();  // caret.cpp; the caller holds the lock

// Windows of other processes on the window bus (remote.cpp).
namespace remote {
HWND Find(LPCSTR cls, LPCSTR title);
bool Is(HWND h);
bool Alive(HWND h);
bool Send(HWND h, UINT msg, WPARAM wp, LPARAM lp, DWORD timeout_ms, LRESULT* result);
bool Post(HWND h, UINT msg, WPARAM wp, LPARAM lp);
}  // namespace remote

// Modal dialogs offered on the window bus (NIMBRA_BUS_DIALOGS=1): see busdialogs.cpp.
namespace busdlg {
// A handle that withdraws the dialog again; empty when the process does not offer them.
std::shared_ptr<void> Offer(HWND dlg);
// Whether this process offers its modal dialogs on the bus.
bool Offered();
// Runs the requests that reached this thread's dialogs; true for the message that carries them.
bool RunRequests(const MSG& m);
}  // namespace busdlg

}  // namespace plat::ui
