// The test operator: handlers, user actions, the virtual clock and the
// stall detector that turns a hanging modal loop into a test failure.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <optional>

#include <plat/shell.h>
#include <plat/system.h>

#include "testop_internal.h"

namespace plat::testop {

using ui::seam::IdleAction;
using ui::seam::IdleHook;
static_assert(kStalled == ui::seam::kStalledCode);

namespace {

// Set while the operator itself pumps or runs a handler on this thread, so
// that its own polling does not start further handlers.
thread_local int t_busy = 0;
struct Busy {
  Busy() { ++t_busy; }
  ~Busy() { --t_busy; }
};

}  // namespace

void PumpThread() {
  Busy busy;
  MSG m;
  for (int guard = 0; guard < 100000 && PeekMessageA(&m, 0, 0, 0, PM_REMOVE); ++guard) {
    if (m.message == WM_QUIT) {
      PostQuitMessage((int)m.wParam);
      return;
    }
    if (m.message == WM_NULL && !m.hwnd) continue;
    HWND dlg = m.hwnd ? Seam().dialog_of(m.hwnd) : 0;
    if (!dlg || !IsDialogMessageA(dlg, &m)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
}

namespace {

Operator::Impl* g_current = nullptr;

// True when the process runs threads besides this one (they may post to it).
bool OtherThreads() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (++n > 1) return true;
  return false;
}

}  // namespace

std::string Hex(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> v;
  EnumWindows(
      [](HWND h, LPARAM lp) {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
        return TRUE;
      },
      (LPARAM)&v);
  return v;
}

std::string DumpWindows() { return Seam().dump_windows(); }

struct Operator::Impl : IdleHook {
  struct Entry {
    std::function<bool(Win&)> match;
    Handler handler;
    int left = 1;      // < 0: unlimited
    std::string what;  // the window it answers, for the failure text
    int ran = 0;
    std::optional<std::string> optional;  // why its window need not show
    bool settled = false;                 // judged by an end-of-case check already
    bool any_box = false;                 // a catch-all: what it answers must be looked at
  };
  Options opt;
  mutable std::recursive_mutex mu;
  std::vector<Entry> entries;
  std::vector<std::string> failures;
  std::vector<MessageBoxRecord> boxes;
  std::map<HWND, size_t> box_index;
  // Boxes a catch-all answered, by their place in `boxes`, not yet judged.
  std::set<size_t> caught;
  std::set<std::string> expected_boxes;
  size_t looked = 0;  // boxes[0, looked) were read by the case
  bool failed = false;
  bool unmet = false;  // a registration went unused with nobody told (no on_failure)
  uint64_t auto_advanced = 0;

  void Fail(const std::string& why) {
    std::string dump = why + "\nWindows:\n" + DumpWindows();
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard<std::recursive_mutex> g(mu);
      failed = true;
      failures.push_back(dump);
      cb = opt.on_failure;
    }
    if (cb) cb(dump);
    else std::fprintf(stderr, "[operator] %s\n", dump.c_str());
  }

  // Ends every modal loop of this thread (innermost first) or, without one, the message loop.
  void Abort() {
    auto modal = Seam().modal_dialogs();
    if (modal.empty()) {
      PostQuitMessage((int)kStalled);
      return;
    }
    for (auto it = modal.rbegin(); it != modal.rend(); ++it) EndDialog(*it, kStalled);
  }

  // The last handler run: a handler that changed nothing is not run again on
  // the same window until a message has moved things on.
  size_t last_entry = SIZE_MAX;
  HWND last_window = 0;
  uint64_t last_count = 0;
  // The retrieval count at which the loop last found its thread alone.
  uint64_t alone_at = UINT64_MAX;

  bool RunHandler() {
    DWORD tid = GetCurrentThreadId();
    for (HWND h : TopLevelWindows()) {
      if (GetWindowThreadProcessId(h, nullptr) != tid || !IsWindowVisible(h) || !IsWindowEnabled(h)) continue;
      if (Seam().dialog_facts(h).ended) continue;
      Win win(h);
      Handler run;
      {
        std::lock_guard<std::recursive_mutex> g(mu);
        for (size_t i = 0; i < entries.size(); ++i) {
          auto& e = entries[i];
          if (e.left == 0) continue;
          if (!e.match(win)) continue;
          if (i == last_entry && h == last_window && Seam().retrieved_count() == last_count) continue;
          if (e.left > 0) --e.left;
          ++e.ran;
          if (e.any_box)
            if (auto at = box_index.find(h); at != box_index.end()) caught.insert(at->second);
          run = e.handler;
          last_entry = i;
          last_window = h;
          break;
        }
      }
      if (run) {
        try {
          Busy busy;
          run(win);
        } catch (const std::exception& ex) {
          Fail(std::string("a handler threw: ") + ex.what());
          Abort();
        } catch (...) {
          Fail("a handler threw");
          Abort();
        }
        std::lock_guard<std::recursive_mutex> g(mu);
        last_count = Seam().retrieved_count();
        return true;
      }
    }
    return false;
  }

  IdleAction Idle(uint64_t waited_ms) override {
    if (failed) {
      Abort();
      return IdleAction::Again;
    }
    if (RunHandler()) return IdleAction::Again;
    // With other threads about, one of them may still answer: give them the
    // real-time grace before the clock jumps to a pending timer.
    bool others = OtherThreads();
    if (auto due = Seam().next_timer_due(GetCurrentThreadId()); due && (!others || waited_ms >= opt.real_wait_ms)) {
      uint64_t now = Seam().virtual_now();
      uint64_t step = *due > now ? *due - now : 0;
      if (auto_advanced + step <= opt.auto_advance_budget_ms) {
        auto_advanced += step;
        Seam().set_virtual_now(std::max(now, *due));
        return IdleAction::Again;
      }
    }
    if (others && waited_ms < opt.real_wait_ms) return IdleAction::Wait;
    // A thread may post and end between the queue's last look and ours: look
    // at the queue once more after seeing this thread alone before failing.
    if (!others) {
      uint64_t count = Seam().retrieved_count();
      if (alone_at != count) {
        alone_at = count;
        return IdleAction::Again;
      }
    }
    Fail("A message loop waits with no handler, no pending timer and nothing from other threads.");
    Abort();
    return IdleAction::Again;
  }

  // Every expected registration that answered fewer windows than it was
  // registered for (unlimited: none) is a failure; each is judged once.
  bool CheckUsedUp() {
    std::vector<std::string> unused;
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard<std::recursive_mutex> g(mu);
      for (size_t i = 0; i < entries.size(); ++i) {
        auto& e = entries[i];
        if (e.settled || e.optional) continue;
        e.settled = true;
        if (e.left > 0 || (e.left < 0 && e.ran == 0))
          unused.push_back("The handler for " + e.what + " (registration " + std::to_string(i + 1) + ") ran " +
                           std::to_string(e.ran) + " time(s)" +
                           (e.left > 0 ? " of " + std::to_string(e.ran + e.left) : std::string()) +
                           ": the window it expects never showed. Mark a window that need not show with "
                           "Optional(why).");
      }
      for (size_t i : caught) {
        if (i < looked || expected_boxes.count(boxes[i].text)) continue;
        if (!opt.unseen_boxes_fail) {
          std::fprintf(stderr, "[operator] a box the case never looked at showed: \"%s\" (caption \"%s\")\n",
                       boxes[i].text.c_str(), boxes[i].caption.c_str());
          continue;
        }
        unused.push_back("A message box the case never looked at showed, answered by a catch-all: \"" +
                           boxes[i].text + "\" (caption \"" + boxes[i].caption +
                           "\"). Name it with ExpectBox(text) or judge MessageBoxes().");
      }
      caught.clear();
      cb = opt.on_failure;
      if (!unused.empty() && !cb) unmet = true;
    }
    for (const auto& why : unused) {
      if (cb) cb(why);
      else std::fprintf(stderr, "[operator] %s\n", why.c_str());
    }
    return unused.empty();
  }

