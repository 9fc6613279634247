// The path validator: builds the path of one certificate to a trusted root
// from the caller's objects, the certificate store and directory servers,
// checking signatures (the toolkit's own calls) on the way; each whole path
// found is then checked for extensions, CA constraints, name constraints,
// validity periods and revocation over the whole path (the certificate's
// CRLs and its CAs' ARLs that are held always, and a list in force for each
// when asked), and another issuer is tried where one fails.
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/certinfo.h>
#include <tarvok/ldap.h>
#include <tarvok/mem.h>
#include <tarvok/pvd.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <plat/guard.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crl/crl.h"
#include "internal/util.h"
#include "pvd/signed.h"
#include "internal/owners.h"

namespace tarvok::pvd {
namespace {

constexpr size_t kMaxPath = 10;
// How much path building may try: issuers that fit a certificate by name
// and key, and whole paths checked. Such issuers are few; the bound keeps
// hostile input (many look-alike CA certificates) from trying every
// combination.
constexpr int kMaxLinks = 64, kMaxWholePaths = 8;
// Copies of one issuer the store is asked for, per folder kind.
constexpr int kMaxStoredCopies = 16;


bool HasDnsName(X509* x) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  bool any = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
    any = any || sk_GENERAL_NAME_value(names, i)->type == GEN_DNS;
  GENERAL_NAMES_free(names);
  return any;
}

// Whether each extension of x decodes as its kind and appears once: one
// OpenSSL marks invalid (EXFLAG_INVALID: a basic constraints, key usage,
// alternative name, name constraints or distribution point extension that
// does not decode, or appears twice), a known kind that does not decode, or
// a list RFC 5280 requires to hold at least one element that holds none
// (alternative names, extended key usage, information access, distribution
// points, policies and their mappings).
bool WellFormedExtensions(X509* x) {
  const STACK_OF(X509_EXTENSION)* exts = X509_get0_extensions(x);
  if ((X509_get_extension_flags(x) & EXFLAG_INVALID) || RepeatsAnExtension(exts)) return false;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    const X509V3_EXT_METHOD* method = X509V3_EXT_get(e);
    if (!method) continue;  // a kind OpenSSL does not know: judged by its criticality
    void* value = X509V3_EXT_d2i(e);
    if (!value) return false;
    bool empty = false;
    switch (OBJ_obj2nid(X509_EXTENSION_get_object(e))) {
      case NID_subject_alt_name:
      case NID_issuer_alt_name:
      case NID_ext_key_usage:
      case NID_info_access:
      case NID_sinfo_access:
      case NID_crl_distribution_points:
      case NID_freshest_crl:
      case NID_certificate_policies:
      case NID_policy_mappings: empty = OPENSSL_sk_num(static_cast<OPENSSL_STACK*>(value)) <= 0; break;
      default: break;
    }
    if (method->it)
      ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(method->it));
    else
      method->ext_free(value);
    if (empty) return false;
  }
  return true;
}

bool CriticalExtension(X509* x, int nid) {
  const int at = X509_get_ext_by_NID(x, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, at)) != 0;
}

