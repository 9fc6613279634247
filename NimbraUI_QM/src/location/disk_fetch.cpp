// The hard-disk and removable-disk fetch: finds the chosen entry again in the
// dialog's lists, reads its certificate and keys and proves the password by
// opening the private key. Passwords stay in wiping buffers and never reach
// a log; every failure after the record exists frees it.
#include "disk_fetch.h"
#include "record_buffers.h"

#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/crypto.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/pkcs5.h>
#include <tarvok/pkcs8.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimui {
namespace {

constexpr int kDiskFetchNoSuchCertificate = ZRQV_ERR_NO_SUCH_CERT, kDiskFetchUndecodable = ZRQV_ERR_CERT_DECODE,
              kDiskFetchWrongPassword = ZRQV_ERR_WRONG_PASSWORD, kNoKeyRecord = ZRQV_ERR_KEYDB_NO_SUCH_CERT;
// Values of nOrigin: 9 means the keys are still in stored form, 10 that they were opened, 0 that
// only the key-management key was opened. BuildKeyDbRecord combines them as bits, so 9 | 10 gives
// 11.
constexpr int kDiskFetchStoredForm = 9, kDiskFetchOpened = 10, kKmOnly = 0;
// Counts the terminator, so a password has at most 255 bytes.
constexpr int kPasswordBuffer = 256;
constexpr int kKeyIdSearch = 1, kKeyIdDigest = 2;
constexpr int kCertificatePasswordKind = 6;


bool Empty(const char* s) { return !s || !*s; }

// The first value of attr in the DN, or none.
UtilText Rdn(const char* dn, const char* attr) { return UtilText(dn ? ZRQV_GetRDNField(dn, attr, 1) : nullptr); }

// Frees the record, empties the caller's pointer, reports code 128: -2.
int WrongPassword(CertKeyDerData* record, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  // The record may be the very one *out points at, as when OpenRecordKeys fails. Emptying *out
  // along with the free keeps the caller from using or freeing it again.
  ZRQV_FreeCertKeyDerData(record);
  *out = nullptr;
  r.Set(kDiskFetchWrongPassword);
  return -2;
}

// Same clean-up as WrongPassword, but returns -1, so that callers can tell a bad password (-2)
// from data that cannot be used.
int Undecodable(CertKeyDerData* record, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  ZRQV_FreeCertKeyDerData(record);
  *out = nullptr;
  r.Set(kDiskFetchUndecodable);
  return -1;
}

// Clears the whole field first, so a shorter password leaves no tail of an earlier one. A null
// password just empties the field; one that is too long is cut.
void SetPassword(CertKeyDerData* record, const char* password) {
  std::memset(record->szPassword, 0, sizeof record->szPassword);
  if (password) plat::FillField(std::span(record->szPassword), password, plat::Overflow::Cut);
}

// Copies length bytes into a record buffer of capacity bytes (zeroed first);
// false for a length outside it.
bool CopyInto(unsigned char* to, int32_t* toLen, int capacity, const unsigned char* from, int32_t length) {
  // All checks come before the first write, so a refusal leaves the target and its length
  // unchanged. Length 0 is accepted even with a null source and gives an empty field.
  if (!to || length < 0 || length > capacity || (length > 0 && !from)) return false;
  std::memset(to, 0, size_t(capacity));
  if (length > 0) std::memcpy(to, from, size_t(length));
  *toLen = length;
  return true;
}

// Wipes the full buffer and not just *keyLen bytes, so key must point at kRecordKeyBuffer bytes.
void WipeKey(unsigned char* key, int32_t* keyLen) {
  if (key) plat::Wipe(key, kRecordKeyBuffer);
  *keyLen = 0;
}

// ---- the hard-disk lists ----

int FromHcl(const HardCertDNList* l, int i, int keyChoice, const char* password, CertKeyDerData** out,
            const zrqv::ErrorOut& r) {
  const int storeType = ColumnAt(l->pHardCertType, i);
  // No certificate is at hand yet, so the type comes from the issuer name and store type. The
  // reader below takes it by address, and the value returned is whatever it holds afterwards.
  int caType = ZRQV_GetIssuerCAType(ColumnAt(l->ppIssuerDNArr, i), nullptr, 0, storeType);
  if (ZRQV_GetCertKeyDerDataFromHardEx(&caType, ColumnAt(l->ppDNArr, i), ColumnAt(l->ppDNArrW, i), storeType, out, r.code,
                                       r.text) != 0 ||
      !*out) {
    return -1;
  }
  // A null password asks for the stored form: the keys stay encrypted, origin 9 says so and the
  // password field is blank. An empty string is not null and goes on to the opening step.
  if (!password) {
    (*out)->nOrigin = kDiskFetchStoredForm;
    SetPassword(*out, nullptr);
    return caType;
  }
  // Must come before OpenRecordKeys, which frees the record and nulls *out when the password is
  // wrong.
  SetPassword(*out, password);
  int rc = OpenRecordKeys(*out, keyChoice, password, out, r.code, r.text);
  return rc == 0 ? caType : rc;
}

// Works like FromHcl for the private list, but looks the entry up by subject DN alone and has no
// CA type to report, so success is 0.
int FromPrivateStore(const HardCertDNList* l, int i, int keyChoice, const char* password, CertKeyDerData** out,
                     const zrqv::ErrorOut& r) {
  if (ZRQV_GetCertKeyDerDataFromHard_PRI(ColumnAt(l->ppDNArr, i), out, r.code, r.text) != 0 || !*out) return -1;
  if (!password) {
    (*out)->nOrigin = kDiskFetchStoredForm;
    SetPassword(*out, nullptr);
    return 0;
  }
  SetPassword(*out, password);
  return OpenRecordKeys(*out, keyChoice, password, out, r.code, r.text);
}

// The other vendor's store decrypts its key itself. Without a password there
// is no stored form to hand out: the caller hears "wrong password" and asks.
int FromOtherVendor(const HardCertDNList* l, int i, const char* password, CertKeyDerData** out,
                    const zrqv::ErrorOut& r) {
  if (!password) {
    *out = nullptr;
    r.Set(kDiskFetchWrongPassword);
    return -2;
  }
  // The reader takes the password itself, so no OpenRecordKeys call follows; the password is then
  // stored in the record as on the other paths.
  if (ZRQV_GetCertKeyDerDataFromHard_InitechPRI(ColumnAt(l->ppDNArr, i), out, password, r.code, r.text) != 0 || !*out)
    return -1;
  SetPassword(*out, password);
  return 0;
}

// ---- key database and key-pair files: PEM certificate and PEM key ----

// The password of these paths: the caller's when non-empty, else prompted.
// false when the prompt was cancelled.
bool TakePassword(const char* given, plat::SecureString& password, bool& prompted) {
  // Filled to 256 zero bytes so that both ways below can write straight into data(). From here on
  // size() is 256 whatever was typed, and the real length has to be taken with strlen.
  password.assign(kPasswordBuffer, '\0');
  prompted = Empty(given);
  if (!prompted) {
    plat::FillField(std::span(password.data(), password.size()), given, plat::Overflow::Cut);
    return true;
  }
  // Only a result of 1 counts as confirmed. The limit passed is 255, which leaves the last zero as
  // terminator.
  return ZRGUI_Get_PWD_Single(ZRQV_GetLanguage(), GetForegroundWindow(), kCertificatePasswordKind, nullptr,
                              password.data(), kPasswordBuffer - 1) == 1;
}

// Owns a text from the ZRQV30 readers, wiping it before the free because it may hold key material.
// Copying is barred, since two owners would wipe and free the same block.
struct KeyText {
  explicit KeyText(char* t) : text(t) {}
  ~KeyText() {
    if (text) {
      plat::WipeText(text);
      std::free(text);
    }
  }
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  char* text;
};

// Frees the KTO_BIN that a ZRQV30 call stores through &bin, on every way out of the function.
struct OwnedKtoBin {
  ~OwnedKtoBin() { KTO_BIN_Free(bin); }
  KTO_BIN* bin = nullptr;
};

// Steps shared by both: the certificate text passed through decryption into
// certText (4,096 bytes, zeroed), true when it was stored encrypted.
bool PlainCertificate(const char* pem, const plat::SecureString& password, char (&certText)[kRecordCertBuffer],
                      bool& tooLong) {
  // The zero fill also supplies the terminator, as the memcpy below copies the characters alone.
  // With 4,096 bytes, a text of 4,095 characters fits and one of 4,096 is refused.
  std::memset(certText, 0, sizeof certText);
  tooLong = std::strlen(pem) >= sizeof certText;  // refused, never cut
  // False here does not mean "stored in the clear", so callers must look at tooLong before using
  // the result.
  if (tooLong) return false;
  std::memcpy(certText, pem, std::strlen(pem));
  // Decrypts in place. A failure is not reported as an error: the text is taken to be stored
  // unencrypted, and a wrong password shows up later, when the public or private key is read.
  return ZRQV30_Decrypt_Cert(certText, password.data()) == 0;
}

// The record of a key-database or key-pair entry once the key opened.
int BuildKeyDbRecord(const char (&certText)[kRecordCertBuffer], bool wasEncrypted, const KTO_BIN* privateKey,
                     const plat::SecureString& password, bool prompted, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  // Kept local until everything has succeeded; *out receives it in the last step, and the failures
  // in between free it through Undecodable.
  CertKeyDerData* record = nullptr;
  if (ZRQV_InitCertKeyDerData(&record) != 0 || !record) return -1;
  // Password supplied by the caller: 10. Prompted with a plain certificate: 9. Prompted with an
  // encrypted certificate: 10 | 9 = 11.
  int state = wasEncrypted ? kDiskFetchOpened : 0;
  tarvok::OwnedBin reencrypted;
  const KTO_BIN* key = privateKey;
  // A caller that supplied the password gets the opened key. After a prompt the key is encrypted
  // again under the typed password, so the record holds it in stored form.
  if (!prompted) {
    state |= kDiskFetchOpened;
  } else {
    // Kept as stored keys have always been written: pbeWithSHA1AndDES-CBC.
    KTO_ENC_PRIVKEY_INFO info{};
    info.pbeAlg = KTO_PBE_SHA1_DES;
    info.keyKind = 1;
    // Only borrowed: the caller's OwnedKtoBin still frees the key, so info must not be reset or
    // freed here.
    info.privateKey = const_cast<KTO_BIN*>(privateKey);
    // The length is strlen, not size(): for an 8-character password size() would be 256 and the
    // zero padding would become part of the password.
    KTO_BIN pw{uint32_t(std::strlen(password.data())), reinterpret_cast<unsigned char*>(const_cast<char*>(password.data()))};
    if (KTO_PKCS8_EncodeEncPrivKeyInfo(reencrypted.get(), &info, &pw) != 0) return Undecodable(record, out, r);
    key = reencrypted.get();
    state |= kDiskFetchStoredForm;
  }
  record->nOrigin = state;
  // CopyInto refuses a key longer than the record's buffer, and the record is then dropped rather
  // than handed out with a shortened key.
  if (!CopyInto(record->pKey, &record->nKeyLen, kRecordKeyBuffer, key->data, int32_t(key->length)))
    return Undecodable(record, out, r);
  tarvok::OwnedBin der;
  KTO_BIN pem{uint32_t(std::strlen(certText)), reinterpret_cast<unsigned char*>(const_cast<char*>(certText))};
  // The record carries the certificate as DER, while the stores behind both callers keep it as PEM
  // text.
  if (KTO_PemToBin(&pem, der.get()) != 0 || der.empty() ||
      !CopyInto(record->pCert, &record->nCertLen, kRecordCertBuffer, der.view().data(), int32_t(der.view().size())))
    return Undecodable(record, out, r);
  SetPassword(record, password.data());
  tarvok::OwnedPdu<KTO_Certificate> cert;
  // Decoded just to read the names: the record gets its DNs from the certificate itself, not from
  // the list row or the names the caller asked for.
  if (tarvok::DecodePdu(der.view(), KTO_PDU_CERTIFICATE, cert) != 0) return Undecodable(record, out, r);
  char* subject = nullptr;
  char* issuer = nullptr;
  // If the subject fails, the issuer is not tried and stays null.
  bool named = KTO_ExtractRDN(0, cert->subject, &subject) == 0 && KTO_ExtractRDN(0, cert->issuer, &issuer) == 0 &&
               subject && issuer;
  if (named) {
    plat::FillField(std::span(record->szSubjectDN), subject);
    plat::FillField(std::span(record->szIssuerDN), issuer);
  }
  // Freed before named is tested, so that the failure return below does not leak them. The fields
  // have been filled by then.
  KTO_MemFree(subject);
  KTO_MemFree(issuer);
  if (!named) return Undecodable(record, out, r);
  *out = record;
  return 0;
}

// Row i only proves that an entry exists. The certificate is read again by nickname, and its key
// is then found through a digest of the public key, so the steps below cannot change places.
int FromKeyDatabase(const HardCertNickNameList* l, int i, const char* subjectName, const char* issuerName,
                    const char* given, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  (void)l;
  (void)i;
  char nick[kDiskNickSize];
  // The record is filed under both names: subject "User1" and issuer "CA1" give "User1 - CA1". A
  // null name counts as empty.
  std::snprintf(nick, sizeof nick, "%s - %s", subjectName ? subjectName : "", issuerName ? issuerName : "");
  KeyText certPem(ZRQV30_Read_Cert(kDiskUserRecords, nick, kDiskStandardFile, r.code, r.text));
  if (!certPem.text) return -1;
  plat::SecureString password;
  bool prompted = false;
  // A cancelled prompt sets the wrong-password code but returns -1; a password that was tried and
  // failed returns -2.
  if (!TakePassword(given, password, prompted)) {
    r.Set(kDiskFetchWrongPassword);
    return -1;
  }
  char certText[kRecordCertBuffer];
  bool tooLong = false;
  // Has to precede the public-key read, which needs the certificate in the clear.
  bool wasEncrypted = PlainCertificate(certPem.text, password, certText, tooLong);
  if (tooLong) {
    r.Set(kDiskFetchUndecodable);
    return -1;
  }
  OwnedKtoBin spki;
  // Reported as a wrong password because a certificate that the password did not decrypt comes
  // through PlainCertificate unchanged and fails here.
  if (ZRQV30_Get_PubKey(certText, &spki.bin) != 0 || !spki.bin) {
    r.Set(kDiskFetchWrongPassword);
    return -2;
  }
  tarvok::OwnedBin keyId;
  // The size check protects the fixed 16-byte copy into id below.
  if (KTO_Hash(keyId.get(), spki.bin, kKeyIdDigest) != 0 || keyId.view().size() != 16) {
    r.Set(kDiskFetchWrongPassword);
    return -2;
  }
  // The digest goes in as raw bytes, not hex, with the 17th byte left as terminator.
  char id[17] = {0};
  std::memcpy(id, keyId.view().data(), 16);
  KeyText keyPem(ZRQV30_Read_Key(id, kKeyIdSearch, kDiskStandardFile, r.code, r.text));
  if (!keyPem.text) {
    // Replaces whatever code the read set, and names the nickname whose key was not found.
    r.Set(kNoKeyRecord, nick);
    return -1;
  }
  OwnedKtoBin key;
  // The real proof of the password: a plain certificate passes the earlier steps with any
  // password.
  if (ZRQV30_Get_Private_Key(keyPem.text, password.data(), &key.bin) != 0 || !key.bin) {
    r.Set(kDiskFetchWrongPassword);
    return -2;
  }
  return BuildKeyDbRecord(certText, wasEncrypted, key.bin, password, prompted, out, r);
}

// Certificate and key texts both come from the list row, so nothing is read from a store here. The
// key is opened first, which lets a wrong password end with -2 before the certificate is looked
// at.
int FromKeyPair(const FileCertPEMList* l, int i, const char* given, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  plat::SecureString password;
  bool prompted = false;
  if (!TakePassword(given, password, prompted)) {
    r.Set(kDiskFetchWrongPassword);
    return -1;
  }
  const char* certPem = ColumnAt(l->ppCertPEMArr, i);
  const char* keyPem = ColumnAt(l->ppKeyPEMArr, i);
  if (!certPem || !keyPem) {
    r.Set(kDiskFetchUndecodable);
    return -1;
  }
  OwnedKtoBin key;
  if (ZRQV30_Get_Private_Key(keyPem, password.data(), &key.bin) != 0 || !key.bin) {
    r.Set(kDiskFetchWrongPassword);
    return -2;
  }
  char certText[kRecordCertBuffer];
  bool tooLong = false;
  // The password has already opened the key, so a failed decryption here means a certificate kept
  // in the clear.
  bool wasEncrypted = PlainCertificate(certPem, password, certText, tooLong);
  if (tooLong) {
    r.Set(kDiskFetchUndecodable);
    return -1;
  }
  return BuildKeyDbRecord(certText, wasEncrypted, key.bin, password, prompted, out, r);
}

// ---- the removable-disk lists with DER certificates and keys ----

void CopyNames(CertKeyDerData* record, const FileCertList* l, int i) {
  plat::FillField(std::span(record->szSubjectDN), TextView(ColumnAt(l->ppDNArr, i)));
  plat::FillField(std::span(record->szIssuerDN), TextView(ColumnAt(l->ppIssuerDNArr, i)));
  // Turns a null column entry into an empty view. The cast relies on WCHAR being 16 bits wide, as
  // on Windows.
  auto wide = [](WCHAR* w) { return w ? std::u16string_view(reinterpret_cast<const char16_t*>(w)) : std::u16string_view(); };
  // The span bypasses the field's own type, so 1024 must be kept in step with the size of both
  // wide name fields.
  plat::FillField(std::span(reinterpret_cast<char16_t*>(record->wszSubjectDN), 1024), wide(ColumnAt(l->ppDNArrW, i)));
  plat::FillField(std::span(reinterpret_cast<char16_t*>(record->wszIssuerDN), 1024), wide(ColumnAt(l->ppIssuerDNArrW, i)));
  record->nHardCertType = ColumnAt(l->pHardCertType, i);
}

// Builds a record from a row that already holds DER certificates and keys. The value of result is
// handed back unchanged on success: the CA type for the normal list, 0 for the private one. The
// record reaches *out only on success.
int FromDriveEntry(const FileCertList* l, int i, int keyChoice, const char* password, int result, CertKeyDerData** out,
                   const zrqv::ErrorOut& r) {
  CertKeyDerData* record = nullptr;
  if (ZRQV_InitCertKeyDerData(&record) != 0 || !record) return -1;
  const bool kmPresent = KeyPresent(ColumnAt(l->ppKmKeyArr, i), ColumnAt(l->pKmKeyLen, i));
  const bool kmCertPresent = ColumnAt(l->pKmCertLen, i) > 0 && ColumnAt(l->ppKmCertArr, i);
  auto copySignCert = [&] {
    return CopyInto(record->pCert, &record->nCertLen, kRecordCertBuffer, ColumnAt(l->ppCertArr, i),
                    ColumnAt(l->pCertLen, i));
  };
  auto copyKm = [&] {
    return CopyInto(record->pKmKey, &record->nKmKeyLen, kRecordKeyBuffer, ColumnAt(l->ppKmKeyArr, i),
                    ColumnAt(l->pKmKeyLen, i));
  };
  // A missing key-management certificate counts as success; false means one is there but does not
  // fit the record.
  auto copyKmCert = [&] {
    return !kmCertPresent || CopyInto(record->pKmCert, &record->nKmCertLen, kRecordCertBuffer,
                                      ColumnAt(l->ppKmCertArr, i), ColumnAt(l->pKmCertLen, i));
  };
  auto copySignKey = [&] {
    return CopyInto(record->pKey, &record->nKeyLen, kRecordKeyBuffer, ColumnAt(l->ppKeyArr, i),
                    ColumnAt(l->pKeyLen, i));
  };
  // Stored form: everything is copied still encrypted and no password is tested. One part that
  // does not fit fails the whole fetch.
  if (!password) {
    if (!copySignCert() || !copySignKey() || (kmPresent && !copyKm()) || !copyKmCert())
      return Undecodable(record, out, r);
    CopyNames(record, l, i);
    SetPassword(record, nullptr);
    record->nOrigin = kDiskFetchStoredForm;
    *out = record;
    return result;
  }
  // For any choice but 4 the signing key decides: if it does not open, the fetch fails. The
  // key-management pair is an extra, and its failure to open does not stop the fetch.
  if (keyChoice != 4) {
    if (!copySignKey()) return Undecodable(record, out, r);
    if (!OpenStoredKey(record->pKey, &record->nKeyLen, password)) return WrongPassword(record, out, r);
    if (kmPresent) {
      if (copyKm() && OpenStoredKey(record->pKmKey, &record->nKmKeyLen, password)) {
        if (!copyKmCert()) return Undecodable(record, out, r);
      } else {
        // Unlike OpenRecordKeys, which keeps an unopened key-management key as stored, this path
        // removes it, so a record marked as opened holds no encrypted key here.
        WipeKey(record->pKmKey, &record->nKmKeyLen);
      }
    }
  } else {
    // Choice 4 turns the priorities round: a key-management key that is present must open, and the
    // signing key may then fail. Without one, the signing key has to open after all.
    if (kmPresent) {
      if (!copyKm()) return Undecodable(record, out, r);
      if (!OpenStoredKey(record->pKmKey, &record->nKmKeyLen, password)) return WrongPassword(record, out, r);
      if (!copyKmCert()) return Undecodable(record, out, r);
    }
    if (!copySignKey()) return Undecodable(record, out, r);
    if (!OpenStoredKey(record->pKey, &record->nKeyLen, password)) {
      if (!kmPresent) return WrongPassword(record, out, r);
      // Only the key-management pair opened: the signing side stays empty.
      WipeKey(record->pKey, &record->nKeyLen);
      record->nOrigin = kKmOnly;
      *out = record;
      // Returns ahead of the shared ending, so this record carries no signing certificate, names
      // or password.
      return result;
    }
  }
  if (!copySignCert()) return Undecodable(record, out, r);
  CopyNames(record, l, i);
  SetPassword(record, password);
  record->nOrigin = kDiskFetchOpened;
  *out = record;
  return result;
}

bool NamesEqual(const char* a, const char* b) { return TextView(a) == TextView(b); }

// Each list gives the row's entry (EntryPin) or its only entry that fits;
// two that fit by names alone are refused, not the first taken.
int HardFetch(const char* subjectName, const char* issuerName, const char* subjectDN, const char* storeType,
              int keyChoice, const char* password, HardCertDNList* hcl, HardCertNickNameList* hcnnl,
              HardCertDNList* hpcl, HardCertDNList* hocl, CertKeyDerData** out, const zrqv::ErrorOut& r) {
  // Finds a row by its DNs. With withType set and a store type given, the row's type must match
  // too: "2" accepts only rows of type 2, while null or "" accepts them all.
  auto byDn = [&](const HardCertDNList* l, int listKind, bool withType) {
    return FindOnlyRow(l, listKind, [&](int i) {
      if (!EntryMatches(ColumnAt(l->ppDNArr, i), ColumnAt(l->ppIssuerDNArr, i), subjectName, issuerName, subjectDN)) return false;
      return !withType || Empty(storeType) || std::atoi(storeType) == ColumnAt(l->pHardCertType, i);
    });
  };
  auto fail = [&] {
    r.Set(kDiskFetchNoSuchCertificate, subjectName ? subjectName : "");
    return -1;
  };
  // The row search has three outcomes here: -1 means no fit, so the next list is tried; any other
  // negative value ends the fetch with fail; 0 or more is the row. An ambiguous match in an early
  // list is thus final, even if a later list has a single fit.
  if (int i = byDn(hcl, kRowFromList, true); i != -1) return i < 0 ? fail() : FromHcl(hcl, i, keyChoice, password, out, r);
  // This list has plain names and no DNs to compare, so subjectDN plays no part in the match.
  if (int i = FindOnlyRow(hcnnl, kRowFromNameList, [&](int k) {
        return NamesEqual(ColumnAt(hcnnl->ppSubject, k), subjectName) && NamesEqual(ColumnAt(hcnnl->ppIssuer, k), issuerName);
      });
      i != -1)
    return i < 0 ? fail() : FromKeyDatabase(hcnnl, i, subjectName, issuerName, password, out, r);
  if (int i = byDn(hpcl, kRowFromPrivateList, false); i != -1)
    return i < 0 ? fail() : FromPrivateStore(hpcl, i, keyChoice, password, out, r);
  // The other vendor's list has no rows of its own: only a fetch by names reaches it.
  if (!EntryPin::Current())
    if (int i = FindOnlyRow(hocl, kRowFromList, [&](int k) {
          return EntryMatches(ColumnAt(hocl->ppDNArr, k), ColumnAt(hocl->ppIssuerDNArr, k), subjectName, issuerName,
                              subjectDN);
        });
        i != -1)
      return i < 0 ? fail() : FromOtherVendor(hocl, i, password, out, r);
  return fail();
}

// Tries the DER list, then the PEM pairs, then the private list, under the same outcome rules as
// HardFetch: -1 moves on, other negatives stop.
int FileFetch(const char* subjectName, const char* issuerName, const char* subjectDN, const char* password,
              int keyChoice, FileCertList* fcl, FileCertPEMList* fcpl, FileCertList* fpcl, CertKeyDerData** out,
              const zrqv::ErrorOut& r) {
  auto byDn = [&](const FileCertList* l, int listKind) {
    return FindOnlyRow(l, listKind, [&](int i) {
      return EntryMatches(ColumnAt(l->ppDNArr, i), ColumnAt(l->ppIssuerDNArr, i), subjectName, issuerName, subjectDN);
    });
  };
  auto fail = [&] {
    r.Set(kDiskFetchNoSuchCertificate, subjectName ? subjectName : "");
    return -1;
  };
  if (int i = byDn(fcl, kRowFromList); i != -1) {
    if (i < 0) return fail();
    // Unlike the hard-disk path, the certificate is already in the row, so its bytes are passed
    // along with the issuer name.
    int caType = ZRQV_GetIssuerCAType(ColumnAt(fcl->ppIssuerDNArr, i), ColumnAt(fcl->ppCertArr, i), ColumnAt(fcl->pCertLen, i),
                                      ColumnAt(fcl->pHardCertType, i));
    return FromDriveEntry(fcl, i, keyChoice, password, caType, out, r);
  }
  if (int i = FindOnlyRow(fcpl, kRowFromNameList, [&](int k) {
        return NamesEqual(ColumnAt(fcpl->ppNameArr, k), subjectName) && NamesEqual(ColumnAt(fcpl->ppIssuerNameArr, k), issuerName);
      });
      i != -1)
    return i < 0 ? fail() : FromKeyPair(fcpl, i, password, out, r);
  if (int i = byDn(fpcl, kRowFromPrivateList); i != -1)
    return i < 0 ? fail() : FromDriveEntry(fpcl, i, keyChoice, password, 0, out, r);
  return fail();
}

// The one certificate that fits the names: two that fit are refused, not
// the first shown, since a look-alike CA can copy a trusted one's names.
int PickCertificate(const char* subjectName, const char* issuerName, const char* subjectDN, int count,
                    KTO_Certificate** certs, KTO_BIN** ders, KTO_BIN* out, const zrqv::ErrorOut& r) {
  // Needs an output and at least one source; otherwise it ends in the same "no such certificate"
  // error as a search without a match.
  if (out && (certs || ders)) {
    auto info = std::make_unique<KTO_CERT_INFO>();
    tarvok::OwnedBin found;
    bool ambiguous = false;
    for (int i = 0; i < count && !ambiguous; ++i) {
      tarvok::OwnedBin encoded;
      const KTO_BIN* der = nullptr;
      if (certs) {
        // Decoded certificates are turned back into DER for a common path below, and ders is
        // ignored when certs is given. An entry that cannot be encoded or parsed is skipped and
        // does not fail the search.
        if (!certs[i] || KTO_ASN_EncodePDU(encoded.get(), certs[i], KTO_PDU_CERTIFICATE) != 0) continue;
        der = encoded.get();
      } else {
        der = ders[i];
      }
      if (!der || !der->data || der->length == 0) continue;
      if (KTO_ExtractCertInfo(0, nullptr, der->data, int(der->length), 1, info.get()) != 0) continue;
      if (!EntryMatches(info->subjectDN, info->issuerDN, subjectName, issuerName, subjectDN)) continue;
      // With matches at 0 and 3 out of 5, the loop stops after 3 and nothing is returned. The
      // bytes are not compared, so the same certificate listed twice is refused as well.
      if (!found.empty()) ambiguous = true;
      else found.Set(std::span<const unsigned char>(der->data, der->length));
    }
    if (!found.empty() && !ambiguous) {
      // The caller gets its own malloc'd block to free, since found releases its bytes on return.
      auto* copy = static_cast<unsigned char*>(std::malloc(found.view().size()));
      if (!copy) return -1;
      std::memcpy(copy, found.view().data(), found.view().size());
      out->length = uint32_t(found.view().size());
      out->data = copy;
      return 0;
    }
  }
  r.Set(kDiskFetchNoSuchCertificate, subjectName ? subjectName : "");
  return -1;
}

}  // namespace

