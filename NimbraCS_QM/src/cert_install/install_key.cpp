// A certificate and its encrypted key that the page already holds, stored on
// the medium the user chooses (removable drive, IC card or hard disk).
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <plat/text.h>
#include <plat/user.h>
#include <tarvok/base64.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>
#include <tarvok/pkc.h>
#include <tarvok/pkcs8.h>
#include <tarvok/sign.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cert_install/common.h"
#include "issued_store/saved_entry.h"
#include "issued_store/store_step.h"
#include "qv_common/errors.h"
#include "signing/dialogs.h"

namespace qvcs::install {
namespace {

constexpr int kPrivateStoreType = 11;

// The store type a CA type files under, or nothing for an unknown CA type.
std::optional<int> StoreTypeOf(int caType, const tarvok::OwnedBin& cert) {
  switch (caType & 0xff) {
    case 1:
    case 11: return 1;
    case 101:
    case 120:
    case 213: return kPrivateStoreType;
    case 102:
    case 121:
    case 202:
    case 212: return 3;
    case 110: return 4;
    case 0: {
      const auto v = cert.view();
      const int kind = ZRQV_GetIssuerCAType(nullptr, v.data(), static_cast<int>(v.size()), 0);
      if (kind == 7) return 4;
      if (kind == 6) return 3;
      if (kind < 1) return kPrivateStoreType;
      return 1;
    }
    default: return std::nullopt;
  }
}

bool FromBase64(const char* text, tarvok::OwnedBin& out) {
  return KTO_Base64ToBin(out.get(), text, static_cast<int>(std::strlen(text))) == 0;
}

struct Pairs {
  tarvok::OwnedBin signCert, signKey, kmCert, kmKey;
  store::Bytes Of(const tarvok::OwnedBin& b) const {
    const auto v = b.view();
    return {v.empty() ? nullptr : v.data(), static_cast<int>(v.size())};
  }
};

// Whether a decrypted key is the private half of the certificate's public
// key: a signature it makes verifies under the certificate's key.
bool KeyFitsCertificate(const KTO_ENC_PRIVKEY_INFO& info, const tarvok::OwnedBin& cert) {
  tarvok::OwnedBin publicKey, params, signature;
  int kind = 0;
  if (!info.privateKey || KTO_PKC_GetPubKeyInfo(cert.get(), publicKey.get(), params.get(), &kind) != 0 ||
      kind != info.keyKind)
    return false;
  // 32 bytes: a SHA-256 digest's length, which the RSA signature takes as its input.
  static const unsigned char kProbe[] = "a key belongs to its certificate";
  static_assert(sizeof kProbe == 33);
  KTO_BIN probe{32, const_cast<unsigned char*>(kProbe)};
  if (kind == KTO_KEY_RSA)
    return KTO_CSP_ComputeSignature(signature.get(), &probe, info.privateKey, KTO_SIGN_RSA_SHA256, nullptr) == 0 &&
           KTO_CSP_VerifySignature(signature.get(), &probe, publicKey.get(), KTO_SIGN_RSA_SHA256, nullptr) == 0;
  if (kind == KTO_KEY_KCDSA) {
    KTO_KCDSA_PARAM record{params.empty() && info.keyParams ? info.keyParams : params.get(), publicKey.get(), nullptr};
    return KTO_CSP_ComputeSignature(signature.get(), &probe, info.privateKey, KTO_SIGN_KCDSA_SHA256, &record) == 0 &&
           KTO_CSP_VerifySignature(signature.get(), &probe, publicKey.get(), KTO_SIGN_KCDSA_SHA256, &record) == 0;
  }
  return false;
}

// A page's key is stored only when it opens with the user's password and is
// the key of the certificate it comes with: certificates are public, so a
// page could otherwise file its own key under the user's certificate.
bool PairFits(QVSession* s, const tarvok::OwnedBin& cert, const tarvok::OwnedBin& key,
              const plat::SecureString& password) {
  if (key.empty()) return true;
  KTO_BIN secret{static_cast<uint32_t>(password.size()),
                 reinterpret_cast<unsigned char*>(const_cast<char*>(password.data()))};
  KTO_ENC_PRIVKEY_INFO info{};
  const int rc = KTO_PKCS8_DecodeEncPrivKeyInfo(&info, key.get(), &secret);
  const bool fits = rc == 0 && KeyFitsCertificate(info, cert);
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  if (rc != 0) FailWithReason(s, kErrCoding, rc, KTO_PKCS8_GetErrorReason(rc, 0));
  else if (!fits) FailWithReason(s, kErrCoding, 0, "The private key does not belong to the certificate.");
  return fits;
}

// The user's yes before an entry that already holds a certificate is
// replaced; No keeps the old pair.
bool ReplaceAgreed(QVSession* s, bool present) {
  if (!present) return true;
  if (MessageBoxA(s->hParentWnd, TextOf(kTextReplaceEntry).c_str(), TextOf(kCaptionNotice).c_str(),
                  MB_YESNO | MB_SYSTEMMODAL) == IDYES)
    return true;
  SetErrorCodeMsg(s, 0, kErrDeclined, nullptr);
  return false;
}

// Step 5's key: decrypted with the typed password, its identity value taken
// out when the card keeps that apart, and encrypted again.
int CardKey(QVSession* s, const tarvok::OwnedBin& key, const plat::SecureString& password, plat::SecureBytes& out,
            plat::SecureBytes& random) {
  KTO_BIN secret{static_cast<uint32_t>(password.size()),
                 reinterpret_cast<unsigned char*>(const_cast<char*>(password.data()))};
  KTO_ENC_PRIVKEY_INFO info{};
  int rc = KTO_PKCS8_DecodeEncPrivKeyInfo(&info, key.get(), &secret);
  if (rc == 0) {
    if (ZRQV_CheckSCardIdentifyInfo() != 0 && info.vidRandom) {
      random.assign(info.vidRandom->data, info.vidRandom->data + info.vidRandom->length);
      KTO_BIN_Free(info.vidRandom);
      info.vidRandom = nullptr;
    }
    tarvok::OwnedBin encoded;
    rc = KTO_PKCS8_EncodeEncPrivKeyInfo(encoded.get(), &info, &secret);
    if (rc == 0) out.assign(encoded.view().begin(), encoded.view().end());
  }
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  if (rc != 0) FailWithReason(s, kErrCoding, rc, KTO_PKCS8_GetErrorReason(rc, 0));
  return rc == 0 ? 0 : -1;
}

// 0 stored, 1 the hard disk takes it, -1 the call fails (error stored).
int StoreOnCard(QVSession* s, const std::string& subject, const Pairs& p, const plat::SecureString& password) {
  plat::SecureBytes signKey, random, kmKey, unusedRandom;
  if (CardKey(s, p.signKey, password, signKey, random) != 0) return -1;
  if (!p.kmKey.empty() && CardKey(s, p.kmKey, password, kmKey, unusedRandom) != 0) return -1;
  char unread[10] = {};
  const auto sc = p.Of(p.signCert), kc = p.Of(p.kmCert);
  const int rc = ZRQV_PutCertKeyToICCard(
      unread, subject.c_str(), sc.data, sc.length, signKey.data(), static_cast<int>(signKey.size()), kc.data, kc.length,
      kmKey.empty() ? nullptr : kmKey.data(), static_cast<int>(kmKey.size()), random.empty() ? nullptr : random.data(),
      static_cast<int>(random.size()), 0, &s->nErrCode, s->szErrMsg);
  if (rc == 0) return 0;
  if (s->nErrCode == ZRQV_ERR_OVERWRITE_REFUSED) return -1;  // No keeps the card's pair and the hard disk's
  ShowSessionMessage(s);
  MessageBoxA(s->hParentWnd, TextOf(kTextCardFallback).c_str(), TextOf(kCaptionNotice).c_str(), MB_SYSTEMMODAL);
  return 1;
}

// Step 6: the new entry goes over the older one whole, so a failed write
// leaves the user the older certificate and key.
int StoreOnHard(QVSession* s, const std::string& subject, int storeType, const Pairs& p) {
  const auto sc = p.Of(p.signCert), sk = p.Of(p.signKey), kc = p.Of(p.kmCert), kk = p.Of(p.kmKey);
  const zrqv::ErrorOut err{&s->nErrCode, s->szErrMsg, static_cast<int>(sizeof s->szErrMsg)};
  zrqv::ErrorKept quiet;
  store::EntryReplace how;
  how.newHasKmCert = !kc.empty();
  how.newHasKmKey = !kk.empty();
  if (!sc.empty()) how.newCert.assign(sc.data, sc.data + sc.length);
  if (storeType == kPrivateStoreType) {
    const store::SavedEntry old = store::SavedEntry::FromPrivateHard(subject);
    if (!ReplaceAgreed(s, old.present())) return -1;
    how.reread = [&] { return store::SavedEntry::FromPrivateHard(subject); };
    how.remove = [&] { ZRQV_DeleteCertKeyFromHard_PRI(subject.c_str(), &quiet.code, quiet.text); };
    how.put = [&] {
      return ZRQV_PutCertKeyToHard_PRI(subject.c_str(), sc.data, sc.length, sk.data, sk.length, kc.data, kc.length,
                                       kk.data, kk.length, nullptr, 0, 1, err.code, err.text);
    };
    how.putBack = [&](zrqv::ErrorOut e) { return old.PutBackPrivateHard(false, e); };
    return store::ReplaceEntry(old, how, err) == 0 ? 0 : -1;
  }
  const store::SavedEntry old = store::SavedEntry::FromHard(subject, storeType);
  if (!ReplaceAgreed(s, old.present())) return -1;
  how.reread = [&] { return store::SavedEntry::FromHard(subject, storeType); };
  how.remove = [&] { ZRQV_DeleteCertKeyFromHard(subject.c_str(), nullptr, &quiet.code, quiet.text); };
  how.put = [&] {
    return ZRQV_PutCertKeyToHard(subject.c_str(), nullptr, sc.data, sc.length, sk.data, sk.length, kc.data, kc.length,
                                 kk.data, kk.length, nullptr, 0, storeType, nullptr, 0, 1, err.code, err.text);
  };
  how.putBack = [&](zrqv::ErrorOut e) { return old.PutBackHard(storeType, nullptr, false, e); };
  return store::ReplaceEntry(old, how, err) == 0 ? 0 : -1;
}

int InstallCertKey(QVSession* s, int caType, const char* signCert, const char* signKey, const char* kmCert,
                   const char* kmKey) {
  Pairs p;
  if (signCert && signKey && (!FromBase64(signCert, p.signCert) || !FromBase64(signKey, p.signKey))) {
    SetErrorCodeMsg(s, 0, kErrBase64, nullptr);
    return -1;
  }
  if (kmCert && kmKey && (!FromBase64(kmCert, p.kmCert) || !FromBase64(kmKey, p.kmKey))) {
    SetErrorCodeMsg(s, 0, kErrBase64, nullptr);
    return -1;
  }
  const std::optional<int> storeType = StoreTypeOf(caType, p.signCert);
  if (!storeType) {
    SetErrorCodeMsg(s, 0, kErrCaType, nullptr);
    return -1;
  }
  int medium = SetDefaultCertLocation(0, s->nCertLoc, s->nAvailableStorage);
  for (;;) {
    const int rc = sign::LocationEx(s->hParentWnd, 0, &medium, s->nAvailableStorage, s->szProviders2, s->szProviders1);
    if (rc == -1) return SetErrorCodeMsg(s, 0, kErrLocationCancelled, nullptr), -1;
    if (rc == -2) return SetErrorCodeMsg(s, 0, kErrLocationNone, nullptr), -1;
    if (medium == store::kHard || medium == store::kRemovable || medium == store::kICCard) break;
    MessageBoxA(s->hParentWnd, TextOf(kTextOtherMedium).c_str(), TextOf(kCaptionNotice).c_str(), MB_SYSTEMMODAL);
  }
  auto info = std::make_unique<KTO_CERT_INFO>();
  const auto sc = p.Of(p.signCert);
  const int infoRc = KTO_ExtractCertInfo(0, nullptr, sc.data, sc.length, 1, info.get());
  if (infoRc != 0) {
    FailWithReason(s, kErrCoding, infoRc, KTO_PKC_GetErrorReason(infoRc, 0));
    return -1;
  }
  char subjectField[1024] = {};
  plat::FillField(subjectField, info->subjectDN);
  const std::string subject = subjectField;

  // Every medium takes the keys only once they are known to be the
  // certificates' own; the card route re-encrypts under the same password.
  plat::SecureString password(128, '\0');
  if (!sign::GetPWDSingle(s->hParentWnd, 2, TextOf(kTextKeyPassword).c_str(), password.data(), 127)) {
    SetErrorCodeMsg(s, 0, kErrNotEntered, nullptr);
    return -1;
  }
  password.resize(std::strlen(password.c_str()));
  if (!PairFits(s, p.signCert, p.signKey, password) || !PairFits(s, p.kmCert, p.kmKey, password)) {
    ShowSessionMessage(s);
    return -1;
  }

  if (medium == store::kRemovable) {
    store::IssuedItems in;
    in.subject = subject;
    in.deletionName = subject;
    in.signCert = sc;
    in.signKey = p.Of(p.signKey);
    in.kmCert = p.Of(p.kmCert);
    in.kmKey = p.Of(p.kmKey);
    in.caType = caType & 0xff;
    in.storeType = *storeType;
    char drive[MAX_PATH] = {};
    const bool found = ZRQV_Get_RemovableDrive(0, 1, drive) > 0 && drive[0];
    if (!found) ZRQV_SetErrCodeMsg(ZRQV_ERR_NO_DRIVE, nullptr, &s->nErrCode, s->szErrMsg);
    if (found &&
        !ReplaceAgreed(s, store::SavedEntry::FromDrive(drive, subject, *storeType == kPrivateStoreType).present()))
      return -1;
    if (found && store::WriteToDrive(drive, in, {&s->nErrCode, s->szErrMsg, sizeof s->szErrMsg}) == 0) return 0;
    ShowSessionMessage(s);
    MessageBoxA(s->hParentWnd, TextOf(kTextDriveFallback).c_str(), TextOf(kCaptionNotice).c_str(), MB_SYSTEMMODAL);
  } else if (medium == store::kICCard) {
    const int rc = StoreOnCard(s, subject, p, password);
    if (rc <= 0) return rc;
  }
  return StoreOnHard(s, subject, *storeType, p);
}

}  // namespace
}  // namespace qvcs::install

QVCS_API int QV_InstallCertKey(QVSession* s, int CAType, char* szSignCert, char* szSignKey, char* szKmCert,
                               char* szKmKey) {
  return plat::Guarded(-1, [&] {
    if (!s) return -1;
    return qvcs::install::InstallCertKey(s, CAType, szSignCert, szSignKey, szKmCert, szKmKey);
  });
}
