// The GTK side of the HTML view: one WebKit context per process serving every
// document through our own scheme, one offscreen toplevel per view. Runs on
// the GTK thread only; answers go back through closures, never by waiting.
#include <plat/gdi.h>
#include <plat/gtk_thread.h>
#include <plat/secure.h>
#include <plat/sync.h>
#include <plat/text.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtk/gtkunixprint.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "html_internal.h"
#include "plat/winpath.h"

namespace plat::html::engine {

namespace {

constexpr const char* kWorld = "nimbra";
constexpr const char* kCallPath = "/.nimbra-call";
constexpr std::uintmax_t kMaxDocument = 64u << 20;
// Documents may use what the view serves and inline markup, never the network.
constexpr const char* kPolicy = "default-src nimbra: data: 'unsafe-inline'; connect-src nimbra:";

View* ViewOf(WebKitWebView* web) { return static_cast<View*>(g_object_get_data(G_OBJECT(web), "plat-view")); }

void Respond(WebKitURISchemeRequest* req, int status, std::string body, const char* mime) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, (gint64)body.size());
  webkit_uri_scheme_response_set_status(resp, (guint)status, nullptr);
  if (mime) webkit_uri_scheme_response_set_content_type(resp, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  if (mime) soup_message_headers_append(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

void Fail(WebKitURISchemeRequest* req) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

const char* MimeOf(const std::string& path) {
  auto dot = path.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : AsciiLower(path.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "bmp") return "image/bmp";
  if (ext == "css") return "text/css";
  if (ext == "js") return "text/javascript";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

namespace fs = std::filesystem;

// Whether a canonical path lies below a canonical folder.
bool Below(const fs::path& p, const fs::path& folder) {
  auto [f, rest] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
  return f == folder.end() && rest != p.end();
}

// The host file behind an address, when the view may serve it: the document
// its owner loaded, or a file in that document's folder. Where a name leads
// decides, not its text: links are followed, and nothing is served that lies
// outside the folder or outside its drive, nor from a drive that is the host's
// own root (Z:).
std::optional<fs::path> ServedFile(const std::string& document, const std::string& address) {
  auto doc = ParseWinPath(document);
  auto win = WinPathOfAddress(address);
  auto want = win ? ParseWinPath(*win) : std::nullopt;
  if (!doc || !want || !doc->drive || doc->parts.empty() || want->drive != doc->drive) return std::nullopt;
  const Drive* drive = FindDrive(want->drive);
  WinPath folder = *doc;
  folder.parts.pop_back();
  auto host = HostPath(want->str()), doc_host = HostPath(doc->str()), folder_host = HostPath(folder.str());
  if (!drive || !host || !doc_host || !folder_host) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(drive->host, ec);
  if (ec || root == root.root_path()) return std::nullopt;
  const fs::path file = fs::canonical(*host, ec);
  if (ec || !Below(file, root)) return std::nullopt;
  if (file == fs::canonical(*doc_host, ec)) return file;
  const fs::path dir = fs::canonical(*folder_host, ec);
  if (ec || !Below(file, dir)) return std::nullopt;
  return file;
}

// A request made by a document from anywhere but the view's own scheme (a web
// page, a frame of no origin) gets nothing.
bool FromElsewhere(WebKitURISchemeRequest* req) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  if (!headers) return false;
  for (const char* name : {"Origin", "Referer"}) {
    const char* value = soup_message_headers_get_one(headers, name);
    if (value && g_ascii_strncasecmp(value, "nimbra://", 9) != 0) return true;
  }
  return false;
}

// Reads the file that was judged, and only it: a link put in its place after
// the judgement is not followed, and the descriptor must name the same file.
std::optional<std::string> ReadJudged(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> body;
  struct stat st;
  std::error_code ec;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uintmax_t(st.st_size) <= kMaxDocument &&
      fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == file && !ec) {
    body.emplace();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && body->size() + size_t(n) <= kMaxDocument) body->append(buf, size_t(n));
    if (n != 0) body.reset();
  }
  close(fd);
  return body;
}

// A file a control put into the page by its file address: served where it
// leads to a regular file of its drive (never the host's root drive).
std::optional<fs::path> GrantedFile(View& v, const std::string& address) {
  auto win = WinPathOfAddress(address);
  if (!win) return std::nullopt;
  {
    std::lock_guard<std::mutex> g(v.m);
    if (!v.granted.count(FoldCase(*win))) return std::nullopt;
  }
  auto want = ParseWinPath(*win);
  const Drive* drive = want && want->drive ? FindDrive(want->drive) : nullptr;
  auto host = HostPath(*win);
  if (!drive || !host) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(drive->host, ec);
  if (ec || root == root.root_path()) return std::nullopt;
  const fs::path file = fs::canonical(*host, ec);
  if (ec || !Below(file, root)) return std::nullopt;
  return file;
}

void ServeFile(WebKitURISchemeRequest* req, View& v, const std::string& address) {
  auto file = ServedFile(v.document, address);
  if (!file && v.page) file = GrantedFile(v, address);
  auto body = file ? ReadJudged(*file) : std::nullopt;
  if (!body) return Fail(req);
  Respond(req, 200, std::move(*body), MimeOf(*WinPathOfAddress(address)));
}

// "o=<object>&m=<method>&a=<arg>&a=<arg>...", each percent-encoded UTF-8.
void ServeCall(WebKitURISchemeRequest* req, View& v, const std::string& uri) {
  auto call = std::make_shared<NativeCall>();
  if (!ParseNativeCall(uri, *call)) return Fail(req);
  g_object_ref(req);
  call->finish = [req](bool ok, std::optional<std::string> result) {
    plat::gtk::Post([req, ok, result = std::move(result)] {
      if (!ok) Respond(req, 404, "", "text/plain");
      else if (!result) Respond(req, 204, "", "text/plain");
      else Respond(req, 200, AnsiToUtf8(*result), "text/plain; charset=utf-8");
      g_object_unref(req);
    });
  };
  auto shared = Find(v.hwnd);
  if (!shared) return call->finish(false, std::nullopt);
  QueueCall(shared, std::move(call));
}

bool CarriesCallKey(WebKitURISchemeRequest* req, const View& v) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* given = headers ? soup_message_headers_get_one(headers, kCallHeader) : nullptr;
  return given && !v.call_key.empty() &&
         plat::EqualConstantTime(given, std::strlen(given), v.call_key.data(), v.call_key.size());
}

