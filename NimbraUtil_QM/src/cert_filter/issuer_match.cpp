// Matching one issuer-text entry, and the name-list mode's narrowing, against
// a certificate's issuer, policies and validity start.

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <plat/text.h>

#include "helpers/helpers.h"
#include "util_internal.h"

namespace util {

int MatchPolicyPairs(const char* certPolicies, const IssuerEntry& entry, const char* validityStart) {
  if (entry.policies.empty()) return 1;
  for (size_t i = 0; i < entry.policies.size(); ++i)
    if (MatchPolicyList(certPolicies, entry.policies[i].c_str()) &&
        _CompareIssueDate(validityStart, entry.dates[i].c_str()))
      return 1;
  return 0;
}

std::string IssuerValue(const char* dn) {
  for (const char* attr : {"cn", "ou"}) {
    if (char* v = certmng::qvCertMng_GetDNValue(dn, attr, 1)) {
      std::string s(v);
      std::free(v);
      return s;
    }
  }
  return {};
}

int MatchIssuerPolicy(const char* certPolicies, const char* issuerDn, const char* issuerText,
                      const char* validityStart) {
  std::string value = IssuerValue(issuerDn);
  if (value.empty() || !issuerText) return 1;
  // A CA the text does not mention at all is not narrowed.
  if (std::string_view(issuerText).find(value) == std::string_view::npos) return 1;
  std::vector<IssuerEntry> list;
  try {
    list = MakeCaList(issuerText);
  } catch (const std::bad_alloc&) {
    return 1;  // a failed allocation skips the narrowing, never refuses
  }
  if (list.empty()) return 1;
  for (const IssuerEntry& e : list)
    if (plat::CompareNoCase(e.name, value) == 0) return MatchPolicyPairs(certPolicies, e, validityStart);
  return 0;
}

}  // namespace util
