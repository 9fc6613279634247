// The signing certificate selection dialog: its procedure, the first medium
// and list it opens on, and the confirmation that fetches the chosen key.
#pragma once
#include <SelectUserCertState.h>
#include <plat/base.h>

#include "selection_dialog.h"

namespace nimui {

INT_PTR CALLBACK Sign_DlgProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp);

// Module-wide flags of the signing dialogs; they outlive a call, so they hold
// no secret (a token's PIN stays in the state block's list, wiped with it).
using SignModuleState = SelectionDialogFlags;
SignModuleState& SignModule();

// 1 when one of at most 20 comma-separated tokens of the first 1,023
// characters of list equals serial without regard to case.
int CheckCertSerial(const char* serial, const char* list);

// The serial test of an entry's key-management certificate: medium (a
// CertLocation), list kind (1 the medium's first list, 2 its private list)
// and index; 1 when its serial is in certSerial, 0 otherwise or unreadable.
int CheckCertSerialOfEntry(const SelectUserCertState* s, int medium, int listKind, int index);

// Available media from the option bits and the first list (end code -8 posted
// when no medium is left); returns the end code to raise, 0 for none.
int SetUpFirstMedium(HWND dialog, SelectUserCertState* s);

// The confirmation: 1 when the dialog ended (the end code in *end).
bool ConfirmSign(HWND dialog, SelectUserCertState* s, int* end);

// The whole run of one signing dialog over sucSign (plain or HTML).
int SelectCertSign(WORD language, HWND owner, const char* caList, const char* subject, const char* issuer,
                   const char* certSerial, int listMode, int needRandom, int limitPassword, int limitPin,
                   void* viewerOption, const char* dsIp, const char* bannerPath, char* cspName,
                   CertKeyDerData** out, char* filePath, int* location, int dialogKind, const char* givenPassword,
                   int locationOptions, char* icCard1, const char* icCard2, const char* xaddr,
                   KTO_PKCS11_CTX* pkcs11Ctx, const void* optionBlock, const char* providerList2,
                   const char* providerList1, int pidFlag, const char* mobiSignData, int focusPassword,
                   int mobiSignMode, int phoneMenuOrder);

// The removable-disk FilePath prefixes: "TarvokCA;" empties it, "ZRCA;" keeps what follows.
void ApplyFilePathPrefix(char* filePath);

}  // namespace nimui
