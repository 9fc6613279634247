// The IC card listing exports: a vendor driver that reaches a card first,
// else the standard IC card; the court forms read the standard card only.
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "binding/binding.h"
#include "helpers/helpers.h"
#include "iccard/card_common.h"
#include "iccard/driver_shim.h"
#include "iccard/entry_fill.h"
#include "iccard/standard_listing.h"

namespace certmng::iccard {
namespace {

constexpr int kEntries = 12;
constexpr int kPasswordSize = 128;
constexpr int kPasswordDialog = 2;
constexpr std::string_view kEncryptedBegin = "-----BEGIN ENCRYPTED CERTIFICATE-----";

// The driver's buffers of one index.
struct VendorSet {
  // Each buffer carries the module that must free it, so the set has to be destroyed or Reset
  // before that module is unloaded.
  DriverBuf cert, key, random, kmCert, kmKey, further;
  explicit VendorSet(HMODULE h) : cert(h), key(h), random(h), kmCert(h), kmKey(h), further(h) {}
  void Reset() {
    for (DriverBuf* b : {&cert, &key, &random, &kmCert, &kmKey, &further}) b->Reset();
  }
};

// A driver buffer as a terminated text (drivers need not terminate theirs).
plat::SecureString TextOf(const DriverBuf& b) {
  auto v = b.view();
  return plat::SecureString(reinterpret_cast<const char*>(v.data()), v.size());
}

// PEM text to DER; false when it does not convert.
bool Der(const plat::SecureString& pem, tarvok::OwnedBin* der) {
  KTO_BIN in{static_cast<uint32_t>(pem.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(pem.c_str()))};
  return !pem.empty() && KTO_PemToBin(&in, der->get()) == 0 && !der->empty();
}

template <size_t N>
bool Store(unsigned char (&field)[N], int32_t* length, std::span<const uint8_t> b) {
  if (b.size() > N) return false;  // longer than the field: refused, never cut
  if (!b.empty()) std::memcpy(field, b.data(), b.size());
  *length = static_cast<int32_t>(b.size());
  return true;
}

// Fills the slot from a driver's set (certificate and key as PEM, encrypted
// PEM or DER). False leaves the index out.
bool FillFromDriver(SmartCardCertList* l, int e, const VendorSet& s, bool keepKm) {
  // Driver data comes in three forms: encrypted PEM (form 2), plain PEM and DER (both form 1). The
  // PEM forms store certificate and key alone; the random value and key-management pair are taken
  // from DER sets. The slot must be cleared and named beforehand, and after false it may be half
  // filled, which ListVendor clears.
  auto cert = s.cert.view();
  const bool pem = IsPem(s.cert.p, s.cert.len);
  if (pem) {
    plat::SecureString text = TextOf(s.cert);
    if (std::string_view(text).starts_with(kEncryptedBegin)) {
      std::string prompt = Text(10183, l->szSubjectDN[e]);
      plat::SecureString password(kPasswordSize, '\0');
      if (qvCertMng_Get_PWD_Single(CurrentLanguage(), 0, kPasswordDialog, prompt.c_str(), password.data(),
                                   kPasswordSize) != 1)
        return false;
      // The dialog gets a zeroed 128-byte buffer, so the string is cut to what was typed: "abcd"
      // leaves size 4. At most 127 characters count, the last byte being kept for the terminator.
      password.resize(strnlen(password.data(), kPasswordSize - 1));
      // The text is decrypted in place: room to spare whatever its line breaks.
      text.resize(text.size() * 2 + 64, '\0');
      // A password that does not open it leaves the index out, as a cancel
      // does: the text left as it was is no certificate of this password.
      if (ZRQV30_Decrypt_Cert(text.data(), password.c_str()) != 0) return false;
      // Der takes the string's size as the PEM length, so the spare room is cut off again: a
      // 1000-byte text grew to 2064 and now ends at its terminator.
      text.resize(std::strlen(text.c_str()));
      tarvok::OwnedBin der, key;
      if (!Der(text, &der) || !Der(TextOf(s.key), &key)) return false;
      if (!Store(l->certDER[e], &l->nCertLen[e], der.view()) || !Store(l->keyDER[e], &l->nKeyLen[e], key.view()))
        return false;
      plat::FillField(l->szCertPassword[e], password, plat::Overflow::Refuse);
      l->nCertForm[e] = 2;
      plat::FillField(l->szPolicy[e], Text(1375), plat::Overflow::Refuse);
      l->szSerial[e][0] = 0;
      // Encrypted certificates are listed with a masked date and an empty serial; the details are
      // not read from the decrypted text.
      plat::FillField(l->szExpireDate[e], "****-**-**", plat::Overflow::Refuse);
      return true;
    }
    tarvok::OwnedBin der, key;
    if (!Der(text, &der) || !Der(TextOf(s.key), &key)) return false;
    if (!Store(l->certDER[e], &l->nCertLen[e], der.view()) || !Store(l->keyDER[e], &l->nKeyLen[e], key.view()))
      return false;
    l->nCertForm[e] = 1;
    plat::FillField(l->szPolicy[e], Text(1375), plat::Overflow::Refuse);
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (qvCertMng_GetCertInfoFromPEM(text.c_str(), info.get()) == 0) {
      plat::FillField(l->szSerial[e], info->serial, plat::Overflow::Refuse);
      plat::FillField(l->szExpireDate[e], FirstWord(info->notAfter), plat::Overflow::Refuse);
    }
    return true;
  }
  if (!Store(l->certDER[e], &l->nCertLen[e], cert) || !Store(l->keyDER[e], &l->nKeyLen[e], s.key.view())) return false;
  if (s.random.Present() && !Store(l->extraDER[e], &l->nExtraLen[e], s.random.view())) return false;
  // The pair is stored when both halves came; one half alone is ignored and the signing pair is
  // still listed.
  if (keepKm && s.kmCert.Present() && s.kmKey.Present() &&
      (!Store(l->kmCertDER[e], &l->nKmCertLen[e], s.kmCert.view()) ||
       !Store(l->kmKeyDER[e], &l->nKmKeyLen[e], s.kmKey.view())))
    return false;
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, cert.data(), static_cast<int>(cert.size()), 1, info.get()) == 0) {
    plat::FillField(l->szPolicy[e], info->policyOID, plat::Overflow::Refuse);
    plat::FillField(l->szSerial[e], info->serial, plat::Overflow::Refuse);
    plat::FillField(l->szExpireDate[e], FirstWord(info->notAfter), plat::Overflow::Refuse);
  }
  l->nCertForm[e] = 1;
  return true;
}