// Compares a row's DNs with the names shown to the user. An attribute missing from the entry is
// not a mismatch; its test is skipped. The issuer is judged by cn, or by ou when it has no cn:
// "ou=CA1,o=Org" fits the issuer name "CA1".
bool EntryMatches(const char* entrySubjectDN, const char* entryIssuerDN, const char* subjectName,
                  const char* issuerName, const char* subjectDN) {
  {
    UtilText cn = Rdn(entrySubjectDN, "cn");
    if (cn && TextView(cn.get()) != TextView(subjectName)) return false;
  }
  {
    UtilText cn = Rdn(entryIssuerDN, "cn");
    if (cn) {
      if (TextView(cn.get()) != TextView(issuerName)) return false;
    } else {
      UtilText ou = Rdn(entryIssuerDN, "ou");
      if (ou && TextView(ou.get()) != TextView(issuerName)) return false;
    }
  }
  // A given subjectDN must equal the entry's whole DN, which separates entries that share a cn.
  return Empty(subjectDN) || TextView(entrySubjectDN) == TextView(subjectDN);
}

// A zero first byte marks an empty slot even when a length is set. A real encrypted key is a DER
// sequence and starts with 0x30, so it is not caught by this.
bool KeyPresent(const unsigned char* key, int32_t keyLen) { return key && keyLen > 0 && key[0] != 0; }

