// Ordering an acceptable list by the page's issuer names: the names come from
// the DER Names of the filter (mode 0) or its issuer text (mode 1); entries
// follow the names' order and entries of no named issuer drop out.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct CANameNode;

namespace certmng::fronts {

// The names in order. Empty: the list stays as it is.
std::vector<std::string> AcceptableNames(int mode, const CANameNode* names, const char* issuerText);
// The issuer's first cn, else its first ou; empty when it has neither.
std::string IssuerKey(const char* issuerDn);
// Equal ignoring ASCII case, or the "YESSIGN" name and a value beginning with it.
bool NameTakes(std::string_view name, std::string_view value);
// The entries (by index) in name order, each taken at most once.
std::vector<int> OrderByNames(const std::vector<std::string>& names, const std::vector<std::string>& issuerKeys);

}  // namespace certmng::fronts
