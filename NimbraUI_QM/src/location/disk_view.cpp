// The certificate fetch for viewing over the hard-disk and removable-disk
// lists: the certificate's DER, with no key opened except where a stored
// certificate is encrypted under the user's password, which is then proved and
// wiped at once. The other vendor's store is not searched.
#include <NimbraCertMng_QM.h>
#include <NimbraUI_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <tarvok/bin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "disk_fetch.h"
#include "record_buffers.h"

namespace nimui {
namespace {

// Finds the list row for a chosen certificate and hands its DER bytes to the caller. There is one
// search for each medium, and both try a national list first, then a list keyed by names, then a
// private list. The list that yields the row decides the source: a store record, a PEM text or an
// array in the list itself. A successful path ends in one copying step, so records and library
// texts can be released before returning. Success from the first list returns the issuer's CA
// type, success from the other two returns 0.
constexpr int kDiskViewNoSuchCertificate = ZRQV_ERR_NO_SUCH_CERT, kDiskViewWrongPassword = ZRQV_ERR_WRONG_PASSWORD,
              kNoKey = -2;
// Serves both as the size of the secret buffer and as the length given to the prompt, so the two
// cannot drift apart.
constexpr int kDiskViewPasswordBuffer = 128;
constexpr int kCertificatePrompt = 1;
// Compared as a prefix only, so a PEM with other text before this line is handled as a plain
// certificate.
constexpr std::string_view kEncryptedBegin = "-----BEGIN ENCRYPTED CERTIFICATE-----";

// Gives the caller a malloc'd copy that the caller then owns. The result argument comes back
// unchanged on success, which lets one caller report a CA type and another 0. A null pointer or a
// length of 0 or less gives -1.
int CopyOut(const unsigned char* der, int32_t length, KTO_BIN* out, int result) {
  if (!out || !der || length <= 0) return -1;
  auto* copy = static_cast<unsigned char*>(std::malloc(size_t(length)));
  if (!copy) return -1;
  std::memcpy(copy, der, size_t(length));
  // Written only after the allocation succeeded, so a -1 leaves the caller's structure as it was.
  out->length = uint32_t(length);
  out->data = copy;
  return result;
}

// The record's signing certificate, else its key-management certificate.
int CopyRecordCert(CertKeyDerData* record, KTO_BIN* out, int result) {
  // With neither certificate present the second branch passes a length of 0 and the result is -1.
  // The copy must come before the free below, since the source pointers belong to the record.
  int rc = record->nCertLen > 0 ? CopyOut(record->pCert, record->nCertLen, out, result)
                                : CopyOut(record->pKmCert, record->nKmCertLen, out, result);
  ZRQV_FreeCertKeyDerData(record);
  return rc;
}

// A text of the certificate library (malloc'd), released on every path.
struct LibText {
  explicit LibText(char* t) : p(t) {}
  ~LibText() { std::free(p); }
  // A copied holder would free the same text twice.
  LibText(const LibText&) = delete;
  LibText& operator=(const LibText&) = delete;
  char* p;
};


// The prompt for an encrypted certificate: false when cancelled, which
// empties the error text and leaves the code as it was.
bool Prompt(plat::SecretBuffer<kDiskViewPasswordBuffer>& pw, const zrqv::ErrorOut& r) {
  // Only a return of 1 counts as an entered password; every other value is taken as a cancel.
  if (ZRGUI_Get_PWD_Single(ZRQV_GetLanguage(), 0, kCertificatePrompt, nullptr, pw.data(), kDiskViewPasswordBuffer) == 1)
    return true;
  if (r.text) r.text[0] = '\0';
  return false;
}

// The input structure merely borrows the PEM text, hence the cast. The decoded bytes belong to the
// local owner, so CopyOut has to duplicate them before this returns.
int PemOut(const char* pem, KTO_BIN* out) {
  KTO_BIN text{uint32_t(std::strlen(pem)), reinterpret_cast<unsigned char*>(const_cast<char*>(pem))};
  tarvok::OwnedBin der;
  if (KTO_PemToBin(&text, der.get()) != 0 || der.empty()) return -1;
  return CopyOut(der.view().data(), int32_t(der.view().size()), out, 0);
}

// Reads the certificate's PEM from the key database by nickname. A plain one is converted at once;
// an encrypted one needs the password, which must decrypt the certificate and then also pass the
// key check before anything is returned.
int DiskViewFromKeyDatabase(const char* subjectName, const char* issuerName, KTO_BIN* out, const zrqv::ErrorOut& r) {
  char nick[kDiskNickSize];
  // Names "A" and "B" give the nickname "A - B". Anything beyond 127 characters is cut off, as the
  // buffer holds 128 bytes with the terminator.
  std::snprintf(nick, sizeof nick, "%s - %s", subjectName ? subjectName : "", issuerName ? issuerName : "");
  LibText pem(ZRQV30_Read_Cert(kDiskUserRecords, nick, kDiskStandardFile, r.code, r.text));
  if (!pem.p) return -1;
  if (!TextView(pem.p).starts_with(kEncryptedBegin)) return PemOut(pem.p, out);
  plat::SecretBuffer<kDiskViewPasswordBuffer> pw;
  if (!Prompt(pw, r)) return -1;
  std::string_view stored = pem.p;
  // A text of exactly the buffer's size is refused too, because the terminating zero would have no
  // room.
  if (stored.size() >= size_t(kRecordCertBuffer)) return r.Fail(kDiskViewWrongPassword);
  char plain[kRecordCertBuffer] = {};
  std::memcpy(plain, stored.data(), stored.size());
  // Decrypts in place: from here on the buffer holds the plain PEM that the key check and PemOut
  // read.
  if (ZRQV30_Decrypt_Cert(plain, pw.data()) != 0) return r.Fail(kDiskViewWrongPassword);
  // The password must also open the certificate's key in the key database.
  const int check = ZRQV30_Check_Private_PWD(plain, pw.data(), kDiskStandardFile);
  // A password that decrypts the certificate while the database has no key for it is reported as a
  // missing certificate, with the nickname as the text; other non-zero results count as a wrong
  // password.
  if (check == kNoKey) return r.Fail(kDiskViewNoSuchCertificate, nick);
  if (check != 0) return r.Fail(kDiskViewWrongPassword);
  return PemOut(plain, out);
}

// Works on the PEM pair held in the list row. For an encrypted certificate the password is proved
// on the row's private key first and only then used on the certificate.
int DiskViewFromKeyPair(const FileCertPEMList* l, int i, KTO_BIN* out, const zrqv::ErrorOut& r) {
  const char* certPem = ColumnAt(l->ppCertPEMArr, i);
  if (!certPem || std::strlen(certPem) >= size_t(kRecordCertBuffer)) return r.Fail(kDiskViewWrongPassword);
  char plain[kRecordCertBuffer] = {};
  std::memcpy(plain, certPem, std::strlen(certPem));
  if (TextView(certPem).starts_with(kEncryptedBegin)) {
    plat::SecretBuffer<kDiskViewPasswordBuffer> pw;
    if (!Prompt(pw, r)) return -1;
    KTO_BIN* key = nullptr;
    const int opened = ZRQV30_Get_Private_Key(ColumnAt(l->ppKeyPEMArr, i), pw.data(), &key);
    if (key) {  // opened only to prove the password
      // Wiped before the free, since releasing memory does not clear the key bytes in it. This
      // runs whatever the call returned, as long as it handed back a structure.
      if (key->data) plat::Wipe(key->data, key->length);
      KTO_BIN_Free(key);
    }
    if (opened != 0 || !key) return r.Fail(kDiskViewWrongPassword);
    if (ZRQV30_Decrypt_Cert(plain, pw.data()) != 0) return r.Fail(kDiskViewWrongPassword);
  }
  return PemOut(plain, out);
}

// Searches the three hard-disk lists in turn. Only the first can fall through after finding a row,
// when its store read fails; a row in the second or third settles the result.
int ViewHard(const char* subjectName, const char* issuerName, const char* subjectDN, const char* storeType,
             HardCertDNList* hcl, HardCertNickNameList* hcnnl, HardCertDNList* hpcl, KTO_BIN* out,
             const zrqv::ErrorOut& r) {
  // The row's entry, else the only one of a list that fits the names.
  auto byDn = [&](const HardCertDNList* l, int listKind, bool withType) {
    return FindOnlyRow(l, listKind, [&](int i) {
      if (!EntryMatches(ColumnAt(l->ppDNArr, i), ColumnAt(l->ppIssuerDNArr, i), subjectName, issuerName, subjectDN)) return false;
      // A null or empty store type accepts every row; otherwise the text is read as a number, so
      // "3" accepts only rows whose type is 3.
      return !withType || !storeType || !*storeType || std::atoi(storeType) == ColumnAt(l->pHardCertType, i);
    });
  };
  if (int i = byDn(hcl, kRowFromList, true); i >= 0) {
    const int storeKind = ColumnAt(hcl->pHardCertType, i);
    // Worked out before the store read, which receives it by address; the value after that call is
    // what a successful copy returns.
    int caType = ZRQV_GetIssuerCAType(ColumnAt(hcl->ppIssuerDNArr, i), nullptr, 0, storeKind);
    CertKeyDerData* record = nullptr;
    // A failed store read is not final: the search goes on.
    if (ZRQV_GetCertKeyDerDataFromHardEx(&caType, ColumnAt(hcl->ppDNArr, i), ColumnAt(hcl->ppDNArrW, i), storeKind, &record,
                                         r.code, r.text) == 0 &&
        record)
      return CopyRecordCert(record, out, caType);
    ZRQV_FreeCertKeyDerData(record);
  }
  // This list is matched on plain names, where a null counts as empty; the subject DN and the
  // store type play no part.
  if (int i = FindOnlyRow(hcnnl, kRowFromNameList, [&](int k) {
        return TextView(ColumnAt(hcnnl->ppSubject, k)) == TextView(subjectName) && TextView(ColumnAt(hcnnl->ppIssuer, k)) == TextView(issuerName);
      });
      i >= 0)
    return DiskViewFromKeyDatabase(subjectName, issuerName, out, r);
  if (int i = byDn(hpcl, kRowFromPrivateList, false); i >= 0) {
    CertKeyDerData* record = nullptr;
    if (ZRQV_GetCertKeyDerDataFromHard_PRI(ColumnAt(hpcl->ppDNArr, i), &record, r.code, r.text) != 0 || !record) {
      ZRQV_FreeCertKeyDerData(record);
      return -1;
    }
    // Unlike the first list, there is no fallback to the key-management certificate: a record
    // without a signing certificate gives -1.
    int rc = CopyOut(record->pCert, record->nCertLen, out, 0);
    ZRQV_FreeCertKeyDerData(record);
    return rc;
  }
  return r.Fail(kDiskViewNoSuchCertificate, subjectName ? subjectName : "");
}

// Same order of lists as the hard-disk search, but the certificates already lie in the lists, so
// no store is read and a found row is final.
int ViewFile(const char* subjectName, const char* issuerName, const char* subjectDN, FileCertList* fcl,
             FileCertPEMList* fcpl, FileCertList* fpcl, KTO_BIN* out, const zrqv::ErrorOut& r) {
  auto byDn = [&](const FileCertList* l, int listKind) {
    return FindOnlyRow(l, listKind, [&](int i) {
      return EntryMatches(ColumnAt(l->ppDNArr, i), ColumnAt(l->ppIssuerDNArr, i), subjectName, issuerName, subjectDN);
    });
  };
  if (int i = byDn(fcl, kRowFromList); i >= 0) {
    const int caType = ZRQV_GetIssuerCAType(ColumnAt(fcl->ppIssuerDNArr, i), ColumnAt(fcl->ppCertArr, i), ColumnAt(fcl->pCertLen, i),
                                            ColumnAt(fcl->pHardCertType, i));
    // The signing certificate wins when its length is above 0, otherwise the key-management one is
    // tried. The arrays stay with the list; only a copy goes out.
    if (ColumnAt(fcl->pCertLen, i) > 0) return CopyOut(ColumnAt(fcl->ppCertArr, i), ColumnAt(fcl->pCertLen, i), out, caType);
    return CopyOut(ColumnAt(fcl->ppKmCertArr, i), ColumnAt(fcl->pKmCertLen, i), out, caType);
  }
  if (int i = FindOnlyRow(fcpl, kRowFromNameList, [&](int k) {
        return TextView(ColumnAt(fcpl->ppNameArr, k)) == TextView(subjectName) && TextView(ColumnAt(fcpl->ppIssuerNameArr, k)) == TextView(issuerName);
      });
      i >= 0)
    return DiskViewFromKeyPair(fcpl, i, out, r);
  if (int i = byDn(fpcl, kRowFromPrivateList); i >= 0) return CopyOut(ColumnAt(fpcl->ppCertArr, i), ColumnAt(fpcl->pCertLen, i), out, 0);
  return r.Fail(kDiskViewNoSuchCertificate, subjectName ? subjectName : "");
}

}  // namespace
}  // namespace nimui

