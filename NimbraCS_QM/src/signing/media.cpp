// Step 15 of the sign core: the signature by the medium the key lives on.
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <oskel/pkcs11.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>

#include <cstring>
#include <string>

#include "lifecycle/process_state.h"
#include "signing/steps.h"

namespace qvcs::sign {
namespace {

KTO_BIN View(unsigned char* data, int32_t length) { return KTO_BIN{static_cast<uint32_t>(length), data}; }

// The CMS context of one signature: zeroed, digest and algorithm from the
// signer's certificate (3 when that fails), the key kind and context.
KTO_CMS_CTX Context(const SignRequest& req, KTO_BIN* cert, int keyKind, void* keyContext) {
  KTO_CMS_CTX ctx{};
  if (KTO_Cert_HashSignAlg(&ctx.digestId, &ctx.signAlgId, cert) != 0) ctx.digestId = ctx.signAlgId = 3;
  ctx.keyKind = keyKind;
  ctx.keyContext = keyContext;
  ctx.userData = reinterpret_cast<void*>(static_cast<uintptr_t>(req.session->hParentWnd));
  return ctx;
}

KTO_CMS_DATA Content(const SignRequest& req) {
  KTO_CMS_DATA content{};
  content.kind = KTO_CMS_KIND_MEMORY;
  content.data = View(const_cast<unsigned char*>(req.plain), static_cast<int32_t>(req.plainLength));
  return content;
}

// The output record of the sign calls, released with its bytes.
struct Output {
  KTO_CMS_DATA data{};
  Output() { data.kind = KTO_CMS_KIND_MEMORY; }
  ~Output() { KTO_BIN_Reset(&data.data); }
  std::vector<unsigned char> Bytes() const { return {data.data.data, data.data.data + data.data.length}; }
};

int Failed(const SignRequest& req, int code) {
  const char* reason = KTO_GetErrReason(code, 1);
  FailSign(req.session, code, reason ? reason : "");
  return kFail;
}

int SignCsp(const SignRequest& req, SignOutput& out) {
  CertKeyDerData* r = req.record;
  // Below high integrity the elevated CSP server holds the key: the
  // dialog's connection when it left one, else a new one. Either is let go
  // with the record's handles (MediumHold).
  const bool viaServer = CheckVista(1) == 1;
  if (viaServer && !GetpICSPSvr() && CSPVistaSvrInitialize() != 0) {
    FailSign(req.session, kErrSign, "CSPVistaSvrInitialize");
    return kFail;
  }
  KTO_BIN cert = View(r->pCert, r->nCertLen);
  void* provider = viaServer ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(r->hSignProv));
  KTO_CMS_CTX ctx = Context(req, &cert, KTO_CMS_KEY_CSP, provider);
  KTO_CMS_DATA content = Content(req);
  Output output;
  int rc = KTO_SignData(&output.data, &ctx, nullptr, &cert, nullptr, nullptr, nullptr, nullptr, &content, 0,
                        req.signWord);
  if (rc != 0) return Failed(req, rc);
  out.der = output.Bytes();
  return kOk;
}

int SignToken(const SignRequest& req, SignOutput& out) {
  CertKeyDerData* r = req.record;
  KTO_PKCS11_CTX& p11 = ThePkcs11Context();
  CK_OBJECT_HANDLE priv = 0, pub = 0;
  if (KTO_PKCS11_GetPrivKeyHandle(&p11, r->pSignKeyId, r->nSignKeyIdLen, 0, &priv) != 0 ||
      KTO_PKCS11_GetPubKeyHandle(&p11, r->pSignKeyId, r->nSignKeyIdLen, 0, &pub) != 0) {
    const int code = p11.nLastError;
    char text[1024] = {};
    KTO_PKCS11_GetErrorMsg(static_cast<uint32_t>(code), text, ZRQV_GetLanguage());
    FailSign(req.session, code, text);
    return kFail;
  }
  p11.hPrivKey = priv;
  p11.hPubKey = pub;
  KTO_BIN cert = View(r->pCert, r->nCertLen);
  KTO_CMS_CTX ctx = Context(req, &cert, KTO_CMS_KEY_PKCS11, &p11);
  KTO_CMS_DATA content = Content(req);
  Output output;
  int rc = KTO_SignData(&output.data, &ctx, nullptr, &cert, nullptr, nullptr, nullptr, nullptr, &content, 0,
                        req.signWord & ~8);
  if (rc != 0) {
    char text[1024] = {};
    KTO_PKCS11_GetErrorMsg(static_cast<uint32_t>(rc), text, ZRQV_GetLanguage());
    FailSign(req.session, rc, text);
    return kFail;
  }
  out.der = output.Bytes();
  return kOk;
}

int SignMobileService(const SignRequest& req, SignOutput& out) {
  CertKeyDerData* r = req.record;
  KTO_BIN cert = View(r->pCert, r->nCertLen);
  KTO_BIN signature = r->pRelaySig ? *r->pRelaySig : KTO_BIN{};
  // Nothing is signed here, but the toolkit refuses a context without a key
  // context outside a low-integrity process: it gets the PKCS#11 context, as
  // the multi-sign wrap does.
  KTO_CMS_CTX ctx = Context(req, &cert, 0, &ThePkcs11Context());
  KTO_CMS_DATA content = Content(req);
  Output output;
  int rc = KTO_SignDataPKCS1toPKCS7(&output.data, &ctx, nullptr, &cert, nullptr, nullptr, nullptr, nullptr, &content,
                                    0, req.signWord & ~8, signature);
  if (rc != 0) return Failed(req, rc);
  out.der = output.Bytes();
  return kOk;
}

int SignSoftware(const SignRequest& req, SignOutput& out) {
  CertKeyDerData* r = req.record;
  KTO_BIN cert = View(r->pCert, r->nCertLen);
  KTO_BIN key = View(r->pKey, r->nKeyLen);
  KTO_CMS_CTX ctx = Context(req, &cert, 0, nullptr);
  KTO_CMS_DATA content = Content(req);
  out.software = true;
  if (req.pkcs1) {
    tarvok::OwnedBin signature;
    int rc = KTO_SignData_PKCS1(signature.get(), &ctx, &key, &cert, &content);
    if (rc != 0) return Failed(req, rc);
    out.pkcs1 = true;
    out.der.assign(signature.get()->data, signature.get()->data + signature.get()->length);
    return kOk;
  }
  Output output;
  int rc = KTO_SignData(&output.data, &ctx, &key, &cert, nullptr, nullptr, nullptr, nullptr, &content, 0,
                        req.signWord);
  if (rc != 0) return Failed(req, rc);
  out.der = output.Bytes();
  return kOk;
}

}  // namespace

