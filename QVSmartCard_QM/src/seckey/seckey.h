// Keystroke protection of the PIN dialogs' edit controls through the vendor
// product the web page chose (a driver or an on-screen keypad). The vendor
// libraries are outside the package: whatever is missing leaves the dialog
// unprotected, and the dialog then reads the window text.
#pragma once
#include <plat/user.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include <plat/secure.h>
#include <zrsc/keystroke_vendors.h>

namespace zrsc {

class CSecKeyStroke {
 public:
  static constexpr int kMaxControls = 256;
  static constexpr int kMaxText = 1023;

  CSecKeyStroke();
  virtual ~CSecKeyStroke();
  CSecKeyStroke(const CSecKeyStroke&) = delete;
  CSecKeyStroke& operator=(const CSecKeyStroke&) = delete;

  // 0 protected (or the no-protection row), -1 not protected.
  int Init(int option, HWND dialog, std::initializer_list<int> control_ids);
  // Reads the typed text of `edit` into out (size bytes, terminated); 0, or
  // the character count when the plain window text was read.
  int GetPassword(HWND edit, char* out, int size);
  void Release();
  int ShowKeyPad(HWND edit);
  void SetKeyPadTitles(std::initializer_list<const char*> titles);

  bool active() const { return active_; }
  int option() const { return option_; }

  // Used by the subclass procedures and the row-4 callback.
  static CSecKeyStroke* Current();
  LRESULT KeypadProc(HWND ctl, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT ActivationProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp);
  void ReceivePassword(HWND edit, const WCHAR* text);

 private:
  struct Entries;
  struct ReceivedText {
    HWND hwnd = 0;
    char text[kMaxText + 1] = {};
  };

  bool LoadVendorLibrary(int option);
  bool Resolve(std::initializer_list<const char*> names);
  int Fail();
  int IndexOf(HWND ctl) const;
  bool HasPasswordStyle(int index) const;
  int WindowText(HWND edit, char* out, int size) const;
  void ClearReceived();

  std::array<int, kMaxControls> ids_{};
  int count_ = 0;
  std::array<std::string, kMaxControls> titles_;
  HWND dialog_ = 0;
  std::array<WNDPROC, kMaxControls> saved_control_procs_{};
  WNDPROC saved_dialog_proc_ = nullptr;
  HMODULE library_ = 0;
  int option_ = -1;
  bool keypad_ready_ = false;
  int start_result_ = 0;
  int driver_ = -1;
  bool active_ = false;
  SksRegistration block_{};
  std::unique_ptr<HWND[]> block_windows_;
  bool block_in_use_ = false;
  bool registered_ = false;
  bool fetched_ = false;
  std::unique_ptr<std::array<ReceivedText, kMaxControls>> received_;
  int received_count_ = 0;
  void* object_ = nullptr;  // rows 5 and 7
};

}  // namespace zrsc
