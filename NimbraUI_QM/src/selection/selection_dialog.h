// What the certificate selection dialogs (sign, identify, log-on, renew and
// revoke) share: the flags each keeps for the process, one dialog procedure
// whose differing steps each dialog supplies, the commands they run alike,
// the reading of the caller's option block and the tear-down after the run.
#pragma once
#include <SelectUserCertState.h>
#include <plat/base.h>
#include <plat/secure.h>

namespace nimui {

// The flags a selection dialog keeps for the life of the process.
struct SelectionDialogFlags {
  int mouseClickFlag = 0;
  int virtualKeyboardUsed = 0;
  int firstPaintFocusRect = 0;
  int savedKeyStrokeOption = 0;
};

// Whether the secure-keystroke vendor whose option the flags keep protects
// the password field.
bool SelectionKeyStrokeActive(const SelectionDialogFlags& f);
// The vendor of option 4 loses its registration after each read: the
// password field registers again.
void RestartSelectionKeyStroke(HWND dialog, const SelectionDialogFlags& f);
// The typed password: from the on-screen keyboard when it was used (which
// is then forgotten), else through the secure-keystroke vendor when it
// protects the field, else the field's text; always terminated.
void ReadSelectionPassword(HWND dialog, SelectionDialogFlags& f, plat::SecretBuffer<128>& pwd);
// A random value into the record's 40-byte buffer; a longer one is not
// copied (it would not fit the record callers read).
void StoreRecordRandom(CertKeyDerData* record, const unsigned char* data, int length);

// The caller's option block (null: nothing read): its option word and the
// locations the key cache applies to, at their fixed places in the block.
void ReadSelectionOptionBlock(const void* block, SelectUserCertState* s);

// After the modal run: the removable-drive popup and the first
// `locationMenus` of the security-token, storage-token and phone menus are
// destroyed; every menu handle of the state is forgotten.
void DestroySelectionMenus(SelectUserCertState* s, int locationMenus = 3);

// A find that gave no choice: how the dialog treats the record it may have
// made and a wrong password.
struct FailedFindRule {
  bool freeWhenPositive;  // the record goes for a result above 0 (else below 0)
  bool showInStatus;      // the error text also goes into the status line
  int triesUsedUp;        // the end code once the password tries are used up
};

// One selection dialog over its state block; each dialog supplies the steps
// that differ and runs the shared ones from its commands.
class SelectionDialog {
 public:
  // kind: the dialog kind the location routing gets; pinTriesUsedUp: the end
  // code once a token's PIN tries are used up.
  SelectionDialog(SelectUserCertState* state, SelectionDialogFlags& flags, int kind, int pinTriesUsedUp)
      : s_(state), f_(flags), kind_(kind), pinTriesUsedUp_(pinTriesUsedUp) {}
  virtual ~SelectionDialog() = default;
  SelectionDialog(const SelectionDialog&) = delete;
  SelectionDialog& operator=(const SelectionDialog&) = delete;

  // The dialog procedure every selection dialog runs.
  INT_PTR Proc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp);

 protected:
  virtual void InitDialog(HWND dialog) = 0;
  virtual void Destroy(HWND dialog) = 0;
  // The commands: the buttons every selection dialog has, the dialog's own
  // (OwnCommand), and the location commands through the shared routing.
  virtual INT_PTR Command(HWND dialog, WPARAM wp, LPARAM lp);
  // A command taken before the mouse-only test: true when handled.
  virtual bool Intercepted(HWND, int /*id*/, LPARAM) { return false; }
  // A command of this dialog alone: true when handled.
  virtual bool OwnCommand(HWND, int /*id*/) { return false; }
  // OK with no location radio focused.
  virtual void Confirm(HWND) {}
  virtual void Find(HWND) {}
  // Whether the password field's notifications also empty the status line.
  virtual bool PasswordEventClearsStatus() const { return false; }
  // Location controls whose commands act on a mouse click only.
  virtual bool MouseOnly(int id) const = 0;
  virtual void PaintBackground(HWND dialog);
  virtual void Shown(HWND dialog);
  // Messages the skeleton does not know: true when handled (result in *r).
  virtual bool OtherMessage(HWND, UINT, WPARAM, LPARAM, INT_PTR*) { return false; }
  // Whether list notifications may set the state's dialog handle.
  virtual bool ListKeepsDialog() const { return false; }
  // The secure-keystroke vendor of option 4 loses its registration after
  // each read; the password field registers again.
  virtual void RestartKeyStroke(HWND dialog);
  // On cancel, after the CSP keys are freed.
  virtual void ReleaseCspOnCancel() {}

  // True when a mouse-only location command came without a click (it is
  // then dropped, a location radio's tick put back); a click is used up by
  // one command.
  bool DroppedWithoutClick(HWND dialog, int id);
  // Registers the password field with the secure-keystroke vendor and keeps
  // its option, when the vendor protects the field.
  void StartKeyStroke(HWND dialog);
  // With the on-screen keyboard the password field makes room for its
  // button; without it the button is hidden and disabled.
  void FitPasswordRow(HWND dialog, bool keyboardButton);
  // The list's four columns from text firstText on, rows selected whole.
  void SetUpList(HWND dialog, int firstText, bool wide);
  // The selected row's certificate in the viewer, the status line kept.
  void View(HWND dialog);
  void Cancel(HWND dialog);
  void StartOnScreenKeyboard(HWND dialog);
  // The password field's notification: a text the on-screen keyboard typed
  // goes when the field gets the focus again.
  void PasswordFieldEvent(HWND dialog, WPARAM wp);
  void AfterFailedFind(HWND dialog, int result, const char* error, const FailedFindRule& rule);
  // A location command through the shared routing; used-up token PIN tries
  // end the dialog, a record chosen on the way ends it with OK.
  void RouteLocation(HWND dialog, WPARAM wp, LPARAM lp);

  SelectUserCertState* s_;
  SelectionDialogFlags& f_;
  const int kind_, pinTriesUsedUp_;
};

}  // namespace nimui
