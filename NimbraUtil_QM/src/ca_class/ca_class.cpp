// CA classification: the CA type of a DN pair, the PKI of a certificate's
// issuer, and the small inspections of one certificate.
#include <cstring>
#include <ctime>
#include <string>

#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <oskel/store.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/bin.h>
#include <tarvok/ldap.h>
#include <tarvok/mem.h>
#include <tarvok/pvd.h>

#include "ca_tables.h"
#include "util_internal.h"

namespace util::trust {
namespace {

// Sorts certificate authorities into numbered classes by comparing names with fixed tables, and
// answers small questions about a single certificate. Two numberings exist side by side:
// CaCertType grades a subject and issuer pair, while IssuerCaType gives the PKI an issuer belongs
// to. IssuerCaType tries the tables first and falls back to ClassifyUnknown, which searches the
// certificate stores, then the issuer's directory, and may store a CA it fetched. The exported
// functions at the end check or convert their arguments and run under plat::Guarded.
bool HasAttribute(const char* dn, const char* attr) {
  if (!dn) return false;
  UtilText v(ZRQV_GetRDNField(dn, attr, 1));
  return v != nullptr;
}

// A root is named as its own issuer, so both names must match the same table entry.
bool BothEqual(const char* subject, const char* issuer, const char* dn) {
  return SameDn(subject, dn) && SameDn(issuer, dn);
}

// The subject DN text of a certificate given in one of the three forms.
std::optional<std::string> SubjectOf(const char* dn, const KTO_BIN* cert, const KTO_Certificate* decoded, int form) {
  // The form picks which argument is read: 0 the DN text, 1 the DER bytes, 2 the decoded
  // certificate. The other arguments are ignored, and an unknown form gives nothing.
  switch (form) {
    case 0:
      if (!dn) return std::nullopt;
      return std::string(dn);
    case 1: {
      if (!cert || !cert->data || !cert->length) return std::nullopt;
      auto info = std::make_unique<KTO_CERT_INFO>();
      if (KTO_ExtractCertInfo(0, nullptr, cert->data, static_cast<int>(cert->length), 1, info.get()) != 0)
        return std::nullopt;
      return std::string(plat::FieldText(info->subjectDN));
    }
    case 2:
      if (!decoded) return std::nullopt;
      return RenderName(decoded->subject);
    default: return std::nullopt;
  }
}

// A subject that cannot be read gives 0, just like a missing attribute, so callers cannot tell the
// two apart.
int HoldsAttribute(const char* dn, const KTO_BIN* cert, const KTO_Certificate* decoded, int form, const char* attr) {
  auto subject = SubjectOf(dn, cert, decoded, form);
  return subject && HasAttribute(subject->c_str(), attr) ? 1 : 0;
}

// Either path may be null; ClassifyUnknown tests each one before using it.
struct Roots {
  UtilText storage{ZRQV_Get_CertStorage_Root()};
  UtilText npki{ZRQV_Get_NPKI_Root()};
};

// Whether the fetched certificate is the CA asked for (its subject is the
// issuer's DN), a CA at all (basic constraints, and key usage when it has
// one), and verifies under root, valid now: a certificate the directory hands
// out is stored only then.
bool IssuedBy(const Cert& fetched, const std::string& issuer, const KTO_BIN& fetchedDer, const KTO_BIN& root) {
  if (!SameDn(plat::FieldText(fetched.info->subjectDN), issuer)) return false;
  // rfind from position 0 is a starts-with test, so text after "CA:TRUE" does not matter.
  if (std::string_view(plat::FieldText(fetched.info->basicConstraints)).rfind("CA:TRUE", 0) != 0) return false;
  std::string_view usage = plat::FieldText(fetched.info->keyUsage);
  if (!usage.empty() && usage.find("keyCertSign") == std::string_view::npos) return false;
  KTO_PVD_INPUT in{};
  in.certificate = fetchedDer;
  in.policy = "any-policy";
  // A list of one node, which makes the given root the only CA certificate handed to the
  // validator.
  KTO_PVD_OBJECT_LIST anchor{nullptr, const_cast<KTO_BIN*>(&root)};
  in.caCerts = &anchor;
  KTO_PVD_OPTIONS opt{};
  opt.flags = KTO_PVD_OPT_NO_LOOKUP;
  KTO_PVD_RESULT result{};
  int rc = KTO_PVD_VerifyCertPath(&in, &opt, &result);
  // The return code is already kept, so the result is released on success and failure alike.
  KTO_PVD_CertPathResult_Reset(&result);
  return rc == 0;
}

// Steps 5 to 9 for an issuer the tables do not know.
int ClassifyUnknown(const std::string& issuer, const Cert* cert) {
  Roots roots;
  // The root CA of the national store, in the folder named by the issuer's organisation.
  if (roots.npki.get()) {
    UtilText org(ZRQV_GetRDNField(issuer.c_str(), "o", 1));
    tarvok::OwnedBin found;
    // Finding the certificate is enough; its contents are not read. An issuer without an
    // organisation skips this store.
    if (org && *org &&
        KTO_GetCertificateFromStorage_forRootCA3(roots.npki.get(), org.get(), issuer.c_str(), found.get()) == 0)
      return 1;
  }
  if (!roots.storage.get()) return 0;
  std::string akiSerial;
  // The serial from the authority key identifier is passed along with the name in the store
  // lookup; it stays empty when the certificate has none.
  if (cert) akiSerial = AkiField(*cert->pdu, 2).value_or("");
  auto lookup = [&](int type, KTO_BIN* out) {
    if (cert) return KTO_GetCertificateFromStorageEx2(roots.storage.get(), type, issuer.c_str(), akiSerial.c_str(),
                                                      nullptr, out) == 0;
    return ZRQV_GetCertificateFromStorage(type, issuer.c_str(), out) == 0;
  };
  {
    tarvok::OwnedBin ca;
    // A stored CA is judged by its own issuer, one level up, and the search ends here whatever the
    // answer: 6, 7 or 0.
    if (lookup(2, ca.get())) {
      auto found = ReadCert(ca.view());
      if (!found) return 0;
      std::string_view above = plat::FieldText(found->info->issuerDN);
      if (FindIn(DnTable::kGovernmentRoots, above)) return 6;
      if (FindIn(DnTable::kDefenceRoot, above)) return 7;
      return 0;
    }
  }
  {
    tarvok::OwnedBin root;
    // A stored root in none of the tables has no class, so the directory is not asked.
    if (lookup(1, root.get())) return 0;
  }
  // The issuer's own directory.
  util::IssuerLocation where{};
  std::string host;
  // The host is copied with a bounded length because the field may be full without a terminator.
  // Without a certificate there is no location to read, so host stays empty and the answer is 0.
  if (cert && util::ParseIssuerLocation(cert->info->authorityInfoAccess, &where) == 0)
    host.assign(where.host, strnlen(where.host, sizeof where.host));
  if (host.empty()) return 0;
  tarvok::OwnedBin fetchedDer;
  if (KTO_LDAP_GetCert(fetchedDer.get(), host.c_str(), issuer.c_str(), KTO_LDAP_CA_CERT, 0) != 0) return 0;
  auto fetched = ReadCert(fetchedDer.view());
  // A certificate naming itself as issuer is a root, not the intermediate CA wanted here.
  if (!fetched || KTO_ASN_CmpPDU(fetched->pdu->issuer, fetched->pdu->subject, KTO_PDU_NAME) == 0) return 0;
  std::string above(plat::FieldText(fetched->info->issuerDN));
  std::string rootSerial = AkiField(*fetched->pdu, 2).value_or("");
  tarvok::OwnedBin rootDer;
  if (KTO_GetCertificateFromStorageEx2(roots.storage.get(), 1, above.c_str(), rootSerial.c_str(), nullptr,
                                       rootDer.get()) == 0 &&
      IssuedBy(*fetched, issuer, *fetchedDer.get(), *rootDer.get())) {
    // Stored as type 2, the kind the first lookup above searches, so a later call can find it
    // without the directory.
    KTO_PutCertificateToStorageEx(roots.storage.get(), 2, fetched->pdu.get());
    tarvok::OwnedBin again;
    // Reads the CA back by name, and stores it through the other call when it is not found.
    if (KTO_GetCertificateFromStorage(roots.storage.get(), 2, issuer.c_str(), again.get()) != 0)
      KTO_PutCertificateToStorage(roots.storage.get(), 2, fetched->pdu.get());
  }
  // GPKIRootCA1 is left out here: callers and stored files rely on the class
  // a directory fetch has always given it.
  if (SameDn(above, Table(DnTable::kGovernmentRoots)[0]) || SameDn(above, Table(DnTable::kGovernmentRoots)[1]))
    return 6;
  if (FindIn(DnTable::kNationalRoots, above)) return 1;
  if (FindIn(DnTable::kDefenceRoot, above)) return 7;
  return 1;
}

}  // namespace

// The root tests must come before the issuer tests, or a root would be graded as a CA below
// itself. With the fourth national root as both names the answer is 257; with it as issuer only,
// 10. Government names give 2 and 20 in the same way, and an issuer in neither table gives 100.
int CaCertType(const char* subject, const char* issuer) {
  // Entries are addressed by position, so the table's order and its first five places are part of
  // the result.
  auto national = Table(DnTable::kNationalRoots);
  for (size_t i = 0; i < 3; ++i)
    if (BothEqual(subject, issuer, national[i])) return 1;
  if (BothEqual(subject, issuer, national[3])) return 257;
  if (BothEqual(subject, issuer, national[4])) return 1;
  for (const char* dn : Table(DnTable::kGovernmentRoots))
    if (BothEqual(subject, issuer, dn)) return 2;
  if (FindIn(DnTable::kNationalRoots, issuer)) return 10;
  if (FindIn(DnTable::kGovernmentRoots, issuer)) return 20;
  return 100;
}

// Any kind but 0 is translated directly, without looking at the name or the certificate; an
// unlisted kind gives 0. Only kind 0 leads to the classification below.
int IssuerCaType(const char* issuerDn, std::span<const uint8_t> der, int kind) {
  switch (kind) {
    case 0: break;
    case 4: return 7;
    case 3: return 6;
    case 1: case 2: case 5: return 1;
    case 12: return 9;
    default: return 0;
  }
  std::optional<Cert> cert;
  std::string issuer;
  // The certificate takes precedence: when DER is given, issuerDn is not read, and a certificate
  // that cannot be decoded gives 0 and does not fall back to the name.
  if (!der.empty()) {
    cert = ReadCert(der);
    if (!cert) return 0;
    issuer = plat::FieldText(cert->info->issuerDN);
    if (issuer.empty()) return 0;
    // D-Cinema certificates are not classified.
    std::string subject(plat::FieldText(cert->info->subjectDN));
    if (HasAttribute(subject.c_str(), "dnQualifier")) return 0;
  } else {
    if (!issuerDn || !*issuerDn) return 0;
    issuer = issuerDn;
  }
  // The first table that holds the issuer decides, so the order matters for a name listed in more
  // than one.
  if (FindIn(DnTable::kNationalRoots, issuer)) return 1;
  if (FindIn(DnTable::kGovernmentRoots, issuer)) return 6;
  if (FindIn(DnTable::kDefenceCas, issuer)) return 7;
  if (FindIn(DnTable::kAccreditedCas, issuer)) return 1;
  if (FindIn(DnTable::kGovernmentCas, issuer)) return 6;
  if (FindIn(DnTable::kCourtCas, issuer)) return 8;
  // With only a name the pointer is null, which leaves the local stores as the only places to
  // search.
  return ClassifyUnknown(issuer, cert ? &*cert : nullptr);
}

}  // namespace util::trust

