/*
 * Settles what becomes of newly made keys after an exchange, and gathers the CA material that CA
 * type 202 needs beforehand. Key handles live partly in the MediaKeys object and partly in the
 * shared state behind Keys(), so the clean-up methods have to clear both. The cspMade and
 * tokenMade flags say whether this object still has keys to destroy; handing keys out clears them.
 * PrepareCa202 works separately: it obtains two certificates, from the store or a directory, and
 * only then contacts the CA.
 */
#include "cmp_ops/media.h"

#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/csp.h>
#include <oskel/store.h>
#include <plat/text.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>
#include <tarvok/ldap.h>
#include <tarvok/pvd.h>
#include <zrqv_log.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>

namespace nimbra::cmp {

// The destructor discards nothing, so a failing path has to call this itself. It acts only on
// media whose flag is set, and clears the flags and handles, so a second call finds nothing left
// to do.
void MediaKeys::Discard(bool closeSession) {
  KeyState& k = Keys();
  if (cspMade) {
    for (HCRYPTKEY key : {csp.signKey, csp.kmKey})
      if (key) CSP_DestroyKey(key);
    for (HCRYPTPROV p : {csp.signProvider, csp.kmProvider})
      if (p) CSP_ReleaseCSP(p);
    // Key sets are deleted by container name, after their keys are destroyed and their providers
    // released. This needs the provider name, so nothing is deleted while that is empty.
    for (char* container : {csp.signContainer, csp.kmContainer})
      if (container && !csp.providerName.empty()) CSP_AcquireCSP(csp.providerName.c_str(), container, 3);
    csp.signKey = csp.kmKey = 0;
    csp.signProvider = csp.kmProvider = 0;
    ResetCspState();
    cspMade = false;
  }
  if (tokenMade && tokenCtx_ && tokenCtx_->hSession) {
    // The deletion results go into local buffers, so a failure during clean-up cannot overwrite
    // the error the caller is about to report.
    int code = 0;
    char text[kErrTextSize] = {};
    for (unsigned long* h : {&k.signPub, &k.signPriv, &k.kmPub, &k.kmPriv}) {
      if (*h) ZRQV_DeleteKeyFromPKCS11(tokenCtx_, *h, nullptr, 0, nullptr, &code, text);
      *h = 0;
    }
    if (closeSession) ZRQV_ClosePKCS11(tokenCtx_, &code, text);
  }
  tokenMade = false;
}

// The signing key stays, and cspMade stays true, so the object still answers for it. The
// key-management handles are zeroed here and in Keys(), because both hold them and neither copy
// may be used after the release.
void MediaKeys::DropCspKmContainer() {
  if (!cspMade || !csp.kmContainer) return;
  if (csp.kmKey) CSP_DestroyKey(csp.kmKey);
  if (csp.kmProvider) CSP_ReleaseCSP(csp.kmProvider);
  csp.kmKey = 0;
  csp.kmProvider = 0;
  Keys().kmKey = 0;
  Keys().kmProvider = 0;
  CSP_AcquireCSP(csp.providerName.c_str(), csp.kmContainer, 3);
}

// Unlike Discard this leaves the signing pair, the session and tokenMade alone. Zeroing each
// handle keeps a later Discard from deleting the same object again.
void MediaKeys::DiscardTokenKm() {
  KeyState& k = Keys();
  if (!tokenCtx_ || !tokenCtx_->hSession) return;
  int code = 0;
  char text[kErrTextSize] = {};
  for (unsigned long* h : {&k.kmPub, &k.kmPriv}) {
    if (*h) ZRQV_DeleteKeyFromPKCS11(tokenCtx_, *h, nullptr, 0, nullptr, &code, text);
    *h = 0;
  }
}

// Null outputs are skipped, but a given providerName must have room for 256 bytes. Container names
// are moved: the member is set to null once the caller has the pointer, so each name has one
// owner.
void MediaKeys::HandOutCsp(char* providerName, HCRYPTPROV* signProvider, HCRYPTKEY* signKey, char** signContainer,
                           HCRYPTPROV* kmProvider, HCRYPTKEY* kmKey, char** kmContainer) {
  if (providerName) plat::FillField(std::span<char>(providerName, 256), csp.providerName);
  if (signProvider) *signProvider = csp.signProvider;
  if (signKey) *signKey = csp.signKey;
  if (kmProvider) *kmProvider = csp.kmProvider;
  if (kmKey) *kmKey = csp.kmKey;
  if (signContainer) {
    *signContainer = csp.signContainer;
    csp.signContainer = nullptr;
  }
  if (kmContainer) {
    *kmContainer = csp.kmContainer;
    csp.kmContainer = nullptr;
  }
  cspMade = false;  // the caller's now
}

// The handles are read from Keys(), not from the token member. Clearing tokenMade stops a later
// Discard from deleting objects the caller now uses.
void MediaKeys::HandOutToken(unsigned long* signPub, unsigned long* signPriv, unsigned long* kmPub,
                             unsigned long* kmPriv) {
  const KeyState& k = Keys();
  if (signPub) *signPub = k.signPub;
  if (signPriv) *signPriv = k.signPriv;
  if (kmPub) *kmPub = k.kmPub;
  if (kmPriv) *kmPriv = k.kmPriv;
  tokenMade = false;
}

namespace {

struct DecodedCert {
  KTO_Certificate* p = nullptr;
  ~DecodedCert() {
    if (p) KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE);
  }
};

// "host/DN" or "DN", split in place at the first '/'.
void SplitLocation(char* location, const char*& host, const char*& dn) {
  // "h/cn=A" gives host "h" and dn "cn=A"; "cn=A" alone gives a null host. The slash is
  // overwritten in the caller's text, so the same buffer cannot be split a second time with the
  // same result.
  char* slash = std::strchr(location, '/');
  if (!slash) {
    host = nullptr;
    dn = location;
    return;
  }
  *slash = '\0';
  host = location;
  dn = slash + 1;
}

// A certificate from a directory is kept only when it verifies under a root
// already in the store (the root named by its issuer).
bool ChainsToStoreRoot(const KTO_BIN& cert) {
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, cert.data, static_cast<int>(cert.length), 1, info.get()) != 0) return false;
  tarvok::OwnedBin anchor;
  // The anchor is looked up by the issuer's name, so a self-signed certificate passes only if the
  // store already has a certificate under its own name.
  std::string issuer(plat::FieldText(info->issuerDN));
  if (ZRQV_GetCertificateFromStorage(1, issuer.c_str(), anchor.get()) != 0 || anchor.empty()) return false;
  KTO_PVD_INPUT in{};
  in.certificate = cert;
  in.policy = "any-policy";
  KTO_PVD_OBJECT_LIST trusted{nullptr, anchor.get()};
  in.caCerts = &trusted;
  KTO_PVD_OPTIONS opt{};
  opt.flags = KTO_PVD_OPT_NO_LOOKUP;
  KTO_PVD_RESULT result{};
  int rc = KTO_PVD_VerifyCertPath(&in, &opt, &result);
  KTO_PVD_CertPathResult_Reset(&result);
  return rc == 0;
}

