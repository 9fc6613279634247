// KTO_ExtractCertInfo(Ex) and KTO_ExtractRDN: the texts of a certificate at
// the fixed places of the certificate-information record.
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <openssl/x509.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tarvok/der.h>
#include "asn1/pdu_internal.h"
#include "certinfo/text.h"
#include "internal/owners.h"

#ifdef TARVOK_HAVE_PLAT_FS
#include <plat/fs.h>
#endif

namespace tarvok::certinfo {
namespace {


#define FIELD(rec, name, text) PutField((rec).name, sizeof((rec).name), (text))

std::string ObjName(const ASN1_OBJECT* obj) {
  int nid = OBJ_obj2nid(obj);
  if (nid != NID_undef) {
    const char* ln = OBJ_nid2ln(nid);
    if (ln) return ln;
  }
  return OidText(obj);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += sep;
    s += p;
  }
  return s;
}

std::string Ia5(const ASN1_STRING* s) {
  if (!s) return {};
  std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  for (char& c : v)
    if (c == 0) c = '?';
  return v;
}

std::string IpText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  int n = ASN1_STRING_length(ip);
  char buf[64];
  if (n == 4) {
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return buf;
  }
  if (n == 16) {
    std::string s;
    for (int i = 0; i < 16; i += 2) {
      std::snprintf(buf, sizeof(buf), "%s%x", i ? ":" : "", (p[i] << 8) | p[i + 1]);
      s += buf;
    }
    return s;
  }
  return Hex({p, static_cast<size_t>(n)});
}

// "kind:value" of one alternative name.
std::string GeneralNameText(const GENERAL_NAME* g) {
  switch (g->type) {
    case GEN_EMAIL: return "email:" + Ia5(g->d.rfc822Name);
    case GEN_DNS: return "DNS:" + Ia5(g->d.dNSName);
    case GEN_URI: return "URI:" + Ia5(g->d.uniformResourceIdentifier);
    case GEN_DIRNAME: return "DirName:" + DnText(g->d.directoryName);
    case GEN_IPADD: return "IP:" + IpText(g->d.iPAddress);
    case GEN_RID: return "RID:" + OidText(g->d.registeredID);
    case GEN_OTHERNAME: return "othername:" + OidText(g->d.otherName->type_id);
    default: return "other";
  }
}

std::string GeneralNamesText(const GENERAL_NAMES* names) {
  std::vector<std::string> parts;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) parts.push_back(GeneralNameText(sk_GENERAL_NAME_value(names, i)));
  return Join(parts, ", ");
}

// One "URL=..." or "DN=..." line per location: the form directory lookups parse.
void AppendLocation(std::string& out, const GENERAL_NAME* g) {
  if (g->type == GEN_URI) out += "URL=" + Ia5(g->d.uniformResourceIdentifier) + "\n";
  else if (g->type == GEN_DIRNAME) out += "DN=" + DnText(g->d.directoryName) + "\n";
}

template <typename T, typename Freer>
std::unique_ptr<T, Freer> Ext(X509* x, int nid, Freer) {
  return std::unique_ptr<T, Freer>(static_cast<T*>(X509_get_ext_d2i(x, nid, nullptr, nullptr)), Freer{});
}

struct KeyUsageName {
  int bit;
  const char* name;
};
constexpr KeyUsageName kKeyUsage[] = {{0, "digitalSignature"}, {1, "nonRepudiation"}, {2, "keyEncipherment"},
                                      {3, "dataEncipherment"}, {4, "keyAgreement"},   {5, "keyCertSign"},
                                      {6, "cRLSign"},          {7, "encipherOnly"},   {8, "decipherOnly"}};

void FillPolicies(X509* x, KTO_CERT_INFO& rec) {
  auto pol = Ext<CERTIFICATEPOLICIES>(x, NID_certificate_policies, [](CERTIFICATEPOLICIES* p) {
    sk_POLICYINFO_pop_free(p, POLICYINFO_free);
  });
  if (!pol) return;
  std::vector<std::string> oids;
  std::string cps, notice;
  bool have_cps = false, have_notice = false;
  for (int i = 0; i < sk_POLICYINFO_num(pol.get()); ++i) {
    POLICYINFO* pi = sk_POLICYINFO_value(pol.get(), i);
    oids.push_back(OidText(pi->policyid));
    for (int j = 0; j < sk_POLICYQUALINFO_num(pi->qualifiers); ++j) {
      POLICYQUALINFO* q = sk_POLICYQUALINFO_value(pi->qualifiers, j);
      int nid = OBJ_obj2nid(q->pqualid);
      if (nid == NID_id_qt_cps && !have_cps) {
        cps = Ia5(q->d.cpsuri);
        have_cps = true;
      } else if (nid == NID_id_qt_unotice && !have_notice && q->d.usernotice && q->d.usernotice->exptext) {
        notice = StringToCp949(q->d.usernotice->exptext);
        have_notice = true;
      }
    }
  }
  FIELD(rec, policyOID, Join(oids, ", "));
  FIELD(rec, policyCPS, cps);
  FIELD(rec, policyUserNotice, notice);
}

