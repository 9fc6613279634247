// Dialogs from registered templates, the dialog manager (default button,
// Escape, tab and group navigation), modal loops and string resources.
#include <cstring>

#include <plat/text.h>

#include "user_internal.h"

namespace plat::ui {

namespace {

// Keeps dialog templates and strings registered per module, builds windows from the templates and
// gives dialogs their keyboard behaviour. A module must register before a lookup can succeed; both
// sides meet in one mutex-guarded registry keyed by module. DialogBoxParamA and CreateDialogParamA
// find a template and hand it to BuildDialog, which creates the window, attaches a DialogState,
// adds the controls and sends WM_INITDIALOG. The modal path then loops in RunModalDialog until
// EndDialog sets the ended flag in that state. DefDlgProcA asks the dialog's own procedure first,
// and IsDialogMessageA turns Tab, arrows, Enter and Escape into focus moves and WM_COMMAND.
struct Registry {
  std::mutex m;
  std::map<std::string, std::map<int, const DialogTemplate*>> dialogs;
  std::map<std::string, std::map<UINT, std::string>> strings;  // code-page text
};
// Created on first use and never deleted, so static initialisers and code running late at exit can
// both use it. Callers lock m themselves.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

bool IsButtonClass(HWND h) { return plat::AsciiLower(ClassName(h)) == "button"; }
// The type is one number held in the low style bits, not a set of flags, so compare it with ==.
// The bits mean this for the button class alone, which is why the callers here check the class
// first or already know it is a button.
DWORD ButtonType(HWND h) { return (DWORD)GetWindowLongA(h, GWL_STYLE) & BS_TYPEMASK; }
bool IsPushButton(HWND h) {
  if (!IsButtonClass(h)) return false;
  DWORD t = ButtonType(h);
  return t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON;
}
// A button its owner draws (a picture, an arrow) is pressed by Enter while it
// has the focus, as a push button is. Windows gives Enter on one to the
// default button instead; here Enter does what the focus shows.
bool IsOwnerDrawButton(HWND h) { return IsButtonClass(h) && ButtonType(h) == BS_OWNERDRAW; }
bool PressedByEnter(HWND h) { return IsPushButton(h) || IsOwnerDrawButton(h); }

}  // namespace

// Stores pointers into the caller's array, not copies, so the templates must live as long as
// lookups can happen. Registering an id again for the same module replaces the earlier entry.
void RegisterDialogTemplates(const void* module_address, std::span<const DialogTemplate> templates) {
  // Lookups build their key with ModuleKeyOfHandle, so the two functions have to agree on the
  // string for one module.
  std::string key = gdi::ModuleKeyOfAddress(module_address);
  std::lock_guard<std::mutex> g(Reg().m);
  for (auto& t : templates) Reg().dialogs[key][t.id] = &t;
}

void RegisterStringResources(const void* module_address, std::span<const StringResource> strings) {
  std::string key = gdi::ModuleKeyOfAddress(module_address);
  std::lock_guard<std::mutex> g(Reg().m);
  // The text is converted here, once, and LoadStringA later copies the stored bytes out without
  // converting them again.
  for (auto& s : strings) Reg().strings[key][s.id] = FromUtf8(s.text);
}

const DialogTemplate* FindDialogTemplate(HINSTANCE inst, int id) {
  std::string key = gdi::ModuleKeyOfHandle(inst);
  std::lock_guard<std::mutex> g(Reg().m);
  auto it = Reg().dialogs.find(key);
  if (it == Reg().dialogs.end()) return nullptr;
  auto j = it->second.find(id);
  // The pointer stays usable after the lock is released, because the template belongs to whoever
  // registered it and not to the map.
  return j == it->second.end() ? nullptr : j->second;
}

// Climbs from h, which may itself be the dialog, to the nearest window with dialog state. With
// nested dialogs the innermost one is returned.
HWND DialogOf(HWND h) {
  for (HWND cur = h; cur; cur = GetParent(cur)) {
    auto w = W(cur);
    if (!w) return 0;
    if (w->dlg) return cur;
    // GetParent gives the owner of a popup, so the climb stops at the first non-child window;
    // otherwise a popup would count as part of its owner's dialog.
    if (!(w->style & WS_CHILD)) return 0;
  }
  return 0;
}

int DialogTemplateId(HWND dlg) {
  auto w = W(dlg);
  return w && w->dlg ? w->dlg->template_id : 0;
}

bool IsMessageBox(HWND dlg) {
  auto w = W(dlg);
  return w && w->dlg && w->dlg->is_msgbox;
}

namespace {

// A template's text that the code page cannot carry is kept as written for
// drawing (the window's code-page text is what the A calls read).
void KeepAsWritten(Window& w, const char* utf8) {
  // The test is a round trip: if converting the window's text back to UTF-8 does not give the
  // template's text, characters were lost and the original is kept.
  if (utf8 && AnsiToUtf8(w.text) != utf8) w.as_written = utf8;
}

// Visual default-button state follows the focus between push buttons; while
// an owner-drawn button has the focus no push button looks the default, as
// Enter presses the focused one.
void SetDefaultLook(HWND dlg, HWND focus) {
  auto d = W(dlg);
  if (!d || !d->dlg) return;
  // The focused push button wins over defid. With defid 1 and the focus on push button 2, button 2
  // gets the default look and 1 loses it; when the focus moves to an edit, 1 gets it back. defid
  // itself does not change here.
  HWND def = focus && IsPushButton(focus)        ? focus
             : focus && IsOwnerDrawButton(focus) ? 0
             : d->dlg->defid                     ? GetDlgItem(dlg, d->dlg->defid)
                                                 : 0;
  for (HWND c : Children(*d)) {
    if (!IsPushButton(c)) continue;
    bool want = c == def;
    bool is = ButtonType(c) == BS_DEFPUSHBUTTON;
    // Sent just to buttons whose look has to change, since the TRUE asks for a redraw.
    if (want != is) SendMessageA(c, BM_SETSTYLE, want ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
  }
}

HWND FirstTabStop(HWND dlg) { return GetNextDlgTabItem(dlg, 0, FALSE); }

void FocusControl(HWND dlg, HWND ctl) {
  if (!ctl) return;
  SetFocus(ctl);
  // Text controls that report DLGC_HASSETSEL get their whole text selected, so typing after a Tab
  // replaces it.
  if (SendMessageA(ctl, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageA(ctl, EM_SETSEL, 0, -1);
  SetDefaultLook(dlg, ctl);
}

// A template's face in the code page in force. On Windows a template names
// its face in UTF-16, the same font in any code page; a Korean face the code
// page cannot write goes here by its English family name, the name every
// Windows knows the font by ("굴림" is "Gulim").
std::string FaceInCodePage(std::string_view face_utf8) {
  std::string ansi = FromUtf8(std::string(face_utf8).c_str());
  // A face that survives the trip to the code page and back is used as it is; the table is
  // consulted just for names that lose characters. A name missing from the table falls through to
  // the lossy conversion.
  if (AnsiToUtf8(ansi) == face_utf8) return ansi;
  static const std::pair<std::string_view, const char*> kEnglishNames[] = {
      {"굴림", "Gulim"},   {"굴림체", "GulimChe"},   {"돋움", "Dotum"},     {"돋움체", "DotumChe"},
      {"바탕", "Batang"},  {"바탕체", "BatangChe"},  {"궁서", "Gungsuh"},   {"궁서체", "GungsuhChe"},
      {"맑은 고딕", "Malgun Gothic"},                  {"새굴림", "New Gulim"},
  };
  for (const auto& [korean, english] : kEnglishNames)
    if (face_utf8 == korean) return english;
  return ansi;
}

HFONT TemplateFont(const DialogTemplate& t) {
  // This is a stock object and must not be deleted. BuildDialog compares against it to decide
  // whether the dialog owns its font.
  if (!t.font_face || !t.font_points) return (HFONT)GetStockObject(SYSTEM_FONT);
  // A template's face is written in UTF-16 on Windows: the same font in any code page.
  const std::string face = FaceInCodePage(t.font_face);
  // The negative height asks for a character height rather than a cell height. Points become
  // pixels at 96 per inch: 9 points give 9 * 96 / 72 = 12, passed as -12.
  return CreateFontA(-MulDiv(t.font_points, 96, 72), 0, 0, 0, t.font_weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                     face.c_str());
}

}  // namespace

// Creates the dialog, its controls and runs WM_INITDIALOG; the caller shows it.
HWND BuildDialog(HINSTANCE inst, const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param, bool modal,
                 bool msgbox, const std::string& msgbox_text, UINT msgbox_type) {
  EnsureClasses();
  HFONT font = TemplateFont(t);
  // Template coordinates are in quarters of this width and eighths of this height, so the font has
  // to exist before anything can be sized.
  SIZE base = gdi::FontBaseUnits(font);
  // The window stays hidden while its controls are created and WM_INITDIALOG runs. It is shown at
  // the end of this function or by RunModalDialog.
  DWORD style = t.style & ~WS_VISIBLE;
  bool child = (style & WS_CHILD) != 0;
  if (!child) style |= WS_POPUP;
  if (modal) style &= ~WS_DISABLED;
  DWORD ex = t.exstyle;
  if (t.style & DS_MODALFRAME) ex |= WS_EX_DLGMODALFRAME;
  if (t.style & DS_SYSMODAL) ex |= WS_EX_TOPMOST;
  if (t.style & DS_CONTROL) ex |= WS_EX_CONTROLPARENT;
  // The template gives the client size. With base units of 8 by 16, a template of 200 by 100
  // becomes 400 by 200 pixels; the next call grows that by the frame and makes rc.left and rc.top
  // the frame's offsets, zero or negative.
  RECT rc{0, 0, MulDiv(t.cx, base.cx, 4), MulDiv(t.cy, base.cy, 8)};
  AdjustWindowRectEx(&rc, style, FALSE, ex);
  int w = rc.right - rc.left, h = rc.bottom - rc.top;
  int x, y;
  // A popup is placed against the top-level window even if a control was passed as parent; a child
  // dialog keeps its direct parent.
  HWND owner = parent && !child ? GetAncestor(parent, GA_ROOT) : parent;
  if ((t.style & DS_CENTER) && !child) {
    RECT area;
    // A hidden owner gives no useful place to centre on, so the work area is used as it is without
    // an owner.
    if (owner && IsWindowVisible(owner)) GetWindowRect(owner, &area);
    else SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    // An area from 0 to 1024 and a width of 400 give x = 312. A dialog wider than its area can
    // come out negative, as 20 + (300 - 400) / 2 = -30 does, and is then moved to 0 so that its
    // left edge can be reached.
    x = area.left + ((area.right - area.left) - w) / 2;
    y = area.top + ((area.bottom - area.top) - h) / 2;
    if (x < 0) x = 0;
    if (y < 0) y = 0;
  } else {
    POINT o{0, 0};
    if (owner && !child) ClientToScreen(owner, &o);
    // Adding the frame's offset puts the client area, not the outer corner, at the template's
    // position.
    x = o.x + MulDiv(t.x, base.cx, 4) + rc.left;
    y = o.y + MulDiv(t.y, base.cy, 8) + rc.top;
    if (child) {
      // A child dialog is positioned in its parent's client coordinates, without the frame offset.
      x = MulDiv(t.x, base.cx, 4);
      y = MulDiv(t.y, base.cy, 8);
    }
  }
  std::string caption = FromUtf8(t.caption);
  HWND dlg = CreateWindowExA(ex, "#32770", caption.c_str(), style, x, y, w, h, parent, 0, inst, nullptr);
  if (!dlg) {
    if (font != (HFONT)GetStockObject(SYSTEM_FONT)) DeleteObject(font);
    return 0;
  }
  auto win = W(dlg);
  KeepAsWritten(*win, t.caption);
  // Until this line w->dlg is null, so messages sent during creation do not reach the dialog
  // procedure. DefDlgProcA allows for that state.
  win->dlg = std::make_unique<DialogState>();
  auto& d = *win->dlg;
  d.proc = proc;
  d.param = param;
  d.template_id = t.id;
  d.inst = inst;
  d.font = font;
  d.own_font = font != (HFONT)GetStockObject(SYSTEM_FONT);
  d.base = base;
  d.modal = modal;
  d.is_msgbox = msgbox;
  d.msgbox_text = msgbox_text;
  d.msgbox_type = msgbox_type;
  SendMessageA(dlg, WM_SETFONT, (WPARAM)font, FALSE);
  for (auto& c : t.controls) {
    std::string text = FromUtf8(c.text);
    DWORD cs = c.style | WS_CHILD | (c.hidden ? 0 : WS_VISIBLE);
    // A static bitmap control with the text "#12" names bitmap resource 12. The reference is kept
    // out of the window text so that it is not shown as a caption.
    bool bitmap_ref = !text.empty() && text[0] == '#' && plat::AsciiLower(c.cls ? c.cls : "") == "static" &&
                      ((cs & SS_TYPEMASK) == SS_BITMAP || (cs & SS_TYPEMASK) == SS_ICON);
    HWND ctl = CreateWindowExA(c.exstyle | WS_EX_NOPARENTNOTIFY, c.cls, bitmap_ref ? "" : text.c_str(), cs,
                               MulDiv(c.x, base.cx, 4), MulDiv(c.y, base.cy, 8), MulDiv(c.cx, base.cx, 4),
                               MulDiv(c.cy, base.cy, 8), dlg, (HMENU)(uintptr_t)c.id, inst, nullptr);
    // One control that cannot be created is skipped and the rest of the dialog is still built.
    if (!ctl) continue;
    if (auto cw = W(ctl); cw && !bitmap_ref) KeepAsWritten(*cw, c.text);
    SendMessageA(ctl, WM_SETFONT, (WPARAM)font, FALSE);
    if (bitmap_ref && (cs & SS_TYPEMASK) == SS_BITMAP) {
      HANDLE bmp = LoadImageA(inst, MAKEINTRESOURCE(std::atoi(text.c_str() + 1)), IMAGE_BITMAP, 0, 0, LR_LOADMAP3DCOLORS);
      if (bmp) SendMessageA(ctl, STM_SETIMAGE, IMAGE_BITMAP, (LPARAM)bmp);
    }
    // The first default push button in template order sets defid; later ones leave it alone.
    // DM_SETDEFID can replace it afterwards.
    if (!d.defid && IsPushButton(ctl) && ButtonType(ctl) == BS_DEFPUSHBUTTON) d.defid = c.id;
  }
  HWND first = FirstTabStop(dlg);
  // The procedure may destroy the dialog while handling this message, so the window is looked up
  // again before its state is touched.
  LRESULT r = SendMessageA(dlg, WM_INITDIALOG, (WPARAM)first, param);
  auto again = W(dlg);
  if (!again) return 0;
  // A nonzero result asks for the focus to be set here; zero means the procedure placed it itself.
  // The tab stop is searched for again because WM_INITDIALOG may have hidden or disabled the first
  // one.
  if (r && !again->dlg->ended) {
    HWND target = FirstTabStop(dlg);
    if (target) FocusControl(dlg, target);
  }
  if ((t.style & WS_VISIBLE) && !modal && !again->dlg->ended) ShowWindow(dlg, SW_SHOWNORMAL);
  return dlg;
}

// Shows the dialog, pumps messages until it ends or disappears, then destroys it and returns its
// result. dlg must be a live dialog, as its state is read at once. disable_owner says that the
// caller disabled the owner and wants it enabled again here.
INT_PTR RunModalDialog(HWND dlg, HWND owner, bool disable_owner) {
  ThreadState& me = Me();
  auto w = W(dlg);
  bool ended = w->dlg->ended;
  // A dialog ended during WM_INITDIALOG is never shown and skips the loop, yet its result is still
  // returned and the window destroyed.
  if (!ended) {
    if (w->exstyle & WS_EX_TOPMOST) BringToFront(dlg);
    ShowWindow(dlg, SW_SHOWNORMAL);
    if (W(dlg) && !GetFocus()) {
      if (HWND first = FirstTabStop(dlg)) FocusControl(dlg, first);
    }
    IdleHook* hook = GetIdleHook();
    if (hook && IsMessageBox(dlg)) hook->MessageBoxShown(dlg);
    me.modal.push_back(dlg);
    PLAT_TRACE("user", "modal dialog %#x template %d runs", (unsigned)dlg, w->dlg->template_id);
    std::shared_ptr<void> offered = busdlg::Offer(dlg);
    for (;;) {
      auto cur = W(dlg);
      // A dialog destroyed without EndDialog also leaves the loop, and the result is then 0.
      if (!cur || cur->dlg->ended) break;
      MSG m;
      if (!GetMessageA(&m, 0, 0, 0)) {
        // WM_QUIT was taken from the queue by this inner loop, so it is posted again for the loop
        // outside to see.
        PostQuitMessage((int)m.wParam);
        break;
      }
      // A WM_NULL without a window carries nothing to dispatch; going round again tests the ended
      // flag.
      if (m.message == WM_NULL && !m.hwnd) continue;
      if (busdlg::RunRequests(m)) continue;
      // Uses the dialog holding the message's window, which need not be dlg, so modeless dialogs
      // on this thread keep their keyboard navigation during the loop.
      HWND target = m.hwnd ? DialogOf(m.hwnd) : 0;
      if (!target || !IsDialogMessageA(target, &m)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
      }
    }
    offered.reset();
    me.modal.erase(std::remove(me.modal.begin(), me.modal.end(), dlg), me.modal.end());
  }
  auto cur = W(dlg);
  INT_PTR result = cur ? cur->dlg->result : 0;
  PLAT_TRACE("user", "modal dialog %#x ends with %ld", (unsigned)dlg, (long)result);
  if (cur && cur->dlg->is_msgbox)
    if (IdleHook* hook = GetIdleHook()) hook->MessageBoxClosed(dlg, (int)result);
  // The owner is enabled before the dialog is destroyed. If it were still disabled then, Windows
  // could not activate it and would pick some other window.
  if (disable_owner && owner) EnableWindow(owner, TRUE);
  if (cur) {
    // The handle is read out first because the state goes with the window, and the font is deleted
    // after the window that draws with it.
    HFONT font = cur->dlg->own_font ? cur->dlg->font : 0;
    if (owner && IsWindow(owner) && GetActiveWindow() == dlg) SetActiveWindow(owner);
    DestroyWindow(dlg);
    if (font) DeleteObject(font);
  }
  return result;
}

INT_PTR DialogBoxTemplate(HINSTANCE inst, const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param) {
  HWND owner = parent ? GetAncestor(parent, GA_ROOT) : 0;
  // An owner that was already disabled, perhaps by another modal dialog, is left out, so that
  // closing this one does not enable it too early.
  bool disable = owner && IsWindowEnabled(owner);
  if (disable) EnableWindow(owner, FALSE);
  HWND dlg = BuildDialog(inst, t, owner, proc, param, true, false, {}, 0);
  if (!dlg) {
    if (disable) EnableWindow(owner, TRUE);
    return -1;
  }
  return RunModalDialog(dlg, owner, disable);
}

HWND CreateDialogTemplate(HINSTANCE inst, const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param) {
  return BuildDialog(inst, t, parent, proc, param, false, false, {}, 0);
}

}  // namespace plat::ui

using namespace plat;
using namespace plat::ui;

static const DialogTemplate* Lookup(HINSTANCE inst, LPCSTR name) {
  int id;
  // Must come before name is dereferenced, since an integer id is carried in the pointer itself.
  // The text form "#101" gives 101 as well, and any other name finds nothing.
  if (IS_INTRESOURCE(name)) id = (int)(uintptr_t)name;
  else if (name && name[0] == '#') id = std::atoi(name + 1);
  else return nullptr;
  return FindDialogTemplate(inst, id);
}

PLAT_API INT_PTR DialogBoxParamA(HINSTANCE inst, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const DialogTemplate* t = Lookup(inst, name);
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  return DialogBoxTemplate(inst, *t, parent, proc, param);
}

PLAT_API HWND CreateDialogParamA(HINSTANCE inst, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const DialogTemplate* t = Lookup(inst, name);
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  return CreateDialogTemplate(inst, *t, parent, proc, param);
}

// Marks the dialog as ended and stores the result without destroying it. RunModalDialog destroys a
// modal dialog once its loop sees the flag; a modeless one is merely hidden and its creator still
// has to destroy it.
PLAT_API BOOL EndDialog(HWND dlg, INT_PTR result) {
  auto w = W(dlg);
  if (!w || !w->dlg) return FALSE;
  w->dlg->ended = true;
  w->dlg->result = result;
  if (!w->dlg->modal) {
    ShowWindow(dlg, SW_HIDE);
    return TRUE;
  }
  if (auto t = Thread(w->tid, false)) {
    // Setting the flag is not a message, so the dialog's thread is woken explicitly. wake changes
    // under the mutex so that a thread about to wait cannot miss it.
    std::lock_guard<std::mutex> g(t->m);
    t->wake = true;
    t->cv.notify_all();
  }
  return TRUE;
}

namespace {
// For these messages the procedure's return value is itself the answer, a brush or the focus
// choice. For others the return value just says "handled" and the answer is in msgresult.
bool DirectResult(UINT msg) {
  return msg == WM_CTLCOLORMSGBOX || msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX || msg == WM_CTLCOLORBTN ||
         msg == WM_CTLCOLORDLG || msg == WM_CTLCOLORSCROLLBAR || msg == WM_CTLCOLORSTATIC || msg == WM_INITDIALOG;
}
}  // namespace

PLAT_API LRESULT DefDlgProcA(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto w = W(h);
  if (!w) return 0;
  if (w->dlg && w->dlg->proc) {
    // Cleared for each message so that a procedure returning TRUE without setting a result gives 0
    // and not the result of an earlier message.
    w->dlg->msgresult = 0;
    INT_PTR r = w->dlg->proc(h, msg, wp, lp);
    auto again = W(h);
    if (!again) return r;
    if (DirectResult(msg)) {
      // Zero from WM_INITDIALOG is passed back too, because BuildDialog reads it as "leave the
      // focus alone". Zero for a colour message goes on to the default handling.
      if (r || msg == WM_INITDIALOG) return r;
    } else if (r) {
      return again->dlg ? again->dlg->msgresult : r;
    }
  }
  w = W(h);
  if (!w) return 0;
  DialogState* d = w->dlg.get();
  switch (msg) {
    case WM_ERASEBKGND: {
      // Sent as a message to the dialog itself, so its procedure gets a chance to supply the
      // background brush.
      HBRUSH br = (HBRUSH)SendMessageA(h, WM_CTLCOLORDLG, wp, (LPARAM)h);
      RECT r;
      GetClientRect(h, &r);
      FillRect((HDC)wp, &r, br ? br : GetSysColorBrush(COLOR_3DFACE));
      return 1;
    }
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(h, IDCANCEL);
      // Closing is turned into a Cancel command and the procedure decides what follows. A disabled
      // Cancel button blocks it; with no such button the command is sent with a null control.
      if (!cancel || IsWindowEnabled(cancel))
        SendMessageA(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)cancel);
      return 0;
    }
    case WM_ACTIVATE:
      if (!d) break;
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND f = GetFocus();
        if (f && IsChild(h, f)) d->saved_focus = f;
      } else {
        // The remembered control may have been destroyed or moved to another parent since, so it
        // is checked before use.
        HWND target = d->saved_focus && IsWindow(d->saved_focus) && IsChild(h, d->saved_focus) ? d->saved_focus : 0;
        HWND f = GetFocus();
        // Focus already inside the dialog, such as after a click on a control, is not pulled away.
        if (f && (f == h || IsChild(h, f))) return 0;
        if (!target) target = GetNextDlgTabItem(h, 0, FALSE);
        if (target) FocusControl(h, target);
      }
      return 0;
    case WM_SETFOCUS:
      if (d && d->saved_focus && IsWindow(d->saved_focus) && IsChild(h, d->saved_focus)) SetFocus(d->saved_focus);
      return 0;
    case WM_SHOWWINDOW:
      if (!wp && d) {
        HWND f = GetFocus();
        if (f && IsChild(h, f)) d->saved_focus = f;
      }
      return 0;
    case WM_NEXTDLGCTL: {
      // A nonzero low word of lp means wp is the control to focus. Otherwise wp is a direction:
      // nonzero goes backwards, zero forwards.
      HWND target = LOWORD(lp) ? (HWND)wp : GetNextDlgTabItem(h, GetFocus(), wp != 0);
      if (target) FocusControl(h, target);
      return 0;
    }
    case DM_GETDEFID:
      // The high word tells a real default id from none; IsDialogMessageA checks it before using
      // the low word.
      if (d && d->defid) return MAKELRESULT(d->defid, DC_HASDEFID);
      return 0;
    case DM_SETDEFID:
      if (d) {
        d->defid = (int)wp;
        SetDefaultLook(h, GetFocus());
      }
      return TRUE;
    case WM_SETFONT:
      if (d) d->font = (HFONT)wp;
      return 0;
    case WM_GETFONT: return d ? (LRESULT)d->font : 0;
    case WM_NCDESTROY:
      // The procedure has already seen this message above; clearing the pointer keeps later
      // messages from calling it.
      if (w->dlg) w->dlg->proc = nullptr;
      return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

namespace plat::ui {
LRESULT DialogWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefDlgProcA(h, msg, wp, lp); }
}  // namespace plat::ui

// ---- navigation ----
static std::vector<HWND> Controls(HWND dlg) {
  auto d = W(dlg);
  return d ? Children(*d) : std::vector<HWND>{};
}

// A control's own styles decide (the dialog itself may not be shown yet).
static bool Usable(HWND h) {
  DWORD st = (DWORD)GetWindowLongA(h, GWL_STYLE);
  return (st & WS_VISIBLE) && !(st & WS_DISABLED);
}

PLAT_API HWND GetNextDlgTabItem(HWND dlg, HWND ctl, BOOL previous) {
  auto list = Controls(dlg);
  if (list.empty()) return 0;
  int n = (int)list.size();
  int start = -1;
  for (int i = 0; i < n; ++i)
    if (list[i] == ctl) start = i;
  for (int k = 1; k <= n; ++k) {
    // Wraps round in both directions. In a list of 4, forward from 3 gives 0 and backward from 0
    // gives (-1 + 4) % 4 = 3. If ctl is not a direct child, the search starts at the first or last
    // control. The last step, k = n, returns to ctl, so a lone tab stop finds itself.
    int i = start < 0 ? (previous ? n - k : k - 1) : ((start + (previous ? -k : k)) % n + n) % n;
    HWND c = list[i];
    if (Usable(c) && (GetWindowLongA(c, GWL_STYLE) & WS_TABSTOP)) return c;
  }
  return ctl && IsWindow(ctl) ? ctl : 0;
}

PLAT_API HWND GetNextDlgGroupItem(HWND dlg, HWND ctl, BOOL previous) {
  auto list = Controls(dlg);
  int n = (int)list.size();
  int at = -1;
  for (int i = 0; i < n; ++i)
    if (list[i] == ctl) at = i;
  if (at < 0) return 0;
  // A group begins at the nearest control at or before this one with WS_GROUP, or at the first
  // control if there is none.
  int first = at;
  while (first > 0 && !(GetWindowLongA(list[first], GWL_STYLE) & WS_GROUP)) --first;
  // Starts after the control itself, which may be the one carrying WS_GROUP.
  int last = at + 1;
  while (last < n && !(GetWindowLongA(list[last], GWL_STYLE) & WS_GROUP)) ++last;
  int size = last - first;
  for (int k = 1; k < size; ++k) {
    // Wraps inside the group. With first 2 and size 3, forward from 4 gives 2 and backward from 2
    // gives 4.
    int i = first + (((at - first) + (previous ? -k : k)) % size + size) % size;
    if (Usable(list[i])) return list[i];
  }
  return ctl;
}

// Tabbing onto a radio button should land on the checked one of its group, or the focus change
// could alter the choice. If none is checked, the radio passed in is returned.
static HWND CheckedInGroup(HWND dlg, HWND radio) {
  auto list = Controls(dlg);
  int n = (int)list.size(), at = -1;
  for (int i = 0; i < n; ++i)
    if (list[i] == radio) at = i;
  if (at < 0) return radio;
  int first = at;
  while (first > 0 && !(GetWindowLongA(list[first], GWL_STYLE) & WS_GROUP)) --first;
  for (int i = first; i < n; ++i) {
    if (i > first && (GetWindowLongA(list[i], GWL_STYLE) & WS_GROUP)) break;
    if (Usable(list[i]) && (SendMessageA(list[i], WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) &&
        SendMessageA(list[i], BM_GETCHECK, 0, 0) == BST_CHECKED)
      return list[i];
  }
  return radio;
}

// TRUE means that the message has been dealt with, often by dispatching it here, so the caller
// must not dispatch it again. Messages for windows outside dlg are refused.
PLAT_API BOOL IsDialogMessageA(HWND dlg, LPMSG m) {
  if (!m || !dlg || !W(dlg)) return FALSE;
  if (m->hwnd != dlg && !IsChild(dlg, m->hwnd)) return FALSE;
  HWND focus = GetFocus();
  HWND target = m->hwnd;
  if (m->message == WM_KEYDOWN || m->message == WM_CHAR) {
    // The control sees the message itself and can claim this one key. DLGC_WANTMESSAGE has the
    // same value as DLGC_WANTALLKEYS, so an edit with ES_WANTRETURN keeps Enter through the `all`
    // test below.
    LRESULT code = SendMessageA(target, WM_GETDLGCODE, m->wParam, (LPARAM)m);
    bool all = (code & DLGC_WANTALLKEYS) != 0;
    if (m->message == WM_KEYDOWN) {
      switch (m->wParam) {
        case VK_TAB:
          // Leaving the switch sends the key on to the normal dispatch at the end.
          if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
          {
            bool back = GetKeyState(VK_SHIFT) < 0;
            HWND next = GetNextDlgTabItem(dlg, focus && IsChild(dlg, focus) ? focus : 0, back);
            if (next && (SendMessageA(next, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON)) next = CheckedInGroup(dlg, next);
            if (next) FocusControl(dlg, next);
          }
          return TRUE;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
          if (code & (DLGC_WANTARROWS | DLGC_WANTALLKEYS)) break;
          if (focus && IsChild(dlg, focus)) {
            HWND next = GetNextDlgGroupItem(dlg, focus, m->wParam == VK_LEFT || m->wParam == VK_UP);
            if (next && next != focus) {
              // The radio clicks itself as it gains the focus; one that does
              // not (BM_SETDONTCLICK) is still checked, as Windows checks it.
              FocusControl(dlg, next);
              LRESULT nc = SendMessageA(next, WM_GETDLGCODE, 0, 0);
              if ((nc & DLGC_RADIOBUTTON) && ButtonType(next) == BS_AUTORADIOBUTTON &&
                  SendMessageA(next, BM_GETCHECK, 0, 0) != BST_CHECKED)
                SendMessageA(next, BM_CLICK, 0, 0);
            }
          }
          return TRUE;
        case VK_RETURN: {
          if (all) break;
          int id;
          if (focus && IsChild(dlg, focus) && PressedByEnter(focus)) {
            id = GetDlgCtrlID(focus);
          } else {
            LRESULT def = SendMessageA(dlg, DM_GETDEFID, 0, 0);
            // Without a default button Enter means IDOK, sent even if no control has that id.
            id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
          }
          HWND ctl = GetDlgItem(dlg, id);
          // A disabled button swallows the key, so its command cannot be triggered from the
          // keyboard.
          if (ctl && !IsWindowEnabled(ctl)) return TRUE;
          SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)ctl);
          return TRUE;
        }
        case VK_ESCAPE: {
          if (all) break;
          HWND ctl = GetDlgItem(dlg, IDCANCEL);
          if (ctl && !IsWindowEnabled(ctl)) return TRUE;
          SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)ctl);
          return TRUE;
        }
      }
    } else {
      // The characters of the navigation keys never reach a control that did not ask for them.
      WPARAM ch = m->wParam;
      if ((ch == '\t' && !(code & (DLGC_WANTTAB | DLGC_WANTALLKEYS))) || ((ch == '\r' || ch == 27) && !all)) return TRUE;
    }
  }
  TranslateMessage(m);
  DispatchMessageA(m);
  return TRUE;
}