// One CA certificate: the store first, else its directory. 0, or the last
// non-zero result with the LDAP text set.
int FetchCaCert(const char* root, char* location, bool first, KTO_BIN* out, ErrorReport& err) {
  const char* host = nullptr;
  const char* dn = nullptr;
  SplitLocation(location, host, dn);
  int rc = first ? KTO_GetCertificateFromStorage(root, 3, dn, out) : ZRQV_GetCertificateFromStorage(1, dn, out);
  bool fetched = false;
  // The directory is asked only when the store gave nothing and the location names a host. An
  // empty result counts as a failure even when the call returned 0, and becomes -1 below.
  if ((rc != 0 || !out->length) && host && *host) {
    rc = KTO_LDAP_GetCert(out, host, dn, first ? KTO_LDAP_CA_OWN_CERT : KTO_LDAP_CA_CERT, 0);
    fetched = rc == 0 && out->length;
  }
  if (rc != 0 || !out->length) {
    if (rc == 0) rc = -1;
    const char* reason = KTO_LDAP_GetErrorReason(rc, 1);
    err.Plain(rc, reason ? reason : "");
    return rc;
  }
  if (!fetched) return 0;
  // A certificate read over plain LDAP is anyone's: it is used (its KCDSA
  // parameters make the new keys) and stored only when it chains to a root
  // already in the store, else it is not the CA certificate asked for.
  if (!ChainsToStoreRoot(*out)) {
    ZRQV_LOG(ZRQV_WARN, "[ZRQV_CERT_RequestEx] a fetched CA certificate does not chain to the store; refused");
    KTO_BIN_Reset(out);
    const char* reason = KTO_LDAP_GetErrorReason(KTO_LDAP_ERR_DECODE, 1);
    err.Plain(KTO_LDAP_ERR_DECODE, reason ? reason : "");
    return KTO_LDAP_ERR_DECODE;
  }
  DecodedCert decoded;
  // From here on out already holds an accepted certificate, so failing to decode or store it does
  // not fail the fetch.
  if (KTO_ASN_DecodePDU(reinterpret_cast<void**>(&decoded.p), out, KTO_PDU_CERTIFICATE) != 0) return 0;
  if (first) {
    KTO_PutCertificateToStorage(root, 3, decoded.p);
  } else {
    KTO_PutCertificateToStorageEx(root, 2, decoded.p);
    tarvok::OwnedBin again;
    auto info = std::make_unique<KTO_CERT_INFO>();
    if (KTO_ExtractCertInfo(0, nullptr, out->data, static_cast<int>(out->length), 1, info.get()) == 0 &&
        KTO_GetCertificateFromStorage(root, 2, std::string(plat::FieldText(info->subjectDN)).c_str(),
                                      again.get()) != 0)
      KTO_PutCertificateToStorage(root, 2, decoded.p);
  }
  return 0;
}

}  // namespace

