#include "crl/crl.h"

#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>

#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "internal/util.h"
#include "internal/owners.h"

namespace tarvok::crl {
namespace {

using IdpPtr = OwnedBy<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free>;
using IntegerPtr = OwnedBy<ASN1_INTEGER, ASN1_INTEGER_free>;
using DistPointsPtr = OwnedBy<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;

CrlPtr Parse(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  CrlPtr c(d2i_X509_CRL(nullptr, &p, long(der.size())));
  if (c && p != der.data() + der.size()) c.reset();
  return c;
}

// The big-endian magnitude of a CRL number (at least one byte); empty for a
// negative one.
std::vector<uint8_t> Magnitude(const ASN1_INTEGER* n) {
  if (!n || ASN1_STRING_type(n) == V_ASN1_NEG_INTEGER) return {};
  const uint8_t* d = ASN1_STRING_get0_data(n);
  const uint8_t* end = d + ASN1_STRING_length(n);
  while (d != end && *d == 0) ++d;
  if (d == end) return {0};
  return {d, end};
}

int CompareNumbers(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

// One extension of the list decoded by OpenSSL: null with ok set when the
// list has none; ok cleared when it does not decode or appears twice.
template <class T>
T* Extension(X509_CRL* c, int nid, bool& ok) {
  int crit = -1;
  auto* v = static_cast<T*>(X509_CRL_get_ext_d2i(c, nid, &crit, nullptr));
  if (!v && crit != -1) ok = false;
  return v;
}

// Whether every extension of the list and of its entries is one the toolkit
// may rely on: none repeated, none critical but those it processes (the
// issuing distribution point, the delta indicator, the authority key
// identifier and the CRL number; on entries the certificate issuer), as
// OpenSSL's own verifier allows them.
bool KnownExtensions(const X509_CRL* c) {
  const STACK_OF(X509_EXTENSION)* exts = X509_CRL_get0_extensions(c);
  if (pvd::RepeatsAnExtension(exts)) return false;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(e));
    if (X509_EXTENSION_get_critical(e) && nid != NID_issuing_distribution_point && nid != NID_delta_crl &&
        nid != NID_authority_key_identifier && nid != NID_crl_number)
      return false;
  }
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(const_cast<X509_CRL*>(c));
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const STACK_OF(X509_EXTENSION)* entry = X509_REVOKED_get0_extensions(sk_X509_REVOKED_value(revoked, i));
    for (int j = 0; j < sk_X509_EXTENSION_num(entry); ++j) {
      X509_EXTENSION* e = sk_X509_EXTENSION_value(entry, j);
      if (X509_EXTENSION_get_critical(e) && OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_certificate_issuer)
        return false;
    }
  }
  return true;
}

// Whether two distribution point names name the same place: full names
// share a name, a name relative to its issuer (made whole with
// DIST_POINT_set_dpname) equals the other's directory name.
bool SameName(const DIST_POINT_NAME* a, const DIST_POINT_NAME* b) {
  if (a->type == 1 && b->type == 1) return a->dpname && b->dpname && X509_NAME_cmp(a->dpname, b->dpname) == 0;
  if (a->type == 1) std::swap(a, b);
  for (int i = 0; i < sk_GENERAL_NAME_num(a->name.fullname); ++i) {
    GENERAL_NAME* ga = sk_GENERAL_NAME_value(a->name.fullname, i);
    if (b->type == 1) {
      if (ga->type == GEN_DIRNAME && b->dpname && X509_NAME_cmp(ga->d.directoryName, b->dpname) == 0) return true;
      continue;
    }
    for (int j = 0; j < sk_GENERAL_NAME_num(b->name.fullname); ++j)
      if (GENERAL_NAME_cmp(ga, sk_GENERAL_NAME_value(b->name.fullname, j)) == 0) return true;
  }
  return false;
}

// Whether the certificate names the list's distribution point (RFC 5280
// 6.3.3 (b)(2)(i)): one of its CRL distribution points, of this issuer,
// has that name or none. A certificate that names none is covered only by
// a list that names no distribution point either.
bool NamesDistributionPoint(X509* cert, const X509_NAME* listIssuer, DIST_POINT_NAME* listPoint) {
  if (!DIST_POINT_set_dpname(listPoint, listIssuer)) return false;
  DistPointsPtr dps(static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  for (int i = 0; dps && i < sk_DIST_POINT_num(dps.get()); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps.get(), i);
    if (dp->CRLissuer) {
      bool ours = false;
      for (int j = 0; j < sk_GENERAL_NAME_num(dp->CRLissuer); ++j) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(dp->CRLissuer, j);
        ours = ours || (g->type == GEN_DIRNAME && X509_NAME_cmp(g->d.directoryName, listIssuer) == 0);
      }
      if (!ours) continue;
    }
    if (!dp->distpoint) return true;
    if (!DIST_POINT_set_dpname(dp->distpoint, X509_get_issuer_name(cert))) continue;
    if (SameName(dp->distpoint, listPoint)) return true;
  }
  return false;
}

