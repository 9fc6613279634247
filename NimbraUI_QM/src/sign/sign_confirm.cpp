// The signing dialog's confirmation: the password or PIN, the key fetch from
// the current medium, the random value, the cache, and wrong passwords.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoration.h"
#include "disk_fetch.h"
#include "frame.h"
#include "list_views.h"
#include "selection_dialog.h"
#include "sign_dialog.h"
#include "sign_html.h"
#include "dialog_helpers.h"

namespace nimui {
namespace {


void SignConfirmError(HWND dialog, const char* text) {
  MessageBoxA(dialog, text, UiText(1216).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL);
}

// The random value inside a stored encrypted signing key, opened on a wiping
// copy with the password; a key that does not open leaves no value.
void RandomFromStoredKey(CertKeyDerData* record, const unsigned char* key, int keyLength, const char* password) {
  constexpr int kKeyBuffer = 2048;
  if (!record || !key || keyLength <= 0 || keyLength > kKeyBuffer || !password) return;
  plat::SecureBytes copy(kKeyBuffer);
  std::memcpy(copy.data(), key, size_t(keyLength));
  int32_t length = keyLength;
  tarvok::OwnedBin random;
  if (OpenStoredKey(copy.data(), &length, password, random.get()) && random.get()->length > 0)
    StoreRecordRandom(record, random.get()->data, int(random.get()->length));
}

bool HasIdAttribute(const char* dn) {
  char* id = ZRQV_GetRDNField(dn, "id", 1);
  const bool has = id != nullptr;
  ZRQV_Free(id);
  return has;
}

// The hard disk's random value from the stored entry, re-read by its layout:
// a negative answer of the re-read fails the confirmation.
int RandomFromHard(CertKeyDerData* record, int fetched, const char* password, char (&text)[1024]) {
  CertKeyDerData* stored = nullptr;
  int code = 0, rc = 0;
  if (fetched >= 1) {
    const int caType = ZRQV_GetIssuerCAType(record->szIssuerDN, record->pCert, record->nCertLen, record->nHardCertType);
    rc = ZRQV_GetCertKeyDerDataFromHardEx(&caType, record->szSubjectDN, record->wszSubjectDN, record->nHardCertType,
                                          &stored, &code, text);
  } else if (!HasIdAttribute(record->szSubjectDN)) {
    rc = ZRQV_GetCertKeyDerDataFromHard_PRI(record->szSubjectDN, &stored, &code, text);
  } else {
    return 0;
  }
  if (rc >= 0 && stored) RandomFromStoredKey(record, stored->pKey, stored->nKeyLen, password);
  ZRQV_FreeCertKeyDerData(stored);
  return rc < 0 ? rc : 0;
}

// The index of the row's entry in a list of kind listKind; by the record's
// DNs only for a row that names no entry.
int EntryIndex(const ListEntry& entry, int listKind, int byDn) {
  if (entry.listKind == 0) return byDn;
  return entry.listKind == listKind ? entry.index : -1;
}

void RandomFromFile(SelectUserCertState* s, CertKeyDerData* record, int fetched, const char* password,
                    const ListEntry& entry) {
  const bool first = entry.listKind ? entry.listKind == kRowFromList : fetched >= 1;
  FileCertList* l = first ? s->item.fcl : !HasIdAttribute(record->szSubjectDN) ? s->item.fpcl : nullptr;
  if (!l || !l->ppKeyArr) return;
  const int i = EntryIndex(entry, l == s->item.fcl ? kRowFromList : kRowFromPrivateList,
                           entry.listKind ? -1 : GetMatchedListIndex_FILE(l, record->szSubjectDN, record->szIssuerDN));
  if (i >= 0 && i < l->nCount) RandomFromStoredKey(record, l->ppKeyArr[i], l->pKeyLen[i], password);
}

// The random value of a device entry's stored key (USB tokens and phones).
template <class DeviceList>
void RandomFromDeviceKey(DeviceList* l, int capacity, int index, CertKeyDerData* record, const char* password) {
  if (index < 0 || index >= std::min<int>(l->nCount, capacity)) return;
  RandomFromStoredKey(record, l->keyDER[index], std::min<int>(l->nKeyLen[index], 2048), password);
}

void RandomFromCard(SelectUserCertState* s, CertKeyDerData* record, const ListEntry& entry) {
  SmartCardCertList* l = s->item.sccl;
  if (!l) return;
  const int i = EntryIndex(entry, kRowFromList,
                           entry.listKind ? -1 : GetMatchedListIndex_ICCARD(l, record->szSubjectDN, record->szIssuerDN));
  // The card keeps the key's 20-byte random value in the entry's extra block.
  if (i >= 0 && i < std::min<int>(l->nCount, 12) && l->nExtraLen[i] > 0) StoreRecordRandom(record, l->extraDER[i], 20);
}

void RandomFromPkcs11(SelectUserCertState* s, CertKeyDerData* record) {
  unsigned char* value = nullptr;
  int length = 0, code = 0;
  char text[1024] = "";
  ZRQV_GetRandomFromPKCS11(s->pkcs11Ctx, record->pSignKeyId, record->nSignKeyIdLen, &value, &length, &code, text);
  if (value && length > 0) StoreRecordRandom(record, value, length);
  if (value) KTO_MemFree(value);
}

// The CSP's random value, read whatever needRandom says. False when the
// elevated server could not be started.
// Below high integrity the key lives in the elevated CSP server's container
// that the listing opened: the value is read through that connection, which
// stays for the signature the caller makes next (a new one would hold no
// container). Only when there is none is one started, and it stays as well.
bool RandomFromCsp(HWND dialog, CertKeyDerData* record) {
  unsigned char* value = nullptr;
  int length = 0;
  if (CheckVista(1) == 1) {
    if (!GetpICSPSvr() && CSPVistaSvrInitialize() != 0) {
      SignConfirmError(dialog, UiText(20359).c_str());
      return false;
    }
    CSP_GetRandomNum4Vista(20, &value, &length);
  } else {
    CSP_GetRandomNum(HCRYPTKEY(uintptr_t(record->hSignKey)), &value, &length);
  }
  if (value && length > 0) StoreRecordRandom(record, value, std::min(length, 20));
  if (value) KTO_cleanse(value, size_t(std::max(length, 0)));
  KTO_free(value);
  return true;
}

}  // namespace

bool ConfirmSign(HWND dialog, SelectUserCertState* s, int* end) {
  *end = 0;
  HWND list = GetDlgItem(dialog, kCertListId);
  char user[128] = "", issuerCN[128] = "", storeType[128] = "", dn[1024] = "";
  const int row = GetListViewSelectedItem(list, nullptr, user, nullptr, nullptr, issuerCN, dn, storeType, sizeof dn);
  if (row == -1) return Notice(dialog, 20124), false;
  if (row < 0) return Notice(dialog, 20019), false;

  SignModuleState& m = SignModule();
  const int loc = s->certLocation;
  plat::SecretBuffer<128> pwd;
  const char* password = nullptr;
  if (s->dialogKind == 16) {
    password = nullptr;
  } else if (!IsWindowEnabled(GetDlgItem(dialog, kSelectionPassword)) && s->givenPassword && *s->givenPassword) {
    password = s->givenPassword;
  } else if (loc == 8 || loc == 12) {
    password = nullptr;
  } else {
    HWND field = GetDlgItem(dialog, kSelectionPassword);
    ReadSelectionPassword(dialog, m, pwd);
    password = pwd.data();
    if (pwd.empty() && loc != 3) {
      Notice(dialog, 20125);
      if (s->focusPassword) SetFocus(field);
      RestartSelectionKeyStroke(dialog, SignModule());
      return false;
    }
  }

  CertKeyDerData** out = s->ppCertKeyDerData;
  const int keyOption = s->dialogKind == 16 || s->dialogKind == 32 ? 4 : 2;
  int code = 0, result = -1;
  char text[1024] = "";
  // The fetch and the random value's re-read take the row's own entry,
  // found again and checked now: an old certificate and its renewal show
  // the same texts.
  const ListEntry entry = ListEntryOf(list, row);
  const EntryPin pin(entry);
  switch (loc) {
    case 0:
      result = GetCertKeyDerData_HARDEx(user, issuerCN, dn, storeType, keyOption, password, s->item.hcl,
                                        s->item.hcnnl, s->item.hpcl, s->item.hocl, out, &code, text);
      break;
    case 1:
      result = GetCertKeyDerData_FILE(user, issuerCN, dn, password, keyOption, s->item.fcl, s->item.fcpl,
                                      s->item.fpcl, out, &code, text);
      break;
    case 2: result = GetCertKeyDerData_ICCARD(user, issuerCN, dn, password, s->item.sccl, out, &code, text); break;
    case 3: result = GetCertKeyDerData_CSP(user, issuerCN, dn, s->item.cspl, out, &code, text); break;
    case 5: case 6: case 7:
      result = GetCertKeyDerData_USBToken(user, issuerCN, dn, password, &s->usbTokenList, out, &code, text);
      break;
    case 8: case 12:
      if (s->dialogKind != 16 && ZRQV_LoginPKCS11(s->pkcs11Ctx, dialog, &code, text) != 0) {
        if (s->pkcs11Ctx) plat::Wipe(s->pkcs11Ctx->szPin, sizeof s->pkcs11Ctx->szPin);
        if (*text) SignConfirmError(dialog, text);
        return false;
      }
      result = GetCertKeyDerData_PKCS11(user, issuerCN, dn, nullptr, &s->pkcs11List, out, &code, text);
      break;
    case 9: result = GetCertKeyDerData_MobilePhone(user, issuerCN, dn, password, &s->phoneList, out, &code, text); break;
    default: break;
  }

  CertKeyDerData* record = out ? *out : nullptr;
  if (result < 0) {
    pwd.Wipe();
    if (record) plat::Wipe(record->szPassword, sizeof record->szPassword);
    SignConfirmError(dialog, text);
    if (result != -2) return false;
    if (++s->certPasswordFailCount >= s->limitCertPassword) {
      FreeLocationBitmaps(&s->buttonImages);
      *end = -2;
      return true;
    }
    SetDlgItemTextA(dialog, kSelectionPassword, "");
    if (s->focusPassword) SetFocus(GetDlgItem(dialog, kSelectionPassword));
    RestartSelectionKeyStroke(dialog, SignModule());
    return false;
  }

  // The shown content must still be what was read at the start before
  // anything is cached or handed back.
  if (HtmlBodyChanged()) {
    pwd.Wipe();
    if (record) ZRQV_FreeCertKeyDerData(record);
    if (out) *out = nullptr;
    FreeLocationBitmaps(&s->buttonImages);
    *end = -4;
    return true;
  }
  if (record) {
    if (loc == 3 && !RandomFromCsp(dialog, record)) {
      // The dialog stays: the record goes now, or the next OK's fetch would
      // drop it with its key handles still held.
      ZRQV_FreeCertKeyDerData(record);
      *out = nullptr;
      pwd.Wipe();
      return false;
    }
    if (s->needRandom == 1) {
      switch (loc) {
        case 0:
          if (RandomFromHard(record, result, password, text) < 0) {
            // The re-read failed: the fetched record goes, as on a failed fetch.
            ZRQV_FreeCertKeyDerData(record);
            *out = nullptr;
            pwd.Wipe();
            SignConfirmError(dialog, text);
            return false;
          }
          break;
        case 1: RandomFromFile(s, record, result, password, entry); break;
        case 2: RandomFromCard(s, record, entry); break;
        case 5: case 6: case 7:
          RandomFromDeviceKey(&s->usbTokenList, 4,
                              EntryIndex(entry, kRowFromList,
                                         entry.listKind ? -1
                                                        : GetMatchedListIndex_USBTOKEN(&s->usbTokenList,
                                                                                       record->szSubjectDN,
                                                                                       record->szIssuerDN)),
                              record, password);
          break;
        case 8: case 12: RandomFromPkcs11(s, record); break;
        case 9:
          RandomFromDeviceKey(&s->phoneList, 4,
                              EntryIndex(entry, kRowFromList,
                                         entry.listKind ? -1
                                                        : GetMatchedListIndex_MobilePhone(&s->phoneList,
                                                                                          record->szSubjectDN,
                                                                                          record->szIssuerDN)),
                              record, password);
          break;
        default: break;
      }
    }
  }

  if ((s->opOption & SECOPT_SIGN_CACHE_CERT) && IsSecOptAppliedCertLocation(s->cacheLocationMask, loc) &&
      !(loc == 8 && s->dialogKind == 16) && record) {
    if (password) plat::FillField(std::span(record->szPassword), password, plat::Overflow::Cut);
    SetCacheInfoPID(s, record->szSubjectDN, record->szIssuerDN, 1, s->pidFlag);
  }
  pwd.Wipe();
  if (record) plat::Wipe(record->szPassword, sizeof record->szPassword);
  FreeLocationBitmaps(&s->buttonImages);
  *end = IDOK;
  return true;
}

}  // namespace nimui
