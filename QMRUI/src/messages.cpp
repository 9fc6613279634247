/*
 * Shows message boxes whose text is looked up by id, and two kinds of modeless information window.
 * ShowInfo creates either window from its template and passes the text as the creation parameter,
 * which the dialog procedure puts into the prompt control at WM_INITDIALOG. An Info2 window also
 * owns a Stepper, kept in a map under its window handle from WM_INITDIALOG until WM_DESTROY. The
 * map is shared by all threads that create such windows, so it is touched only under its mutex.
 */
#include "messages.h"

#include <plat/comctl.h>
#include <plat/user.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "resources.h"

namespace qmrui {
namespace {

// The stepping thread of one Info2 window: it only posts, so it never waits
// on the window's thread, and it is told to stop and joined when the window goes.
class Stepper {
 public:
  explicit Stepper(HWND control) : thread_([this, control] { Run(control); }) {}
  ~Stepper() {
    {
      // The flag is set under the mutex so that the wait cannot miss it between testing the flag
      // and going to sleep. The lock must be released before the join, because Run needs it to
      // return from its wait.
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run(HWND control) {
    std::unique_lock<std::mutex> lock(m_);
    // The wait doubles as the 10 ms timer: a timeout gives false and runs the body, while a set
    // stop_ ends the loop without waiting out the interval. A null control is skipped, since
    // posting to a null window would fill this thread's own queue.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; }))
      if (control) PostMessageA(control, PBM_STEPIT, 0, 0);
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Must stay the last member: members are built in declaration order, and the thread uses the
  // mutex, condition and flag as soon as it starts.
  std::thread thread_;
};

std::mutex g_steppers_mutex;
std::map<HWND, std::unique_ptr<Stepper>>& Steppers() {
  static std::map<HWND, std::unique_ptr<Stepper>> steppers;
  return steppers;
}

INT_PTR CALLBACK Info2Proc(HWND dlg, UINT msg, WPARAM, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      SetDlgItemTextA(dlg, kPromptText, reinterpret_cast<const char*>(lp));
      SendDlgItemMessageA(dlg, kProgressBar, PBM_SETRANGE32, 0, 1000);
      SendDlgItemMessageA(dlg, kProgressBar, PBM_SETSTEP, 10, 0);
      SendDlgItemMessageA(dlg, kProgressBar, PBM_SETPOS, 0, 0);
      auto stepper = std::make_unique<Stepper>(GetDlgItem(dlg, kProgressBar));
      std::lock_guard<std::mutex> g(g_steppers_mutex);
      Steppers()[dlg] = std::move(stepper);
      return TRUE;
    }
    case WM_DESTROY: {
      // Declared outside the inner block so that the join happens after the map's mutex is
      // released; other windows can then open or close meanwhile.
      std::unique_ptr<Stepper> stepper;
      {
        std::lock_guard<std::mutex> g(g_steppers_mutex);
        auto it = Steppers().find(dlg);
        if (it != Steppers().end()) {
          stepper = std::move(it->second);
          Steppers().erase(it);
        }
      }
      return FALSE;  // the stepper is joined here, as it leaves scope
    }
  }
  return FALSE;
}

INT_PTR CALLBACK Info3Proc(HWND dlg, UINT msg, WPARAM, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    SetDlgItemTextA(dlg, kPromptText, reinterpret_cast<const char*>(lp));
    ShowWindow(GetDlgItem(dlg, kProgressBar), SW_HIDE);
    return TRUE;
  }
  return FALSE;
}

// The text pointer is needed only during creation, because WM_INITDIALOG is sent before the create
// call returns.
HWND ShowInfo(HWND owner, const char* text, int template_id, DLGPROC proc) {
  if (!text || !*text) return 0;
  InitCommonControls();
  HWND w = plat::ui::CreateDialogTemplate(ModuleHandle(), Template(template_id), owner, proc,
                                          reinterpret_cast<LPARAM>(text));
  if (w) ShowWindow(w, SW_SHOW);
  return w;
}

}  // namespace

// An id without a text in the current language still opens the box, with an empty message.
int ShowMessage(HWND owner, unsigned text_id, UINT style) {
  std::string text = LoadUiString(text_id);
  if (owner) SendMessageA(owner, WM_ACTIVATE, WA_CLICKACTIVE, 0);
  return MessageBoxA(owner, text.c_str(), BoxCaption().c_str(), style);
}

HWND ShowInfo2(HWND owner, const char* text) { return ShowInfo(owner, text, kInfo2Window, Info2Proc); }
HWND ShowInfo3(HWND owner, const char* text) { return ShowInfo(owner, text, kInfo3Window, Info3Proc); }

}  // namespace qmrui