void OnScheme(WebKitURISchemeRequest* req, gpointer) {
  WebKitWebView* web = webkit_uri_scheme_request_get_web_view(req);
  View* v = web ? ViewOf(web) : nullptr;
  // Web pages get nothing from the machine root.
  if (!v || v->browse || FromElsewhere(req)) return Fail(req);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (uri.rfind("nimbra://mem/", 0) == 0) return Respond(req, 200, v->written, "text/html; charset=utf-8");
  if (v->page && path && std::strcmp(path, kCallPath) == 0) {
    // Only our own scripts hold the key; an image, style sheet, frame or any
    // other load naming the call address calls nothing.
    if (!CarriesCallKey(req, *v)) return Fail(req);
    return ServeCall(req, *v, uri);
  }
  ServeFile(req, *v, uri);
}

void WebProcessFonts();

WebKitWebContext* Context() {
  static WebKitWebContext* ctx = [] {
    WebProcessFonts();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(c, "nimbra", OnScheme, nullptr, nullptr);
    return c;
  }();
  return ctx;
}

void Notify(View& v, int code) { PostMessageA(v.hwnd, RegisterWindowMessageA("PlatHtmlNotify"), (WPARAM)code, 0); }

// The notice is posted before the load is told done, so that whoever waited
// for the load finds it queued once the wait ends.
void LoadEnded(View& v) {
  if (v.failed) {
    v.complete = false;
    Notify(v, PLAT_HTMLN_NAVIGATEERROR);
    SetEvent(v.load_done);
    return;
  }
  // Images: every one of the document loaded, or the first that did not.
  HWND h = v.hwnd;
  Eval(v, "Array.from(document.images).every(i => i.complete && i.naturalWidth > 0) ? '1' : '-1'",
       [h](bool ok, std::optional<std::string> r) {
         auto sv = Find(h);
         if (!sv) return;
         sv->images = ok && r ? std::atoi(r->c_str()) : -1;
         sv->complete = true;
         Notify(*sv, PLAT_HTMLN_DOCUMENTCOMPLETE);
         SetEvent(sv->load_done);
       });
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  if (ev == WEBKIT_LOAD_FINISHED) LoadEnded(*static_cast<View*>(data));
}

