// The identification dialog: a certificate chosen on a medium, its key proved
// with the password, and the owner proved by the VID check of the identity
// number against the key's random value.
#pragma once
#include <SelectUserCertState.h>
#include <plat/base.h>

#include "selection_dialog.h"

namespace nimui {

INT_PTR CALLBACK Identify_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp);

// Module-wide flags of the identification dialog.
using IdentifyModuleState = SelectionDialogFlags;
IdentifyModuleState& IdentifyModule();

// The first list in the caller's list mode; returns the end code to raise
// (-8 no medium, -4 token PINs used up), 0 for none.
int SetUpIdentifyMedium(HWND dialog, SelectUserCertState* s);

// The OK path: true when the dialog ended (the end code in *end).
bool ConfirmIdentify(HWND dialog, SelectUserCertState* s, int* end);
// The find path's continuation: the record found holds the random value.
bool ConfirmIdentifyFound(HWND dialog, SelectUserCertState* s, const char* password, int* end);

}  // namespace nimui
