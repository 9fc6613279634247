// Row 0's keypad subclass, row 2's activation hook and row 4's password
// callback: the parts of the keystroke protection that the window system or
// the vendor calls back.
#include <plat/late_call.h>
#include <plat/base.h>
#include <plat/module.h>
#include <plat/text.h>

#include <cstring>

#include "seckey.h"
#include "vendor_entries.h"

namespace zrsc {

// Titles belong to controls by position, in the order of the ids given to Init; a null one becomes
// empty, which makes ShowKeyPad use its standard text.
void CSecKeyStroke::SetKeyPadTitles(std::initializer_list<const char*> titles) {
  int i = 0;
  for (const char* t : titles) {
    if (i >= kMaxControls) break;
    titles_[i++] = t ? t : "";
  }
}

LRESULT CSecKeyStroke::KeypadProc(HWND ctl, UINT msg, WPARAM wp, LPARAM lp) {
  int index = IndexOf(ctl);
  if (index < 0 || !saved_control_procs_[index]) return 0;
  bool opens = msg == WM_SETFOCUS || msg == WM_KEYDOWN || msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN;
  // Once the keypad has been shown the message is used up; if it cannot be shown, the control's
  // own procedure handles the message as usual.
  if (opens && keypad_ready_ && ShowKeyPad(ctl) == 0) return 1;
  return CallWindowProcA(saved_control_procs_[index], ctl, msg, wp, lp);
}

int CSecKeyStroke::ShowKeyPad(HWND edit) {
  // While the keypad is up, messages to the control must not open a second one through KeypadProc.
  // Each return below has to set the flag again, or the keypad would never open any more.
  keypad_ready_ = false;
  auto create = plat::ExportOf<std::remove_pointer_t<vendor::SCSKCreateFn>>(library_, "SCSK_Create");
  if (!create) {
    keypad_ready_ = true;
    return -1;
  }
  vendor::Set("SCSK_Create", reinterpret_cast<void*>(create));
  int index = IndexOf(edit);
  const char* title = index >= 0 && !titles_[index].empty() ? titles_[index].c_str() : "Enter the password";
  plat::SecureBytes text(256, 0);
  char* buf = reinterpret_cast<char*>(text.data());
  GetWindowTextA(edit, buf, 256);
  create(dialog_, buf, title, -1, 0, 0, 0, 0, 1);
  // Ends the text whatever the vendor wrote, before it is read as a string.
  buf[255] = 0;
  SetWindowTextA(edit, buf);
  // Focus goes to the dialog, not back to the edit, whose WM_SETFOCUS is one of the messages that
  // open the keypad.
  SetFocus(dialog_);
  keypad_ready_ = true;
  return 0;
}

// Only informs the vendor of activation changes; every message still goes on to the dialog's
// former procedure, or to the default one when none is saved.
LRESULT CSecKeyStroke::ActivationProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCACTIVATE)
    if (auto f = vendor::Fn<vendor::KdfNCActivateFn>("kdfNCActivate")) f(dialog_, BOOL(wp));
  WNDPROC saved = saved_dialog_proc_;
  return saved ? CallWindowProcA(saved, dlg, msg, wp, lp) : DefDlgProcA(dlg, msg, wp, lp);
}

// Each call takes the next slot until all are used, and GetPassword later finds the text by the
// slot's window. A null text is ignored.
void CSecKeyStroke::ReceivePassword(HWND edit, const WCHAR* text) {
  if (!text || received_count_ >= kMaxControls) return;
  int len = 0;
  while (text[len] && len < 4 * kMaxText) ++len;
  ReceivedText& slot = (*received_)[received_count_];
  // Room for every character as two bytes; the slot keeps what fits, cut at a
  // character boundary.
  plat::SecureBytes converted(size_t(len) * 2 + 1, 0);
  char* out = reinterpret_cast<char*>(converted.data());
  // Code page 949 is tried first; the system's ANSI code page serves only when that yields nothing
  // for a text that is not empty.
  int n = WideCharToMultiByte(949, 0, reinterpret_cast<LPCWSTR>(text), len, out, int(converted.size()) - 1, nullptr, nullptr);
  if (n <= 0 && len > 0)
    n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text), len, out, int(converted.size()) - 1, nullptr, nullptr);
  if (n < 0) n = 0;
  plat::FillField(slot.text, std::string_view(out, size_t(n)));
  slot.hwnd = edit;
  ++received_count_;
}

}  // namespace zrsc
