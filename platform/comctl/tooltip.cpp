// Tooltips: tools are windows (or rectangles of one) whose mouse messages
// reach the tooltip, by subclassing or relaying; after the hover delay the
// tip shows its text, asked of the owner when the tool has none of its own.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>

#include "comctl_internal.h"

namespace plat::comctl {

namespace {

// Both timers run on the tooltip window, so their ids must differ. The first counts the hover
// delay, the second how long the tip stays up.
constexpr UINT_PTR kShowTimer = 1, kPopTimer = 2;
constexpr size_t kMaxTip = 1024;  // a tip shows at most this many bytes

// The tooltip's own copy of a TOOLINFO. The pair of hwnd and id identifies a tool; with
// TTF_IDISHWND the id is itself a window handle and rect plays no part in finding the tool.
struct Tool {
  UINT flags = 0;
  HWND hwnd = 0;  // the window that owns the tool and answers its text requests
  UINT_PTR id = 0;
  RECT rect{};
  HINSTANCE hinst = 0;
  bool callback = false;
  std::string text;
  LPARAM param = 0;
  // The window whose mouse messages matter, which is also the one to subclass. It may differ from
  // hwnd, which receives the notifications.
  HWND window() const { return (flags & TTF_IDISHWND) ? (HWND)id : hwnd; }
};
struct Tooltip {
  std::vector<Tool> tools;
  bool active = true;
  // Indexes into tools, -1 for none: pending waits for the show timer, shown is on screen. Show
  // and Hide keep them in step with the timers and the window.
  int pending = -1, shown = -1;
  UINT initial = 500, autopop = 5000, reshow = 100;
  // Zero or less means a single line of text; a positive width makes the text wrap.
  int max_width = -1;
  HFONT font = 0;
};

StateTable<Tooltip>& TooltipTable() {
  static StateTable<Tooltip> t;
  return t;
}

// Tool windows subclassed by a tooltip: their procedure before it, and the tooltip.
struct Subclass {
  WNDPROC old;
  HWND tip;
};
// Guards the map returned by Subs. It is not recursive, so it must not be held while a message is
// sent or a window procedure is called.
std::mutex& SubMutex() {
  static std::mutex m;
  return m;
}
std::map<HWND, Subclass>& Subs() {
  static std::map<HWND, Subclass> m;
  return m;
}

// Stands in for the procedure of a subclassed tool window. It copies the record under the lock and
// lets go before sending anything, because the tooltip's or the owner's handlers may come back
// here or into Unsubclass and would deadlock on the mutex.
LRESULT ToolSubclass(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Subclass sc{};
  {
    std::lock_guard<std::mutex> g(SubMutex());
    auto it = Subs().find(h);
    if (it == Subs().end()) return DefWindowProcA(h, msg, wp, lp);
    sc = it->second;
    // The record goes with the window, since the system may later give the same handle to another
    // one. The copy in sc still carries this last message to the old procedure.
    if (msg == WM_NCDESTROY) Subs().erase(it);
  }
  // The range covers moves and the left and right buttons. The tooltip hears of the message first,
  // then the tool handles it as usual.
  if ((msg >= WM_MOUSEMOVE && msg <= WM_RBUTTONUP) && IsWindow(sc.tip)) {
    MSG m{h, msg, wp, lp, 0, {}};
    SendMessageA(sc.tip, TTM_RELAYEVENT, 0, (LPARAM)&m);
  }
  return CallWindowProcA(sc.old, h, msg, wp, lp);
}

// Restores the old procedure only if this tooltip installed the subclass; a window held by another
// tooltip, or by none, is left alone.
void Unsubclass(HWND tool, HWND tip) {
  std::lock_guard<std::mutex> g(SubMutex());
  auto it = Subs().find(tool);
  if (it == Subs().end() || it->second.tip != tip) return;
  if (IsWindow(tool)) SetWindowLongPtrA(tool, GWLP_WNDPROC, (LONG_PTR)it->second.old);
  Subs().erase(it);
}

int FindTool(const Tooltip& t, HWND hwnd, UINT_PTR id) {
  for (size_t i = 0; i < t.tools.size(); ++i)
    if (t.tools[i].hwnd == hwnd && t.tools[i].id == id) return (int)i;
  return -1;
}

// The tool under a mouse message, -1 when none.
int ToolAt(const Tooltip& t, const MSG& m) {
  // The first match wins, so of two overlapping rectangles the tool added earlier is found.
  // Rectangles are compared in the client coordinates of the window that got the message.
  for (size_t i = 0; i < t.tools.size(); ++i) {
    const Tool& tool = t.tools[i];
    if (tool.flags & TTF_IDISHWND) {
      if ((HWND)tool.id == m.hwnd) return (int)i;
    } else if (tool.hwnd == m.hwnd) {
      POINT pt{GET_X_LPARAM(m.lParam), GET_Y_LPARAM(m.lParam)};
      if (PtInRect(&tool.rect, pt)) return (int)i;
    }
  }
  return -1;
}

// Looks at no more than n bytes, so the source needs no terminator within them. Null gives an
// empty string.
std::string Bounded(const char* s, size_t n) { return s ? std::string(s, strnlen(s, n)) : std::string(); }

// The text of a tool; a callback tool asks its owner. Whatever the owner
// answers is read within bounds: the record's 80-byte buffer, or at most
// kMaxTip bytes of a text of its own.
std::string TextOf(HWND tip, const Tool& tool) {
  if (!tool.callback) return tool.text;
  NMTTDISPINFOA di{};
  di.hdr.hwndFrom = tip;
  di.hdr.idFrom = tool.id;
  di.hdr.code = TTN_GETDISPINFOA;
  di.hinst = 0;
  di.uFlags = tool.flags;
  di.lParam = tool.param;
  // Starts out pointing at the record's own zeroed buffer. The owner may fill that buffer or put
  // in a pointer of its own, and one that does neither yields an empty text and thus no tip.
  di.lpszText = di.szText;
  SendMessageA(tool.hwnd, WM_NOTIFY, tool.id, (LPARAM)&di);
  if (di.lpszText == di.szText) return Bounded(di.szText, sizeof di.szText);
  if (!di.lpszText) return {};
  // A small integer in place of a pointer is a string resource id, so this test must come before
  // anything reads through it.
  if (IS_INTRESOURCE(di.lpszText)) {
    char buf[kMaxTip] = {};
    LoadStringA(di.hinst, (UINT)(uintptr_t)di.lpszText, buf, sizeof buf);
    return buf;
  }
  return Bounded(di.lpszText, kMaxTip);
}

// Stops both timers first, so it also cancels a tip that is still waiting for its delay. The owner
// hears TTN_POP only if a tip was really up.
void Hide(HWND h, Tooltip& t) {
  KillTimer(h, kShowTimer);
  KillTimer(h, kPopTimer);
  t.pending = -1;
  if (t.shown < 0) return;
  int was = t.shown;
  // Cleared before the window is hidden and the owner told, so a Hide called from within either
  // finds nothing shown and does not notify twice.
  t.shown = -1;
  ShowWindow(h, SW_HIDE);
  NMHDR hdr{h, t.tools[was].id, TTN_POP};
  SendMessageA(t.tools[was].hwnd, WM_NOTIFY, t.tools[was].id, (LPARAM)&hdr);
}

void Show(HWND h, Tooltip& t, int i) {
  if (i < 0 || i >= (int)t.tools.size()) return;
  const Tool& tool = t.tools[i];
  // Without the always-tip style a tip shows only while its window is active.
  if (!(GetWindowLongA(h, GWL_STYLE) & TTS_ALWAYSTIP) && GetActiveWindow() != GetAncestor(tool.window(), GA_ROOT)) return;
  std::string text = TextOf(h, tool);
  if (text.empty()) return;
  // The window text is the tip's only stored text: Paint reads it back, so it draws what was
  // measured here without asking the owner again.
  SetWindowTextA(h, text.c_str());
  HDC dc = GetDC(h);
  HGDIOBJ old = SelectObject(dc, t.font ? t.font : GetStockObject(DEFAULT_GUI_FONT));
  RECT r{0, 0, t.max_width > 0 ? t.max_width : 1000, 0};
  // Must match the format flags in Paint, or the text would be broken or prefixed otherwise than
  // it was measured.
  UINT fmt = DT_CALCRECT | ((GetWindowLongA(h, GWL_STYLE) & TTS_NOPREFIX) ? DT_NOPREFIX : 0) |
             (t.max_width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
  DrawTextA(dc, text.c_str(), (int)text.size(), &r, fmt);
  SelectObject(dc, old);
  ReleaseDC(h, dc);
  POINT pt;
  GetCursorPos(&pt);
  // Room for the margins Paint leaves: four pixels left and right, three above and below.
  int w = r.right + 8, hh = r.bottom + 6;
  // Keeps the tip within 1024 by 768. A tip 200 wide at cursor x 900 starts at 824. One 19 high at
  // cursor y 750 would end at 789, so it goes above the cursor, at 727.
  int x = std::min<int>(pt.x, 1024 - w), y = pt.y + 20;
  if (y + hh > 768) y = pt.y - hh - 4;
  t.shown = i;
  // Shown without activation: taking it from the owner's window would disturb typing and fail the
  // active-window test above.
  SetWindowPos(h, HWND_TOPMOST, x, y, w, hh, SWP_NOACTIVATE | SWP_SHOWWINDOW);
  NMHDR hdr{h, tool.id, TTN_SHOW};
  SendMessageA(tool.hwnd, WM_NOTIFY, tool.id, (LPARAM)&hdr);
  InvalidateRect(h, nullptr, TRUE);
  // Setting a timer with the same id restarts it, so a tip shown again after a text change gets
  // its full time.
  SetTimer(h, kPopTimer, t.autopop, nullptr);
}

void Paint(HWND h, Tooltip& t) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(h, &ps);
  RECT r;
  GetClientRect(h, &r);
  HBRUSH bk = CreateSolidBrush(GetSysColor(COLOR_INFOBK));
  FillRect(dc, &r, bk);
  DeleteObject(bk);
  FrameRect(dc, &r, (HBRUSH)GetStockObject(BLACK_BRUSH));
  HGDIOBJ old = SelectObject(dc, t.font ? t.font : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
  std::string text = WindowTextOf(h);
  InflateRect(&r, -4, -3);
  UINT fmt = ((GetWindowLongA(h, GWL_STYLE) & TTS_NOPREFIX) ? DT_NOPREFIX : 0) |
             (t.max_width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
  DrawTextA(dc, text.c_str(), (int)text.size(), &r, fmt);
  SelectObject(dc, old);
  EndPaint(h, &ps);
}

// Copies a caller's record into a Tool, text included, so the caller's string need not outlive the
// call. False means a null record or one too short to hold the fields up to lParam.
bool ReadTool(const TOOLINFOA* ti, Tool& tool) {
  if (!ti || ti->cbSize < offsetof(TOOLINFOA, lParam)) return false;
  tool.flags = ti->uFlags;
  tool.hwnd = ti->hwnd;
  tool.id = ti->uId;
  tool.rect = ti->rect;
  tool.hinst = ti->hinst;
  // Callers built with the older, shorter structure have no lParam, so it is read only when cbSize
  // covers it.
  tool.param = ti->cbSize >= sizeof(TOOLINFOA) ? ti->lParam : 0;
  // The callback mark is a special pointer value and not a string, so it is recognised before the
  // text is looked at.
  tool.callback = ti->lpszText == LPSTR_TEXTCALLBACKA;
  if (!tool.callback && ti->lpszText) {
    if (IS_INTRESOURCE(ti->lpszText)) {
      char buf[kMaxTip] = {};
      // A resource text is loaded now, not when the tip shows; an id that does not load leaves the
      // zeroed buffer, an empty text.
      LoadStringA(ti->hinst, (UINT)(uintptr_t)ti->lpszText, buf, sizeof buf);
      tool.text = buf;
    } else {
      tool.text = Bounded(ti->lpszText, kMaxTip);
    }
  }
  return true;
}

LRESULT Message(HWND h, Tooltip& t, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETFONT: t.font = (HFONT)wp; return 0;
    case WM_GETFONT: return t.font;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: Paint(h, t); return 0;
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    // The tip lets the mouse through, so the tool beneath goes on getting the moves that drive the
    // tooltip.
    case WM_NCHITTEST: return HTTRANSPARENT;
    case WM_TIMER:
      if (wp == kShowTimer) {
        // Window timers repeat until killed, so this makes the delay fire once.
        KillTimer(h, kShowTimer);
        int i = t.pending;
        t.pending = -1;
        Show(h, t, i);
      } else if (wp == kPopTimer) {
        Hide(h, t);
      }
      return 0;
    case TTM_ACTIVATE:
      t.active = wp != 0;
      if (!t.active) Hide(h, t);
      return 0;
    case TTM_SETDELAYTIME: {
      // The delay is a signed low word, and a negative value brings back the default: -1 for
      // TTDT_INITIAL sets 500.
      int v = (int)(short)LOWORD(lp);
      switch (wp) {
        case TTDT_INITIAL: t.initial = v < 0 ? 500 : v; break;
        case TTDT_AUTOPOP: t.autopop = v < 0 ? 5000 : v; break;
        case TTDT_RESHOW: t.reshow = v < 0 ? 100 : v; break;
        case TTDT_AUTOMATIC:
          // The other two delays follow from the first: 400 gives an autopop of 4000 and a reshow
          // of 80.
          t.initial = v < 0 ? 500 : v;
          t.autopop = t.initial * 10;
          t.reshow = t.initial / 5;
          break;
      }
      return 0;
    }
    case TTM_GETDELAYTIME: return wp == TTDT_AUTOPOP ? t.autopop : wp == TTDT_RESHOW ? t.reshow : t.initial;
    case TTM_SETMAXTIPWIDTH: {
      int old = t.max_width;
      t.max_width = (int)lp;
      return old;
    }
    case TTM_ADDTOOLA: {
      Tool tool;
      if (!ReadTool(reinterpret_cast<const TOOLINFOA*>(lp), tool)) return FALSE;
      // Adding the same window and id again replaces the tool in its place, so the list holds no
      // duplicates and the indexes in pending and shown stay right.
      if (int i = FindTool(t, tool.hwnd, tool.id); i >= 0) t.tools[i] = tool;
      else t.tools.push_back(tool);
      if (tool.flags & TTF_SUBCLASS) {
        HWND target = tool.window();
        std::lock_guard<std::mutex> g(SubMutex());
        // A window is subclassed once only. A second time would save ToolSubclass as its own old
        // procedure, and the first message would then call itself without end.
        if (IsWindow(target) && !Subs().count(target)) {
          WNDPROC old = (WNDPROC)GetWindowLongPtrA(target, GWLP_WNDPROC);
          // Recorded before the procedure is switched, so ToolSubclass finds its entry from the
          // first message on.
          Subs()[target] = Subclass{old, h};
          SetWindowLongPtrA(target, GWLP_WNDPROC, (LONG_PTR)&ToolSubclass);
        }
      }
      return TRUE;
    }
    case TTM_DELTOOLA: {
      auto* ti = reinterpret_cast<const TOOLINFOA*>(lp);
      if (!ti) return 0;
      int i = FindTool(t, ti->hwnd, ti->uId);
      if (i < 0) return 0;
      // Must precede the erase, as Hide still reads the tool by its index to tell the owner.
      if (t.shown == i || t.pending == i) Hide(h, t);
      if (t.tools[i].flags & TTF_SUBCLASS) Unsubclass(t.tools[i].window(), h);
      t.tools.erase(t.tools.begin() + i);
      return 0;
    }
    case TTM_GETTOOLCOUNT: return (LRESULT)t.tools.size();
    case TTM_UPDATETIPTEXTA: {
      Tool tool;
      if (!ReadTool(reinterpret_cast<const TOOLINFOA*>(lp), tool)) return 0;
      if (int i = FindTool(t, tool.hwnd, tool.id); i >= 0) {
        // Only the text and its source change; the flags, rectangle and owner from TTM_ADDTOOL
        // stay as they were.
        t.tools[i].callback = tool.callback;
        t.tools[i].text = tool.text;
        // Runs Show again so the visible tip is measured and placed for its new text.
        if (t.shown == i) Show(h, t, i);
      }
      return 0;
    }
    case TTM_GETTEXTA: {
      auto* ti = reinterpret_cast<TOOLINFOA*>(lp);
      if (!ti || !ti->lpszText) return 0;
      int i = FindTool(t, ti->hwnd, ti->uId);
      std::string text = i >= 0 ? (t.tools[i].callback ? TextOf(h, t.tools[i]) : t.tools[i].text) : std::string();
      // The caller's buffer: wParam characters when given, else the classic 80.
      return CopyOut(text, ti->lpszText, wp ? (int)wp : 80);
    }
    case TTM_GETTOOLINFOA: {
      auto* ti = reinterpret_cast<TOOLINFOA*>(lp);
      if (!ti) return FALSE;
      int i = FindTool(t, ti->hwnd, ti->uId);
      if (i < 0) return FALSE;
      ti->uFlags = t.tools[i].flags;
      ti->rect = t.tools[i].rect;
      ti->hinst = t.tools[i].hinst;
      return TRUE;
    }
    case TTM_POP: Hide(h, t); return 0;
    case TTM_RELAYEVENT: {
      auto* m = reinterpret_cast<const MSG*>(lp);
      if (!m || !t.active) return 0;
      if (m->message == WM_MOUSEMOVE) {
        int i = ToolAt(t, *m);
        if (i == t.shown && i >= 0) return 0;
        // Moving about within a tool that is already waiting leaves its timer running, so the
        // delay counts from entering the tool and not from the last move.
        if (i != t.pending) {
          // Read before Hide clears it. Going straight from one visible tip to another tool uses
          // the short reshow delay, 100 by default instead of 500.
          bool was_shown = t.shown >= 0;
          Hide(h, t);
          if (i >= 0) {
            t.pending = i;
            SetTimer(h, kShowTimer, was_shown ? t.reshow : t.initial, nullptr);
          }
        }
      } else {
        Hide(h, t);  // a press ends the tip
      }
      return 0;
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}

}  // namespace

std::string WindowTextOf(HWND h) {
  int n = GetWindowTextLengthA(h);
  // One byte more than the length, for the terminator the call writes. The resize then drops it,
  // and also any tail left when fewer characters were copied than announced.
  std::string s(n + 1, '\0');
  GetWindowTextA(h, s.data(), n + 1);
  s.resize(strnlen(s.c_str(), n));
  return s;
}

LRESULT TooltipProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    TooltipTable().Make(h);
    return DefWindowProcA(h, msg, wp, lp);
  }
  if (msg == WM_NCDESTROY) {
    // Takes the state out first, then gives the subclassed tool windows their procedures back, so
    // they stop relaying to a window that is gone.
    if (auto t = TooltipTable().Take(h))
      for (auto& tool : t->tools)
        if (tool.flags & TTF_SUBCLASS) Unsubclass(tool.window(), h);
    return DefWindowProcA(h, msg, wp, lp);
  }
  auto t = TooltipTable().Get(h);
  return t ? Message(h, *t, msg, wp, lp) : DefWindowProcA(h, msg, wp, lp);
}

}  // namespace plat::comctl
