// The device fetch: finds the chosen entry again in the flat list the
// certificate manager filled, opens its key with the password where the list
// keeps it encrypted, and hands back a new record. No device input or output
// happens here; every failure after the record exists frees it.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/bin.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "device_entry.h"
#include "disk_fetch.h"
#include "record_buffers.h"

namespace nimui {
namespace {

constexpr int kNoSuchCertificate = ZRQV_ERR_NO_SUCH_CERT, kUndecodable = ZRQV_ERR_CERT_DECODE,
              kWrongPassword = ZRQV_ERR_WRONG_PASSWORD;
constexpr int kStoredForm = 9, kOpened = 10, kEncryptedForm = 2;
constexpr int kDeviceFetchRandomBuffer = 40, kListRandom = 2048, kKeyIdBuffer = 1024;
constexpr int kContainerBuffer = 1024, kCardText = 128, kVscIdentifier = 21;
constexpr char kKeyDbLabel[] = "ENCRYPTED RSA PRIVATE KEY";

// A new record, null if it could not be made; its owner frees it on every path
// but the hand-over to the caller.
OwnedCertKeyDerData NewDeviceRecord() {
  // The library allocates straight into the owner, so an early return in a fetch frees the record
  // with no cleanup code of its own.
  OwnedCertKeyDerData record;
  ZRQV_InitCertKeyDerData(CertKeyDerDataOut(record));
  return record;
}

// Releasing the owner passes the record to the caller, who must free it from then on. The result
// passed through is the issuer's CA type in every fetch here.
int HandDeviceRecord(OwnedCertKeyDerData& record, CertKeyDerData** out, int result) {
  *out = record.release();
  return result;
}

// Only reports the failure. The record itself is freed by the fetch's own OwnedCertKeyDerData when
// it returns this result.
int Fail(CertKeyDerData** out, const zrqv::ErrorOut& r, int code, int result) {
  *out = nullptr;
  r.Set(code);
  return result;
}

// Copies length bytes into a record buffer (zeroed first); false for a
// length the buffer cannot hold, which is not copied.
bool Copy(unsigned char* to, int32_t* toLen, int capacity, const unsigned char* from, int32_t length) {
  // The sign is tested before the casts to size_t, where a length of -1 would turn into a huge
  // count. On refusal neither the buffer nor its stored length is touched.
  if (!to || length < 0 || length > capacity) return false;
  std::memset(to, 0, size_t(capacity));
  // The source is read only for a positive length, so an empty value may come with a null pointer.
  if (length > 0) std::memcpy(to, from, size_t(length));
  *toLen = length;
  return true;
}

// A DN longer than its field is cut rather than refused, so the record's copy may be shorter than
// the list's.
void CopyDns(CertKeyDerData* record, const char* subjectDN, const char* issuerDN) {
  plat::FillField(std::span(record->szSubjectDN), subjectDN, plat::Overflow::Cut, plat::Tail::Zero);
  plat::FillField(std::span(record->szIssuerDN), issuerDN, plat::Overflow::Cut, plat::Tail::Zero);
}

void CopyPassword(CertKeyDerData* record, const char* password) {
  // The whole field is wiped first, so a null password leaves it blank and a short one leaves
  // nothing of a longer one behind it.
  plat::Wipe(record->szPassword, sizeof record->szPassword);
  if (password) plat::FillField(std::span(record->szPassword), password, plat::Overflow::Cut);
}

bool HasId(const char* subjectDN) {
  char* id = subjectDN && *subjectDN ? ZRQV_GetRDNField(subjectDN, "id", 1) : nullptr;
  // The answer is taken before the string is freed, since it looks at the first character.
  bool has = id && *id;
  ZRQV_Free(id);
  return has;
}

// The key-database form of a type-0 card key: wrapped as PEM and opened by the
// key database's own password check. 0, or the failing code.
int OpenKeyDbKey(CertKeyDerData* record, const unsigned char* key, int32_t keyLen, const char* password) {
  // The range check comes before the cast to uint32_t below, which would turn a negative length
  // into a large one.
  if (keyLen <= 0 || keyLen > kRecordKeyBuffer) return kUndecodable;
  KTO_BIN der{uint32_t(keyLen), const_cast<unsigned char*>(key)};
  tarvok::OwnedBin pem;
  if (KTO_BinToPem(&der, kKeyDbLabel, pem.get()) != 0 || pem.empty()) return kUndecodable;
  // The library call needs terminated text, so the PEM bytes are copied into a secure string and
  // the intermediate buffer is wiped at once.
  plat::SecureString text(reinterpret_cast<const char*>(pem.view().data()), pem.view().size());
  plat::Wipe(pem.get()->data, pem.get()->length);
  // Without a password the original DER bytes are stored, not the PEM text. The wrapping above
  // must have succeeded even then.
  if (!password) return Copy(record->pKey, &record->nKeyLen, kRecordKeyBuffer, key, keyLen) ? 0 : kUndecodable;
  KTO_BIN* opened = nullptr;
  int rc = ZRQV30_Get_Private_Key(text.c_str(), password, &opened);
  // Success needs a zero code, a returned buffer with data and a length the record can hold.
  // Anything less ends as kWrongPassword, which FetchCard turns into the result -2.
  bool ok = rc == 0 && opened && opened->data &&
            Copy(record->pKey, &record->nKeyLen, kRecordKeyBuffer, opened->data, int32_t(opened->length));
  // Runs whatever the return code was, because a buffer may have been handed over. The opened key
  // is wiped before its memory is given back.
  if (opened) {
    if (opened->data) plat::Wipe(opened->data, opened->length);
    KTO_BIN_Free(opened);
  }
  return ok ? 0 : kWrongPassword;
}

// ---- IC card and mobile phone ----

struct CardEntry {
  // The pointers borrow from the caller's list and nothing here is freed, so an entry must not
  // outlive that list.
  const char* subjectDN;
  const char* issuerDN;
  const unsigned char* cert;
  int32_t certLen;
  const unsigned char* key;
  int32_t keyLen;
  const unsigned char* kmCert;
  int32_t kmCertLen;
  const unsigned char* kmKey;
  int32_t kmKeyLen;
  // Compared with kEncryptedForm alone, and only to set the origin mark in the finished record.
  int32_t form;
  unsigned char* listRandom;  // null: the medium keeps no random value
  int32_t* listRandomLen;
  bool keyDbForm;             // IC card only
};

// Shared by the IC card and the phone. It fills a record from one entry and returns the issuer's
// CA type, -2 when the password does not open the key, or -1 for other failures. The signing key
// is handled first, so a wrong password ends the fetch before certificates and names are copied.
int FetchCard(const CardEntry& e, const char* password, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  const int caType = ZRQV_GetIssuerCAType(e.issuerDN, e.cert, e.certLen, 0);
  OwnedCertKeyDerData record = NewDeviceRecord();
  if (!record) return -1;
  // All three conditions must hold for the key-database route: CA type 0, an IC card entry and a
  // subject with an id. That route copies neither a random value nor a key-management key.
  if (caType == 0 && e.keyDbForm && HasId(e.subjectDN)) {
    if (int code = OpenKeyDbKey(record.get(), e.key, e.keyLen, password); code != 0)
      return Fail(out, r, code, code == kWrongPassword ? -2 : -1);
  } else if (password) {
    // The key is copied first and opened in place inside the record, so the list keeps its stored
    // form and can be fetched from again.
    if (!Copy(record->pKey, &record->nKeyLen, kRecordKeyBuffer, e.key, e.keyLen)) return Fail(out, r, kUndecodable, -1);
    tarvok::OwnedBin random;
    // A medium that keeps no random value passes null here, which leaves the local value empty and
    // skips the block below.
    if (!OpenStoredKey(record->pKey, &record->nKeyLen, password, e.listRandom ? random.get() : nullptr))
      return Fail(out, r, kWrongPassword, -2);
    const auto value = random.view();
    // A value longer than either buffer is not copied.
    if (!value.empty() && value.size() <= size_t(kDeviceFetchRandomBuffer) && e.listRandom) {
      // The smaller buffer sets the limit for both copies: a value of 20 bytes goes to the record
      // and to the list, one of 41 bytes to neither. Writing to the list changes the caller's
      // data.
      Copy(record->pRandom, &record->nRandomLen, kDeviceFetchRandomBuffer, value.data(), int32_t(value.size()));
      Copy(e.listRandom, e.listRandomLen, kListRandom, value.data(), int32_t(value.size()));
    }
    // The key-management key is optional. If it does not open with this password, the copy is
    // wiped and its length set to zero, and the fetch still succeeds with the signing key alone.
    if (KeyPresent(e.kmKey, e.kmKeyLen) &&
        Copy(record->pKmKey, &record->nKmKeyLen, kRecordKeyBuffer, e.kmKey, e.kmKeyLen) &&
        !OpenStoredKey(record->pKmKey, &record->nKmKeyLen, password)) {
      plat::Wipe(record->pKmKey, kRecordKeyBuffer);
      record->nKmKeyLen = 0;
    }
  } else if (!Copy(record->pKey, &record->nKeyLen, kRecordKeyBuffer, e.key, e.keyLen)) {
    // Reached without a password: the key goes out as stored, and the key-management key is not
    // copied.
    return Fail(out, r, kUndecodable, -1);
  }
  if (!Copy(record->pCert, &record->nCertLen, kRecordCertBuffer, e.cert, e.certLen))
    return Fail(out, r, kUndecodable, -1);
  // The result is ignored on purpose of the optional part: a key-management certificate that does
  // not fit leaves its field as it was, while the signing certificate above is required.
  if (e.kmCertLen > 0) Copy(record->pKmCert, &record->nKmCertLen, kRecordCertBuffer, e.kmCert, e.kmCertLen);
  CopyDns(record.get(), e.subjectDN, e.issuerDN);
  CopyPassword(record.get(), password);
  record->nOrigin = password ? kOpened : kStoredForm;
  // The marks combine as bits. An entry of form 2 fetched without a password gets 9 | 10 = 11;
  // with a password it already has 10 and stays 10.
  if (e.form == kEncryptedForm) record->nOrigin |= kOpened;
  return HandDeviceRecord(record, out, caType);
}

// The row's entry (EntryPin) when it still fits the names, else the only
// entry that fits them; negative for none or for two.
template <class List>
int FindEntry(const List* l, int capacity, const char* subjectName, const char* issuerName, const char* subjectDN,
              bool ouFallback) {
  if (!l) return -1;
  // The count is limited to the array size, so a list claiming 15 entries with room for 12 is
  // searched up to index 11. A negative count leaves nothing to search.
  const int n = l->nCount < capacity ? l->nCount : capacity;
  return PickEntry(kRowFromList, n, [&](int i) {
    return DeviceEntryMatches(l->szSubjectDN[i], l->szIssuerDN[i], subjectName, issuerName, subjectDN, ouFallback);
  });
}

int IcCard(const char* subjectName, const char* issuerName, const char* subjectDN, const char* password,
           SmartCardCertList* l, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  int i = FindEntry(l, 12, subjectName, issuerName, subjectDN, true);
  // Both negative answers, no match and two matches, are reported as a missing certificate, so the
  // caller cannot tell them apart by the code.
  if (i < 0) return r.Fail(kNoSuchCertificate, subjectName ? subjectName : "");
  // The list's extra block serves as the random value's buffer, which is why this fetch takes the
  // list as non-const.
  return FetchCard({l->szSubjectDN[i], l->szIssuerDN[i], l->certDER[i], l->nCertLen[i], l->keyDER[i], l->nKeyLen[i],
                    l->kmCertDER[i], l->nKmCertLen[i], l->kmKeyDER[i], l->nKmKeyLen[i], l->nCertForm[i],
                    l->extraDER[i], &l->nExtraLen[i], true},
                   password, out, r);
}

// The phone list keeps the certificate form in its reserved block, one int32
// per entry at its start.
int32_t PhoneForm(const MobilePhoneCertList* l, int i) {
  int32_t form = 0;
  // Copied bytewise because the block need not be aligned for an int32. Entry 3, the last the
  // phone list is searched for, has its form in bytes 12 to 15.
  std::memcpy(&form, l->reserved + i * sizeof(int32_t), sizeof form);
  return form;
}

int Phone(const char* subjectName, const char* issuerName, const char* subjectDN, const char* password,
          MobilePhoneCertList* l, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  int i = FindEntry(l, 4, subjectName, issuerName, subjectDN, true);
  if (i < 0) return r.Fail(kNoSuchCertificate, subjectName ? subjectName : "");
  // The two nulls say that no random value is kept, and the false keeps phone keys off the
  // key-database route.
  return FetchCard({l->szSubjectDN[i], l->szIssuerDN[i], l->certDER[i], l->nCertLen[i], l->keyDER[i], l->nKeyLen[i],
                    l->kmCertDER[i], l->nKmCertLen[i], l->kmKeyDER[i], l->nKmKeyLen[i], PhoneForm(l, i), nullptr,
                    nullptr, false},
                   password, out, r);
}

// Follows the same order as FetchCard but with no random value, no key-database route and no form
// mark. Key-management data is taken only when a password is given.
int UsbToken(const char* subjectName, const char* issuerName, const char* subjectDN, const char* password,
             USBTokenCertList* l, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  int i = FindEntry(l, 4, subjectName, issuerName, subjectDN, true);
  if (i < 0) return r.Fail(kNoSuchCertificate, subjectName ? subjectName : "");
  const int caType = ZRQV_GetIssuerCAType(l->szIssuerDN[i], l->certDER[i], l->nCertLen[i], 0);
  OwnedCertKeyDerData record = NewDeviceRecord();
  if (!record) return -1;
  if (!Copy(record->pKey, &record->nKeyLen, kRecordKeyBuffer, l->keyDER[i], l->nKeyLen[i]))
    return Fail(out, r, kUndecodable, -1);
  // Opened in place in the record's copy; the token list keeps the stored key.
  if (password && !OpenStoredKey(record->pKey, &record->nKeyLen, password)) return Fail(out, r, kWrongPassword, -2);
  if (!Copy(record->pCert, &record->nCertLen, kRecordCertBuffer, l->certDER[i], l->nCertLen[i]))
    return Fail(out, r, kUndecodable, -1);
  CopyDns(record.get(), l->szSubjectDN[i], l->szIssuerDN[i]);
  CopyPassword(record.get(), password);
  record->nOrigin = password ? kOpened : kStoredForm;
  // Here the key-management certificate depends on its key: it is copied only after the key has
  // opened. A key that is too long or does not open is cleared, and the fetch goes on without the
  // pair.
  if (password && KeyPresent(l->kmKeyDER[i], l->nKmKeyLen[i])) {
    if (Copy(record->pKmKey, &record->nKmKeyLen, kRecordKeyBuffer, l->kmKeyDER[i], l->nKmKeyLen[i]) &&
        OpenStoredKey(record->pKmKey, &record->nKmKeyLen, password)) {
      if (l->nKmCertLen[i] > 0)
        Copy(record->pKmCert, &record->nKmCertLen, kRecordCertBuffer, l->kmCertDER[i], l->nKmCertLen[i]);
    } else {
      plat::Wipe(record->pKmKey, kRecordKeyBuffer);
      record->nKmKeyLen = 0;
    }
  }
  return HandDeviceRecord(record, out, caType);
}

// The record gets certificates and key identifiers but no key bytes, and no password is copied
// into it. The subject's ou is not used as a fallback name for this list.
int Pkcs11(const char* subjectName, const char* issuerName, const char* subjectDN, PKCS11CertList* l,
           CertKeyDerData** out, const zrqv::ErrorOut& r) {
  int i = FindEntry(l, 12, subjectName, issuerName, subjectDN, false);
  if (i < 0) return r.Fail(kNoSuchCertificate, subjectName ? subjectName : "");
  const int caType = ZRQV_GetIssuerCAType(l->szIssuerDN[i], l->certDER[i], l->nCertLen[i], 0);
  OwnedCertKeyDerData record = NewDeviceRecord();
  if (!record) return -1;
  if (!Copy(record->pCert, &record->nCertLen, kRecordCertBuffer, l->certDER[i], l->nCertLen[i]) ||
      !Copy(record->pSignKeyId, &record->nSignKeyIdLen, kKeyIdBuffer, l->keyId[i], l->nKeyIdLen[i]))
    return Fail(out, r, kUndecodable, -1);
  // A length of zero means no key-management pair. Once a length is given, both the certificate
  // and its key identifier must fit, or the whole fetch fails.
  if (l->nKmCertLen[i] != 0 &&
      (!Copy(record->pKmCert, &record->nKmCertLen, kRecordCertBuffer, l->kmCertDER[i], l->nKmCertLen[i]) ||
       !Copy(record->pKmKeyId, &record->nKmKeyIdLen, kKeyIdBuffer, l->kmKeyId[i], l->nKmKeyIdLen[i])))
    return Fail(out, r, kUndecodable, -1);
  CopyDns(record.get(), l->szSubjectDN[i], l->szIssuerDN[i]);
  return HandDeviceRecord(record, out, caType);
}

// Every entry is walked: those failing the names give their handles back at
// once; the row's entry (EntryPin), else the only full match, is taken. Its
// handles are copied into the record and stay in the list too, so the list's
// owner must skip them while the record lives (ZRQV_DeleteItemFromCSPList or a
// handle-free of the record's owner).
int Csp(const char* subjectName, const char* issuerName, const char* subjectDN, CSPDNList* l, CertKeyDerData** out,
        const zrqv::ErrorOut& r) {
  if (!l) return r.Fail(kNoSuchCertificate, subjectName ? subjectName : "");
  OwnedCertKeyDerData chosen;
  int caType = -1;
  // The loop runs over all entries itself instead of using PickEntry, because handles of entries
  // that fail the names must be released on the way.
  const int n = l->nCount < 12 ? l->nCount : 12;
  const ListEntry* held = EntryPin::Current();
  bool ambiguous = false;
  for (int i = 0; i < n; ++i) {
    if (!DeviceNamesMatch(l->szSubjectDN[i], l->szIssuerDN[i], subjectName, issuerName, false)) {
      // The key handle goes before its provider, and both slots are zeroed so that a later cleanup
      // of the list does not release them a second time.
      if (l->hSignKey[i]) CSP_DestroyKey(l->hSignKey[i]);
      if (l->hSignProv[i]) CSP_ReleaseCSP(l->hSignProv[i]);
      l->hSignKey[i] = 0;
      l->hSignProv[i] = 0;
      continue;
    }
    // An entry whose names match but whose full DN differs is skipped with its handles left in the
    // list. The same goes for one that is not the held row.
    if (subjectDN && *subjectDN && std::string_view(subjectDN) != std::string_view(l->szSubjectDN[i])) continue;
    if (held && (held->listKind != kRowFromList || held->index != i)) continue;
    OwnedCertKeyDerData record = NewDeviceRecord();
    if (!record) return -1;
    const int type = ZRQV_GetIssuerCAType(l->szIssuerDN[i], l->signCertDER[i], l->nSignCertLen[i], 0);
    // These copies come before any handle is taken over, so a record dropped by the continue below
    // carries none of the list's handles.
    if (!Copy(record->pCert, &record->nCertLen, kRecordCertBuffer, l->signCertDER[i], l->nSignCertLen[i]) ||
        !Copy(record->pSignContainer, &record->nSignContainerLen, kContainerBuffer, l->signContainer[i],
              l->nSignContainerLen[i]))
      continue;  // an entry the record cannot hold is passed over
    record->hSignProv = l->hSignProv[i];
    record->hSignKey = l->hSignKey[i];
    // The key-management handles are taken only when both the certificate and the container name
    // were copied; otherwise the entry still counts as a match on its signing part.
    if (l->nKmCertLen[i] != 0 &&
        Copy(record->pKmCert, &record->nKmCertLen, kRecordCertBuffer, l->kmCertDER[i], l->nKmCertLen[i]) &&
        Copy(record->pKmContainer, &record->nKmContainerLen, kContainerBuffer, l->kmContainer[i],
             l->nKmContainerLen[i])) {
      record->hKmProv = l->hKmProv[i];
      record->hKmKey = l->hKmKey[i];
    }
    CopyDns(record.get(), l->szSubjectDN[i], l->szIssuerDN[i]);
    // The record of an earlier match goes without its handles, which the list
    // still holds.
    if (chosen) {
      chosen->hSignKey = chosen->hSignProv = chosen->hKmKey = chosen->hKmProv = 0;
      ambiguous = true;
    }
    // After the swap, the local owner holds the earlier match, if there was one, and frees it at
    // the end of this pass. A third match takes the same path and the ambiguous mark stays set.
    chosen.swap(record);
    caType = type;
  }
  if (chosen && ambiguous) {
    // Names alone cannot tell these entries apart: none is taken.
    chosen->hSignKey = chosen->hSignProv = chosen->hKmKey = chosen->hKmProv = 0;
    // The handles are cleared before the reset, since freeing the record must not close what the
    // list still owns.
    chosen.reset();
  }
  if (!chosen) return r.Fail(kNoSuchCertificate, subjectName ? subjectName : "");
  return HandDeviceRecord(chosen, out, caType);
}

// Copies the certificate and the card's texts but no key. The password is stored without being
// checked here, so a wrong one does not make this fetch fail.
int Vsc(const char* subjectName, const char* issuerName, const char* subjectDN, const VSCCertList* l,
        const char* password, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  int i = FindEntry(l, 12, subjectName, issuerName, subjectDN, false);
  if (i < 0) return r.Fail(kNoSuchCertificate, subjectName ? subjectName : "");
  const int caType = ZRQV_GetIssuerCAType(l->szIssuerDN[i], l->certDER[i], l->nCertLen[i], 0);
  OwnedCertKeyDerData record = NewDeviceRecord();
  if (!record) return -1;
  if (!Copy(record->pCert, &record->nCertLen, kRecordCertBuffer, l->certDER[i], l->nCertLen[i]))
    return Fail(out, r, kUndecodable, -1);
  // Each text is copied terminated, whatever the card wrote.
  auto put = [&](size_t at, const char* text, size_t width) {
    // The read stops at width bytes even if the source has no terminator, and the target span has
    // one byte more for the terminator.
    plat::FillField(std::span(reinterpret_cast<char*>(record->pCaPubs) + at, width + 1),
                    std::string_view(text, strnlen(text, width)), plat::Overflow::Cut);
  };
  // The texts sit one after another in pCaPubs: 8 + 128 = 136 and 136 + 128 = 264. The identifier
  // then takes 21 + 1 bytes, 264 to 285.
  put(8, l->szCardText1, kCardText - 1);
  put(136, l->szCardText2, kCardText - 1);
  put(264, l->szIdentifier[i], kVscIdentifier);
  if (password) CopyPassword(record.get(), password);
  return HandDeviceRecord(record, out, caType);
}

}  // namespace
}  // namespace nimui

