// The password, PIN and ID dialogs: template and control ids, and the court
// password change that only the court dialogs open.
#pragma once
#include <plat/base.h>

namespace nimui {

enum : int {
  kNewPasswordDialog = 3011,
  kSinglePasswordDialog = 3041,
  kChangePasswordDialog = 3078,
  kVirtualCardDialog = 3096,
  kCourtChangePasswordDialog = 5038,
  kCourtNewPasswordDialog = 5040,
  kIdNumberDialog = 3100,
};

enum : int {
  kNewEntry = 3013,
  kRepeatEntry = 3014,
  kPasswordPrompt = 3015,
  kChangedEntry = 3021,
  kChangedRepeatEntry = 3023,
  kOldEntry = 4072,
  kVscId = 3090,
  kVscPassword = 3091,
  kKeyboardButton = 1016,
  kRepeatKeyboardButton = 1017,
  kIdEntry = 3099,
  kIdPicture = 3169,
};

// The on-screen keyboard on a password control: StartVirKeyBrd's result; a
// failure other than -107 (the install page opened) is shown first.
int StartVirKeyBrdOnEdit(HWND dialog, void* state, int controlId);

// outOld and outNew: 128 bytes each. 1 when confirmed, else 0.
int ChangePasswordForCourt(WORD language, HWND owner, char* outOld, char* outNew);

}  // namespace nimui