// Both location texts are split in place by FetchCaCert, so they must be writable. Its error codes
// all become -1 here, while the detailed code stays in err.
int PrepareCa202(const RequestArgs& a, const CaProfile& profile, CaMaterial& out, ErrorReport& err) {
  if (!a.caCert2Location || !*a.caCert2Location || !a.caCert1Location || !*a.caCert1Location) {
    err.Text(kErrNoLocation, kTextNoLocation);
    return -1;
  }
  {
    UtilText root(ZRQV_Get_CertStorage_Root());
    const char* base = root ? root.get() : "";
    if (FetchCaCert(base, a.caCert1Location, true, out.cert1.get(), err) != 0) return -1;
    if (FetchCaCert(base, a.caCert2Location, false, out.cert2.get(), err) != 0) return -1;
  }
  ResultRecord result;
  KTO_CMP_REQUEST req{};
  KTO_CMP_CA ca{};
  req.genmReferenceNumber = a.referenceNumber;
  req.genmAuthorisationCode = a.authorisationCode;
  // The request only borrows cert1, which therefore has to stay filled until the exchange returns.
  req.genmCaCert = out.cert1.get();
  ca.caType = profile.caType;
  int fd = ConnectCa(a.caHost, a.caPort);
  if (fd < 0) {
    err.Text(kErrConnect, kTextConnect);
    return -1;
  }
  int rc = KTO_CMP_Client(&result.r, fd, KTO_CMP_OP_GENM, &req, &ca);
  KTO_Close(fd);
  if (rc != 0) {
    err.Cmp(kErrRequest, rc, result.r);
    return -1;
  }
  // The answer is copied because result resets its record on leaving. An absent answer leaves
  // genmAnswer empty and still returns 0.
  CopyOut(out.genmAnswer.get(), result.r.genmAnswer);
  return 0;
}

}  // namespace nimbra::cmp
