// Caching the certificate, keys and session record a certificate dialog chose,
// per medium, into the session's cache folder.
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <SelectUserCertState.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/pkcs8.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dialogs.h"
#include "key_cache.h"

namespace util::kcache {
namespace {

// The first "cn" value of a DN, else its first "ou".
std::string ShortName(const char* dn) {
  char* v = ZRQV_GetRDNField(dn ? dn : "", "cn", 1);
  if (!v) v = ZRQV_GetRDNField(dn ? dn : "", "ou", 1);
  std::string out = v ? v : "";
  ZRQV_Free(v);
  return out;
}

// Signing certificate and key, then the key-management pair when the record
// has one; each step's failure removes what that step depends on.
int SavePair(const char* xaddr, const unsigned char* cert, int certLen, const unsigned char* key, int keyLen,
             const CertKeyDerData* km, int pidFlag) {
  // The certificate is written first and deleted again when the key cannot be written, so that it
  // is not left behind without its key.
  if (saveCacheDataPID(xaddr, kCertFile, cert, certLen, pidFlag) != 0) return -1;
  if (saveCacheDataPID(xaddr, kKeyFile, key, keyLen, pidFlag) != 0) {
    deleteCacheDataPID(xaddr, kCertFile, pidFlag);
    return -1;
  }
  // A zero first byte counts as no pair, because a DER certificate begins with 0x30; a cleared
  // buffer with a length set therefore takes the delete branch. A null km takes neither branch and
  // leaves cached key-management files as they are.
  if (km && km->pKmCert && km->nKmCertLen > 0 && km->pKmCert[0] != 0) {
    if (saveCacheDataPID(xaddr, kKmCertFile, km->pKmCert, km->nKmCertLen, pidFlag) != 0) return -1;
    if (saveCacheDataPID(xaddr, kKmKeyFile, km->pKmKey, km->nKmKeyLen, pidFlag) != 0) {
      deleteCacheDataPID(xaddr, kKmCertFile, pidFlag);
      return -1;
    }
  } else if (km) {
    // A record without the pair: an earlier choice's pair must not be
    // restored with this one's key.
    deleteCacheDataPID(xaddr, kKmCertFile, pidFlag);
    deleteCacheDataPID(xaddr, kKmKeyFile, pidFlag);
  }
  return 0;
}

// Runs after SavePair, since its undo deletes the signing files which that call wrote. A result of
// 0 means that the pair and the record are both in place.
int SaveRecordOrUndo(SelectUserCertState* state, const char* subjectDN, const char* issuerDN,
                     const unsigned char* key, int keyLen, int pidFlag) {
  if (saveSecInfoDataPID(state, subjectDN, issuerDN, key, keyLen, pidFlag) == 0) return 0;
  deleteCacheDataPID(state->xaddr, kCertFile, pidFlag);
  deleteCacheDataPID(state->xaddr, kKeyFile, pidFlag);
  return -1;
}

// Media whose fetched key is cached as it comes. The IC card has its own function because its key
// is re-encoded first, and PKCS#11 because no key is stored.
enum class Medium { Hard, File, Token, Phone };

int FetchFor(Medium m, SelectUserCertState* state, const char* subjectDN, const char* issuerDN,
             OwnedCertKeyDerData& rec) {
  std::string subject = ShortName(subjectDN), issuer = ShortName(issuerDN);
  zrqv::ErrorKept e;
  const char* dn = subjectDN;
  int rc = -1;
  switch (m) {
    case Medium::Hard:
      rc = qvUtil_GetCertKeyDerData_HARD(subject.c_str(), issuer.c_str(), dn, nullptr, state->item.hcl,
                                         state->item.hcnnl, state->item.hpcl, CertKeyDerDataOut(rec), &e.code, e.text);
      break;
    case Medium::File:
      rc = qvUtil_GetCertKeyDerData_FILE(subject.c_str(), issuer.c_str(), dn, nullptr, state->item.fcl,
                                         state->item.fcpl, state->item.fpcl, CertKeyDerDataOut(rec), &e.code, e.text);
      break;
    case Medium::Token:
      rc = qvUtil_GetCertKeyDerData_USBToken(subject.c_str(), issuer.c_str(), dn, nullptr, &state->usbTokenList,
                                             CertKeyDerDataOut(rec), &e.code, e.text);
      break;
    case Medium::Phone:
      rc = qvUtil_GetCertKeyDerData_MPHONE(subject.c_str(), issuer.c_str(), dn, nullptr, &state->phoneList,
                                           CertKeyDerDataOut(rec), &e.code, e.text);
      break;
  }
  // A call that succeeds without handing over a record counts as failed too, so callers may
  // dereference rec after a 0. For example, rc = 1 with a record gives 0, while rc = 0 without one
  // gives -1.
  return rc < 0 || !rec ? -1 : 0;
}

// The log-on path caches the signing pair alone (withKm false).
int CacheFromFetch(Medium m, SelectUserCertState* state, const char* subjectDN, const char* issuerDN,
                   int saveSecInfo, int pidFlag, bool withKm = true) {
  OwnedCertKeyDerData rec;
  if (FetchFor(m, state, subjectDN, issuerDN, rec) != 0) return -1;
  if (SavePair(state->xaddr, rec->pCert, rec->nCertLen, rec->pKey, rec->nKeyLen, withKm ? rec.get() : nullptr,
               pidFlag) != 0)
    return -1;
  // Exactly 1 asks for the session record; with 0 or 2 the files are cached without it.
  if (saveSecInfo == 1 && SaveRecordOrUndo(state, subjectDN, issuerDN, rec->pKey, rec->nKeyLen, pidFlag) != 0)
    return -1;
  return 0;
}

// The result points into the dialog's record and stays valid only as long as that record does. A
// missing record gives empty text, not null.
const char* ChosenPassword(SelectUserCertState* state) {
  return state->ppCertKeyDerData && *state->ppCertKeyDerData ? (*state->ppCertKeyDerData)->szPassword : "";
}

}  // namespace

int CacheHardCertKeyPID(SelectUserCertState* s, const char* sub, const char* iss, int save, int pid) {
  return CacheFromFetch(Medium::Hard, s, sub, iss, save, pid);
}
int CacheFileCertKeyPID(SelectUserCertState* s, const char* sub, const char* iss, int save, int pid) {
  return CacheFromFetch(Medium::File, s, sub, iss, save, pid);
}
int CacheUSBTokenZIVICertKeyPID(SelectUserCertState* s, const char* sub, const char* iss, int save, int pid) {
  return CacheFromFetch(Medium::Token, s, sub, iss, save, pid);
}
int CacheMPhoneCertKeyPID(SelectUserCertState* s, const char* sub, const char* iss, int save, int pid) {
  return CacheFromFetch(Medium::Phone, s, sub, iss, save, pid);
}

// The card's key takes more steps than the other media: fetch the record, find its entry in the
// card list, put the random value into the decoded key and cache the key re-encoded under the same
// password. Nothing is written to the folder until the re-encoding has succeeded.
int CacheICCardCertKeyPID(SelectUserCertState* state, const char* subjectDN, const char* issuerDN, int saveSecInfo,
                          int pidFlag) {
  SmartCardCertList* list = state->item.sccl;
  if (!list) return -1;
  std::string subject = ShortName(subjectDN), issuer = ShortName(issuerDN);
  plat::SecureString password(plat::FieldText(ChosenPassword(state), sizeof(CertKeyDerData::szPassword)));
  OwnedCertKeyDerData rec;
  zrqv::ErrorKept e;
  const int fetched = qvUtil_GetCertKeyDerData_ICCARD(subject.c_str(), issuer.c_str(), subjectDN, password.c_str(),
                                                      list, CertKeyDerDataOut(rec), &e.code, e.text);
  if (fetched < 0 || !rec) return -1;
  int entry = -1;
  // The cap of 12 holds whatever nCount says: a count of 20 still looks only at entries 0 to 11.
  for (int i = 0; i < list->nCount && i < 12; ++i) {
    // Both names have to match, since different issuers can certify the same subject. The
    // comparison uses the fetched record's DNs, not the caller's.
    if (plat::FieldText(list->szSubjectDN[i]) == plat::FieldText(rec->szSubjectDN) &&
        plat::FieldText(list->szIssuerDN[i]) == plat::FieldText(rec->szIssuerDN)) {
      entry = i;
      break;
    }
  }
  if (entry < 0) return -1;  // no matched cert
  // The card keeps the key's random value in the entry's extra block.
  if (list->nExtraLen[entry] > 0 && list->extraDER[entry][0] != 0 && rec->pRandom) {
    std::memcpy(rec->pRandom, list->extraDER[entry], 20);
    rec->nRandomLen = 20;
  }
  // pw only points at the bytes of password and counts no terminator, so password must stay alive
  // and unchanged until the encode call below.
  KTO_BIN pw{};
  pw.data = reinterpret_cast<unsigned char*>(password.data());
  pw.length = static_cast<uint32_t>(password.size());
  // The length is forced into 0 to 2048 before it sizes the span: 1800 stays 1800, 5000 becomes
  // 2048, and -1 becomes 0 instead of a huge size_t.
  tarvok::OwnedBin encrypted(std::span<const uint8_t>(list->keyDER[entry], static_cast<size_t>(
                                                                                 std::clamp(list->nKeyLen[entry], 0, 2048))));
  KTO_ENC_PRIVKEY_INFO info{};
  // Resets info on every return from here on, including the one after a failed decode. It is
  // declared after info, so it runs while info still exists.
  struct Reset {
    KTO_ENC_PRIVKEY_INFO* i;
    ~Reset() { KTO_PKCS8_ResetEncPrivKeyInfo(i); }
  } reset{&info};
  if (KTO_PKCS8_DecodeEncPrivKeyInfo(&info, encrypted.get(), &pw) != 0) return -1;
  if (rec->pRandom && rec->nRandomLen > 0) {
    if (!info.vidRandom) info.vidRandom = KTO_BIN_New();
    if (!info.vidRandom || KTO_BIN_Set(info.vidRandom, rec->pRandom, 20) != 0) return -1;
  }
  tarvok::OwnedBin reencoded;
  if (KTO_PKCS8_EncodeEncPrivKeyInfo(reencoded.get(), &info, &pw) != 0) return -1;
  const auto key = reencoded.view();
  if (SavePair(state->xaddr, rec->pCert, rec->nCertLen, key.data(), static_cast<int>(key.size()), rec.get(), pidFlag) !=
      0)
    return -1;
  // The record receives the re-encoded bytes, the same ones written to the key file, not
  // rec->pKey.
  if (saveSecInfo == 1 &&
      SaveRecordOrUndo(state, subjectDN, issuerDN, key.data(), static_cast<int>(key.size()), pidFlag) != 0)
    return -1;
  return 0;
}

// The folder gets the certificate alone, and the session record is written with a null key of
// length 0. There is no flag to leave the record out.
int CachePKCS11InfoPID(SelectUserCertState* state, const char* subjectDN, const char* issuerDN, int pidFlag) {
  if (!state->ppCertKeyDerData || !*state->ppCertKeyDerData) return -1;
  const CertKeyDerData* chosen = *state->ppCertKeyDerData;
  if (saveCacheDataPID(state->xaddr, kCertFile, chosen->pCert, chosen->nCertLen, pidFlag) != 0) return -1;
  return saveSecInfoDataPID(state, subjectDN, issuerDN, nullptr, 0, pidFlag) == 0 ? 0 : -1;
}

}  // namespace util::kcache

