// The renewal: the user picks a certificate he holds and unlocks it, the
// protocol client runs the key update signed with its key, and the new
// certificate goes onto the medium the old one came from.
#include <NimbraCMP_QM.h>
#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <zrqv_log.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

#include "cert_request/flow.h"
#include "cert_request/renew.h"
#include "lifecycle/process_state.h"
#include "qv_common/errors.h"
#include "qv_common/torvane_config.h"
#include "signing/dialogs.h"
#include "signing/steps.h"

namespace qvcs::certreq {

int RenewalDialogCode(int result, int caType) {
  switch (result) {
    case -1: return kErrCancelled;
    case -2: return kErrPassword;
    case -3: return kErrCardRead;
    case -4: return kErrCardUnreadable;
    case -6: return caType == kCourtCorporate ? kErrCorporate : caType == kCourtPersonal ? kErrPersonal : 0;
    case -7: return kErrPin;
    case -8: return kErrLocationNone;
    default: return kErrCancelled;
  }
}

namespace {

using SecretBytes = std::vector<unsigned char, plat::WipingAllocator<unsigned char>>;

std::string Text(const unsigned char* p, int n) {
  return p && n > 0 ? std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n))
                    : std::string();
}

// The medium the renewal dialog opens on.
int PresetMedium(const QVSession* s, int renewOption, int certLocation) {
  int medium = 0;
  if (renewOption & 0x100) {
    medium = (*s->szSubject && *s->szIssuer) ? s->nLocation : 0;
  } else if (s->bCertLocSet == 1) {
    medium = SetDefaultCertLocation(medium, s->nCertLoc, s->nAvailableStorage);
  }
  if ((renewOption & 0x200) && certLocation <= 10) medium = certLocation;
  return medium;
}

// The old certificates and keys of a renewal on a CSP or token, once the new
// ones are stored. The old key-management pair goes only when a new one came.
// A removal that fails leaves an old entry beside the new one: it is logged,
// and the renewal still succeeded.
void RemoveOld(int medium, const std::string& provider, CertKeyDerData& old, const std::string& signContainer,
               const std::string& kmContainer, const KTO_BIN& oldSignId, const KTO_BIN& oldKmId,
               const ProtocolOutputs& out) {
  const bool newKm = out.kmCert.length > 0;
  // The new keys were made in key sets of their own; a name they share with
  // an old one is never deleted.
  auto isNew = [&](const std::string& name) {
    return (out.signContainer && name == out.signContainer) || (out.kmContainer && name == out.kmContainer);
  };
  if (medium == kCSP) {
    int rc = 0;
    if (newKm && old.nKmCertLen > 0 && !isNew(kmContainer))
      rc |= CSP_DeleteCertificateFormCSPNReg(provider.c_str(), static_cast<HCRYPTPROV>(old.hKmProv),
                                             static_cast<HCRYPTKEY>(old.hKmKey), kmContainer.c_str(), old.pKmCert,
                                             old.nKmCertLen);
    if (!isNew(signContainer))
      rc |= CSP_DeleteCertificateFormCSPNReg(provider.c_str(), static_cast<HCRYPTPROV>(old.hSignProv),
                                             static_cast<HCRYPTKEY>(old.hSignKey), signContainer.c_str(), old.pCert,
                                             old.nCertLen);
    if (rc != 0) ZRQV_LOG(ZRQV_WARN, "[QV_RenewCertificate] an old certificate could not be removed from the CSP");
  } else if (medium == kPKCS11) {
    int code = 0;
    char text[1024] = {};
    if (ZRQV_DeleteCertKeyFromPKCS11(&ThePkcs11Context(), 0, oldSignId.data, static_cast<int>(oldSignId.length),
                                     newKm ? oldKmId.data : nullptr, newKm ? static_cast<int>(oldKmId.length) : 0,
                                     &code, text) != 0)
      ZRQV_LOG(ZRQV_WARN, "[QV_RenewCertificate] the old pair could not be removed from the token: %d", code);
  }
}