// Makes CopyInto, which is local to this file, available to other code under the same rules.
bool CopyRecordField(unsigned char* to, int32_t* toLen, int capacity, const unsigned char* from, int32_t length) {
  return CopyInto(to, toLen, capacity, from, length);
}

// Decrypts a key in place, so key must point at a full kRecordKeyBuffer bytes. On failure the
// stored key and its length stay as they were, which callers rely on when they keep an unopened
// key.
bool OpenStoredKey(unsigned char* key, int32_t* keyLen, const char* password, KTO_BIN* random) {
  if (!key || !keyLen || *keyLen <= 0 || *keyLen > kRecordKeyBuffer || !password) return false;
  KTO_BIN stored{uint32_t(*keyLen), key};
  KTO_BIN pw{uint32_t(std::strlen(password)), reinterpret_cast<unsigned char*>(const_cast<char*>(password))};
  KTO_ENC_PRIVKEY_INFO info{};
  // A decrypted key that would not fit the buffer counts as not opened, so the copy below cannot
  // overrun.
  bool opened = KTO_PKCS8_DecodeEncPrivKeyInfo(&info, &stored, &pw) == 0 && info.privateKey && info.privateKey->data &&
                info.privateKey->length <= uint32_t(kRecordKeyBuffer);
  if (opened) {
    // The opened key can be shorter than the stored one: going from 1,300 to 1,200 bytes would
    // otherwise leave 100 bytes of the old form behind it.
    plat::Wipe(key, kRecordKeyBuffer);
    std::memcpy(key, info.privateKey->data, info.privateKey->length);
    *keyLen = int32_t(info.privateKey->length);
    // Filled only if the caller asked for it and the key carries one, so random can stay untouched
    // although the key opened.
    if (random && info.vidRandom) KTO_BIN_Copy(random, info.vidRandom);
  }
  // Runs on success and failure alike, and after the copies, because privateKey and vidRandom
  // belong to info.
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return opened;
}

