// The renewal: the user picks a certificate he holds and unlocks it, the
// protocol client runs the key update signed with its key, and the new
// certificate goes onto the medium the old one came from.
#include <NimbraCMP_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>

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
  std::string server = address.server;
  int code = 0;
  char text[1024] = {};
  const int rc = ZRQV_CERT_RenewEx(
      s->hParentWnd, caType, medium, server.data(), port, ProtocolFlags(option), static_cast<int>(oldCert.size()),
      oldCert.data(), static_cast<int>(oldKey.size()), oldKey.data(), static_cast<int>(oldKmCert.size()),
      oldKmCert.data(), static_cast<HCRYPTPROV>(old.hSignProv), static_cast<HCRYPTKEY>(old.hSignKey),
      signContainer.data(), static_cast<HCRYPTPROV>(old.hKmProv), static_cast<HCRYPTKEY>(old.hKmKey),
      kmContainer.data(), &out.signCert, &out.signKey, &out.signCompanion, &out.kmCert, &out.kmKey,
      &out.kmCompanion, &out.random, &out.caCerts, out.providerName, &out.signProvider, &out.signKeyHandle,
      &out.signContainer, &out.kmProvider, &out.kmKeyHandle, &out.kmContainer, &out.subject, &out.validity,
      &ThePkcs11Context(), medium == kPKCS11 ? &oldSignId : nullptr, medium == kPKCS11 ? &oldKmId : nullptr,
      &out.signKeyId, &out.signPublic, &out.signPrivate, &out.kmKeyId, &out.kmPublic, &out.kmPrivate, &code, text);
  wait.Close();
  if (rc != 0) {
    FailWithModule(s, kErrProtocol, code ? code : rc, text);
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
  const store::StoreOutcome stored = StoreIntoSession(s, store::kRenewal, items, medium);
  if (stored.result != 0) return kFail;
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