void FillPublicKey(X509* x, KTO_CERT_INFO& rec) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* pk = nullptr;
  int pklen = 0;
  if (!pub || !X509_PUBKEY_get0_param(&alg, &pk, &pklen, nullptr, pub)) return;
  FIELD(rec, publicKeyAlgorithm, ObjName(alg));
  FIELD(rec, publicKey, Hex({pk, static_cast<size_t>(pklen)}));
  // Key size: what OpenSSL knows of the key, else the length of the public
  // value itself (an INTEGER such as a KCDSA y, without its sign octet).
  EVP_PKEY* key = X509_get0_pubkey(x);
  ERR_clear_error();
  if (key && EVP_PKEY_get_bits(key) > 0) {
    rec.publicKeyLength = (EVP_PKEY_get_bits(key) + 7) / 8;
    return;
  }
  der::Reader r(der::Bytes(pk, static_cast<size_t>(pklen)));
  der::Tlv t;
  if (r.Expect(der::kInteger, t) && r.empty()) {
    size_t n = t.content.size();
    if (n > 1 && t.content[0] == 0) --n;
    rec.publicKeyLength = static_cast<int32_t>(n);
  } else {
    rec.publicKeyLength = pklen;
  }
}

void FillExtensions(X509* x, KTO_CERT_INFO& rec) {
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x))
    FIELD(rec, subjectKeyId, Hex({ASN1_STRING_get0_data(ski), static_cast<size_t>(ASN1_STRING_length(ski))}));
  auto aki = Ext<AUTHORITY_KEYID>(x, NID_authority_key_identifier, [](AUTHORITY_KEYID* a) { AUTHORITY_KEYID_free(a); });
  if (aki && aki->keyid)
    FIELD(rec, authorityKeyId,
          Hex({ASN1_STRING_get0_data(aki->keyid), static_cast<size_t>(ASN1_STRING_length(aki->keyid))}));

  auto ku = Ext<ASN1_BIT_STRING>(x, NID_key_usage, [](ASN1_BIT_STRING* b) { ASN1_BIT_STRING_free(b); });
  if (ku) {
    std::vector<std::string> names;
    for (const auto& k : kKeyUsage)
      if (ASN1_BIT_STRING_get_bit(ku.get(), k.bit)) names.emplace_back(k.name);
    FIELD(rec, keyUsage, Join(names, ", "));
  }
  FillPolicies(x, rec);

  auto gnfree = [](GENERAL_NAMES* g) { GENERAL_NAMES_free(g); };
  if (auto san = Ext<GENERAL_NAMES>(x, NID_subject_alt_name, gnfree)) FIELD(rec, subjectAltName, GeneralNamesText(san.get()));
  if (auto ian = Ext<GENERAL_NAMES>(x, NID_issuer_alt_name, gnfree)) FIELD(rec, issuerAltName, GeneralNamesText(ian.get()));

  auto bc = Ext<BASIC_CONSTRAINTS>(x, NID_basic_constraints, [](BASIC_CONSTRAINTS* b) { BASIC_CONSTRAINTS_free(b); });
  if (bc) {
    std::string s = bc->ca ? "CA:TRUE" : "CA:FALSE";
    long path = -1;
    if (bc->pathlen) path = ASN1_INTEGER_get(bc->pathlen);
    if (bc->ca && path >= 0) s += ", pathlen:" + std::to_string(path);
    FIELD(rec, basicConstraints, s);
  }

  auto eku = Ext<EXTENDED_KEY_USAGE>(x, NID_ext_key_usage, [](EXTENDED_KEY_USAGE* e) {
    sk_ASN1_OBJECT_pop_free(e, ASN1_OBJECT_free);
  });
  if (eku) {
    std::vector<std::string> names;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
      const ASN1_OBJECT* o = sk_ASN1_OBJECT_value(eku.get(), i);
      int nid = OBJ_obj2nid(o);
      names.push_back(nid != NID_undef && OBJ_nid2sn(nid) ? std::string(OBJ_nid2sn(nid)) : OidText(o));
    }
    FIELD(rec, extKeyUsage, Join(names, ", "));
  }

  auto aia = Ext<AUTHORITY_INFO_ACCESS>(x, NID_info_access, [](AUTHORITY_INFO_ACCESS* a) {
    AUTHORITY_INFO_ACCESS_free(a);
  });
  if (aia) {
    std::string lines;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
      ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
      if (OBJ_obj2nid(ad->method) == NID_ad_ca_issuers) AppendLocation(lines, ad->location);
    }
    FIELD(rec, authorityInfoAccess, lines);
  }

  auto dps = Ext<CRL_DIST_POINTS>(x, NID_crl_distribution_points, [](CRL_DIST_POINTS* d) { CRL_DIST_POINTS_free(d); });
  if (dps) {
    std::string lines;
    for (int i = 0; i < sk_DIST_POINT_num(dps.get()); ++i) {
      DIST_POINT* dp = sk_DIST_POINT_value(dps.get(), i);
      if (!dp->distpoint || dp->distpoint->type != 0) continue;
      GENERAL_NAMES* full = dp->distpoint->name.fullname;
      for (int j = 0; j < sk_GENERAL_NAME_num(full); ++j) AppendLocation(lines, sk_GENERAL_NAME_value(full, j));
    }
    FIELD(rec, crlDistributionPoints, lines);
  }
}

