// Test support: the operator drives dialogs the way a user would, headless.
//
// Handlers are keyed by template id, caption or message-box text and run
// when a message loop on the dialog's thread has nothing left to do (waiting
// in GetMessage, or polling with PeekMessage and finding nothing). A click
// sends WM_MOUSEACTIVATE before the button messages; a key press does not.
// Timers run on a virtual clock that only moves when the test advances it
// (or when a loop is idle with no handler but a pending timer, after the
// real-time grace for other threads). A loop that is idle with no handler,
// no timer and no message from another thread within that grace fails the
// test with a dump of the window tree:
// every modal loop of that thread ends with kStalled and the failure goes to
// the on_failure callback. See platform/user/README.md.
//
// Test-only: link the static library plat_testop; the shipped window system
// does not carry it.
#pragma once
#include <plat/user.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::testop {

// End code of every modal loop the operator aborted after a stall.
constexpr INT_PTR kStalled = -0x57A11;

// A view on a top-level window (dialog or message box) for handlers.
class PLAT_CXX Win {
 public:
  explicit Win(HWND h = 0) : hwnd(h) {}
  HWND hwnd;

  int TemplateId() const;
  bool IsMessageBox() const;
  std::string Caption() const;      // code-page text
  std::string MessageText() const;  // message boxes
  HWND Item(int id) const;          // records a failure when missing
  std::string Text(int id) const;
  bool Checked(int id) const;
  bool Enabled(int id) const;
  bool Visible(int id) const;
  int FocusId() const;  // id of the focused control, 0 when none in this window
  int ListCount(int id) const;
  int ListSel(int id) const;
  std::vector<int> ListSelected(int id) const;  // every selected row of a list box
  std::string ListText(int id, int index) const;
  int Progress(int id) const;

  // Report list views (SysListView32): every cell, hidden columns too.
  struct ListRow {
    std::vector<std::string> cells;  // code-page text, one per column
    int image = 0;
    UINT state = 0;  // LVIS_* bits
  };
  struct ListData {
    std::vector<std::string> headers;
    std::vector<int> widths;
    std::vector<ListRow> rows;
    int selected = -1;  // first selected row
  };
  ListData ReadList(int id) const;
  // Property sheets: the template id of the page shown, the tab texts.
  int SheetPage() const;
  std::vector<std::string> SheetTabs() const;

  // User actions; each pumps the thread's messages until it is idle again.
  bool Type(int id, std::string_view text);  // focus (no click) and WM_CHAR per byte; false when hidden or disabled
  void Clear(int id);                        // select all and delete
  bool Click(int id);                        // false when the control is hidden or disabled
  bool RightClick(int id);                   // as Click, with the right button
  void Key(int vk);                          // to the focused control
  void Select(int id, int index);            // list or combo box, with its notification
  bool ClickListRow(int id, int index);      // a list box row, as a click (toggles in a multiple-selection list)
  void Close();                              // the caption's close button
  // A press at a point of a control's client area (left or right button).
  bool ClickAt(int id, POINT pt, bool right = false);
  // List views: rows by index (false when the row is not in view), headers by column.
  bool ClickRow(int id, int row);
  bool DoubleClickRow(int id, int row);
  bool RightClickRow(int id, int row);
  bool ClickHeader(int id, int column);
  bool ClickTab(int index);  // a property sheet's tab
  void Hover(int id);        // the mouse comes to rest on a control (tooltips wait for the virtual clock)
  bool ClickScrollArrow(int id, bool down);  // an arrow of a control's vertical scroll bar
  bool Snapshot(const std::filesystem::path& png) const;
};

// A view on an open popup menu for OnMenu handlers.
class PLAT_CXX MenuView {
 public:
  explicit MenuView(HWND h = 0);
  HWND hwnd;
  HMENU menu;
  struct Item {
    UINT id = 0;
    std::string text;  // code-page text
    bool checked = false, separator = false, grayed = false, popup = false;
  };
  std::vector<Item> Items() const;
  std::vector<UINT> Ids() const;  // of the items that are no separators
  bool Pick(UINT id);             // a click on the item; false when absent, grayed or a popup
  void Key(int vk);               // to the menu (arrows, Enter, Escape)
  void Dismiss();                 // Escape
  void ClickOutside();            // a press beside the menu
  bool Snapshot(const std::filesystem::path& png) const;
};

struct MessageBoxRecord {
  std::string text;  // code-page text
  std::string caption;
  UINT type = 0;
  int result = 0;
};

struct Options {
  // Called with the dump when a loop stalls (e.g. ADD_FAILURE() << dump).
  // Unset: the dump goes to stderr and the process aborts when the operator
  // is destroyed, so a stall never passes unnoticed.
  std::function<void(const std::string&)> on_failure;
  // Real time an idle loop waits for messages from other threads (when the
  // process has any) before it skips to a pending timer or fails.
  uint32_t real_wait_ms = 5000;
  // Virtual time an idle loop may skip ahead to pending timers, in total.
  uint64_t auto_advance_budget_ms = 10 * 60 * 1000;
  // Whether a box a catch-all answered and the case never looked at fails the
  // case (see OnAnyBox). Off, each such box is only named on stderr.
  bool unseen_boxes_fail = true;
};

