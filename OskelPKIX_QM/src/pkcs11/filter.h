// The acceptable-CA filter applied to a certificate found on a token: by
// issuer, by policy OID and by issue date. Pure logic: nothing touches a token.
#pragma once
#include <OskelPKIX_QM.h>

#include <cstdint>
#include <span>
#include <ctime>
#include <string>
#include <vector>

namespace oskel::p11 {

inline constexpr size_t kMaxCaEntries = 512;
inline constexpr size_t kMaxCaOids = 512;
inline constexpr size_t kMaxCaField = 255;

// One parsed entry of the CA text: name[:oid[|date]]...
struct CaEntry {
  std::string name;
  std::vector<std::string> oids;
  std::vector<std::string> dates;  // same positions as oids; empty text when none was given
};
using CaList = std::vector<CaEntry>;

// 1 acceptable, 0 not.
int isAcceptableCert(int mode, const KTO_PKCS11_ISSUER_NODE* issuers, const char* caText, const unsigned char* cert,
                     int length);

// The value of the n-th (1 first) attribute named name in a DN text, or empty
// with found false.
std::string getRDNField(const char* dn, const char* name, int n, bool* found);
// Parses the CA text (at most 512 entries, 512 OIDs each, fields of 255 characters).
CaList MakeCaList(const std::string& text);
int CheckDateFormat(int year, int month, int day);
// Local calendar time of the day at 00:00:00, or -1.
int64_t GetTimeInt(const std::string& date);
int _CompareIssueDate(const std::string& certDate, const std::string& limit);
int _ComparePolicyOID(const std::string& policy, const CaEntry& entry, const std::string& certDate);
int _ComparePolicyOID2(const std::string& policy, const std::string& issuerDN, const std::string& caText,
                       const std::string& certDate);

void trim(std::string& s);
void reverse(std::string& s);
void trim_leading(std::string& s);

}  // namespace oskel::p11
