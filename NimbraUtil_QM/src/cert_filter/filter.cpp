// The acceptable-certificate filter. Any thread may call it: the only state is
// the last parsed issuer text, shared under a lock.
#include <NimbraUtil_QM.h>
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/asn1.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util_internal.h"

namespace util {
namespace {

// The DN text of a Name, rendered the same way for the certificate and the list.
bool DnText(const KTO_Name* name, std::string& out) {
  char* text = nullptr;
  if (!name || KTO_ExtractRDN(0, name, &text) != 0 || !text) return false;
  out = text;
  KTO_MemFree(text);
  return true;
}

struct CertFacts {
  std::string issuer_dn;
  std::unique_ptr<KTO_CERT_INFO> info = std::make_unique<KTO_CERT_INFO>();
};

bool ReadCertFacts(const KTO_Certificate* cert, CertFacts& facts) {
  if (!DnText(cert->issuer, facts.issuer_dn)) return false;
  return KTO_ExtractCertInfo(0, nullptr, cert->der.data, static_cast<int>(cert->der.length), 1, facts.info.get()) == 0;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && plat::CompareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

int ByNameList(const CertFacts& facts, const CANameNode* list, const char* issuerText) {
  for (const CANameNode* node = list; node; node = node->next) {
    tarvok::OwnedPdu<KTO_Name> name;
    std::string node_dn;
    if (!node->name || !node->name->data ||
        tarvok::DecodePdu({node->name->data, node->name->length}, KTO_PDU_NAME, name) != 0 ||
        !DnText(name.get(), node_dn))
      continue;
    if (node_dn != facts.issuer_dn) continue;
    if (!issuerText || !*issuerText) return 1;
    if (MatchIssuerPolicy(facts.info->policyOID, node_dn.c_str(), issuerText, facts.info->notBefore)) return 1;
  }
  return 0;
}

// The parsed issuer text. A listing filters every certificate with the same
// text, so the last one parsed is kept, matched by content (a caller may reuse
// its buffer for another text). Not thread-local: a library holding thread
// objects could not be unloaded.
std::shared_ptr<const std::vector<IssuerEntry>> ParsedIssuerText(const char* issuerText) {
  static std::mutex lock;
  static std::string text;
  static std::shared_ptr<const std::vector<IssuerEntry>> entries;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (entries && text == issuerText) return entries;
  }
  auto parsed = std::make_shared<const std::vector<IssuerEntry>>(ParseIssuerText(issuerText));
  std::lock_guard<std::mutex> hold(lock);
  text = issuerText;
  entries = parsed;
  return parsed;
}

int ByIssuerText(const CertFacts& facts, const char* issuerText) {
  std::string value = IssuerValue(facts.issuer_dn.c_str());
  if (value.empty()) return 0;
  const auto entries = ParsedIssuerText(issuerText);
  for (const IssuerEntry& e : *entries) {
    bool match = plat::CompareNoCase(e.name, "YESSIGN") == 0 ? StartsWithNoCase(value, e.name)
                                                               : plat::CompareNoCase(e.name, value) == 0;
    if (match && MatchPolicyPairs(facts.info->policyOID, e, facts.info->notBefore)) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace util

UTIL_API int ZRQV_IsAcceptableCert(int mode, CANameNode* list, const char* issuerText, const unsigned char* certDer,
                                   int certLen) {
  return plat::Guarded(0, [&] {
    if (!certDer || certLen <= 0) return 0;
    tarvok::OwnedPdu<KTO_Certificate> cert;
    if (tarvok::DecodePdu({certDer, static_cast<size_t>(certLen)}, KTO_PDU_CERTIFICATE, cert) != 0) return 0;
    const KTO_Certificate* c = cert.get();
    if (mode == CA_FILTER_ISSUER_TEXT && (!issuerText || !*issuerText)) return 1;
    if (mode != CA_FILTER_NAME_LIST && mode != CA_FILTER_ISSUER_TEXT) return 0;
    util::CertFacts facts;
    if (!util::ReadCertFacts(c, facts)) return 0;
    return mode == CA_FILTER_NAME_LIST ? util::ByNameList(facts, list, issuerText)
                                       : util::ByIssuerText(facts, issuerText);
  });
}
