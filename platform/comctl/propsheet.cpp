// Property sheets: pages are child dialogs from templates shown one at a
// time, in a tabbed sheet (OK, Cancel, Apply) or a wizard (Back, Next,
// Finish, Cancel), with the page notifications and their answers.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <plat/guard.h>
#include <plat/machine.h>
#include <plat/text.h>

#include "comctl_internal.h"

namespace plat::comctl {

namespace {

constexpr DWORD kMinHeader = 40, kMinPage = 40;  // the smallest sizes the records ever had in a 32-bit build
constexpr UINT kMaxPages = 100;
constexpr UINT PSPCB_RELEASE = 1, PSPCB_CREATE = 2;

// Page records must stay put once the dialog runs: CreatePage hands out the address of psp as the
// creation parameter, and callbacks receive it too. PropertySheetA therefore fills the whole
// vector before either happens.
struct Page {
  PROPSHEETPAGEA psp{};  // the copy the page procedure receives in WM_INITDIALOG
  ui::DialogTemplate tmpl{};
  std::string title;  // code-page text
  HWND hwnd = 0;
};

// Lives on the stack of PropertySheetA for as long as the modal dialog runs. SheetProc receives
// its address with WM_INITDIALOG and keeps it in DWLP_USER, where SheetOf finds it again.
struct Sheet {
  DWORD flags = 0;
  bool wizard = false;
  std::string caption;
  std::vector<Page> pages;
  std::vector<ui::DialogControl> controls;
  ui::DialogTemplate tmpl{};
  // Index of the shown page, or -1 until SetPage first succeeds; code that indexes pages with it
  // has to check for that.
  int cur = -1;
  UINT start = 0;
  std::string start_title;  // PSH_USEPSTARTPAGE: the start page by title
  HWND hwnd = 0, tab = 0;
  bool changed = false;
};

Sheet* SheetOf(HWND h) { return reinterpret_cast<Sheet*>(GetWindowLongPtrA(h, DWLP_USER)); }

// Turns a header or page string into owned text. Null gives an empty string, an integer resource
// is loaded from inst, and a pointer is read for at most 1024 characters. The zeroed buffer makes
// a failed load come out empty.
std::string Text(HINSTANCE inst, LPCSTR s) {
  if (!s) return {};
  if (IS_INTRESOURCE(s)) {
    char buf[512] = {};
    LoadStringA(inst, (UINT)(uintptr_t)s, buf, sizeof buf);
    return buf;
  }
  return std::string(s, strnlen(s, 1024));
}

// Accepts both spellings of a numeric template name: MAKEINTRESOURCE(120) and "#120" both give
// 120. Any other name gives -1, and null counts as an integer resource and gives 0.
int TemplateIdOf(LPCSTR name) {
  if (IS_INTRESOURCE(name)) return (int)(uintptr_t)name;
  if (name && name[0] == '#') return std::atoi(name + 1);
  return -1;
}

// What a page answers to a notification (DWLP_MSGRESULT through its dialog procedure).
LRESULT Notify(Sheet& s, int i, UINT code, LPARAM param = 0) {
  // Pages are created on first showing, so one never visited has no window and answers 0, which
  // callers read as consent. Apply and End can thus loop over all pages without checking.
  if (i < 0 || i >= (int)s.pages.size() || !s.pages[i].hwnd) return 0;
  PSHNOTIFY n{};
  n.hdr.hwndFrom = s.hwnd;
  n.hdr.idFrom = 0;
  n.hdr.code = code;
  n.lParam = param;
  return SendMessageA(s.pages[i].hwnd, WM_NOTIFY, 0, (LPARAM)&n);
}

// Gives the page rectangle in client coordinates of the sheet. A wizard page gets the whole width
// down to 4 pixels above the separator line: with the line at y = 300 the bottom is 296.
RECT DisplayArea(Sheet& s) {
  RECT r{};
  if (s.wizard) {
    RECT line{0, 0, 0, 0};
    GetClientRect(s.hwnd, &r);
    if (HWND sep = GetDlgItem(s.hwnd, 0x3026)) {
      GetWindowRect(sep, &line);
      POINT p{line.left, line.top};
      ScreenToClient(s.hwnd, &p);
      r.bottom = p.y - 4;
    }
    return r;
  }
  GetWindowRect(s.tab, &r);
  POINT a{r.left, r.top}, b{r.right, r.bottom};
  ScreenToClient(s.hwnd, &a);
  ScreenToClient(s.hwnd, &b);
  // The tab's rectangle is moved to the origin so that TCM_ADJUSTRECT only has to shrink it to the
  // display area; the OffsetRect afterwards puts it back at the tab's place in the sheet.
  r = RECT{0, 0, b.x - a.x, b.y - a.y};
  SendMessageA(s.tab, TCM_ADJUSTRECT, FALSE, (LPARAM)&r);
  OffsetRect(&r, a.x, a.y);
  return r;
}

LRESULT PageSubclass(HWND h, UINT msg, WPARAM wp, LPARAM lp);
// The procedures the pages had before the sheet subclassed them (their user data stays theirs).
std::map<HWND, WNDPROC>& PageProcs() {
  static std::map<HWND, WNDPROC> m;
  return m;
}
// Guards the map, which all sheets of the process share, including those running on different
// threads. Don't hold it while calling a window procedure: that may re-enter PageSubclass, and the
// mutex is not recursive.
std::mutex& PageProcsMutex() {
  static std::mutex m;
  return m;
}

// Creates the page's window on first use and returns true at once on later calls. The window stays
// hidden here, since its template has lost WS_VISIBLE; SetPage shows it after the page has
// accepted activation.
bool CreatePage(Sheet& s, int i) {
  Page& p = s.pages[i];
  if (p.hwnd) return true;
  p.hwnd = ui::CreateDialogTemplate(p.psp.hInstance, p.tmpl, s.hwnd, p.psp.pfnDlgProc, (LPARAM)&p.psp);
  if (!p.hwnd) return false;
  RECT r = DisplayArea(s);
  SetWindowPos(p.hwnd, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE);
  // Subclassing follows creation, so WM_INITDIALOG and the other creation messages go straight to
  // the page's own procedure.
  WNDPROC old = (WNDPROC)SetWindowLongPtrA(p.hwnd, GWLP_WNDPROC, (LONG_PTR)&PageSubclass);
  std::lock_guard<std::mutex> g(PageProcsMutex());
  PageProcs()[p.hwnd] = old;
  return true;
}

// In a wizard, a current page with PSP_USETITLE puts its own title in place of the sheet's
// caption. A tabbed sheet keeps its caption, as the titles are on the tabs.
void UpdateCaption(Sheet& s) {
  std::string c = s.caption;
  if (s.wizard && s.cur >= 0 && (s.pages[s.cur].psp.dwFlags & PSP_USETITLE)) c = s.pages[s.cur].title;
  SetWindowTextA(s.hwnd, c.c_str());
}

// Shows page i: the current page may refuse to be left, the new one may ask
// to be skipped (-1) or name another page by template id.
bool SetPage(Sheet& s, int i, int dir, bool ask_current) {
  int n = (int)s.pages.size();
  if (i < 0 || i >= n) return false;
  // Any nonzero answer to PSN_KILLACTIVE keeps the current page. Callers pass ask_current as false
  // when the page has already been asked or is not to be consulted.
  if (ask_current && s.cur >= 0 && s.cur != i && Notify(s, s.cur, PSN_KILLACTIVE)) return false;
  // The bound stops pages that redirect to each other in a circle: with two pages, the third round
  // is the last and the call fails with s.cur back at the old page.
  for (int guard = 0; guard < n + 1; ++guard) {
    if (!CreatePage(s, i)) return false;
    int old = s.cur;
    // Set before PSN_SETACTIVE, so a page that asks for the current page from its handler finds
    // itself.
    s.cur = i;
    LRESULT r = Notify(s, i, PSN_SETACTIVE);
    if (r == -1 || (r != 0 && r != -1)) {
      int target = -1;
      // A skip goes on in the direction of travel, and a dir of 0 counts as forward: page 3
      // answering -1 leads to page 2 on Back and to page 4 otherwise.
      if (r == -1) target = i + (dir ? dir : 1);
      else
        for (int k = 0; k < n; ++k)
          if (s.pages[k].tmpl.id == (int)r) target = k;
      // Without a usable target the page is shown despite its answer. The last of three pages
      // answering -1 on the way forward gives target 3, which is out of range, so page 2 stays.
      if (target >= 0 && target < n && target != i) {
        // Restoring the old page keeps s.cur valid if the next page can't be created and SetPage
        // returns false.
        s.cur = old;
        i = target;
        continue;
      }
    }
    // Hiding waits until the destination is settled, so pages that are only passed through never
    // appear.
    for (int k = 0; k < n; ++k)
      if (s.pages[k].hwnd && k != i) ShowWindow(s.pages[k].hwnd, SW_HIDE);
    ShowWindow(s.pages[i].hwnd, SW_SHOW);
    // TCM_SETCURSEL sends no TCN_SELCHANGE, so this does not come back into SetPage through
    // SheetProc.
    if (s.tab) SendMessageA(s.tab, TCM_SETCURSEL, i, 0);
    UpdateCaption(s);
    return true;
  }
  return false;
}

int IndexOfId(Sheet& s, int id) {
  for (int k = 0; k < (int)s.pages.size(); ++k)
    if (s.pages[k].tmpl.id == id) return k;
  return -1;
}

// Back and Next: the page answers 0 (go on), -1 (stay) or a template id.
void Step(Sheet& s, int dir) {
  LRESULT r = Notify(s, s.cur, dir > 0 ? PSN_WIZNEXT : PSN_WIZBACK);
  if (r == -1) return;
  // An id that no page carries gives -1 and the sheet stays. A step beyond either end is turned
  // down as well, here for -1 and in SetPage for an index past the last page.
  int target = r ? IndexOfId(s, (int)r) : s.cur + dir;  // the page may have moved the sheet meanwhile
  if (target >= 0) SetPage(s, target, dir, true);
}

// A result of 0 means cancelled, and each page that has a window hears PSN_RESET before the dialog
// goes. The result becomes the return value of PropertySheetA.
void End(Sheet& s, INT_PTR result) {
  if (!result)
    for (int k = 0; k < (int)s.pages.size(); ++k) Notify(s, k, PSN_RESET);
  EndDialog(s.hwnd, result);
}

void Cancel(Sheet& s) {
  if (Notify(s, s.cur, PSN_QUERYCANCEL)) return;
  End(s, 0);
}

// Asks the current page to validate with PSN_KILLACTIVE, then sends PSN_APPLY to the created pages
// in order, with ok telling the OK button from Apply. The first refusal stops the loop, but pages
// before it have already applied; the changed state and the Apply button are then left as they
// were.
bool Apply(Sheet& s, bool ok) {
  if (Notify(s, s.cur, PSN_KILLACTIVE)) return false;
  for (int k = 0; k < (int)s.pages.size(); ++k) {
    LRESULT r = Notify(s, k, PSN_APPLY, ok);
    if (r == PSNRET_INVALID || r == PSNRET_INVALID_NOCHANGEPAGE) {
      // PSNRET_INVALID brings the refusing page to the front without asking the current one again;
      // PSNRET_INVALID_NOCHANGEPAGE leaves the view alone.
      if (r == PSNRET_INVALID) SetPage(s, k, 0, false);
      return false;
    }
  }
  s.changed = false;
  if (HWND apply = GetDlgItem(s.hwnd, IDC_PS_APPLYNOW)) EnableWindow(apply, FALSE);
  return true;
}

void Finish(Sheet& s) {
  if (Notify(s, s.cur, PSN_WIZFINISH)) return;
  End(s, 1);
}

// Next and Finish occupy the same place, so without PSH_WIZARDHASFINISH just one of them is shown.
// PSWIZB_BACK | PSWIZB_FINISH enables Back, hides Next and shows Finish enabled;
// PSWIZB_DISABLEDFINISH alone shows Finish greyed.
void SetWizButtons(Sheet& s, DWORD f) {
  EnableWindow(GetDlgItem(s.hwnd, IDC_PS_BACK), (f & PSWIZB_BACK) != 0);
  EnableWindow(GetDlgItem(s.hwnd, IDC_PS_NEXT), (f & PSWIZB_NEXT) != 0);
  bool finish = (f & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0 || (s.flags & PSH_WIZARDHASFINISH);
  ShowWindow(GetDlgItem(s.hwnd, IDC_PS_NEXT), finish && !(s.flags & PSH_WIZARDHASFINISH) ? SW_HIDE : SW_SHOW);
  ShowWindow(GetDlgItem(s.hwnd, IDC_PS_FINISH), finish ? SW_SHOW : SW_HIDE);
  EnableWindow(GetDlgItem(s.hwnd, IDC_PS_FINISH), (f & PSWIZB_FINISH) != 0 || ((s.flags & PSH_WIZARDHASFINISH) && !(f & PSWIZB_DISABLEDFINISH)));
}

void Command(Sheet& s, int id) {
  switch (id) {
    case IDC_PS_BACK: Step(s, -1); break;
    case IDC_PS_NEXT: Step(s, 1); break;
    case IDC_PS_FINISH: Finish(s); break;
    case IDCANCEL: Cancel(s); break;
    case IDOK:
      if (s.wizard) {  // Enter in a wizard presses the visible one of Finish and Next
        HWND fin = GetDlgItem(s.hwnd, IDC_PS_FINISH);
        if (fin && IsWindowVisible(fin)) {
          // A visible but disabled Finish swallows Enter; it does not fall back to the hidden
          // Next.
          if (IsWindowEnabled(fin)) Finish(s);
        } else if (IsWindowEnabled(GetDlgItem(s.hwnd, IDC_PS_NEXT))) {
          Step(s, 1);
        }
      } else if (Apply(s, true)) {
        End(s, 1);
      }
      break;
    case IDC_PS_APPLYNOW: Apply(s, false); break;
  }
}

// Pages pass the dialog keys' OK and Cancel, which no page control carries, to the sheet.
LRESULT PageSubclass(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC old = nullptr;
  {
    // The old procedure is copied out under the lock and called after its release.
    std::lock_guard<std::mutex> g(PageProcsMutex());
    auto it = PageProcs().find(h);
    if (it == PageProcs().end()) return DefWindowProcA(h, msg, wp, lp);
    old = it->second;
    // WM_NCDESTROY is a window's last message. Dropping the entry here keeps a reused handle from
    // finding a stale procedure, while the local copy still serves this message.
    if (msg == WM_NCDESTROY) PageProcs().erase(it);
  }
  if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) && !GetDlgItem(h, LOWORD(wp)))
    return SendMessageA(GetParent(h), WM_COMMAND, wp, lp);
  return CallWindowProcA(old, h, msg, wp, lp);
}

INT_PTR SheetProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages that arrive before WM_INITDIALOG find no Sheet yet and get default handling.
  Sheet* s = msg == WM_INITDIALOG ? reinterpret_cast<Sheet*>(lp) : SheetOf(h);
  if (!s) return FALSE;
  switch (msg) {
    case WM_INITDIALOG: {
      SetWindowLongPtrA(h, DWLP_USER, (LONG_PTR)s);
      // The window and tab handles must be in place before SetPage, because CreatePage and
      // DisplayArea use them. A wizard's template has no tab control, so tab is null there and the
      // loop adds nothing.
      s->hwnd = h;
      s->tab = GetDlgItem(h, IDC_PS_TAB);
      for (int k = 0; s->tab && k < (int)s->pages.size(); ++k) {
        TCITEMA it{};
        it.mask = TCIF_TEXT;
        it.pszText = s->pages[k].title.data();
        SendMessageA(s->tab, TCM_INSERTITEMA, k, (LPARAM)&it);
      }
      SetWindowTextA(h, s->caption.c_str());
      // Comes before the first PSN_SETACTIVE, so that the start page can choose its own buttons
      // with PSM_SETWIZBUTTONS.
      if (s->wizard) SetWizButtons(*s, PSWIZB_BACK | PSWIZB_NEXT);
      // An index past the end becomes the last page: 9 in a sheet of three gives 2. The
      // subtraction can't wrap, as PropertySheetA rejects a sheet without pages.
      UINT start = std::min<UINT>(s->start, (UINT)s->pages.size() - 1);
      if (s->flags & PSH_USEPSTARTPAGE)
        for (UINT k = 0; k < s->pages.size(); ++k)
          if (s->pages[k].title == s->start_title) start = k;
      if (!SetPage(*s, (int)start, 1, false)) SetPage(*s, 0, 1, false);
      if (s->cur >= 0 && s->pages[s->cur].hwnd) {
        HWND first = GetNextDlgTabItem(s->pages[s->cur].hwnd, 0, FALSE);
        SetFocus(first ? first : s->pages[s->cur].hwnd);
      }
      // FALSE tells the dialog manager that the focus has been set already.
      return FALSE;
    }
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      if (hdr->hwndFrom == s->tab && hdr->code == TCN_SELCHANGING) {
        // TRUE in DWLP_MSGRESULT makes the tab control keep its selection.
        SetWindowLongPtrA(h, DWLP_MSGRESULT, Notify(*s, s->cur, PSN_KILLACTIVE) ? TRUE : FALSE);
        return TRUE;
      }
      if (hdr->hwndFrom == s->tab && hdr->code == TCN_SELCHANGE) {
        int i = (int)SendMessageA(s->tab, TCM_GETCURSEL, 0, 0);
        // The current page agreed during TCN_SELCHANGING and is not asked twice. The tab has
        // already moved by now, so a failure has to set it back to the page still shown.
        if (!SetPage(*s, i, 0, false)) SendMessageA(s->tab, TCM_SETCURSEL, s->cur, 0);
        return TRUE;
      }
      return FALSE;
    }
    case WM_COMMAND: Command(*s, LOWORD(wp)); return TRUE;
    case WM_CLOSE: Cancel(*s); return TRUE;
    case PSM_SETWIZBUTTONS: SetWizButtons(*s, (DWORD)lp); return TRUE;
    case PSM_SETCURSEL: {
      int i = (int)wp;
      // A page window in lParam takes precedence over the index in wParam; a handle that matches
      // no page leaves the index in force.
      for (int k = 0; lp && k < (int)s->pages.size(); ++k)
        if ((LPARAM)s->pages[k].hwnd == lp) i = k;
      SetWindowLongPtrA(h, DWLP_MSGRESULT, SetPage(*s, i, 0, true));
      return TRUE;
    }
    case PSM_SETCURSELID: {
      int i = IndexOfId(*s, (int)lp);
      SetWindowLongPtrA(h, DWLP_MSGRESULT, i >= 0 && SetPage(*s, i, 0, true));
      return TRUE;
    }
    case PSM_PRESSBUTTON: {
      static const int ids[] = {IDC_PS_BACK, IDC_PS_NEXT, IDC_PS_FINISH, IDOK, IDC_PS_APPLYNOW, IDCANCEL, IDHELP};
      // Posted, not sent, so the press is handled after the page's current handler has returned.
      // An index outside the table is ignored.
      if (wp < sizeof ids / sizeof ids[0]) PostMessageA(h, WM_COMMAND, MAKEWPARAM(ids[wp], BN_CLICKED), 0);
      return TRUE;
    }
    case PSM_CHANGED:
    case PSM_UNCHANGED:
      s->changed = msg == PSM_CHANGED;
      if (HWND apply = GetDlgItem(h, IDC_PS_APPLYNOW)) EnableWindow(apply, s->changed);
      return TRUE;
    case PSM_SETTITLEA:
      // The message carries no module, so a string resource is looked up in that of the first
      // page.
      s->caption = Text(s->pages.empty() ? 0 : s->pages[0].psp.hInstance, reinterpret_cast<LPCSTR>(lp));
      UpdateCaption(*s);
      return TRUE;
    case PSM_SETFINISHTEXTA:
      if (lp) SetDlgItemTextA(h, IDC_PS_FINISH, reinterpret_cast<LPCSTR>(lp));
      SetWizButtons(*s, PSWIZB_BACK | PSWIZB_FINISH);
      return TRUE;
    case PSM_GETTABCONTROL: SetWindowLongPtrA(h, DWLP_MSGRESULT, s->tab); return TRUE;
    case PSM_GETCURRENTPAGEHWND:
      SetWindowLongPtrA(h, DWLP_MSGRESULT, s->cur >= 0 ? s->pages[s->cur].hwnd : 0);
      return TRUE;
  }
  return FALSE;
}