// The driver's DN of index i into the slot's subject; false when it cannot
// name it or the name does not fit.
bool NameInto(HMODULE h, int i, SmartCardCertList* l, int e) {
  char* dn = nullptr;
  if (ZR_GetCertDN(h, i, &dn) != 0) return false;
  // The text is adopted before the null test and the length check, so each return below frees it
  // through the driver. len is left 0, as Reset looks at the pointer alone.
  DriverBuf owned(h);
  owned.p = reinterpret_cast<unsigned char*>(dn);
  if (!dn) return false;
  size_t n = strnlen(dn, sizeof l->szSubjectDN[e]);
  // n equal to the field size means no terminator was found in that many bytes; a name one shorter
  // still fits, and n + 1 copies its terminator.
  if (n >= sizeof l->szSubjectDN[e]) return false;
  std::memcpy(l->szSubjectDN[e], dn, n + 1);
  return true;
}

// The vendor path. filter: the acceptable form (no key-management pair, the
// filter, the name asked again, nothing accepted is a failure).
int ListVendor(const Driver& driver, SmartCardCertList* list, const Filter* filter, int* errCode, char* errMsg) {
  HMODULE h = driver.get();
  int count = 0;
  if (ZR_GetCertListNumber(h, &count) != 0) return Fail(CERTMNG_ERR_ICCARD_COUNT, nullptr, errCode, errMsg);
  if (count < 1) {
    // Having no certificates is reported through errCode and errMsg, yet the answer is 0 with
    // nCount 0, so the result alone does not tell an empty card from a listed one.
    Fail(CERTMNG_ERR_ICCARD_NO_CERT, nullptr, errCode, errMsg);
    return 0;
  }
  Progress progress;
  progress.Show(10182);
  // i counts the driver's certificates and e the slots. A skipped index leaves its slot to the
  // next one: with index 0 accepted and index 1 refused, index 2 is tried in slot 1. The loop ends
  // at 12 accepted entries, whatever the driver counts.
  for (int i = 0; i < count && list->nCount < kEntries; ++i) {
    const int e = list->nCount;
    VendorSet s(h);
    int rc = filter ? ZR_KISAGetCertKeyByIndex(h, i, &s.cert.p, &s.cert.len, &s.key.p, &s.key.len, &s.random.p,
                                               &s.random.len, &s.further.p, &s.further.len)
                    : ZR_GetCertKeyByIndex2(h, i, &s.cert.p, &s.cert.len, &s.key.p, &s.key.len, &s.random.p,
                                            &s.random.len, &s.kmCert.p, &s.kmCert.len, &s.kmKey.p, &s.kmKey.len);
    s.further.Reset();
    if (rc != 0) {
      // The buffers of the failed read must go first, as the plain read overwrites the pointers.
      // It brings certificate and key alone, so random and key-management data are absent for this
      // entry.
      s.Reset();
      if (ZR_GetCertKeyByIndex(h, i, &s.cert.p, &s.cert.len, &s.key.p, &s.key.len) != 0) {
        s.Reset();
        continue;
      }
    }
    ClearEntry(list, e);
    // The name comes first because the password prompt in FillFromDriver shows it.
    bool ok = NameInto(h, i, list, e) && FillFromDriver(list, e, s, !filter);
    if (ok && filter) ok = filter->Accepts(list->certDER[e], list->nCertLen[e]) && NameInto(h, i, list, e);
    s.Reset();
    if (ok) {
      // The issuer is read from the stored DER, which works alike for all three forms. It is also
      // the test that the bytes are a certificate: an entry that does not decode is left out.
      auto issuer = IssuerOf({list->certDER[e], size_t(list->nCertLen[e])});
      ok = issuer && plat::FillField(list->szIssuerDN[e], *issuer, plat::Overflow::Refuse);
    }
    if (!ok) {
      ClearEntry(list, e);
      continue;
    }
    // Raised only for a finished entry, so slots below nCount are complete and slot nCount is free
    // to be cleared and filled again.
    ++list->nCount;
  }
  progress.Close();
  if (filter && list->nCount == 0) return Fail(CERTMNG_ERR_ICCARD_NO_CERT, nullptr, errCode, errMsg);
  return 0;
}

