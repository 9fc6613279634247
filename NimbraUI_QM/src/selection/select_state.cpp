/*
 * Holds the state blocks of the selection dialogs and releases what they own.
 * FreeSelectUserCertLists runs FreeLocationLists, then drops the HTML copy. Neither closes the CSP
 * handles kept in cspl, so CertKeyDataFree_CSP has to run while that list still exists.
 */
#include "select_state.h"

#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <plat/secure.h>

#include <cstdlib>
#include <cstring>

#include "zrqv_log.h"

namespace nimui {

SelectUserCertState sucSign;
SelectUserCertState sucIdentify;
SelectUserCertState sucLogOn;
SelectUserCertState sucRecover;
SelectUserCertState sucRenew;
SelectUserCertState sucRevoke;

namespace {

// List must be the in-block type itself: sizeof then covers the whole object, while for a pointer
// it would cover just the pointer.
template <class List>
void WipeInBlock(List& list) {
  plat::Wipe(&list, sizeof(List));
}

}  // namespace

// Each pointer goes null right after its free, so a location switch followed by the dialog's end
// frees nothing twice.
void FreeLocationLists(SelectUserCertState* state) {
  if (!state) return;
  SelectUserCertLists& item = state->item;
  ZRQV_FreeHardCertDNList(item.hcl);
  item.hcl = nullptr;
  ZRQV_FreeHardCertDNList(item.hpcl);
  item.hpcl = nullptr;
  ZRQV_FreeHardCertDNList(item.hocl);
  item.hocl = nullptr;
  ZRQV_FreeFileCertList(item.fcl);
  item.fcl = nullptr;
  ZRQV_FreeFileCertList(item.fpcl);
  item.fpcl = nullptr;
  ZRQV30_FreeHardCertNickNameList(item.hcnnl);
  item.hcnnl = nullptr;
  ZRQV_FreeFileCertPEMList(item.fcpl);
  item.fcpl = nullptr;

  WipeAndFreeList(item.sccl);
  WipeAndFreeList(item.cspl);
  WipeAndFreeList(item.vscl);

  WipeInBlock(state->usbTokenList);
  WipeInBlock(state->pkcs11List);
  WipeInBlock(state->phoneList);
}

void FreeSelectUserCertLists(SelectUserCertState* state) {
  if (!state) return;
  FreeLocationLists(state);
  if (state->htmlBodyCopy) {
    plat::WipeText(state->htmlBodyCopy);
    std::free(state->htmlBodyCopy);
    state->htmlBodyCopy = nullptr;
  }
  ZRQV_LOG(ZRQV_TRACE, "[FreeSelectUserCertLists] lists released");
}

}  // namespace nimui

// The count is held to 0..12: nCount 15 closes twelve entries, -1 none. Zeroed handles make a
// second call skip them.
int CertKeyDataFree_CSP(CSPDNList* list, int, int) {
  if (!list) return 0;
  int count = list->nCount;
  if (count < 0) count = 0;
  if (count > 12) count = 12;
  for (int i = 0; i < count; ++i) {
    if (list->hSignKey[i]) CSP_DestroyKey(list->hSignKey[i]);
    list->hSignKey[i] = 0;
    if (list->hSignProv[i]) CSP_ReleaseCSP(list->hSignProv[i]);
    list->hSignProv[i] = 0;
    if (list->hKmKey[i]) CSP_DestroyKey(list->hKmKey[i]);
    list->hKmKey[i] = 0;
    if (list->hKmProv[i]) CSP_ReleaseCSP(list->hKmProv[i]);
    list->hKmProv[i] = 0;
  }
  return 0;
}
