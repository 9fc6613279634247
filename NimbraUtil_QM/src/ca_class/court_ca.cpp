// The court's CAs, whose recipients open envelopes with the court card.
#include <plat/text.h>

#include <cstring>
#include <string>

#include "file_deenvelope.h"

namespace util {
namespace {

struct CourtCa {
  const char* dn;  // UTF-8 here; compared in the code page
  int kind;
};
constexpr CourtCa kCourtCas[] = {
    {"cn=등기 CA,ou=법원행정처,o=대법원,c=kr", 2},       {"cn=등기CA,ou=법원행정처,o=대법원,c=kr", 2},
    {"cn=개발,ou=법원행정처,o=대법원,c=kr", 1},          {"cn=전자증명관리소,ou=법원행정처,o=대법원,c=kr", 1},
    {"cn=개발테스트,ou=법원행정처,o=대법원,c=kr", 1},
};

}  // namespace

int CourtKind(const char* issuerDN, int* kind) {
  if (kind) *kind = 0;
  if (!issuerDN) return 0;
  std::string_view dn(issuerDN, strnlen(issuerDN, 256));
  for (const auto& ca : kCourtCas) {
    std::string ansi = plat::Utf8ToAnsi(ca.dn);
    if (plat::CompareNoCase(dn, std::string_view(ansi).substr(0, 256)) == 0) {
      if (kind) *kind = ca.kind;
      return 1;
    }
  }
  return 0;
}

}  // namespace util
