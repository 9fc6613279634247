/* The HTML view: a child window over WebKitGTK, driven from the process's GTK
 * thread and painted into its window's surface from snapshots. The window is
 * invalidated whenever WebKit's rendering changes, and the mouse (move, left and
 * right buttons), key (WM_KEYDOWN/WM_KEYUP) and WM_CHAR messages it receives go
 * on to the page; a press gives the view the focus.
 *
 * Window class PLAT_HTML_CLASS (usable in dialog templates). Without the style
 * bit PLAT_HTMLS_PAGE it is a document control: page scripts, event handlers
 * and javascript: addresses are dropped while parsing, and it shows only what
 * its owner writes or loads. With PLAT_HTMLS_PAGE it is a page window: scripts
 * run, and page script may call the native objects its owner registered (only
 * script: a call carries a key that only the view's own scripts hold, so no
 * image, style sheet or other load that names the call address calls
 * anything). Documents and pages open no connection by a link hint.
 * Creation fails (CreateWindowEx returns 0) when no display can be opened.
 *
 * Documents come from the machine root ("C:\dir\page.html", "file:///C|/dir/
 * page.html", "file:///C:/dir/page.html") through the view's own address
 * scheme; nothing is fetched from the network and no page navigates anywhere
 * by itself. A loaded document, its images and its scripts reach only the
 * files of its own folder, judged by where each name leads (links followed),
 * never a drive that is the host's own root (Z: of the default machine); a
 * written document reaches no file, and a web page nothing of the scheme.
 * Texts at this interface are code-page text.
 *
 * Every call that waits for the page serves the messages sent to the calling
 * thread meanwhile, as SendMessage does. */
#pragma once
#include <plat/base.h>
#include <plat/user.h>

#define PLAT_HTML_CLASS "PlatHtmlView"
#define PLAT_HTMLS_PAGE 0x0001L

/* Results of the read-back calls. */
#define PLAT_HTML_EQUAL 0
#define PLAT_HTML_DIFFERENT 1
#define PLAT_HTML_UNREACHABLE (-1) /* no view, no document or no body to read */
#define PLAT_HTML_TOOSMALL (-2)

/* WM_NOTIFY codes sent to the parent (NMHDR only). */
#define PLAT_HTMLN_DOCUMENTCOMPLETE (-3100)
#define PLAT_HTMLN_NAVIGATEERROR (-3101)

typedef struct PLAT_HTML_LOADSTATE {
  BOOL document_complete; /* the last load finished */
  BOOL navigate_error;    /* the last load failed */
  int images_complete;    /* 1 every image loaded, -1 one did not, 0 not known yet */
} PLAT_HTML_LOADSTATE;

typedef struct PLAT_HTML_PRINT {
  double paper_width_in, paper_height_in; /* 0: 8.26 x 11.69 */
  BOOL landscape;
  double margin_left_in, margin_right_in, margin_top_in, margin_bottom_in;
  int copies; /* at least 1 */
} PLAT_HTML_PRINT;

/* Writes HTML into an empty document and waits until it is parsed. */
PLAT_API BOOL PlatHtmlWrite(HWND view, LPCSTR html);
/* The body's inner HTML: PLAT_HTML_EQUAL (0) with the text in out, or
 * PLAT_HTML_TOOSMALL with *needed (terminator included), or
 * PLAT_HTML_UNREACHABLE. */
PLAT_API int PlatHtmlReadBody(HWND view, LPSTR out, DWORD cap, DWORD* needed);
/* PLAT_HTML_EQUAL, PLAT_HTML_DIFFERENT or PLAT_HTML_UNREACHABLE. */
PLAT_API int PlatHtmlCompareBody(HWND view, LPCSTR expected);
/* Starts loading a machine-root file; FALSE for any other location. Completion
 * comes as a notification and in the load state. */
PLAT_API BOOL PlatHtmlNavigate(HWND view, LPCSTR location);
PLAT_API BOOL PlatHtmlGetLoadState(HWND view, PLAT_HTML_LOADSTATE* state);
/* Waits for the current load to end: WAIT_OBJECT_0 or WAIT_TIMEOUT (or WAIT_FAILED). */
PLAT_API DWORD PlatHtmlWaitLoad(HWND view, DWORD ms);
/* Prints the document to a PDF file at a machine-root path: 0, or -1. */
PLAT_API int PlatHtmlPrintPdf(HWND view, const PLAT_HTML_PRINT* settings, LPCSTR pdf_path);

