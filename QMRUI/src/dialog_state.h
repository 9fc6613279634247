// What every dialog export of the library shares: one busy mark per kind of
// dialog, the record of the open prompt or choice, and running a dialog
// modally or on a worker thread of its own while the caller waits.
#pragma once
#include <plat/user.h>

#include <atomic>
#include <memory>

namespace qmrui {

enum class Busy { Prompt, OpenSave, MultiSave, SecureInfo, kCount };

// Taken atomically; the token releases only the mark it took, so a call that
// a later Clear overtook leaves the newer caller's mark alone.
class BusyMark {
 public:
  explicit BusyMark(Busy kind);
  ~BusyMark();
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  bool taken() const { return token_ != 0; }

 private:
  Busy kind_;
  unsigned token_ = 0;
};

// True while a call holds the mark of that kind.
bool IsBusy(Busy kind);

// One open prompt or choice. The dialog procedure finds it in DWLP_USER.
struct DialogCall {
  virtual ~DialogCall() = default;
  std::atomic<HWND> hwnd{0};
  std::atomic<bool> cancelled{false};
};

// Posted to an open dialog: it ends with 0.
constexpr UINT kEndDialogMessage = WM_APP + 0x151;

// Runs the template with the call as its parameter: modally with the owner,
// or (worker) on a thread of its own with no owner while this thread waits
// without pumping. The call is the open dialog while it runs. The dialog's
// end code, or 0 when it could not run.
INT_PTR RunDialog(const std::shared_ptr<DialogCall>& call, int template_id, HWND owner, DLGPROC proc, bool worker);

// For dialog procedures: at WM_INITDIALOG records the window and stores the
// call; false (the dialog already ended with 0) when a Clear came first.
bool DialogStarted(HWND dlg, LPARAM param);
template <class T>
T* CallOf(HWND dlg) {
  return static_cast<T*>(reinterpret_cast<DialogCall*>(GetWindowLongPtrA(dlg, DWLP_USER)));
}
// Handles the messages every recorded dialog shares (the end request, the
// end of the record at destruction); true when the message was one of them.
bool HandleCommonMessage(HWND dlg, UINT msg);

// Ends the open dialog with 0 (its waiting caller sees 0; no thread is
// stopped by force), forgets it and its worker, and clears every busy mark.
void ClearDialogs();

}  // namespace qmrui