// WebKit drew into the offscreen window, or the load moved on: the window
// shows the page again.
gboolean OnDamage(GtkWidget*, GdkEvent*, gpointer data) {
  ScheduleRepaint(*static_cast<View*>(data));
  return FALSE;
}
void OnProgress(GObject*, GParamSpec*, gpointer data) { ScheduleRepaint(*static_cast<View*>(data)); }

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<View*>(data)->failed = true;
  return TRUE;  // no error page
}

void OnCrashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->failed = true;
  v->complete = false;
  SetEvent(v->load_done);
}

// Only our own loads navigate; links, forms, scripts and new windows do not.
// A browser window's page may go on to other web pages, never elsewhere.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    const bool web = uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
    if (uri && (v->allowed_uri == uri || (v->browse && web))) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// Documents and pages open no connection by themselves: no link hint
// (preconnect, DNS prefetch, prefetch) reaches the network, which the
// content policy does not cover.
void RefuseLinkHints(WebKitSettings* s) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    const char* id = webkit_feature_get_identifier(f);
    if (id && (g_str_has_prefix(id, "LinkPreconnect") || g_str_has_prefix(id, "LinkPrefetch") ||
               g_str_has_prefix(id, "LinkPreload") || std::strcmp(id, "LinkModulePreload") == 0))
      webkit_settings_set_feature_enabled(s, f, FALSE);
  }
  webkit_feature_list_unref(all);
}

const char* DefaultCharset() { return ActiveCodePage() == 949 ? "EUC-KR" : "ISO-8859-1"; }

