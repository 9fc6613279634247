// Location switching of the selection dialogs: one handler per medium that
// makes it current in the state, lists its acceptable certificates and fills
// the list; the menus, buttons and routing that reach them; and the message
// for a medium that is not installed.
#pragma once
#include <SelectUserCertState.h>
#include <plat/base.h>

namespace nimui {

// Dialog kinds: 1 log-on, 2 sign, 3 identify, 4 renew, 5 revoke, 6 recover
// (renewal and revocation take theirs from their table).
constexpr int kLogOnKind = 1, kSignKind = 2, kIdentifyKind = 3, kRecoverKind = 6;

int OnDlgCommandHardDisk(HWND dialog, SelectUserCertState* state, int kind);
int OnDlgCommandRemovable(HWND dialog, SelectUserCertState* state, int kind, const char* drive = nullptr);
int OnDlgCommandRemovableMenu(HWND dialog, SelectUserCertState* state, int kind);
// 0 and the drive handled for commands 11000 .. 11000 + count - 1, else -1.
int OnDlgCommandRemovableDrive(HWND dialog, int commandId, int commandParam, SelectUserCertState* state, int kind);
int OnDlgCommandICCard(HWND dialog, SelectUserCertState* state, int kind);
int OnDlgCommandCSP(HWND dialog, SelectUserCertState* state, int kind);
int OnDlgCommandUSBToken(HWND dialog, SelectUserCertState* state, int kind);
int OnDlgCommandPKCS11(HWND dialog, SelectUserCertState* state, int kind, int cloud = 0);
int OnDlgCommandMobilePhone(HWND dialog, SelectUserCertState* state, int usage);
int OnDlgCommandMPhoneMobiSign(HWND dialog, SelectUserCertState* state, int usage, CertKeyDerData** out = nullptr);

// The three location menus, built once at dialog start from the option bits.
void CreatePhoneMenu(HINSTANCE module, HWND dialog, HMENU* menu, HMENU* popup, int options, int order);
void CreateSecurityTokenMenu(HINSTANCE module, HWND dialog, HMENU* menu, HMENU* popup, int options);
void CreateStorageTokenMenu(HINSTANCE module, HWND dialog, HMENU* menu, HMENU* popup, int options);

int OnDlgCommandStorageToken(HWND dialog, SelectUserCertState* state, int kind);

// After a switch that did not happen (a medium not there, a menu put away, a
// click of no mouse): the tick goes back to the radio of the medium in force,
// whose list and status line the dialog still shows. The focus stays.
void TickMediumInForce(HWND dialog, const SelectUserCertState* state);

// Routes one WM_COMMAND of a selection dialog: the drive commands, the
// radios, icons and arrows, the menu commands, the keyboard button, and OK
// while a location radio has the focus. True when handled (*result set: 1
// when the dialog should end with OK).
bool OnLocationCommand(HWND dialog, SelectUserCertState* state, int kind, WPARAM wp, LPARAM lp, int* result);

// True when a switch that started at `failsBefore` counted the PIN failure
// that used up the token's tries; the dialog then ends with its own code.
inline bool PinTriesUsedUpBy(const SelectUserCertState* s, int failsBefore) {
  return s->pinFailCount != failsBefore && s->limitPinNum > 0 && s->pinFailCount >= s->limitPinNum;
}

}  // namespace nimui
