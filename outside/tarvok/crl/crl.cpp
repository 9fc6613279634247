#include "crl/crl.h"

#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/errors.h>

#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "internal/util.h"
#include "internal/owners.h"

namespace tarvok::crl {
namespace {


CrlPtr Parse(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  CrlPtr c(d2i_X509_CRL(nullptr, &p, long(der.size())));
  if (c && p != der.data() + der.size()) c.reset();
  return c;
}

}  // namespace

bool NamesIssuer(std::span<const uint8_t> der, const X509_NAME* issuer) {
  CrlPtr c = Parse(der);
  return c && X509_NAME_cmp(X509_CRL_get_issuer(c.get()), issuer) == 0;
}

Reading Read(std::span<const uint8_t> der, const X509_NAME* issuer, const pvd::PublicKey& issuerKey,
             bool issuerMaySignLists, const ASN1_INTEGER* serial) {
  Reading r;
  auto says_nothing = [&](int why) {
    r.error = why;
    return r;
  };
  if (der.empty() || !issuer || !serial) return says_nothing(kArgument);
  CrlPtr c = Parse(der);
  OwnedBin bin(der);
  void* pdu = nullptr;
  if (!c || KTO_ASN_DecodePDU(&pdu, bin.get(), KTO_PDU_CERTIFICATE_LIST) != 0) return says_nothing(kDecode);
  std::unique_ptr<void, void (*)(void*)> own(pdu, [](void* p) { KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE_LIST); });
  auto* list = static_cast<KTO_CertificateList*>(pdu);
  if (X509_NAME_cmp(X509_CRL_get_issuer(c.get()), issuer) != 0) return says_nothing(kIssuer);
  if (pvd::VerifySigned(view(&list->tbsDer), list->signatureAlgorithm, view(&list->signatureValue), issuerKey,
                        kSignature) != 0)
    return says_nothing(kSignature);
  if (!issuerMaySignLists) return says_nothing(kNotListSigner);
  X509_REVOKED* entry = nullptr;
  r.listed = X509_CRL_get0_by_serial(c.get(), &entry, serial) == 1;
  const ASN1_TIME* thisUpdate = X509_CRL_get0_lastUpdate(c.get());
  const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(c.get());
  std::tm when{};
  if (thisUpdate && ASN1_TIME_to_tm(thisUpdate, &when) == 1) r.thisUpdate = timegm(&when);
  if (!thisUpdate || X509_cmp_current_time(thisUpdate) > 0) r.time = kNotYetValid;
  else if (nextUpdate && X509_cmp_current_time(nextUpdate) < 0) r.time = kExpired;
  return r;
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