// The families the window system draws a Windows face with, in its order
// (the Latin family first, then the Korean one).
std::vector<std::string> FamiliesOf(const char* face) {
  std::vector<std::string> out;
  const std::string list = plat::gdi::MappedFamily(face, ANSI_CHARSET);
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// The browser's three faces on Windows: proportional, serif and fixed-pitch.
struct PageFaces {
  std::vector<std::string> sans = FamiliesOf("Arial"), serif = FamiliesOf("Times New Roman"),
                           fixed = FamiliesOf("Courier New");
};

const PageFaces& Faces() {
  static const PageFaces faces;
  return faces;
}

std::string XmlFamilies(const std::vector<std::string>& families) {
  std::string out;
  for (const auto& f : families) {
    gchar* escaped = g_markup_escape_text(f.c_str(), -1);
    out += std::string("<family>") + escaped + "</family>";
    g_free(escaped);
  }
  return out;
}

// The web processes draw under a fontconfig of our own: the host's fonts,
// rendered as Debian ships them, none of the host's preferences. WebKit asks
// fontconfig for a character the named family lacks (Korean text in a Latin
// page) with no family at all, so the generic names' order decides it: here
// the window system's, Nanum after DejaVu. Set before the first web process
// starts (they take the environment of the moment); this process keeps the
// configuration it started with, loaded first.
void WebProcessFonts() {
  static const bool done = [] {
    FcInit();
    const PageFaces& f = Faces();
    std::string conf =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
        "<dir>/usr/share/fonts</dir><dir>/usr/local/share/fonts</dir><dir prefix=\"xdg\">fonts</dir>\n"
        "<cachedir>/var/cache/fontconfig</cachedir><cachedir prefix=\"xdg\">fontconfig</cachedir>\n";
    for (const char* avail : {"10-hinting-slight", "10-scale-bitmap-fonts", "10-yes-antialias", "11-lcdfilter-default",
                              "20-unhint-small-dejavu-sans-mono", "20-unhint-small-dejavu-sans",
                              "20-unhint-small-dejavu-serif", "48-spacing", "70-no-bitmaps", "90-fonts-nanum",
                              "90-synthetic"})
      for (const char* folder : {"/usr/share/fontconfig/conf.avail/", "/etc/fonts/conf.avail/"})
        conf += std::string("<include ignore_missing=\"yes\">") + folder + avail + ".conf</include>\n";
    // A family of no generic kind falls back as sans-serif does (as
    // 49-sansserif.conf does on the host).
    conf +=
        "<match target=\"pattern\"><test qual=\"all\" name=\"family\" compare=\"not_eq\"><string>sans-serif</string>"
        "</test><test qual=\"all\" name=\"family\" compare=\"not_eq\"><string>serif</string></test>"
        "<test qual=\"all\" name=\"family\" compare=\"not_eq\"><string>monospace</string></test>"
        "<edit name=\"family\" mode=\"append_last\"><string>sans-serif</string></edit></match>\n";
    for (const auto& [generic, families] : {std::pair<const char*, const std::vector<std::string>*>{"sans-serif", &f.sans},
                                           {"serif", &f.serif},
                                           {"monospace", &f.fixed}})
      conf += std::string("<alias binding=\"same\"><family>") + generic + "</family><prefer>" + XmlFamilies(*families) +
              "</prefer></alias>\n";
    conf += "</fontconfig>\n";
    // Each process writes the same text whole and renames it into place.
    const std::string dir = std::string(g_get_user_runtime_dir()) + "/nimbra";
    const std::string path = dir + "/page-fonts.conf";
    std::string temp = path + ".XXXXXX";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return false;
    const int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = write(fd, conf.data(), conf.size()) == ssize_t(conf.size());
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
      unlink(temp.c_str());
      return false;
    }
    setenv("FONTCONFIG_FILE", path.c_str(), 1);
    return true;
  }();
  (void)done;
}

// Every view names its fonts as the window system does, so a page looks the
// same whatever the host's fontconfig prefers, as on Windows, where the
// browser names its faces (Arial, Times New Roman, Courier New) and sizes:
// a Latin page draws with DejaVu, its Korean text with Nanum, at 16 pixels
// (12 points at 96 dpi), fixed-pitch text at 13.
void NameFonts(WebKitSettings* s) {
  const PageFaces& f = Faces();
  g_object_set(s, "default-font-family", f.sans[0].c_str(), "sans-serif-font-family", f.sans[0].c_str(),
               "serif-font-family", f.serif[0].c_str(), "monospace-font-family", f.fixed[0].c_str(),
               "default-font-size", 16u, "default-monospace-font-size", 13u, nullptr);
}

// The sanitiser's own view: a blank document in a context of its own (so its
// web process is never one a page holds waiting in a native call), no
// network, no page script. Evaluations wait until its blank page is loaded.
struct SanitizerView {
  WebKitWebView* web = nullptr;
  bool ready = false;
  std::vector<std::pair<std::string, std::function<void(bool, std::optional<std::string>)>>> waiting;
};

SanitizerView& Sanitizer() {
  static SanitizerView s;
  return s;
}

void EvalIn(WebKitWebView* web, const std::string& script, std::function<void(bool, std::optional<std::string>)> done);