// The sheet's own buttons speak the machine's language, as the system's own
// resources do on Windows, whatever language the pages are in.
const char* SheetLabel(int id) {
  const bool korean = Machine().language == 1042;
  switch (id) {
    case IDOK: return korean ? "확인" : "OK";
    case IDCANCEL: return korean ? "취소" : "Cancel";
    case IDHELP: return korean ? "도움말" : "Help";
    case IDC_PS_APPLYNOW: return korean ? "적용(&A)" : "&Apply";
    case IDC_PS_BACK: return korean ? "< 뒤로(&B)" : "< &Back";
    case IDC_PS_NEXT: return korean ? "다음(&N) >" : "&Next >";
    case IDC_PS_FINISH: return korean ? "마침" : "Finish";
  }
  return "";
}

// The sheet's own template, in the dialog units of its first page's font.
void BuildSheetTemplate(Sheet& s) {
  // The sheet is sized for its largest page, width and height taken separately.
  short pw = 0, ph = 0;
  for (auto& p : s.pages) {
    pw = std::max(pw, p.tmpl.cx);
    ph = std::max(ph, p.tmpl.cy);
  }
  const ui::DialogTemplate& first = s.pages[0].tmpl;
  short bw = 50, bh = 14, gap = 4;
  short cx, cy;
  if (s.wizard) {
    // The minimum width is 4 * 50 + 4 * 4 + 7 = 223. For a 200 by 120 page the line lies at 124,
    // the buttons at 131 and the height is 152; from the right, Cancel is at 166, Next and Finish
    // at 112 and Back at 62.
    cx = std::max<short>(pw, 4 * bw + 4 * gap + 7);
    short line = ph + 4, by = line + 7;
    cy = by + bh + 7;
    short x = cx - 7 - bw;
    s.controls.push_back({"STATIC", "", 0x3026, SS_ETCHEDHORZ, 0, line, cx, 2});
    s.controls.push_back({"BUTTON", SheetLabel(IDCANCEL), IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, x, by, bw, bh});
    x -= bw + gap;
    s.controls.push_back({"BUTTON", SheetLabel(IDC_PS_NEXT), IDC_PS_NEXT, BS_DEFPUSHBUTTON | WS_TABSTOP, x, by, bw, bh});
    s.controls.push_back({"BUTTON", SheetLabel(IDC_PS_FINISH), IDC_PS_FINISH, BS_PUSHBUTTON | WS_TABSTOP, x, by, bw, bh, 0, true});
    x -= bw;
    s.controls.push_back({"BUTTON", SheetLabel(IDC_PS_BACK), IDC_PS_BACK, BS_PUSHBUTTON | WS_TABSTOP, x, by, bw, bh});
    // Buttons first in creation, but the page comes first in tab order: the sheet focuses the page itself.
  } else {
    // For a 200 by 120 page the tab is 208 by 140, the sheet 216 by 170 and the buttons are at
    // 150, with Apply at x = 162, Cancel at 108 and OK at 54 if there is no Help.
    short tw = pw + 8, th = ph + 20;
    cx = tw + 8;
    short by = 4 + th + 6;
    cy = by + bh + 6;
    s.controls.push_back({"SysTabControl32", "", IDC_PS_TAB, WS_TABSTOP | WS_CLIPSIBLINGS, 4, 4, tw, th});
    short x = cx - 4 - bw;
    if (s.flags & PSH_HASHELP) {
      s.controls.push_back({"BUTTON", SheetLabel(IDHELP), IDHELP, BS_PUSHBUTTON | WS_TABSTOP, x, by, bw, bh});
      x -= bw + gap;
    }
    // Positions are worked out from right to left, but controls are tabbed through in template
    // order. Inserting the row reversed gives OK, Cancel, Apply, as seen on screen.
    std::vector<ui::DialogControl> row;
    if (!(s.flags & PSH_NOAPPLYNOW)) {
      row.push_back({"BUTTON", SheetLabel(IDC_PS_APPLYNOW), IDC_PS_APPLYNOW, BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, x, by, bw, bh});
      x -= bw + gap;
    }
    row.push_back({"BUTTON", SheetLabel(IDCANCEL), IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, x, by, bw, bh});
    x -= bw + gap;
    row.push_back({"BUTTON", SheetLabel(IDOK), IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, x, by, bw, bh});
    s.controls.insert(s.controls.end(), row.rbegin(), row.rend());
  }
  // WS_EX_CONTROLPARENT lets the Tab key move into the controls of the page, which is a child
  // dialog.
  s.tmpl = ui::DialogTemplate{0, "",
                              WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | WS_CLIPCHILDREN,
                              0, 0, cx, cy, first.font_face, first.font_points, s.controls, WS_EX_CONTROLPARENT,
                              first.font_weight};
}

}  // namespace
}  // namespace plat::comctl

