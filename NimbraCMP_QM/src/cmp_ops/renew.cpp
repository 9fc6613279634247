// The key update (operation 3).
#include <NimbraCMP_QM.h>
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <tarvok/cmp.h>
#include <tarvok/mem.h>
#include <zrqv_log.h>

#include <string>

#include "cmp_keys/callbacks.h"
#include "cmp_keys/media_keys.h"
#include "cmp_ops/frame.h"
#include "cmp_ops/media.h"
#include "cmp_ops/operation_run.h"
#include "cmp_ops/operations.h"

namespace nimbra::cmp {
namespace {

bool Given(const KTO_BIN& b) { return b.length && b.data; }

}  // namespace

int RunRenew(const RenewArgs& a) {
  static const char fn[] = "ZRQV_CERT_RenewEx";
  ErrorReport err(a.errCode, a.errMsg);
  const bool removeOld = !(a.options & ZRQV_RENEW_CALLER_REMOVES_OLD);
  OperationRun run(fn, a.caType, a.medium, a.options & ~ZRQV_RENEW_CALLER_REMOVES_OLD, false, err);
  if (!run.Begin(a.token, false)) return -1;
  const bool single = run.single;
  const CaProfile profile = run.profile;
  KTO_CMP_REQUEST& req = run.req;
  KTO_CMP_CA& ca = run.ca;
  KTO_BIN oldSignCert = a.oldSignCert, oldSignKey = a.oldSignKey, oldKmCert = a.oldKmCert;
  const bool haveOldKm = Given(oldKmCert);

  run.StartHwInfo(a.owner);

  MediaKeys keys(a.medium == kMediumToken ? a.token : nullptr);
  const KeySlots slots{&req.kurSignPublicKey, &req.kurSignRandom, &req.kurKmKeyID, &req.kurKmPublicKey,
                       &req.kurDomainParams};
  if (a.medium == kMediumCsp) {
    CspKeyRequest k;
    k.owner = a.owner;
    k.singleKey = single;
    k.updateProvider = a.providerName ? a.providerName : "";
    k.oldSignProvider = a.oldSignProvider;
    if (!run.UseCspKeys(k, keys, slots, profile.keyID)) return -1;
  } else if (a.medium == kMediumToken) {
    TokenKeyRequest k;
    k.token = a.token;
    k.keyID = profile.keyID;
    k.singleKey = single;
    k.oldKeyId = a.oldSignKeyId;
    k.oldCert = &oldSignCert;
    if (!run.UseTokenKeys(k, keys, slots, a.errCode, a.errMsg)) return -1;
    req.kurTokenVerified = a.token->bVerified == 1 ? 1 : 0;
    ca.signCallback = signPKCS11_callback;
    ca.decryptCallback = decryptPKCS11_callback;
  } else {
    req.kurOldKey = &oldSignKey;
    req.kurRequestOption = run.options & 1;
  }
  req.kurKeyID = profile.keyID;
  req.kurOldCert = &oldSignCert;
  req.kurOldCert2 = &oldSignCert;
  req.kurHaveOldKmCert = haveOldKm ? 1 : 0;
  if (haveOldKm) req.kurOldKmCert = &oldKmCert;
  run.FinishCa();

  // The token's session stays open after a failed key update.
  int rc = 0;
  if (!run.Exchange(keys, a.caHost, a.caPort, KTO_CMP_OP_KUR, false, rc)) return -1;
  const KTO_CMP_RESULT& r = run.result.r;
  // A failure after the CA confirmed the new signing certificate (the
  // key-management one was refused) keeps that pair: the CA holds it as the
  // user's, so it is handed out with the failure, as a request does.
  const bool signIssued = r.kurSignCert && r.kurSignCert->length;
  if (rc != 0 && !signIssued) {
    ZRQV_LOG(ZRQV_WARN, "[%s] the exchange failed: %d", fn, rc);
    keys.Discard(false);
    err.Cmp(kErrUpdate, rc, r);
    return -1;
  }
  if (rc != 0) ZRQV_LOG(ZRQV_WARN, "[%s] the key-management pair failed: %d; the signing pair is kept", fn, rc);
  // Every step that can still fail runs before anything old is removed: a
  // failure here leaves the old certificates and keys as they were.
  tarvok::OwnedBin caList;
  char* subjectDn = nullptr;
  char* validity = nullptr;
  const bool newSign = r.kurSignCert && r.kurSignCert->length;
  if ((newSign && CertTexts(r.kurSignCert, &subjectDn, &validity) != 0) ||
      BuildCaList(r.kurCaCert1, r.kurCaCert2, caList.get()) != 0) {
    KTO_free(subjectDn);
    KTO_free(validity);
    keys.Discard(false);
    err.Text(kErrCaList, kTextCaList);
    return -1;
  }
  // An old key-management key goes only when a new certificate came back for
  // its successor: mail made to the old certificate must still open.
  const bool newKm = r.kurKmCert && r.kurKmCert->length;
  bool oldLeft = false;
  if (a.medium == kMediumCsp) {
    // The old keys go only now that the new certificates are issued: a failed
    // exchange keeps the old decryption key.
    const char* provider = a.providerName ? a.providerName : "";
    if (removeOld && haveOldKm && newKm &&
        CSP_DeleteCertificateFormCSPNReg(provider, a.oldKmProvider, a.oldKmKeyHandle, a.oldKmContainer,
                                         oldKmCert.data, static_cast<int>(oldKmCert.length)) != 0)
      oldLeft = true;
    if (removeOld && CSP_DeleteCertificateFormCSPNReg(provider, a.oldSignProvider, a.oldSignKeyHandle, a.oldSignContainer,
                                         oldSignCert.data, static_cast<int>(oldSignCert.length)) != 0)
      oldLeft = true;
    if (!single && !newKm) keys.DropCspKmContainer();
    keys.HandOutCsp(nullptr, a.signProvider, a.signKeyHandle, a.signContainer, a.kmProvider, a.kmKeyHandle,
                    a.kmContainer);
  } else if (a.medium == kMediumToken) {
    int code = 0;
    char text[kErrTextSize] = {};
    const KTO_BIN* s = a.oldSignKeyId;
    const KTO_BIN* m = newKm ? a.oldKmKeyId : nullptr;
    if (removeOld)
      ZRQV_DeleteCertKeyFromPKCS11(a.token, 0, s ? s->data : nullptr, s ? static_cast<int>(s->length) : 0,
                                   m ? m->data : nullptr, m ? static_cast<int>(m->length) : 0, &code, text);
    // As on a CSP: a new key-management key no certificate came for goes.
    if (!single && !newKm) keys.DiscardTokenKm();
    keys.HandOutToken(a.signPublicHandle, a.signPrivateHandle, a.kmPublicHandle, a.kmPrivateHandle);
    CopyOut(a.signKeyId, keys.token.signId.get());
    CopyOut(a.kmKeyId, keys.token.kmId.get());
  }
  if (newSign) {
    CopyOut(a.signCert, r.kurSignCert);
    if (a.subjectDn)
      *a.subjectDn = subjectDn;
    else
      KTO_free(subjectDn);
    if (a.validity)
      *a.validity = validity;
    else
      KTO_free(validity);
  }
  CopyOut(a.signKey, r.kurSignKey);
  CopyOut(a.signCompanion, r.kurSignCompanion);
  CopyOut(a.kmCert, r.kurKmCert);
  CopyOut(a.kmKey, r.kurKmKey);
  CopyOut(a.kmCompanion, r.kurKmCompanion);
  CopyOut(a.random, r.kurSignRandom);
  CopyOut(a.caCertList, caList.get());
  if (rc != 0) {
    err.Cmp(kErrUpdate, rc, r);
    return -1;
  }
  if (oldLeft) {
    // The CA issued the new certificates: they are returned, and the old ones
    // that could not be removed are reported without failing the call.
    ZRQV_LOG(ZRQV_WARN, "[%s] an old certificate could not be removed from the CSP", fn);
    err.Text(kErrOldCert, kTextOldCert);
  }
  ZRQV_LOG(ZRQV_INFO, "[%s] End", fn);
  return 0;
}

}  // namespace nimbra::cmp
