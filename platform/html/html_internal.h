// Shared between the window side (control.cpp, page.cpp) and the GTK side
// (engine.cpp) of the HTML view.
#pragma once
#include <plat/html.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace plat::html {

// A native call from page script, waiting for the page window's thread.
struct NativeCall {
  std::string object, method;
  std::vector<std::string> args;  // code-page text
  std::function<void(bool ok, std::optional<std::string> result)> finish;  // posts the answer to the GTK thread
};

struct NativeObject {
  std::string name;
  PLAT_HTML_INVOKE invoke;
  void* ctx;
  std::string script;  // the page-world script that reaches it (WithCallChannel)
};

// Style of the view inside a browser window: web pages over the network,
// scripts on, no native objects and nothing from the machine root.
constexpr LONG kBrowseStyle = 0x0002L;

struct View {
  HWND hwnd = 0;
  DWORD tid = 0;
  bool page = false;    // scripts on, native objects
  bool browse = false;  // a browser window's view
  std::atomic<int> width{0}, height{0};

  // Load state, read from any thread.
  std::atomic<bool> complete{false}, failed{false};
  std::atomic<int> images{0};
  HANDLE load_done = 0;  // manual reset: set when the current load ends

  std::mutex m;  // guards what both sides touch below
  std::vector<NativeObject> objects;
  std::vector<std::shared_ptr<NativeCall>> calls;

  // GTK thread only.
  GtkWidget* window = nullptr;  // the offscreen toplevel holding the view
  WebKitWebView* web = nullptr;
  std::string allowed_uri;      // the one navigation we started
  std::string document;         // its machine-root path; its folder is all the view serves
  std::string written;          // UTF-8 document served for PlatHtmlWrite
  uint64_t generation = 0;
  unsigned repaint_timer = 0;   // pending coalesced repaint (GLib source id)

  std::atomic<bool> repaint_queued{false};  // a repaint message waits in the window's queue
  unsigned char lead = 0;  // window thread: the lead byte of a double-byte character

  // Page windows: the controls of the page (window thread), how deep page
  // script is in a call to one, and the files outside the document's folder
  // that controls put into the page (under m; folded Windows paths).
  std::shared_ptr<void> hosting;
  std::shared_ptr<void> plugins;  // the page's plug-in instances (window thread)
  int script_depth = 0;
  // Window thread: the page as last drawn. While page script waits in a call
  // the engine cannot draw the page (its web process waits for our answer),
  // so a paint meanwhile (under a sheet the call opened) shows this again.
  int shown_w = 0, shown_h = 0;
  std::vector<uint32_t> shown;
  std::set<std::string> granted;
  // The secret page script's native calls carry (kCallHeader): made with the
  // view, known only to the scripts we inject, never to markup.
  std::string call_key;

  ~View();
};

// The location of a machine-root file as the view's own address
// ("nimbra://c/dir/page.html"); nothing for anything else.
std::optional<std::string> MapLocation(std::string_view location);
// Back from the view's address to a machine-root path ("C:\dir\page.html").
std::optional<std::string> WinPathOfAddress(std::string_view address);
// The one mail HTML sanitiser (script run in our own world):
// nimbraSanitizeText(html, allowed, confine) gives text (confined: the mail's
// names prefixed and the whole in the mail's box), nimbraSanitize(html,
// allowed) nodes of the calling document, judged but not confined; `allowed`
// lists the addresses that may stay.
extern const char kSanitizeScript[];
// Mail HTML through the sanitiser and confined, UTF-8 in and out; nothing
// when the engine cannot be reached. Waits serving as every call that waits
// for the page does.
std::optional<std::string> SanitizeUtf8(const std::string& html, const std::vector<std::string>& allowed);
// %XX decoding; nothing for a broken escape or an escaped NUL.
std::optional<std::string> PercentDecodeText(std::string_view s);

// The header of a native call that holds the view's call key.
inline constexpr char kCallHeader[] = "X-Nimbra-Call";
// Script run in a block of its own where each NIMBRA_CALL_CHANNEL names the
// native-call function (object, method, args) -> text or null, throwing for a
// refused call, and NIMBRA_INTRINSICS the page's functions the script may use,
// captured before any page script ran; the key is out of reach of page
// script. A throw ends only that block.
std::string WithCallChannel(std::string script, const std::string& key);
// The page window's one script of its page world, strict: every object's
// script with the call channel, armed once per world whatever documents
// follow in it.
std::string PageWorldScript(View& v);

