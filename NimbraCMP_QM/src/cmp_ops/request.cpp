// The first request and the re-request (operations 1 and 2, with the
// preliminary operation 9 of CA type 202).
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <tarvok/cmp.h>
#include <zrqv_log.h>

#include <cstdio>
#include <cstring>

#include "cmp_keys/callbacks.h"
#include "cmp_keys/media_keys.h"
#include "cmp_ops/frame.h"
#include "cmp_ops/media.h"
#include "cmp_ops/operation_run.h"
#include "cmp_ops/operations.h"

namespace nimbra::cmp {
// Obtains the user's certificates from a CA, for a first request or a repeated one, and hands them
// out with the keys they belong to. The hold is taken first, then the keys are made or prepared
// for the medium, the request and CA records are filled, and one exchange is run. The records
// carry pointers into the key and CA material objects, so these must live until the exchange is
// over. What happens next depends on whether a signing certificate came back, not on the result
// code alone.
int RunRequest(const RequestArgs& a, bool reRequest) {
  const char* fn = reRequest ? "ZRQV_CERT_ReRequestEx" : "ZRQV_CERT_RequestEx";
  ErrorReport err(a.errCode, a.errMsg);
  OperationRun run(fn, a.caType, a.medium, a.options, true, err);
  if (!run.Begin(a.token, run.low == 202)) return -1;
  const bool single = run.single;
  const int low = run.low;
  const CaProfile profile = run.profile;
  KTO_CMP_REQUEST& req = run.req;
  KTO_CMP_CA& ca = run.ca;

  CaMaterial material;
  // Done before any key exists, so a failure here can return without discarding anything. The
  // request points into material later, which is why it is declared outside this block.
  if (low == 202) {
    if (PrepareCa202(a, profile, material, err) != 0) return -1;
  }

  run.StartHwInfo(a.owner);

  // Declared after run, so it is destroyed before run lets go of the one-operation hold.
  MediaKeys keys(a.medium == kMediumToken ? a.token : nullptr);
  const KeySlots slots{&req.signPublicKey, &req.signRandom, &req.kmKeyID, &req.kmPublicKey, &req.domainParams};
  if (a.medium == kMediumCsp) {
    CspKeyRequest k;
    k.owner = a.owner;
    k.providerFilter = a.providerFilter;
    k.singleKey = single;
    if (!run.UseCspKeys(k, keys, slots, profile.keyID)) return -1;
  } else if (a.medium == kMediumToken) {
    if (!reRequest) {
      // The key-pair callback makes the pairs during the exchange.
      ResetTokenState(a.token);
      // No key maker runs on this branch, so the flag is set here, ahead of the exchange in which
      // the pairs appear.
      keys.tokenMade = true;
      // These start as empty records, because the public keys do not exist until the callback has
      // run.
      req.signPublicKey = keys.emptySignPublic.get();
      req.signRandom = keys.emptyRandom.get();
      req.kmPublicKey = keys.emptyKmPublic.get();
      if (profile.keyID == kAlgKcdsa) req.domainParams = keys.emptyParams.get();
      req.kmKeyID = profile.keyID;
      // A caller who wants no key id passes null; the id then goes into a record of keys, so the
      // callback has a place for it either way.
      ca.signKeyId = a.signKeyId ? a.signKeyId : keys.signId.get();
      ca.signPublicHandle = a.signPublicHandle;
      ca.signPrivateHandle = a.signPrivateHandle;
      ca.kmKeyId = a.kmKeyId ? a.kmKeyId : keys.kmId.get();
      ca.kmPublicHandle = a.kmPublicHandle;
      ca.kmPrivateHandle = a.kmPrivateHandle;
      ca.genKeyPairCallback = genKeyPairPKCS11_callback;
    } else {
      TokenKeyRequest k;
      k.token = a.token;
      k.keyID = profile.keyID;
      k.singleKey = single;
      if (!run.UseTokenKeys(k, keys, slots, a.errCode, a.errMsg)) return -1;
    }
    // Only the value 1 counts as verified; a 2, for example, is sent as 0.
    req.tokenVerified = a.token->bVerified == 1 ? 1 : 0;
    ca.signCallback = signPKCS11_callback;
    ca.decryptCallback = decryptPKCS11_callback;
  } else {
    // Only the lowest bit is passed on: options of 5 give 1, options of 4 give 0. It is read from
    // run, not from a, because run has cleared the bit for profiles without it.
    req.requestOption = run.options & 1;
  }

  req.referenceNumber = a.referenceNumber;
  req.authorisationCode = a.authorisationCode;
  req.requestText = a.requestText;
  req.keyID = profile.keyID;
  req.wantKmKey = single ? 0 : 1;
  if (low == 202) {
    req.genmAnswer = material.genmAnswer.get();
    req.caCert1 = material.cert1.get();
    req.caCert2 = material.cert2.get();
  }
  run.FinishCa();

  // A re-request for type 2 or 12 goes out as CR; a re-request for type 202, like every first
  // request, goes out as IR.
  const int op = reRequest && (low == 2 || low == 12) ? KTO_CMP_OP_CR : KTO_CMP_OP_IR;
  int rc = 0;
  // The true closes the token's session when no connection can be had; the key update passes false
  // here and keeps it open.
  if (!run.Exchange(keys, a.caHost, a.caPort, op, true, rc)) return -1;
  const KTO_CMP_RESULT& r = run.result.r;
  KTO_BIN* newSign = reRequest ? r.reSignCert : r.signCert;
  KTO_BIN* newKm = reRequest ? r.reKmCert : r.kmCert;
  // A failure after the CA issued the signing certificate (the second pair
  // was refused) keeps that pair: it is handed out with the failure.
  const bool signIssued = newSign && newSign->length;
  // Without a signing certificate the new keys are of no use, so they go. With one, the code runs
  // on to hand out the pair and returns -1 only at the end.
  if (rc != 0 && !signIssued) {
    ZRQV_LOG(ZRQV_WARN, "[%s] the exchange failed: %d", fn, rc);
    keys.Discard();
    err.Cmp(kErrRequest, rc, r);
    return -1;
  }
  if (rc != 0) {
    ZRQV_LOG(ZRQV_WARN, "[%s] the key-management pair failed: %d; the signing pair is kept", fn, rc);
    if (a.medium == kMediumToken) keys.DiscardTokenKm();
  }
  if (a.medium == kMediumCsp) {
    // Rests on the certificate and not on rc: a two-key request that brought no key-management
    // certificate gives up that container before the rest is handed out.
    if (!single && (!newKm || !newKm->length)) keys.DropCspKmContainer();
    keys.HandOutCsp(a.providerName, a.signProvider, a.signKeyHandle, a.signContainer, a.kmProvider, a.kmKeyHandle,
                    a.kmContainer);
  } else if (a.medium == kMediumToken) {
    keys.HandOutToken(a.signPublicHandle, a.signPrivateHandle, a.kmPublicHandle, a.kmPrivateHandle);
    // On a first request the exchange was given the caller's own id records, so only a re-request
    // has ids to copy.
    if (reRequest) {
      CopyOut(a.signKeyId, keys.token.signId.get());
      CopyOut(a.kmKeyId, keys.token.kmId.get());
    }
  }
  if (newSign && newSign->length) {
    CopyOut(a.signCert, newSign);
    CertTexts(newSign, a.subjectDn, a.validity);
  }
  // The toolkit keeps the answer to a re-request in fields of its own, and no companion values are
  // copied from it.
  if (reRequest) {
    CopyOut(a.signKey, r.reSignKey);
    CopyOut(a.random, r.reSignRandom);
    CopyOut(a.kmCert, r.reKmCert);
    CopyOut(a.kmKey, r.reKmKey);
  } else {
    CopyOut(a.signKey, r.signKey);
    CopyOut(a.signCompanion, r.signCompanion);
    CopyOut(a.random, r.signRandom);
    CopyOut(a.kmCert, r.kmCert);
    CopyOut(a.kmKey, r.kmKey);
    CopyOut(a.kmCompanion, r.kmCompanion);
  }
  if (BuildCaList(reRequest ? r.reCaCert1 : r.caCert1, reRequest ? r.reCaCert2 : r.caCert2, a.caCertList) != 0) {
    err.Text(kErrCaList, kTextCaList);
    return -1;
  }
  // Reported last, so that the caller gets -1 together with the signing pair and the CA list.
  if (rc != 0) {
    err.Cmp(kErrRequest, rc, r);
    return -1;
  }
  ZRQV_LOG(ZRQV_INFO, "[%s] End", fn);
  return 0;
}

}  // namespace nimbra::cmp
