// The selection dialogs' state blocks: one static instance per dialog family,
// and the functions that release what a block owns.
#pragma once
#include <SelectUserCertState.h>

namespace nimui {

extern SelectUserCertState sucSign;      // signing, HTML signing and court signing
extern SelectUserCertState sucIdentify;
extern SelectUserCertState sucLogOn;
extern SelectUserCertState sucRecover;
extern SelectUserCertState sucRenew;     // renewal, court renewal included
extern SelectUserCertState sucRevoke;

// Frees (and wipes, where they may hold keys or PINs) the lists the block owns
// and the copy of the shown HTML body; the pointers become null and the
// in-block lists zero. Null is accepted.
void FreeSelectUserCertLists(SelectUserCertState* state);

}  // namespace nimui

// Destroys the CSP key and provider handles of every listed entry and sets them
// to 0. Always 0.
int CertKeyDataFree_CSP(CSPDNList* list, int, int);
