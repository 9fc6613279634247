// Issuer texts come from web pages, directory locations from certificates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "texts/util_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : util::ParseIssuerText(text))
    for (size_t i = 0; i < e.policies.size(); ++i) {
      util::MatchPolicyList(text.c_str(), e.policies[i].c_str());
      util::_CompareIssueDate(text.c_str(), e.dates[i].c_str());
    }
  util::MakeCaList(text);
  util::IssuerLocation loc;
  util::ParseIssuerLocation(text.c_str(), &loc);
  util::ParseFilterDate(text.c_str());
  char out[1024] = "";
  util::GetCfgLineValue(out, text.c_str(), "Key");
  return 0;
}
