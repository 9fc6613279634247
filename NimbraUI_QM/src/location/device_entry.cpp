/*
 * Turns distinguished names into the texts that device entries are shown and matched under, and
 * remembers which list row a fetch is acting on. The matching functions build on the name
 * functions, so an entry is compared by the same text it is displayed with. The held row is a
 * per-thread pointer that EntryPin sets and restores and that PickEntry reads through Current.
 */
#include "device_entry.h"

#include <NimbraCertMng_QM.h>
#include <NimbraUtil_QM.h>
#include <plat/text.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>

namespace nimui {
namespace {

// CP949 bytes of the bank CA's issuer name.
constexpr char kBankCa[] = "\xB1\xE2\xBE\xF7\xC0\xBA\xC7\xE0 \xC0\xCE\xC1\xF5\xB1\xE2\xB0\xFC";
constexpr size_t kShownName = 128;

// Copies the library's string before freeing it, so callers own a plain value. A null or empty DN
// and a missing attribute both give an empty string.
std::string Field(const char* dn, const char* attr) {
  if (!dn || !*dn) return {};
  char* v = ZRQV_GetRDNField(dn, attr, 1);
  std::string out = v ? v : "";
  ZRQV_Free(v);
  return out;
}

// Points into the innermost live EntryPin, so it is valid only during that object's lifetime.
thread_local const ListEntry* t_heldEntry = nullptr;

}  // namespace

EntryPin::EntryPin(ListEntry entry) : entry_(entry), previous_(t_heldEntry) {
  // A row without an entry (one a list mode added by its names) holds none.
  if (entry_.listKind != 0) t_heldEntry = &entry_;
}

// Restoring the earlier pointer lets pins nest, provided they end in reverse order of creation.
EntryPin::~EntryPin() { t_heldEntry = previous_; }

const ListEntry* EntryPin::Current() { return t_heldEntry; }

std::string IssuerName(const char* issuerDN) {
  std::string cn = Field(issuerDN, "cn");
  return cn.empty() ? Field(issuerDN, "ou") : cn;
}

std::string DeviceSubjectName(const char* subjectDN, const char* issuerDN, bool ouFallback) {
  std::string name = Field(subjectDN, "cn");
  if (name.empty() && ouFallback) name = Field(subjectDN, "ou");
  if (name.empty() || IssuerName(issuerDN) != kBankCa) return name;
  std::string id = Field(subjectDN, "id");
  if (id.empty()) return name;
  char shown[kShownName] = {};
  // The buffer holds 128 bytes including the terminator.
  plat::FillField(std::span(shown), name + "[" + id + "]", plat::Overflow::Cut);
  return shown;
}

bool DeviceNamesMatch(const char* entrySubjectDN, const char* entryIssuerDN, const char* subjectName,
                      const char* issuerName, bool ouFallback) {
  auto sv = [](const char* s) { return s ? std::string_view(s) : std::string_view(); };
  std::string issuer = IssuerName(entryIssuerDN);
  if (!issuer.empty() && issuer != sv(issuerName)) return false;
  std::string subject = DeviceSubjectName(entrySubjectDN, entryIssuerDN, ouFallback);
  return subject.empty() || subject == sv(subjectName);
}

bool DeviceEntryMatches(const char* entrySubjectDN, const char* entryIssuerDN, const char* subjectName,
                        const char* issuerName, const char* subjectDN, bool ouFallback) {
  if (!DeviceNamesMatch(entrySubjectDN, entryIssuerDN, subjectName, issuerName, ouFallback)) return false;
  return !subjectDN || !*subjectDN || std::string_view(subjectDN) == std::string_view(entrySubjectDN ? entrySubjectDN : "");
}

int CardEntriesUnderDn(const SmartCardCertList& card, const char* dn) {
  if (!dn) return 0;
  int n = 0;
  // The reported count is capped at the array's size.
  for (int k = 0; k < std::min<int>(card.nCount, int(std::size(card.szSubjectDN))); ++k)
    if (plat::CompareNoCase(plat::FieldText(card.szSubjectDN[k]), dn) == 0) ++n;
  return n;
}

}  // namespace nimui