// Common entry for the exported fetches. It refuses a null out pointer and clears the caller's
// pointer before the fetch runs, so the fetches' early failures can return without setting it.
template <class F>
static int Export(CertKeyDerData** out, F&& f) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    *out = nullptr;
    return f();
  });
}

// On success with a password, the random value found in the key may be written back into the
// caller's list.
UI_API int GetCertKeyDerData_ICCARD(const char* subjectName, const char* issuerName, const char* subjectDN,
                                    const char* password, SmartCardCertList* list, CertKeyDerData** out,
                                    int* errorCode, char* errorText) {
  return Export(out, [&] {
    return nimui::IcCard(subjectName, issuerName, subjectDN, password, list, out, zrqv::ErrorOut{errorCode, errorText});
  });
}

// Takes no password. The call changes the list: entries that fail the names lose their signing
// handles, so a later fetch for another name finds zeros there.
UI_API int GetCertKeyDerData_CSP(const char* subjectName, const char* issuerName, const char* subjectDN,
                                 CSPDNList* list, CertKeyDerData** out, int* errorCode, char* errorText) {
  return Export(out, [&] {
    return nimui::Csp(subjectName, issuerName, subjectDN, list, out, zrqv::ErrorOut{errorCode, errorText});
  });
}

// The password comes after the out pointer here, unlike in the other exports that use one.
UI_API int GetCertKeyDerData_VSC(const char* subjectName, const char* issuerName, const char* subjectDN,
                                 VSCCertList* list, CertKeyDerData** out, const char* password, int* errorCode,
                                 char* errorText) {
  return Export(out, [&] {
    return nimui::Vsc(subjectName, issuerName, subjectDN, list, password, out, zrqv::ErrorOut{errorCode, errorText});
  });
}