// ---- dialog items ----
PLAT_API HWND GetDlgItem(HWND dlg, int id) {
  // If several controls share an id, the first in child order is returned.
  for (HWND c : Controls(dlg))
    if (auto w = W(c); w && (int)w->id == id) return c;
  return 0;
}
PLAT_API int GetDlgCtrlID(HWND h) {
  auto w = W(h);
  return w ? (int)w->id : 0;
}
PLAT_API BOOL SetDlgItemTextA(HWND dlg, int id, LPCSTR text) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SetWindowTextA(c, text) : FALSE;
}
PLAT_API UINT GetDlgItemTextA(HWND dlg, int id, LPSTR out, int size) {
  HWND c = GetDlgItem(dlg, id);
  if (!c) {
    if (out && size > 0) out[0] = 0;
    return 0;
  }
  return (UINT)GetWindowTextA(c, out, size);
}
PLAT_API BOOL SetDlgItemInt(HWND dlg, int id, UINT value, BOOL is_signed) {
  std::string s = is_signed ? std::to_string((int)value) : std::to_string(value);
  return SetDlgItemTextA(dlg, id, s.c_str());
}
PLAT_API UINT GetDlgItemInt(HWND dlg, int id, BOOL* ok, BOOL is_signed) {
  char buf[64];
  // A missing control leaves an empty string in buf, which then fails the digit test below.
  GetDlgItemTextA(dlg, id, buf, sizeof buf);
  char* end = nullptr;
  long long v = is_signed ? std::strtoll(buf, &end, 10) : (long long)std::strtoull(buf, &end, 10);
  bool good = end && end != buf;
  while (good && *end == ' ') ++end;
  good = good && *end == 0;
  if (ok) *ok = good;
  // A negative value travels in the unsigned result: -5 comes back as 4294967291, and the caller
  // casts it to int.
  return good ? (UINT)v : 0;
}
PLAT_API LRESULT SendDlgItemMessageA(HWND dlg, int id, UINT msg, WPARAM wp, LPARAM lp) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SendMessageA(c, msg, wp, lp) : 0;
}
PLAT_API BOOL CheckDlgButton(HWND dlg, int id, UINT check) {
  HWND c = GetDlgItem(dlg, id);
  if (!c) return FALSE;
  SendMessageA(c, BM_SETCHECK, check, 0);
  return TRUE;
}
PLAT_API UINT IsDlgButtonChecked(HWND dlg, int id) {
  HWND c = GetDlgItem(dlg, id);
  return c ? (UINT)SendMessageA(c, BM_GETCHECK, 0, 0) : 0;
}
PLAT_API BOOL CheckRadioButton(HWND dlg, int first, int last, int check) {
  // Both ends are included and ids without a control are skipped. A check id outside the range
  // leaves the whole range unchecked.
  for (int id = first; id <= last; ++id)
    if (HWND c = GetDlgItem(dlg, id)) SendMessageA(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  return TRUE;
}
PLAT_API BOOL MapDialogRect(HWND dlg, LPRECT rc) {
  auto w = W(dlg);
  if (!w || !w->dlg || !rc) return FALSE;
  // Uses the base units saved when the dialog was built, so the result lines up with its controls.
  // With 8 by 16, a left of 10 becomes 20.
  SIZE b = w->dlg->base;
  rc->left = MulDiv(rc->left, b.cx, 4);
  rc->right = MulDiv(rc->right, b.cx, 4);
  rc->top = MulDiv(rc->top, b.cy, 8);
  rc->bottom = MulDiv(rc->bottom, b.cy, 8);
  return TRUE;
}
PLAT_API LONG GetDialogBaseUnits(void) {
  SIZE b = gdi::FontBaseUnits((HFONT)GetStockObject(SYSTEM_FONT));
  return MAKELONG(b.cx, b.cy);
}

// ---- strings ----
PLAT_API int LoadStringA(HINSTANCE inst, UINT id, LPSTR out, int size) {
  std::string key = gdi::ModuleKeyOfHandle(inst);
  std::string text;
  {
    std::lock_guard<std::mutex> g(Reg().m);
    auto it = Reg().strings.find(key);
    if (it == Reg().strings.end()) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      if (out && size > 0) out[0] = 0;
      return 0;
    }
    auto j = it->second.find(id);
    if (j == it->second.end()) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      if (out && size > 0) out[0] = 0;
      return 0;
    }
    // Copied under the lock so that the caller's buffer is filled after it is released.
    text = j->second;
  }
  if (!out || size <= 0) return 0;
  // Room is kept for the terminator: "Settings" into a buffer of 5 gives "Sett" and returns 4.
  int n = std::min<int>((int)text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
  return n;
}