void OnSanitizerLoaded(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  SanitizerView& s = Sanitizer();
  s.ready = true;
  auto waiting = std::move(s.waiting);
  s.waiting.clear();
  for (auto& [script, done] : waiting) EvalIn(s.web, script, std::move(done));
}

// The document views alive (neither page nor browser windows), oldest first.
std::vector<WebKitWebView*>& DocumentViews() {
  static std::vector<WebKitWebView*> views;
  return views;
}

// The page window's script, run at the start of each document of its top
// frame before any of the page's own.
void AddPageScript(WebKitUserContentManager* ucm, View& v) {
  const std::string script = PageWorldScript(v);
  WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

}  // namespace

void EvalSanitizer(const std::string& script, std::function<void(bool, std::optional<std::string>)> done) {
  SanitizerView& s = Sanitizer();
  if (!s.web) {
    WebProcessFonts();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-javascript", TRUE, "enable-javascript-markup", FALSE, "enable-plugins", FALSE,
                 "enable-java", FALSE, "auto-load-images", FALSE, "enable-media", FALSE, "enable-webgl", FALSE, nullptr);
    NameFonts(settings);
    GtkWidget* web = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", c, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(c);
    if (!web) return done(false, std::nullopt);
    s.web = WEBKIT_WEB_VIEW(g_object_ref_sink(web));
    g_signal_connect(s.web, "load-changed", G_CALLBACK(OnSanitizerLoaded), nullptr);
    webkit_web_view_load_html(s.web, "<!DOCTYPE html><html><body></body></html>", "about:blank");
  }
  if (!s.ready) {
    s.waiting.emplace_back(script, std::move(done));
    return;
  }
  EvalIn(s.web, script, std::move(done));
}

bool ParseNativeCall(std::string_view uri, NativeCall& call) {
  auto q = uri.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view rest = uri.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return false;
    gchar* raw = g_uri_unescape_segment(part.data() + eq + 1, part.data() + part.size(), nullptr);
    if (!raw) return false;
    std::string value = Utf8ToAnsi(raw);
    g_free(raw);
    std::string_view key = part.substr(0, eq);
    if (key == "o") call.object = value;
    else if (key == "m") call.method = value;
    else if (key == "a") call.args.push_back(value);
  }
  return true;
}

bool Create(View& v) {
  WebKitSettings* s = webkit_settings_new();
  g_object_set(s, "enable-javascript", TRUE, "enable-javascript-markup", v.page || v.browse ? TRUE : FALSE, "enable-plugins", FALSE,
               "enable-java", FALSE, "enable-developer-extras", FALSE, "enable-page-cache", FALSE,
               "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, "enable-webaudio", FALSE, "enable-webgl", FALSE,
               "enable-media", FALSE, "default-charset", DefaultCharset(), "enable-html5-database", FALSE,
               "enable-html5-local-storage", FALSE, nullptr);
  NameFonts(s);
  if (!v.browse) RefuseLinkHints(s);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (v.page) AddPageScript(ucm, v);
  // A document view runs in the web process of another document view of the
  // process when there is one (WebKit starts a process per view otherwise).
  // Documents run no script of their own, so none of them holds that process
  // waiting; a page window's process is its own, since page script waits there
  // in calls to controls that may use a document view meanwhile.
  WebKitWebView* sibling = !v.page && !v.browse && !DocumentViews().empty() ? DocumentViews().front() : nullptr;
  GtkWidget* web = GTK_WIDGET(sibling ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sibling, "settings", s,
                                                     "user-content-manager", ucm, nullptr)
                                      : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", Context(), "settings", s,
                                                     "user-content-manager", ucm, nullptr));
  g_object_unref(s);
  g_object_unref(ucm);
  if (!web) return false;
  v.web = WEBKIT_WEB_VIEW(web);
  if (!v.page && !v.browse) DocumentViews().push_back(v.web);
  g_object_set_data(G_OBJECT(web), "plat-view", &v);
  g_signal_connect(web, "load-changed", G_CALLBACK(OnLoadChanged), &v);
  g_signal_connect(web, "load-failed", G_CALLBACK(OnLoadFailed), &v);
  g_signal_connect(web, "decide-policy", G_CALLBACK(OnDecidePolicy), &v);
  g_signal_connect(web, "web-process-terminated", G_CALLBACK(OnCrashed), &v);
  g_signal_connect(web, "notify::estimated-load-progress", G_CALLBACK(OnProgress), &v);
  v.window = gtk_offscreen_window_new();
  g_signal_connect(v.window, "damage-event", G_CALLBACK(OnDamage), &v);
  gtk_container_add(GTK_CONTAINER(v.window), web);
  Resize(v);
  gtk_widget_show_all(v.window);
  return true;
}

