// The first request and the re-request (operations 1 and 2, with the
// preliminary operation 9 of CA type 202).
#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <tarvok/cmp.h>
#include <zrqv_log.h>

#include <cstdio>
#include <cstring>

#include "cert_yessign_hwinfo/hwinfo.h"
#include "cmp_keys/callbacks.h"
#include "cmp_keys/media_keys.h"
#include "cmp_ops/frame.h"
#include "cmp_ops/media.h"
#include "cmp_ops/operations.h"

namespace nimbra::cmp {
namespace {

bool IsYessign(int low) { return low == 1 || low == 11; }

}  // namespace

int RunRequest(const RequestArgs& a, bool reRequest) {
  const char* fn = reRequest ? "ZRQV_CERT_ReRequestEx" : "ZRQV_CERT_RequestEx";
  ErrorReport err(a.errCode, a.errMsg);
  ZRQV_LOG(ZRQV_INFO, "[%s] Start", fn);
  OperationScope running;
  if (!running.held()) {
    ZRQV_LOG(ZRQV_WARN, "[%s] another certificate operation is running", fn);
    err.Text(NIMBRACMP_ERR_BUSY, kTextBusy);
    return -1;
  }
  WinsockScope winsock;
  ResultRecord result;
  KTO_CMP_REQUEST req{};
  KTO_CMP_CA ca{};
  tarvok::OwnedBin hwInfo;
  DomainParamsScope params;

  const bool single = (a.caType & kSingleKeyBit) != 0;
  const int low = a.caType & 0xff;
  const CaProfile profile = MapCaType(a.caType, true);
  int options = a.options;
  if (low == 2 || low == 12) options &= ~1;
  ZRQV_LOG(ZRQV_INFO, "[%s] keyID=%d, caType=%d", fn, profile.keyID, profile.caType);
  ZRQV_LOG(ZRQV_INFO, "[%s] nMedia = %d", fn, a.medium);

  if (a.medium == kMediumToken && !a.token) {
    err.Text(NIMBRACMP_ERR_NO_TOKEN_CONTEXT, kTextBadArgument);
    return -1;
  }
  if (profile.keyID == kAlgKcdsa && (a.medium == kMediumCsp || (a.medium == kMediumToken && low == 202))) {
    err.Text(kErrMedium, kTextMedium);
    return -1;
  }

  CaMaterial material;
  if (low == 202) {
    if (PrepareCa202(a, profile, material, err) != 0) return -1;
  }

  HwInfoRun hw;
  if (IsYessign(low)) hw.Start(a.owner, static_cast<uint32_t>(options));

  MediaKeys keys(a.medium == kMediumToken ? a.token : nullptr);
  if (a.medium == kMediumCsp) {
    CspKeyRequest k;
    k.owner = a.owner;
    k.providerFilter = a.providerFilter;
    k.singleKey = single;
    if (int rc = MakeCspKeys(k, keys.csp)) {
      err.KeyStep(rc);
      return -1;
    }
    keys.cspMade = true;
    req.signPublicKey = keys.csp.signPublic.get();
    req.signRandom = keys.csp.random.get();
    req.kmKeyID = profile.keyID;
    req.kmPublicKey = keys.csp.kmPublic.get();
    ca.signCallback = signCSP_callback;
    ca.decryptCallback = decryptCSP_callback;
  } else if (a.medium == kMediumToken) {
    if (!reRequest) {
      // The key-pair callback makes the pairs during the exchange.
      ResetTokenState(a.token);
      keys.tokenMade = true;
      req.signPublicKey = keys.emptySignPublic.get();
      req.signRandom = keys.emptyRandom.get();
      req.kmPublicKey = keys.emptyKmPublic.get();
      if (profile.keyID == kAlgKcdsa) req.domainParams = keys.emptyParams.get();
      req.kmKeyID = profile.keyID;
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
      if (MakeTokenKeys(k, keys.token, a.errCode, a.errMsg) != 0) return -1;
      keys.tokenMade = true;
      req.signPublicKey = keys.token.signPublic.get();
      req.signRandom = keys.token.random.get();
      req.kmKeyID = keys.token.kmKeyID;
      req.kmPublicKey = keys.token.kmPublic.get();
      if (profile.keyID == kAlgKcdsa) req.domainParams = Keys().domainParams.get();
    }
    req.tokenVerified = a.token->bVerified == 1 ? 1 : 0;
    ca.signCallback = signPKCS11_callback;
    ca.decryptCallback = decryptPKCS11_callback;
  } else {
    req.requestOption = options & 1;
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
  ca.caType = profile.caType;
  if (hw.running()) {
    std::string text = hw.Finish();
    if (!text.empty()) hwInfo.Set(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  if (!hwInfo.empty()) {
    ca.haveHwInfo = 1;
    ca.hwInfo = hwInfo.get();
  }
  ca.medium = a.medium;

  int fd = ConnectCa(a.caHost, a.caPort);
  if (fd < 0) {
    keys.Discard();
    err.Text(kErrConnect, kTextConnect);
    return -1;
  }
  int op = reRequest && (low == 2 || low == 12) ? KTO_CMP_OP_CR : KTO_CMP_OP_IR;
  int rc = KTO_CMP_Client(&result.r, fd, op, &req, &ca);
  KTO_Close(fd);
  const KTO_CMP_RESULT& r = result.r;
  KTO_BIN* newSign = reRequest ? r.reSignCert : r.signCert;
  KTO_BIN* newKm = reRequest ? r.reKmCert : r.kmCert;
  // A failure after the CA issued the signing certificate (the second pair
  // was refused) keeps that pair: it is handed out with the failure.
  const bool signIssued = newSign && newSign->length;
  if (rc != 0 && !signIssued) {
    ZRQV_LOG(ZRQV_WARN, "[%s] the exchange failed: %d", fn, rc);
    keys.Discard();
    err.Cmp(kErrRequest, rc, result.r);
    return -1;
  }
  if (rc != 0) {
    ZRQV_LOG(ZRQV_WARN, "[%s] the key-management pair failed: %d; the signing pair is kept", fn, rc);
    if (a.medium == kMediumToken) keys.DiscardTokenKm();
  }
  if (a.medium == kMediumCsp) {
    if (!single && (!newKm || !newKm->length)) keys.DropCspKmContainer();
    keys.HandOutCsp(a.providerName, a.signProvider, a.signKeyHandle, a.signContainer, a.kmProvider, a.kmKeyHandle,
                    a.kmContainer);
  } else if (a.medium == kMediumToken) {
    keys.HandOutToken(a.signPublicHandle, a.signPrivateHandle, a.kmPublicHandle, a.kmPrivateHandle);
    if (reRequest) {
      CopyOut(a.signKeyId, keys.token.signId.get());
      CopyOut(a.kmKeyId, keys.token.kmId.get());
    }
  }
  if (newSign && newSign->length) {
    CopyOut(a.signCert, newSign);
    CertTexts(newSign, a.subjectDn, a.validity);
  }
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
  if (rc != 0) {
    err.Cmp(kErrRequest, rc, result.r);
    return -1;
  }
  ZRQV_LOG(ZRQV_INFO, "[%s] End", fn);
  return 0;
}

}  // namespace nimbra::cmp
