// The one way into the window system's internals for the test operator, a
// test-only library. Not a public header: only plat_user, which fills the
// table, and plat_testop, which reads it, see it.
#pragma once
#include <plat/user.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::ui::seam {

// End code of a modal loop that nobody could answer (the operator's kStalled).
constexpr INT_PTR kStalledCode = -0x57A11;

enum class IdleAction { Again, Wait, Stalled };

struct IdleHook {
  virtual ~IdleHook() = default;
  // Called when a blocking message wait on this thread finds nothing to do.
  virtual IdleAction Idle(uint64_t waited_ms) = 0;
  // Called when a polling loop (PeekMessage with PM_REMOVE) finds nothing:
  // handlers may run, nothing waits or fails.
  virtual void Polled() {}
  virtual void MessageBoxShown(HWND) {}
  virtual void MessageBoxClosed(HWND, int) {}
};

// What the dialog manager knows of a top-level window.
struct DialogFacts {
  bool dialog = false;
  bool ended = false;  // EndDialog was called
  bool message_box = false;
  std::string message_text;  // code-page text
  UINT message_type = 0;
};

struct OperatorSeam {
  void (*set_idle_hook)(IdleHook* hook);  // nullptr removes it
  void (*ensure_classes)();
  // The virtual clock that timers run on while an operator exists.
  void (*set_virtual_clock)(bool on);
  uint64_t (*virtual_now)();
  void (*set_virtual_now)(uint64_t now);
  std::optional<uint64_t> (*next_timer_due)(DWORD tid);     // earliest due time of a thread's timers
  std::optional<uint64_t> (*next_timer_after)(uint64_t now);  // earliest due time after now, any thread
  void (*wake_all)();                                         // every waiting message loop looks again
  uint64_t (*retrieved_count)();                              // messages retrieved by any thread so far
  std::vector<HWND> (*modal_dialogs)();                       // this thread's, innermost last
  DialogFacts (*dialog_facts)(HWND h);
  HWND (*dialog_of)(HWND h);                        // the nearest ancestor (or self) that is a dialog
  void (*update_key_state)(UINT msg, WPARAM vk);    // as if a key message had been retrieved
  std::string (*dump_windows)();                    // the window tree, one line each
};

PLAT_CXX const OperatorSeam& TestOperatorSeam();

}  // namespace plat::ui::seam
