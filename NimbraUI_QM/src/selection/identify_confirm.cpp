// The identification dialog's OK path: the password, the fetch of the chosen
// certificate with the input of the VID check (the stored key or the raw
// random value), the identity-number prompt and the VID check itself.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/bin.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "decoration.h"
#include "frame.h"
#include "identify_dialog.h"
#include "list_views.h"
#include "selection_dialog.h"
#include "dialog_helpers.h"

namespace nimui {
namespace {

// Turns the row chosen in the identification dialog, or a record already found, into a checked
// certificate record. ConfirmIdentify reads the password, fetches the record into
// *s->ppCertKeyDerData and picks the check input for the medium; ConfirmIdentifyFound starts from
// a record that is already there. Both end in Check, which settles the identity number, calls
// ZRQV_IdenfityVID and leaves the random value in s->r4vidOut for the code that ran the dialog. A
// failed fetch or check frees the record, so that the next attempt starts without one.
constexpr int kRandomLength = 20;
// Check adds one for the terminator to this length, so passwordOut must have room for 128 bytes.
constexpr size_t kPasswordOutMax = 127;

// Errors of the fetch and the check stand in a system-modal box of their own.
void Error(const char* text) { MessageBoxA(0, text, UiText(1216).c_str(), MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL); }

// Accepts a null slot as well as an empty one and leaves the slot null, so two calls in a row free
// the record once.
void FreeRecord(SelectUserCertState* s) {
  if (!s->ppCertKeyDerData || !*s->ppCertKeyDerData) return;
  ZRQV_FreeCertKeyDerData(*s->ppCertKeyDerData);
  *s->ppCertKeyDerData = nullptr;
}

// Takes pointer and length by reference so that both are cleared together; a second call then
// finds null and 0. The bytes are wiped before ZRQV_Free because they are out of reach afterwards.
void WipeAndFree(unsigned char*& data, int32_t& length) {
  if (data && length > 0) plat::Wipe(data, size_t(length));
  ZRQV_Free(data);
  data = nullptr;
  length = 0;
}

// The check input: a copy the dialog owns and wipes.
using CheckInput = plat::SecureBytes;

// Null data or a length of 0 or less gives an empty input, which Check passes on as a null pointer
// with length 0.
CheckInput IdentifyConfirmCopy(const unsigned char* data, int length) {
  if (!data || length <= 0) return {};
  return CheckInput(data, data + length);
}

// The hard disk's record read again without password: the caller and the
// check get the key as stored.
int RereadHard(SelectUserCertState* s, int caTypeResult, int* code, char* text) {
  // The old record stays alive until the second read is done, since its DNs, certificate and type
  // are the arguments of that read. The slot is already null meanwhile, so a failure leaves no
  // record in it.
  CertKeyDerData* first = *s->ppCertKeyDerData;
  *s->ppCertKeyDerData = nullptr;
  CertKeyDerData* again = nullptr;
  int rc = -1;
  // A positive result of the first fetch leads to the read by CA type; 0 leads to the _PRI read,
  // which needs the subject DN alone.
  if (caTypeResult > 0) {
    int caType = ZRQV_GetIssuerCAType(first->szIssuerDN, first->pCert, first->nCertLen, first->nHardCertType);
    rc = ZRQV_GetCertKeyDerDataFromHardEx(&caType, first->szSubjectDN, first->wszSubjectDN, first->nHardCertType,
                                          &again, code, text);
  } else {
    rc = ZRQV_GetCertKeyDerDataFromHard_PRI(first->szSubjectDN, &again, code, text);
  }
  ZRQV_FreeCertKeyDerData(first);
  if (rc != 0) {
    ZRQV_FreeCertKeyDerData(again);
    return -1;
  }
  *s->ppCertKeyDerData = again;
  return 0;
}

// The index of the row's entry in a list of kind listKind; by the record's
// DNs (byDn) only for a row that names no entry.
template <class ByDn>
int RowIndex(const ListEntry& entry, int listKind, ByDn byDn) {
  // A row from another list gives -1 and no DN search: when kRowFromList is asked for, a row of
  // kRowFromPrivateList with index 2 gives -1, not 2. The search comes as a callable so that it
  // runs only for listKind 0.
  if (entry.listKind == 0) return byDn();
  return entry.listKind == listKind ? entry.index : -1;
}

CheckInput FromFileList(const FileCertList* l, int listKind, const CertKeyDerData* r, const ListEntry& entry) {
  const int i = RowIndex(entry, listKind, [&] {
    return GetMatchedListIndex_FILE(const_cast<FileCertList*>(l), r->szSubjectDN, r->szIssuerDN);
  });
  // ppKeyArr and pKeyLen run in parallel, so one index, checked against nCount, serves both. A
  // negative index means no match and gives an empty input.
  if (!l || i < 0 || i >= l->nCount || !l->ppKeyArr) return {};
  return IdentifyConfirmCopy(l->ppKeyArr[i], l->pKeyLen[i]);
}

CheckInput FromCard(SmartCardCertList* l, const CertKeyDerData* r, const ListEntry& entry) {
  const int i = l ? RowIndex(entry, kRowFromList, [&] { return GetMatchedListIndex_ICCARD(l, r->szSubjectDN, r->szIssuerDN); })
                  : -1;
  // Entries 0 to 11 are accepted. A negative index, which also stands for a missing list, or an
  // entry without extra data gives an empty input.
  if (i < 0 || i >= 12 || l->nExtraLen[i] == 0) return {};
  return IdentifyConfirmCopy(l->extraDER[i], kRandomLength);
}

CheckInput FromCsp(const CertKeyDerData* r) {
  unsigned char* value = nullptr;
  int length = 0;
  // The return value is not looked at: a null value or a length of 0 simply becomes an empty
  // input. The buffer is copied, wiped and then released with std::free, whereas the PKCS#11 value
  // below goes back through KTO_MemFree.
  CSP_GetRandomNum(HCRYPTKEY(uintptr_t(r->hSignKey)), &value, &length);
  CheckInput input = IdentifyConfirmCopy(value, length);
  if (value && length > 0) plat::Wipe(value, size_t(length));
  std::free(value);
  return input;
}

CheckInput FromPkcs11(SelectUserCertState* s, const CertKeyDerData* r) {
  unsigned char* value = nullptr;
  int length = 0, code = 0;
  char text[1024] = "";
  // The key id comes from the fetched record, so this can run only after the fetch. The error code
  // and text are dropped; without a value the VID check runs on an empty input and decides the
  // outcome.
  ZRQV_GetRandomFromPKCS11(s->pkcs11Ctx, r->pSignKeyId, r->nSignKeyIdLen, &value, &length, &code, text);
  CheckInput input = IdentifyConfirmCopy(value, length);
  if (value && length > 0) plat::Wipe(value, size_t(length));
  if (value) KTO_MemFree(value);
  return input;
}

// One body for the USB-token and phone lists, which share the field names keyDER and nKeyLen. The
// bound is the array's own size, so both -1 from RowIndex and an index past the end give an empty
// input.
template <class L>
CheckInput FromKeyList(L* l, int index) {
  if (index < 0 || index >= int(std::size(l->keyDER))) return {};
  return IdentifyConfirmCopy(l->keyDER[index], l->nKeyLen[index]);
}

// Steps 5 to 7 of the OK path: identity number, VID check, result.
bool Check(HWND dialog, SelectUserCertState* s, const CheckInput& input, plat::SecretBuffer<128>& pwd, int* end) {
  // There are three cases: skipIdNumber blanks the number, a number already present is used as it
  // stands, and only an empty one is prompted for.
  if (s->skipIdNumber) {
    plat::Wipe(s->idNumber, sizeof s->idNumber);
  } else if (!s->idNumber[0]) {
    // The key protection works on the password field, so it is released while the prompt is open
    // and set up on that field again afterwards, also when the prompt was cancelled.
    const bool protectedField = SelectionKeyStrokeActive(IdentifyModule());
    if (protectedField) ReleaseSecKeyStroke();
    const int typed = ZRGUI_Get_IDNum(ZRQV_GetLanguage(), dialog, s->idNumber, sizeof s->idNumber);
    if (protectedField) InitSecKeyStroke(dialog, 1, kSelectionPassword);
    if (!typed) {
      WipeAndFree(s->r4vidOut, s->r4vidOutLen);
      FreeRecord(s);
      return false;
    }
  }
  CertKeyDerData* record = *s->ppCertKeyDerData;
  if (s->passwordOut) plat::FillField(std::span(s->passwordOut, kPasswordOutMax + 1), pwd.data(), plat::Overflow::Cut);
  void* random = nullptr;
  void* vid = nullptr;
  int randomLength = 0, vidLength = 0;
  // Cleared first so that the error box below cannot show the text of an earlier attempt.
  s->errorCode = 0;
  s->errorText[0] = 0;
  const int rc = ZRQV_IdenfityVID(ZRQV_GetLanguage(), s->certLocation, record->pCert, record->nCertLen,
                                  input.empty() ? nullptr : input.data(), int(input.size()), pwd.data(), s->idNumber,
                                  &random, &randomLength, &vid, &vidLength, s->vidName, &s->errorCode, s->errorText);
  pwd.Wipe();
  s->r4vidOut = static_cast<unsigned char*>(random);
  // A null pointer gets length 0 whatever the call wrote, so that pointer and length agree.
  s->r4vidOutLen = random ? randomLength : 0;
  s->vidOutput = static_cast<unsigned char*>(vid);
  s->vidOutputLen = vid ? vidLength : 0;
  // Only the random value goes on to the caller; the VID is wiped and freed at once, on success as
  // on failure.
  WipeAndFree(s->vidOutput, s->vidOutputLen);
  if (rc >= 0) {
    FreeLocationBitmaps(&s->buttonImages);
    *end = IDOK;
    return true;
  }
  WipeAndFree(s->r4vidOut, s->r4vidOutLen);
  FreeRecord(s);
  Error(s->errorText);
  // The number is asked again at the next OK.
  plat::Wipe(s->idNumber, sizeof s->idNumber);
  if (IdentifyModule().savedKeyStrokeOption == 4) {
    RestartSelectionKeyStroke(dialog, IdentifyModule());
    SetDlgItemTextA(dialog, kSelectionPassword, "");
  }
  return false;
}

}  // namespace

// True comes from two places: a successful Check, with IDOK, and the last allowed wrong password,
// with -2. The other returns leave the dialog open.
bool ConfirmIdentify(HWND dialog, SelectUserCertState* s, int* end) {
  *end = 0;
  HWND list = GetDlgItem(dialog, kCertListId);
  char user[128] = "", issuerCN[128] = "", storeType[128] = "", dn[1024] = "";
  const int row = GetListViewSelectedItem(list, nullptr, user, nullptr, nullptr, issuerCN, dn, storeType, sizeof dn);
  if (row == -1) return Notice(dialog, 20124), false;
  if (row < 0) return Notice(dialog, 20019), false;
  const int loc = s->certLocation;
  if (loc == 4) return Error(UiText(20022).c_str()), false;

  IdentifyModuleState& m = IdentifyModule();
  plat::SecretBuffer<128> pwd;
  // Locations 8 and 12 take no password here, as they log in through ZRQV_LoginPKCS11 further
  // down. Location 3 may go on with an empty one, because its fetch has no password argument.
  if (loc != 8 && loc != 12) {
    ReadSelectionPassword(dialog, m, pwd);
    if (pwd.empty() && loc != 3) {
      Notice(dialog, 20125);
      RestartSelectionKeyStroke(dialog, IdentifyModule());
      return false;
    }
  }

  // A record left from an earlier attempt is not handed out twice.
  FreeRecord(s);
  CertKeyDerData** out = s->ppCertKeyDerData;
  int code = 0, result = -1;
  char text[1024] = "";
  // The fetch and the random value take the row's own entry.
  const ListEntry entry = ListEntryOf(list, row);
  // Stays in scope until the function returns, so it covers the fetch and the later lookup of the
  // check input.
  const EntryPin pin(entry);
  switch (loc) {
    case 0:
      result = GetCertKeyDerData_HARDEx(user, issuerCN, dn, storeType, 2, pwd.data(), s->item.hcl, nullptr,
                                        s->item.hpcl, nullptr, out, &code, text);
      // A result of 0 or more means fetched, and its value picks the store for the second read. A
      // failed second read becomes -1, an error that does not count as a wrong password.
      if (result >= 0 && RereadHard(s, result, &code, text) != 0) result = -1;
      break;
    case 1:
      result = GetCertKeyDerData_FILE(user, issuerCN, dn, pwd.data(), 2, s->item.fcl, nullptr, s->item.fpcl, out, &code,
                                      text);
      break;
    case 2: result = GetCertKeyDerData_ICCARD(user, issuerCN, dn, pwd.data(), s->item.sccl, out, &code, text); break;
    case 3: result = GetCertKeyDerData_CSP(user, issuerCN, dn, s->item.cspl, out, &code, text); break;
    case 5: case 6: case 7:
      result = GetCertKeyDerData_USBToken(user, issuerCN, dn, pwd.data(), &s->usbTokenList, out, &code, text);
      break;
    case 8: case 12:
      if (ZRQV_LoginPKCS11(s->pkcs11Ctx, dialog, &code, text) != 0) {
        // A failed log-in leaves no PIN in the context. A box follows only if the call gave a
        // text.
        if (s->pkcs11Ctx) plat::Wipe(s->pkcs11Ctx->szPin, sizeof s->pkcs11Ctx->szPin);
        if (*text) Error(text);
        return false;
      }
      result = GetCertKeyDerData_PKCS11(user, issuerCN, dn, nullptr, &s->pkcs11List, out, &code, text);
      break;
    case 9:
      result = GetCertKeyDerData_MobilePhone(user, issuerCN, dn, pwd.data(), &s->phoneList, out, &code, text);
      break;
    default: break;
  }
  CertKeyDerData* record = out ? *out : nullptr;
  if (result < 0 || !record) {
    pwd.Wipe();
    WipeAndFree(s->r4vidOut, s->r4vidOutLen);
    FreeRecord(s);
    Error(text);
    if (result != -2) return false;
    // Only -2 from a fetch gets here as a wrong password. The count is raised before it is
    // compared: with a limit of 3, two failures clear the field for another try and the third ends
    // the dialog with -2.
    if (++s->certPasswordFailCount >= s->limitCertPassword) {
      FreeLocationBitmaps(&s->buttonImages);
      *end = -2;
      return true;
    }
    SetDlgItemTextA(dialog, kSelectionPassword, "");
    RestartSelectionKeyStroke(dialog, IdentifyModule());
    return false;
  }
  // Check works from pwd, so the record's copy is not needed and does not leave with the record.
  plat::Wipe(record->szPassword, sizeof record->szPassword);

  CheckInput input;
  switch (loc) {
    case 0: input = IdentifyConfirmCopy(record->pKey, record->nKeyLen); break;
    case 1:
      // The row's list kind decides between the two file lists. For a row without one the fetch
      // result decides: positive means fcl, 0 means fpcl.
      input = (entry.listKind ? entry.listKind == kRowFromList : result > 0)
                  ? FromFileList(s->item.fcl, kRowFromList, record, entry)
                  : FromFileList(s->item.fpcl, kRowFromPrivateList, record, entry);
      break;
    case 2: input = FromCard(s->item.sccl, record, entry); break;
    case 3: input = FromCsp(record); break;
    case 5: case 6: case 7:
      input = FromKeyList(&s->usbTokenList, RowIndex(entry, kRowFromList, [&] {
                            return GetMatchedListIndex_USBTOKEN(&s->usbTokenList, record->szSubjectDN,
                                                                record->szIssuerDN);
                          }));
      break;
    case 8: case 12: input = FromPkcs11(s, record); break;
    case 9:
      input = FromKeyList(&s->phoneList, RowIndex(entry, kRowFromList, [&] {
                            return GetMatchedListIndex_MobilePhone(&s->phoneList, record->szSubjectDN,
                                                                   record->szIssuerDN);
                          }));
      break;
    default: break;
  }
  return Check(dialog, s, input, pwd, end);
}

bool ConfirmIdentifyFound(HWND dialog, SelectUserCertState* s, const char* password, int* end) {
  *end = 0;
  CertKeyDerData* record = s->ppCertKeyDerData ? *s->ppCertKeyDerData : nullptr;
  if (!record) return false;
  // Set before Check, which passes it to the VID call; on IDOK it is also the location reported to
  // the caller.
  s->certLocation = 11;
  plat::SecretBuffer<128> pwd;
  if (password) plat::FillField(pwd.span(), password, plat::Overflow::Cut);
  const CheckInput input = IdentifyConfirmCopy(record->pRandom, record->nRandomLen);
  return Check(dialog, s, input, pwd, end);
}

}  // namespace nimui
