// The renewal and revocation certificate selection dialogs: one procedure
// over a table of what differs between the two, the first medium and list
// they open on, and the OK path that fetches the chosen key.
#pragma once
#include <SelectUserCertState.h>
#include <plat/base.h>

#include "selection_dialog.h"

namespace nimui {

// What the renewal and the revocation dialog do differently; everything else
// is shared. One row each, with the behaviour it keeps.
struct RenewRevokeKind {
  // The dialog kind the shared location operations get (4 renew, 5 revoke).
  int dialogKind;
  // The end code of used-up USB-token PIN tries (renew -7, revoke -3).
  int pinTriesUsedUp;
  // Window title and first status line text.
  int title, status;
  // Renewal offers the phone: bits 0x6000 enable 3171/3172, the phone menu
  // is built, item 1193 sets the server address, OK on 3172 runs the phone
  // menu. Revocation's phone buttons have no command and no menu.
  bool phone;
  // Start locations that become the hard disk when every location is offered
  // (bit per location): renew 4, 5, 6, 7, 9, 10; revoke 4, 5, 6, 7.
  unsigned offerAllToHardDisk;
  // Renewal hands its provider preset to the CSP choice; revocation none.
  bool cspPreset;
  // Captions of the no-drive box (20014) and the no-memory box (20016).
  int noDriveCaption, noMemoryCaption;
  // A refused USB-token PIN below the limit empties the field; revocation
  // also gives it the focus.
  bool focusPinFieldOnRetry;
  // On close renewal releases secure keystroke only when the kept vendor
  // option still reports it available; revocation does not ask.
  bool destroyChecksVendorOption;
  // Location menus destroyed after the run: renewal three, revocation two.
  int menusDestroyed;
};

extern const RenewRevokeKind kRenewKind;
extern const RenewRevokeKind kRevokeKind;

// The flags each of the two dialogs keeps for the life of the process.
using RenewRevokeFlags = SelectionDialogFlags;
RenewRevokeFlags& FlagsOf(const RenewRevokeKind& kind);
SelectUserCertState* StateOf(const RenewRevokeKind& kind);

INT_PTR CALLBACK Renew_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp);
INT_PTR CALLBACK Revoke_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp);

// The location offer, its corrections and the first list in the caller's
// list mode; returns the end code to raise (-8, the PIN end code, IDOK for
// the mobile signing service) or 0.
int SetUpRenewRevokeMedium(HWND dialog, SelectUserCertState* s, const RenewRevokeKind& kind);

// The OK path: true when the dialog is to end (the end code in *end).
bool ConfirmRenewRevoke(HWND dialog, SelectUserCertState* s, const RenewRevokeKind& kind, int* end);

// The arguments both exports share.
struct RenewRevokeArgs {
  WORD language = 0;
  HWND owner = 0;
  const char* caList = nullptr;
  const char* subject = nullptr;
  const char* issuer = nullptr;
  const char* certSerial = nullptr;
  int listMode = 0;
  int limitPassword = 0;
  int limitPin = 0;
  void* viewerPointer = nullptr;
  const char* bannerPath = nullptr;
  CertKeyDerData** out = nullptr;
  int* location = nullptr;
  int caType = 0;
  char* pinOut = nullptr;
  char* cspName = nullptr;
  char* driveOut = nullptr;
  int locationOptions = 0;
  KTO_PKCS11_CTX* pkcs11Ctx = nullptr;
  const char* providerList = nullptr;
  const char* cspPreset = nullptr;
  int phoneMenuOrder = 0;
};
int SelectCertRenewRevoke(const RenewRevokeKind& kind, const RenewRevokeArgs& a);

}  // namespace nimui