// The record's CSP handles, released whatever the signature's outcome.
void ReleaseCsp(CertKeyDerData* r) {
  if (r->hSignKey) CSP_DestroyKey(static_cast<HCRYPTKEY>(r->hSignKey));
  if (r->hSignProv) CSP_ReleaseCSP(static_cast<HCRYPTPROV>(r->hSignProv));
  if (r->hKmKey) CSP_DestroyKey(static_cast<HCRYPTKEY>(r->hKmKey));
  if (r->hKmProv) CSP_ReleaseCSP(static_cast<HCRYPTPROV>(r->hKmProv));
  r->hSignKey = r->hSignProv = r->hKmKey = r->hKmProv = 0;
}

MediumHold::~MediumHold() {
  if (location_ == kLocCSP) {
    if (CheckVista(1) == 1 && GetpICSPSvr()) CSPVistaSvrUnInitialize();
    if (record_) ReleaseCsp(record_.get());
  }
  if (location_ == kLocPKCS11 || location_ == kLocCloud) ClosePkcs11();
}

int SignByLocation(const SignRequest& req, SignOutput& out) {
  if (!req.record) {
    FailSign(req.session, kErrSign, "no certificate");
    return kFail;
  }
  switch (req.location) {
    case kLocCSP: return SignCsp(req, out);
    case kLocPKCS11:
    case kLocCloud: return SignToken(req, out);
    case kLocMobileService: return SignMobileService(req, out);
    default: return SignSoftware(req, out);
  }
}

}  // namespace qvcs::sign