void FillRecord(X509* x, KTO_CERT_INFO& rec, bool extensions = true) {
  rec.version = static_cast<int32_t>(X509_get_version(x)) + 1;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  unsigned char* enc = nullptr;
  int enclen = i2d_ASN1_INTEGER(serial, &enc);
  if (enclen > 0) {
    der::Reader r(der::Bytes(enc, static_cast<size_t>(enclen)));
    der::Tlv t;
    if (r.Expect(der::kInteger, t)) {
      rec.serialLength = static_cast<int32_t>(t.content.size());
      FIELD(rec, serial, Hex(t.content));
    }
    OPENSSL_free(enc);
  }
  const X509_ALGOR* sigalg = nullptr;
  X509_get0_signature(nullptr, &sigalg, x);
  if (sigalg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sigalg);
    if (obj) FIELD(rec, signatureAlgorithm, ObjName(obj));
  }
  FIELD(rec, issuerDN, DnText(X509_get_issuer_name(x)));
  FIELD(rec, subjectDN, DnText(X509_get_subject_name(x)));
  FIELD(rec, notBefore, TimeText(X509_get0_notBefore(x)));
  FIELD(rec, notAfter, TimeText(X509_get0_notAfter(x)));
  FillPublicKey(x, rec);
  if (extensions) FillExtensions(x, rec);
}

// The court attributes of the extended record come from the subject directory
// attributes extension: serialNumber, name, title and organizationName.
void FillCourt(X509* x, KTO_CERT_INFO_EX& ex) {
  int idx = X509_get_ext_by_NID(x, NID_subject_directory_attributes, -1);
  if (idx < 0) return;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(x, idx));
  der::Reader top(der::Bytes(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data))));
  der::Tlv seq;
  if (!top.Expect(der::kSequence, seq)) return;
  der::Reader attrs(seq.content);
  der::Tlv attr;
  while (attrs.Expect(der::kSequence, attr)) {
    der::Reader a(attr.content);
    der::Tlv type, values, first;
    if (!a.Expect(der::kOid, type) || !a.Expect(der::kSet, values)) continue;
    der::Reader v(values.content);
    if (!v.Next(first)) continue;
    const unsigned char* p = first.whole.data();
    ASN1_STRING* s = d2i_ASN1_PRINTABLE(nullptr, &p, static_cast<long>(first.whole.size()));
    if (!s) continue;
    std::string text = StringToCp949(s);
    ASN1_STRING_free(s);
    const unsigned char* op = type.whole.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &op, static_cast<long>(type.whole.size()));
    int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    switch (nid) {
      case NID_serialNumber: FIELD(ex, registeredNumber, text); break;
      case NID_name: FIELD(ex, representativeName, text); break;
      case NID_title: FIELD(ex, representativeTitle, text); break;
      case NID_organizationName: FIELD(ex, corporationName, text); break;
      default: break;
    }
  }
}