class PLAT_CXX Operator {
 public:
  using Handler = std::function<void(Win&)>;
  explicit Operator(Options options = {});
  ~Operator();
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  // Each registration answers `times` windows (0: every time), first registered first.
  // A handler that left its window as it was (no message since) is not run on it again.
  // A registration is an expectation: when the operator goes (or at
  // ExpectHandlersRan), one that answered fewer than its `times` windows (with
  // 0: none) fails the test, so a dialog that never showed never passes.
  // A window that may or may not show is registered with Optional(why).
  Operator& OnDialog(int template_id, Handler h, int times = 1);
  Operator& OnCaption(std::string caption, Handler h, int times = 1);  // code-page text
  Operator& OnMessageBox(std::string text, Handler h, int times = 1);  // code-page text, exact
  Operator& On(std::function<bool(Win&)> match, Handler h, int times = 1);
  // Property sheets whose shown page has this template id.
  Operator& OnSheetPage(int page_template_id, Handler h, int times = 1);
  // Popup menus (TrackPopupMenu) of this thread.
  Operator& OnMenu(std::function<void(MenuView&)> h, int times = 1);
  // The shell's open and save dialogs and its folder browser (control ids in plat/shell.h):
  // type a choice into the name or folder edit and click IDOK, or cancel.
  Operator& OnFileDialog(Handler h, int times = 1);
  Operator& OnFolderDialog(Handler h, int times = 1);
  // Answers every message box of this thread that no earlier registration
  // answers (e.g. a fixture's "close any notice"); no box need show. Every box
  // it answers must be looked at by the case: named by ExpectBox, or read from
  // MessageBoxes() after it showed. Any other fails the case when the operator
  // goes (or at ExpectHandlersRan), so an error box a user would see never
  // passes unseen behind a catch-all.
  Operator& OnAnyBox(Handler h);
  // The case expects a message box of this text (code-page text, exact): a box
  // of it that a catch-all answers counts as looked at. Whether it shows is the
  // case's own check.
  Operator& ExpectBox(std::string text);
  // Marks the registration just made as one whose window need not show, with
  // the reason (e.g. "only when the store holds an expired certificate").
  Operator& Optional(std::string why);
  // Fails the test for every expected registration not used up so far, and
  // expects nothing more of those registrations (the end-of-case check, for a
  // case that goes on with the same operator). True when none was left.
  bool ExpectHandlersRan();

  // The virtual clock: fires due timers in order, pumping this thread.
  void Advance(uint64_t ms);
  uint64_t Now() const;
  // Keys outside any window: e.g. turn Caps Lock on before a dialog opens.
  void SetToggled(int vk, bool on);
  void PressKey(int vk);  // to this thread's focus window (or none)
  // Processes this thread's pending messages (no handlers run unless a modal loop starts).
  void Pump();

  bool Failed() const;
  const std::vector<std::string>& Failures() const;
  // Every box shown while the operator ran; reading it counts as looking at them.
  const std::vector<MessageBoxRecord>& MessageBoxes() const;
  int HandlersLeft() const;  // registrations with uses left (times > 0), optional ones too

  struct Impl;

 private:
  Operator& Describe(std::string what);  // names the last registration's window in failures
  std::unique_ptr<Impl> impl_;
};

// A modal dialog of another process (one that runs with NIMBRA_BUS_DIALOGS=1,
// such as a server this test starts after OfferDialogsOnBus), answered over
// the window bus from any thread of the test.
class PLAT_CXX RemoteDialog {
 public:
  // Waits (real time) for a dialog with this caption (code-page text, exact;
  // empty: any) that no earlier Wait in this process returned.
  static std::optional<RemoteDialog> Wait(std::string_view caption, uint32_t timeout_ms = 20000);
  const std::string& Caption() const { return caption_; }
  DWORD ProcessId() const { return pid_; }
  bool Type(int id, std::string_view text);  // sets the control's text
  bool Click(int id);                        // presses the button

 private:
  std::string id_, caption_;
  DWORD pid_ = 0;
};
// Makes this process and the processes it starts offer their modal dialogs on the bus.
PLAT_CXX void OfferDialogsOnBus(bool on);

// The text of the tooltip shown on this thread ("" when none is shown).
PLAT_CXX std::string ShownTooltip();
// The window tree of every window, one line each (for failures and debugging).
PLAT_CXX std::string DumpWindows();
// Paints what is pending and writes the window (with its region) as PNG.
PLAT_CXX bool SnapshotPng(HWND hwnd, const std::filesystem::path& png);
// Every visible top-level window composed on the screen (regions applied).
PLAT_CXX bool SnapshotScreenPng(const std::filesystem::path& png);
// Number of pixels that differ between two PNG files of the same size (-1
// when either cannot be read or the sizes differ).
PLAT_CXX long PngDifference(const std::filesystem::path& a, const std::filesystem::path& b);
// Pixel of a window in its window coordinates (top-left of the frame is 0,0).
PLAT_CXX COLORREF WindowPixel(HWND hwnd, int x, int y);
// Pixel in client coordinates.
PLAT_CXX COLORREF ClientPixel(HWND hwnd, int x, int y);

}  // namespace plat::testop

// For GoogleTest suites: Operator op({.on_failure = PLAT_GTEST_FAILURE});
#define PLAT_GTEST_FAILURE [](const std::string& dump) { ADD_FAILURE() << dump; }