UI_API int GetCertUStringData_HARDEx(const char* subjectName, const char* issuerName, const char* subjectDN,
                                     const char* storeType, HardCertDNList* hcl, HardCertNickNameList* hcnnl,
                                     HardCertDNList* hpcl, KTO_BIN* out, int* errorCode, char* errorText) {
  return plat::Guarded(-1, [&] {
    return nimui::ViewHard(subjectName, issuerName, subjectDN, storeType, hcl, hcnnl, hpcl, out,
                           zrqv::ErrorOut{errorCode, errorText});
  });
}

UI_API int GetCertUStringData_HARD(const char* subjectName, const char* issuerName, const char* subjectDN,
                                   HardCertDNList* hcl, HardCertNickNameList* hcnnl, HardCertDNList* hpcl,
                                   KTO_BIN* out, int* errorCode, char* errorText) {
  // The null store type switches off the type filter on the first list.
  return GetCertUStringData_HARDEx(subjectName, issuerName, subjectDN, nullptr, hcl, hcnnl, hpcl, out, errorCode,
                                   errorText);
}

UI_API int GetCertUStringData_FILE(const char* subjectName, const char* issuerName, const char* subjectDN,
                                   FileCertList* fcl, FileCertPEMList* fcpl, FileCertList* fpcl, KTO_BIN* out,
                                   int* errorCode, char* errorText) {
  return plat::Guarded(-1, [&] {
    return nimui::ViewFile(subjectName, issuerName, subjectDN, fcl, fcpl, fpcl, out,
                           zrqv::ErrorOut{errorCode, errorText});
  });
}
