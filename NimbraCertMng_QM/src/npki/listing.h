// The listing's steps shared by the two forms and the over-roots operations.
#pragma once
#include <NimbraCertMng_QM.h>
#include <program_files.h>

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

// The largest certificate file a listing reads.
using zrqv::kCertFileMax;

// Whether f accepts the DER certificate cert (the utility library's judgement;
// a missing library counts as accepting), for every layout's listing.
bool Accepts(const Filter& f, const tarvok::OwnedBin& cert);
// Reads the certificate file at path into cert, never more than kCertFileMax
// bytes and one: true when it reads whole and is not empty. A file that is
// there but cannot be opened or read (not an empty or oversized one) is noted
// in unread, when given.
template <class C>
bool ReadCertFile(const Str<C>& path, tarvok::OwnedBin* cert, Unread<C>* unread = nullptr);
// ReadCertFile, then true when f accepts it (any certificate when f is null);
// false for an empty path.
bool ReadAccepted(const Filter* f, const std::string& path, tarvok::OwnedBin* cert, Unread<char>* unread = nullptr);

// Reports the first folder or file a listing could not read (120 with its
// path), when there is one. The list holds what could be read and the answer
// stays 0, as a layout's failure stays in the merged list's outputs: a caller
// that must know the whole store reads the code, and a permissions mishap
// never reads as a store without entries.
template <class C>
void ReportUnread(const Unread<C>& unread, int* errCode, char* errMsg);

// A new list of the count's capacity in *out, filled by fill, with the first
// path the passes could not read reported beside it (ReportUnread; fill may
// still note one). 0, or -1 with 122 when the list cannot be made.
int CountedList(int count, const std::function<void(HardCertDNList*)>& fill, const Unread<char>& unread,
                HardCertDNList** out, int* errCode, char* errMsg);
int CountedList(int count, const std::function<void(FileCertList*)>& fill, const Unread<char>& unread,
                FileCertList** out, int* errCode, char* errMsg);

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
// walked once and its entry names kept; a certificate is held only while its
// pass looks at it (the filtered count reads and judges each, the fill reads
// each again), so a listing never holds more than one.
template <class C>
class CaEntries {
 public:
  // What cannot be searched or read is noted in unread, when given.
  explicit CaEntries(Str<C> caDir, Unread<C>* unread = nullptr);
  // As CountEntries and FillEntries.
  int Count(const Filter* filter);
  int Fill(const Filter* filter, HardCertDNList* list);

 private:
  struct Entry {
    Str<C> name;
    std::optional<bool> accepted;  // the count's judgement, when it judged
  };
  // Reads the entry's certificate; false when it cannot be read, is empty or too large.
  bool Cert(const Entry& e, tarvok::OwnedBin* cert);

  Str<C> caDir_;
  Unread<C>* unread_;
  std::vector<Entry> entries_;
};
// Orders the entries from first to the list's count by expiry text, greatest
// first (case ignored), equal texts and empty ones in the order found, empty
// last.
void OrderBatch(HardCertDNList* list, int first);
// That order's rule: a before b.
bool ExpiresBefore(const char* a, const char* b);

}  // namespace certmng::npki