// A DNS name as a host is named: lower case, without the one trailing dot
// that makes it absolute ("example.com." is example.com).
std::string HostForm(const ASN1_STRING* s) {
  std::string t(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
  for (char& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// Whether host lies in the DNS subtree base (RFC 5280 4.2.1.10: the base
// itself and every name below it; a base with a leading dot, only below it).
bool InSubtree(const std::string& host, const std::string& base) {
  if (base.empty()) return true;
  if (base[0] == '.') return host.size() > base.size() && host.compare(host.size() - base.size(), base.size(), base) == 0;
  return host == base || (host.size() > base.size() && host[host.size() - base.size() - 1] == '.' &&
                          host.compare(host.size() - base.size(), base.size(), base) == 0);
}

// Whether one label fits a wildcard label ("*", "ba*", "*z", "b*r"): the
// text before the star opens it and the text after closes it.
bool LabelFits(const std::string& pattern, const std::string& label) {
  const size_t star = pattern.find('*');
  if (pattern.find('*', star + 1) != std::string::npos) return true;  // several stars: reach anything
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return label.size() >= head.size() + tail.size() && label.compare(0, head.size(), head) == 0 &&
         label.compare(label.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether a DNS name of x may stand for a host that an excluded subtree of
// nc holds, judged as the host it names, where NAME_CONSTRAINTS_check
// compares its text alone: a wildcard in its first label ("*.example.com",
// the partial "ba*.example.com") names every host one label below its
// domain that the label fits ("bar.example.com"), and an absolute name
// ("*.example.com.", "bar.example.com.") names what it names without the
// trailing dot. The end certificate's common names count where it has no
// DNS alternative name, as OpenSSL's host check reads them.
bool WildcardReachesExcluded(X509* x, const NAME_CONSTRAINTS* nc, bool end) {
  // Only the forms whose text OpenSSL misjudges: wildcards and absolute names.
  std::vector<std::string> hosts;
  auto take = [&](const ASN1_STRING* s) {
    const int n = ASN1_STRING_length(s);
    const char* t = reinterpret_cast<const char*>(ASN1_STRING_get0_data(s));
    if (n > 0 && (std::memchr(t, '*', size_t(n)) || t[n - 1] == '.')) hosts.push_back(HostForm(s));
  };
  GeneralNames names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  bool anyDns = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_DNS) continue;
    anyDns = true;
    take(g->d.dNSName);
  }
  if (end && !anyDns) {
    const X509_NAME* subject = X509_get_subject_name(x);
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
      const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
      // A common name is taken for a host only when it looks like one.
      const std::string text = HostForm(cn);
      if (text.find('.') != std::string::npos && text.find(' ') == std::string::npos) take(cn);
    }
  }
  for (const std::string& host : hosts) {
    const size_t dot = host.find('.');
    const std::string first = host.substr(0, dot);
    const bool wildcard = first.find('*') != std::string::npos && dot != std::string::npos;
    const std::string domain = wildcard ? host.substr(dot + 1) : host;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->excludedSubtrees); ++i) {
      const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i)->base;
      if (base->type != GEN_DNS) continue;
      std::string b = HostForm(base->d.dNSName);
      // Every host the name stands for lies in the subtree (the wildcard's
      // label counts as any one label)...
      if (InSubtree(host, b)) return true;
      if (!wildcard) continue;
      // ...or one of them is the subtree's base or lies below it.
      if (!b.empty() && b[0] == '.') b.erase(0, 1);
      const size_t bdot = b.find('.');
      if (bdot != std::string::npos && bdot > 0 && b.compare(bdot + 1, std::string::npos, domain) == 0 &&
          LabelFits(first, b.substr(0, bdot)))
        return true;
    }
  }
  return false;
}

// One certificate as the validator sees it: OpenSSL's parse for names,
// times and extensions, the toolkit's for the signed bytes.
struct Cert {
  std::vector<uint8_t> der;
  X509Ptr x;
  KTO_Certificate* pdu = nullptr;
  PublicKey key;
  bool trusted = false;
  ~Cert() { KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE); }

  const X509_NAME* subject() const { return X509_get_subject_name(x.get()); }
  const X509_NAME* issuer() const { return X509_get_issuer_name(x.get()); }
  bool selfIssued() const { return X509_NAME_cmp(subject(), issuer()) == 0; }
};
using CertPtr = std::shared_ptr<Cert>;

CertPtr Load(Bytes der) {
  auto c = std::make_shared<Cert>();
  c->der.assign(der.begin(), der.end());
  const unsigned char* p = c->der.data();
  c->x.reset(d2i_X509(nullptr, &p, long(c->der.size())));
  if (!c->x || p != c->der.data() + c->der.size()) return nullptr;
  OwnedBin bin(der);
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, bin.get(), KTO_PDU_CERTIFICATE) != 0) return nullptr;
  c->pdu = static_cast<KTO_Certificate*>(pdu);
  if (!ReadPublicKey(view(&c->pdu->subjectPublicKeyInfo), c->key)) return nullptr;
  X509_check_purpose(c->x.get(), -1, 0);  // caches the extensions
  return c;
}

std::string NameText(const KTO_Name* name) {
  char* text = nullptr;
  std::string out;
  if (name && KTO_ExtractRDN(0, name, &text) == 0 && text) out = text;
  KTO_free(text);
  return out;
}

std::string Hex(const ASN1_OCTET_STRING* s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; s && i < ASN1_STRING_length(s); ++i) {
    uint8_t b = ASN1_STRING_get0_data(s)[i];
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// LDAP addresses a certificate names for one purpose (CRL distribution
// points, or the CA issuers of its authority information access).
std::vector<std::string> LdapLocations(X509* x, bool crl) {
  std::vector<std::string> out;
  auto take = [&](const GENERAL_NAME* g) {
    if (!g || g->type != GEN_URI) return;
    const ASN1_IA5STRING* s = g->d.uniformResourceIdentifier;
    std::string uri(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
    if (uri.rfind("ldap://", 0) == 0) out.push_back(uri);
  };
  if (crl) {
    auto* dps = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; dps && i < sk_DIST_POINT_num(dps); ++i) {
      DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
      if (!dp->distpoint || dp->distpoint->type != 0) continue;
      for (int j = 0; j < sk_GENERAL_NAME_num(dp->distpoint->name.fullname); ++j)
        take(sk_GENERAL_NAME_value(dp->distpoint->name.fullname, j));
    }
    CRL_DIST_POINTS_free(dps);
  } else {
    auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(x, NID_info_access, nullptr, nullptr));
    for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
      ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
      if (OBJ_obj2nid(ad->method) == NID_ad_ca_issuers) take(ad->location);
    }
    AUTHORITY_INFO_ACCESS_free(aia);
  }
  return out;
}