  void Polled() override {
    if (t_busy || failed) return;
    RunHandler();
  }

  void MessageBoxShown(HWND box) override {
    std::lock_guard<std::recursive_mutex> g(mu);
    auto facts = Seam().dialog_facts(box);
    if (!facts.dialog) return;
    box_index[box] = boxes.size();
    boxes.push_back(MessageBoxRecord{facts.message_text, ui::WindowText(box), facts.message_type, 0});
  }
  void MessageBoxClosed(HWND box, int result) override {
    std::lock_guard<std::recursive_mutex> g(mu);
    auto it = box_index.find(box);
    if (it == box_index.end()) return;
    boxes[it->second].result = result;
    box_index.erase(it);
  }
};

Operator::Operator(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  Seam().ensure_classes();
  BYTE keys[256] = {};  // every test starts with no key down and no lock on
  SetKeyboardState(keys);
  Seam().set_virtual_clock(true);
  Seam().set_idle_hook(impl_.get());
  g_current = impl_.get();
}

Operator::~Operator() {
  Seam().set_idle_hook(nullptr);
  Seam().set_virtual_clock(false);
  g_current = nullptr;
  // After a stall the test has failed already: what it left unused says nothing more.
  if (!impl_->failed) impl_->CheckUsedUp();
  if ((impl_->failed || impl_->unmet) && !impl_->opt.on_failure) {
    std::fprintf(stderr, "[operator] a dialog stalled or never showed; failing the test\n");
    std::abort();
  }
}