bool ReadWholeFile(const char* path, std::vector<unsigned char>& out) {
#ifdef TARVOK_HAVE_PLAT_FS
  // A certificate file has no business being 64 MiB: such a file is refused.
  return plat::ReadFileWholeInto(path, out, (size_t(64) << 20) - 1);
#else
  (void)path;
  (void)out;
  return false;
#endif
}

int Parse(const char* path, const unsigned char* der_in, int length, int mode, X509Ptr& x) {
  if (mode != 1) return KTO_ASN_ERR_INVALID_ARGUMENT;
  std::vector<unsigned char> file;
  if (!der_in) {
    if (!path || !*path) return KTO_ASN_ERR_INVALID_ARGUMENT;
    if (!ReadWholeFile(path, file)) return KTO_ASN_ERR_FILE;
    der_in = file.data();
    length = static_cast<int>(file.size());
  }
  if (length <= 0) return KTO_ASN_ERR_INVALID_ARGUMENT;
  // The PDU decoder has often just parsed the same bytes: that parse is shared.
  x.reset(tarvok::asn1::ParsedCertificate({der_in, static_cast<size_t>(length)}));
  if (!x) {
    ERR_clear_error();
    return KTO_ASN_ERR_DECODE;
  }
  return 0;
}

}  // namespace
}  // namespace tarvok::certinfo

using namespace tarvok::certinfo;
using tarvok::X509Ptr;

KTO_API int KTO_ExtractCertInfo(int, const char* path, const unsigned char* der, int length, int mode,
                                KTO_CERT_INFO* out) {
  if (!out) return KTO_ASN_ERR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  try {
    X509Ptr x;
    if (int rc = Parse(path, der, length, mode, x)) return rc;
    FillRecord(x.get(), *out);
    ERR_clear_error();
    return 0;
  } catch (...) {
    std::memset(out, 0, sizeof(*out));
    return KTO_ASN_ERR_MEMORY;
  }
}

KTO_API int KTO_ExtractCertInfoEx(int, const char* path, const unsigned char* der, int length, int mode,
                                  KTO_CERT_INFO_EX* out) {
  if (!out) return KTO_ASN_ERR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  try {
    X509Ptr x;
    if (int rc = Parse(path, der, length, mode, x)) return rc;
    FillRecord(x.get(), out->info);
    FillCourt(x.get(), *out);
    ERR_clear_error();
    return 0;
  } catch (...) {
    std::memset(out, 0, sizeof(*out));
    return KTO_ASN_ERR_MEMORY;
  }
}

KTO_API int KTO_ExtractRDN(int mode, const KTO_Name* name, char** out) {
  if (!out) return KTO_ASN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (mode != 0 || !name || !name->der.data || name->der.length == 0) return KTO_ASN_ERR_INVALID_ARGUMENT;
  try {
    const unsigned char* p = name->der.data;
    X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(name->der.length));
    if (!n) {
      ERR_clear_error();
      return KTO_ASN_ERR_NAME;
    }
    std::string text = DnText(n);
    X509_NAME_free(n);
    auto* s = static_cast<char*>(KTO_malloc(text.size() + 1));
    if (!s) return KTO_ASN_ERR_MEMORY;
    std::memcpy(s, text.data(), text.size());
    s[text.size()] = 0;
    *out = s;
    return 0;
  } catch (...) {
    return KTO_ASN_ERR_MEMORY;
  }
}

KTO_API int KTO_GetCertificateCtxBin(KTO_Certificate** out, const KTO_BIN* der) {
  if (!out || !der || !der->data || !der->length) return KTO_ASN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  return KTO_ASN_DecodePDU(reinterpret_cast<void**>(out), der, KTO_PDU_CERTIFICATE);
}

KTO_API int KTO_ExtractCertInfoNoExt(KTO_CERT_INFO* out, const KTO_Certificate* cert) {
  if (!out || !cert) return KTO_ASN_ERR_INVALID_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  try {
    X509Ptr x;
    if (int rc = Parse(nullptr, cert->der.data, static_cast<int>(cert->der.length), 1, x)) return rc;
    FillRecord(x.get(), *out, false);
    ERR_clear_error();
    return 0;
  } catch (...) {
    std::memset(out, 0, sizeof(*out));
    return KTO_ASN_ERR_MEMORY;
  }
}
