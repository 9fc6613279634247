// The file jobs' certificate choice: the signing-certificate dialog of the
// dialogs library for a file operation's purpose, and the chosen certificate
// and key handed back as the CMS calls take them (bytes, CSP handles or the
// PKCS#11 session's key handles).
#include "file_cert_choice.h"

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <oskel/pkcs11.h>
#include <plat/guard.h>
#include <tarvok/bin.h>
#include <plat/text.h>
#include <plat/user.h>

#include <cstring>
#include <string>

#include "dialogs.h"
#include "file_ops.h"

namespace util {
namespace {

// Purpose 0 signs; the other two pick the key-management pair.
constexpr int kPurposeEncrypt = 1, kPurposeDecrypt = 2;

// A null out means the caller does not want the value and counts as success. Otherwise the old
// value is dropped first, so empty input leaves an empty KTO_BIN and also succeeds.
bool Copy(KTO_BIN* out, const unsigned char* data, int length) {
  if (!out) return true;
  KTO_BIN_Reset(out);
  return length <= 0 || KTO_BIN_Set(out, data, static_cast<uint32_t>(length)) == 0;
}

// Each failure gives an empty serial, which SerialListed never matches, so an unreadable
// certificate cannot pass as a listed recipient.
std::string SerialOf(const unsigned char* der, int length) {
  if (!der || length <= 0) return "";
  KTO_CERT_INFO info{};
  if (KTO_ExtractCertInfo(0, nullptr, der, length, 1, &info) != 0) return "";
  return std::string(plat::FieldText(info.serial, sizeof info.serial));
}

// The dialog's record, freed however the choice ends.
struct ChosenRecord {
  CertKeyDerData* data = nullptr;
  ~ChosenRecord() {
    if (data) ZRQV_FreeCertKeyDerData(data);
  }
};

// One pair of the record: certificate, key, CSP handles and PKCS#11 object id.
struct Pair {
  // The pointers are borrowed from the dialog's record, so a Pair must not be used after
  // ChosenRecord has freed it.
  const unsigned char* cert;
  int certLen;
  const unsigned char* key;
  int keyLen;
  HANDLE prov, hkey;
  const unsigned char* id;
  int idLen;
};
Pair SignPair(const CertKeyDerData& d) {
  return {d.pCert, d.nCertLen, d.pKey, d.nKeyLen, d.hSignProv, d.hSignKey, d.pSignKeyId, d.nSignKeyIdLen};
}
Pair KmPair(const CertKeyDerData& d) {
  return {d.pKmCert, d.nKmCertLen, d.pKmKey, d.nKmKeyLen, d.hKmProv, d.hKmKey, d.pKmKeyId, d.nKmKeyIdLen};
}

// Stores both handles in the session's context. The public key is looked up only after the private
// one was found, and both are required for success.
bool Pkcs11Handles(KTO_PKCS11_CTX* ctx, const Pair& p) {
  if (!ctx || !p.id || p.idLen <= 0) return false;
  return KTO_PKCS11_GetPrivKeyHandle(ctx, p.id, p.idLen, 0, &ctx->hPrivKey) == 0 &&
         KTO_PKCS11_GetPubKeyHandle(ctx, p.id, p.idLen, 0, &ctx->hPubKey) == 0;
}

// The key of the taken pair as the medium gives it; false when there is none.
bool HandOverKey(const Pair& p, bool km, bool softwareOnly, int location, FileSessionInfo* s, KTO_BIN* key) {
  // For a CSP the key stays with the provider: the handles go to the session slots of the taken
  // pair, and the key output is not touched.
  if (!softwareOnly && location == kLocationCsp) {
    if (km) {
      s->kmCspProv = p.prov;
      s->kmCspKey = p.hkey;
    } else {
      s->signCspProv = p.prov;
      s->signCspKey = p.hkey;
    }
    return true;
  }
  if (!softwareOnly && (location == kLocationPkcs11 || location == kLocationCloud))
    return Pkcs11Handles(s->pkcs11Ctx, p);
  // Here the key travels as bytes, so a missing one is a failure. With softwareOnly set this path
  // is taken whatever the location says.
  if (!p.key || p.keyLen <= 0) return false;
  return Copy(key, p.key, p.keyLen);
}

// Steps after a successful dialog, shared by both choices.
int TakeChosen(const CertKeyDerData& d, KTO_BIN* cert, KTO_BIN* key, int purpose, FileSessionInfo* s,
               bool softwareOnly, int* errCode, char* errText) {
  // The dialog writes certLocation through the pointer it was given, so this is the medium the
  // user chose, not the one set before the call.
  int location = s->certLocation;
  // Encrypting needs the recipient's certificate alone, so no key is handed over. Without a
  // key-management certificate the signing pair below is used.
  if (purpose == kPurposeEncrypt && d.pKmCert && d.nKmCertLen > 0)
    return Copy(cert, d.pKmCert, d.nKmCertLen) ? 0 : FailCode(ZRQV_ERR_NO_MEMORY, nullptr, errCode, errText, -1);
  if (purpose == kPurposeDecrypt) {
    std::string_view list = s->serialList ? s->serialList : "";
    // The key-management certificate is tried first and the signing one only if that is not
    // listed. With serialList "0A1B, 77" and a key-management serial "77", the key-management pair
    // is taken. A null list matches nothing and ends in -3.
    bool km = d.pKmCert && d.nKmCertLen > 0 && SerialListed(list, SerialOf(d.pKmCert, d.nKmCertLen));
    if (!km && !SerialListed(list, SerialOf(d.pCert, d.nCertLen)))
      return FailCode(ZRQV_ERR_NOT_A_RECIPIENT, nullptr, errCode, errText, -3);
    Pair p = km ? KmPair(d) : SignPair(d);
    if (!Copy(cert, p.cert, p.certLen)) return FailCode(ZRQV_ERR_NO_MEMORY, nullptr, errCode, errText, -1);
    return HandOverKey(p, km, softwareOnly, location, s, key)
               ? 0
               : FailCode(ZRQV_ERR_NOT_A_RECIPIENT, nullptr, errCode, errText, -3);
  }
  // Signing (and a recipient without a key-management certificate).
  if (!Copy(cert, d.pCert, d.nCertLen)) return FailCode(ZRQV_ERR_NO_MEMORY, nullptr, errCode, errText, -1);
  // Signing from a CSP keeps both pairs' handles in the session, where HandOverKey would store
  // only the pair it was given.
  if (!softwareOnly && location == kLocationCsp) {
    s->signCspProv = d.hSignProv;
    s->signCspKey = d.hSignKey;
    s->kmCspProv = d.hKmProv;
    s->kmCspKey = d.hKmKey;
  } else if (!HandOverKey(SignPair(d), false, softwareOnly, location, s, key)) {
    return FailCode(ZRQV_ERR_NOT_A_RECIPIENT, nullptr, errCode, errText, -3);
  }
  if (d.pRandom && d.nRandomLen > 0 && s->keyRandom) Copy(s->keyRandom, d.pRandom, d.nRandomLen);
  return 0;
}

HWND Owner(const FileSessionInfo* s) { return s->hwndOwner ? s->hwndOwner : GetForegroundWindow(); }
int RandomFlag(const FileSessionInfo* s) { return (s->signOption & 0x400) ? 1 : 0; }
int PurposeArg(int purpose) { return purpose == kPurposeEncrypt ? 16 : purpose == kPurposeDecrypt ? 32 : 0; }

// Resets the cache bit for the call only, and sets it again when the call ends.
struct CacheBitForCall {
  // block stays null unless the bit was cleared for this call alone, so the destructor never sets
  // a bit that was off before.
  FileSecOption* block = nullptr;
  ~CacheBitForCall() {
    if (block) block->opOption |= SECOPT_SIGN_CACHE_CERT;
  }
};

}  // namespace

// Compares whole entries, ignoring ASCII case and surrounding blanks: "0a1b" matches " 0A1B ", but
// "A1B" does not, since leading zeros count. An empty serial is refused first, or it would match
// an empty entry as in "1,,2".
bool SerialListed(std::string_view list, std::string_view serial) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  serial = trim(serial);
  if (serial.empty()) return false;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    // The last entry has no comma, so the list's end stands in for one; at then passes the size
    // and the loop stops.
    if (comma == std::string_view::npos) comma = list.size();
    if (plat::AsciiLower(trim(list.substr(at, comma - at))) == plat::AsciiLower(serial)) return true;
    at = comma + 1;
  }
  return false;
}

}  // namespace util