int Renew(QVSession* s, int port, char* caAddress, char* serial, int certLocation, int option, int caType,
          int limitPassword) {
  const CaAddress address = SplitAddress(caAddress);
  std::string caList;
  if (BuildCaList(caType, address, kRenewalListRule, caList) != kOk) {
    Fail(s, kErrCaList);
    return kFail;
  }
  const CaRow* row = FindRow(kRenewalRows, caType);
  if (!row) {
    Fail(s, kErrCaType);
    return kFail;
  }
  const std::string waitText = WaitText(*row, s->szCAName);
  const int low = caType & 0xFF;

  PromptNotices notices;
  SetVKeyOpt(s->szVKeyOption);
  sign::ClearPkcs11();
  sign::Record record;
  int medium = 0;
  // Whatever the outcome: the old pairs' CSP handles, the record and the token go.
  struct Cleanup {
    sign::Record& record;
    ~Cleanup() {
      if (record) sign::ReleaseCsp(record.get());
      record.reset();
      sign::ClosePkcs11();
    }
  } cleanup{record};

  char card[10] = {}, cspName[256] = {}, drive[10] = {};
  CertKeyDerData* chosen = nullptr;
  sign::RenewArgs d;
  d.owner = s->hParentWnd;
  d.caList = caList.c_str();
  d.limitPassword = limitPassword;
  d.chkMode = TheTorvaneConfig().ChkMode;
  d.bannerPath = s->sBigBannerPath;
  d.out = &chosen;
  d.location = &medium;
  d.caType = caType;
  d.card = card;
  d.cspName = cspName;
  d.drive = drive;
  d.availableStorage = s->nAvailableStorage;
  d.pkcs11 = &ThePkcs11Context();
  d.providers2 = s->szProviders2;
  d.providers1 = s->szProviders1;
  int result;
  if (IsCourt(low)) {
    medium = kICCard;
    result = sign::SelectCertRenewEx4Court(d);
  } else {
    medium = PresetMedium(s, option, certLocation);
    d.subject = s->szSubject;
    d.issuer = s->szIssuer;
    d.serial = serial;
    d.mode = (option & 0x200) ? 2 : (option & 0x100) ? 1 : 0;
    d.limitPin = sign::PinTries(*s);
    d.lastOption = (option & 0x800) ? 2 : 1;
    result = sign::SelectCertRenewEx(d);
  }
  record.reset(chosen);
  if (result != 0 || !record) {
    // An end the dialog does not list, or no certificate, counts as cancelled.
    const int code = result == 0 ? kErrCancelled : RenewalDialogCode(result, low);
    if (code) Fail(s, code);
    // The wait text with the tries filled in, the CA name never read as a format.
    if (result == -2) StoreErrorCodeMsg(s, s->nErrCode, LimitMessage(*row, s->szCAName, limitPassword));
    return kFail;
  }

  NewPassword password;
  if (PrepareMedium(s, Preparation::kRenewal, caType, medium, password) != kOk) return kFail;
  WaitWindow wait;
  if (ShowsWaitWindow(medium)) wait.Show(s->hParentWnd, waitText);

  CertKeyDerData& old = *record;
  SecretBytes oldCert = CopySecret(old.pCert, old.nCertLen), oldKey = CopySecret(old.pKey, old.nKeyLen),
              oldKmCert = CopySecret(old.pKmCert, old.nKmCertLen);
  std::string signContainer = Text(old.pSignContainer, old.nSignContainerLen),
              kmContainer = Text(old.pKmContainer, old.nKmContainerLen);
  KTO_BIN oldSignId{}, oldKmId{};
  if (medium == kPKCS11) {
    oldSignId = {static_cast<uint32_t>(std::max(old.nSignKeyIdLen, 0)), old.pSignKeyId};
    oldKmId = {static_cast<uint32_t>(std::max(old.nKmKeyIdLen, 0)), old.pKmKeyId};
  }
  ProtocolOutputs out;
  std::memcpy(out.providerName, cspName, sizeof out.providerName);
  out.providerName[sizeof out.providerName - 1] = '\0';
  const std::string provider = out.providerName;
  std::string server = address.server;
  int code = 0;
  char text[1024] = {};
  const int rc = ZRQV_CERT_RenewEx(
      s->hParentWnd, caType, medium, server.data(), port, ProtocolFlags(option) | ZRQV_RENEW_CALLER_REMOVES_OLD,
      static_cast<int>(oldCert.size()),
      oldCert.data(), static_cast<int>(oldKey.size()), oldKey.data(), static_cast<int>(oldKmCert.size()),
      oldKmCert.data(), static_cast<HCRYPTPROV>(old.hSignProv), static_cast<HCRYPTKEY>(old.hSignKey),
      signContainer.data(), static_cast<HCRYPTPROV>(old.hKmProv), static_cast<HCRYPTKEY>(old.hKmKey),
      kmContainer.data(), &out.signCert, &out.signKey, &out.signCompanion, &out.kmCert, &out.kmKey,
      &out.kmCompanion, &out.random, &out.caCerts, out.providerName, &out.signProvider, &out.signKeyHandle,
      &out.signContainer, &out.kmProvider, &out.kmKeyHandle, &out.kmContainer, &out.subject, &out.validity,
      &ThePkcs11Context(), medium == kPKCS11 ? &oldSignId : nullptr, medium == kPKCS11 ? &oldKmId : nullptr,
      &out.signKeyId, &out.signPublic, &out.signPrivate, &out.kmKeyId, &out.kmPublic, &out.kmPrivate, &code, text);
  wait.Close();
  // A signing pair the CA confirmed before it refused the key-management one
  // is stored as a one-pair answer would be: the CA now holds it as the user's.
  const bool halfIssued = rc != 0 && OnlySigningHalfIssued(out, medium, code, kCmpUpdateFailed);
  // From here a failure leaves the old pair in use: what the exchange made
  // goes, also what a failing exchange handed out.
  NewKeysUnlessStored newKeys(medium, out, signContainer, kmContainer, oldSignId, oldKmId);
  if (rc != 0 && !halfIssued) {
    FailWithModule(s, kErrProtocol, code ? code : rc, text);
    return kFail;
  }
  // The refused half leaves the old key-management certificate in force. A
  // medium that takes the entry whole (disk, drive, card) would drop its key
  // with the old entry, so the old pair goes into the new entry, under the
  // new password; a CSP or token keeps it where it is.
  if (halfIssued && medium != kCSP && medium != kPKCS11 && old.pKmCert && old.nKmCertLen > 0 && old.pKmKey &&
      old.nKmKeyLen > 0 &&
      (KTO_BIN_Set(&out.kmCert, old.pKmCert, static_cast<uint32_t>(old.nKmCertLen)) != 0 ||
       KTO_BIN_Set(&out.kmKey, old.pKmKey, static_cast<uint32_t>(old.nKmKeyLen)) != 0)) {
    Fail(s, kErrKeyEncrypt);
    return kFail;
  }
  if (CheckSubjectName(s, out.subject) != kOk) return kFail;
  if (ConfirmRoot(s, option, caType, out.signCert) != kOk) return kFail;
  if (EncryptKeys(s, *row, medium, password.data(), out) != kOk) return kFail;

  // The new certificate is filed as the old one was; a record that names no
  // store type (a device's) is filed by the CA type's own.
  CaRow storeRow = *row;
  const CaRow* requestRow = FindRow(kRequestRows, caType);
  storeRow.storeType = old.nHardCertType > 0 ? old.nHardCertType : requestRow ? requestRow->storeType : 1;
  store::IssuedItems items = Items(out, storeRow, password.data());
  items.renewalDrive = std::string(drive, strnlen(drive, sizeof drive));
  newKeys.storeRan = true;
  const store::StoreOutcome stored = StoreIntoSession(s, store::kRenewal, items, medium);
  if (stored.result != 0) return kFail;
  newKeys.stored = true;
  // Only now that the new pair is stored do the old certificate and keys on a
  // CSP or token go: every step above may still fail, and the user must not
  // be left with neither. A refused key-management half keeps the old one.
  RemoveOld(medium, provider, old, signContainer, kmContainer, oldSignId, oldKmId, out);
  if (halfIssued) return KmHalfRefused(s, code, text);
  PutValidity(s, out.validity);
  return kOk;
}

}  // namespace
}  // namespace qvcs::certreq

using namespace qvcs::certreq;

QVCS_API int QV_RenewCertificate(QVSession* session, int CAport, char* strCAAddr, char* strCertSerial,
                                 int certLocation, int renewOption, int CaType, int nLimitPwd) {
  if (!session) return kFail;
  return plat::Guarded(kFail, [&] {
    return Renew(session, CAport, strCAAddr, strCertSerial, certLocation, renewOption, CaType, nLimitPwd);
  });
}
