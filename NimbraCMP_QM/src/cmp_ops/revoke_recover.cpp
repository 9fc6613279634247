// The revocation (operation 5) and the key recovery (operation 7).
#include <NimbraCertMng_QM.h>
#include <tarvok/cmp.h>
#include <tarvok/mem.h>
#include <tarvok/pkc.h>
#include <zrqv_log.h>

#include "cmp_keys/callbacks.h"
#include "cmp_keys/key_state.h"
#include "cmp_ops/frame.h"
#include "cmp_ops/media.h"
#include "cmp_ops/operations.h"

namespace nimbra::cmp {
namespace {

KTO_BIN* NewBinCopy(const KTO_BIN* from) {
  auto* b = static_cast<KTO_BIN*>(KTO_calloc(1, sizeof(KTO_BIN)));
  if (b && KTO_BIN_Copy(b, from) != 0) {
    KTO_free(b);
    return nullptr;
  }
  return b;
}

void FreeBin(KTO_BIN* b) {
  if (!b) return;
  KTO_BIN_Reset(b);
  KTO_free(b);
}

// The answer's list as caller nodes, one per answer node; a pair without
// certificate or key leaves its node empty. False when memory ran out (out
// then holds what was made, for FreePairs).
bool CopyPairs(const KTO_CMP_KEY_PAIR* from, CertKeyPair*& out) {
  CertKeyPair** link = &out;
  for (; from; from = from->next) {
    auto* node = static_cast<CertKeyPair*>(KTO_calloc(1, sizeof(CertKeyPair)));
    if (!node) return false;
    *link = node;
    link = &node->next;
    if (from->certificate && from->certificate->length && from->privateKey && from->privateKey->length) {
      node->cert = NewBinCopy(from->certificate);
      node->key = NewBinCopy(from->privateKey);
      if (!node->cert || !node->key) return false;
    }
  }
  return true;
}

}  // namespace

int RunRevoke(const RevokeArgs& a) {
  static const char fn[] = "ZRQV_CERT_Revoke";
  ErrorReport err(a.errCode, a.errMsg);
  ZRQV_LOG(ZRQV_INFO, "[%s] Start", fn);
  OperationScope running;
  if (!running.held()) {
    err.Text(NIMBRACMP_ERR_BUSY, kTextBusy);
    return -1;
  }
  WinsockScope winsock;
  ResultRecord result;
  KTO_CMP_REQUEST req{};
  KTO_CMP_CA ca{};
  DomainParamsScope params;
  const CaProfile profile = MapCaType(a.caType, false);
  ZRQV_LOG(ZRQV_INFO, "[%s] keyID=%d, caType=%d", fn, profile.keyID, profile.caType);
  ZRQV_LOG(ZRQV_INFO, "[%s] nMedia = %d", fn, a.medium);
  KTO_BIN cert = a.cert, key = a.key, kmCert = a.kmCert;

  if (a.medium == kMediumCsp) {
    // The toolkit signs with the key of the certificate as the old key.
    ResetCspState();
    Keys().signProvider = Keys().oldProvider = a.signProvider;
    ca.signCallback = signCSP_callback;
  } else if (a.medium == kMediumToken) {
    if (!a.token) {
      err.Text(NIMBRACMP_ERR_NO_TOKEN_CONTEXT, kTextBadArgument);
      return -1;
    }
    ResetTokenState(a.token);
    KeyState& k = Keys();
    int code = 0;
    char text[kErrTextSize] = {};
    const unsigned char* id = a.signKeyId ? a.signKeyId->data : nullptr;
    int idLength = a.signKeyId ? static_cast<int>(a.signKeyId->length) : 0;
    // A missing key shows later as a failing signature.
    ZRQV_GetPrivKeyHandleFromPKCS11(a.token, id, idLength, 0, &k.oldPriv, &code, text);
    k.signPriv = k.oldPriv;
    if (profile.keyID == kAlgKcdsa) {
      ZRQV_GetPubKeyHandleFromPKCS11(a.token, id, idLength, 0, &k.oldPub, &code, text);
      k.signPub = k.oldPub;
      tarvok::OwnedBin publicKey;
      int kind = 0;
      KTO_PKC_GetPubKeyInfo(&cert, publicKey.get(), k.domainParams.get(), &kind);
    }
    ca.signCallback = signPKCS11_callback;
  } else {
    req.rrKey = &key;
  }
  req.rrCert = &cert;
  req.rrCert2 = &cert;
  req.rrReason = a.reason;
  req.rrReason2 = a.reason;
  if (kmCert.length && kmCert.data) {
    req.rrHaveKmCert = 1;
    req.rrKmCert = &kmCert;
  }
  ca.caType = profile.caType;

  int fd = ConnectCa(a.caHost, a.caPort);
  if (fd < 0) {
    err.Text(kErrConnect, kTextConnect);
    return -1;
  }
  int rc = KTO_CMP_Client(&result.r, fd, KTO_CMP_OP_RR, &req, &ca);
  KTO_Close(fd);
  if (rc != 0) {
    ZRQV_LOG(ZRQV_WARN, "[%s] the exchange failed: %d", fn, rc);
    err.Cmp(kErrRevoke, rc, result.r);
    return -1;
  }
  ZRQV_LOG(ZRQV_INFO, "[%s] End", fn);
  return 0;
}

int RunRecover(const RecoverArgs& a) {
  static const char fn[] = "ZRQV_CERT_Recover";
  ErrorReport err(a.errCode, a.errMsg);
  ZRQV_LOG(ZRQV_INFO, "[%s] Start", fn);
  OperationScope running;
  if (!running.held()) {
    err.Text(NIMBRACMP_ERR_BUSY, kTextBusy);
    return -1;
  }
  WinsockScope winsock;
  ResultRecord result;
  KTO_CMP_REQUEST req{};
  KTO_CMP_CA ca{};
  ca.caType = MapCaType(a.caType, true).caType;
  ZRQV_LOG(ZRQV_INFO, "[%s] caType=%d", fn, ca.caType);
  req.recReferenceNumber = a.referenceNumber;
  req.recAuthorisationCode = a.authorisationCode;

  int fd = ConnectCa(a.caHost, a.caPort);
  if (fd < 0) {
    err.Text(kErrConnect, kTextConnect);
    return -1;
  }
  int rc = KTO_CMP_Client(&result.r, fd, KTO_CMP_OP_KRR, &req, &ca);
  KTO_Close(fd);
  if (rc != 0) {
    ZRQV_LOG(ZRQV_WARN, "[%s] the exchange failed: %d", fn, rc);
    err.Cmp(kErrRecover, rc, result.r);
    return -1;
  }
  // Everything that can fail runs before the caller's list is touched: a
  // failure hands out no key.
  tarvok::OwnedBin caList;
  if (BuildCaList(result.r.reCaCert1, result.r.reCaCert2, caList.get()) != 0) {
    err.Text(kErrCaList, kTextCaList);
    return -1;
  }
  CertKeyPair* pairs = nullptr;
  if (!CopyPairs(static_cast<const KTO_CMP_KEY_PAIR*>(result.r.recoveryList), pairs)) {
    FreePairs(pairs);
    err.Text(NIMBRACMP_ERR_MEMORY, kTextNoMemory);
    return -1;
  }
  if (pairs && a.list) {
    CertKeyPair* first = *a.list;
    if (!first) {
      *a.list = pairs;
    } else if (!first->cert && !first->key && !first->next) {
      // The caller's empty first node takes the first pair.
      *first = *pairs;
      KTO_free(pairs);
    } else {
      // A node that already holds pairs keeps them: the new ones follow.
      while (first->next) first = first->next;
      first->next = pairs;
    }
    pairs = nullptr;
  }
  FreePairs(pairs);
  CopyOut(a.caCertList, caList.get());
  ZRQV_LOG(ZRQV_INFO, "[%s] End", fn);
  return 0;
}

void FreePairs(CertKeyPair* node) {
  // Iterative: a long list cannot exhaust the stack.
  while (node) {
    CertKeyPair* next = node->next;
    FreeBin(node->cert);
    FreeBin(node->key);
    KTO_free(node);
    node = next;
  }
}

}  // namespace nimbra::cmp