void Destroy(View& v) {
  if (!v.web) return;
  std::erase(DocumentViews(), v.web);
  g_signal_handlers_disconnect_by_data(v.web, &v);
  g_signal_handlers_disconnect_by_data(v.window, &v);
  CancelRepaint(v);
  g_object_set_data(G_OBJECT(v.web), "plat-view", nullptr);
  webkit_web_view_stop_loading(v.web);
  gtk_widget_destroy(v.window);
  v.web = nullptr;
  v.window = nullptr;
}

void Resize(View& v) {
  if (!v.web) return;
  int w = std::max(1, v.width.load()), h = std::max(1, v.height.load());
  gtk_widget_set_size_request(GTK_WIDGET(v.web), w, h);
  gtk_window_resize(GTK_WINDOW(v.window), w, h);
}

void SetPageScript(View& v) {
  if (!v.web || !v.page) return;
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(v.web);
  webkit_user_content_manager_remove_all_scripts(ucm);
  AddPageScript(ucm, v);
}

void Load(View& v, const std::string& uri) {
  if (!v.web) return;
  v.complete = false;
  v.failed = false;
  v.images = 0;
  ResetEvent(v.load_done);
  v.allowed_uri = uri;
  v.document = WinPathOfAddress(uri).value_or("");
  webkit_web_view_load_uri(v.web, uri.c_str());
}

void Eval(View& v, const std::string& script, std::function<void(bool, std::optional<std::string>)> done) {
  if (!v.web) return done(false, std::nullopt);
  EvalIn(v.web, script, std::move(done));
}

namespace {

void EvalIn(WebKitWebView* web, const std::string& script, std::function<void(bool, std::optional<std::string>)> done) {
  using Done = std::function<void(bool, std::optional<std::string>)>;
  auto* owned = new Done(std::move(done));
  webkit_web_view_evaluate_javascript(
      web, script.c_str(), (gssize)script.size(), kWorld, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Done> d(static_cast<Done*>(p));
        GError* err = nullptr;
        JSCValue* val = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!val) {
          g_clear_error(&err);
          return (*d)(false, std::nullopt);
        }
        std::optional<std::string> text;
        if (!jsc_value_is_null(val) && !jsc_value_is_undefined(val)) {
          char* s = jsc_value_to_string(val);
          text = s ? s : "";
          g_free(s);
        }
        g_object_unref(val);
        (*d)(true, std::move(text));
      },
      owned);
}

}  // namespace

