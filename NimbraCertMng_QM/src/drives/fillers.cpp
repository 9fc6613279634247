// The three fillers of removable-drive listings. Every file is read once, at
// most 8,192 bytes, through a wiping buffer (it may hold a key).
#include "drives/fillers.h"

#include <OskelPKIX_QM.h>
#include <Tarvok.h>
#include <plat/secure.h>
#include <plat/text.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "binding/binding.h"
#include "helpers/failure.h"
#include "helpers/helpers.h"
#include "helpers/views.h"
#include "npki/core.h"

namespace certmng {

using namespace npki;

namespace {

constexpr size_t kReadMax = 8192;
// The certificate and key fields are narrower than one read, so an oversized file shows itself: a
// 5,000-byte certificate is read whole and then refused against 4,096. The CA field is as wide as
// the read, so a longer CA file is already cut there.
constexpr int kCertField = 4096, kKeyField = 2048, kCaPubsField = 8192;

enum class Got { Opened, OpenFailed, StreamError };

// One read of at most 8,192 bytes; bytes holds what was read.
template <class C>
Got ReadOnce(const C* path, plat::SecureBytes* bytes) {
  // The buffer is sized before the read because ReadFile writes straight into it; this also drops
  // what an earlier call left in it.
  bytes->assign(kReadMax, 0);
  HANDLE h;
  if constexpr (std::is_same_v<C, char>)
    h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  else
    h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (h == INVALID_HANDLE_VALUE || h == 0) {
    bytes->clear();
    return Got::OpenFailed;
  }
  DWORD n = 0;
  BOOL ok = ReadFile(h, bytes->data(), static_cast<DWORD>(kReadMax), &n, nullptr);
  CloseHandle(h);
  // Shrinks to the bytes that arrived. An empty file gives Opened with no bytes, a failed read
  // gives StreamError with no bytes, so callers that test only for emptiness treat both alike.
  bytes->resize(ok ? n : 0);
  return ok ? Got::Opened : Got::StreamError;
}

template <class C>
bool Present(const C* path) {
  // A null or empty path means the file was not given, which callers treat the same as a file that
  // is not there.
  if (!path || !*path) return false;
  return Exists<C>(Str<C>(path));
}

std::string Detail(const char* p) { return p ? p : ""; }
std::string Detail(const WCHAR* p) { return p ? ToCodePage(std::u16string_view(p)) : std::string(); }

// The caller must have checked that b fits in width, as the copy has no check of its own. Clearing
// the whole field first keeps a previous entry's bytes from staying behind a shorter one.
void Put(unsigned char* field, int32_t* len, int width, const plat::SecureBytes& b) {
  std::memset(field, 0, static_cast<size_t>(width));
  std::memcpy(field, b.data(), b.size());
  *len = static_cast<int32_t>(b.size());
}
// Only the first byte is cleared; the zero length is what marks the field as having no content.
void Empty(unsigned char* field, int32_t* len) {
  field[0] = 0;
  *len = 0;
}

// Reads a required (or present optional) file into its field. A file larger
// than its field refuses the entry; the CA certificates are cut instead.
// emptyCode: the code when nothing is read.
template <class C>
int Load(const C* path, unsigned char* field, int32_t* len, int width, int emptyCode, const nimbra::texts::Failure& r,
         bool emptyAllowed = false) {
  plat::SecureBytes b;
  Got g = ReadOnce(path, &b);
  if (g == Got::OpenFailed) return ReportFailure(CERTMNG_ERR_FILE_OPEN, Detail(path), r);
  if (b.empty()) {
    // Allowed emptiness covers a file that was read and had no bytes. A failed read still goes on
    // to report emptyCode.
    if (emptyAllowed && g == Got::Opened) {
      Empty(field, len);
      return 0;
    }
    return ReportFailure(emptyCode, Detail(path), r);
  }
  if (b.size() > static_cast<size_t>(width)) {
    // The width also tells which field this is: 8,192 belongs to the CA certificates alone.
    if (width != kCaPubsField) return ReportFailure(CERTMNG_ERR_CERT_DECODE, Detail(path), r);
    b.resize(static_cast<size_t>(width));
  }
  Put(field, len, width, b);
  return 0;
}

// The record's texts and the certificate's names into the slot.
bool Describe(FileCertList* list, int i, const unsigned char* der, int len) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  // Zeroed first because the extraction's result is not checked: a text it does not fill in is
  // stored as empty. Only the names read below can make the description fail.
  std::memset(info.get(), 0, sizeof *info);
  KTO_ExtractCertInfo(0, nullptr, der, len, 1, info.get());
  plat::FillField({list->ppPolicyArr[i], 1024}, info->policyOID);
  plat::FillField({list->ppSerialArr[i], 128}, info->serial);
  plat::FillField({list->ppExpireDateArr[i], 128}, PartBefore(info->notAfter, ' '));
  std::string subject, issuer;
  if (!CertNames(der, len, &subject, &issuer)) return false;
  plat::FillField({list->ppDNArr[i], 1024}, subject);
  plat::FillField({list->ppIssuerDNArr[i], 1024}, issuer);
  return true;
}

// Valid indexes run from 0 to nMaxCount - 1. The index comes from the caller and is not compared
// with nCount.
bool SlotOk(const FileCertList* list, int index) { return list && index >= 0 && index < list->nMaxCount; }

// Fills one slot from up to five files. The certificate is read, measured and checked before
// anything is written, so a refusal there leaves the slot as it was. A failure after that leaves
// the slot partly filled, but nCount is raised only at the very end, so such an entry is not
// counted.
template <class C>
int AddItem(int check, int mode, CANameNode* names, const char* issuerText, FileCertList* list, int index,
            const WCHAR* subject, const C* certPath, const C* keyPath, const C* kmCertPath, const C* kmKeyPath,
            const C* caPubsPath, const nimbra::texts::Failure& r) {
  if (!SlotOk(list, index) || !certPath || !keyPath) return -1;
  const int i = index;
  SettleFolderOf(Str<C>(certPath));
  plat::SecureBytes cert;
  Got g = ReadOnce(certPath, &cert);
  if (g == Got::OpenFailed) return ReportFailure(CERTMNG_ERR_FILE_OPEN, Detail(certPath), r);
  if (cert.empty()) return ReportFailure(CERTMNG_ERR_FILE_EMPTY, Detail(certPath), r);
  if (cert.size() > static_cast<size_t>(kCertField)) return ReportFailure(CERTMNG_ERR_CERT_DECODE, Detail(certPath), r);
  // With check 0 the filter is skipped. An unacceptable certificate returns -1 without a failure
  // report, since being filtered out is not an error of the file.
  if (check && qvCertMng_IsAcceptableCert(mode, names, issuerText, cert.data(), static_cast<int>(cert.size())) == 0)
    return -1;
  Put(list->ppCertArr[i], &list->pCertLen[i], kCertField, cert);
  // An optional file that is absent just leaves its field empty, but one that is present and
  // cannot be loaded fails the whole entry.
  if (!Present(kmCertPath))
    Empty(list->ppKmCertArr[i], &list->pKmCertLen[i]);
  else if (Load(kmCertPath, list->ppKmCertArr[i], &list->pKmCertLen[i], kCertField, 121, r) != 0)
    return -1;
  // The private key is required, so there is no presence test: a missing file is reported by Load
  // as one that could not be opened.
  if (Load(keyPath, list->ppKeyArr[i], &list->pKeyLen[i], kKeyField, 120, r) != 0) return -1;
  if (!Present(kmKeyPath))
    Empty(list->ppKmKeyArr[i], &list->pKmKeyLen[i]);
  else if (Load(kmKeyPath, list->ppKmKeyArr[i], &list->pKmKeyLen[i], kKeyField, 120, r) != 0)
    return -1;
  // The last argument makes the two forms differ: an empty CA file is accepted for wide paths and
  // reported with code 120 for char paths.
  if (!Present(caPubsPath))
    Empty(list->ppCaPubsArr[i], &list->pCaPubsLen[i]);
  else if (Load(caPubsPath, list->ppCaPubsArr[i], &list->pCaPubsLen[i], kCaPubsField, 120, r,
                std::is_same_v<C, char16_t>) != 0)
    return -1;
  if (!Describe(list, i, list->ppCertArr[i], list->pCertLen[i])) return ReportFailure(CERTMNG_ERR_CERT_DECODE, r);
  // The wide subject is the caller's own text, empty when null. The wide issuer is converted from
  // the field Describe has just filled, so this must come after it.
  if constexpr (std::is_same_v<C, char16_t>) {
    plat::FillField({list->ppDNArrW[i], 1024}, subject ? std::u16string_view(subject) : std::u16string_view());
    plat::FillField({list->ppIssuerDNArrW[i], 1024}, ToWide(list->ppIssuerDNArr[i]));
  }
  ++list->nCount;
  return 0;
}

// One pair of the pair filler: both files present, both read, the
// certificate accepted.
bool TakePair(int mode, CANameNode* names, const char* issuerText, const char* certPath, const char* keyPath,
              plat::SecureBytes* cert, plat::SecureBytes* key) {
  // Nothing is reported from here; a pair that fails any test is simply not taken, and the caller
  // decides what that means. Both sizes are checked so that the later Put calls fit: 4,096 bytes
  // of certificate pass, 4,097 do not.
  if (!Present(certPath) || !Present(keyPath)) return false;
  if (ReadOnce(certPath, cert) != Got::Opened || cert->empty()) return false;
  if (ReadOnce(keyPath, key) != Got::Opened || key->empty()) return false;
  if (cert->size() > static_cast<size_t>(kCertField) || key->size() > static_cast<size_t>(kKeyField)) return false;
  return qvCertMng_IsAcceptableCert(mode, names, issuerText, cert->data(), static_cast<int>(cert->size())) != 0;
}

}  // namespace

