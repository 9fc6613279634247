// The listing's steps shared by the two forms and the over-roots operations.
#pragma once
#include <NimbraCertMng_QM.h>

#include <tarvok/bin.h>

#include <functional>
#include <optional>
#include <vector>

#include "npki/core.h"

struct CANameNode;

namespace certmng::npki {

// The acceptable-CA filter's arguments; null: the plain listing.
struct Filter {
  int mode;
  CANameNode* names;
  const char* issuerText;
};

// Whether f accepts the DER certificate cert (the utility library's judgement;
// a missing library counts as accepting), for every layout's listing.
bool Accepts(const Filter& f, const tarvok::OwnedBin& cert);
// Reads the certificate file at path into cert: true when it reads, is not
// empty and f accepts it (any certificate when f is null); false for an empty path.
bool ReadAccepted(const Filter* f, const std::string& path, tarvok::OwnedBin* cert);

// Calls visit(entry folder name) for every entry of the CA directory that
// passes the entry test, in search order; visit answers false to stop. With
// unread given, a USER folder or an entry folder that is there but cannot be
// searched is noted in it.
template <class C>
void ForEachEntryName(const Str<C>& caDir, const std::function<bool(const Str<C>&)>& visit,
                      Unread<C>* unread = nullptr);
template <class C>
int CountEntries(const Filter* filter, const Str<C>& caDir);
template <class C>
int FillEntries(const Filter* filter, HardCertDNList* list, const Str<C>& caDir);

// One CA directory's entries for a count and the fill after it: the folder is
// walked once, each certificate read at most once and the filter asked at
// most once per entry.
template <class C>
class CaEntries {
 public:
  // readNow: each certificate is read during the walk, for a fill to follow.
  explicit CaEntries(Str<C> caDir, bool readNow = false);
  // As CountEntries and FillEntries.
  int Count(const Filter* filter);
  int Fill(const Filter* filter, HardCertDNList* list);

 private:
  struct Entry {
    Str<C> name;
    tarvok::OwnedBin cert;  // empty: not read yet, or unreadable
    bool read = false;
    std::optional<bool> accepted;
  };
  // The certificate, read on first use; null when it cannot be read or is empty.
  const tarvok::OwnedBin* Cert(Entry& e);
  bool Accepted(const Filter& filter, Entry& e);

  Str<C> caDir_;
  std::vector<Entry> entries_;
};
// Orders the entries from first to the list's count by expiry text, greatest
// first (case ignored), equal texts and empty ones in the order found, empty
// last.
void OrderBatch(HardCertDNList* list, int first);
// That order's rule: a before b.
bool ExpiresBefore(const char* a, const char* b);

}  // namespace certmng::npki
