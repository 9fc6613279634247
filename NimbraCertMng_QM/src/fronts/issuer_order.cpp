// The issuer names of an acceptable list and the order they give.
#include "fronts/issuer_order.h"

#include <NimbraCertMng_QM.h>
#include <OskelPKIX_QM.h>
#include <Tarvok.h>

#include <cstring>

#include "npki/core.h"

namespace certmng::fronts {

namespace {

// The joined names fit the text the lists have always used for them.
constexpr size_t kNameTextCap = 65535;
constexpr size_t kMaxFields = 512;
constexpr size_t kMaxField = 127;

// Bytes outside A-Z come back unchanged, so the comparison does not depend on the locale: "CA1"
// and "ca1" are equal, while accented letters must match byte for byte.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// cn, else ou, of a DER Name; empty when it does not decode or has neither.
std::string NameKey(const KTO_BIN* der) {
  if (!der || !der->data) return {};
  void* pdu = nullptr;
  // A null pdu is refused even when the decoder reports success, because the next call reads the
  // decoded Name.
  if (KTO_ASN_DecodePDU(&pdu, der, KTO_PDU_NAME) != 0 || !pdu) return {};
  char* text = nullptr;
  int rc = KTO_ExtractRDN(0, static_cast<KTO_Name*>(pdu), &text);
  // The decoded Name can go before the text is read, since the text is an allocation of its own.
  // It is released after IssuerKey has copied what it needs, also when the extraction failed.
  KTO_ASN_FreePDU(pdu, KTO_PDU_NAME);
  std::string key = rc == 0 && text ? IssuerKey(text) : std::string();
  KTO_MemFree(text);
  return key;
}

void Append(std::string* joined, std::string_view name) {
  if (name.empty()) return;
  const size_t extra = name.size() + (joined->empty() ? 0 : 1);
  // A name that would pass the cap is left out whole, never cut. With 65530 bytes joined, a name
  // of 5 needs 6 with its comma and is skipped, while a later name of 4 still fits exactly.
  if (joined->size() + extra > kNameTextCap) return;
  if (!joined->empty()) joined->push_back(',');
  joined->append(name);
}

// Splits at commas and drops empty fields, so "a,,b" gives "a" and "b". The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > at) out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace

std::string IssuerKey(const char* issuerDn) {
  if (!issuerDn) return {};
  const std::string dn = issuerDn;
  std::string v = npki::DnValue(dn, "cn");
  return v.empty() ? npki::DnValue(dn, "ou") : v;
}

std::vector<std::string> AcceptableNames(int mode, const CANameNode* names, const char* issuerText) {
  std::string joined;
  if (mode == 0) {
    for (const CANameNode* n = names; n; n = n->next) Append(&joined, NameKey(n->name));
  } else if (mode == 1) {
    if (!issuerText) return {};
    size_t kept = 0;
    for (std::string_view field : Fields(issuerText)) {
      // Fields made of colons alone count towards the limit too; empty ones were already dropped
      // by Fields and do not.
      if (kept++ == kMaxFields) break;
      // The cut comes before the colons are looked at, so leading colons use up part of the 127
      // bytes.
      field = field.substr(0, kMaxField);
      // A CA name may be followed by ":"-separated policies and dates.
      size_t start = field.find_first_not_of(':');
      if (start == std::string_view::npos) continue;
      field = field.substr(start);
      // For ":abc:1.2:x" the leading colon is skipped and the name is "abc". Without a later colon
      // find gives npos and the whole rest is taken.
      Append(&joined, field.substr(0, field.find(':')));
    }
  }
  std::vector<std::string> out;
  // The names are read back from the joined text, so both modes share one cap and one split. A key
  // that itself holds a comma comes out as two names. A mode other than 0 and 1 leaves the text
  // empty and gives no names.
  for (std::string_view f : Fields(joined)) out.emplace_back(f);
  return out;
}

bool NameTakes(std::string_view name, std::string_view value) {
  if (EqualNoCase(name, value)) return true;
  static constexpr std::string_view kPrefix = "YESSIGN";
  // The prefix rule works one way: the name "yessign" takes the value "yessignCA", but the name
  // "yessignCA" does not take "yessign". The size test comes first so that shorter values are not
  // compared as prefixes.
  return EqualNoCase(name, kPrefix) && value.size() >= kPrefix.size() && EqualNoCase(value.substr(0, 7), kPrefix);
}

std::vector<int> OrderByNames(const std::vector<std::string>& names, const std::vector<std::string>& issuerKeys) {
  std::vector<int> order;
  // Marks entries already placed, so one that two names match keeps the place of the earlier name.
  // Names {B, A} over keys {A, B, A, ""} give 1, 0, 2; the entry with an empty key drops out.
  std::vector<bool> taken(issuerKeys.size(), false);
  for (const std::string& name : names)
    for (size_t i = 0; i < issuerKeys.size(); ++i)
      if (!taken[i] && !issuerKeys[i].empty() && NameTakes(name, issuerKeys[i])) {
        taken[i] = true;
        order.push_back(static_cast<int>(i));
      }
  return order;
}

}  // namespace certmng::fronts