// Whose revocations the list holds (RFC 5280 5.2.5, 6.3.3 (b)(2)): a list
// for CA or end certificates only, for some reasons only (it cannot tell
// that the certificate was not revoked for another), an indirect list (its
// entries may be other issuers'), one for attribute certificates, or one of
// a distribution point the certificate does not name is of another scope.
Scope ScopeOf(const ISSUING_DIST_POINT* idp, X509* cert, const X509_NAME* listIssuer) {
  if (!idp) return Scope::kComplete;
  const bool ca = (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
  if (idp->onlyattr || idp->indirectCRL || idp->onlysomereasons || (idp->onlyuser && ca) || (idp->onlyCA && !ca))
    return Scope::kOther;
  if (idp->distpoint && !NamesDistributionPoint(cert, listIssuer, idp->distpoint)) return Scope::kOther;
  return Scope::kComplete;
}

}  // namespace

bool NamesIssuer(std::span<const uint8_t> der, const X509_NAME* issuer) {
  CrlPtr c = Parse(der);
  return c && X509_NAME_cmp(X509_CRL_get_issuer(c.get()), issuer) == 0;
}

Reading Read(std::span<const uint8_t> der, const X509_NAME* issuer, const pvd::PublicKey& issuerKey,
             bool issuerMaySignLists, X509* certificate) {
  Reading r;
  auto says_nothing = [&](int why) {
    r.error = why;
    return r;
  };
  if (der.empty() || !issuer || !certificate) return says_nothing(kArgument);
  CrlPtr c = Parse(der);
  OwnedBin bin(der);
  void* pdu = nullptr;
  if (!c || KTO_ASN_DecodePDU(&pdu, bin.get(), KTO_PDU_CERTIFICATE_LIST) != 0) return says_nothing(kDecode);
  std::unique_ptr<void, void (*)(void*)> own(pdu, [](void* p) { KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE_LIST); });
  auto* list = static_cast<KTO_CertificateList*>(pdu);
  if (X509_NAME_cmp(X509_CRL_get_issuer(c.get()), issuer) != 0) return says_nothing(kIssuer);
  // The algorithm the issuer signed under is named twice, inside the signed
  // part and outside it; a list whose two differ is not what it claims.
  if (!pvd::SameAlgorithm(list->signature, list->signatureAlgorithm)) return says_nothing(kSignature);
  if (pvd::VerifySigned(view(&list->tbsDer), list->signatureAlgorithm, view(&list->signatureValue), issuerKey,
                        kSignature) != 0)
    return says_nothing(kSignature);
  if (!issuerMaySignLists) return says_nothing(kNotListSigner);
  X509_REVOKED* entry = nullptr;
  // 2 is an entry of a delta list that takes the certificate off its base
  // (removeFromCRL): no revocation.
  r.listed = X509_CRL_get0_by_serial(c.get(), &entry, X509_get0_serialNumber(certificate)) == 1;
  const ASN1_TIME* thisUpdate = X509_CRL_get0_lastUpdate(c.get());
  const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(c.get());
  std::tm when{};
  if (thisUpdate && ASN1_TIME_to_tm(thisUpdate, &when) == 1) r.thisUpdate = timegm(&when);
  if (!thisUpdate || X509_cmp_current_time(thisUpdate) > 0) r.time = kNotYetValid;
  else if (nextUpdate && X509_cmp_current_time(nextUpdate) < 0) r.time = kExpired;

  bool ok = KnownExtensions(c.get());
  IdpPtr idp(Extension<ISSUING_DIST_POINT>(c.get(), NID_issuing_distribution_point, ok));
  IntegerPtr number(Extension<ASN1_INTEGER>(c.get(), NID_crl_number, ok));
  IntegerPtr base(Extension<ASN1_INTEGER>(c.get(), NID_delta_crl, ok));
  OwnedBy<AUTHORITY_KEYID, AUTHORITY_KEYID_free> aki(
      Extension<AUTHORITY_KEYID>(c.get(), NID_authority_key_identifier, ok));
  if (!ok) {
    r.scope = Scope::kUnknown;
    return r;
  }
  r.number = Magnitude(number.get());
  r.base = Magnitude(base.get());
  if (idp) {
    unsigned char* d = nullptr;
    const int n = i2d_ISSUING_DIST_POINT(idp.get(), &d);
    if (n > 0) r.distributionPoint.assign(d, d + n);
    OPENSSL_free(d);
  }
  r.scope = ScopeOf(idp.get(), certificate, issuer);
  // A delta list without its base number, or a number to place it by, cannot be joined to a base.
  if (r.scope == Scope::kComplete && base) r.scope = (r.base.empty() || r.number.empty()) ? Scope::kUnknown : Scope::kDelta;
  return r;
}

bool Completes(const Reading& base, const Reading& delta) {
  return base.error == 0 && delta.error == 0 && base.scope == Scope::kComplete && delta.scope == Scope::kDelta &&
         !base.number.empty() && base.distributionPoint == delta.distributionPoint &&
         CompareNumbers(delta.base, base.number) <= 0 && CompareNumbers(base.number, delta.number) < 0;
}

}  // namespace tarvok::crl

KTO_API const char* KTO_CRL_GetErrorReason(int code, int) {
  switch (code) {
    case tarvok::crl::kArgument: return "Invalid argument";
    case tarvok::crl::kDecode: return "The CRL cannot be decoded";
    case tarvok::crl::kIssuer: return "The CRL was issued by another issuer";
    case tarvok::crl::kSignature: return "The CRL signature does not verify";
    case tarvok::crl::kNotYetValid: return "The CRL is not valid yet";
    case tarvok::crl::kExpired: return "The CRL has expired";
    case tarvok::crl::kNotListSigner: return "The CRL issuer's key may not sign CRLs";
    case tarvok::crl::kRevoked: return "The certificate is revoked";
    default: return "Unknown error";
  }
}