class Validator {
 public:
  Validator(const KTO_PVD_INPUT& in, const KTO_PVD_OPTIONS& opt) : in_(in), opt_(opt) {}
  ~Validator() {
    if (storeStarted_ && opt_.storeEnd) {
      opt_.storeEnd(&store_);
    } else {
      std::free(store_.storeRoot);
      std::free(store_.npkiRoot);
    }
    KTO_BIN_Reset(&ldap_.object);
  }

  int Run(KTO_PVD_RESULT* result) {
    CertPtr target = Load(view(&in_.certificate));
    if (!target) return KTO_PVD_ERR_DECODE;
    if (int rc = Collect()) return rc;
    StartStore();
    std::vector<CertPtr> path{target};
    int rc = Build(path);
    if (rc == 0) {
      failedIndex_ = 0;
    } else if (firstFailure_.code != 0) {
      // Every whole path failed a check: the first one found tells why.
      rc = firstFailure_.code;
      failedIndex_ = firstFailure_.index;
      path = firstFailure_.path;
    }
    if (result) {
      result->code = rc;
      result->index = failedIndex_;
      KTO_PVD_OBJECT_LIST** tail = &result->path;
      for (const auto& c : path) {
        KTO_PVD_OBJECT_LIST* node = KTO_PVD_ObjectList_New();
        if (!node) break;
        KTO_BIN_Set(node->object, c->der.data(), uint32_t(c->der.size()));
        *tail = node;
        tail = &node->next;
      }
    }
    return rc;
  }

 private:
  // The caller's certificates and revocation lists.
  int Collect() {
    for (auto [list, trusted] : {std::pair{in_.caCerts, true}, std::pair{in_.objects, false}}) {
      for (auto* n = list; n; n = n->next) {
        if (!n->object || !n->object->length) continue;
        CertPtr c = Load(view(n->object));
        if (!c) continue;  // an object that is no certificate is not one we can use
        c->trusted = trusted;
        given_.push_back(c);
      }
    }
    for (auto* n = in_.revocations; n; n = n->next)
      if (n->object && n->object->length) lists_.emplace_back(n->object->data, n->object->data + n->object->length);
    return 0;
  }

  void StartStore() {
    if (!opt_.storeGetObject && !opt_.storeGetTrustObject) return;
    // The roots go to the callbacks as copies of the C runtime's allocator;
    // the end callback frees them.
    if (opt_.storeRoot) store_.storeRoot = strdup(opt_.storeRoot);
    if (opt_.npkiRoot) store_.npkiRoot = strdup(opt_.npkiRoot);
    if (opt_.storeStart && opt_.storeStart(&store_) != 0) return;
    storeStarted_ = true;
  }

  bool StoreReady() const { return storeStarted_ || (!opt_.storeStart && (opt_.storeGetObject || opt_.storeGetTrustObject)); }

  // Whether a self-signed certificate is a trust anchor: handed in as a CA
  // certificate, or held in the store's root folders.
  bool Trusted(const Cert& c) {
    if (c.trusted) return true;
    for (const auto& g : given_)
      if (g->trusted && g->der == c.der) return true;
    if (!StoreReady() || !opt_.storeGetTrustObject) return false;
    std::string subject = NameText(c.pdu->subject);
    for (int i = 0; i < 16; ++i) {
      OwnedBin found;
      if (opt_.storeGetTrustObject(&store_, subject.c_str(), KTO_PVD_OBJ_ROOT_CERT, found.get(), nullptr, i) != 0)
        return false;
      if (found.view().size() == c.der.size() && std::equal(c.der.begin(), c.der.end(), found.view().begin()))
        return true;
    }
    return false;
  }