// Opens the keys of a finished record in place. A wrong password frees the record, nulls *out and
// returns -2, so the caller must not touch record afterwards.
int OpenRecordKeys(CertKeyDerData* record, int keyChoice, const char* password, CertKeyDerData** out,
                   int* errorCode, char* errorText) {
  zrqv::ErrorOut r{errorCode, errorText};
  // Taken before any key is opened, as opening rewrites the buffer this looks at.
  const bool kmPresent = KeyPresent(record->pKmKey, record->nKmKeyLen);
  if (keyChoice != 4) {
    if (!OpenStoredKey(record->pKey, &record->nKeyLen, password)) return WrongPassword(record, out, r);
    record->nOrigin = kDiskFetchOpened;
    if (kmPresent) OpenStoredKey(record->pKmKey, &record->nKmKeyLen, password);  // kept as stored on failure
    return 0;
  }
  // Choice 4: the key-management key must open if present; the signing key is needed only when
  // there is none.
  if (kmPresent) {
    if (!OpenStoredKey(record->pKmKey, &record->nKmKeyLen, password)) return WrongPassword(record, out, r);
    record->nOrigin = kDiskFetchOpened;
  }
  if (OpenStoredKey(record->pKey, &record->nKeyLen, password)) {
    record->nOrigin = kDiskFetchOpened;
    return 0;
  }
  if (!kmPresent) return WrongPassword(record, out, r);
  // The key-management key did open, so the fetch succeeds without the signing key. Its encrypted
  // bytes are removed, and origin 0 replaces the 10 set above.
  WipeKey(record->pKey, &record->nKeyLen);
  record->nOrigin = kKmOnly;
  return 0;
}

}  // namespace nimui

