// The acceptable-CA filter: mode 0 decides by the DER issuer list (the CA
// text only narrows by policy and issue date), mode 1 by the CA text alone.
#include "pkcs11/filter.h"

#include <strings.h>
#include <tarvok/asn1.h>
#include <tarvok/certinfo.h>
#include <tarvok/mem.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace oskel::p11 {
namespace {

// Decides whether a certificate may be offered, from its issuer, policy OID and issue date.
// isAcceptableCert decodes the certificate and picks the rule by mode; the CA text is parsed by
// MakeCaList into entries of a name with paired OIDs and dates, which the _Compare functions then
// test. In those tests 1 means accept and 0 refuse, whereas the date helpers report bad input as
// -1. Input that cannot be decoded or parsed as a date leads to refusal, while an absent
// restriction lets the certificate through.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Empty pieces are kept, so "a,,b" gives three parts and an empty string gives one empty part. The
// result therefore has at least one element, which MakeCaList relies on for parts[0].
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

void TrimBoth(std::string& s) {
  trim(s);
  trim_leading(s);
}

// The DN text of a DER Name, or false.
bool NameText(std::span<const uint8_t> der, std::string& out) {
  // out is written only on success.
  if (der.empty()) return false;
  KTO_BIN in{static_cast<uint32_t>(der.size()), const_cast<unsigned char*>(der.data())};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_NAME) != 0 || !pdu) return false;
  char* text = nullptr;
  int rc = KTO_ExtractRDN(0, static_cast<KTO_Name*>(pdu), &text);
  KTO_ASN_FreePDU(pdu, KTO_PDU_NAME);
  if (rc != 0 || !text) {
    KTO_free(text);
    return false;
  }
  out = text;
  KTO_free(text);
  return true;
}

// The issuer's first cn, else its first ou.
bool IssuerValue(const std::string& dn, std::string& out) {
  bool found = false;
  // The ou is consulted only if there is no cn at all; a cn with an empty value still counts as
  // found.
  out = getRDNField(dn.c_str(), "cn", 1, &found);
  if (!found) out = getRDNField(dn.c_str(), "ou", 1, &found);
  return found;
}

}  // namespace

void trim(std::string& s) {
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
}

void reverse(std::string& s) { std::reverse(s.begin(), s.end()); }

// Leading blanks are removed by way of the end: "  ab" is turned to "ba  ", trimmed to "ba" and
// turned back to "ab".
void trim_leading(std::string& s) {
  reverse(s);
  trim(s);
  reverse(s);
}

// Returns the nth field of that name, counted from 1: for "cn=A,ou=B,ou=C", asking for "ou" with 2
// gives "C". The found flag is needed because a field may exist with an empty value.
std::string getRDNField(const char* dn, const char* name, int n, bool* found) {
  *found = false;
  if (!dn || !name || n < 1) return {};
  size_t nameLen = strlen(name);
  int seen = 0;
  for (const std::string& pair : Split(dn, ',')) {
    size_t eq = pair.find('=');
    // The name must fill everything before the equals sign, so a blank after a comma, as in "cn=A,
    // ou=B", hides that ou.
    if (eq == std::string::npos || eq != nameLen || strncasecmp(pair.c_str(), name, nameLen) != 0) continue;
    if (++seen == n) {
      *found = true;
      return pair.substr(eq + 1);
    }
  }
  return {};
}

// Commas part the entries, colons the OIDs and a bar the optional date. "A:1.2|2020-01-01:1.3,B"
// gives A with OIDs 1.2 and 1.3 and dates 2020-01-01 and empty, then B without OIDs. Entries and
// OIDs beyond the limits are dropped.
CaList MakeCaList(const std::string& text) {
  CaList list;
  for (std::string entry : Split(text, ',')) {
    if (list.size() >= kMaxCaEntries) break;
    TrimBoth(entry);
    if (entry.empty()) continue;
    std::vector<std::string> parts = Split(entry, ':');
    CaEntry e;
    e.name = parts[0];
    TrimBoth(e.name);
    for (size_t i = 1; i < parts.size() && e.oids.size() < kMaxCaOids; ++i) {
      std::string sub = parts[i];
      TrimBoth(sub);
      if (sub.empty()) continue;
      size_t bar = sub.find('|');
      std::string oid = sub.substr(0, bar), date = bar == std::string::npos ? std::string() : sub.substr(bar + 1);
      TrimBoth(oid);
      TrimBoth(date);
      if (oid.empty()) continue;
      // Both lists grow together, even for an empty date, because _ComparePolicyOID pairs them by
      // index.
      e.oids.push_back(oid);
      e.dates.push_back(date);
    }
    list.push_back(std::move(e));
  }
  return list;
}

// Needed because mktime would silently turn 30 February into a day in March. By the leap rule 2000
// has a 29 February and 1900 does not.
int CheckDateFormat(int year, int month, int day) {
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return -1;
  if ((month == 4 || month == 6 || month == 9 || month == 11) && day > 30) return -1;
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > (leap ? 29 : 28)) return -1;
  }
  return 0;
}