using namespace util::trust;

// A null name gives 100, the same answer as an issuer in neither table.
UTIL_API int GetCACertType(const char* subjectDN, const char* issuerDN) {
  return plat::Guarded(100, [&] { return subjectDN && issuerDN ? CaCertType(subjectDN, issuerDN) : 100; });
}
// This test and the two below take GetCACertType's numbers, not those of ZRQV_GetIssuerCAType: 1
// is a root in the first, but only a PKI class in the second.
UTIL_API int IsRootCertType(int t) { return t == 1 || t == 2 || t == 257 || t == 258; }
UTIL_API int IsGPKIRootCertType(int t) { return t == 2 || t == 258; }
UTIL_API int IsPublicCACertType(int t) { return t == 10 || t == 20; }

UTIL_API int ZRQV_GetIssuerCAType(const char* issuerDN, const unsigned char* certDer, int certLen, int kind) {
  return plat::Guarded(0, [&] {
    std::span<const uint8_t> der;
    // A null pointer or a length of 0 or less leaves the span empty, which selects classification
    // by issuerDN.
    if (certDer && certLen > 0) der = {certDer, static_cast<size_t>(certLen)};
    return IssuerCaType(issuerDN, der, kind);
  });
}

UTIL_API int ZRQV_IsZRCA(const char* dn, const KTO_BIN* cert, const KTO_Certificate* decoded, int form) {
  return plat::Guarded(0, [&] { return HoldsAttribute(dn, cert, decoded, form, "id"); });
}
UTIL_API int ZRQV_IsDCinema(const char* dn, const KTO_BIN* cert, const KTO_Certificate* decoded, int form) {
  return plat::Guarded(0, [&] { return HoldsAttribute(dn, cert, decoded, form, "dnQualifier"); });
}