using zrqv::ErrorOut;

// Success is 0 or a CA type, depending on the list that held the entry; -2 means a wrong password
// and -1 any other failure.
UI_API int GetCertKeyDerData_HARDEx(const char* subjectName, const char* issuerName, const char* subjectDN,
                                    const char* storeType, int keyChoice, const char* password, HardCertDNList* hcl,
                                    HardCertNickNameList* hcnnl, HardCertDNList* hpcl, HardCertDNList* hocl,
                                    CertKeyDerData** out, int* errorCode, char* errorText) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    return nimui::HardFetch(subjectName, issuerName, subjectDN, storeType, keyChoice, password, hcl, hcnnl, hpcl, hocl,
                            out, zrqv::ErrorOut{errorCode, errorText});
  });
}

// Fixes what the longer form leaves open: rows of any store type, key choice 2, so the signing key
// must open, and no list from the other vendor. The void pointers must really be the list types
// they are cast to.
UI_API int GetCertKeyDerData_HARD(const char* subjectName, const char* issuerName, const char* subjectDN,
                                  const char* password, void* hcl, void* hcnnl, void* hpcl, CertKeyDerData** out,
                                  int* errorCode, char* errorText) {
  return GetCertKeyDerData_HARDEx(subjectName, issuerName, subjectDN, nullptr, 2, password,
                                  static_cast<HardCertDNList*>(hcl), static_cast<HardCertNickNameList*>(hcnnl),
                                  static_cast<HardCertDNList*>(hpcl), nullptr, out, errorCode, errorText);
}

