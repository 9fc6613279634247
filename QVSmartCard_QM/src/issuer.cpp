// Which layout a certificate belongs to, by its issuer's DN.
#include <cstring>
#include <string_view>

#include "certs.h"

namespace zrsc {
namespace {

// Kept apart from the NPKI names because it gives 4, not 1. Another National Defense issuer,
// cn=MNDCA, is in the NPKI list and gives 1, so a name must go in the list whose result it needs.
constexpr const char* kDefenceCa[] = {"cn=MND CA,ou=MPKI,o=Ministry of National Defense,c=KR"};

// A DN must match a row from end to end, so order and spacing count: cn=NCASign CA and
// cn=NCASignCA each have a row. Letter case does not, so licensedCA also covers LicensedCA.
constexpr const char* kNpkiCas[] = {
    "cn=mpki ca,o=brenmoor,c=kr",
    "cn=mpki mnd ca,ou=mnd,o=brenmoor,c=kr",
    "cn=MNDCA,o=Ministry of National Defense,c=KR",
    "cn=yessignCA,ou=LicensedCA,o=yessign,c=kr",
    "cn=yessignCA,ou=AccreditedCA,o=yessign,c=kr",
    "cn=signGATE CA,ou=licensedCA,o=KICA,c=KR",
    "cn=signGATE CA,ou=AccreditedCA,o=KICA,c=KR",
    "cn=SignKorea CA,ou=LicensedCA,o=SignKorea,c=KR",
    "cn=SignKorea CA,ou=AccreditedCA,o=SignKorea,c=KR",
    "cn=NCASign CA,ou=LicensedCA,o=NCASign,c=kr",
    "cn=NCASign CA,ou=AccreditedCA,o=NCASign,c=kr",
    "cn=NCASignCA,ou=AccreditedCA,o=NCASign,c=KR",
    "ou=TradeSignCA,ou=LicensedCA,o=TradeSign,c=KR",
    "ou=TradeSignCA,ou=AccreditedCA,o=TradeSign,c=KR",
    "cn=yessignCA-TEST,ou=LicensedCA,o=yessign,c=kr",
    "cn=yessignCA-TEST,ou=AccreditedCA,o=yessign,c=kr",
    "cn=SignGateFTCA,ou=licensedCA,o=KICA,c=KR",
    "cn=signGATE FTCA02,ou=AccreditedCA,o=KICA,c=KR",
    "cn=SignKorea Test CA,ou=LicensedCA,o=SignKorea,c=KR",
    "cn=SignKorea Test CA,ou=AccreditedCA,o=SignKorea,c=KR",
    "cn=NCATESTSign,ou=licensedCA,o=NCASign,c=KR",
    "cn=NCATESTSign,ou=AccreditedCA,o=NCASign,c=KR",
    "OU=TestTradeSignCA,OU=LicensedCA,O=TradeSign,C=KR",
    "OU=TestTradeSignCA,OU=AccreditedCA,O=TradeSign,C=KR",
    "cn=yessignCA Class 1,ou=AccreditedCA,o=yessign,c=kr",
    "cn=signGATE CA4,ou=AccreditedCA,o=KICA,c=KR",
    "cn=SignKorea CA2,ou=AccreditedCA,o=SignKorea,c=KR",
    "cn=TradeSignCA2,ou=AccreditedCA,o=TradeSign,c=KR",
    "cn=CrossCertCA2,ou=AccreditedCA,o=CrossCert,c=KR",
    "cn=yessignCA-Test Class 0,ou=AccreditedCA,o=yessign,c=kr",
    "cn=yessignCA-Test Class 1,ou=AccreditedCA,o=yessign,c=kr",
};

constexpr const char* kGpkiCas[] = {
    "cn=CA131000001,ou=GPKI,o=Government of Korea,c=KR", "cn=CA131000002,ou=GPKI,o=Government of Korea,c=KR",
    "cn=CA128000001,ou=GPKI,o=Government of Korea,c=KR", "cn=CA128000002,ou=GPKI,o=Government of Korea,c=KR",
    "cn=CA974000001,ou=GPKI,o=Government of Korea,c=KR", "cn=CA134040001,ou=GPKI,o=Government of Korea,c=KR",
    "cn=CA131000010,ou=GPKI,o=Government of Korea,c=KR", "cn=CA130000002,ou=GPKI,o=Government of Korea,c=KR",
};

// Court CAs, code page 949 text.
constexpr const char* kCourtCas[] = {
    "cn=\xB5\xEE\xB1\xE2\x43\x41,ou=\xB9\xFD\xBF\xF8\xC7\xE0\xC1\xA4\xC3\xB3,o=\xB4\xEB\xB9\xFD\xBF\xF8,c=kr",
    "cn=\xC0\xFC\xC0\xDA\xC1\xF5\xB8\xED\xB0\xFC\xB8\xAE\xBC\xD2,ou=\xB9\xFD\xBF\xF8\xC7\xE0\xC1\xA4\xC3\xB3,o=\xB4\xEB\xB9\xFD\xBF\xF8,c=kr",
    "cn=\xB5\xEE\xB1\xE2 CA,ou=\xB9\xFD\xBF\xF8\xC7\xE0\xC1\xA4\xC3\xB3,o=\xB4\xEB\xB9\xFD\xBF\xF8,c=kr",
    "cn=\xB0\xB3\xB9\xDF,ou=\xB9\xFD\xBF\xF8\xC7\xE0\xC1\xA4\xC3\xB3,o=\xB4\xEB\xB9\xFD\xBF\xF8,c=kr",
    "cn=\xB0\xB3\xB9\xDF\xC5\xD7\xBD\xBA\xC6\xAE,ou=\xB9\xFD\xBF\xF8\xC7\xE0\xC1\xA4\xC3\xB3,o=\xB4\xEB\xB9\xFD\xBF\xF8,c=kr",
};

// Folds A to Z only, whatever the locale. Bytes above 0x7F pass unchanged, so the code page 949
// names of the court list keep their non-ASCII bytes as they are.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The length test comes first because the loop indexes both strings by the length of a.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// Takes the list as an array, not a pointer, so that its length comes from the type and a new row
// needs no count changed.
template <size_t N>
bool InList(std::string_view dn, const char* const (&list)[N]) {
  for (const char* entry : list)
    if (SameIgnoringAsciiCase(dn, entry)) return true;
  return false;
}

}  // namespace

// Gives 1 for NPKI, 2 for GPKI, 4 for the defence and court lists, and 0 for null or a DN in no
// list. CN=CA131000001,OU=GPKI,O=Government of Korea,C=KR misses the first two lists, matches the
// third after folding and gives 2. The certflag wrappers that put a set accept just 1 and 2, so a
// 4 passed to them gives -1.
int CheckCertIssuer(const char* issuer_dn) {
  if (!issuer_dn) return 0;
  std::string_view dn(issuer_dn);
  if (InList(dn, kDefenceCa)) return 4;
  if (InList(dn, kNpkiCas)) return 1;
  if (InList(dn, kGpkiCas)) return 2;
  if (InList(dn, kCourtCas)) return 4;
  return 0;
}

}  // namespace zrsc