UTIL_API int ZRQV_GetAKIExtField(const KTO_BIN* cert, const KTO_Certificate* decoded, int field, char* out,
                                 int outSize) {
  return plat::Guarded(-1, [&] {
    // Declared outside the branch because decoded may point into it until the field has been read.
    // A given DER certificate replaces the caller's decoded one.
    std::optional<Cert> own;
    if (cert) {
      if (!cert->data || !cert->length) return -1;
      own.emplace();
      if (tarvok::DecodePdu({cert->data, cert->length}, KTO_PDU_CERTIFICATE, own->pdu) != 0) return -1;
      decoded = own->pdu.get();
    }
    if (!decoded) return -1;
    auto value = AkiField(*decoded, field);
    if (!value) return -1;
    // Field 3 is answered by the return code alone, so out may be null and is not written.
    if (field == 3) return 0;
    if (!out || outSize < 1) return -1;
    plat::FillField({out, static_cast<size_t>(outSize)}, *value);
    return 0;
  });
}

// Forms 1 and 2 apply the same test to DER and to a decoded certificate: 1 only when the subject
// has no "id" attribute, subject and issuer differ, and an authority key identifier is present.
// Any other form gives 1 without looking at the certificate.
UTIL_API int ZRQV_IsRFC3280Available(const KTO_BIN* cert, const KTO_Certificate* decoded, int form) {
  return plat::Guarded(0, [&] {
    if (form == 1) {
      if (ZRQV_IsZRCA(nullptr, cert, nullptr, 1) || !cert || !cert->data || !cert->length) return 0;
      auto info = std::make_unique<KTO_CERT_INFO>();
      if (KTO_ExtractCertInfo(0, nullptr, cert->data, static_cast<int>(cert->length), 1, info.get()) != 0) return 0;
      if (SameDn(plat::FieldText(info->subjectDN), plat::FieldText(info->issuerDN))) return 0;
      return info->authorityKeyId[0] ? 1 : 0;
    }
    if (form != 2) return 1;
    if (!decoded || ZRQV_IsZRCA(nullptr, nullptr, decoded, 2)) return 0;
    auto subject = RenderName(decoded->subject), issuer = RenderName(decoded->issuer);
    if (!subject || !issuer || SameDn(*subject, *issuer)) return 0;
    return AkiField(*decoded, 1) ? 1 : 0;
  });
}

// Returns 0 when the certificate is valid at the given time, and -1 both outside its validity and
// for one that cannot be decoded.
UTIL_API int ZRQV_CheckCertValidityTime(const KTO_BIN* cert, int64_t when) {
  return plat::Guarded(-1, [&] {
    if (!cert || !cert->data || !cert->length) return -1;
    // 0 stands for the present moment, so the instant 0 itself cannot be asked about.
    if (when == 0) when = static_cast<int64_t>(std::time(nullptr));
    tarvok::OwnedPdu<KTO_Certificate> pdu{nullptr, tarvok::PduFree{KTO_PDU_CERTIFICATE}};
    if (tarvok::DecodePdu({cert->data, cert->length}, KTO_PDU_CERTIFICATE, pdu) != 0) return -1;
    return WithinValidity(*pdu, when) ? 0 : -1;
  });
}