using namespace util;

UTIL_API int Do_FileCertSelectPID(KTO_BIN* cert, KTO_BIN* key, int purpose, FileSessionInfo* s, int pidFlag,
                                  int* errCode, char* errText) {
  return plat::Guarded(-1, [&]() -> int {
    if (!s) return -1;
    ChosenRecord chosen;
    int result;
    {
      // The notice and the cache-bit guard live in this inner block, so both have ended before the
      // dialog's result is turned into an error or a key.
      PromptNotice prompt;
      SetVKeyOpt(s->vkeyOption ? s->vkeyOption : "");
      CacheBitForCall restore;
      if (FileSecOption* block = s->secOption) {
        // This clears the cache bit for good, while the same-signer case below restores it. Once
        // cleared here, the second test fails and no restore is armed.
        if (s->signOption & FILE_SIGN_MULTI_CERT) block->opOption &= ~SECOPT_SIGN_CACHE_CERT;
        // errCode is also an input: a caller repeating the choice after a same-signer error leaves
        // that code in it, and the cached certificate is then not used for this one call.
        if (errCode && *errCode == ZRQV_ERR_SAME_SIGNER && (block->opOption & SECOPT_SIGN_CACHE_CERT)) {
          block->opOption &= ~SECOPT_SIGN_CACHE_CERT;
          restore.block = block;
        }
      }
      int mask = s->secOption ? s->secOption->storageMask : 0;
      // For encryption and decryption an unset mask becomes 0x10F0, while a set one loses four
      // bits: 0x22F0 becomes 0x00F0. Signing passes the mask unchanged.
      if (purpose == kPurposeEncrypt || purpose == kPurposeDecrypt)
        mask = mask == 0 ? 0x10F0 : (mask & ~(0x200 | 0x2000 | 0x4000 | 0x8000));
      // The previous choice's token session and handles are given up before the dialog opens. Each
      // key is destroyed before the provider it belongs to.
      if (s->pkcs11Ctx) ZRQV_ClosePKCS11(s->pkcs11Ctx, nullptr, nullptr);
      if (s->signCspKey) CSP_DestroyKey(s->signCspKey);
      if (s->signCspProv) CSP_ReleaseCSP(s->signCspProv);
      if (s->kmCspKey) CSP_DestroyKey(s->kmCspKey);
      if (s->kmCspProv) CSP_ReleaseCSP(s->kmCspProv);
      // Zeroing keeps a cancelled dialog from leaving released handles in the session, and the
      // next call from releasing them again.
      s->signCspKey = s->signCspProv = s->kmCspKey = s->kmCspProv = 0;

      char scratch[256] = {0};
      char emptyText[1] = {0};
      // A limit of zero or less means three password tries.
      int pwdRetry = s->pwdRetryLimit > 0 ? s->pwdRetryLimit : 3;
      int cloud = ((s->signOption | s->deEnvOption) & 0x8000) ? 1 : 0;
      // On success the dialog leaves its record in chosen.data and the medium in certLocation;
      // TakeChosen reads both.
      result = qvUtil_Select_Cert_SignEx(static_cast<WORD>(s->langID), Owner(s), s->caList, s->subjectDN, s->issuerDN,
                                         s->serialList, s->matchMode, RandomFlag(s), pwdRetry, s->pinRetryLimit,
                                         nullptr, nullptr, s->bannerPath, scratch, &chosen.data, s->storePath,
                                         &s->certLocation, PurposeArg(purpose), nullptr, mask, nullptr, emptyText,
                                         s->xaddr, s->pkcs11Ctx, s->secOption, nullptr, nullptr, pidFlag, cloud, 1, 0);
    }
    switch (result) {
      case 0: break;
      case -1: return FailCode(ZRQV_ERR_CANCELLED, nullptr, errCode, errText, -1);
      case -2: return FailCode(ZRQV_ERR_WRONG_PASSWORD, nullptr, errCode, errText, -2);
      case -6: return FailCode(ZRQV_ERR_PASSWORD_TRIES_USED, nullptr, errCode, errText, -6);
      case -8: return FailCode(ZRQV_ERR_NO_MEDIUM, nullptr, errCode, errText, -8);
      // An unlisted result is treated as a cancellation, so callers see only the return values
      // named here.
      default: return FailCode(ZRQV_ERR_CANCELLED, nullptr, errCode, errText, -1);
    }
    // A zero result without a record is handled as a cancellation too, because TakeChosen
    // dereferences the record.
    if (!chosen.data) return FailCode(ZRQV_ERR_CANCELLED, nullptr, errCode, errText, -1);
    return TakeChosen(*chosen.data, cert, key, purpose, s, false, errCode, errText);
  });
}