using namespace util::kcache;

// The location code picks the path, and a state without a cache address is refused before any
// fetch. Location 8 writes its session record even when saveSecInfo is 0.
UTIL_API int SetCacheInfoPID(SelectUserCertState* state, const char* subjectDN, const char* issuerDN, int saveSecInfo,
                             int pidFlag) {
  return plat::Guarded(-1, [&] {
    if (!state || !state->xaddr || !state->xaddr[0]) return -1;
    switch (state->certLocation) {
      case 0: return CacheHardCertKeyPID(state, subjectDN, issuerDN, saveSecInfo, pidFlag);
      case 1: return CacheFileCertKeyPID(state, subjectDN, issuerDN, saveSecInfo, pidFlag);
      case 2: return CacheICCardCertKeyPID(state, subjectDN, issuerDN, saveSecInfo, pidFlag);
      case 7: return CacheUSBTokenZIVICertKeyPID(state, subjectDN, issuerDN, saveSecInfo, pidFlag);
      case 8: return CachePKCS11InfoPID(state, subjectDN, issuerDN, pidFlag);
      case 9: return CacheMPhoneCertKeyPID(state, subjectDN, issuerDN, saveSecInfo, pidFlag);
      default: return -1;  // not supported cert location
    }
  });
}

UTIL_API int SetCacheInfo(SelectUserCertState* state, const char* subjectDN, const char* issuerDN, int saveSecInfo) {
  return SetCacheInfoPID(state, subjectDN, issuerDN, saveSecInfo, 1);
}

// Asks for no session record, though location 8 writes one regardless. Locations 0 and 1 skip the
// key-management pair, while the card path still caches it. Locations 7 and 9 give -1 here.
UTIL_API int CacheCertKey(SelectUserCertState* state, const char* subjectDN, const char* issuerDN) {
  return plat::Guarded(-1, [&] {
    if (!state || !state->xaddr || !state->xaddr[0] || !subjectDN || !issuerDN) return -1;  // input invalid
    switch (state->certLocation) {
      case 8: return CachePKCS11InfoPID(state, subjectDN, issuerDN, 1);
      case 2: return CacheICCardCertKeyPID(state, subjectDN, issuerDN, 0, 1);
      case 0: return CacheFromFetch(Medium::Hard, state, subjectDN, issuerDN, 0, 1, false);
      case 1: return CacheFromFetch(Medium::File, state, subjectDN, issuerDN, 0, 1, false);
      default: return -1;
    }
  });
}
