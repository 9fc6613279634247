// The HTML signing dialog: the signing dialog with the content to be signed
// shown above the list in a document view, watched until the dialog ends.
#pragma once
#include <SelectUserCertState.h>
#include <plat/base.h>

#include <cstddef>

namespace nimui {

// The longest HTML text the export takes (bytes); a longer one gives -5.
constexpr size_t kHtmlTextMax = 1024 * 1024;

// True while the HTML export runs its dialog (the HTML templates are used).
bool HtmlExportActive();
// True while the HTML behaviour is on (a non-empty text was given and the view
// was embedded).
bool HtmlMode();
// The template for the HTML export, else plain.
int SignTemplate(int locationOptions, int plain, int cloud);

// Set-up: embeds the view in box 1014, writes the text, reads the body back,
// keeps its copy in the state and starts the timer. 0, or -5 when the view
// cannot be made (the HTML behaviour is then off).
int HtmlSetUp(HWND dialog, SelectUserCertState* s);
// Keeps (again) the state's copy of the body read at the set-up, which a
// medium's listing releases with the state's lists; nothing without the view.
void HtmlKeepBodyCopy(SelectUserCertState* s);
// WM_TIMER: true when it was the HTML timer; a changed body ends the dialog with -4.
bool HtmlTimer(HWND dialog, UINT_PTR timer);
// True when the shown body is no longer the one read at the start: changed,
// unreadable or gone.
bool HtmlBodyChanged();
// WM_DESTROY: the view and the timer go.
void HtmlDestroy(HWND dialog);
// WM_CTLCOLORSTATIC/WM_CTLCOLOREDIT for box 1014: transparent, the null brush.
bool HtmlCtlColor(HWND dialog, HDC dc, HWND control, INT_PTR* result);

}  // namespace nimui
