// Fills the test operator's table of internals (see seam/plat_user_seam.h).
#include "user_internal.h"

namespace plat::ui::seam {

// The table is built once, on the first call, and lives until the process ends. Its lambdas
// capture nothing, which is what lets them convert to the plain function pointers of OperatorSeam.
// Entries that use Me(), such as modal_dialogs, answer for the calling thread.
const OperatorSeam& TestOperatorSeam() {
  static const OperatorSeam seam{
      .set_idle_hook = [](IdleHook* hook) { SetIdleHook(hook); },
      .ensure_classes = [] { EnsureClasses(); },
      .set_virtual_clock = [](bool on) { SetVirtualClock(on); },
      .virtual_now = [] { return VirtualNow(); },
      .set_virtual_now = [](uint64_t now) { SetVirtualNow(now); },
      .next_timer_due = [](DWORD tid) { return NextTimerDue(tid); },
      .next_timer_after = [](uint64_t now) { return NextTimerAfter(now); },
      .wake_all = [] { WakeAll(); },
      .retrieved_count = [] { return RetrievedCount(); },
      .modal_dialogs = [] { return Me().modal; },
      .dialog_facts =
          [](HWND h) {
            // A handle that is unknown or not a dialog returns these defaults, with dialog false,
            // so the caller needs no check beforehand.
            DialogFacts f;
            auto w = W(h);
            if (!w || !w->dlg) return f;
            f.dialog = true;
            f.ended = w->dlg->ended;
            f.message_box = w->dlg->is_msgbox;
            f.message_text = w->dlg->msgbox_text;
            f.message_type = w->dlg->msgbox_type;
            return f;
          },
      .dialog_of = [](HWND h) { return DialogOf(h); },
      .update_key_state = [](UINT msg, WPARAM vk) { UpdateKeyState(msg, vk); },
      .dump_windows = [] { return DumpWindowTree(); },
  };
  return seam;
}

}  // namespace plat::ui::seam