  // Does candidate fit as issuer of c by name, key identifier and (unless
  // told to match by name only) the AKI's issuer and serial?
  int Fits(const Cert& c, const Cert& cand) {
    if (X509_NAME_cmp(c.issuer(), cand.subject()) != 0) return KTO_PVD_ERR_NO_ISSUER;
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(c.x.get());
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cand.x.get());
    if (akid && skid && ASN1_OCTET_STRING_cmp(akid, skid) != 0) return KTO_PVD_ERR_NO_ISSUER;
    if (!(opt_.flags & KTO_PVD_OPT_NAME_MATCH)) {
      const ASN1_INTEGER* serial = X509_get0_authority_serial(c.x.get());
      const GENERAL_NAMES* names = X509_get0_authority_issuer(c.x.get());
      if (serial && ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cand.x.get())) != 0) return KTO_PVD_ERR_AKI;
      if (names) {
        bool any = false;
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
          const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
          if (g->type == GEN_DIRNAME && X509_NAME_cmp(g->d.directoryName, cand.issuer()) == 0) any = true;
        }
        if (!any) return KTO_PVD_ERR_AKI;
      }
    }
    return 0;
  }

  // Candidate issuers of c, from the caller, the store, then the directory.
  std::vector<CertPtr> Issuers(const Cert& c) {
    std::vector<CertPtr> out = given_;
    std::string issuer = NameText(c.pdu->issuer);
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(c.x.get());
    std::string keyId = Hex(akid);
    if (StoreReady() && (opt_.storeGetObject || opt_.storeGetTrustObject)) {
      // Every stored copy that fits by name and key, not only the first: a
      // renewed CA and its expired copy share both, in whatever order stored.
      const char* key = keyId.empty() ? nullptr : keyId.c_str();
      for (int type : {KTO_PVD_OBJ_CA_CERT, KTO_PVD_OBJ_ROOT_CERT}) {
        for (int i = 0; i < kMaxStoredCopies; ++i) {
          OwnedBin found;
          const int rc = opt_.storeGetTrustObject
                             ? opt_.storeGetTrustObject(&store_, issuer.c_str(), type, found.get(), key, i)
                             : i == 0 ? opt_.storeGetObject(&store_, issuer.c_str(), type, found.get(), key)
                                      : -1;
          if (rc != 0) break;
          auto v = found.view();
          bool seen = false;
          for (const auto& o : out) seen = seen || std::equal(o->der.begin(), o->der.end(), v.begin(), v.end());
          if (seen) continue;
          if (CertPtr f = Load(v)) out.push_back(f);
        }
      }
    }
    bool haveFit = false;
    for (const auto& cand : out) haveFit = haveFit || Fits(c, *cand) == 0;
    if (!haveFit && opt_.ldapGetObject) {
      for (const auto& url : Locations(c, false, issuer)) {
        if (Fetch(KTO_PVD_OBJ_CA_CERT, url) != 0) continue;
        if (CertPtr f = Load(view(&ldap_.object))) out.push_back(f);
      }
    }
    return out;
  }

  // Where a directory may hold the issuer's certificate or CRL: the
  // certificate's own LDAP addresses, then each configured server with the DN.
  std::vector<std::string> Locations(const Cert& c, bool crl, const std::string& issuerDn) {
    std::vector<std::string> out = LdapLocations(c.x.get(), crl);
    for (int i = 0; i < opt_.serverCount && i < 8; ++i) {
      const char* server = opt_.servers[i].url;
      if (!server || !*server) continue;
      char* url = nullptr;
      if (KTO_LDAP_MakeURL(&url, server, issuerDn.c_str()) == 0 && url) out.emplace_back(url);
      KTO_free(url);
    }
    return out;
  }

  int Fetch(int type, const std::string& url) {
    KTO_BIN_Reset(&ldap_.object);
    return opt_.ldapGetObject(&ldap_, type, url.c_str());
  }

  // Whether c names itself as its signer: self-issued, and its authority key
  // identifier (when it has one) is its own key's. A self-issued certificate
  // of another key is a CA's new key certified by its old one.
  static bool NamesItselfSigner(const Cert& c) {
    if (!c.selfIssued()) return false;
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(c.x.get());
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(c.x.get());
    return !akid || !skid || ASN1_OCTET_STRING_cmp(akid, skid) == 0;
  }

  // A whole path, up to a trust anchor, checked: 0 when it holds. The first
  // that fails is kept to be told when no other path holds.
  int CheckWholePath(const std::vector<CertPtr>& path) {
    if (++wholePaths_ > kMaxWholePaths) return KTO_PVD_ERR_NO_ISSUER;
    int rc = CheckConstraints(path);
    if (rc == 0) rc = CheckTimes(path);
    if (rc == 0) rc = CheckRevocation(path);
    if (rc != 0 && firstFailure_.code == 0) firstFailure_ = {rc, failedIndex_, path};
    return rc;
  }

  // Builds the path on from its last certificate, depth first: each issuer
  // that fits and whose key verifies the signature is tried in turn, and a
  // path that reaches a trust anchor is checked whole; where it fails (an
  // expired cross-certificate, a revoked CA) the next issuer is tried.
  int Build(std::vector<CertPtr>& path) {
    const Cert& cur = *path.back();
    // A bad signature on the certificate itself reads otherwise than one on a CA of its path.
    const int badSignature = path.size() == 1 ? KTO_PVD_ERR_SIGNATURE : KTO_PVD_ERR_CA_SIGNATURE;
    bool ownSignatureBroken = false;
    if (cur.selfIssued()) {
      const int own = VerifySigned(view(&cur.pdu->tbsDer), cur.pdu->signatureAlgorithm, view(&cur.pdu->signatureValue),
                                   cur.key, KTO_PVD_ERR_SIGNATURE);
      if (own == 0) {
        if (Trusted(cur)) return CheckWholePath(path);
        failedIndex_ = int(path.size()) - 1;
        return KTO_PVD_ERR_UNTRUSTED;
      }
      ownSignatureBroken = own == KTO_PVD_ERR_SIGNATURE && NamesItselfSigner(cur);
    } else if (Trusted(cur)) {
      // A stored root is a trust anchor whether or not it signed itself
      // (RFC 5280 6.1.1 (d)): the path may end here. Where that path fails a
      // check, one through the anchor's own issuer is still tried.
      if (CheckWholePath(path) == 0) return 0;
    }
    if (path.size() >= kMaxPath) return KTO_PVD_ERR_PATH_LENGTH;
    // The algorithm is named inside the signed part and outside it (RFC 5280
    // 4.1.1.2): a certificate whose two differ is not what it claims, and a
    // weak digest in either is refused.
    if (!SameAlgorithm(cur.pdu->signature, cur.pdu->signatureAlgorithm)) {
      failedIndex_ = int(path.size()) - 1;
      return badSignature;
    }
    if (WeakDigest(cur.pdu->signatureAlgorithm) || WeakDigest(cur.pdu->signature)) {
      failedIndex_ = int(path.size()) - 1;
      return KTO_PVD_ERR_ALGORITHM;
    }
    int best = 0;
    for (const CertPtr& cand : Issuers(cur)) {
      bool loop = false;
      for (const auto& p : path) loop = loop || p->der == cand->der;
      if (loop) continue;
      int rc = Fits(cur, *cand);
      if (rc == 0 && ++links_ > kMaxLinks) break;
      if (rc == 0)
        rc = VerifySigned(view(&cur.pdu->tbsDer), cur.pdu->signatureAlgorithm, view(&cur.pdu->signatureValue),
                          cand->key, badSignature);
      if (rc == 0) {
        path.push_back(cand);
        rc = Build(path);
        if (rc == 0) return 0;
        path.pop_back();
      } else if (rc != KTO_PVD_ERR_NO_ISSUER) {
        failedIndex_ = int(path.size()) - 1;
      }
      if (rc != KTO_PVD_ERR_NO_ISSUER || best == 0) best = rc;
    }
    if (best == 0 || best == KTO_PVD_ERR_NO_ISSUER) {
      // No other issuer signed it: a certificate that signs itself and does
      // not verify under its own key has a broken signature, not a missing
      // issuer. One that could not be fetched reads as not found, in the
      // page's language, whatever the directory said.
      failedIndex_ = int(path.size()) - 1;
      return ownSignatureBroken ? badSignature : KTO_PVD_ERR_NO_ISSUER;
    }
    return best;
  }

  // Extensions first, on every certificate of the path: one that is critical
  // and not processed (RFC 5280 4.2; OpenSSL flags any critical extension
  // outside basic and policy constraints, key and extended key usage,
  // certificate policies and mappings, name constraints, inhibit
  // any-policy, alternative names), that does not decode or appears twice
  // means the certificate is not what it claims. Then the CA constraints of
  // every issuer: basic constraints with cA (a version 1 root, which can
  // carry none, is a CA by being installed), keyCertSign where a key usage
  // is given, and a path length that counts the CAs below it that are not
  // self-issued (RFC 5280 6.1.4 (k) to (n)). An end certificate whose key
  // usage says it signs certificates without cA (4.2.1.3) is refused too.
  int CheckConstraints(const std::vector<CertPtr>& path) {
    for (size_t i = 0; i < path.size(); ++i) {
      X509* x = path[i]->x.get();
      const uint32_t flags = X509_get_extension_flags(x);
      const bool signsWithoutCa = (flags & EXFLAG_KUSAGE) && (X509_get_key_usage(x) & KU_KEY_CERT_SIGN) &&
                                  !(flags & EXFLAG_CA);
      // Name constraints bind the certificates below a CA; the validator reads
      // them from CAs alone, so in an end certificate a critical one is an
      // extension it does not process (RFC 5280 4.2).
      const bool endConstraints = i == 0 && path.size() > 1 && !(flags & EXFLAG_CA) &&
                                  CriticalExtension(x, NID_name_constraints);
      if ((flags & EXFLAG_CRITICAL) || !WellFormedExtensions(x) || (i == 0 && signsWithoutCa) || endConstraints) {
        failedIndex_ = int(i);
        return KTO_PVD_ERR_CRITICAL_EXTENSION;
      }
    }
    int notSelfIssuedBelow = 0;  // intermediates between the certificate and the CA at i
    for (size_t i = 1; i < path.size(); ++i) {
      X509* x = path[i]->x.get();
      const uint32_t flags = X509_get_extension_flags(x);
      const bool root = i + 1 == path.size();
      bool ok = (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA);
      if (!ok && root && X509_get_version(x) < 2) ok = true;
      if (ok && (flags & EXFLAG_KUSAGE)) ok = (X509_get_key_usage(x) & KU_KEY_CERT_SIGN) != 0;
      const long pathlen = X509_get_pathlen(x);
      if (ok && pathlen >= 0 && notSelfIssuedBelow > pathlen) ok = false;
      if (!ok) {
        failedIndex_ = int(i);
        return KTO_PVD_ERR_NOT_CA;
      }
      if (!path[i]->selfIssued()) ++notSelfIssuedBelow;
    }
    return CheckNameConstraints(path);
  }

  // The name constraints of every CA bind every certificate below it (RFC
  // 5280 6.1): subject DN, its e-mail addresses and the alternative names;
  // the end entity's host name in its common name too when it has no DNS
  // alternative name, as OpenSSL checks it; a wildcard name may not reach
  // into an excluded subtree. A self-issued CA below the end is exempt.
  int CheckNameConstraints(const std::vector<CertPtr>& path) {
    for (size_t j = path.size(); j-- > 1;) {
      X509* ca = path[j]->x.get();
      if (X509_get_ext_by_NID(ca, NID_name_constraints, -1) < 0) continue;
      NameConstraintsPtr nc(
          static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_name_constraints, nullptr, nullptr)));
      for (size_t i = j; i-- > 0;) {
        X509* x = path[i]->x.get();
        if (i > 0 && path[i]->selfIssued()) continue;
        int rc = nc ? NAME_CONSTRAINTS_check(x, nc.get()) : X509_V_ERR_INVALID_EXTENSION;
        if (rc == X509_V_OK && i == 0 && !HasDnsName(x)) rc = NAME_CONSTRAINTS_check_CN(x, nc.get());
        if (rc == X509_V_OK && WildcardReachesExcluded(x, nc.get(), i == 0)) rc = X509_V_ERR_EXCLUDED_VIOLATION;
        if (rc != X509_V_OK) {
          failedIndex_ = int(i);
          return KTO_PVD_ERR_NAME_CONSTRAINTS;
        }
      }
    }
    return 0;
  }

  int CheckTimes(const std::vector<CertPtr>& path) {
    for (size_t i = 0; i < path.size(); ++i) {
      X509* x = path[i]->x.get();
      int before = X509_cmp_current_time(X509_get0_notBefore(x));
      int after = X509_cmp_current_time(X509_get0_notAfter(x));
      if (before < 0 && after > 0) continue;
      failedIndex_ = int(i);
      if (i > 0) return after <= 0 ? KTO_PVD_ERR_CA_EXPIRED : KTO_PVD_ERR_CA_NOT_YET_VALID;
      return after <= 0 ? KTO_PVD_ERR_EXPIRED : KTO_PVD_ERR_NOT_YET_VALID;
    }
    return 0;
  }

  // The issuer's lists of the type that the store keeps: the copy of each
  // store root, older or newer; only the first where the store's callbacks
  // can name but one.
  std::vector<std::vector<uint8_t>> StoredLists(const std::string& issuerDn, int type) {
    std::vector<std::vector<uint8_t>> out;
    if (!StoreReady()) return out;
    for (int i = 0; i < 16; ++i) {
      OwnedBin bytes;
      int rc = -1;
      if (opt_.storeGetTrustObject)
        rc = opt_.storeGetTrustObject(&store_, issuerDn.c_str(), type, bytes.get(), nullptr, i);
      else if (i == 0 && opt_.storeGetObject)
        rc = opt_.storeGetObject(&store_, issuerDn.c_str(), type, bytes.get(), nullptr);
      if (rc != 0) break;
      auto v = bytes.view();
      bool seen = false;
      for (const auto& o : out) seen = seen || std::equal(o.begin(), o.end(), v.begin(), v.end());
      if (!seen) out.emplace_back(v.begin(), v.end());
    }
    return out;
  }

  // A list the directory could not give, as the message table words it: its
  // server could not be reached (no address, no connection, no answer in
  // time), or it was reached and gave no list; the certificate's own list
  // and a CA's have numbers of their own. The directory's code keeps its
  // last two digits in every range it comes in (the toolkit's 34001-34015,
  // the PKI core's 32301-32614).
  static int DirectoryFailure(int code, bool arl) {
    switch (code % 100) {
      case KTO_LDAP_ERR_ADDRESS % 100:
      case KTO_LDAP_ERR_CONNECT % 100:
      case KTO_LDAP_ERR_TIMEOUT % 100: return arl ? KTO_PVD_ERR_ARL_DIRECTORY : KTO_PVD_ERR_DIRECTORY;
      default: return arl ? KTO_PVD_ERR_ARL_FETCH : KTO_PVD_ERR_CRL_FETCH;
    }
  }

  // Whether a certificate's key may sign revocation lists: no key usage, or
  // one that names cRLSign (RFC 5280 6.3.3).
  static bool MaySignLists(const Cert& c) {
    X509* x = c.x.get();
    return !(X509_get_extension_flags(x) & EXFLAG_KUSAGE) || (X509_get_key_usage(x) & KU_CRL_SIGN);
  }

  // What the revocation lists of one issuer say of one certificate of the
  // path: its own CRL (the first certificate) or a CA's ARL.
  struct Link {
    size_t index = 0;  // the certificate's place in the path
    bool arl = false;
    bool asked = false;  // the caller asks for a list in force (0x08 / 0x04)
    std::vector<crl::Reading> readings;
    int directory = 0;  // the directory's last failure
  };

  // Whether a list may clear its certificate: a complete list whose scope
  // holds it, or a delta list beside a base it completes (RFC 5280 5.2.4,
  // 6.3.3). A list of another scope, a delta alone and a list with an
  // extension the validator cannot process clear nothing.
  static bool Clears(const Link& l, const crl::Reading& r) {
    if (r.error != 0) return false;
    if (r.scope == crl::Scope::kComplete) return true;
    // A delta says only what changed since its base: over a base that is not
    // in force it clears nothing, however current it is itself.
    return r.scope == crl::Scope::kDelta && std::any_of(l.readings.begin(), l.readings.end(), [&](const crl::Reading& b) {
             return b.time == 0 && crl::Completes(b, r);
           });
  }

  static bool InForce(const Link& l, const crl::Reading& r) { return r.time == 0 && Clears(l, r); }

  // The list whose dates decide: the newest (by this update) of those in
  // force, else the newest of the issuer's own that may clear; null when
  // there is none.
  static const crl::Reading* Deciding(const Link& l) {
    const crl::Reading* n = nullptr;
    for (bool inForceOnly : {true, false}) {
      for (const auto& r : l.readings)
        if (Clears(l, r) && (!inForceOnly || r.time == 0) && (!n || r.thisUpdate > n->thisUpdate)) n = &r;
      if (n) return n;
    }
    return nullptr;
  }

  void Read(Link& l, const Cert& c, const Cert& issuer, Bytes der) {
    l.readings.push_back(crl::Read(der, issuer.subject(), issuer.key, MaySignLists(issuer), c.x.get()));
  }

  // The lists this machine already holds: the caller's and the store's.
  // Reading them is no look-up, so they count whatever the flags ask.
  void ReadHeld(Link& l, const Cert& c, const Cert& issuer) {
    for (const auto& list : lists_)
      if (crl::NamesIssuer(list, issuer.subject())) Read(l, c, issuer, list);
    for (const auto& list : StoredLists(NameText(c.pdu->issuer), l.arl ? KTO_PVD_OBJ_ARL : KTO_PVD_OBJ_CRL))
      Read(l, c, issuer, list);
  }

  // The directory's lists, asked while none held that may clear the
  // certificate is in force.
  void ReadDirectory(Link& l, const Cert& c, const Cert& issuer) {
    if (!opt_.ldapGetObject) return;
    for (const auto& url : Locations(c, true, NameText(c.pdu->issuer))) {
      if (std::any_of(l.readings.begin(), l.readings.end(), [&](const crl::Reading& r) { return InForce(l, r); }))
        break;
      if (int rc = Fetch(l.arl ? KTO_PVD_OBJ_ARL : KTO_PVD_OBJ_CRL, url)) {
        l.directory = rc;
        continue;
      }
      Read(l, c, issuer, view(&ldap_.object));
    }
  }

  // The first certificate of the path that a valid list names (any valid
  // list, whatever its dates and scope: a delta alone, a partition, one with
  // an extension not processed): 43030 for the certificate, 43036 for a CA.
  int Revoked(const std::vector<Link>& links) {
    for (const auto& l : links) {
      for (const auto& r : l.readings) {
        if (r.error != 0 || !r.listed) continue;
        failedIndex_ = int(l.index);
        return l.arl ? KTO_PVD_ERR_CA_REVOKED : KTO_PVD_ERR_REVOKED;
      }
    }
    return 0;
  }

  // Why an asked list does not clear its certificate, when no list of the
  // path revoked anything: the deciding list's dates, bad lists, lists with
  // an extension not processed, or no list that may clear it (the
  // directory's failure, or no directory to ask): a list of another scope
  // or a delta alone is no list of the certificate's.
  int Warning(const Link& l) const {
    if (const crl::Reading* d = Deciding(l)) {
      if (d->time == crl::kExpired) return l.arl ? KTO_PVD_ERR_ARL_EXPIRED : KTO_PVD_ERR_CRL_EXPIRED;
      if (d->time == crl::kNotYetValid) return l.arl ? KTO_PVD_ERR_ARL_NOT_YET : KTO_PVD_ERR_CRL_NOT_YET;
      return 0;
    }
    auto any = [&](auto pred) { return std::any_of(l.readings.begin(), l.readings.end(), pred); };
    if (any([](const crl::Reading& r) { return r.error != 0; })) return KTO_PVD_ERR_CRL_SIGNATURE;
    if (any([](const crl::Reading& r) { return r.scope == crl::Scope::kUnknown; })) return KTO_PVD_ERR_CRL_EXTENSION;
    if (opt_.flags & KTO_PVD_OPT_SOFT_FAIL) return 0;
    if (l.directory) return DirectoryFailure(l.directory, l.arl);
    return l.arl ? KTO_PVD_ERR_NO_ARL : KTO_PVD_ERR_NO_CRL;
  }

  // Revocation over the whole path (the certificate against its issuer's
  // CRLs, each CA below the root against its issuer's ARLs) before any
  // warning: a certificate a valid list names is revoked whatever another
  // list's dates say. The lists held are read first; the directory is asked
  // only for the lists the flags ask for, and only when nothing held revokes.
  int CheckRevocation(const std::vector<CertPtr>& path) {
    std::vector<Link> links;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      Link l;
      l.index = i;
      l.arl = i > 0;
      l.asked = opt_.flags & (l.arl ? KTO_PVD_OPT_CHECK_ARL : KTO_PVD_OPT_CHECK_CRL);
      ReadHeld(l, *path[i], *path[i + 1]);
      links.push_back(std::move(l));
    }
    if (int rc = Revoked(links)) return rc;
    for (auto& l : links)
      if (l.asked) ReadDirectory(l, *path[l.index], *path[l.index + 1]);
    if (int rc = Revoked(links)) return rc;
    for (const auto& l : links) {
      if (!l.asked) continue;
      if (int rc = Warning(l)) {
        failedIndex_ = int(l.index);
        return rc;
      }
    }
    return 0;
  }

  const KTO_PVD_INPUT& in_;
  const KTO_PVD_OPTIONS& opt_;
  std::vector<CertPtr> given_;
  std::vector<std::vector<uint8_t>> lists_;
  KTO_PVD_STORE_CTX store_{};
  bool storeStarted_ = false;
  KTO_PVD_LDAP_CTX ldap_{};
  int failedIndex_ = 0;
  int links_ = 0, wholePaths_ = 0;
  struct Failure {
    int code = 0, index = 0;
    std::vector<CertPtr> path;
  } firstFailure_;
};

}  // namespace
}  // namespace tarvok::pvd

KTO_API int KTO_PVD_VerifyCertPath(const KTO_PVD_INPUT* input, const KTO_PVD_OPTIONS* options,
                                   KTO_PVD_RESULT* result) {
  return plat::Guarded(KTO_PVD_ERR_MEMORY, [&] {
    KTO_PVD_CertPathResult_Reset(result);
    if (!input || !options || !input->certificate.data || !input->certificate.length) {
      if (result) result->code = KTO_PVD_ERR_ARGUMENT;
      return KTO_PVD_ERR_ARGUMENT;
    }
    tarvok::pvd::Validator v(*input, *options);
    int rc = v.Run(result);
    if (result) result->code = rc;  // also for the early failures
    return rc;
  });
}