Operator& Operator::OnDialog(int id, Handler h, int times) {
  On([id](Win& w) { return w.TemplateId() == id && !w.IsMessageBox(); }, std::move(h), times);
  return Describe("dialog " + std::to_string(id));
}
Operator& Operator::OnCaption(std::string caption, Handler h, int times) {
  std::string what = "the window captioned \"" + caption + "\"";
  On([caption = std::move(caption)](Win& w) { return w.Caption() == caption; }, std::move(h), times);
  return Describe(std::move(what));
}
Operator& Operator::OnMessageBox(std::string text, Handler h, int times) {
  std::string what = "the message box \"" + text + "\"";
  On([text = std::move(text)](Win& w) { return w.IsMessageBox() && w.MessageText() == text; }, std::move(h), times);
  return Describe(std::move(what));
}
Operator& Operator::On(std::function<bool(Win&)> match, Handler h, int times) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  Impl::Entry e;
  e.match = std::move(match);
  e.handler = std::move(h);
  e.left = times > 0 ? times : -1;
  e.what = "a window its predicate matches";
  impl_->entries.push_back(std::move(e));
  return *this;
}
Operator& Operator::OnAnyBox(Handler h) {
  On([](Win& w) { return w.IsMessageBox(); }, std::move(h), 0);
  {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    impl_->entries.back().any_box = true;
  }
  return Describe("any message box").Optional("a catch-all: no box need show");
}
Operator& Operator::ExpectBox(std::string text) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->expected_boxes.insert(std::move(text));
  return *this;
}
Operator& Operator::Describe(std::string what) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->entries.back().what = std::move(what);
  return *this;
}
Operator& Operator::Optional(std::string why) {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  if (impl_->entries.empty()) {
    impl_->Fail("Optional() came before any registration.");
    return *this;
  }
  impl_->entries.back().optional = std::move(why);
  return *this;
}
bool Operator::ExpectHandlersRan() { return impl_->CheckUsedUp(); }

// Matched by template id and the dialog's own edit, so a program's template
// that happens to share the id is not taken for it.
Operator& Operator::OnFileDialog(Handler h, int times) {
  On([](Win& w) { return w.TemplateId() == PLAT_FILEDLG_TEMPLATE && GetDlgItem(w.hwnd, PLAT_FILEDLG_NAME); },
     std::move(h), times);
  return Describe("the open or save dialog");
}
Operator& Operator::OnFolderDialog(Handler h, int times) {
  On([](Win& w) { return w.TemplateId() == PLAT_FOLDERDLG_TEMPLATE && GetDlgItem(w.hwnd, PLAT_FOLDERDLG_EDIT); },
     std::move(h), times);
  return Describe("the folder browser");
}

Operator& Operator::OnSheetPage(int id, Handler h, int times) {
  On([id](Win& w) { return w.SheetPage() == id; }, std::move(h), times);
  return Describe("the property sheet page " + std::to_string(id));
}

Operator& Operator::OnMenu(std::function<void(MenuView&)> h, int times) {
  On([](Win& w) { return ui::ClassName(w.hwnd) == MENU_CLASS; },
     [h = std::move(h)](Win& w) {
       MenuView m(w.hwnd);
       h(m);
     },
     times);
  return Describe("a popup menu");
}

void Operator::Advance(uint64_t ms) {
  const auto& seam = Seam();
  uint64_t target = seam.virtual_now() + ms;
  for (int guard = 0; guard < 1000000; ++guard) {
    PumpThread();  // this thread's due timers fire and move on past the clock
    auto next = seam.next_timer_after(seam.virtual_now());
    if (!next || *next > target) break;
    seam.set_virtual_now(*next);
    seam.wake_all();
  }
  seam.set_virtual_now(std::max(seam.virtual_now(), target));
  seam.wake_all();
  PumpThread();
}

uint64_t Operator::Now() const { return Seam().virtual_now(); }

void Operator::SetToggled(int vk, bool on) {
  BYTE keys[256];
  GetKeyboardState(keys);
  keys[vk & 0xFF] = (BYTE)((keys[vk & 0xFF] & ~1) | (on ? 1 : 0));
  SetKeyboardState(keys);
}

void Operator::PressKey(int vk) {
  HWND target = GetFocus();
  if (!target) target = GetActiveWindow();
  if (target) {
    PostMessageA(target, WM_KEYDOWN, vk, 1);
    PumpThread();
    PostMessageA(target, WM_KEYUP, vk, (LPARAM)0xC0000001);
    PumpThread();
  } else {
    Seam().update_key_state(WM_KEYDOWN, vk);
    Seam().update_key_state(WM_KEYUP, vk);
  }
}

void Operator::Pump() { PumpThread(); }

bool Operator::Failed() const {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  return impl_->failed;
}
const std::vector<std::string>& Operator::Failures() const { return impl_->failures; }
const std::vector<MessageBoxRecord>& Operator::MessageBoxes() const {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  impl_->looked = impl_->boxes.size();
  return impl_->boxes;
}
int Operator::HandlersLeft() const {
  std::lock_guard<std::recursive_mutex> g(impl_->mu);
  int n = 0;
  for (auto& e : impl_->entries)
    if (e.left > 0) ++n;
  return n;
}

void FailCurrent(const std::string& why) {
  if (g_current) g_current->Fail(why);
}

}  // namespace plat::testop