void TakeSnapshot(View& v, std::function<void(Snapshot)> done) {
  if (!v.web) return done({});
  using Done = std::function<void(Snapshot)>;
  webkit_web_view_get_snapshot(
      v.web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Done> d(static_cast<Done*>(p));
        GError* err = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        g_clear_error(&err);
        Snapshot out;
        if (s && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
          int w = 0, h = 0;
          cairo_surface_t* img = nullptr;
          if (cairo_surface_get_type(s) == CAIRO_SURFACE_TYPE_IMAGE) {
            w = cairo_image_surface_get_width(s);
            h = cairo_image_surface_get_height(s);
          } else {
            double x1, y1, x2, y2;
            cairo_t* probe = cairo_create(s);
            cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
            cairo_destroy(probe);
            w = (int)(x2 - x1);
            h = (int)(y2 - y1);
          }
          if (w > 0 && h > 0) {
            img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
            cairo_t* cr = cairo_create(img);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
            cairo_set_source_surface(cr, s, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
            cairo_surface_flush(img);
            out.w = w;
            out.h = h;
            out.px.resize((size_t)w * h);
            const int stride = cairo_image_surface_get_stride(img);
            const unsigned char* data = cairo_image_surface_get_data(img);
            for (int y = 0; y < h; ++y) std::memcpy(&out.px[(size_t)y * w], data + (size_t)y * stride, (size_t)w * 4);
            cairo_surface_destroy(img);
          }
        }
        if (s) cairo_surface_destroy(s);
        (*d)(std::move(out));
      },
      new Done(std::move(done)));
}

namespace {

// GTK's file printer, found by what it is rather than by its name, which the
// user's language translates.
std::string FilePrinterName() {
  static const std::string name = [] {
    std::string found;
    gtk_enumerate_printers(
        [](GtkPrinter* p, gpointer data) -> gboolean {
          auto* out = static_cast<std::string*>(data);
          GtkPrintBackend* backend = gtk_printer_get_backend(p);
          const char* type = backend ? G_OBJECT_TYPE_NAME(backend) : "";
          if (gtk_printer_is_virtual(p) && std::strstr(type, "File")) {
            *out = gtk_printer_get_name(p);
            return TRUE;
          }
          return FALSE;
        },
        &found, nullptr, TRUE);
    return found.empty() ? std::string("Print to File") : found;
  }();
  return name;
}

}  // namespace

void Print(View& v, const PLAT_HTML_PRINT& ps, const std::string& pdf_host_path, std::function<void(bool)> done) {
  if (!v.web) return done(false);
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, FilePrinterName().c_str());
  gchar* uri = g_filename_to_uri(pdf_host_path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(settings);
    return done(false);
  }
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set_n_copies(settings, std::max(1, ps.copies));
  gtk_print_settings_set_collate(settings, TRUE);
  const GtkPageOrientation orient = ps.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT;
  gtk_print_settings_set_orientation(settings, orient);

  const double pw = ps.paper_width_in > 0 ? ps.paper_width_in : 8.26;
  const double ph = ps.paper_height_in > 0 ? ps.paper_height_in : 11.69;
  GtkPaperSize* paper = gtk_paper_size_new_custom("nimbra", "Nimbra", pw, ph, GTK_UNIT_INCH);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_page_setup_set_orientation(setup, orient);
  gtk_page_setup_set_left_margin(setup, ps.margin_left_in, GTK_UNIT_INCH);
  gtk_page_setup_set_right_margin(setup, ps.margin_right_in, GTK_UNIT_INCH);
  gtk_page_setup_set_top_margin(setup, ps.margin_top_in, GTK_UNIT_INCH);
  gtk_page_setup_set_bottom_margin(setup, ps.margin_bottom_in, GTK_UNIT_INCH);
  gtk_print_settings_set_paper_size(settings, paper);
  gtk_paper_size_free(paper);

  WebKitPrintOperation* op = webkit_print_operation_new(v.web);
  webkit_print_operation_set_print_settings(op, settings);
  webkit_print_operation_set_page_setup(op, setup);
  g_object_unref(settings);
  g_object_unref(setup);

  struct Pending {
    std::function<void(bool)> done;
    bool failed = false;
  };
  auto* pending = new Pending{std::move(done)};
  g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer p) {
                     static_cast<Pending*>(p)->failed = true;
                   }),
                   pending);
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer p) {
                     std::unique_ptr<Pending> pd(static_cast<Pending*>(p));
                     pd->done(!pd->failed);
                     g_object_unref(o);
                   }),
                   pending);
  webkit_print_operation_print(op);
}

}  // namespace plat::html::engine