using namespace plat;
using namespace plat::comctl;

// Runs the sheet modally and returns 1 after OK or Finish, 0 after Cancel and -1 for a header or
// page it can't use. Each page is copied and checked before the first callback runs, so a bad page
// ends the call with no callback to balance.
PLAT_API INT_PTR PropertySheetA(LPCPROPSHEETHEADERA h) {
  return Guarded<INT_PTR>(-1, [&]() -> INT_PTR {
    if (!h || h->dwSize < kMinHeader || h->nPages == 0 || h->nPages > kMaxPages || !h->ppsp) return -1;
    if (!(h->dwFlags & PSH_PROPSHEETPAGE)) return -1;  // pages made by CreatePropertySheetPage are not offered
    Sheet s;
    s.flags = h->dwFlags;
    s.wizard = (h->dwFlags & PSH_WIZARD) != 0;
    s.caption = Text(h->hInstance, h->pszCaption);
    for (UINT k = 0; k < h->nPages; ++k) {
      // Pages follow each other at the size of this build's record, whatever dwSize says.
      const PROPSHEETPAGEA& src = h->ppsp[k];
      if (src.dwSize < kMinPage) return -1;
      Page p;
      p.psp = src;
      const ui::DialogTemplate* t = nullptr;
      if (src.dwFlags & PSP_DLGINDIRECT) t = static_cast<const ui::DialogTemplate*>(src.pResource);
      else t = ui::FindDialogTemplate(src.hInstance, TemplateIdOf(src.pszTemplate));
      if (!t) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
      }
      p.tmpl = *t;
      // Whatever the template was designed as, the page becomes a borderless child. DS_CONTROL
      // makes the dialog manager treat its controls as part of the sheet's keyboard navigation.
      p.tmpl.style = (t->style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_BORDER | WS_DLGFRAME |
                                   WS_THICKFRAME | DS_CENTER | WS_VISIBLE)) |
                     WS_CHILD | DS_CONTROL;
      p.tmpl.x = p.tmpl.y = 0;
      // Without PSP_USETITLE the template's caption, held as UTF-8, is converted to the code page
      // that the ANSI tab and window text calls expect.
      p.title = (src.dwFlags & PSP_USETITLE) ? Text(src.hInstance, src.pszTitle) : plat::Utf8ToAnsi(t->caption ? t->caption : "");
      s.pages.push_back(std::move(p));
    }
    for (auto& p : s.pages)
      if ((p.psp.dwFlags & PSP_USECALLBACK) && p.psp.pfnCallback) p.psp.pfnCallback(0, PSPCB_CREATE, &p.psp);
    BuildSheetTemplate(s);
    s.start = (h->dwFlags & PSH_USEPSTARTPAGE) ? 0 : h->nStartPage;
    if (h->dwFlags & PSH_USEPSTARTPAGE) s.start_title = Text(h->hInstance, h->pStartPage);
    PLAT_TRACE("comctl", "property sheet of %u pages, flags %#x", h->nPages, (unsigned)h->dwFlags);
    INT_PTR r = ui::DialogBoxTemplate(h->hInstance, s.tmpl, h->hwndParent, SheetProc, (LPARAM)&s);
    // Runs whatever the dialog returned, so each PSPCB_CREATE is matched by a PSPCB_RELEASE on the
    // same copy of the record.
    for (auto& p : s.pages)
      if ((p.psp.dwFlags & PSP_USECALLBACK) && p.psp.pfnCallback) p.psp.pfnCallback(0, PSPCB_RELEASE, &p.psp);
    PLAT_TRACE("comctl", "property sheet ends with %ld", (long)r);
    return r;
  });
}
