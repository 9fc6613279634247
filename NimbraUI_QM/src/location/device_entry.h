// The entry test of the device lists and the bank-CA display name that the
// list views and the signing dialog show, decided once here.
#pragma once
#include <string>

namespace nimui {

// The text a device entry is shown and matched under: the subject DN's first
// cn (else its first ou when ouFallback); for an entry whose issuer name is
// the bank CA's, "%s[%s]" of that name and the subject's first id, cut to 127
// bytes at a character. A bank-CA entry without id keeps its plain name.
// Empty when the DN has no such name.
std::string DeviceSubjectName(const char* subjectDN, const char* issuerDN, bool ouFallback);

// The issuer's first cn, else its first ou; empty when it has neither.
std::string IssuerName(const char* issuerDN);

// The device entry test: an issuer name (when the DN has one) equal to
// issuerName, a subject name (when the DN has one) equal to subjectName, and a
// non-empty subjectDN equal to the entry's. Exact byte comparisons.
bool DeviceNamesMatch(const char* entrySubjectDN, const char* entryIssuerDN, const char* subjectName,
                      const char* issuerName, bool ouFallback);
bool DeviceEntryMatches(const char* entrySubjectDN, const char* entryIssuerDN, const char* subjectName,
                        const char* issuerName, const char* subjectDN, bool ouFallback);

}  // namespace nimui