bool CertNames(const unsigned char* der, int len, std::string* subject, std::string* issuer) {
  if (!der || len <= 0) return false;
  KTO_BIN bin{static_cast<uint32_t>(len), const_cast<unsigned char*>(der)};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &bin, KTO_PDU_CERTIFICATE) != 0 || !pdu) return false;
  auto* c = static_cast<KTO_Certificate*>(pdu);
  bool ok = true;
  // Subject first, then issuer, stopping at the first that fails. A false result can therefore
  // leave *subject already set, so callers must not use the texts then.
  for (auto [name, out] : {std::pair{c->subject, subject}, std::pair{c->issuer, issuer}}) {
    char* text = nullptr;
    if (KTO_ExtractRDN(0, name, &text) != 0 || !text) ok = false;
    if (ok) out->assign(text);
    KTO_MemFree(text);
    if (!ok) break;
  }
  // The names being read belong to the decoded certificate, so it is released only after the loop,
  // on success and failure alike.
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  return ok;
}

int _AddItemToFileCertList(int check, int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                           int index, const char* certPath, const char* keyPath, const char* kmCertPath,
                           const char* kmKeyPath, const char* caPubsPath, int* errCode, char* errMsg) {
  return AddItem<char>(check, mode, names, issuerText, list, index, nullptr, certPath, keyPath, kmCertPath, kmKeyPath,
                       caPubsPath, nimbra::texts::Failure{errCode, errMsg});
}

