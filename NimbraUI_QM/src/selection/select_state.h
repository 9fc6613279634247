// The selection dialogs' state blocks: one static instance per dialog family,
// and the functions that release what a block owns.
#pragma once
#include <SelectUserCertState.h>
#include <plat/secure.h>

#include <cstdlib>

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
// The same for the lists alone, as a location switch releases them: the copy
// of the shown body stays for the phone relay until the dialog ends.
void FreeLocationLists(SelectUserCertState* state);
// A list the dialogs or the certificate manager allocated (calloc): wiped over
// its own size, since card and token lists carry keys and PINs, then freed;
// the pointer becomes null.
template <class List>
void WipeAndFreeList(List*& list) {
  if (!list) return;
  plat::Wipe(list, sizeof(List));
  std::free(list);
  list = nullptr;
}

}  // namespace nimui

// Destroys the CSP key and provider handles of every listed entry and sets them
// to 0. Always 0.
int CertKeyDataFree_CSP(CSPDNList* list, int, int);
