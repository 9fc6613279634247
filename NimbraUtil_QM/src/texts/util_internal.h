// Internal helpers of the utility library, shared by its parts and reached by
// the white-box tests and fuzz targets.
#pragma once
#include <NimbraUtil_QM.h>
#include <tarvok/common.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11names/pkcs11_names.h"

namespace util {

// A borrowed view of caller bytes for a toolkit call that only reads them.
inline KTO_BIN BorrowedBin(const void* data, size_t len) {
  KTO_BIN b{};
  b.data = static_cast<unsigned char*>(const_cast<void*>(data));
  b.length = static_cast<uint32_t>(len);
  return b;
}

// s without its leading and trailing blanks, tabs, CRs and LFs.
inline std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == s.npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A CA's directory location, parsed from a certificate's authority-information
// or distribution-point text. Fields are not terminated when their text fills them.
struct IssuerLocation {
  char scheme[32];
  char host[256];  // host[:port], or "DN"
  char dn[256];
};
// 0, or -1 when the text holds neither "URL=scheme://..." nor "DN=...\n".
int ParseIssuerLocation(const char* text, IssuerLocation* out);
// Cuts trailing CR and LF, then turns every TAB into a blank, in place.
void trim_cfg_line(char* line);
// When line begins with key and one blank, out (1,024 bytes) receives the rest
// trimmed at both ends; otherwise out is left as it was.
void GetCfgLineValue(char* out, const char* line, const char* key);

// One entry of the acceptable issuer text: a CA name and its (policy, date) pairs.
struct IssuerEntry {
  std::string name;
  std::vector<std::string> policies;
  std::vector<std::string> dates;  // "" when the pair has no date
};
constexpr size_t kMaxEntries = 512, kMaxPairs = 512, kMaxPiece = 255;

// The issuer text as the issuer-text mode reads it: an entry past 512 pairs
// keeps none, and the entries after it stay unsplit.
std::vector<IssuerEntry> ParseIssuerText(std::string_view text);
// The issuer text as the name-list mode's narrowing reads it: further pairs
// dropped, policies and dates kept to 255 characters.
std::vector<IssuerEntry> MakeCaList(std::string_view text);
// 1 when the certificate's policy text (several joined by ",", blanks after a
// comma dropped) holds exactly this policy.
int MatchPolicyList(const char* certPolicies, const char* policy);
// 1 when the certificate's validity starts on or after the pair's date (an empty date always holds).
int _CompareIssueDate(const char* validityStart, const char* pairDate);
// Days since 1970-01-01 of "yyyy-mm-dd" (any of blank - . LF TAB between), or -1.
long long ParseFilterDate(const char* text);
bool IsValidCalendarDate(int year, int month, int day);
int MatchPolicyPairs(const char* certPolicies, const IssuerEntry& entry, const char* validityStart);
// The name-list mode's narrowing by the issuer text.
int MatchIssuerPolicy(const char* certPolicies, const char* issuerDn, const char* issuerText,
                      const char* validityStart);
// The issuer's first cn value, else its first ou value; empty when neither.
std::string IssuerValue(const char* dn);

}  // namespace util

namespace util {
// The names of the PKCS#11 return values the error texts know, in value order.
using certmng::Pkcs11Name;
using certmng::kPkcs11Names;
using certmng::kPkcs11NameCount;
// The Korean time (UTC + 9 hours) of a UTC instant as "yyyy-mm-dd hh:mm:ss" (20 bytes).
void KoreanTime(long long utc, char* out);
}  // namespace util