// ActiveX controls of page windows (activex.cpp). The page-world script that
// reaches them; the native object it calls; creating and placing every
// control of a loaded page; closing them with the window (window thread).
extern const char kActiveXScript[];
void AddActiveXObject(View& v);
void HostObjects(HWND page);
void ReleaseObjects(View& v);
// Plug-ins of page windows (npapi.cpp), as the controls above: the
// page-world script of <embed> elements, its native object, making every
// instance of a loaded page, and destroying them with the window.
extern const char kPluginScript[];
void AddPluginObject(View& v);
void HostPlugins(HWND page);
void ReleasePlugins(View& v);
// Whether the process's own code wrote the file for a mail it shows
// (PlatHtmlPermitFile).
bool IsPermittedFile(const std::string& win_path);
// file:///C|/dir/a.gif and file:///C:/dir/a.gif in UTF-8 text a control or
// plug-in hands the page become the view's addresses when they name a file
// the process wrote for its mail, and the page may load those files (only
// them); `mapped` hears each such address. Any other file address becomes
// about:blank with `blank_others` (HTML the view inserts), else stays as it
// was (a text page script receives, which reaches nothing by it).
std::string MapFileUrls(View& v, const std::string& utf8, std::vector<std::string>& mapped, bool blank_others);
// Inserts UTF-8 HTML after the element found by id or name, sanitised: of its
// addresses only those in `allowed` stay.
bool InsertAfterUtf8(HWND page, std::string_view id_or_name, const std::string& html_utf8,
                     const std::vector<std::string>& allowed = {});

// GTK side; each runs on the GTK thread.
namespace engine {
// The object, method and arguments of a page's native-call address
// ("...?o=<object>&m=<method>&a=<arg>&a=<arg>...", each percent-encoded
// UTF-8); false for a malformed one. Runs on any thread.
bool ParseNativeCall(std::string_view uri, NativeCall& call);
bool Create(View& v);
void Destroy(View& v);
void Resize(View& v);
void Load(View& v, const std::string& uri);
// The page window's script (PageWorldScript) for the documents to come, in
// place of the one before.
void SetPageScript(View& v);
// Evaluates script in our own world; done(ok, utf8 text or nothing for null).
void Eval(View& v, const std::string& script, std::function<void(bool ok, std::optional<std::string>)> done);
// The same in the sanitiser's own blank page, made on first use.
void EvalSanitizer(const std::string& script, std::function<void(bool ok, std::optional<std::string>)> done);
struct Snapshot {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // xRGB rows
};
void TakeSnapshot(View& v, std::function<void(Snapshot)> done);
void Print(View& v, const PLAT_HTML_PRINT& s, const std::string& pdf_host_path, std::function<void(bool)> done);

// Rendering changed: asks the window for a repaint, at most once per frame
// interval and never more than one request queued.
void ScheduleRepaint(View& v);
void CancelRepaint(View& v);

// Input for the page, as the window side received it.
struct Input {
  enum Kind { kMove, kPress, kRelease, kKeyDown, kKeyUp, kText, kFocus, kBlur } kind;
  int x = 0, y = 0;
  unsigned button = 0;    // 1 left, 3 right
  unsigned state = 0;     // GDK modifier mask
  unsigned keyval = 0;    // keys
  std::string text;       // kText: one UTF-8 character
};
// Hands the input to WebKit as a synthesized GDK event.
void Deliver(View& v, const Input& in);
}  // namespace engine

// Window side: turns mouse, key and character messages into input for the
// view's page; false when msg is none of them.
bool ForwardInput(HWND h, const std::shared_ptr<View>& v, UINT msg, WPARAM wp, LPARAM lp);
UINT RepaintMsg();

// Starts loading an address in the window's view; the document it showed
// goes first, with the controls and plug-ins of its page (not while page
// script waits in a call to one) and the files they put into it.
bool StartLoad(HWND h, std::function<std::string(View&)> address);

// Window side: the view of a window, and waiting while serving calls.
std::shared_ptr<View> Find(HWND h);
// Waits for ev (or ms), serving sent messages and native calls for this thread.
bool WaitServing(HANDLE ev, DWORD ms);
// Queues a native call for the page's thread and wakes it.
void QueueCall(const std::shared_ptr<View>& v, std::shared_ptr<NativeCall> call);
void RunCalls(const std::shared_ptr<View>& v);
// A JavaScript string literal of UTF-8 text.
std::string JsString(std::string_view utf8);
// A JavaScript array literal of UTF-8 texts.
std::string JsStringArray(const std::vector<std::string>& utf8);
// Runs script in our own world on the window's view and waits: its text
// result, nothing for null or when the view cannot be reached (reached tells which).
std::optional<std::string> EvalText(HWND h, const std::string& script, bool* reached = nullptr);

}  // namespace plat::html