UTIL_API int Do_FileCertSelect(KTO_BIN* cert, KTO_BIN* key, int purpose, FileSessionInfo* s, int* errCode,
                               char* errText) {
  return Do_FileCertSelectPID(cert, key, purpose, s, 1, errCode, errText);
}

// Differs from Do_FileCertSelectPID in taking the key as bytes only: softwareOnly is true, so
// TakeChosen ignores CSP and PKCS#11 locations and fails with -3 when a needed key has no bytes.
UTIL_API int Do_FileCertSelect4Court(KTO_BIN* cert, KTO_BIN* key, int purpose, FileSessionInfo* s, int courtFlag,
                                     int* errCode, char* errText) {
  return plat::Guarded(-1, [&]() -> int {
    if (!s) return -1;
    ChosenRecord chosen;
    int result;
    {
      PromptNotice prompt;
      char scratch[256] = {0};
      char emptyText[1] = {0};
      result = qvUtil_Select_Cert_SignEx4Court(static_cast<WORD>(s->langID), Owner(s), s->caList, s->subjectDN,
                                               s->issuerDN, s->serialList, s->matchMode, RandomFlag(s),
                                               s->pinRetryLimit, 0, nullptr, s->bannerPath, scratch, &chosen.data,
                                               s->storePath, &s->certLocation, PurposeArg(purpose), nullptr, 0,
                                               nullptr, emptyText, s->xaddr, s->pkcs11Ctx, s->secOption, nullptr,
                                               nullptr, courtFlag);
    }
    static const int kCodes[] = {141, 128, 107, 144, 145};  // results -1 .. -5
    // Negating and subtracting one turns the result into an index: -1 reads entry 0 (141) and -3
    // reads entry 2 (107). The result itself is passed on as the return value.
    if (result <= -1 && result >= -5) return FailCode(kCodes[-result - 1], nullptr, errCode, errText, result);
    if (result != 0 || !chosen.data) return FailCode(ZRQV_ERR_CANCELLED, nullptr, errCode, errText, -1);
    return TakeChosen(*chosen.data, cert, key, purpose, s, true, errCode, errText);
  });
}