// Takes the first three numbers as year, month and day and gives local midnight of that day, or
// -1. "2020-01-15" and "2020.1.15" are read alike, while "2020/01/15" is refused because the slash
// is no separator.
int64_t GetTimeInt(const std::string& date) {
  std::string head = date.substr(0, 20);
  std::vector<int> parts;
  size_t i = 0;
  while (i < head.size() && parts.size() < 3) {
    size_t j = head.find_first_of(" -.\n\t", i);
    if (j == std::string::npos) j = head.size();
    if (j > i) {
      std::string piece = head.substr(i, j - i);
      // Nine digits at most keep std::stoi within the range of int.
      if (piece.size() > 9 || piece.find_first_not_of("0123456789") != std::string::npos) return -1;
      parts.push_back(std::stoi(piece));
    }
    i = j + 1;
  }
  if (parts.size() < 3 || CheckDateFormat(parts[0], parts[1], parts[2]) != 0) return -1;
  struct tm tm {};
  tm.tm_year = parts[0] - 1900;
  tm.tm_mon = parts[1] - 1;
  tm.tm_mday = parts[2];
  // Lets mktime work out whether daylight saving time applied on that day.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return t == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(t);
}

// An empty limit passes. Both dates are reduced to whole days, so a certificate issued on the
// limit day itself passes whatever its time.
int _CompareIssueDate(const std::string& certDate, const std::string& limit) {
  if (limit.empty()) return 1;
  // A date beyond the parser's field never passes, rather than being cut.
  if (limit.size() > kMaxCaField) return 0;
  // The certificate's date must be followed by a blank and a time; without the blank it is
  // refused.
  size_t blank = certDate.find(' ');
  if (blank == std::string::npos) return 0;
  int64_t cert = GetTimeInt(certDate.substr(0, blank)), min = GetTimeInt(limit);
  if (cert == -1 || min == -1) return 0;
  return cert >= min ? 1 : 0;
}

// An entry without OIDs accepts any policy. Otherwise an OID and the date stored beside it must
// both pass; a failed pair does not stop the next one from being tried.
int _ComparePolicyOID(const std::string& policy, const CaEntry& entry, const std::string& certDate) {
  if (entry.oids.empty()) return 1;
  for (size_t k = 0; k < entry.oids.size(); ++k) {
    // An OID beyond the parser's field never passes, rather than being cut
    // to a prefix that other policies share.
    if (entry.oids[k].size() > kMaxCaField) continue;
    if (policy.find(entry.oids[k]) != std::string::npos && _CompareIssueDate(certDate, entry.dates[k])) return 1;
  }
  return 0;
}

int _ComparePolicyOID2(const std::string& policy, const std::string& issuerDN, const std::string& caText,
                       const std::string& certDate) {
  std::string value;
  // A CA the text does not mention is not restricted by it, so the issuer list's decision stands.
  // This search is case-sensitive, unlike the name comparison below.
  if (!IssuerValue(issuerDN, value) || caText.find(value) == std::string::npos) return 1;
  for (const CaEntry& e : MakeCaList(caText)) {
    if (!EqualNoCase(e.name, value)) continue;
    // The first entry with the issuer's name decides; later entries of the same name are not
    // tried.
    return _ComparePolicyOID(policy, e, certDate);
  }
  return 0;
}

int isAcceptableCert(int mode, const KTO_PKCS11_ISSUER_NODE* issuers, const char* caText, const unsigned char* cert,
                     int length) {
  if (!cert || length <= 0) return 0;
  KTO_BIN in{static_cast<uint32_t>(length), const_cast<unsigned char*>(cert)};
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, &in, KTO_PDU_CERTIFICATE) != 0 || !pdu) return 0;
  std::string issuerDN;
  char* text = nullptr;
  int rc = KTO_ExtractRDN(0, static_cast<KTO_Certificate*>(pdu)->issuer, &text);
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  if (rc != 0 || !text) {
    KTO_free(text);
    return 0;
  }
  issuerDN = text;
  KTO_free(text);
  auto info = std::make_unique<KTO_CERT_INFO>();
  if (KTO_ExtractCertInfo(0, nullptr, cert, length, 1, info.get()) != 0) return 0;
  const std::string policy = info->policyOID, notBefore = info->notBefore;
  const std::string ca = caText ? caText : "";

  if (mode == 0) {
    for (const KTO_PKCS11_ISSUER_NODE* n = issuers; n; n = n->next) {
      std::string nodeDN;
      if (!n->data || n->length == 0 || !NameText(std::span<const uint8_t>(n->data, n->length), nodeDN)) continue;
      // Both texts come from KTO_ExtractRDN with the same arguments, so they are compared exactly,
      // case included.
      if (nodeDN != issuerDN) continue;
      if (ca.empty() || _ComparePolicyOID2(policy, nodeDN, ca, notBefore)) return 1;
    }
    return 0;
  }
  if (mode == 1) {
    // Without a CA text nothing is restricted in this mode.
    if (ca.empty()) return 1;
    std::string value;
    if (!IssuerValue(issuerDN, value)) return 0;
    for (const CaEntry& e : MakeCaList(ca)) {
      // This one name matches as a prefix, so a CA value that continues after it is accepted too;
      // other names must match in full. Here a failed policy check moves on to the next entry.
      bool match = EqualNoCase(e.name, "YESSIGN")
                       ? (value.size() >= e.name.size() && strncasecmp(value.c_str(), e.name.c_str(), e.name.size()) == 0)
                       : EqualNoCase(e.name, value);
      if (match && _ComparePolicyOID(policy, e, notBefore)) return 1;
    }
    return 0;
  }
  // Any other mode refuses the certificate.
  return 0;
}

}  // namespace oskel::p11