int _AddItemToFileCertListW(int check, int mode, CANameNode* names, const char* issuerText, FileCertList* list,
                            int index, const WCHAR* subject, const WCHAR* certPath, const WCHAR* keyPath,
                            const WCHAR* kmCertPath, const WCHAR* kmKeyPath, const WCHAR* caPubsPath, int* errCode,
                            char* errMsg) {
  return AddItem<char16_t>(check, mode, names, issuerText, list, index, subject, certPath, keyPath, kmCertPath,
                           kmKeyPath, caPubsPath, nimbra::texts::Failure{errCode, errMsg});
}

bool KeyPairItemAcceptable(int mode, int usage, CANameNode* names, const char* issuerText, const char* certPath,
                           const char* keyPath, const char* kmCertPath, const char* kmKeyPath) {
  plat::SecureBytes cert, key;
  if (TakePair(mode, names, issuerText, certPath, keyPath, &cert, &key)) return true;
  // Usage 4 lets the key-management pair qualify on its own; for other values the signature pair
  // decides alone. This follows the filler below, but writes to no list.
  return usage == 4 && TakePair(mode, names, issuerText, kmCertPath, kmKeyPath, &cert, &key);
}

int _AddKeyPairItemToFileCertList(int mode, int usage, CANameNode* names, const char* issuerText, FileCertList* list,
                                  int index, const char* certPath, const char* keyPath, const char* kmCertPath,
                                  const char* kmKeyPath, const char* caPubsPath, int* errCode, char* errMsg) {
  const nimbra::texts::Failure r{errCode, errMsg};
  if (!SlotOk(list, index)) return -1;
  // A quick test for at least one certificate and one key, not for a matching pair. A signature
  // certificate with only a key-management key gets past it and is turned down by TakePair.
  if (!Present(certPath) && !Present(kmCertPath)) return -1;
  if (!Present(keyPath) && !Present(kmKeyPath)) return -1;
  const int i = index;
  plat::SecureBytes cert, key;
  const bool sign = TakePair(mode, names, issuerText, certPath, keyPath, &cert, &key);
  if (sign) {
    Put(list->ppCertArr[i], &list->pCertLen[i], kCertField, cert);
    Put(list->ppKeyArr[i], &list->pKeyLen[i], kKeyField, key);
  } else {
    // Without a signature pair the entry can go on only for usage 4, carried by its key-management
    // pair.
    if (usage != 4) return -1;
    Empty(list->ppCertArr[i], &list->pCertLen[i]);
    Empty(list->ppKeyArr[i], &list->pKeyLen[i]);
  }
  // The same two buffers are used again, which is fine because the signature pair has already been
  // copied into the slot. If this pair is not taken, an entry with a signature pair still stands,
  // with empty key-management fields.
  const bool km = TakePair(mode, names, issuerText, kmCertPath, kmKeyPath, &cert, &key);
  if (km) {
    Put(list->ppKmCertArr[i], &list->pKmCertLen[i], kCertField, cert);
    Put(list->ppKmKeyArr[i], &list->pKmKeyLen[i], kKeyField, key);
  } else {
    Empty(list->ppKmCertArr[i], &list->pKmCertLen[i]);
    Empty(list->ppKmKeyArr[i], &list->pKmKeyLen[i]);
  }
  if (!sign && !km) return -1;
  if (!Present(caPubsPath))
    Empty(list->ppCaPubsArr[i], &list->pCaPubsLen[i]);
  else if (Load(caPubsPath, list->ppCaPubsArr[i], &list->pCaPubsLen[i], kCaPubsField, 120, r) != 0)
    return -1;
  const bool bySign = sign;
  // The entry's texts come from the signature certificate when that pair was taken, otherwise from
  // the key-management one. At least one was taken by this point, so the field described is not
  // empty.
  if (!Describe(list, i, bySign ? list->ppCertArr[i] : list->ppKmCertArr[i],
                bySign ? list->pCertLen[i] : list->pKmCertLen[i]))
    return ReportFailure(CERTMNG_ERR_CERT_DECODE, r);
  ++list->nCount;
  return 0;
}

}  // namespace certmng