// The casts are unchecked: fcl and fpcl must be FileCertList, fcpl a FileCertPEMList.
UI_API int GetCertKeyDerData_FILE(const char* subjectName, const char* issuerName, const char* subjectDN,
                                  const char* password, int keyChoice, void* fcl, void* fcpl, void* fpcl,
                                  CertKeyDerData** out, int* errorCode, char* errorText) {
  return plat::Guarded(-1, [&] {
    if (!out) return -1;
    return nimui::FileFetch(subjectName, issuerName, subjectDN, password, keyChoice, static_cast<FileCertList*>(fcl),
                            static_cast<FileCertPEMList*>(fcpl), static_cast<FileCertList*>(fpcl), out,
                            zrqv::ErrorOut{errorCode, errorText});
  });
}

// A null out is not rejected here; PickCertificate reports it as "no such certificate".
UI_API int GetMatchedCertDer(const char* subjectName, const char* issuerName, const char* subjectDN, int count,
                             KTO_Certificate** certs, KTO_BIN* out, int* errorCode, char* errorText) {
  return plat::Guarded(-1, [&] {
    return nimui::PickCertificate(subjectName, issuerName, subjectDN, count, certs, nullptr, out,
                                  zrqv::ErrorOut{errorCode, errorText});
  });
}

// Adds ready-made DER as a source, which is read only when certs is null.
UI_API int GetMatchedCertDerEx(const char* subjectName, const char* issuerName, const char* subjectDN, int count,
                               KTO_Certificate** certs, KTO_BIN** ders, KTO_BIN* out, int* errorCode,
                               char* errorText) {
  return plat::Guarded(-1, [&] {
    return nimui::PickCertificate(subjectName, issuerName, subjectDN, count, certs, ders, out,
                                  zrqv::ErrorOut{errorCode, errorText});
  });
}