/* Page windows. A native object answers page script's calls by name:
 * window.<name>.<method>(args...) runs invoke on the page window's thread with
 * the arguments as code-page text; it returns FALSE for a method it does not
 * have (the script call throws) and may set a text result. Register before
 * navigating. */
typedef struct PLAT_HTML_RESULT PLAT_HTML_RESULT;
typedef BOOL (*PLAT_HTML_INVOKE)(void* ctx, LPCSTR method, int argc, LPCSTR const* argv, PLAT_HTML_RESULT* result);
PLAT_API void PlatHtmlSetResult(PLAT_HTML_RESULT* result, LPCSTR text);
PLAT_API BOOL PlatHtmlAddObject(HWND page, LPCSTR name, PLAT_HTML_INVOKE invoke, void* ctx);
/* Element found by id, else by name: TRUE when there is one. */
PLAT_API BOOL PlatHtmlHasElement(HWND page, LPCSTR id_or_name);
/* The document's character set ("EUC-KR", "UTF-8"); FALSE without a document. */
PLAT_API BOOL PlatHtmlGetCharset(HWND page, LPSTR out, DWORD cap);
/* Inserts HTML right after the element, through the mail sanitiser
 * (PlatHtmlSanitizeUtf8) with no address kept, but not confined: ids and
 * names stay as given (a mail is confined by PlatHtmlSanitizeUtf8 first). */
PLAT_API BOOL PlatHtmlInsertAfter(HWND page, LPCSTR id_or_name, LPCSTR html);
/* Deletes a row of a table found by id or name. */
PLAT_API BOOL PlatHtmlDeleteRow(HWND page, LPCSTR table_id_or_name, int row);
/* The element's rectangle in the view's client coordinates. */
PLAT_API BOOL PlatHtmlGetElementRect(HWND page, LPCSTR id_or_name, RECT* rect);
/* Places a child window of the view over the element. */
PLAT_API BOOL PlatHtmlPlaceOver(HWND page, LPCSTR id_or_name, HWND child);

/* Mail HTML as a page may show it, UTF-8 in and out: parsed by the view's
 * engine and kept to an allow-list of elements and attributes (no script,
 * handler, comment, SVG, MathML, link, style that loads, form or frame), with
 * no address but those listed in `allowed` (one a line, as the caller wrote
 * them into the HTML; NULL for none). The result is confined to one box,
 * <div class="nimbra-mail">, inside a seal, <div class="nimbra-seal">, that
 * clips whatever the box draws and that no rule or attribute of the mail can
 * name: no fixed, absolute or sticky box, stacking order, transform, offset
 * or margin that goes back, no length beyond the page by what it adds up to
 * (no font beyond 64 pixels); style sheets keep only rules rewritten to apply
 * to the box (for the document's root and body) or inside it; every id and
 * name starts with "user-content-" and links to a place in the mail follow
 * it. take(ctx, text, bytes) receives the result; FALSE, take not called,
 * when the engine cannot be reached. */
typedef void (*PLAT_HTML_TAKE)(void* ctx, LPCSTR utf8, DWORD bytes);
PLAT_API BOOL PlatHtmlSanitizeUtf8(LPCSTR html, LPCSTR allowed, PLAT_HTML_TAKE take, void* ctx);
/* A file the caller wrote for a mail part it shows: HTML a control inserts
 * into a page, or a text a control or plug-in hands page script, may name it
 * by its file address ("file:///C|/...") and the page then loads it; any other
 * file address reaches nothing. */
PLAT_API BOOL PlatHtmlPermitFile(LPCSTR path);

/* A browser window for a web page (http or https only): no menu, tool,
 * address or status bar, not resizable, at the given place and size (0: 800 x
 * 600), brought to the top. It runs on a thread of its own until the user
 * closes it. Its page may follow links to other web pages and reaches nothing
 * of the machine. The window, or 0. */
PLAT_API HWND PlatHtmlOpenBrowser(LPCSTR url, int left, int top, int width, int height);
/* The same window on the calling thread, for a process that exists to show
 * it: `opened` (when given) hears the window, or 0, once it is made or has
 * failed; then the thread runs its messages until the user closes it. TRUE
 * when it was shown. */
PLAT_API BOOL PlatHtmlRunBrowser(LPCSTR url, int left, int top, int width, int height,
                                 void (*opened)(HWND window, void* context), void* context);
