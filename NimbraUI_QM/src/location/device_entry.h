// The entry test of the device lists and the bank-CA display name that the
// list views and the signing dialog show, decided once here.
#pragma once
#include <string>

struct SmartCardCertList;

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

// The number of the card list's entries stored under dn (case ignored). The
// card finds the set it changes or deletes by its DN alone, so beside a
// second entry of that DN it could act on the other's.
int CardEntriesUnderDn(const SmartCardCertList& card, const char* dn);

// An entry of a medium's listing: which of its lists (the first, the private
// one, the key database's names) and the index there. The rows of the
// dialogs' lists keep theirs, so that what acts on a row acts on that entry:
// an old certificate and its renewal show the same texts.
inline constexpr int kRowFromList = 1, kRowFromPrivateList = 2, kRowFromNameList = 3;
struct ListEntry {
  int listKind = 0;  // 0: no entry known
  int index = -1;
};

// The entry a dialog's selected row stands for, held while the dialog calls
// a fetch for that row (on this thread). While it is held the fetches take
// that entry, when it still fits the names they are given, and no other;
// without one they find the entry by names, and refuse when two fit.
class EntryPin {
 public:
  explicit EntryPin(ListEntry entry);
  ~EntryPin();
  EntryPin(const EntryPin&) = delete;
  EntryPin& operator=(const EntryPin&) = delete;
  // The entry held, or null.
  static const ListEntry* Current();

 private:
  ListEntry entry_;
  const ListEntry* previous_;
};

// Two or more entries fit where names alone had to choose.
inline constexpr int kEntryAmbiguous = -2;

// The index in [0, n) of the list of kind listKind that the fetch may take:
// the held entry's when it is of this list and fits, else -1; without a held
// entry the only index that fits, -1 for none, kEntryAmbiguous for two.
template <class Fits>
int PickEntry(int listKind, int n, Fits fits) {
  if (const ListEntry* held = EntryPin::Current()) {
    if (held->listKind != listKind || held->index < 0 || held->index >= n) return -1;
    return fits(held->index) ? held->index : -1;
  }
  int found = -1;
  for (int i = 0; i < n; ++i) {
    if (!fits(i)) continue;
    if (found >= 0) return kEntryAmbiguous;
    found = i;
  }
  return found;
}

}  // namespace nimui