UI_API int GetCertKeyDerData_USBToken(const char* subjectName, const char* issuerName, const char* subjectDN,
                                      const char* password, USBTokenCertList* list, CertKeyDerData** out,
                                      int* errorCode, char* errorText) {
  return Export(out, [&] {
    return nimui::UsbToken(subjectName, issuerName, subjectDN, password, list, out,
                           zrqv::ErrorOut{errorCode, errorText});
  });
}

UI_API int GetCertKeyDerData_PKCS11(const char* subjectName, const char* issuerName, const char* subjectDN,
                                    const char* /*password: the PKCS#11 session holds the PIN*/, PKCS11CertList* list,
                                    CertKeyDerData** out, int* errorCode, char* errorText) {
  return Export(out, [&] {
    return nimui::Pkcs11(subjectName, issuerName, subjectDN, list, out, zrqv::ErrorOut{errorCode, errorText});
  });
}

// Searches at most four entries, and leaves the list unchanged because this medium passes no
// random buffer.
UI_API int GetCertKeyDerData_MobilePhone(const char* subjectName, const char* issuerName, const char* subjectDN,
                                         const char* password, MobilePhoneCertList* list, CertKeyDerData** out,
                                         int* errorCode, char* errorText) {
  return Export(out, [&] {
    return nimui::Phone(subjectName, issuerName, subjectDN, password, list, out, zrqv::ErrorOut{errorCode, errorText});
  });
}