int List(SmartCardCertList* list, const Filter* filter, const Reuse& reuse, int* errCode, char* errMsg) {
  if (!list) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
  // Emptied before the driver is tried, so a failure does not leave the count of an earlier call.
  list->nCount = 0;
  list->bCardConnected = 0;
  // The loader's message stays in the caller's buffer, also on success.
  Driver driver(errMsg);
  // A vendor driver that connects decides the result alone; its failure or an empty listing does
  // not lead on to the standard card. The Driver lives until List returns, after ListVendor has
  // freed its buffers.
  if (driver) return ListVendor(driver, list, filter, errCode, errMsg);
  return ListStandardCard(list, filter, reuse, errCode, errMsg);
}

}  // namespace
}  // namespace certmng::iccard

using namespace certmng::iccard;

CERTMNG_API int ZRQV_GetCertKeysFromICCard(SmartCardCertList* list, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] { return List(list, nullptr, Reuse{}, errCode, errMsg); });
}

CERTMNG_API int ZRQV_GetAcceptableCertKeysFromICCard(int filterMode, CANameNode* issuers, const char* issuerText,
                                                     SmartCardCertList* list, int reusePin, const char* password,
                                                     char* pin, const char* pinPrompt, const char* pinBanner,
                                                     const char* server, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] {
    certmng::iccard::Filter filter{filterMode, issuers, issuerText};
    return List(list, &filter, Reuse{reusePin, password, pin, pinPrompt, pinBanner, server}, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_GetCertKeysFromICCard4Court(SmartCardCertList* list, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] {
    // The court listings do not pass through List, so the null test it makes is repeated here.
    if (!list) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
    return ListCourt(list, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_GetAcceptableCertKeysFromICCard4Court(int filterMode, CANameNode* issuers, const char* issuerText,
                                                           SmartCardCertList* list, int reusePin, const char* password,
                                                           char* pin, const char* pinPrompt, const char* pinBanner,
                                                           const char* server, int* errCode, char* errMsg) {
  return plat::Guarded(-1, [&] {
    if (!list) return Fail(CERTMNG_ERR_INVALID_ARGUMENT, nullptr, errCode, errMsg);
    certmng::iccard::Filter filter{filterMode, issuers, issuerText};
    return ListAcceptableCourt(list, filter, Reuse{reusePin, password, pin, pinPrompt, pinBanner, server}, errCode,
                               errMsg);
  });
}
