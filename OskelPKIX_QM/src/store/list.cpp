// The store's listings: subject and issuer texts of every certificate of a
// type (and optional columns), grown as the walk finds more.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <program_files.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/io.h>
#include <tarvok/mem.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "store_layout.h"
#include "store/walk.h"

namespace oskel::store {
using namespace tarvok::store;
namespace {

// The order is a contract: it indexes the row texts and the arrays, and the outs initializers in
// the exported functions below list their pointers in this same order. kColumns is the count.
enum Column { kSubject, kIssuer, kPolicy, kExpiry, kSerial, kKeyId, kColumns };

// Makes a zero-terminated copy in the toolkit allocator, which is why these texts are released
// with KTO_free and not delete. Running out of memory throws instead of returning null.
char* Copy(std::string_view s) {
  char* p = static_cast<char*>(KTO_malloc(s.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

// The caller's arrays, grown in the toolkit allocator; everything is released
// unless Hand() gave it away.
class Columns {
 public:
  // A null pointer in outs means that the column is not wanted: it gets no array and its texts are
  // never copied.
  Columns(char*** outs[kColumns], bool doubling) : doubling_(doubling) {
    for (int c = 0; c < kColumns; ++c) wanted_[c] = outs[c] != nullptr;
    for (int c = 0; c < kColumns; ++c) outs_[c] = outs[c];
  }
  ~Columns() {
    for (int c = 0; c < kColumns; ++c) {
      // Null for an unwanted column and, after Hand, for the columns given away, so a finished
      // listing loses nothing here.
      if (!arrays_[c]) continue;
      for (int i = 0; i < count_; ++i) KTO_free(arrays_[c][i]);
      KTO_free(arrays_[c]);
    }
  }
  // Starts each wanted column with 20 zeroed slots. When one allocation fails, the destructor
  // releases the arrays already made.
  bool Allocate() {
    capacity_ = 20;
    for (int c = 0; c < kColumns; ++c)
      if (wanted_[c] && !(arrays_[c] = static_cast<char**>(KTO_calloc(capacity_, sizeof(char*))))) return false;
    return true;
  }
  // Tells Row whether the extra extraction of certificate details is needed; subject and issuer do
  // not depend on it.
  bool Optional() const { return wanted_[kPolicy] || wanted_[kExpiry] || wanted_[kSerial] || wanted_[kKeyId]; }
  // Adds one row (texts for the wanted columns); false when growing fails.
  bool Add(const std::string* row) {
    if (count_ == capacity_) {
      // The columns share one capacity and grow together: 20, 40, 80 when doubling, 20, 40, 60
      // otherwise.
      int grown = doubling_ ? capacity_ * 2 : capacity_ + 20;
      for (int c = 0; c < kColumns; ++c) {
        if (!arrays_[c]) continue;
        auto* p = static_cast<char**>(KTO_realloc(arrays_[c], size_t(grown) * sizeof(char*)));
        // A failing realloc leaves the old block valid and still in arrays_, so the destructor can
        // free it. capacity_ is raised only after the loop, once the columns have all grown.
        if (!p) return false;
        // realloc does not clear the added part; zeroing it keeps unused slots null, as calloc did
        // for the first 20.
        std::memset(p + capacity_, 0, size_t(grown - capacity_) * sizeof(char*));
        arrays_[c] = p;
      }
      capacity_ = grown;
    }
    // A missing expiry is stored as a null pointer, while any other missing text is stored as an
    // empty string. Callers have to expect both.
    for (int c = 0; c < kColumns; ++c)
      if (arrays_[c]) arrays_[c][count_] = (c == kExpiry && row[c].empty()) ? nullptr : Copy(row[c]);
    // Counted only once the whole row is in place, since the destructor frees exactly count_ texts
    // in each array.
    ++count_;
    return true;
  }
  int capacity() const { return capacity_; }
  // Gives the arrays to the caller and forgets them, so the destructor leaves them alone. A
  // listing with no rows still hands over the 20-slot arrays with a count of 0, and the caller has
  // to free those too.
  void Hand(int* count) {
    for (int c = 0; c < kColumns; ++c) {
      if (!outs_[c]) continue;
      *outs_[c] = arrays_[c];
      arrays_[c] = nullptr;
    }
    *count = count_;
  }

 private:
  bool wanted_[kColumns];
  char*** outs_[kColumns];
  char** arrays_[kColumns] = {};
  int count_ = 0, capacity_ = 0;
  bool doubling_;
};

// Returns the name as text, or throws runtime_error for a null name or a failed conversion. The
// toolkit's text is copied and freed before the throw, so neither path keeps it.
std::string RenderName(const KTO_Name* name) {
  char* text = nullptr;
  int rc = name ? KTO_ExtractRDN(0, name, &text) : -1;
  std::string out = (rc == 0 && text) ? text : "";
  KTO_free(text);
  if (rc != 0) throw std::runtime_error("name");
  return out;
}

// The row of one file, or false when it is skipped.
bool Row(const std::string& path, bool optional, std::string* row) {
  tarvok::OwnedBin bytes;
  // A file past a certificate's size is none of the store's, and is not held.
  if (KTO_File_ReadBinAtMost(bytes.get(), path.c_str(), zrqv::kCertFileMax) != 0 || bytes.view().empty()) return false;
  if (optional) {
    auto info = std::make_unique<KTO_CERT_INFO>();
    // A failure here does not drop the row: the optional texts just stay empty, and the decoding
    // below decides whether the file is listed.
    if (KTO_ExtractCertInfo(0, nullptr, bytes.view().data(), int(bytes.view().size()), 1, info.get()) == 0) {
      row[kPolicy] = info->policyOID;
      std::string_view notAfter(info->notAfter);
      // Keeps what stands before the first space, so "2030-01-31 12:00:00" would give
      // "2030-01-31". Without a space, find returns npos and the whole text is kept.
      row[kExpiry] = std::string(notAfter.substr(0, notAfter.find(' ')));
      row[kSerial] = info->serial;
      row[kKeyId] = info->subjectKeyId;
    }
  }
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, bytes.get(), KTO_PDU_CERTIFICATE) != 0) return false;
  // Frees the decoded certificate on each way out, also when copying a name throws.
  std::unique_ptr<void, void (*)(void*)> cert(pdu, [](void* p) { KTO_ASN_FreePDU(p, KTO_PDU_CERTIFICATE); });
  auto* c = static_cast<KTO_Certificate*>(pdu);
  // Only a name that cannot be rendered skips the file. bad_alloc is not a runtime_error and
  // passes through, so a memory shortage is not mistaken for a bad certificate.
  try {
    row[kSubject] = RenderName(c->subject);
    row[kIssuer] = RenderName(c->issuer);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

// Which files of a folder are listed: the one fixed name for the type, names holding both "cert_"
// and ".der", or names holding ".der". A file "cert_1F.der" fits the last two, "cert.der" only the
// last.
enum class Pick { kCertFile, kSerialFiles, kDerFiles };

// Walks the entries of top, collects the chosen files of each, and adds a row for each one that
// Row accepts. The caller's arrays are set only by Hand at the end, so an error leaves them
// untouched and count at 0.
int List(const std::string& top, int type, Pick pick, bool doubling, char*** outs[kColumns], int* count) {
  if (!count || !outs[kSubject] || !outs[kIssuer]) return KTO_STORE_ERR_ARGUMENT;
  *count = 0;
  Columns cols(outs, doubling);
  if (!cols.Allocate()) return KTO_STORE_ERR_MEMORY;
  DirWalk walk(top);
  // Entries are not tested for being folders. With kCertFile the path is simply built, and Row
  // skips it when nothing can be read there.
  while (auto entry = walk.Next()) {
    std::string folder = top + "\\" + *entry;
    std::vector<std::string> files;
    if (pick == Pick::kCertFile) {
      files.push_back(folder + "\\" + std::string(CertFileName(type)));
    } else {
      DirWalk inner(folder);
      while (auto name = inner.Next()) {
        bool take = pick == Pick::kSerialFiles
                        ? (name->find("cert_") != std::string::npos && name->find(".der") != std::string::npos)
                        : name->find(".der") != std::string::npos;
        if (take) files.push_back(folder + "\\" + *name);
      }
    }
    for (const auto& f : files) {
      std::string row[kColumns];
      // A file that is unreadable, too large or no certificate is passed over, so one bad file
      // does not end the listing.
      if (!Row(f, cols.Optional(), row)) continue;
      if (!cols.Add(row)) return KTO_STORE_ERR_MEMORY;
    }
  }
  cols.Hand(count);
  return 0;
}

int ListType(const char* base, int type, Pick pick, bool doubling, char*** outs[kColumns], int* count) {
  // Zeroed here as well, because the errors below return before List gets to do it.
  if (count) *count = 0;
  if (!base) return KTO_STORE_ERR_ARGUMENT;
  std::string_view dir = TypeDirectory(type);
  if (dir.empty()) return KTO_STORE_ERR_TYPE;
  // The result of Join is used without a check, relying on SIZE_MAX leaving no length limit to
  // fail on.
  return List(*Join({base, dir}, SIZE_MAX), type, pick, doubling, outs, count);
}

int TraceFailure(const char* name, int rc) {
  if (rc != 0) OSKEL_TRACE(0, "[%s] failed: %d", name, rc);
  return rc;
}

}  // namespace
}  // namespace oskel::store

using namespace oskel::store;

// One fixed file per folder, subject and issuer only, with arrays that double as they grow.
OSKEL_API int KTO_GetCertificateListFromStorage(const char* base, int type, char*** subjects, char*** issuers,
                                                int* count) {
  char*** outs[kColumns] = {subjects, issuers, nullptr, nullptr, nullptr, nullptr};
  return TraceFailure("KTO_GetCertificateListFromStorage", plat::Guarded(KTO_STORE_ERR_MEMORY, [&] {
                        return ListType(base, type, Pick::kCertFile, true, outs, count);
                      }));
}
OSKEL_API int KTO_GetCertificateListFromStorage_NPKI(const char* base, int type, char*** subjects, char*** issuers,
                                                     char*** policies, char*** expiries, int* count) {
  char*** outs[kColumns] = {subjects, issuers, policies, expiries, nullptr, nullptr};
  return TraceFailure("KTO_GetCertificateListFromStorage_NPKI", plat::Guarded(KTO_STORE_ERR_MEMORY, [&] {
                        return ListType(base, type, Pick::kCertFile, false, outs, count);
                      }));
}
// Lists by serial file, so one folder can give several rows, unlike the two functions above.
OSKEL_API int KTO_GetCertificateListFromStorage_NPKI_Ex(const char* base, int type, char*** subjects,
                                                        char*** issuers, char*** policies, char*** expiries,
                                                        char*** serials, int* count) {
  char*** outs[kColumns] = {subjects, issuers, policies, expiries, serials, nullptr};
  return TraceFailure("KTO_GetCertificateListFromStorage_NPKI_Ex", plat::Guarded(KTO_STORE_ERR_MEMORY, [&] {
                        return ListType(base, type, Pick::kSerialFiles, false, outs, count);
                      }));
}
OSKEL_API int KTO_GetCertificateListFromStorage_NPKI_forRootCA(const char* directory, char*** subjects,
                                                               char*** issuers, char*** policies, char*** expiries,
                                                               char*** serials, char*** keyIds, int* count) {
  char*** outs[kColumns] = {subjects, issuers, policies, expiries, serials, keyIds};
  return TraceFailure("KTO_GetCertificateListFromStorage_NPKI_forRootCA", plat::Guarded(KTO_STORE_ERR_MEMORY, [&] {
                        if (count) *count = 0;
                        if (!directory) return KTO_STORE_ERR_ARGUMENT;
                        // The directory is walked as it is, with no type folder joined to it. The
                        // type 0 has no effect, since only kCertFile looks at it.
                        return List(directory, 0, Pick::kDerFiles, false, outs, count);
                      }));
}
