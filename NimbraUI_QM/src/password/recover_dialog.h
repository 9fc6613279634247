// The certificate recovery dialog: the recovered certificates, the target
// store, and the password that protects the recovered key (for an IC card the
// change of the card key's password through its own dialog).
#pragma once
#include <plat/base.h>

namespace nimui {

enum : int {
  kRecoverDialog = 5025,
  kRecoverPasswordDialog = 5027,
};

enum : int {
  kRecoverLabel = 3211,
  kRecoverGroup = 3266,
  kRecoverOld = 4072,
  kRecoverNew = 3021,
  kRecoverRepeat = 3023,
  kRecoverPrompt = 3270,
};

// The recovered-certificate password dialog: the card key's old and new
// password (128 bytes each, filled only on OK). 1 for OK, else 0.
int GetRecoverPasswords(WORD language, HWND owner, char* oldPassword, char* newPassword);

// The text of a password the recovery's new-password rule refuses (0 when
// accepted): the length first, then the rule with repeat level 4.
int RecoverPasswordRefusal(const char* password);

}  // namespace nimui
